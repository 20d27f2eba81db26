#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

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
    EXPECT_EQ(r.err.size(), 300000u);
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

TEST(LineReader, SplitsLinesAcrossBufferBoundsAndKeepsAnUnfinishedLastLine) {
    const std::string long_line(20000, 'x');
    const std::string text = "a=1\n\n" + long_line + "\nlast";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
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
    EXPECT_EQ(lines, (std::vector<std::string>{"a=1\n", "\n", long_line + "\n", "last"}));
}
