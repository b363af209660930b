// Records a sound server source through a low-latency parec (5 ms blocks) and notes when loud
// blocks arrive: when sound really reaches a speaker's monitor or leaves a virtual microphone,
// apart from the code being measured. Run under tools/with-test-services.sh.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

class LoudBlockWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Whether a block of samples counts as sound.
    using Loudness = std::function<bool(const int16_t *samples, size_t count)>;

    LoudBlockWatch(const std::string &device, int rate, Loudness loud) : m_loud(std::move(loud))
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string rateArgument = "--rate=" + std::to_string(rate);
        const std::string deviceArgument = "--device=" + device;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char *argv[] = {"parec", "--raw", "--format=s16le", rateArgument.c_str(), "--channels=1",
                              "--latency-msec=5", deviceArgument.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "parec", &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_fd = fds[0];
        if (m_pid > 0)
            m_thread = std::jthread([this, blockSamples = size_t(rate) / 200] { run(blockSamples); });
    }
    ~LoudBlockWatch()
    {
        // Ending parec ends the reader's blocking read.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    LoudBlockWatch(const LoudBlockWatch &) = delete;
    LoudBlockWatch &operator=(const LoudBlockWatch &) = delete;

    bool running() const { return m_pid > 0; }
    // The first loud block that arrived at or after `since`.
    std::optional<Clock::time_point> firstLoudSince(Clock::time_point since) const
    {
        std::lock_guard guard(m_lock);
        for (const Clock::time_point at : m_loudAt)
            if (at >= since)
                return at;
        return std::nullopt;
    }
    // The last loud block that arrived before `until`.
    std::optional<Clock::time_point> lastLoudBefore(Clock::time_point until) const
    {
        std::lock_guard guard(m_lock);
        std::optional<Clock::time_point> out;
        for (const Clock::time_point at : m_loudAt)
            if (at < until)
                out = at;
        return out;
    }
    // The last loud block so far; the epoch when there was none.
    Clock::time_point lastLoud() const
    {
        std::lock_guard guard(m_lock);
        return m_loudAt.empty() ? Clock::time_point{} : m_loudAt.back();
    }

private:
    void run(size_t blockSamples)
    {
        std::vector<int16_t> block(blockSamples);
        while (true) {
            const ssize_t n = ::read(m_fd, block.data(), block.size() * sizeof(int16_t));
            if (n <= 0)
                break;
            const Clock::time_point at = Clock::now();
            if (m_loud(block.data(), size_t(n) / sizeof(int16_t))) {
                std::lock_guard guard(m_lock);
                m_loudAt.push_back(at);
            }
        }
    }

    Loudness m_loud;
    int m_fd = -1;
    pid_t m_pid = -1;
    mutable std::mutex m_lock;
    std::vector<Clock::time_point> m_loudAt;
    std::jthread m_thread;
};
