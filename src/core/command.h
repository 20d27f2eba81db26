// What a command handler sees and answers: the call's arguments, the application it runs in,
// and the one answer (a JSON result, an AppError, or the shell's plain-text rejection).
// Handlers run on the runtime's workers; the responder may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "core/app_error.h"
#include "core/runtime.h"
#include "core/state_registry.h"

namespace kelvoro {

// A rejection: the handler's AppError, or a plain text for a call that never reached a
// handler (unknown command, unreadable argument).
using Rejection = std::variant<AppError, std::string>;
// Results keep their keys in the order they were written (records list their fields in order).
using Answer = common::Expected<nlohmann::ordered_json, Rejection>;

inline Answer reject(AppError e) { return common::unexpected(Rejection(std::move(e))); }
inline Answer reject_text(std::string text) { return common::unexpected(Rejection(std::move(text))); }

// The JSON value a rejection carries to the page.
nlohmann::ordered_json rejection_value(const Rejection& r);

// The bridge's reply for an answer: {"ok": value} or {"err": value} as JSON text. Never throws:
// an answer that cannot be written (a text that is not UTF-8) becomes an "internal" error
// saying so.
std::string reply_text(const Answer& answer) noexcept;

// `value` as JSON text, or none when it cannot be written (a text that is not UTF-8).
std::optional<std::string> json_text(const nlohmann::ordered_json& value) noexcept;

// Takes exactly one answer; any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void respond(Answer answer) = 0;
};

// The application as the handlers reach it. Implemented by the shell; tests use a fake.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Broadcasts an event to every web view, in call order; any thread.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The page whose messages arrive now: 1 for the first, the next number for each page that
    // replaces it. Read on the main thread as a command arrives, it is the page that sent it.
    virtual std::uint64_t current_page() const = 0;
    // Like `emit`, for `page` only: dropped once that page has ended; any thread.
    virtual void emit_to_page(std::uint64_t page, std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // Resolves a path relative to the application's resource folder.
    virtual common::Expected<std::filesystem::path, std::string> resolve_resource(
        std::string_view relative) = 0;
    // Posts work to the main thread without waiting; any thread.
    virtual void post_to_main(std::function<void()> work) = 0;
    virtual StateRegistry& states() = 0;
    virtual Runtime& runtime() = 0;
};

// An injected shared state object, or the shell's plain text naming the parameter and the
// command when that type is not registered.
template <class T>
common::Expected<std::shared_ptr<T>, std::string> injected_state(AppHandle& app, const std::string& command,
                                                                 std::string_view parameter) {
    if (auto state = app.states().template try_get<T>()) return state;
    return common::unexpected("state not managed for field `" + std::string(parameter) + "` on command `" + command +
                              "`");
}

}  // namespace kelvoro
