// The one place tool programs are started: a child process from an argument vector (never a
// shell), with every descriptor of ours close-on-exec, an optional working folder, and each
// standard stream connected to the null device, a pipe, or ours. A `ChildProcess` that is
// dropped before it was reaped kills and reaps its process, so no path can leak a child.
// A ChildProcess is used by one thread at a time; it may be handed between threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace kelvoro {

// An owned file descriptor, closed when dropped. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

enum class Stdio { Null, Pipe, Inherit };

struct ChildSpec {
    std::filesystem::path program;   // started as given, no PATH search
    std::vector<std::string> args;   // the arguments after the program name
    std::optional<std::filesystem::path> working_dir;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
};

// How a child ended, from its wait status.
struct ExitStatus {
    int raw = 0;
    bool success() const;
    // "exit code 1", "signal 9".
    std::string describe() const;
};

class ChildProcess {
public:
    // Starts the child; the error is the system's text for why it could not start.
    static common::Expected<ChildProcess, std::string> spawn(const ChildSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The read ends of the child's piped output, each handed out once (then invalid).
    Fd take_stdout() { return std::move(out_); }
    Fd take_stderr() { return std::move(err_); }

    // Waits for the child to end and reaps it; the error is the system's text.
    common::Expected<ExitStatus, std::string> wait();

    // Sends SIGKILL unless already reaped; errors ignored.
    void kill();

    // Closes the pipe ends this object still holds.
    void close_pipes();

private:
    ChildProcess(pid_t pid, Fd out, Fd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
    void abandon();

    pid_t pid_ = -1;  // -1 once reaped or moved from
    Fd out_;
    Fd err_;
};

// Everything a finished child wrote, with how it ended.
struct CollectedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs the child with its output and error output piped (whatever `spec` says for them),
// drains both pipes together so a chatty child never blocks, and reaps it. The error is the
// system's text for a child that could not be started or waited for.
common::Expected<CollectedOutput, std::string> run_and_collect(ChildSpec spec);

// Runs the child with all three streams on the null device and reports only how it ended.
common::Expected<ExitStatus, std::string> run_silently(ChildSpec spec);

// Reads a pipe one line at a time through an 8192-byte buffer. A line keeps its line feed;
// the last one may lack it.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    enum class Result { Line, End, Error };
    // Fills `line` with the next line (line feed included) and answers Line; End at the end
    // of the stream with nothing left; Error on a read error.
    Result next(std::string& line);

private:
    int fd_;
    char buffer_[8192];
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
};

}  // namespace kelvoro
