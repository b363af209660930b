// Real-device helpers for the voice tests: the private PulseAudio of with-test-services.sh
// (virtual microphones fed in real time, a null speaker whose monitor can be recorded),
// espeak-ng speech, and a collector of voice events with their arrival times.
#pragma once

#include "Backend/Voice/VoiceController.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voice_devices {

// True when the tests run under tools/with-test-services.sh with PulseAudio.
bool available();
// Runs a shell command; its standard output.
std::string shell(const std::string &command);

// espeak-ng speech at `rate` Hz (mono 16-bit), cached per text and rate.
std::vector<int16_t> speech(const std::string &text, int rate = 16000);
// A sawtooth-like tone rich in harmonics whose fundamental is easy to measure.
std::vector<int16_t> tone(double hz, double seconds, int rate, double amplitude = 0.3);

// The feeder's thread name, so a benchmark can leave the test's own device out of its CPU time.
inline constexpr const char *kMicFeederThreadName = "mic-feeder";

// Feeds the pipe microphone "test_mic" (16 kHz) in real time, 20 ms at a time, with silence
// whenever nothing is queued, so the source always has a clock.
class MicFeeder {
public:
    MicFeeder();
    ~MicFeeder();
    // Queues samples; returns the feed position (in samples) at which they will start.
    uint64_t queue(const std::vector<int16_t> &samples);
    // Samples written so far.
    uint64_t written() const { return m_written.load(); }
    // Steady time at which the feed position `sample` was due to be written.
    std::chrono::steady_clock::time_point timeOf(uint64_t sample) const;
    // Steady time at which the 20 ms write holding `sample` actually went out (a busy machine can
    // wake the feeder late); nothing while it is still to be written.
    std::optional<std::chrono::steady_clock::time_point> writtenAt(uint64_t sample) const;
    bool idle() const;

private:
    void run(std::stop_token stop);

    int m_fd = -1;
    int m_drain = -1;
    mutable std::mutex m_lock;
    std::deque<int16_t> m_queue;
    std::vector<std::chrono::steady_clock::time_point> m_writeTimes;  // one per 20 ms write
    uint64_t m_queuedEnd = 0;
    std::atomic<uint64_t> m_written{0};
    std::chrono::steady_clock::time_point m_start;
    std::jthread m_thread;
};

// Plays samples into a PulseAudio sink (for example "mic_feed" behind "test_mic2") with paplay,
// in the background; the destructor stops it.
class Player {
public:
    Player(const std::string &sink, const std::vector<int16_t> &samples, int rate);
    ~Player();
    bool finished();

private:
    int m_pid = -1;
};

// Records a source (for example "test_speaker.monitor") with parec at `rate` Hz mono.
class Recorder {
public:
    Recorder(const std::string &source, int rate);
    ~Recorder();
    // Samples written so far (parec writes once the source delivers).
    size_t recordedSamples() const;
    // Everything recorded so far, while recording goes on.
    std::vector<int16_t> recorded() const;
    // Stops and returns everything recorded.
    std::vector<int16_t> finish();

private:
    std::string m_path;
    int m_pid = -1;
};

// Collects every voice event of a controller with its arrival time.
class EventLog {
public:
    struct Entry {
        VoiceEvent event;
        std::chrono::steady_clock::time_point at;
    };
    explicit EventLog(VoiceController &controller);
    ~EventLog();
    std::vector<Entry> entries() const;
    // Without a copy of the whole log (for loops that look at it often).
    size_t size() const { return m_entries->size(); }
    const Entry &at(size_t index) const { return (*m_entries)[index]; }
    // Spins the event loop until pred holds for some event (from `from` on); its index.
    std::optional<size_t> waitFor(const std::function<bool(const VoiceEvent &)> &pred,
                                  std::chrono::milliseconds timeout, size_t from = 0);
    // The kinds of the events, without captureLevels and inferenceDone ("stateChanged(listening)", ...).
    std::vector<std::string> outline() const;

private:
    QCoro::Task<> pump(AsyncStream<VoiceEvent> stream);

    AsyncStream<VoiceEvent> m_stream;
    std::shared_ptr<std::vector<Entry>> m_entries = std::make_shared<std::vector<Entry>>();
};

std::string describe(const VoiceEvent &event);

// Largest normalised cross-correlation of b against a over lags up to maxLag samples.
double correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, size_t maxLag);
// The fundamental frequency of a voiced stretch (autocorrelation peak between 60 and 1000 Hz).
double fundamentalHz(const std::vector<int16_t> &samples, int rate);
// The first and last sample above the level (in dBFS over 10 ms windows); nothing when silent.
std::optional<std::pair<size_t, size_t>> activeSpan(const std::vector<int16_t> &samples, int rate,
                                                    double thresholdDB = -40.0);
std::vector<int16_t> fromBytes(const QByteArray &bytes);

}  // namespace voice_devices
