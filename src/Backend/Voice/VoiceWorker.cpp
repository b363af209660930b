#include "Backend/Voice/VoiceWorker.h"

#include "Backend/Voice/EchoCancellationPipeline.h"
#include "Backend/Voice/PCMResampler.h"
#include "Backend/Voice/SileroVAD.h"
#include "Backend/Voice/WakeWordDetector.h"
#include "Backend/Voice/WakeWordError.h"

#include <soundtouch/SoundTouch.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <cerrno>
#include <pthread.h>

namespace {

constexpr size_t kVadFrame = 576;
constexpr size_t kFarChunk = 240;  // 10 ms at 24 kHz
// While the canceller has not converged, a VAD frame opens a segment only when this many of its
// samples lie in 10 ms frames that stand above the expected echo (two of its nearly four).
constexpr size_t kMayOpenSamples = 320;
// The stretcher's tail is flushed out once the output holds less than this and nothing is queued.
constexpr size_t kFlushBelowFrames = VoiceWorker::playbackSampleRate * 60 / 1000;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<float> makeCueSamples(double frequencyHz, double sampleRate, double durationSeconds)
{
    const auto frames = size_t(std::llround(durationSeconds * sampleRate));
    const size_t fade = std::max<size_t>(1, size_t(double(frames) * 0.15));
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
        const auto phase = float(double(i) / sampleRate * 2.0 * std::numbers::pi * frequencyHz);
        const float envelope = std::min({float(i) / float(fade), 1.0f, float(frames - i) / float(fade)});
        samples[i] = std::sin(phase) * 0.25118864f * envelope;
    }
    return samples;
}

VoiceWorker::VoiceWorker(Results results, LiveTraceRecorderPtr trace)
    : m_results(std::move(results)), m_trace(std::move(trace)),
      m_captureRing(1 << 20),  // over 2 s of 48 kHz stereo float
      m_outputRing(1 << 15),  // 1.36 s at 24 kHz
      m_farRing(1 << 17)  // 5.5 s: the worker can be that late when a machine is busy
{
    sem_init(&m_wakeSemaphore, 0, 0);
    m_echo = std::make_unique<EchoCancellationPipeline>(m_trace);
    m_renderResampler = std::make_unique<PCMResampler>(PCMFormat::float32Mono(playbackSampleRate),
                                                       PCMFormat::int16Mono(captureSampleRate));
    m_stretcher = std::make_unique<soundtouch::SoundTouch>();
    m_stretcher->setSampleRate(playbackSampleRate);
    m_stretcher->setChannels(1);
    m_stretcher->setTempo(1.0);
    m_stretchScratch.resize(4096);
    m_farScratch.resize(kFarChunk);
    m_vadBuffer.reserve(kVadFrame * 8);
    m_thread = std::jthread([this](std::stop_token stop) { loop(stop); });
}

VoiceWorker::~VoiceWorker()
{
    m_thread.request_stop();
    wake();
    if (m_thread.joinable())
        m_thread.join();
    sem_destroy(&m_wakeSemaphore);
}

void VoiceWorker::wake()
{
    // Only the first wake-up of a turn makes the system call; the worker clears the flag as it
    // starts the turn, so nothing set after that is missed.
    if (!m_work.exchange(true, std::memory_order_acq_rel))
        sem_post(&m_wakeSemaphore);
}

void VoiceWorker::captureCallback(const char *data, int64_t bytes)
{
    // Whole blocks only, so the ring never holds a partial frame.
    if (bytes <= 0)
        return;
    if (m_captureRing.freeSpace() < size_t(bytes)) {
        m_droppedCaptureBytes.fetch_add(uint64_t(bytes), std::memory_order_relaxed);
        return;
    }
    m_captureRing.write({data, size_t(bytes)});
    const CaptureStamp stamp{m_captureRing.writePosition(), m_farPulled.load(std::memory_order_acquire)};
    m_captureStamps.write({&stamp, 1});
    wake();
}

int64_t VoiceWorker::renderCallback(char *data, int64_t maxBytes)
{
    const size_t frames = size_t(maxBytes) / sizeof(float);
    std::span<float> out(reinterpret_cast<float *>(data), frames);
    const size_t got = m_outputRing.read(out);

    std::fill(out.begin() + ptrdiff_t(got), out.end(), 0.0f);
    m_playedFrames.fetch_add(got, std::memory_order_relaxed);
    // The far end is what the output plays, silence included, so its timeline stays continuous.
    // When the worker has fallen behind and the ring is full, the block is counted instead and
    // the worker puts silence in its place: a far end with audio missing would put every later
    // echo at another delay. Once counting starts, it goes on until the worker has caught up,
    // so the counted audio always comes after what is in the ring.
    if (m_echoCancelling.load(std::memory_order_acquire)) {
        if (m_farMissing.load(std::memory_order_acquire) > 0 || m_farRing.freeSpace() < out.size())
            m_farMissing.fetch_add(out.size(), std::memory_order_acq_rel);
        else
            m_farRing.write(out);
        m_farPulled.fetch_add(out.size(), std::memory_order_acq_rel);
    }
    wake();
    return int64_t(frames * sizeof(float));
}

AudioStreams::OutputDemand VoiceWorker::outputDemand() const
{
    if (m_echoCancelling.load(std::memory_order_acquire))
        return AudioStreams::OutputDemand::exact;
    if (m_outputRing.available() > 0 || m_playbackBusy.load(std::memory_order_acquire))
        return AudioStreams::OutputDemand::sound;
    return AudioStreams::OutputDemand::idle;
}

void VoiceWorker::setOutputWaker(std::function<void()> waker)
{
    post([this, waker = std::move(waker)]() mutable { m_outputWaker = std::move(waker); });
}

void VoiceWorker::post(std::function<void()> fn)
{
    {
        std::lock_guard guard(m_commandLock);
        m_commands.push_back(std::move(fn));
    }
    wake();
}

void VoiceWorker::run(std::function<void()> fn)
{
    post(std::move(fn));
}

void VoiceWorker::installDetectors(std::shared_ptr<Detectors> detectors)
{
    post([this, detectors] {
        m_detectors = detectors;
        m_segmenter = std::make_unique<CommandSegmenter>(detectors->configuration, captureSampleRate, int(kVadFrame));
        m_vadBuffer.clear();
        m_vadMayOpen.clear();
    });
}

void VoiceWorker::startCapture(PCMFormat format, CaptureMode mode, CaptureConsumer consumer, uint64_t epoch)
{
    post([this, format, mode, consumer, epoch] {
        m_captureRing.clear();
        try {
            m_captureResampler = std::make_unique<PCMResampler>(format, PCMFormat::int16Mono(captureSampleRate));
        } catch (const AudioError &error) {
            m_capturing = false;
            if (m_trace)
                m_trace->recordWithThread(LiveTraceLevel::error, "audio-capture", LiveTraceDirection::internalEvent,
                                          "Capture format cannot be converted", std::nullopt, std::nullopt,
                                          {{"error", error.description()}, {"format", format.description()}});
            return;
        }
        // 10 ms of device frames per turn keeps the added latency small.
        const size_t frameBytes = size_t(format.bytesPerSample()) * size_t(std::max(format.channels, 1));
        m_captureChunkBytes = frameBytes * size_t(std::max(1.0, format.sampleRate / 100.0));
        m_captureScratch.resize(m_captureChunkBytes);
        {
            std::lock_guard guard(m_echo->lock());
            m_echo->resetCapture();
        }
        m_captureMode = mode;
        m_consumer = consumer;
        m_epoch = epoch;
        m_consumerFailed = false;
        if (consumer == CaptureConsumer::wakeWord) {
            if (m_detectors && m_detectors->wake)
                m_detectors->wake->reset();
            m_lastWakePredictAt = 0.0;
        }
        m_capturing = true;
        m_echoCancelling.store(mode == CaptureMode::voiceProcessingBypassed, std::memory_order_release);
    });
}

void VoiceWorker::stopCapture()
{
    post([this] {
        m_capturing = false;
        m_echoCancelling.store(false, std::memory_order_release);
        m_captureRing.clear();
    });
}

void VoiceWorker::drainCapture(std::function<void()> then)
{
    post([this, then = std::move(then)] {
        processFarEnd();
        processCapture();
        then();
    });
}

void VoiceWorker::resetSegmentState(uint64_t epoch)
{
    post([this, epoch] {
        m_epoch = epoch;
        m_consumerFailed = false;
        m_vadBuffer.clear();
        m_vadMayOpen.clear();
        if (m_segmenter)
            m_segmenter->reset();
        if (m_detectors && m_detectors->vad)
            m_detectors->vad->reset();
    });
}

void VoiceWorker::triggerSegment(uint64_t epoch)
{
    post([this, epoch] {
        m_epoch = epoch;
        if (m_segmenter)
            m_segmenter->trigger();
    });
}

void VoiceWorker::enqueuePlayback(uint64_t id, std::vector<float> samples)
{
    post([this, id, samples = std::move(samples)]() mutable { m_pendingBlocks.emplace_back(id, std::move(samples)); });
}

void VoiceWorker::clearPlayback()
{
    post([this] {
        m_pendingBlocks.clear();
        m_markers.clear();
        m_cue.reset();
        m_stretcher->clear();
        m_fedInput = 0;
        m_outputRing.discardWritten();
        m_farRing.clear();
        m_farMissing.store(0, std::memory_order_release);
        m_farConsumed = m_farPulled.load(std::memory_order_acquire);
        m_farMarks.clear();
        m_farFramesAtMark = 0;
        std::lock_guard guard(m_echo->lock());
        m_echo->resetRender();
    });
}

void VoiceWorker::playCue(uint64_t id, std::vector<float> samples)
{
    clearPlayback();
    post([this, id, samples = std::move(samples)] {
        m_outputRing.write(samples);
        m_cue = Marker{id, 0, m_outputRing.writePosition()};
    });
}

void VoiceWorker::loop(std::stop_token stop)
{
    // Named so that profilers and per-thread CPU figures can tell it apart.
    pthread_setname_np(pthread_self(), "torvane-voice");
    while (!stop.stop_requested()) {
        // Asleep until there is work: no periodic tick, every producer wakes the worker itself.
        // A POSIX semaphore: posting it from the audio callbacks never blocks, and a post made
        // before the wait is kept (libstdc++ 12's atomic wait lost wake-ups here).
        while (sem_wait(&m_wakeSemaphore) != 0 && errno == EINTR) { }
        m_work.exchange(false, std::memory_order_acq_rel);  // acquire: sees what every waker wrote
        if (stop.stop_requested())
            break;
        runCommands();
        processPlayback();
        processFarEnd();  // far end first: the canceller needs the reference before the echo
        processCapture();
    }
}

void VoiceWorker::runCommands()
{
    std::deque<std::function<void()>> commands;
    {
        std::lock_guard guard(m_commandLock);
        commands.swap(m_commands);
    }
    for (auto &command : commands)
        command();
}

void VoiceWorker::processPlayback()
{
    const float tempo = m_rate.load();
    if (tempo != m_stretcherTempo) {
        m_stretcher->setTempo(tempo);
        m_stretcherTempo = tempo;
    }
    while (!m_pendingBlocks.empty()) {
        auto &[id, samples] = m_pendingBlocks.front();
        m_stretcher->putSamples(samples.data(), unsigned(samples.size()));
        m_fedInput += samples.size();
        m_markers.push_back({id, m_fedInput, 0});
        m_pendingBlocks.pop_front();
    }

    auto drain = [&] {
        while (m_stretcher->numSamples() > 0) {
            const size_t room = std::min(m_outputRing.freeSpace(), m_stretchScratch.size());
            if (room == 0)
                break;
            const unsigned got = m_stretcher->receiveSamples(m_stretchScratch.data(), unsigned(room));
            if (got == 0)
                break;
            m_outputRing.write({m_stretchScratch.data(), got});
        }
    };
    drain();
    // At the end of a run the stretcher keeps its last few tens of ms until flushed.
    if (m_stretcher->numUnprocessedSamples() > 0 && m_stretcher->numSamples() == 0 &&
        m_outputRing.available() < kFlushBelowFrames) {
        m_stretcher->flush();
        drain();
    }

    const uint64_t consumed = m_fedInput - m_stretcher->numUnprocessedSamples();
    const uint64_t produced = m_outputRing.writePosition() + m_stretcher->numSamples();
    for (Marker &marker : m_markers) {
        if (marker.outputEnd == 0 && marker.inputEnd <= consumed)
            marker.outputEnd = std::max<uint64_t>(produced, 1);
    }

    m_playbackBusy.store(!m_pendingBlocks.empty() || m_stretcher->numSamples() > 0 ||
                             m_stretcher->numUnprocessedSamples() > 0,
                         std::memory_order_release);
    if (m_outputWaker && m_outputRing.available() > 0)
        m_outputWaker();

    const uint64_t played = m_outputRing.readPosition();
    std::vector<uint64_t> done;
    while (!m_markers.empty() && m_markers.front().outputEnd != 0 && m_markers.front().outputEnd <= played) {
        done.push_back(m_markers.front().id);
        m_markers.pop_front();
    }
    if (m_cue && m_cue->outputEnd <= played) {
        done.push_back(m_cue->id);
        m_cue.reset();
    }
    if (!done.empty() && m_results.played)
        m_results.played(std::move(done));
}

void VoiceWorker::updateReportedDelay()
{
    // Output written → heard → recorded → delivered, less what the far end's resampler holds back
    // (the reference reaches the canceller that much later than it was written), plus what the
    // capture resampler holds back of the echo.
    const int output = m_outputLatencyMs.load(std::memory_order_relaxed);
    const int input = m_inputLatencyMs.load(std::memory_order_relaxed);
    int delay = -1;
    if (output >= 0 && input >= 0) {
        const double capture = m_captureResampler ? m_captureResampler->delayMs() : 0.0;
        delay = std::max(0, int(std::lround(output + input - m_renderResampler->delayMs() + capture)));
    }
    if (delay != m_reportedDelayMs) {
        m_reportedDelayMs = delay;
        m_echo->setReportedDelay(delay);
    }
}

void VoiceWorker::processFarEnd()
{
    auto feed = [this](uint64_t played) {
        m_farConsumed += played;
        if (!m_capturing || m_captureMode != CaptureMode::voiceProcessingBypassed)
            return;
        const PCMBuffer block = PCMBuffer::fromFloat(PCMFormat::float32Mono(playbackSampleRate), m_farScratch);
        const auto samples = m_renderResampler->convertToInt16(block);
        const uint64_t farFrames = m_echo->analyzeRender(samples ? std::span<const int16_t>(*samples) : std::span<const int16_t>());
        m_farMarks.emplace_back(m_farConsumed, farFrames);
        if (m_farMarks.size() > 1000)  // no capture reads them
            m_farMarks.pop_front();
    };
    while (m_farRing.available() >= kFarChunk) {
        m_farRing.read(m_farScratch);
        feed(kFarChunk);
    }
    if (m_farMissing.load(std::memory_order_acquire) == 0)
        return;
    // What the ring could not take, after the rest of the ring (up to one partial chunk).
    const size_t rest = m_farRing.available();
    std::fill(m_farScratch.begin(), m_farScratch.end(), 0.0f);
    m_farRing.read(std::span<float>(m_farScratch).first(rest));
    uint64_t missing = m_farMissing.exchange(0, std::memory_order_acq_rel) + rest;
    for (; missing >= kFarChunk; missing -= kFarChunk) {
        feed(kFarChunk);
        std::fill(m_farScratch.begin(), m_farScratch.end(), 0.0f);
    }
    if (missing > 0)
        feed(missing);
}

uint64_t VoiceWorker::farFramesAt(uint64_t farPulled)
{
    // The canceller's far frames once everything played up to farPulled had reached it.
    while (!m_farMarks.empty() && m_farMarks.front().first <= farPulled) {
        m_farFramesAtMark = m_farMarks.front().second;
        m_farMarks.pop_front();
    }
    return m_farFramesAtMark;
}

void VoiceWorker::processCapture()
{
    if (!m_capturing) {
        m_captureRing.clear();
        for (CaptureStamp stale; m_captureStamps.read({&stale, 1}) > 0;) { }
        m_stamp.reset();
        return;
    }
    while (m_captureChunkBytes > 0 && m_captureRing.available() >= m_captureChunkBytes) {
        m_captureRing.read(m_captureScratch);
        // The callback that delivered this chunk's last byte, and the far end played by then.
        const uint64_t chunkEnd = m_captureRing.readPosition();
        while (!m_stamp || m_stamp->captureEnd < chunkEnd) {
            CaptureStamp next;
            if (m_captureStamps.read({&next, 1}) == 0) {
                m_stamp.reset();
                break;
            }
            m_stamp = next;
        }
        const PCMFormat &format = m_captureResampler->inputFormat();
        const PCMBuffer block = PCMBuffer::fromInterleavedBytes(format, m_captureScratch.data(), m_captureChunkBytes);
        auto samples = m_captureResampler->convertToInt16(block);
        if (!samples || samples->empty())
            continue;
        m_frameMayOpen.clear();
        std::vector<int16_t> processed;
        if (m_captureMode == CaptureMode::voiceProcessingBypassed) {
            updateReportedDelay();
            const std::optional<uint64_t> farAtArrival =
                m_stamp ? std::optional<uint64_t>(farFramesAt(m_stamp->farPulled)) : std::nullopt;
            processed = m_echo->processCapture(*samples, &m_frameMayOpen, farAtArrival);
        } else {
            processed = std::move(*samples);
        }
        if (m_results.captureLevels)
            m_results.captureLevels(m_epoch,
                                    voiceMeterLevel(m_captureMode == CaptureMode::voiceProcessingBypassed ? *samples : processed),
                                    voiceMeterLevel(processed));
        if (!processed.empty())
            consume(std::move(processed));
    }
}

void VoiceWorker::consume(std::vector<int16_t> samples)
{
    if (m_consumerFailed)
        return;
    switch (m_consumer) {
    case CaptureConsumer::voiceActivity:
        consumeVoiceActivity(samples);
        break;
    case CaptureConsumer::wakeWord:
        consumeWakeWord(samples);
        break;
    case CaptureConsumer::pushToTalk:
        if (m_results.pushToTalkFrames)
            m_results.pushToTalkFrames(m_epoch, std::move(samples));
        break;
    }
}

void VoiceWorker::consumeVoiceActivity(const std::vector<int16_t> &samples)
{
    if (!m_detectors || !m_detectors->vad || !m_segmenter)
        return;
    m_vadBuffer.insert(m_vadBuffer.end(), samples.begin(), samples.end());
    if (m_frameMayOpen.empty()) {
        m_vadMayOpen.insert(m_vadMayOpen.end(), samples.size(), 1);
    } else {
        for (size_t i = 0; i < samples.size(); ++i)
            m_vadMayOpen.push_back(m_frameMayOpen[std::min(i / EchoCancellationPipeline::frameSamples,
                                                           m_frameMayOpen.size() - 1)]);
    }
    size_t offset = 0;
    while (m_vadBuffer.size() - offset >= kVadFrame) {
        std::span<const int16_t> frame(m_vadBuffer.data() + offset, kVadFrame);
        size_t mayOpen = 0;
        for (size_t i = offset; i < offset + kVadFrame; ++i)
            mayOpen += m_vadMayOpen[i];
        offset += kVadFrame;
        float probability = 0.0f;
        try {
            probability = m_detectors->vad->predict(frame).probability;
        } catch (const AudioError &error) {
            m_consumerFailed = true;
            if (m_results.voiceActivityFailed)
                m_results.voiceActivityFailed(m_epoch, error.description());
            break;
        }
        // Echo the canceller has not learnt to remove yet reads as speech; it must not open a
        // segment (that would stop the playback it comes from). An open segment is left alone.
        if (mayOpen < kMayOpenSamples && m_segmenter->segmentState() == CommandSegmenter::SegmentState::waiting)
            probability = 0.0f;
        VoiceFrameResult result;
        result.frame.assign(frame.begin(), frame.end());
        result.events = m_segmenter->process(frame, probability);
        result.probability = m_segmenter->smoothedProbability();
        result.level = voiceMeterLevel(result.frame);
        if (m_results.voiceFrame)
            m_results.voiceFrame(m_epoch, std::move(result));
    }
    m_vadBuffer.erase(m_vadBuffer.begin(), m_vadBuffer.begin() + ptrdiff_t(offset));
    m_vadMayOpen.erase(m_vadMayOpen.begin(), m_vadMayOpen.begin() + ptrdiff_t(offset));
}

void VoiceWorker::consumeWakeWord(const std::vector<int16_t> &samples)
{
    if (!m_detectors || !m_detectors->wake)
        return;
    WakeWordDetector &detector = *m_detectors->wake;
    detector.append(samples);
    if (!detector.isFull())
        return;
    const double now = steadySeconds();
    if (now - m_lastWakePredictAt < m_detectors->configuration.wakePredictInterval)
        return;
    // Behind real time (a loaded machine): catch up on the audio first, then score the newest.
    if (m_captureRing.available() >= 3 * m_captureChunkBytes)
        return;
    m_lastWakePredictAt = now;
    float score = 0.0f;
    try {
        score = detector.predict();
    } catch (const WakeWordError &error) {
        if (m_results.wakeFailed)
            m_results.wakeFailed(m_epoch, error.description());
        return;
    }
    if (score >= m_detectors->configuration.wakeThreshold && m_results.wakeScore)
        m_results.wakeScore(m_epoch, score, now);
}
