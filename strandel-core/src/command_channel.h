// The unbounded first-in-first-out channel that carries Commands from a Session's owner to its
// session thread. Any number of CommandSenders (any thread) and one CommandReceiver (the session
// thread). The channel closes for senders when the receiver is gone, and for the receiver when
// every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "strandel/session.h"

namespace strandel {

namespace channel_detail {
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Command> queue;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace channel_detail

class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<channel_detail::State> state);
    CommandSender(const CommandSender& other);
    CommandSender& operator=(const CommandSender&) = delete;
    ~CommandSender();

    // False when the receiver is gone.
    bool send(Command command);

private:
    std::shared_ptr<channel_detail::State> state_;
};

class CommandReceiver {
public:
    struct Timeout {};
    struct Disconnected {};
    using Outcome = std::variant<Command, Timeout, Disconnected>;

    explicit CommandReceiver(std::shared_ptr<channel_detail::State> state);
    CommandReceiver(CommandReceiver&&) = default;
    ~CommandReceiver();

    // Takes one command, waiting at most `wait` for it (a queued command is taken at once).
    Outcome receive_within(std::chrono::microseconds wait);

private:
    std::shared_ptr<channel_detail::State> state_;
};

struct CommandChannel {
    CommandSender sender;
    CommandReceiver receiver;
};

CommandChannel make_command_channel();

}  // namespace strandel
