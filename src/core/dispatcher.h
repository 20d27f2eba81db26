// The command dispatcher: the one handler of the page's command calls. It matches the name
// exactly, answers the synchronous commands before it returns and starts every other command
// as a task on the runtime. Called on the main thread; handlers run where the table says.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/args.h"
#include "core/command.h"

namespace kelvoro {

class Dispatcher {
public:
    using SyncHandler = std::function<Answer(const Args&, AppHandle&)>;
    using AsyncHandler = std::function<asio::awaitable<Answer>(Args, AppHandle&)>;

    void add_sync(std::string name, SyncHandler handler);
    void add_async(std::string name, AsyncHandler handler);

    // False when no command has this exact name: the caller then rejects the call as unknown.
    // Otherwise the responder gets exactly one answer, now or later. The call belongs to the
    // page current as it is dispatched (`Args::page`).
    bool dispatch(const std::string& name, nlohmann::json args, std::shared_ptr<Responder> responder,
                  AppHandle& app) const;

    bool has(const std::string& name) const;

    // The names of the commands answered before `dispatch` returns, and of those run as tasks;
    // each in name order.
    std::vector<std::string> sync_names() const;
    std::vector<std::string> async_names() const;

private:
    std::map<std::string, SyncHandler, std::less<>> sync_;
    std::map<std::string, AsyncHandler, std::less<>> async_;
};

// The shell's plain text for a command that no handler offers.
std::string unknown_command_text(const std::string& name);

// The commands whose handlers live in the application core.
void register_core_commands(Dispatcher& d);

// `get_third_party_notices`: the FFmpeg notices file from the resource folder.
Answer get_third_party_notices(AppHandle& app);

}  // namespace kelvoro
