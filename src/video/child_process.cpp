#include "video/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/os_error.h"

extern char** environ;

namespace kelvoro {

namespace {

// How long a caller waits for the spawning thread to start a child; starting copies nothing of
// this process, so the bound is never reached in practice.
constexpr std::chrono::seconds kForkBound{10};
// How long a caller waits for a started child to reach its program (or to fail to).
constexpr std::chrono::seconds kExecBound{30};

// Milliseconds left until `deadline`, at least 0.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

struct PipePair {
    Fd read;
    Fd write;
};

// A descriptor of ours is never 0, 1 or 2, so the child's own stream set-up cannot clobber it.
common::Expected<Fd, std::string> above_standard_streams(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return common::unexpected(common::os_error_text(errno));
    return Fd(moved);
}

common::Expected<PipePair, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return common::unexpected(common::os_error_text(errno));
    auto read = above_standard_streams(Fd(fds[0]));
    auto write = above_standard_streams(Fd(fds[1]));
    if (!read) return common::unexpected(read.error());
    if (!write) return common::unexpected(write.error());
    return PipePair{std::move(*read), std::move(*write)};
}

// Everything the child needs before it runs its program, prepared beforehand: the child runs in
// this process's memory, so only async-signal-safe calls are allowed there.
struct ExecPlan {
    std::string program;
    std::vector<std::string> words;  // argv[0] and the arguments
    std::vector<char*> argv;
    std::optional<std::string> working_dir;
    int stream_fd[3] = {-1, -1, -1};  // a pipe end to put in place, or -1
    Stdio stream_mode[3] = {Stdio::Null, Stdio::Pipe, Stdio::Pipe};
    int report_fd = -1;               // close-on-exec pipe: the errno of a failed start
    pid_t parent = 0;
};

// The child runs on a stack the address sanitizer does not know, in this process's memory: its
// side is left uninstrumented, so that the sanitizer's stack bookkeeping for the thread that
// started it stays untouched.
#define CHILD_SIDE __attribute__((no_sanitize("address")))

[[noreturn]] CHILD_SIDE void fail_in_child(int report_fd, int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// The child's side, up to its program. Async-signal-safe calls only.
[[noreturn]] CHILD_SIDE void exec_in_child(const ExecPlan& plan) {
    // Killed with us: the kernel sends SIGKILL when the thread that started this child ends,
    // and that thread lives as long as the process. If the process is already gone, stop here.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);

    // No blocked signals and default actions, whatever this process has set up for itself.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int target = 0; target < 3; ++target) {
        int source = -1;
        switch (plan.stream_mode[target]) {
            case Stdio::Null:
                source = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
                if (source < 0) fail_in_child(plan.report_fd, errno);
                break;
            case Stdio::Pipe: source = plan.stream_fd[target]; break;
            case Stdio::Inherit: continue;
        }
        // dup2 onto the standard descriptor clears its close-on-exec flag.
        if (::dup2(source, target) < 0) fail_in_child(plan.report_fd, errno);
        if (plan.stream_mode[target] == Stdio::Null) ::close(source);
    }
    if (plan.working_dir && ::chdir(plan.working_dir->c_str()) != 0) fail_in_child(plan.report_fd, errno);
    // Whatever else this process holds open without close-on-exec (libraries do) stays out too.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.program.c_str(), plan.argv.data(), environ);
    fail_in_child(plan.report_fd, errno);
}

CHILD_SIDE int child_entry(void* plan) {
    exec_in_child(*static_cast<const ExecPlan*>(plan));
}

// The one thread that starts every child. A child asks the kernel to kill it when the thread
// that started it ends; this thread ends only with the process, so the child dies with the
// process and not with whichever worker asked for it. Requests are served in order; a caller
// that stops waiting leaves its child to this thread, which kills and reaps it.
class Spawner {
public:
    // The spawner of this process (a forked copy of the process gets its own).
    static Spawner& current() {
        static std::mutex guard;
        static Spawner* spawner = nullptr;
        static pid_t owner = 0;
        std::lock_guard lock(guard);
        if (!spawner || owner != ::getpid()) {
            spawner = new Spawner();  // lives as long as the process
            owner = ::getpid();
        }
        return *spawner;
    }

    // Starts a child that runs `plan`; the pid, or the system's error number.
    common::Expected<pid_t, int> spawn(const ExecPlan& plan) {
        auto request = std::make_shared<Request>();
        request->plan = &plan;
        std::unique_lock lock(mutex_);
        queue_.push_back(request);
        wake_.notify_all();
        if (!done_.wait_for(lock, kForkBound, [&] { return request->finished; })) {
            // The plan lives on our stack: the spawner must not touch it any more.
            request->abandoned = true;
            if (!request->started) queue_.erase(std::find(queue_.begin(), queue_.end(), request));
            else done_.wait(lock, [&] { return request->finished; });  // the start itself is under way
        }
        if (!request->finished) return common::unexpected(ETIMEDOUT);
        if (request->abandoned) {
            reap_abandoned(request->pid);
            return common::unexpected(ETIMEDOUT);
        }
        if (request->pid < 0) return common::unexpected(request->error);
        return request->pid;
    }

private:
    struct Request {
        const ExecPlan* plan = nullptr;
        bool started = false;
        bool finished = false;
        bool abandoned = false;
        pid_t pid = -1;
        int error = 0;
    };

    Spawner() {
        child_stack_ = ::mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                              -1, 0);
        std::thread([this] { serve(); }).detach();
    }

    // Starts the child in this process's memory, as vfork does, on a stack of its own; this
    // thread is held until the child has reached its program or failed to. A forked copy would
    // share every page copy-on-write, and this process would then fault in anew each page it
    // writes, hundreds of milliseconds of a playing player's frame buffers per child.
    // Every signal is blocked meanwhile, so that no handler of ours runs in the child; the child
    // sets its handlers back to the defaults before it unblocks them.
    pid_t start_child(const ExecPlan& plan) {
        if (child_stack_ == MAP_FAILED) {
            errno = ENOMEM;
            return -1;
        }
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        void* stack_top = static_cast<char*>(child_stack_) + kChildStackSize;
        const pid_t pid = ::clone(child_entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ExecPlan*>(&plan));
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        errno = error;
        return pid;
    }

    static void reap_abandoned(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            auto request = queue_.front();
            queue_.pop_front();
            request->started = true;
            // Started under the lock: the caller's plan stays valid until `finished` is set.
            pid_t pid = start_child(*request->plan);
            request->pid = pid;
            request->error = pid < 0 ? errno : 0;
            request->finished = true;
            done_.notify_all();
        }
    }

    static constexpr std::size_t kChildStackSize = 256 * 1024;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Request>> queue_;
    void* child_stack_ = MAP_FAILED;  // used by one child at a time; kept for the process's life
};

// Waits for the child to reach its program: the report pipe closes on exec, or carries the
// errno of a failed start. The error is the system's error number.
common::Expected<common::Unit, int> await_exec(Fd report) {
    const auto deadline = std::chrono::steady_clock::now() + kExecBound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return common::unexpected(ETIMEDOUT);
        pollfd p{report.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return common::unexpected(ready == 0 ? ETIMEDOUT : errno);
        int err = 0;
        ssize_t n = ::read(report.get(), &err, sizeof err);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return common::Unit{};
        return common::unexpected(n == static_cast<ssize_t>(sizeof err) ? err : EIO);
    }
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
    auto report = make_pipe();
    if (!report) return common::unexpected(report.error());

    ExecPlan plan;
    // A relative program path would otherwise be looked up from the child's working folder.
    plan.program = (spec.working_dir && spec.program.is_relative() ? std::filesystem::absolute(spec.program)
                                                                    : spec.program)
                       .string();
    plan.words.reserve(spec.args.size() + 1);
    plan.words.push_back(spec.program.string());
    plan.words.insert(plan.words.end(), spec.args.begin(), spec.args.end());
    for (auto& w : plan.words) plan.argv.push_back(w.data());
    plan.argv.push_back(nullptr);
    if (spec.working_dir) plan.working_dir = spec.working_dir->string();
    // The child never reads from us: a piped input is treated as the null device.
    plan.stream_mode[STDIN_FILENO] = spec.in == Stdio::Pipe ? Stdio::Null : spec.in;
    plan.stream_mode[STDOUT_FILENO] = spec.out;
    plan.stream_mode[STDERR_FILENO] = spec.err;
    plan.stream_fd[STDOUT_FILENO] = out_pipe ? out_pipe->write.get() : -1;
    plan.stream_fd[STDERR_FILENO] = err_pipe ? err_pipe->write.get() : -1;
    plan.report_fd = report->write.get();
    plan.parent = ::getpid();

    auto pid = Spawner::current().spawn(plan);
    if (!pid) return common::unexpected(common::os_error_text(pid.error()));
    // The child's pipe ends close here; ours stay open.
    report->write.reset();
    if (out_pipe) out_pipe->write.reset();
    if (err_pipe) err_pipe->write.reset();
    ChildProcess child(*pid, out_pipe ? std::move(out_pipe->read) : Fd(), err_pipe ? std::move(err_pipe->read) : Fd());
    auto started = await_exec(std::move(report->read));
    if (!started) return common::unexpected(common::os_error_text(started.error()));  // `child` kills and reaps it
    return child;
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

bool ChildProcess::ends_by(std::chrono::steady_clock::time_point deadline) const {
    if (pid_ <= 0) return true;
    // A process descriptor becomes readable when the process ends.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
            return true;
        int wait_ms = millis_until(deadline);
        if (wait_ms == 0) return false;
        if (pidfd.valid()) {
            pollfd p{pidfd.get(), POLLIN, 0};
            ::poll(&p, 1, wait_ms);
        } else {
            ::poll(nullptr, 0, std::min(wait_ms, 10));
        }
    }
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::close_pipes() {
    out_.reset();
    err_.reset();
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    if (ms % 1000 == 0) return "timed out after " + std::to_string(ms / 1000) + " s";
    return "timed out after " + std::to_string(ms) + " ms";
}

void TailText::append(std::string_view bytes) {
    text_.append(bytes);
    // Trimmed in batches, so a long stream costs linear time.
    if (text_.size() > 2 * limit_ + 8192) trim(limit_);
}

std::string TailText::take() {
    trim(limit_);
    return std::move(text_);
}

void TailText::trim(std::size_t keep) {
    if (text_.size() <= keep) return;
    std::size_t cut = text_.size() - keep;
    // Never start inside a UTF-8 sequence: skip its continuation bytes.
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
}

common::Expected<CollectedOutput, std::string> run_and_collect(ChildSpec spec, const CollectLimits& limits) {
    spec.out = Stdio::Pipe;
    spec.err = Stdio::Pipe;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return common::unexpected(spawned.error());
    ChildProcess child = std::move(*spawned);
    Fd out = child.take_stdout();
    Fd err = child.take_stderr();
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;

    CollectedOutput result;
    TailText error_tail(limits.error_tail_bytes);
    Fd* fds[2] = {&out, &err};
    char buffer[8192];
    bool timed_out = false;
    while (out.valid() || err.valid()) {
        int wait_ms = millis_until(deadline);
        if (wait_ms == 0) {
            timed_out = true;
            break;
        }
        pollfd polls[2];
        for (int i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};  // -1 is skipped
        int ready = ::poll(polls, 2, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // the wait below still reaps the child
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid() || polls[i].revents == 0) continue;
            ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                if (i == 0) result.out.append(buffer, static_cast<std::size_t>(n));
                else error_tail.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                fds[i]->reset();
            }
        }
    }
    out.reset();
    err.reset();
    // Both streams ended, yet the child may still run (it closed them or handed them on).
    if (!timed_out && !child.ends_by(deadline)) timed_out = true;
    if (timed_out) {
        child.kill();
        (void)child.wait();
        return common::unexpected(timed_out_text(limits.timeout));
    }
    auto status = child.wait();
    if (!status) return common::unexpected(status.error());
    result.status = *status;
    result.err = error_tail.take();
    return result;
}

common::Expected<ExitStatus, std::string> run_silently(ChildSpec spec, std::chrono::milliseconds timeout) {
    spec.in = spec.out = spec.err = Stdio::Null;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return common::unexpected(spawned.error());
    if (!spawned->ends_by(std::chrono::steady_clock::now() + timeout)) {
        spawned->kill();
        (void)spawned->wait();
        return common::unexpected(timed_out_text(timeout));
    }
    return spawned->wait();
}

bool LineReader::refill() {
    start_ = filled_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) ended_ = true;
        filled_ = static_cast<std::size_t>(n);
        return true;
    }
}

void LineReader::cut_piece(std::string& line) {
    // Step back over the continuation bytes at the end to the last character's first byte.
    std::size_t first = line.size();
    while (first > 0 && line.size() - first < 3 && (static_cast<unsigned char>(line[first - 1]) & 0xC0) == 0x80)
        --first;
    if (first == 0) return;
    const auto lead = static_cast<unsigned char>(line[first - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t start = first - 1;
    if (length > 1 && line.size() - start < length && start > 0) {
        carry_ = line.substr(start);
        line.resize(start);
    }
}

LineReader::Result LineReader::next(std::string& line) {
    line.clear();
    line.swap(carry_);
    bool after_return = false;  // the line ended in a carriage return; a line feed may follow
    for (;;) {
        if (start_ == filled_) {
            if (ended_) return line.empty() ? Result::End : Result::Line;
            if (!refill()) return Result::Error;
            continue;
        }
        const char* begin = buffer_ + start_;
        const char* const stop = buffer_ + filled_;
        if (after_return) {
            if (*begin == '\n') {
                line.push_back('\n');
                ++start_;
            }
            return Result::Line;
        }
        const char* end = std::find_if(begin, stop, [](char c) { return c == '\n' || c == '\r'; });
        if (end != stop) {
            line.append(begin, end + 1);
            start_ += static_cast<std::size_t>(end + 1 - begin);
            if (*end == '\n') return Result::Line;
            after_return = true;
            continue;
        }
        line.append(begin, stop);
        start_ = filled_;
        if (line.size() >= max_line_) {
            cut_piece(line);
            return Result::Line;
        }
    }
}

}  // namespace kelvoro
