#include "Platform/AudioStreams.h"

#include "Async/OneShot.h"

#include <QAudioSink>
#include <QAudioSource>
#include <QIODevice>
#include <QPointer>
#include <QTimer>

#include <algorithm>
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

class AudioStreams::Context : public QObject {
public:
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
                    std::atomic<int> *bufferReport, OneShot<> done)
    {
        closeOutput();
        if (device.isNull()) {
            done.trySetError(std::make_exception_ptr(std::runtime_error("no output device is available")));
            return;
        }
        m_sink = new QAudioSink(device, format);
        m_sink->setBufferSize(format.bytesForDuration(qint64(bufferMs) * 1000));
        // Push mode, topped up every few ms from the callback: the stream always has data (silence
        // when nothing plays), so its timeline stays continuous and it never goes idle.
        m_renderIO = m_sink->start();
        if (!m_renderIO || m_sink->error() != QAudio::NoError || m_sink->state() == QAudio::StoppedState) {
            const QString reason = describe(m_sink->error());
            closeOutput();
            done.trySetError(std::make_exception_ptr(std::runtime_error(
                "could not open output device " + device.description().toStdString() + ": " + reason.toStdString())));
            return;
        }
        m_renderCallback = std::move(callback);
        m_frameBytes = format.bytesPerFrame();
        m_renderBuffer.assign(size_t(std::max<qint64>(m_sink->bufferSize(), format.bytesForDuration(100000))), 0);
        m_renderTimer = std::make_unique<QTimer>();
        m_renderTimer->setTimerType(Qt::PreciseTimer);
        m_renderTimer->setInterval(5);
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
        if (QAudioSink *sink = std::exchange(m_sink, nullptr)) {
            sink->stop();
            sink->deleteLater();
        }
    }

    void topUp()
    {
        if (!m_sink || !m_renderIO)
            return;
        int64_t room = std::min<int64_t>(m_sink->bytesFree(), int64_t(m_renderBuffer.size()));
        room -= room % std::max(m_frameBytes, 1);
        if (room <= 0)
            return;
        const int64_t filled = m_renderCallback(m_renderBuffer.data(), room);
        if (filled > 0)
            m_renderIO->write(m_renderBuffer.data(), filled);
    }

private:
    QAudioSource *m_source = nullptr;  // deleted later, see closeInput()
    QAudioSink *m_sink = nullptr;
    QIODevice *m_renderIO = nullptr;  // owned by m_sink
    RenderCallback m_renderCallback;
    std::vector<char> m_renderBuffer;
    int m_frameBytes = 0;
    std::unique_ptr<QTimer> m_renderTimer;
};

AudioStreams::AudioStreams(QObject *parent)
    : QObject(parent), m_inputGeneration(std::make_shared<std::atomic<uint64_t>>(0)),
      m_outputGeneration(std::make_shared<std::atomic<uint64_t>>(0))
{
    m_thread.setObjectName(QStringLiteral("torvane-audio"));
    m_context = new Context;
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

QCoro::Task<> AudioStreams::openOutput(QAudioDevice device, QAudioFormat format, int bufferMs, RenderCallback callback)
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
    OneShot<> done;
    Context *context = m_context;
    std::atomic<int> *report = &m_outputBufferMs;
    QMetaObject::invokeMethod(
        context,
        [context, device, format, bufferMs, gated = std::move(gated), report, done]() mutable {
            context->openOutput(device, format, bufferMs, std::move(gated), report, done);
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
