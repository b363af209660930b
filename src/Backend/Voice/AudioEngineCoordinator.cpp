/*
 * Runs microphone capture and assistant playback around one VoiceWorker. Device callbacks from the
 * streams call the worker directly, and its results come back as queued Qt calls on the
 * coordinator's thread, where the handlers, completions and cues are kept. Opening a stream is
 * asynchronous, so generation counters tell a resumed operation whether a later start or stop has
 * replaced it. The voice models load on a separate thread and are installed in the worker once
 * ready. Raw worker pointers are held by the stream callbacks and the latency thread, so both must
 * end before the worker does.
 */
#include "Backend/Voice/AudioEngineCoordinator.h"

#include "Async/OneShot.h"
#include "Backend/Voice/SileroVAD.h"
#include "Backend/Voice/VoiceWorker.h"
#include "Backend/Voice/WakeWordDetector.h"
#include "Platform/AudioDeviceCatalog.h"
#include "Platform/AudioStreams.h"
#include "Platform/SoundServerLatency.h"

#include <QMediaDevices>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace {

// Output device buffer: short enough that completions and the echo reference follow what is
// heard closely, long enough not to underrun on a loaded desktop.
constexpr int kOutputBufferMs = 40;

PCMFormat toPCMFormat(const QAudioFormat &format)
{
    PCMFormat out;
    out.sampleRate = format.sampleRate();
    out.channels = format.channelCount();
    out.interleaved = true;
    switch (format.sampleFormat()) {
    case QAudioFormat::UInt8:
        out.sampleType = PCMSampleType::uint8;
        break;
    case QAudioFormat::Int16:
        out.sampleType = PCMSampleType::int16;
        break;
    case QAudioFormat::Int32:
        out.sampleType = PCMSampleType::int32;
        break;
    case QAudioFormat::Float:
        out.sampleType = PCMSampleType::float32;
        break;
    default:
        throw AudioError::audioEngine("Input device has an unsupported sample format.");
    }
    // Checked here because the worker is started with this format; startCapture closes the already
    // opened input when this function throws.
    if (out.channels <= 0 || out.sampleRate <= 0)
        throw AudioError::audioEngine("Input node has no valid sample rate.");
    return out;
}

// Must match what playPCM and playCue queue: mono float samples at the worker's playback rate.
QAudioFormat playbackFormat()
{
    QAudioFormat format;
    format.setSampleRate(VoiceWorker::playbackSampleRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);
    return format;
}

}  // namespace

// Holds the state behind the coordinator: worker, streams, threads, and the callbacks still owed
// to callers. Apart from the atomic flag, the members are used on the coordinator's thread; the
// loader and latency threads work on copies or on pointers handed to them.
class AudioEngineCoordinator::Engine {
public:
    explicit Engine(AudioEngineCoordinator *owner, LiveTraceRecorderPtr trace) : owner(owner), trace(trace)
    {
        // The worker is joined before the coordinator's QObject goes, and Qt drops the calls still
        // queued for a destroyed object, so the owner outlives every posted call.
        auto post = [owner](auto fn) {
            // m_engine is read when the queued call runs, not here, because this constructor runs
            // while m_engine is still being made. The lambda is mutable so that fn can move its
            // payload on to the handler.
            QMetaObject::invokeMethod(
                owner, [owner, fn = std::move(fn)]() mutable { fn(*owner->m_engine); }, Qt::QueuedConnection);
        };
        VoiceWorker::Results results;
        // The handler is looked up on delivery, so a result posted before setHandlers goes to the
        // new handler, and one without a handler is dropped. The epoch passes through unchanged
        // for the receiver to compare.
        results.captureLevels = [post](uint64_t epoch, float raw, float processed) {
            post([=](Engine &e) {
                if (e.handlers.captureLevels)
                    e.handlers.captureLevels(epoch, raw, processed);
            });
        };
        results.voiceFrame = [post](uint64_t epoch, VoiceFrameResult result) {
            post([epoch, result = std::move(result)](Engine &e) mutable {
                if (e.handlers.voiceFrame)
                    e.handlers.voiceFrame(epoch, std::move(result));
            });
        };
        results.voiceActivityFailed = [post](uint64_t epoch, std::string description) {
            post([=](Engine &e) {
                if (e.handlers.voiceActivityFailed)
                    e.handlers.voiceActivityFailed(epoch, description);
            });
        };
        results.wakeScore = [post](uint64_t epoch, float score, double at) {
            post([=](Engine &e) {
                if (e.handlers.wakeScore)
                    e.handlers.wakeScore(epoch, score, at);
            });
        };
        results.wakeFailed = [post](uint64_t epoch, std::string description) {
            post([=](Engine &e) {
                if (e.handlers.wakeFailed)
                    e.handlers.wakeFailed(epoch, description);
            });
        };
        results.pushToTalkFrames = [post](uint64_t epoch, std::vector<int16_t> samples) {
            post([epoch, samples = std::move(samples)](Engine &e) mutable {
                if (e.handlers.pushToTalkFrames)
                    e.handlers.pushToTalkFrames(epoch, std::move(samples));
            });
        };
        results.played = [post](std::vector<uint64_t> ids) {
            post([ids = std::move(ids)](Engine &e) { e.finished(ids); });
        };
        worker = std::make_unique<VoiceWorker>(std::move(results), trace);
        // streams has a default member initializer, so it already exists when this constructor
        // body runs.
        worker->setOutputWaker(streams->outputWaker());
    }

    ~Engine()
    {
        // The latency thread holds a raw pointer to the worker, so it is joined first. The stop
        // request cuts its half-second pause short, though a query in progress has to return
        // before the join does.
        if (latencyWatch.joinable()) {
            latencyWatch.request_stop();
            latencyWatch.join();
        }
        // The streams stop calling the worker before it goes.
        streams.reset();
        worker.reset();
        // The load does not look at a stop request, so destruction during a load waits here until
        // the load has finished or failed.
        if (loader.joinable())
            loader.join();
    }

    void finished(const std::vector<uint64_t> &ids)
    {
        for (uint64_t id : ids) {
            // Ids come from one counter, so an id is in at most one of the two maps. An id already
            // settled by a stop is in neither and is ignored, which keeps a completion from
            // running twice.
            if (auto it = completions.find(id); it != completions.end()) {
                auto completion = std::move(it->second);
                // Erased before the call because the completion may queue or stop playback and so
                // change this map.
                completions.erase(it);
                if (completion)
                    completion();
            }
            if (auto it = cues.find(id); it != cues.end()) {
                it->second.trySet();
                cues.erase(it);
            }
        }
    }

    // While echo cancellation runs, the sound server's latencies reach the worker about twice a
    // second (they change with the device, and with the stream's buffer as the server adapts it).
    // The output's first figure comes from the output stream itself when it starts, long before
    // this poll would see it, and a poll that found no output leaves that figure alone.
    void watchLatencies(bool on)
    {
        // Turning the watch off only clears the flag: the thread stays alive and idles, and
        // turning it on again reuses it.
        watchingLatency.store(on);
        if (!on || latencyWatch.joinable())
            return;
        VoiceWorker *target = worker.get();
        std::atomic<bool> *watching = &watchingLatency;
        latencyWatch = std::jthread([target, watching](std::stop_token stop) {
            pthread_setname_np(pthread_self(), "torvane-latency");
            // Local to this thread and guarding no data; the condition variable needs a lock to
            // wait on. With a predicate that is always false, the wait ends only by timeout or
            // stop request.
            std::mutex lock;
            std::condition_variable_any wake;
            SoundServerLatencyProbe probe;  // one connection for the thread's life
            while (!stop.stop_requested()) {
                if (watching->load()) {
                    const SoundServerLatencies latencies = probe.query(std::chrono::milliseconds(500));
                    if (latencies.outputMs)
                        target->setOutputLatency(*latencies.outputMs);
                    // Unlike the output, a missing input figure is passed on, as -1.
                    target->setInputLatency(latencies.inputMs.value_or(-1));
                }
                std::unique_lock guard(lock);
                wake.wait_for(guard, stop, std::chrono::milliseconds(500), [] { return false; });
            }
        });
    }

    void firePendingCompletions()
    {
        // Moved out first so that a completion which queues new audio adds to the emptied map and
        // is not fired by this same loop. The map is ordered by id, so callbacks run in the order
        // their blocks were queued.
        auto pending = std::move(completions);
        completions.clear();
        for (auto &[id, completion] : pending) {
            if (completion)
                completion();
        }
    }

    void endCues()
    {
        // A cut cue ends as a normal finish, not as an error, so the playCue waiting on it simply
        // returns.
        for (auto &[id, done] : cues)
            done.trySet();
        cues.clear();
    }

    QAudioDevice outputDevice() const
    {
        // The chosen id is looked up at each opening, so a device that is no longer in the catalog
        // falls back to the system default.
        if (owner->m_selectedOutput) {
            if (auto device = AudioDeviceCatalog::outputDevice(*owner->m_selectedOutput))
                return *device;
        }
        return QMediaDevices::defaultAudioOutput();
    }

    QAudioDevice inputDevice() const
    {
        if (owner->m_selectedInput) {
            if (auto device = AudioDeviceCatalog::inputDevice(*owner->m_selectedInput))
                return *device;
        }
        return QMediaDevices::defaultAudioInput();
    }

    AudioEngineCoordinator *owner;
    LiveTraceRecorderPtr trace;
    Handlers handlers;
    std::unique_ptr<VoiceWorker> worker;
    std::unique_ptr<AudioStreams> streams = std::make_unique<AudioStreams>();
    std::map<uint64_t, std::function<void()>> completions;
    std::map<uint64_t, OneShot<>> cues;
    // Shared by playback blocks and cues, because the worker reports both through the same list of
    // played ids.
    uint64_t nextId = 1;
    // Raised by every start and stop of capture; a startCapture that resumes with an older number
    // has been replaced.
    uint64_t captureGeneration = 0;
    uint64_t outputGeneration = 0;
    bool outputOpening = false;
    bool captureStarting = false;
    // The run's one load of the voice models; unset before it and after a failed one.
    std::optional<OneShot<std::shared_ptr<VoiceWorker::Detectors>>> detectorsLoad;
    uint64_t detectorsLoadNumber = 0;
    std::shared_ptr<VoiceWorker::Detectors> detectors;  // once loaded
    std::jthread loader;
    DuckingConfiguration ducking;
    bool voiceProcessingEnabled = false;
    // Atomic because the coordinator's thread writes it while the latency thread reads it.
    std::atomic<bool> watchingLatency{false};
    std::jthread latencyWatch;  // joined before the worker goes
};

AudioEngineCoordinator::AudioEngineCoordinator(LiveTraceRecorderPtr trace, QObject *parent)
    : QObject(parent), m_engine(std::make_unique<Engine>(this, std::move(trace)))
{
}

AudioEngineCoordinator::~AudioEngineCoordinator()
{
    // Releases every playCue still waiting before the engine and its map of cues are destroyed.
    m_engine->endCues();
}

void AudioEngineCoordinator::setHandlers(Handlers handlers)
{
    m_engine->handlers = std::move(handlers);
}

void AudioEngineCoordinator::selectDevices(std::optional<QString> inputDeviceId, std::optional<QString> outputDeviceId)
{
    // Only stored here: streams that are already open keep their device, and the choice applies
    // from the next opening.
    m_selectedInput = std::move(inputDeviceId);
    m_selectedOutput = std::move(outputDeviceId);
}

QCoro::Task<> AudioEngineCoordinator::preloadDetectors(VoiceConfiguration configuration)
{
    // The models take seconds to load on a busy machine: once a run, off the main thread and off
    // the voice worker (which keeps playing), on a loader thread joined at the coordinator's end.
    // Every caller meanwhile waits for the same load; a failed one is tried again by the next.
    Engine &engine = *m_engine;
    // Stays set after a successful load, so later callers share that result. The configuration
    // used is that of the caller who started the load.
    if (!engine.detectorsLoad) {
        OneShot<std::shared_ptr<VoiceWorker::Detectors>> done;
        engine.detectorsLoad = done;
        ++engine.detectorsLoadNumber;
        // A loader can still be joinable here after a failed load. It reported its error as its
        // last step, so this join is short.
        if (engine.loader.joinable())
            engine.loader.join();
        // Captures copies only and no pointer to the engine; the outcome travels through the
        // shared OneShot.
        engine.loader = std::jthread([done, configuration, trace = engine.trace]() mutable {
            const auto started = std::chrono::steady_clock::now();
            try {
                auto detectors = std::make_shared<VoiceWorker::Detectors>();
                detectors->configuration = configuration;
                detectors->wake = std::make_unique<WakeWordDetector>();
                detectors->vad = std::make_unique<SileroVAD>();
                if (trace) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started);
                    trace->recordWithThread(LiveTraceLevel::info, "audio-capture", LiveTraceDirection::internalEvent,
                                            "Voice models loaded", std::nullopt, std::nullopt,
                                            {{"load_ms", std::to_string(elapsed.count())}});
                }
                done.trySet(std::move(detectors));
            } catch (...) {
                done.trySetError(std::current_exception());
            }
        });
    }
    // Both are copied before the wait because the engine may be gone when the coroutine resumes,
    // and another load may have begun by then.
    const OneShot<std::shared_ptr<VoiceWorker::Detectors>> load = *engine.detectorsLoad;
    const uint64_t number = engine.detectorsLoadNumber;
    QPointer<AudioEngineCoordinator> self(this);
    std::exception_ptr failure;
    std::shared_ptr<VoiceWorker::Detectors> detectors;
    try {
        detectors = *co_await load.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // No member may be touched once the coordinator is destroyed; in that case a load failure is
    // dropped as well.
    if (!self)
        co_return;
    if (failure) {
        // Several callers can wait on the same failed load. If the first one clears load 1 and a
        // retry starts load 2 before the second resumes, the second still holds number 1 and must
        // not clear load 2.
        if (m_engine->detectorsLoadNumber == number)
            m_engine->detectorsLoad.reset();
        std::rethrow_exception(failure);
    }
    m_engine->detectors = std::move(detectors);
}

QCoro::Task<> AudioEngineCoordinator::loadDetectors(VoiceConfiguration configuration)
{
    QPointer<AudioEngineCoordinator> self(this);
    co_await preloadDetectors(configuration);
    // A failed load leaves through the co_await above, so nothing is installed then and the caller
    // receives the exception.
    if (self && m_engine->detectors)
        m_engine->worker->installDetectors(m_engine->detectors);
}

QCoro::Task<> AudioEngineCoordinator::startCapture(CaptureMode mode, DuckingConfiguration ducking,
                                                   CaptureConsumer consumer, uint64_t epoch)
{
    m_activeCaptureMode.reset();
    // Taken before the first suspension, so any later start or stop makes this attempt stale. The
    // mode stays unset until capture really runs.
    const uint64_t generation = ++m_engine->captureGeneration;
    m_engine->worker->stopCapture();
    m_engine->streams->closeInput();
    // No platform voice processing on Linux: the settings are kept, nothing audible follows.
    m_engine->voiceProcessingEnabled = mode == CaptureMode::voiceProcessingBypassed;
    m_engine->ducking = ducking;

    const QAudioDevice device = m_engine->inputDevice();
    VoiceWorker *worker = m_engine->worker.get();
    QPointer<AudioEngineCoordinator> self(this);
    QAudioFormat format;
    // Tells stopPlayback that a capture is on its way, so it keeps the output open although no
    // mode is active yet.
    m_engine->captureStarting = true;
    try {
        format = co_await m_engine->streams->openInput(
            device, [worker](const char *data, int64_t bytes) { worker->captureCallback(data, bytes); });
    } catch (const std::runtime_error &error) {
        // Only the latest attempt may clear the flag; a replaced one would otherwise clear it for
        // the attempt that is still opening.
        if (self && m_engine->captureGeneration == generation)
            m_engine->captureStarting = false;
        throw AudioError::audioEngine(std::string("Could not start capture: ") + error.what());
    }
    if (self && m_engine->captureGeneration == generation)
        m_engine->captureStarting = false;
    if (!self || m_engine->captureGeneration != generation) {
        // Stopped or restarted meanwhile: that call decides what runs.
        if (self && m_engine->captureGeneration == generation)
            m_engine->streams->closeInput();
        co_return;
    }
    PCMFormat pcmFormat;
    try {
        // The input is already open at this point, so an unusable format has to close it again
        // before the error goes to the caller.
        pcmFormat = toPCMFormat(format);
    } catch (const AudioError &) {
        m_engine->streams->closeInput();
        throw;
    }
    m_engine->worker->startCapture(pcmFormat, mode, consumer, epoch);
    m_engine->watchLatencies(mode == CaptureMode::voiceProcessingBypassed);
    // Set last, so an active mode means that the input opened, its format was accepted and the
    // worker was started.
    m_activeCaptureMode = mode;
}

void AudioEngineCoordinator::stopCapture(bool stopEngine, bool disableVoiceProcessing, bool)
{
    m_activeCaptureMode.reset();
    m_engine->captureStarting = false;
    // Makes a startCapture that is still opening its device give up when it resumes, instead of
    // starting the worker after this stop.
    ++m_engine->captureGeneration;
    m_engine->worker->stopCapture();
    m_engine->watchLatencies(false);
    if (stopEngine)
        m_engine->streams->closeInput();
    if (disableVoiceProcessing)
        m_engine->voiceProcessingEnabled = false;
}

QCoro::Task<> AudioEngineCoordinator::drainCapture()
{
    OneShot<> done;
    // The callback holds its own copy of the OneShot, so an answer that arrives after the 500 ms
    // bound still has something valid to set.
    m_engine->worker->drainCapture([done]() mutable { done.trySet(); });
    co_await done.wait({}, std::chrono::milliseconds(500));
}

void AudioEngineCoordinator::resetSegmentState(uint64_t epoch)
{
    m_engine->worker->resetSegmentState(epoch);
}

void AudioEngineCoordinator::triggerSegment(uint64_t epoch)
{
    m_engine->worker->triggerSegment(epoch);
}

namespace {
// A free coroutine taking its arguments by value, because ensureOutput returns without awaiting
// it. The outcome arrives through finished, which is called only while the coordinator still
// exists.
QCoro::Task<> openOutputStream(QPointer<AudioEngineCoordinator> self, AudioStreams *streams, VoiceWorker *worker,
                               QAudioDevice device, std::function<void(bool, std::string)> finished)
{
    try {
        co_await streams->openOutput(
            device, playbackFormat(), kOutputBufferMs,
            [worker](char *data, int64_t maxBytes) { return worker->renderCallback(data, maxBytes); },
            [worker] { return worker->outputDemand(); }, nullptr,
            [worker](int latencyMs) { worker->setOutputLatency(latencyMs); });
    } catch (const std::runtime_error &error) {
        if (self)
            finished(false, error.what());
        co_return;
    }
    if (self)
        finished(true, {});
}
}  // namespace

void AudioEngineCoordinator::playPCM(QByteArray pcm, std::function<void()> completion)
{
    // Two bytes make one sample and an odd last byte is ignored: 5 bytes give 2 frames. With 0 or
    // 1 byte there is nothing to play, so the completion runs at once.
    const auto frames = size_t(pcm.size()) / 2;
    if (frames < 1) {
        if (completion)
            completion();
        return;
    }
    std::vector<float> samples(frames);
    const auto *bytes = reinterpret_cast<const uchar *>(pcm.constData());
    for (size_t i = 0; i < frames; ++i) {
        // Built from single bytes, low byte first, so neither the alignment of the buffer nor the
        // byte order of the machine matters. Bytes 00 40 give 16384 and then 0.5; bytes 00 80 give
        // -32768 and then -1.0.
        const auto value = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
        samples[i] = std::clamp(float(value) / 32768.0f, -1.0f, 1.0f);
    }
    const uint64_t id = m_engine->nextId++;
    // Registered before the block reaches the worker, so the id is known whenever the block is
    // reported as played or the output fails to open.
    m_engine->completions.emplace(id, std::move(completion));
    m_engine->worker->enqueuePlayback(id, std::move(samples));
    ensureOutput();
}

void AudioEngineCoordinator::ensureOutput()
{
    Engine &e = *m_engine;
    // While an opening is under way, further blocks just wait in the worker; a second opening
    // would compete for the same stream.
    if (e.streams->isOutputOpen() || e.outputOpening)
        return;
    e.outputOpening = true;
    const uint64_t generation = ++e.outputGeneration;
    QPointer<AudioEngineCoordinator> self(this);
    openOutputStream(
        self, e.streams.get(), e.worker.get(), e.outputDevice(), [self, generation](bool ok, std::string error) {
            Engine &e = *self->m_engine;
            // stopPlayback may have abandoned this opening and a newer one may be running. The
            // late result must neither clear the newer one's flag nor drop its audio.
            if (generation != e.outputGeneration)
                return;
            e.outputOpening = false;
            if (ok)
                return;
            // Nothing can play: every queued block reports back, as if heard.
            if (e.trace)
                e.trace->recordWithThread(LiveTraceLevel::warning, "audio-playback", LiveTraceDirection::internalEvent,
                                          "Assistant playback buffer dropped", std::nullopt, std::nullopt,
                                          {{"error", "Audio engine error: " + error}});
            // Cleared before the completions run, so audio that a completion queues in reply is
            // not wiped. The opening flag is already false, so such a call can try the output
            // again.
            e.worker->clearPlayback();
            e.firePendingCompletions();
            e.endCues();
        });
}

void AudioEngineCoordinator::stopPlayback()
{
    Engine &e = *m_engine;
    e.worker->clearPlayback();
    e.firePendingCompletions();
    e.endCues();
    // The output closes only when no capture of any mode runs, so a wake-word wait stays awake.
    if (!m_activeCaptureMode && !e.captureStarting) {
        // Disowns an opening still in progress: its result carries the old number and is ignored,
        // and the cleared flag lets the next ensureOutput start afresh.
        ++e.outputGeneration;
        e.outputOpening = false;
        e.streams->closeOutput();
        // The old figure belonged to the stream just closed; the next output reports its own
        // through the callback given to openOutput.
        e.worker->setOutputLatency(-1);
    }
}

QCoro::Task<> AudioEngineCoordinator::playCue(double frequencyHz)
{
    Engine &e = *m_engine;
    e.firePendingCompletions();
    // Must come before the new cue is registered, or it would release that one too. Starting a cue
    // therefore ends the wait of any earlier playCue.
    e.endCues();
    const uint64_t id = e.nextId++;
    OneShot<> done;
    e.cues.emplace(id, done);
    e.worker->playCue(id, makeCueSamples(frequencyHz, VoiceWorker::playbackSampleRate, 0.07));
    ensureOutput();
    // A cue ends when played, cut by another operation, or after a generous bound, never later.
    co_await done.wait({}, std::chrono::milliseconds(1500));
}

QCoro::Task<> AudioEngineCoordinator::playStartCue()
{
    return playCue(880.0);
}

QCoro::Task<> AudioEngineCoordinator::playEndCue()
{
    return playCue(660.0);
}

void AudioEngineCoordinator::setPlaybackRate(float rate)
{
    // std::clamp returns NaN unchanged because its comparisons are all false, so NaN is replaced
    // by the upper bound first. Otherwise 0.1 becomes 0.75 and 3 becomes 2.
    m_engine->worker->setPlaybackRate(std::isnan(rate) ? 2.0f : std::clamp(rate, 0.75f, 2.0f));
}

float AudioEngineCoordinator::playbackRate() const
{
    return m_engine->worker->playbackRate();
}

uint64_t AudioEngineCoordinator::playedFrames() const
{
    return m_engine->worker->playedFrames();
}
