/*
 * Numbers the pages and counts the unanswered commands of each, with a Command's lifetime as the
 * unit of counting. Each Command shares ownership of its PageLife, so the count outlasts the other
 * owners; command_arrived therefore needs a PageLife held by a shared_ptr.
 */
#include "platform/shell/page_life.h"

#include <utility>

namespace shell {

PageLife::Command::Command(std::shared_ptr<PageLife> life, std::uint64_t page) : life_(std::move(life)), page_(page) {}

PageLife::Command::~Command() { life_->command_left(page_); }

std::uint64_t PageLife::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void PageLife::begin_next() {
    std::lock_guard lock(mutex_);
    ++current_;
}

std::unique_ptr<PageLife::Command> PageLife::command_arrived() {
    std::uint64_t page;
    {
        std::lock_guard lock(mutex_);
        page = current_;
        ++under_way_[page];
    }
    return std::make_unique<Command>(shared_from_this(), page);
}

std::size_t PageLife::unanswered_of_earlier_pages() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // The map is sorted by page, so the walk can stop at the current one: {1: 2, 3: 1} with
    // current_ 3 gives 2.
    for (auto it = under_way_.begin(); it != under_way_.end() && it->first < current_; ++it) count += it->second;
    return count;
}

void PageLife::command_left(std::uint64_t page) {
    std::lock_guard lock(mutex_);
    auto it = under_way_.find(page);
    if (it == under_way_.end()) return;
    if (--it->second == 0) under_way_.erase(it);
}

// The first commit returns false and sets the flag; the next returns true, unless
// web_process_ended cleared it in between.
bool PageSuccession::document_committed() { return std::exchange(page_to_end_, true); }

void PageSuccession::web_process_ended() { page_to_end_ = false; }

}  // namespace shell
