// The latencies the sound server reports for this process's own playback and capture streams
// (PulseAudio, or PipeWire's PulseAudio server): the stream's buffer plus the device's latency.
// A blocking query with a deadline; call it off the main and audio threads. Thread-safe (each
// query has its own connection).
#pragma once

#include <chrono>
#include <optional>

struct SoundServerLatencies {
    std::optional<int> outputMs;  // written by us until heard, for our newest playback stream
    std::optional<int> inputMs;  // recorded until delivered to us, for our newest capture stream
};

// Nothing for a side without a stream of ours, or when the server cannot be asked in time.
SoundServerLatencies querySoundServerLatencies(std::chrono::milliseconds timeout);
