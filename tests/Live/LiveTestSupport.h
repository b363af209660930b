// Shared pieces of the live-session tests: an in-memory trace sink, the
// application's session configuration, and an event-stream collector.
#pragma once

#include "Live/GeminiLiveSession.h"
#include "Live/LiveSessionConfiguration.h"
#include "Platform/AsyncStream.h"
#include "Trace/LiveTrace.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace live_test {

class MemoryTraceSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &entry) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(entry);
        }
        if (onWrite)
            onWrite(entry);
    }
    // Called for every record as it is written (tests run on one thread).
    std::function<void(const LiveTraceEntry &)> onWrite;
    std::vector<LiveTraceEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    std::vector<LiveTraceEntry> withMessage(const std::string &message) const;
    size_t count(const std::string &message) const { return withMessage(message).size(); }
    // Every record as its JSON text, for searching.
    std::string allText() const;

private:
    mutable std::mutex m_mutex;
    std::vector<LiveTraceEntry> m_entries;
};

// What the application opens: audio answers, the nine Codex tools, a voice name and instructions.
LiveSessionConfiguration applicationConfiguration();

struct EventLog {
    std::vector<LiveEvent> events;
    bool ended = false;
    std::exception_ptr error;

    template <typename T>
    std::vector<T> all() const
    {
        std::vector<T> out;
        for (const auto &e : events)
            if (const T *v = e.as<T>())
                out.push_back(*v);
        return out;
    }
};

// Drains the stream into a log until it ends.
std::shared_ptr<EventLog> collect(AsyncStream<LiveEvent> stream);

// 16-bit PCM of n samples, different for every seed.
QByteArray pcmFrame(int samples, int seed);

// The JSON text of a fixture file under tests/Live/fixtures.
std::string fixtureText(const std::string &name);

}  // namespace live_test
