#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/fixtures.h"
#include "video/child_process.h"

using namespace kelvoro;
namespace fs = std::filesystem;

namespace {

ChildSpec spec_of(std::string program, std::vector<std::string> args) {
    ChildSpec s;
    s.program = std::move(program);
    s.args = std::move(args);
    return s;
}

CollectedOutput collect(ChildSpec spec) {
    auto r = run_and_collect(std::move(spec));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? std::move(*r) : CollectedOutput{};
}

}  // namespace

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    auto r = collect(spec_of("/bin/echo", {"$HOME", "a  b", ";ls", "*"}));
    EXPECT_EQ(r.out, "$HOME a  b ;ls *\n");
    EXPECT_TRUE(r.status.success());
}

TEST(ChildProcess, DrainsAChattyChildOnBothPipesAndReportsItsExit) {
    // Far more than a pipe holds on each stream: a reader of one pipe at a time would stall.
    auto r = collect(spec_of("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 400000 /dev/zero; exit 3"}));
    EXPECT_EQ(r.err.size(), CollectLimits{}.error_tail_bytes);  // only the tail is kept
    EXPECT_EQ(r.out.size(), 400000u);
    EXPECT_FALSE(r.status.success());
    EXPECT_EQ(r.status.describe(), "exit code 3");
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(ChildProcess, RunsInTheGivenFolderAndLeavesOursAlone) {
    test_support::TempDir dir;
    const fs::path before = fs::current_path();
    auto spec = spec_of("/bin/pwd", {});
    spec.working_dir = dir.path();
    auto r = collect(spec);
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(fs::current_path(), before);

    spec.working_dir = dir / "missing";
    EXPECT_FALSE(run_and_collect(spec));
}

TEST(ChildProcess, InputIsTheNullDeviceAndOurPipesStayOutOfTheChild) {
    // cat would wait forever on an inherited terminal; with the null device it ends at once.
    auto cat = collect(spec_of("/bin/cat", {}));
    EXPECT_EQ(cat.out, "");
    EXPECT_TRUE(cat.status.success());

    // While another child holds open pipes of ours and this process holds a descriptor
    // without close-on-exec, a new child has only its three standard streams (and the folder
    // handle ls opens to list them).
    auto holder = ChildProcess::spawn(spec_of("/bin/sleep", {"30"}));
    ASSERT_TRUE(holder);
    Fd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray.valid());
    auto ls = collect(spec_of("/bin/ls", {"/proc/self/fd"}));
    EXPECT_EQ(ls.out, "0\n1\n2\n3\n");
}

TEST(ChildProcess, ARelativeProgramIsFoundFromOurFolderNotTheChilds) {
    test_support::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path("/bin");
    auto spec = spec_of("./echo", {"hi"});
    spec.working_dir = dir.path();
    auto r = run_and_collect(spec);
    fs::current_path(before);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out, "hi\n");
}

TEST(ChildProcess, DroppingAChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn(spec_of("/bin/sleep", {"30"}));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_EQ(test_support::child_pids(), std::vector<int>{pid});
    }
    EXPECT_TRUE(test_support::child_pids().empty());
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, AProgramThatCannotStartIsAnErrorValue) {
    auto r = ChildProcess::spawn(spec_of("/nonexistent/ffmpeg", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_TRUE(test_support::child_pids().empty());
}

// Whether `pid` is gone: no such process, or a zombie that nobody of ours will reap.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A helper process starts a long child from a thread that then ends, reports the child's pid
// and waits to be killed. The child must outlive that thread and not outlive the helper.
TEST(ChildProcess, AChildDiesWithItsProcessEvenOnSigkillButNotWithTheThreadThatAskedForIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::close(fds[0]);
        pid_t child_pid = -1;
        std::thread([&] {
            auto child = ChildProcess::spawn(spec_of("/bin/sleep", {"1000"}));
            if (child) {
                child_pid = child->pid();
                // Handed over without reaping: the helper is killed while it still runs.
                new ChildProcess(std::move(*child));
            }
        }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int alive = child_pid > 0 && !process_gone(child_pid) ? 1 : 0;
        (void)!::write(fds[1], &child_pid, sizeof child_pid);
        (void)!::write(fds[1], &alive, sizeof alive);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t child_pid = -1;
    int alive_after_thread = 0;
    ASSERT_EQ(::read(fds[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid));
    ASSERT_EQ(::read(fds[0], &alive_after_thread, sizeof alive_after_thread), static_cast<ssize_t>(sizeof(int)));
    ::close(fds[0]);
    ASSERT_GT(child_pid, 0);
    EXPECT_EQ(alive_after_thread, 1) << "the child died with the thread that asked for it";

    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    EXPECT_TRUE(gone_within(child_pid, std::chrono::seconds(10))) << "the child outlived its process";
    if (!process_gone(child_pid)) ::kill(child_pid, SIGKILL);
}

TEST(ChildProcess, ARunPastItsBoundIsKilledAndReportedAsTimedOut) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"never answers", {"-c", "exec sleep 1000"}},
        {"closes its streams and runs on", {"-c", "exec >&- 2>&-; exec sleep 1000"}},
        {"writes a little, then hangs", {"-c", "echo partial; echo warn >&2; exec sleep 1000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run_and_collect(spec_of("/bin/sh", c.args), CollectLimits{std::chrono::milliseconds(300), 1024});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "timed out after 300 ms");
        EXPECT_TRUE(test_support::child_pids().empty());
    }
    auto silent = run_silently(spec_of("/bin/sleep", {"1000"}), std::chrono::milliseconds(2000));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "timed out after 2 s");
    EXPECT_TRUE(test_support::child_pids().empty());
}

TEST(ChildProcess, AFloodOfErrorOutputKeepsOnlyItsTail) {
    // 20 MB of error output, then the line that says what went wrong, cut after a multi-byte
    // character so the tail cannot start inside one.
    auto r = collect(spec_of("/bin/sh", {"-c", "head -c 20000000 /dev/zero | tr '\\0' 'e' >&2; "
                                               "printf '\\351\\233\\273' >&2; echo ' the real error' >&2; exit 1"}));
    EXPECT_LE(r.err.size(), CollectLimits{}.error_tail_bytes);
    EXPECT_GE(r.err.size(), CollectLimits{}.error_tail_bytes - 3);
    EXPECT_TRUE(r.err.ends_with(" the real error\n"));
    EXPECT_EQ(r.status.describe(), "exit code 1");
}

TEST(TailText, KeepsTheLastBytesAndNeverStartsInsideACharacter) {
    TailText tail(4);
    tail.append("abc");
    tail.append("\xC3\xA9xyz");  // é then xyz: the last 4 bytes start inside é
    EXPECT_EQ(tail.take(), "xyz");
    TailText short_text(64);
    short_text.append("short");
    EXPECT_EQ(short_text.take(), "short");
}

namespace {

// The lines a LineReader reads from a pipe that `text` is written to.
std::vector<std::string> lines_of(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]);
    std::thread writer([&] {
        (void)!::write(fds[1], text.data(), text.size());
        ::close(fds[1]);
    });
    LineReader reader(read_end.get());
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line) == LineReader::Result::Line) lines.push_back(line);
    writer.join();
    return lines;
}

}  // namespace

TEST(LineReader, SplitsLinesAcrossBufferBoundsAndKeepsAnUnfinishedLastLine) {
    const std::string long_line(20000, 'x');
    EXPECT_EQ(lines_of("a=1\n\n" + long_line + "\nlast"),
              (std::vector<std::string>{"a=1\n", "\n", long_line + "\n", "last"}));
}

TEST(LineReader, ACarriageReturnEndsALineAndWithALineFeedEndsOne) {
    // A carriage return that is a read's last byte (8192 bytes) waits for the next read to tell
    // "\r\n" from a lone "\r".
    const std::string first(8181, 'y'), second(8188, 'y');
    EXPECT_EQ(lines_of("p=1\rp=2\r\n" + first + "\r\nq\r" + second + "\rz"),
              (std::vector<std::string>{"p=1\r", "p=2\r\n", first + "\r\n", "q\r", second + "\r", "z"}));
}
