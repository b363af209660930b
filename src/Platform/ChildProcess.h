// A child process with pipes on its standard streams (POSIX fork/exec).
// SIGPIPE is ignored process-wide once the first child starts, so writing to a
// dead child fails with EPIPE instead of killing the application.
//
// Thread-safety: one reader per output stream, one writer, and any thread may
// call interruptReads(), terminate(), kill() or waitForExit() at the same time.
// The blocking calls belong on owned worker threads, never the main thread.
#pragma once

#include "Async/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The child could not be started; what() is the system's description (e.g. "No such file or directory").
class ChildProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ChildProcess {
public:
    enum class Stream { none, pipe };

    struct Options {
        // A path, or a bare name searched on PATH.
        std::string executable;
        std::vector<std::string> arguments;
        // Added to (or replacing entries of) the inherited environment.
        std::vector<std::pair<std::string, std::string>> extraEnvironment;
        // std::nullopt: the application's working directory.
        std::optional<std::string> workingDirectory;
        // none connects the stream to /dev/null.
        Stream standardInput = Stream::pipe;
        Stream standardOutput = Stream::pipe;
        Stream standardError = Stream::pipe;
        // Kill the child when the thread that started it ends (PR_SET_PDEATHSIG). Only for a child
        // whose whole life is one worker's task: a long-lived child must not hang on a thread that may end.
        bool killWithStartingThread = false;
    };

    struct ExitStatus {
        // Exit code of a normal exit; std::nullopt when a signal ended the child.
        std::optional<int> exitCode;
        std::optional<int> signal;
        bool succeeded() const { return exitCode && *exitCode == 0; }
    };

    enum class ReadResult { data, endOfFile, interrupted };

    // Throws ChildProcessError when the child cannot be started (fork, pipes or exec failed).
    static std::shared_ptr<ChildProcess> start(const Options &options);

    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Blocks until data arrive (appended to chunk), end of file, or interruptReads().
    // A read error counts as end of file.
    ReadResult readStandardOutput(std::string &chunk);
    ReadResult readStandardError(std::string &chunk);
    // Wakes blocked readers and makes every later read return interrupted.
    void interruptReads();

    // Writes all bytes; false with the reason when the pipe is closed or broken.
    bool writeStandardInput(std::string_view bytes, std::string *error = nullptr);
    void closeStandardInput();

    // Blocks until the child exits and reaps it; later calls return the same status.
    ExitStatus waitForExit();
    // Non-blocking: the status once the child has been reaped.
    std::optional<ExitStatus> exitStatus() const;
    void terminate();  // SIGTERM
    void kill();  // SIGKILL

    // Runs a program to its end, collecting its standard output (standard error discarded,
    // standard input /dev/null) on a worker thread owned by the run; resumes on the caller's thread.
    struct RunLimits {
        std::chrono::milliseconds timeout{5000};
        size_t outputCap = 1 << 20;
    };
    struct RunResult {
        // Set when the run failed: could not start, timed out, was cancelled or output went over the cap.
        std::optional<std::string> failure;
        ExitStatus status;
        std::string output;
    };
    static QCoro::Task<RunResult> run(Options options, RunLimits limits, CancellationToken token = {});

private:
    ChildProcess() = default;
    ReadResult readFrom(int fd, std::string &chunk);
    void sendSignal(int sig);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_interrupted{false};
    mutable std::mutex m_mutex;  // guards m_stdin closing, m_exit and m_reaped
    std::mutex m_waitMutex;  // one waitpid at a time
    std::optional<ExitStatus> m_exit;
};
