/*
 * Senders and receiver share one State, whose mutex guards the queue, the sender count and the
 * receiver flag. Sending queues a command and wakes the receiver; the count reaching zero ends its
 * wait too.
 */
#include "command_channel.h"

namespace strandel {

CommandSender::CommandSender(std::shared_ptr<channel_detail::State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// Delegates so that the copy is counted; moving a sender also copies it.
CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender::~CommandSender() {
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    // Lets a waiting receiver notice that the last sender has gone.
    state_->ready.notify_all();
}

bool CommandSender::send(Command command) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(command);
    }
    state_->ready.notify_one();
    return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<channel_detail::State> state) : state_(std::move(state)) {}

CommandReceiver::~CommandReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
}

CommandReceiver::Outcome CommandReceiver::receive_within(std::chrono::microseconds wait) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, wait, [&] { return !state_->queue.empty() || state_->senders == 0; });
    // Checked before the sender count, so commands queued by departed senders are still delivered
    // before Disconnected.
    if (!state_->queue.empty()) {
        Command command = state_->queue.front();
        state_->queue.pop_front();
        return command;
    }
    if (state_->senders == 0) return Disconnected{};
    return Timeout{};
}

CommandChannel make_command_channel() {
    auto state = std::make_shared<channel_detail::State>();
    // The sender is counted before the channel is returned, so a first receive cannot report
    // Disconnected while it lives.
    return CommandChannel{CommandSender(state), CommandReceiver(state)};
}

}  // namespace strandel
