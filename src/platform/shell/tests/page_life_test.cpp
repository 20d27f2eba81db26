/*
 * Tests two counters of a web page's life. PageLife numbers the pages and hands out a handle for
 * each command that arrives; a command counts as unanswered until its handle is destroyed, and is
 * reported only once its page has been replaced. PageSuccession listens to commits and process
 * ends, and tells at a commit whether the page before it still has to be ended.
 */
#include "platform/shell/page_life.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using shell::PageLife;
using shell::PageSuccession;

namespace {

TEST(PageLife, CommandsOfEarlierPagesAreCountedUntilTheyAnswer) {
    auto life = std::make_shared<PageLife>();
    EXPECT_EQ(life->current(), 1u);
    // The handle stands for the running command, so resetting it is what marks the command as
    // answered.
    auto first = life->command_arrived();
    auto second = life->command_arrived();
    EXPECT_EQ(first->page(), 1u);
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 0u) << "the current page's commands are not waited for";

    life->begin_next();
    auto of_new_page = life->command_arrived();
    EXPECT_EQ(of_new_page->page(), 2u);
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 2u);
    first.reset();
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 1u);

    life->begin_next();  // page 2 ended as well, with its command still running
    // `first` has answered already, so the two left are `second` of page 1 and the command of page
    // 2.
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 2u);
    second.reset();
    of_new_page.reset();
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 0u);
    EXPECT_EQ(life->current(), 3u);
}

TEST(PageLife, CommandsAnsweringOnManyThreadsLeaveNoneCounted) {
    auto life = std::make_shared<PageLife>();
    std::vector<std::unique_ptr<PageLife::Command>> commands;
    for (int i = 0; i < 400; ++i) commands.push_back(life->command_arrived());
    life->begin_next();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&commands, t] {
            // Thread t takes the handles t, t + 4, t + 8 and so on, 100 each. No element is
            // touched by two threads, so the count inside PageLife is the only thing they share.
            for (size_t i = t; i < commands.size(); i += 4) commands[i].reset();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(life->unanswered_of_earlier_pages(), 0u);
}

// The web view's notices, in order: 'c' a new document committed, 'x' the web process ended
// (and the page's end ran). For each commit, whether the page it replaces ends then.
TEST(PageSuccession, EveryCommitAfterAPageThatDidNotEndWithItsProcessEndsIt) {
    // `ends` holds one value for each 'c' and none for an 'x'. In "cxcc" the first commit replaces
    // nothing, the second follows a page that ended with its process, and only the third ends a
    // live page: false, false, true.
    struct Case {
        const char* notices;
        std::vector<bool> ends;
        const char* what;
    } cases[] = {
        {"c", {false}, "the first page replaces nothing"},
        {"ccc", {false, true, true}, "each reload ends the page before it"},
        {"cxc", {false, false}, "a page that ended with its process does not end again"},
        {"cxcc", {false, false, true}, "the reload after the restarted page ends it"},
        {"xcc", {false, true}, "a crash before the first commit: the reload after the first page ends it"},
        {"xccc", {false, true, true}, "and so does every later one"},
        {"xxcc", {false, true}, "two crashes before the first commit"},
        {"cxxcc", {false, false, true}, "two crashes in a row"},
        {"cxcxcc", {false, false, false, true}, "a crash of the restarted page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.notices) + ": " + c.what);
        PageSuccession succession;
        std::vector<bool> ends;
        for (const char* n = c.notices; *n; ++n) {
            if (*n == 'c') ends.push_back(succession.document_committed());
            else succession.web_process_ended();
        }
        EXPECT_EQ(ends, c.ends);
    }
}

}  // namespace
