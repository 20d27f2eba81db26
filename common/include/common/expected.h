// A value or an error, for operations whose failures are values (C++20 has no std::expected).
// Any thread; a plain value type.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class X>
struct IsUnexpected : std::false_type {};
template <class G>
struct IsUnexpected<Unexpected<G>> : std::true_type {};

template <class T, class E>
class Expected {
public:
    // From anything a T can be made of (as std::expected does).
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
                 !IsUnexpected<std::remove_cvref_t<U>>::value)
    Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { assert(has_value()); return std::get<0>(v_); }
    const T& value() const& { assert(has_value()); return std::get<0>(v_); }
    T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(!has_value()); return std::get<1>(v_); }
    const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
    E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Unit {
    bool operator==(const Unit&) const = default;
};

template <class E>
using Status = Expected<Unit, E>;

}  // namespace common
