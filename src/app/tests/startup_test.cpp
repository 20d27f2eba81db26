#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "app/run.h"

namespace {

// Runs `run` in a child process with the given context builder; answers its exit status and
// what it wrote to standard error.
std::pair<int, std::string> run_child(const kelvoro::ContextBuilder& build) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        char name[] = "kelvoro";
        char* argv[] = {name, nullptr};
        kelvoro::run(1, argv, build);
    }
    close(pipe_fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

}  // namespace

TEST(StartUp, AContextThatCannotBeBuiltEndsTheProcessWith101) {
    auto [code, err] = run_child([]() -> common::Expected<kelvoro::config::AppContext, std::string> {
        return common::unexpected(std::string("the configuration is broken"));
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, "the configuration is broken\nfailed to create the generated application context\n");
}

TEST(StartUp, TheContextIsBuiltOnAThreadWithAn8MiBStack) {
    auto [code, err] = run_child([]() -> common::Expected<kelvoro::config::AppContext, std::string> {
        pthread_attr_t attr;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        return common::unexpected("stack " + std::to_string(size));
    });
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err.substr(0, err.find('\n')), "stack 8388608");
}
