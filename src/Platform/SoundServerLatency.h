// The latencies the sound server reports for this process's own playback and capture streams
// (PulseAudio, or PipeWire's PulseAudio server): the stream's buffer plus the device's latency.
// A blocking query with a deadline; call it off the main and audio threads. One probe is used by
// one thread at a time; it keeps its connection between queries (connecting costs far more than
// asking) and reconnects after a failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

struct SoundServerLatencies {
    std::optional<int> outputMs;  // written by us until heard, for our newest playback stream
    std::optional<int> inputMs;  // recorded until delivered to us, for our newest capture stream
};

class SoundServerLatencyProbe {
public:
    SoundServerLatencyProbe();
    ~SoundServerLatencyProbe();
    SoundServerLatencyProbe(const SoundServerLatencyProbe &) = delete;
    SoundServerLatencyProbe &operator=(const SoundServerLatencyProbe &) = delete;

    // Nothing for a side without a stream of ours, or when the server cannot be asked in time.
    SoundServerLatencies query(std::chrono::milliseconds timeout);

private:
    struct Connection;
    std::unique_ptr<Connection> m_connection;
};

// A one-off query on a connection of its own.
SoundServerLatencies querySoundServerLatencies(std::chrono::milliseconds timeout);
