#include "Platform/AudioStreams.h"

#include "Async/OneShot.h"

#include <QAudioSink>
#include <QAudioSource>
#include <QIODevice>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Above every normal thread, below the sound server's real-time threads (PulseAudio: 5).
constexpr int kAudioThreadRealtimePriority = 4;

// What the capture stream writes into: hands each block to the callback, which only copies.
class CaptureIODevice final : public QIODevice {
public:
    explicit CaptureIODevice(AudioStreams::CaptureCallback callback) : m_callback(std::move(callback)) { }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 bytes) override
    {
        m_callback(data, bytes);
        return bytes;
    }

private:
    AudioStreams::CaptureCallback m_callback;
};

QString describe(QAudio::Error error)
{
    switch (error) {
    case QAudio::NoError:
        return QStringLiteral("no error");
    case QAudio::OpenError:
        return QStringLiteral("the device could not be opened");
    case QAudio::IOError:
        return QStringLiteral("the device failed while reading or writing");
    case QAudio::UnderrunError:
        return QStringLiteral("the stream ran out of data");
    case QAudio::FatalError:
        return QStringLiteral("the device is not usable");
    }
    return QStringLiteral("unknown error");
}

}  // namespace

// Shared by the streams, their audio thread and any waker handed out: whether the output is
// paused, and the context to resume it on (null once the streams are gone).
struct AudioStreams::OutputWake {
    std::atomic<bool> paused{false};
    std::mutex lock;  // guards context
    Context *context = nullptr;
};

class AudioStreams::Context : public QObject {
public:
    explicit Context(std::shared_ptr<OutputWake> wake) : m_wake(std::move(wake)) { }

    void openInput(const QAudioDevice &device, CaptureCallback callback, OneShot<QAudioFormat> done)
    {
        closeInput();
        if (device.isNull()) {
            done.trySetError(std::make_exception_ptr(std::runtime_error("no input device is available")));
            return;
        }
        // The format is read from the device that will be opened, so a microphone with another
        // rate or channel count is never read in the previous device's format.
        const QAudioFormat format = device.preferredFormat();
        if (!format.isValid() || format.sampleRate() <= 0) {
            done.trySetError(std::make_exception_ptr(std::runtime_error("the input device has no valid format")));
            return;
        }
        m_source = new QAudioSource(device, format);
        // A child of the source, so it outlives the source's last write.
        auto *captureDevice = new CaptureIODevice(std::move(callback));
        captureDevice->setParent(m_source);
        captureDevice->open(QIODevice::WriteOnly);
        m_source->setBufferSize(format.bytesForDuration(20000));  // 20 ms blocks keep capture latency low
        m_source->start(captureDevice);
        if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            const QString reason = describe(m_source->error());
            closeInput();
            done.trySetError(std::make_exception_ptr(std::runtime_error(
                "could not open input device " + device.description().toStdString() + ": " + reason.toStdString())));
            return;
        }
        done.trySet(format);
    }

    // Qt's PulseAudio streams spin this thread's event loop in their destructors, which would run
    // queued opens and closes in the middle of this one: a stream is stopped here (the device is
    // released at once) and destroyed later from the event loop, when no operation is under way.
    void closeInput()
    {
        if (QAudioSource *source = std::exchange(m_source, nullptr)) {
            source->stop();
            source->deleteLater();
        }
    }

    void openOutput(const QAudioDevice &device, const QAudioFormat &format, int bufferMs, RenderCallback callback,
                    ActivityCallback active, UnderrunCallback underrun, std::atomic<int> *bufferReport, OneShot<> done)
    {
        closeOutput();
        if (device.isNull()) {
            done.trySetError(std::make_exception_ptr(std::runtime_error("no output device is available")));
            return;
        }
        m_sink = new QAudioSink(device, format);
        m_sink->setBufferSize(format.bytesForDuration(qint64(bufferMs) * 1000));
        // Push mode, topped up every quarter of the buffer while sound plays (silence fills the
        // gaps, so the timeline stays continuous); paused once nothing has played for a buffer.
        m_renderIO = m_sink->start();
        if (!m_renderIO || m_sink->error() != QAudio::NoError || m_sink->state() == QAudio::StoppedState) {
            const QString reason = describe(m_sink->error());
            closeOutput();
            done.trySetError(std::make_exception_ptr(std::runtime_error(
                "could not open output device " + device.description().toStdString() + ": " + reason.toStdString())));
            return;
        }
        m_renderCallback = std::move(callback);
        m_activeCallback = std::move(active);
        m_underrunCallback = std::move(underrun);
        m_lastDemand = OutputDemand::sound;
        // Qt reports the sound server's underflow as the sink going idle (queued to this thread;
        // its underrun error may be gone by then). It cannot say how long the device played silence.
        QObject::connect(m_sink, &QAudioSink::stateChanged, m_sink, [this, sink = m_sink](QAudio::State state) {
            if (sink != m_sink || state != QAudio::IdleState)
                return;
            if (m_lastDemand != OutputDemand::idle && !m_wake->paused.load() && m_underrunCallback)
                m_underrunCallback(-1);
        });
        m_frameBytes = format.bytesPerFrame();
        // One write never holds more than the stream's buffer: sound written behind a longer
        // stretch of silence would be heard that much later.
        m_maxWriteBytes = std::max<int64_t>(m_sink->bufferSize(), m_frameBytes);
        m_renderBuffer.assign(size_t(m_maxWriteBytes), 0);
        const int bufferMsActual = int(format.durationForBytes(m_sink->bufferSize()) / 1000);
        m_soundPeriodMs = std::max(kExactPeriodMs, bufferMsActual / 4);
        m_idleTicksBeforePause = 2 + bufferMsActual / m_soundPeriodMs;
        m_idleTicks = 0;
        m_wake->paused.store(false);
        m_renderTimer = std::make_unique<QTimer>();
        m_renderTimer->setTimerType(Qt::PreciseTimer);
        m_renderTimer->setInterval(kExactPeriodMs);
        QObject::connect(m_renderTimer.get(), &QTimer::timeout, m_renderTimer.get(), [this] { topUp(); });
        m_renderTimer->start();
        topUp();
        bufferReport->store(int(format.durationForBytes(m_sink->bufferSize()) / 1000));
        done.trySet();
    }

    void closeOutput()
    {
        m_renderTimer.reset();
        m_renderIO = nullptr;
        m_renderCallback = nullptr;
        m_activeCallback = nullptr;
        m_underrunCallback = nullptr;
        m_wake->paused.store(false);
        if (QAudioSink *sink = std::exchange(m_sink, nullptr)) {
            sink->stop();
            sink->deleteLater();
        }
    }

    // Sound alone is topped up every quarter of the buffer: the stream stays three quarters full,
    // and the wake-ups (this thread's, the sound server's, the voice worker's) are fewer.
    static constexpr int kExactPeriodMs = 5;

    void topUp()
    {
        if (!m_sink || !m_renderIO)
            return;
        const OutputDemand demand = m_activeCallback();
        m_lastDemand = demand;
        const int period = demand == OutputDemand::exact ? kExactPeriodMs : m_soundPeriodMs;
        if (m_renderTimer->interval() != period)
            m_renderTimer->setInterval(period);
        if (demand == OutputDemand::idle) {
            // Nothing to play: the stream drains and underruns; once it has surely played out, it
            // is paused. The flag is raised before the last look, so sound that arrives meanwhile
            // either is seen here or wakes the output again.
            if (++m_idleTicks < m_idleTicksBeforePause)
                return;
            m_wake->paused.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (m_activeCallback() != OutputDemand::idle) {
                m_wake->paused.store(false);
                m_idleTicks = 0;
            } else {
                m_renderTimer->stop();
                m_sink->suspend();
                return;
            }
        }
        m_idleTicks = 0;
        int64_t room = std::min<int64_t>(m_sink->bytesFree(), m_maxWriteBytes);
        room -= room % std::max(m_frameBytes, 1);
        if (room <= 0)
            return;
        const int64_t filled = m_renderCallback(m_renderBuffer.data(), room);
        if (filled > 0)
            m_renderIO->write(m_renderBuffer.data(), filled);
    }

    void resumeOutput()
    {
        if (!m_sink || !m_renderIO || !m_renderTimer || m_renderTimer->isActive())
            return;
        // Qt sets the sink's state from the sound server's thread too: an underrun report that
        // comes after the pause marks the paused sink idle, and Qt resumes only a sink it sees
        // paused (the stream would stay corked). Pausing again first puts that right.
        if (m_sink->state() != QAudio::SuspendedState)
            m_sink->suspend();
        m_sink->resume();
        m_idleTicks = 0;
        m_renderTimer->start();
        topUp();
    }

private:
    QAudioSource *m_source = nullptr;  // deleted later, see closeInput()
    QAudioSink *m_sink = nullptr;
    QIODevice *m_renderIO = nullptr;  // owned by m_sink
    RenderCallback m_renderCallback;
    ActivityCallback m_activeCallback;
    UnderrunCallback m_underrunCallback;
    OutputDemand m_lastDemand = OutputDemand::idle;
    std::vector<char> m_renderBuffer;
    int64_t m_maxWriteBytes = 0;
    int m_frameBytes = 0;
    int m_idleTicks = 0;
    int m_soundPeriodMs = kExactPeriodMs;
    int m_idleTicksBeforePause = 0;
    std::unique_ptr<QTimer> m_renderTimer;
    std::shared_ptr<OutputWake> m_wake;
};

AudioStreams::AudioStreams(QObject *parent)
    : QObject(parent), m_inputGeneration(std::make_shared<std::atomic<uint64_t>>(0)),
      m_outputGeneration(std::make_shared<std::atomic<uint64_t>>(0)), m_outputWake(std::make_shared<OutputWake>())
{
    m_thread.setObjectName(QStringLiteral("torvane-audio"));
    m_context = new Context(m_outputWake);
    m_outputWake->context = m_context;
    m_context->moveToThread(&m_thread);
    m_thread.start();
    // Qt's thread priorities do nothing for normal threads on Linux. The output buffer holds
    // about 30 ms: a normal thread on a busy machine is woken 20 to 60 ms late and the speaker
    // underruns (gaps in the voice, a far end that no longer matches what is heard). Real-time
    // round-robin at a low priority, where the system allows it; otherwise it stays as it is.
    QMetaObject::invokeMethod(
        m_context,
        [] {
            sched_param param{};
            param.sched_priority = kAudioThreadRealtimePriority;
            pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        },
        Qt::QueuedConnection);
}

AudioStreams::~AudioStreams()
{
    ++*m_inputGeneration;
    ++*m_outputGeneration;
    {
        std::lock_guard guard(m_outputWake->lock);
        m_outputWake->context = nullptr;
    }
    Context *context = m_context;
    QMetaObject::invokeMethod(
        context,
        [context] {
            context->closeInput();
            context->closeOutput();
            delete context;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QCoro::Task<QAudioFormat> AudioStreams::openInput(QAudioDevice device, CaptureCallback callback)
{
    const uint64_t generation = ++*m_inputGeneration;
    auto current = m_inputGeneration;
    CaptureCallback gated = [generation, current, callback = std::move(callback)](const char *data, int64_t bytes) {
        if (current->load(std::memory_order_acquire) == generation)
            callback(data, bytes);
    };
    OneShot<QAudioFormat> done;
    Context *context = m_context;
    QMetaObject::invokeMethod(
        context,
        [context, device, gated = std::move(gated), done]() mutable {
            context->openInput(device, std::move(gated), done);
        },
        Qt::QueuedConnection);
    QPointer<AudioStreams> self(this);
    auto format = co_await done.wait();
    if (self && m_inputGeneration->load() == generation)
        m_inputOpen = true;
    QAudioFormat result = *format;
    co_return result;
}

void AudioStreams::closeInput()
{
    ++*m_inputGeneration;
    m_inputOpen = false;
    Context *context = m_context;
    QMetaObject::invokeMethod(
        context, [context] { context->closeInput(); }, Qt::QueuedConnection);
}

QCoro::Task<> AudioStreams::openOutput(QAudioDevice device, QAudioFormat format, int bufferMs, RenderCallback callback,
                                       ActivityCallback active, UnderrunCallback underrun)
{
    const uint64_t generation = ++*m_outputGeneration;
    auto current = m_outputGeneration;
    RenderCallback gated = [generation, current, callback = std::move(callback)](char *data,
                                                                                 int64_t maxBytes) -> int64_t {
        if (current->load(std::memory_order_acquire) == generation)
            return callback(data, maxBytes);
        std::fill(data, data + maxBytes, char(0));
        return maxBytes;
    };
    ActivityCallback gatedActive = [generation, current, active = std::move(active)] {
        return current->load(std::memory_order_acquire) == generation ? active() : OutputDemand::idle;
    };
    UnderrunCallback gatedUnderrun = [generation, current, underrun = std::move(underrun)](int64_t silentFrames) {
        if (underrun && current->load(std::memory_order_acquire) == generation)
            underrun(silentFrames);
    };
    OneShot<> done;
    Context *context = m_context;
    std::atomic<int> *report = &m_outputBufferMs;
    QMetaObject::invokeMethod(
        context,
        [context, device, format, bufferMs, gated = std::move(gated), gatedActive = std::move(gatedActive),
         gatedUnderrun = std::move(gatedUnderrun), report, done]() mutable {
            context->openOutput(device, format, bufferMs, std::move(gated), std::move(gatedActive),
                                std::move(gatedUnderrun), report, done);
        },
        Qt::QueuedConnection);
    QPointer<AudioStreams> self(this);
    co_await done.wait();
    if (self && m_outputGeneration->load() == generation)
        m_outputOpen = true;
}

void AudioStreams::closeOutput()
{
    ++*m_outputGeneration;
    m_outputOpen = false;
    m_outputBufferMs = 0;
    Context *context = m_context;
    QMetaObject::invokeMethod(
        context, [context] { context->closeOutput(); }, Qt::QueuedConnection);
}

std::function<void()> AudioStreams::outputWaker() const
{
    return [wake = m_outputWake] {
        // Pairs with the fence of the pause: the sound written before this call is seen there, or
        // the pause is seen here.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!wake->paused.exchange(false))
            return;
        std::lock_guard guard(wake->lock);
        if (Context *context = wake->context)
            QMetaObject::invokeMethod(
                context, [context] { context->resumeOutput(); }, Qt::QueuedConnection);
    };
}
