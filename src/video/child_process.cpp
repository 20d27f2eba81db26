#include "video/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"

extern char** environ;

namespace kelvoro {

namespace {

struct PipePair {
    Fd read;
    Fd write;
};

common::Expected<PipePair, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return common::unexpected(common::os_error_text(errno));
    return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// Owns the posix_spawn helper objects for the length of one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Connects the child's descriptor `target` as `mode` says; `pipe_end` is the child's end
// of a pipe when the mode is Pipe.
int connect_stream(SpawnSetup& setup, Stdio mode, int target, int pipe_end) {
    switch (mode) {
        case Stdio::Null:
            return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                    target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Pipe:
            // dup2 onto the standard descriptor clears its close-on-exec flag.
            return posix_spawn_file_actions_adddup2(&setup.actions, pipe_end, target);
        case Stdio::Inherit:
            return 0;
    }
    return EINVAL;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::describe() const {
    if (WIFEXITED(raw)) return "exit code " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return "signal " + std::to_string(WTERMSIG(raw));
    return "status " + std::to_string(raw);
}

common::Expected<ChildProcess, std::string> ChildProcess::spawn(const ChildSpec& spec) {
    std::optional<PipePair> out_pipe, err_pipe;
    if (spec.out == Stdio::Pipe) {
        auto p = make_pipe();
        if (!p) return common::unexpected(p.error());
        out_pipe = std::move(*p);
    }
    if (spec.err == Stdio::Pipe) {
        auto p = make_pipe();
        if (!p) return common::unexpected(p.error());
        err_pipe = std::move(*p);
    }

    SpawnSetup setup;
    int rc = 0;
    if (spec.working_dir) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir->c_str());
    // The child never reads from us: a piped input is treated as the null device.
    if (rc == 0) rc = connect_stream(setup, spec.in == Stdio::Pipe ? Stdio::Null : spec.in, STDIN_FILENO, -1);
    if (rc == 0) rc = connect_stream(setup, spec.out, STDOUT_FILENO, out_pipe ? out_pipe->write.get() : -1);
    if (rc == 0) rc = connect_stream(setup, spec.err, STDERR_FILENO, err_pipe ? err_pipe->write.get() : -1);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Whatever else this process holds open without close-on-exec (libraries do) stays out too.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
    if (rc != 0) return common::unexpected(common::os_error_text(rc));

    // The child starts with no blocked signals and the default action for SIGPIPE, whatever
    // this process has set up for itself.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A relative program path would otherwise be looked up from the child's working folder.
    const std::filesystem::path program =
        spec.working_dir && spec.program.is_relative() ? std::filesystem::absolute(spec.program) : spec.program;
    std::vector<std::string> words;
    words.reserve(spec.args.size() + 1);
    words.push_back(spec.program.string());
    words.insert(words.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return common::unexpected(common::os_error_text(rc));
    // The child's pipe ends close here, as the PipePairs go; ours stay open.
    return ChildProcess(pid, out_pipe ? std::move(out_pipe->read) : Fd(),
                        err_pipe ? std::move(err_pipe->read) : Fd());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), out_(std::move(other.out_)), err_(std::move(other.err_)) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = other.pid_;
        other.pid_ = -1;
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { abandon(); }

void ChildProcess::abandon() {
    close_pipes();
    if (pid_ > 0) {
        kill();
        (void)wait();
    }
}

common::Expected<ExitStatus, std::string> ChildProcess::wait() {
    if (pid_ <= 0) return common::unexpected(common::os_error_text(ECHILD));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        int err = r < 0 ? errno : ECHILD;
        if (err == ECHILD) pid_ = -1;  // nothing left to reap
        return common::unexpected(common::os_error_text(err));
    }
    pid_ = -1;
    return ExitStatus{status};
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::close_pipes() {
    out_.reset();
    err_.reset();
}

common::Expected<CollectedOutput, std::string> run_and_collect(ChildSpec spec) {
    spec.out = Stdio::Pipe;
    spec.err = Stdio::Pipe;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return common::unexpected(spawned.error());
    ChildProcess child = std::move(*spawned);
    Fd out = child.take_stdout();
    Fd err = child.take_stderr();

    CollectedOutput result;
    std::string* sinks[2] = {&result.out, &result.err};
    Fd* fds[2] = {&out, &err};
    char buffer[8192];
    while (out.valid() || err.valid()) {
        pollfd polls[2];
        for (int i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};  // -1 is skipped
        if (::poll(polls, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // the wait below still reaps the child
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid() || polls[i].revents == 0) continue;
            ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i]->reset();
            }
        }
    }
    out.reset();
    err.reset();
    auto status = child.wait();
    if (!status) return common::unexpected(status.error());
    result.status = *status;
    return result;
}

common::Expected<ExitStatus, std::string> run_silently(ChildSpec spec) {
    spec.in = spec.out = spec.err = Stdio::Null;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return common::unexpected(spawned.error());
    return spawned->wait();
}

LineReader::Result LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        const char* begin = buffer_ + start_;
        const void* nl = std::memchr(begin, '\n', filled_ - start_);
        if (nl) {
            std::size_t len = static_cast<const char*>(nl) - begin + 1;
            line.append(begin, len);
            start_ += len;
            return Result::Line;
        }
        line.append(begin, filled_ - start_);
        start_ = filled_ = 0;
        if (ended_) return line.empty() ? Result::End : Result::Line;
        ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result::Error;
        }
        if (n == 0) ended_ = true;
        filled_ = static_cast<std::size_t>(n);
    }
}

}  // namespace kelvoro
