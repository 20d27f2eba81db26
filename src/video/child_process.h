// The one place tool programs are started: a child process from an argument vector (never a
// shell), with every descriptor of ours close-on-exec, an optional working folder, and each
// standard stream connected to the null device, a pipe, or ours. A `ChildProcess` that is
// dropped before it was reaped kills and reaps its process, so no path can leak a child; and
// every child is killed by the kernel when this process ends, however it ends (a crash or
// SIGKILL included): children are started by one thread that lives as long as the process and
// ask to be killed when it goes.
// A ChildProcess is used by one thread at a time; it may be handed between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

    // Whether the child ends before `deadline`; it is not reaped (`wait` does that). True for
    // a child already reaped.
    bool ends_by(std::chrono::steady_clock::time_point deadline) const;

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
    std::string err;  // only its last `CollectLimits::error_tail_bytes` bytes
};

// Bounds for a short tool run: how long it may take before it is killed, and how much of its
// error output is kept (the tail, where a tool writes the reason it failed).
struct CollectLimits {
    std::chrono::milliseconds timeout{30'000};
    std::size_t error_tail_bytes = 64 * 1024;
};

// Runs the child with its output and error output piped (whatever `spec` says for them),
// drains both pipes together so a chatty child never blocks, and reaps it. The error is the
// system's text for a child that could not be started or waited for, or `timed_out_text`
// for one that was killed because it ran past the bound.
common::Expected<CollectedOutput, std::string> run_and_collect(ChildSpec spec, const CollectLimits& limits = {});

// Runs the child with all three streams on the null device and reports only how it ended;
// a child that runs past `timeout` is killed and reported as timed out.
common::Expected<ExitStatus, std::string> run_silently(ChildSpec spec,
                                                       std::chrono::milliseconds timeout = CollectLimits{}.timeout);

// "timed out after 30 s": the error of a run killed at its bound.
std::string timed_out_text(std::chrono::milliseconds timeout);

// Keeps the last `limit` bytes of what is appended, never cutting into a UTF-8 sequence at
// its start.
class TailText {
public:
    explicit TailText(std::size_t limit) : limit_(limit) {}
    void append(std::string_view bytes);
    std::string take();

private:
    void trim(std::size_t keep);
    std::size_t limit_;
    std::string text_;
};

// Reads a pipe one line at a time through an 8192-byte buffer. A line ends after a line feed,
// a carriage return, or a carriage return and a line feed together, and keeps its ending; the
// last one may lack it. A line longer than `max_line` bytes comes in pieces of about that
// size, each cut between two UTF-8 characters.
class LineReader {
public:
    explicit LineReader(int fd, std::size_t max_line = SIZE_MAX) : fd_(fd), max_line_(max_line) {}
    enum class Result { Line, End, Error };
    // Fills `line` with the next line (or piece) and answers Line; End at the end of the
    // stream with nothing left; Error on a read error.
    Result next(std::string& line);

private:
    // Cuts a piece of an over-long line after its last whole character; the rest waits.
    void cut_piece(std::string& line);
    bool refill();

    int fd_;
    std::size_t max_line_;
    char buffer_[8192];
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    std::string carry_;  // the start of a character that a piece's cut left over
};

}  // namespace kelvoro
