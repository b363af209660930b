/*
 * Forks and execs a program, hands the parent ends of its pipes to a ChildProcess, and reaps it
 * after its exit. start() prepares the child's data before the fork; a close-on-exec error pipe
 * then tells the parent whether exec worked. Readers poll their pipe together with a shared
 * eventfd, so one interruptReads() releases them. Waiting and signalling meet at m_mutex and
 * m_exit: once the exit is recorded, no signal is sent. run() gives the child a worker thread,
 * where a timer or a cancel ends the read loop early.
 */
#include "Platform/ChildProcess.h"

#include "Async/OneShot.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

void ignoreSigpipeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void closeFd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        closeFd(read);
        closeFd(write);
    }
    void open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw ChildProcessError(std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
};

// Drops inherited entries whose name is in extra, then appends the new ones: with LANG=C in extra,
// an inherited LANG=de goes and LANG=C is added at the end.
std::vector<std::string> buildEnvironment(const std::vector<std::pair<std::string, std::string>> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto &[k, v] : extra)
            replaced = replaced || k == name;
        if (!replaced)
            env.emplace_back(entry);
    }
    for (const auto &[k, v] : extra)
        env.push_back(k + "=" + v);
    return env;
}

// The result points into texts and ends with the null that exec needs; texts must stay alive and
// unchanged while it is used.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (auto &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Everything the child does between fork and exec must be async-signal-safe.
[[noreturn]] void execChild(pid_t parent, bool killWithParent, int stdinFd, int stdoutFd, int stderrFd, int errorFd,
                            char *const *argv, char *const *envp, const char *file, const char *cwd)
{
    auto fail = [errorFd]() {
        const int err = errno;
        [[maybe_unused]] auto n = ::write(errorFd, &err, sizeof err);
        ::_exit(127);
    };
    // Dies with the thread that started it; the parent may already be gone.
    if (killWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail();
        // If the parent died before the prctl call, the death signal would never come; the child
        // then sees another parent pid and gives up.
        if (::getppid() != parent)
            ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec: started from a thread that blocks SIGTERM, the program would
    // otherwise not react to terminate().
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0)
        fail();
    // Keep only the standard streams and the error pipe.
    if (errorFd > 3)
        ::syscall(SYS_close_range, 3u, unsigned(errorFd - 1), 0u);
    ::syscall(SYS_close_range, unsigned(errorFd + 1), ~0u, 0u);
    if (cwd && ::chdir(cwd) != 0)
        fail();
    // chdir has already happened, so a relative path with a slash is resolved against the new
    // working directory.
    if (std::strchr(file, '/'))
        ::execve(file, argv, envp);
    else
        ::execvpe(file, argv, envp);
    fail();
    ::_exit(127);
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const Options &options)
{
    ignoreSigpipeOnce();

    // The texts and pointer arrays are built before the fork because allocating memory in the
    // child is not async-signal-safe.
    std::vector<std::string> argvTexts;
    argvTexts.push_back(options.executable);
    argvTexts.insert(argvTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envTexts = buildEnvironment(options.extraEnvironment);
    std::vector<char *> argv = pointers(argvTexts);
    std::vector<char *> envp = pointers(envTexts);

    Pipe in, out, err, errorPipe;
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        throw ChildProcessError(std::strerror(errno));
    struct CloseNull {
        int &fd;
        ~CloseNull() { closeFd(fd); }
    } closeNull{devNull};

    if (options.standardInput == Stream::pipe)
        in.open();
    if (options.standardOutput == Stream::pipe)
        out.open();
    if (options.standardError == Stream::pipe)
        err.open();
    errorPipe.open();

    auto child = std::shared_ptr<ChildProcess>(new ChildProcess());
    // The counter is never read back, so one write keeps it readable and wakes both readers and
    // later polls.
    child->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (child->m_wakeFd < 0)
        throw ChildProcessError(std::strerror(errno));

    const pid_t parent = ::getpid();
    const char *cwd = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
    const pid_t pid = ::fork();
    if (pid < 0)
        throw ChildProcessError(std::strerror(errno));
    if (pid == 0) {
        execChild(parent, options.killWithStartingThread, in.read >= 0 ? in.read : devNull,
                  out.write >= 0 ? out.write : devNull, err.write >= 0 ? err.write : devNull, errorPipe.write,
                  argv.data(), envp.data(), argvTexts[0].c_str(), cwd);
    }

    // The parent's own write end must be closed first, or the read below would not see end of
    // file. A successful exec closes the child's end and yields 0 bytes; a failed one delivers its
    // errno.
    closeFd(errorPipe.write);
    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe.read, &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof childErrno)) {
        // The failed child is reaped here because m_pid is still -1, so the destructor would not
        // do it.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        throw ChildProcessError(std::strerror(childErrno));
    }

    child->m_pid = pid;
    // The swaps move the parent ends into the object and leave -1 behind. The child's ends close
    // with the Pipe objects on return; held open here, they would keep readers from ever seeing
    // end of file.
    std::swap(child->m_stdin, in.write);
    std::swap(child->m_stdout, out.read);
    std::swap(child->m_stderr, err.read);
    return child;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && !exitStatus()) {
        kill();
        waitForExit();
    }
    closeFd(m_stdin);
    closeFd(m_stdout);
    closeFd(m_stderr);
    closeFd(m_wakeFd);
}

ChildProcess::ReadResult ChildProcess::readFrom(int fd, std::string &chunk)
{
    if (fd < 0)
        return ReadResult::endOfFile;
    for (;;) {
        if (m_interrupted.load(std::memory_order_acquire))
            return ReadResult::interrupted;
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::endOfFile;
        }
        // An interrupt wins over waiting data, which stays unread in the pipe.
        if (fds[1].revents)
            return ReadResult::interrupted;
        // Any event counts, not just POLLIN: a hang-up with no data left makes read return 0, the
        // end of file.
        if (fds[0].revents) {
            char buffer[65536];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return ReadResult::endOfFile;
            chunk.append(buffer, size_t(got));
            return ReadResult::data;
        }
    }
}

ChildProcess::ReadResult ChildProcess::readStandardOutput(std::string &chunk)
{
    return readFrom(m_stdout, chunk);
}

ChildProcess::ReadResult ChildProcess::readStandardError(std::string &chunk)
{
    return readFrom(m_stderr, chunk);
}

void ChildProcess::interruptReads()
{
    m_interrupted.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
}

bool ChildProcess::writeStandardInput(std::string_view bytes, std::string *error)
{
    const int fd = m_stdin;
    if (fd < 0) {
        if (error)
            *error = "standard input is closed";
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (error)
                *error = std::strerror(errno);
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

void ChildProcess::closeStandardInput()
{
    std::lock_guard lock(m_mutex);
    closeFd(m_stdin);
}

ChildProcess::ExitStatus ChildProcess::waitForExit()
{
    std::lock_guard waitLock(m_waitMutex);
    // A second caller that was blocked on m_waitMutex finds the stored status here. exitStatus()
    // takes m_mutex itself, so it must run before that lock is taken below.
    if (auto done = exitStatus())
        return *done;
    // Wait without reaping, so a concurrent kill() never signals a reused pid.
    siginfo_t info{};
    // m_mutex is free during this long wait, so kill() can still get through.
    while (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
    std::lock_guard lock(m_mutex);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Both fields stay empty if waitpid fails.
    ExitStatus exit;
    if (r == m_pid && WIFEXITED(status))
        exit.exitCode = WEXITSTATUS(status);
    else if (r == m_pid && WIFSIGNALED(status))
        exit.signal = WTERMSIG(status);
    m_exit = exit;
    return exit;
}

std::optional<ChildProcess::ExitStatus> ChildProcess::exitStatus() const
{
    std::lock_guard lock(m_mutex);
    return m_exit;
}

void ChildProcess::sendSignal(int sig)
{
    // The check and the signal share the lock under which waitForExit() reaps, so the pid still
    // belongs to this child.
    std::lock_guard lock(m_mutex);
    if (m_pid > 0 && !m_exit)
        ::kill(m_pid, sig);
}

void ChildProcess::terminate()
{
    sendSignal(SIGTERM);
}

void ChildProcess::kill()
{
    sendSignal(SIGKILL);
}

namespace {

// Links the worker and the cancel callback. Whichever takes the mutex second sees what the other
// left: a child to interrupt, or a cancel to apply.
struct RunShared {
    std::mutex mutex;
    std::shared_ptr<ChildProcess> child;
    bool cancelled = false;
};

ChildProcess::RunResult runBlocking(const ChildProcess::Options &options, ChildProcess::RunLimits limits,
                                    const std::shared_ptr<RunShared> &shared)
{
    ChildProcess::RunResult result;
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(options);
    } catch (const ChildProcessError &e) {
        result.failure = e.what();
        return result;
    }
    {
        std::lock_guard lock(shared->mutex);
        shared->child = child;
        if (shared->cancelled)
            child->interruptReads();
    }

    // The reader stops at end of file, at the cap, or when the timer or a cancel interrupts it.
    std::atomic<bool> timedOut{false};
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool finished = false;
    std::thread timer([&] {
        std::unique_lock lock(timerMutex);
        // wait_for returns false only when the time is up and finished is still false; spurious
        // wake-ups go back to waiting.
        if (!timerWake.wait_for(lock, limits.timeout, [&] { return finished; })) {
            timedOut = true;
            child->interruptReads();
        }
    });

    bool overCap = false;
    std::string chunk;
    for (;;) {
        const auto r = child->readStandardOutput(chunk);
        if (r != ChildProcess::ReadResult::data)
            break;
        // Checked after appending, so the output can pass the cap by up to one read (65536 bytes);
        // exactly outputCap bytes are still accepted.
        if (chunk.size() > limits.outputCap) {
            overCap = true;
            break;
        }
    }
    {
        // Set under the mutex so that the timer cannot miss it between its check and its sleep.
        // The join must follow before the locals that the timer references go away.
        std::lock_guard lock(timerMutex);
        finished = true;
    }
    timerWake.notify_all();
    timer.join();

    bool cancelled;
    {
        std::lock_guard lock(shared->mutex);
        cancelled = shared->cancelled;
    }
    // The child may still be running or blocked on a full pipe; without the kill, waitForExit()
    // could hang. If several reasons apply, the cap is reported first, then the timeout.
    if (overCap || timedOut || cancelled) {
        child->kill();
        result.failure = overCap ? "output over the limit" : timedOut ? "timed out" : "cancelled";
    }
    result.status = child->waitForExit();
    result.output = std::move(chunk);
    return result;
}

}  // namespace

QCoro::Task<ChildProcess::RunResult> ChildProcess::run(Options options, RunLimits limits, CancellationToken token)
{
    // Overrides the caller's choice: only standard output is read, and an unread error pipe could
    // fill and stall the child.
    options.standardInput = Stream::none;
    options.standardError = Stream::none;
    options.standardOutput = Stream::pipe;
    // The worker starts the child and lives exactly as long as it: the child dies with it.
    options.killWithStartingThread = true;
    auto shared = std::make_shared<RunShared>();
    OneShot<RunResult> done;
    auto registration = token.onCancel([shared] {
        std::lock_guard lock(shared->mutex);
        shared->cancelled = true;
        if (shared->child)
            shared->child->interruptReads();
    });
    std::jthread worker([options = std::move(options), limits, shared, done]() mutable {
        done.trySet(runBlocking(options, limits, shared));
    });
    auto result = co_await done.wait();
    // The worker has set the result: it is ending, so this join is short.
    worker.join();
    co_return std::move(*result);
}
