// Shared pieces of the live-session tests: an in-memory trace sink, the
// application's session configuration, and an event-stream collector.
#pragma once

#include "Live/GeminiLiveSession.h"
#include "Live/LiveSessionConfiguration.h"
#include "Async/AsyncStream.h"
#include "Trace/LiveTrace.h"
#include "support/MemoryTraceSink.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace live_test {

using testing_support::MemoryTraceSink;

// What the application opens: audio answers, the nine Codex tools, a voice name and instructions.
LiveSessionConfiguration applicationConfiguration();

struct EventLog {
    std::vector<LiveEvent> events;
    bool ended = false;
    std::exception_ptr error;

    template <typename T> std::vector<T> all() const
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
