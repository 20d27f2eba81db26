/*
 * Runs the real start-up in forked child processes, because kelvoro::run never returns and ends
 * its process itself. Each test chooses a context builder and arguments; the parent collects the
 * child's exit status and both output streams through pipes and compares them. The builders all
 * fail on purpose, so no child gets as far as opening a window.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"

namespace {

struct ChildRun {
    // Stays -1 in the answer when the child was ended by a signal instead of exiting.
    int code = -1;
    std::string out;
    std::string err;
};

// Reads until the pipe reports its end, which happens only when every write end is closed, the
// parent's own copy included.
std::string read_all(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs `run` in a child process with the given context builder and arguments; answers its exit
// status and what it wrote to standard output and standard error (each far below a pipe's
// buffer, so the child never waits for the reader).
ChildRun run_child(const kelvoro::ContextBuilder& build, std::vector<std::string> args = {}) {
    int out_fds[2];
    int err_fds[2];
    if (pipe(out_fds) != 0 || pipe(err_fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // The streams are redirected before run is called, so that everything it prints goes into
        // the pipes.
        dup2(out_fds[1], STDOUT_FILENO);
        dup2(err_fds[1], STDERR_FILENO);
        close(out_fds[0]);
        close(err_fds[0]);
        args.insert(args.begin(), "kelvoro");
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, so the program name has to be inserted
        // before they are taken; a later insertion could move the strings.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Never returns, which keeps the child out of the parent's half below.
        kelvoro::run(static_cast<int>(args.size()), argv.data(), build);
    }
    // Without these two closes read_all would wait forever, since the parent itself would still
    // hold the pipes open for writing.
    close(out_fds[1]);
    close(err_fds[1]);
    ChildRun result;
    result.err = read_all(err_fds[0]);
    result.out = read_all(out_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A context builder that must not be reached.
common::Expected<kelvoro::config::AppContext, std::string> unreachable_context() {
    // If it is reached after all, the run ends with 101 and this text on standard error, which the
    // tests that use it do not accept.
    return common::unexpected(std::string("the application was started"));
}

}  // namespace

TEST(StartUp, AContextThatCannotBeBuiltEndsTheProcessWith101) {
    auto [code, out, err] = run_child([]() -> common::Expected<kelvoro::config::AppContext, std::string> {
        return common::unexpected(std::string("the configuration is broken"));
    });
    EXPECT_EQ(code, 101);
    // The first line comes from the builder's thread, the second from the main thread after it has
    // joined that thread.
    EXPECT_EQ(err, "the configuration is broken\nfailed to create the generated application context\n");
}

TEST(StartUp, TheContextIsBuiltOnAThreadWithAn8MiBStack) {
    auto [code, out, err] = run_child([]() -> common::Expected<kelvoro::config::AppContext, std::string> {
        pthread_attr_t attr;
        size_t size = 0;
        // Asks about the thread the builder is running on. The size travels out as the error text,
        // which run prints before it exits, so no other channel from the child is needed.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return common::unexpected("stack " + std::to_string(size));
    });
    EXPECT_EQ(code, 101);
    // 8 * 1024 * 1024 = 8388608. Only the first line is compared, because the general failure line
    // follows it.
    EXPECT_EQ(err.substr(0, err.find('\n')), "stack 8388608");
}

TEST(StartUp, HelpPrintsTheUsageAndStartsNothing) {
    auto help = run_child(unreachable_context, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, kelvoro::usage_text());
    EXPECT_EQ(help.err, "");
}

TEST(StartUp, AnArgumentItDoesNotTakeEndsTheProcessWith2) {
    // The flag in front is accepted, so the refusal must name the second argument.
    auto refused = run_child(unreachable_context, {"--automation", "clip.mov"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kelvoro: unexpected argument 'clip.mov' (files are opened from the window, not the "
                           "command line)\n\n" + kelvoro::usage_text());
}
