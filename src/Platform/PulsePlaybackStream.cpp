#include "Platform/PulsePlaybackStream.h"

#include <QCoreApplication>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>

namespace {

// Above every normal thread, below the sound server's real-time threads (PulseAudio: 5).
constexpr int kOutputThreadRealtimePriority = 4;
// How long the server may take to accept the connection and the stream.
constexpr pa_usec_t kOpenTimeoutUsec = 5 * PA_USEC_PER_SEC;
// The idle output is looked at no more often than this.
constexpr int kMinIdleCheckMs = 5;

pa_sample_format_t sampleFormat(QAudioFormat::SampleFormat format)
{
    switch (format) {
    case QAudioFormat::UInt8:
        return PA_SAMPLE_U8;
    case QAudioFormat::Int16:
        return PA_SAMPLE_S16NE;
    case QAudioFormat::Int32:
        return PA_SAMPLE_S32NE;
    case QAudioFormat::Float:
        return PA_SAMPLE_FLOAT32NE;
    default:
        return PA_SAMPLE_INVALID;
    }
}

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop *loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

struct OpenDeadline {
    pa_threaded_mainloop *loop = nullptr;
    bool passed = false;
};

void onDeadline(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *data)
{
    auto *deadline = static_cast<OpenDeadline *>(data);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
}

void dropOperation(pa_operation *operation)
{
    if (operation)
        pa_operation_unref(operation);
}

}  // namespace

PulsePlaybackStream::PulsePlaybackStream(const QByteArray &sinkName, const QAudioFormat &format, int bufferMs,
                                         AudioStreams::RenderCallback render, AudioStreams::ActivityCallback demand,
                                         AudioStreams::UnderrunCallback underrun, AudioStreams::LatencyCallback latency,
                                         std::atomic<bool> *paused)
    : m_render(std::move(render)), m_demand(std::move(demand)), m_underrun(std::move(underrun)),
      m_latency(std::move(latency)), m_paused(paused)
{
    pa_sample_spec spec{};
    spec.format = sampleFormat(format.sampleFormat());
    spec.rate = uint32_t(std::max(format.sampleRate(), 0));
    spec.channels = uint8_t(std::clamp(format.channelCount(), 0, int(PA_CHANNELS_MAX)));
    if (!pa_sample_spec_valid(&spec))
        throw std::runtime_error("the output format is not supported by the sound server");
    m_frameBytes = pa_frame_size(&spec);
    const size_t bytesPerMs = pa_usec_to_bytes(PA_USEC_PER_MSEC, &spec);
    m_tlengthBytes =
        uint32_t(wholeFrames(pa_usec_to_bytes(pa_usec_t(std::max(bufferMs, 1)) * PA_USEC_PER_MSEC, &spec)));
    // Without latency adjustment the server gives the device tlength - 2 x minreq of latency and
    // asks in blocks of about that much (or minreq when larger). Sound alone: minreq a quarter of
    // the buffer, asked for every half buffer, few wake-ups. A timeline that others follow sample
    // by sample (an echo canceller's far end): minreq a third, the finest blocks this buffer
    // allows (a smaller minreq makes the device's blocks larger), every third of the buffer.
    m_soundMinreqBytes = uint32_t(wholeFrames(m_tlengthBytes / 4));
    m_exactMinreqBytes = uint32_t(wholeFrames(m_tlengthBytes / 3));

    // Until the server says what it granted, the pace follows what was asked for.
    setPace(bytesPerMs);

    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        throw std::runtime_error("the sound server's client could not be created");
    // Named so that profilers and per-thread CPU figures can tell it apart.
    pa_threaded_mainloop_set_name(m_loop, "torvane-output");
    if (pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
        throw std::runtime_error("the sound server's client thread could not start");
    }
    std::string error;
    {
        LoopLock lock(m_loop);
        error = connect(sinkName, spec);
        if (error.empty())
            setPace(bytesPerMs);
    }
    if (!error.empty()) {
        close();  // the loop's thread is stopped without the lock held
        throw std::runtime_error(error);
    }
}

std::string PulsePlaybackStream::connect(const QByteArray &sinkName, const pa_sample_spec &spec)
{
    const auto failure = [this](const std::string &what) {
        return what + ": " + (m_context ? pa_strerror(pa_context_errno(m_context)) : "no sound server");
    };
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
    QByteArray appName = QCoreApplication::applicationName().toUtf8();
    if (appName.isEmpty())
        appName = "Torvane";
    m_context = pa_context_new(api, appName.constData());
    if (!m_context)
        return failure("the sound server's client could not be created");
    pa_context_set_state_callback(m_context, &PulsePlaybackStream::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return failure("could not connect to the sound server");

    OpenDeadline deadline{m_loop, false};
    pa_time_event *deadlineEvent =
        pa_context_rttime_new(m_context, pa_rtclock_now() + kOpenTimeoutUsec, onDeadline, &deadline);
    struct DropDeadline {
        pa_mainloop_api *api;
        pa_time_event *event;
        ~DropDeadline()
        {
            if (event)
                api->time_free(event);
        }
    } dropDeadline{api, deadlineEvent};
    const auto waitFor = [&](auto ready, auto good) {
        while (!ready()) {
            if (!good() || deadline.passed)
                return false;
            pa_threaded_mainloop_wait(m_loop);
        }
        return true;
    };

    if (!waitFor([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; },
                 [&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); }))
        return deadline.passed ? std::string("the sound server did not answer in time")
                               : failure("could not connect to the sound server");

    m_stream = pa_stream_new(m_context, "Playback", &spec, nullptr);
    if (!m_stream)
        return failure("could not create the output stream");
    pa_stream_set_state_callback(m_stream, &PulsePlaybackStream::onStreamState, this);
    pa_stream_set_write_callback(m_stream, &PulsePlaybackStream::onWrite, this);
    pa_stream_set_underflow_callback(m_stream, &PulsePlaybackStream::onUnderflow, this);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = m_tlengthBytes;
    attr.prebuf = uint32_t(-1);
    attr.minreq = m_soundMinreqBytes;
    attr.fragsize = uint32_t(-1);
    const std::string device = sinkName.toStdString();
    if (pa_stream_connect_playback(m_stream, device.empty() ? nullptr : device.c_str(), &attr, PA_STREAM_NOFLAGS,
                                   nullptr, nullptr) < 0 ||
        !waitFor([&] { return pa_stream_get_state(m_stream) == PA_STREAM_READY; },
                 [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)); }))
        return deadline.passed ? "output device " + device + ": the sound server did not answer in time"
                               : failure("could not open output device " + device);

    if (const pa_buffer_attr *granted = pa_stream_get_buffer_attr(m_stream); granted && granted->tlength > 0) {
        m_tlengthBytes = uint32_t(wholeFrames(granted->tlength));
        if (granted->minreq > 0)
            m_soundMinreqBytes = granted->minreq;
        m_exactMinreqBytes = uint32_t(wholeFrames(m_tlengthBytes / 3));
    }
    return {};
}

size_t PulsePlaybackStream::wholeFrames(size_t bytes) const
{
    // Never below one frame, so no request or buffer length is zero.
    return std::max(bytes - bytes % m_frameBytes, m_frameBytes);
}

void PulsePlaybackStream::setPace(size_t bytesPerMs)
{
    m_maxWriteBytes = m_tlengthBytes;
    m_bufferMs = int(m_tlengthBytes / std::max<size_t>(bytesPerMs, 1));
    m_soundPeriodMs = std::max(kMinIdleCheckMs, m_bufferMs / 4);
    m_idleTicksBeforePause = 2 + m_bufferMs / m_soundPeriodMs;
}

PulsePlaybackStream::~PulsePlaybackStream()
{
    close();
}

void PulsePlaybackStream::close()
{
    if (!m_loop)
        return;
    {
        LoopLock lock(m_loop);
        if (m_idleCheck)
            pa_threaded_mainloop_get_api(m_loop)->time_free(std::exchange(m_idleCheck, nullptr));
        if (pa_stream *stream = std::exchange(m_stream, nullptr)) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (pa_context *context = std::exchange(m_context, nullptr)) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
    }
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(std::exchange(m_loop, nullptr));
}

void PulsePlaybackStream::onContextState(pa_context *, void *self)
{
    pa_threaded_mainloop_signal(static_cast<PulsePlaybackStream *>(self)->m_loop, 0);
}

void PulsePlaybackStream::onStreamState(pa_stream *, void *self)
{
    pa_threaded_mainloop_signal(static_cast<PulsePlaybackStream *>(self)->m_loop, 0);
}

void PulsePlaybackStream::onWrite(pa_stream *, size_t, void *data)
{
    auto *self = static_cast<PulsePlaybackStream *>(data);
    if (!self->m_priorityRaised) {
        // A normal thread on a busy machine is woken 20 to 60 ms late and the device runs dry.
        // Real-time round-robin at a low priority where the system allows it.
        self->m_priorityRaised = true;
        sched_param param{};
        param.sched_priority = kOutputThreadRealtimePriority;
        pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    }
    self->topUp();
}

void PulsePlaybackStream::onUnderflow(pa_stream *, void *data)
{
    // The server ran out of our data and the device plays silence nobody wrote. It does not say
    // how much: the stream starts again once refilled, without advancing its timeline.
    auto *self = static_cast<PulsePlaybackStream *>(data);
    // Refilled, it starts again with a full buffer ahead: its latency is asked for anew.
    self->m_latencyStale = true;
    if (self->m_lastDemand != AudioStreams::OutputDemand::idle && !self->m_corked && !self->m_paused->load() &&
        self->m_underrun)
        self->m_underrun(-1);
}

void PulsePlaybackStream::setExactPace(bool exact)
{
    if (exact == m_exactPace || !m_stream)
        return;
    m_exactPace = exact;
    m_latencyStale = true;  // the server may move the device's latency with the new request size
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = m_tlengthBytes;
    attr.prebuf = uint32_t(-1);
    attr.minreq = exact ? m_exactMinreqBytes : m_soundMinreqBytes;
    attr.fragsize = uint32_t(-1);
    dropOperation(pa_stream_set_buffer_attr(m_stream, &attr, nullptr, nullptr));
}

void PulsePlaybackStream::armIdleCheck()
{
    const pa_usec_t at = pa_rtclock_now() + pa_usec_t(m_soundPeriodMs) * PA_USEC_PER_MSEC;
    if (m_idleCheck) {
        pa_context_rttime_restart(m_context, m_idleCheck, at);
        return;
    }
    m_idleCheck = pa_context_rttime_new(
        m_context, at,
        [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
            static_cast<PulsePlaybackStream *>(self)->topUp();
        },
        this);
}

void PulsePlaybackStream::topUp()
{
    if (!m_stream || m_corked || pa_stream_get_state(m_stream) != PA_STREAM_READY)
        return;
    const AudioStreams::OutputDemand demand = m_demand();
    m_lastDemand = demand;
    if (demand == AudioStreams::OutputDemand::idle) {
        // Nothing to play: the stream drains and underruns, and the server stops asking. It is
        // looked at every quarter of the buffer until it has surely played out, then paused. The
        // flag is raised before the last look, so sound that arrives meanwhile either is seen here
        // or wakes the output again.
        if (++m_idleTicks < m_idleTicksBeforePause) {
            armIdleCheck();
            return;
        }
        m_paused->store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (m_demand() == AudioStreams::OutputDemand::idle) {
            m_corked = true;
            dropOperation(pa_stream_cork(m_stream, 1, nullptr, nullptr));
            return;
        }
        m_paused->store(false);
    }
    m_idleTicks = 0;
    setExactPace(demand == AudioStreams::OutputDemand::exact);
    const size_t writable = pa_stream_writable_size(m_stream);
    if (writable != size_t(-1))
        write(writable);
}

void PulsePlaybackStream::write(size_t maxBytes)
{
    // One write never holds more than the stream's buffer: sound written behind a longer stretch
    // of silence would be heard that much later.
    size_t bytes = std::min(maxBytes, m_maxWriteBytes);
    bytes -= bytes % m_frameBytes;
    if (bytes == 0)
        return;
    // Rendered straight into the server's shared memory.
    void *buffer = nullptr;
    size_t room = bytes;
    if (pa_stream_begin_write(m_stream, &buffer, &room) < 0 || !buffer)
        return;
    room = std::min(room, bytes);
    room -= room % m_frameBytes;
    const int64_t filled = room > 0 ? m_render(static_cast<char *>(buffer), int64_t(room)) : 0;
    if (filled <= 0) {
        pa_stream_cancel_write(m_stream);
        return;
    }
    const auto whole = size_t(filled) - size_t(filled) % m_frameBytes;
    if (whole == 0) {
        pa_stream_cancel_write(m_stream);
        return;
    }
    pa_stream_write(m_stream, buffer, whole, nullptr, 0, PA_SEEK_RELATIVE);
    if (m_latencyStale)
        askLatency();
}

void PulsePlaybackStream::askLatency()
{
    // Asked after a write, so the buffer holds what it holds while playing; one question at a
    // time (the latency is not followed write by write, which would cost a server round trip each).
    if (!m_latency || m_timingAsked)
        return;
    pa_operation *operation = pa_stream_update_timing_info(m_stream, &PulsePlaybackStream::onTiming, this);
    if (!operation)
        return;
    pa_operation_unref(operation);
    m_timingAsked = true;
    m_latencyStale = false;
}

void PulsePlaybackStream::onTiming(pa_stream *stream, int success, void *data)
{
    // A closing stream cancels its operations, so this never runs after close().
    auto *self = static_cast<PulsePlaybackStream *>(data);
    self->m_timingAsked = false;
    pa_usec_t latency = 0;
    int negative = 0;
    if (!success || pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) {
        self->m_latencyStale = true;
        return;
    }
    self->m_latency(int((latency + PA_USEC_PER_MSEC / 2) / PA_USEC_PER_MSEC));
}

void PulsePlaybackStream::resume()
{
    if (!m_loop)
        return;
    LoopLock lock(m_loop);
    if (!m_stream || !m_corked)
        return;
    m_corked = false;
    m_latencyStale = true;
    m_paused->store(false);
    m_idleTicks = 0;
    dropOperation(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    topUp();
}
