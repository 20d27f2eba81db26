// Which page of the web view a message belongs to, and which of its commands are still under
// way. The web view shows one page after another: the first load at start-up, then whatever
// replaces it (a reload, a navigation, a new page after its web process ended); each gets the
// next number. A command is counted from its arrival until it answers, so that the end of a
// page can wait for the commands it left running before its clean-up runs for the last time.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace shell {

class PageLife : public std::enable_shared_from_this<PageLife> {
public:
    // One command of a page, counted as under way until this is destroyed.
    class Command {
    public:
        Command(std::shared_ptr<PageLife> life, std::uint64_t page);
        ~Command();
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;

        std::uint64_t page() const { return page_; }

    private:
        std::shared_ptr<PageLife> life_;
        std::uint64_t page_;
    };

    // The page whose messages arrive now; the first is 1.
    std::uint64_t current() const;
    // The page was replaced: messages from now on belong to the next one.
    void begin_next();

    // A command of the current page has arrived.
    std::unique_ptr<Command> command_arrived();
    // How many commands of the pages before the current one have not answered yet.
    std::size_t unanswered_of_earlier_pages() const;

private:
    void command_left(std::uint64_t page);

    mutable std::mutex mutex_;
    std::uint64_t current_ = 1;
    std::map<std::uint64_t, std::size_t> under_way_;  // page -> commands not answered
};

// Which new documents of the web view end a page: each one that replaces a committed page
// whose end has not run yet. The first document replaces none, and one after a page that ended
// with its web process replaces none either (its end ran then), however many crashes or
// commits came before. Fed the web view's notices in the order they come; main thread.
class PageSuccession {
public:
    // A new document was committed: true when the page it replaces must end now.
    bool document_committed();
    // The page's web process ended, and the page's end has run.
    void web_process_ended();

private:
    bool page_to_end_ = false;  // a committed page is shown whose end has not run
};

}  // namespace shell
