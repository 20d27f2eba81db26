/*
 * Runs page commands by name and turns their answers into reply text. dispatch looks in the
 * synchronous table first and answers before it returns; otherwise it starts a coroutine on the
 * runtime, which answers later. In both cases an exception from the handler becomes an "internal"
 * error, so the responder still gets its one answer. Handlers have to be registered before calls
 * arrive, as the tables are used here without a lock. The one core command, which reads the
 * license notices, is registered at the end.
 */
#include "core/dispatcher.h"

#include <fstream>
#include <optional>
#include <sstream>

#include <glib.h>

namespace kelvoro {

nlohmann::ordered_json rejection_value(const Rejection& r) {
    // An AppError's keys are in name order already.
    if (const auto* e = std::get_if<AppError>(&r)) return e->to_json();
    return nlohmann::ordered_json(std::get<std::string>(r));
}

std::optional<std::string> json_text(const nlohmann::ordered_json& value) noexcept {
    try {
        // dump throws on text that is not UTF-8, which is the case answered with none.
        return value.dump();
    } catch (...) {
        return std::nullopt;
    }
}

std::string reply_text(const Answer& answer) noexcept {
    std::string why;
    try {
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        if (answer) reply["ok"] = *answer;
        else reply["err"] = rejection_value(answer.error());
        return reply.dump();
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown failure";
    }
    // Second attempt, with the failure itself as the answer. The reason may carry bytes that are
    // not UTF-8, so bad sequences are replaced instead of throwing again.
    try {
        nlohmann::ordered_json reply = {{"err", AppError::internal("could not write the answer: " + why).to_json()}};
        return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        // A fixed text that needs no JSON building, for when even the replacement fails, as when
        // memory runs out.
        return R"({"err":{"code":"internal","detail":"could not write the answer"}})";
    }
}

namespace {
// The handler, arguments and responder are taken by value because the coroutine outlives the
// dispatch call that started it. app is a reference and must outlive the task.
asio::awaitable<void> run_command_task(Dispatcher::AsyncHandler handler, Args args,
                                       std::shared_ptr<Responder> responder, AppHandle& app) {
    // Copied before args is moved into the handler, as the error text needs it afterwards.
    std::string name = args.command();
    std::optional<Answer> answer;
    try {
        answer = co_await handler(std::move(args), app);
    } catch (...) {
        answer = reject(AppError::internal(name + " task failed: " + describe_task_failure(std::current_exception())));
    }
    // Outside the try block, so an exception from respond is not mistaken for a handler failure
    // and answered a second time.
    responder->respond(std::move(*answer));
}
}  // namespace

// Registering a name again replaces its handler. A name present in both tables runs the
// synchronous one.
void Dispatcher::add_sync(std::string name, SyncHandler handler) { sync_[std::move(name)] = std::move(handler); }

void Dispatcher::add_async(std::string name, AsyncHandler handler) { async_[std::move(name)] = std::move(handler); }

bool Dispatcher::has(const std::string& name) const { return sync_.count(name) || async_.count(name); }

namespace {
template <class Map>
std::vector<std::string> keys_of(const Map& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    return names;
}
}  // namespace

std::vector<std::string> Dispatcher::sync_names() const { return keys_of(sync_); }
std::vector<std::string> Dispatcher::async_names() const { return keys_of(async_); }

// False means the name is unknown and the responder was not used, so the caller still owes the
// answer.
bool Dispatcher::dispatch(const std::string& name, nlohmann::json args, std::shared_ptr<Responder> responder,
                          AppHandle& app) const {
    if (auto it = sync_.find(name); it != sync_.end()) {
        // The handler runs on the calling thread and holds it until done. The lambda limits the
        // try block to the handler, leaving respond outside.
        Answer answer = [&]() -> Answer {
            try {
                return it->second(Args(name, std::move(args), app.current_page()), app);
            } catch (...) {
                return reject(AppError::internal(name + " failed: " + describe_task_failure(std::current_exception())));
            }
        }();
        responder->respond(std::move(answer));
        return true;
    }
    auto it = async_.find(name);
    if (it == async_.end()) return false;
    // The page number is read now, not when the coroutine runs, so the call stays tied to its
    // sender even if another page has replaced it by then.
    app.runtime().spawn(
        run_command_task(it->second, Args(name, std::move(args), app.current_page()), std::move(responder), app));
    return true;
}

std::string unknown_command_text(const std::string& name) { return "Command " + name + " not found"; }

Answer get_third_party_notices(AppHandle& app) {
    auto path = app.resolve_resource("resources/licenses/THIRD_PARTY_FFMPEG.md");
    if (!path) return reject(AppError::internal("could not resolve the license file: " + path.error()));
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    std::string error;
    if (!in) {
        error = g_strerror(errno);
    } else {
        text << in.rdbuf();
        if (in.bad()) error = g_strerror(errno);
        else if (!g_utf8_validate(text.str().data(), static_cast<gssize>(text.str().size()), nullptr))
            error = "stream did not contain valid UTF-8";
    }
    if (!error.empty())
        return reject(AppError::internal("could not read the license file (" + path->string() + "): " + error));
    return nlohmann::ordered_json(text.str());
}

void register_core_commands(Dispatcher& d) {
    // Registered as synchronous, so the file is read on the thread that calls dispatch.
    d.add_sync("get_third_party_notices", [](const Args&, AppHandle& app) { return get_third_party_notices(app); });
}

}  // namespace kelvoro
