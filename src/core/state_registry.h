// The shared state objects of the application, registered once by type at start-up and looked
// up by type by the command handlers and at exit. Registration happens before any command
// runs; lookups are safe from any thread afterwards.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace kelvoro {

class StateRegistry {
public:
    // False when a state of this type is registered already (a programming error the caller
    // turns into a start-up failure).
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // The registered state, or null when absent.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelvoro
