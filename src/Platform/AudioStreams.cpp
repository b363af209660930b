#include "Platform/AudioStreams.h"

#include "Async/OneShot.h"
#include "Platform/PulsePlaybackStream.h"

#include <QAudioSource>
#include <QIODevice>
#include <QPointer>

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

// A notice from the output that reaches its receiver only while the stream that gave it is the open one.
template <typename... Args>
std::function<void(Args...)> gatedNotice(uint64_t generation, std::shared_ptr<std::atomic<uint64_t>> current,
                                         std::function<void(Args...)> notice)
{
    return [generation, current = std::move(current), notice = std::move(notice)](Args... args) {
        if (notice && current->load(std::memory_order_acquire) == generation)
            notice(args...);
    };
}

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
                    ActivityCallback active, UnderrunCallback underrun, LatencyCallback latency,
                    std::atomic<int> *bufferReport, OneShot<> done)
    {
        closeOutput();
        if (device.isNull()) {
            done.trySetError(std::make_exception_ptr(std::runtime_error("no output device is available")));
            return;
        }
        // Straight on the sound server rather than through Qt's sink: the server's requests are
        // filled on its client thread as they come, where Qt's push mode took a timer of ours, a
        // hand-over to its own client thread and the server's reply for every few ms of sound.
        m_wake->paused.store(false);
        try {
            m_output = std::make_unique<PulsePlaybackStream>(device.id(), format, bufferMs, std::move(callback),
                                                             std::move(active), std::move(underrun), std::move(latency),
                                                             &m_wake->paused);
        } catch (const std::runtime_error &error) {
            done.trySetError(std::make_exception_ptr(std::runtime_error(
                "could not open output device " + device.description().toStdString() + ": " + error.what())));
            return;
        }
        bufferReport->store(m_output->bufferMs());
        done.trySet();
    }

    void closeOutput()
    {
        m_output.reset();
        m_wake->paused.store(false);
    }

    void resumeOutput()
    {
        if (m_output)
            m_output->resume();
    }

private:
    QAudioSource *m_source = nullptr;  // deleted later, see closeInput()
    std::unique_ptr<PulsePlaybackStream> m_output;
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
    // Qt's thread priorities do nothing for normal threads on Linux. Captured blocks pass through
    // this thread, and a normal thread on a busy machine is woken 20 to 60 ms late (late voice,
    // a near end behind its echo's far end). Real-time round-robin at a low priority, where the
    // system allows it; otherwise it stays as it is. The output's own thread does the same.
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
                                       ActivityCallback active, UnderrunCallback underrun, LatencyCallback latency)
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
    UnderrunCallback gatedUnderrun = gatedNotice(generation, current, std::move(underrun));
    LatencyCallback gatedLatency = gatedNotice(generation, current, std::move(latency));
    OneShot<> done;
    Context *context = m_context;
    std::atomic<int> *report = &m_outputBufferMs;
    QMetaObject::invokeMethod(
        context,
        [context, device, format, bufferMs, gated = std::move(gated), gatedActive = std::move(gatedActive),
         gatedUnderrun = std::move(gatedUnderrun), gatedLatency = std::move(gatedLatency), report, done]() mutable {
            context->openOutput(device, format, bufferMs, std::move(gated), std::move(gatedActive),
                                std::move(gatedUnderrun), std::move(gatedLatency), report, done);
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
