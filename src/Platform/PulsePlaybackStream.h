// One playback stream straight on libpulse, with its own threaded main loop: the sound server asks
// for data and the loop's thread fills it in the same turn (one wake-up per request, no timer of
// ours, no hand-over to another thread). Used by AudioStreams for the output; the render, demand,
// underrun and latency callbacks run on the loop's thread. Opening and closing block the calling thread
// briefly (until the server answers, at most a few seconds); resume() may be called from any
// thread but the loop's.
#pragma once

#include "Platform/AudioStreams.h"

#include <QAudioFormat>
#include <QByteArray>

#include <atomic>
#include <memory>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_sample_spec;

class PulsePlaybackStream {
public:
    // Opens on the sink named `sinkName` (empty: the server's default) with about `bufferMs` of
    // stream buffer. `paused` is raised while the stream is paused for lack of sound; it must
    // outlive the stream. Throws std::runtime_error with the reason.
    PulsePlaybackStream(const QByteArray &sinkName, const QAudioFormat &format, int bufferMs,
                        AudioStreams::RenderCallback render, AudioStreams::ActivityCallback demand,
                        AudioStreams::UnderrunCallback underrun, AudioStreams::LatencyCallback latency,
                        std::atomic<bool> *paused);
    ~PulsePlaybackStream();
    PulsePlaybackStream(const PulsePlaybackStream &) = delete;
    PulsePlaybackStream &operator=(const PulsePlaybackStream &) = delete;

    // Resumes a stream paused for lack of sound; nothing when it runs.
    void resume();
    // The stream buffer the server granted, in ms.
    int bufferMs() const { return m_bufferMs; }

private:
    std::string connect(const QByteArray &sinkName, const pa_sample_spec &spec);  // lock held; error or empty
    void setPace(size_t bytesPerMs);
    void close();
    void topUp();
    void write(size_t maxBytes);
    void setExactPace(bool exact);
    size_t wholeFrames(size_t bytes) const;  // rounded down to whole frames, at least one
    void armIdleCheck();
    void askLatency();
    static void onTiming(pa_stream *stream, int success, void *self);
    static void onContextState(pa_context *context, void *self);
    static void onStreamState(pa_stream *stream, void *self);
    static void onWrite(pa_stream *stream, size_t bytes, void *self);
    static void onUnderflow(pa_stream *stream, void *self);

    AudioStreams::RenderCallback m_render;
    AudioStreams::ActivityCallback m_demand;
    AudioStreams::UnderrunCallback m_underrun;
    AudioStreams::LatencyCallback m_latency;
    std::atomic<bool> *m_paused;

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_idleCheck = nullptr;

    // Below: touched only with the loop's lock held (its thread holds it in every callback).
    size_t m_frameBytes = 1;
    size_t m_maxWriteBytes = 0;
    uint32_t m_tlengthBytes = 0;
    uint32_t m_soundMinreqBytes = 0;
    uint32_t m_exactMinreqBytes = 0;
    bool m_exactPace = false;
    AudioStreams::OutputDemand m_lastDemand = AudioStreams::OutputDemand::sound;
    int m_idleTicks = 0;
    int m_idleTicksBeforePause = 0;
    int m_soundPeriodMs = 5;
    bool m_corked = false;
    bool m_priorityRaised = false;
    bool m_latencyStale = true;  // asked for after the next write
    bool m_timingAsked = false;  // a timing update is on its way
    int m_bufferMs = 0;
};
