/*
 * Cuts a stream of audio frames into speech segments, using a smoothed speech probability with one
 * threshold for opening a segment and another for what counts as voice inside it. While waiting,
 * process() keeps the newest frames in a ring; enough consecutive speech, or a call of trigger(),
 * makes that ring the start of a recording. Frames are then appended until silence, the length
 * limit or a timeout leads to close(), which hands out the audio and returns to waiting.
 */
#include "Backend/Voice/CommandSegmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A count that no configuration in use reaches; keeps absurd values (NaN, infinite,
// out of range) from being undefined behaviour: NaN counts as 0, the rest saturates.
int64_t saturatingRound(double value)
{
    // Below the int64_t maximum of about 9.2e18, so the rounded result fits.
    constexpr double limit = 4.0e18;
    if (std::isnan(value))
        return 0;
    return std::llround(std::clamp(value, -limit, limit));
}

}  // namespace

CommandSegmenter::CommandSegmenter(VoiceConfiguration configuration, int sampleRate, int frameSamples)
    : m_configuration(configuration), m_sampleRate(sampleRate), m_frameSamples(frameSamples)
{
    m_minSpeechToTriggerSamples = samples(m_configuration.minSpeechToTrigger);
    m_endSilenceSamples = samples(m_configuration.endSilence);
    m_minSpeechSamples = samples(m_configuration.minSpeech);
    m_maxSpeechSamples = samples(m_configuration.maxSpeech);
    m_noSpeechTimeoutSamples = samples(m_configuration.noSpeechTimeout);

    const float alpha = m_configuration.vadProbabilityEMAAlpha;
    // A NaN factor would make each smoothed value NaN; 1 turns smoothing off instead.
    m_alpha = std::isnan(alpha) ? 1.0f : std::clamp(alpha, 0.0f, 1.0f);

    // The speech frames before the trigger also sit in the pre-roll, so room for them is added to
    // the padding. With 0.3 s and 0.1 s at 16000 Hz and 576-sample frames, 6400 / 576 = 11.1 gives
    // 12 slots.
    const double preRollSeconds = m_configuration.preSpeechPadding + m_configuration.minSpeechToTrigger;
    int64_t capacity = 0;
    if (m_frameSamples > 0)
        capacity = saturatingRound(std::ceil(preRollSeconds * m_sampleRate / m_frameSamples));
    // The pre-roll only ever needs a few hundred milliseconds; a huge value is a misconfiguration.
    capacity = std::clamp<int64_t>(capacity, 0, 4096);
    m_preRollFrames.resize(size_t(capacity));
    for (auto &slot : m_preRollFrames)
        slot.reserve(size_t(std::max(m_frameSamples, 0)));
}

int64_t CommandSegmenter::samples(double seconds) const
{
    return saturatingRound(seconds * m_sampleRate);
}

std::vector<CommandSegmenterEvent> CommandSegmenter::process(std::span<const int16_t> frame, float probability)
{
    const auto n = int64_t(frame.size());
    // Exponential average: with a factor of 0.5, a probability of 1 after silence gives 0.5, then
    // 0.75, so one odd frame moves it only partly.
    m_smoothedProbability = probability * m_alpha + m_smoothedProbability * (1.0f - m_alpha);
    const float s = m_smoothedProbability;

    if (m_segmentState == SegmentState::waiting) {
        m_waitingSamples += n;
        if (s >= m_configuration.vadActivationThreshold) {
            m_pendingSpeechSamples += n;
            // The run must be unbroken. With a minimum of 1600 samples and 576-sample frames, the
            // third frame (1728) opens the segment. The test for more than 0 keeps an empty frame
            // from opening one when the minimum is 0.
            if (m_pendingSpeechSamples > 0 && m_pendingSpeechSamples >= m_minSpeechToTriggerSamples) {
                std::vector<int16_t> preroll = concatenatedPreRoll();
                m_segmentState = SegmentState::recording;
                m_recordedSamples.clear();
                m_recordedSamples.insert(m_recordedSamples.end(), preroll.begin(), preroll.end());
                // The triggering frame has not gone into the ring, so it is added here and appears
                // once.
                m_recordedSamples.insert(m_recordedSamples.end(), frame.begin(), frame.end());
                // The speech that led to the trigger counts as voiced and as elapsed.
                m_samplesSinceTrigger = m_pendingSpeechSamples;
                m_voicedSamples = m_pendingSpeechSamples;
                m_trailingSilenceSamples = 0;
                m_preRollCount = 0;
                m_preRollHead = 0;
                m_pendingSpeechSamples = 0;
                std::vector<CommandSegmenterEvent> events;
                events.push_back({CommandSegmenterEvent::SpeechStarted{std::move(preroll)}});
                return events;
            }
        } else {
            m_pendingSpeechSamples = 0;
        }
        appendPreRoll(frame);
        // Not on a frame heard as speech nor during a speech run: starting over then would empty the
        // pre-roll that holds the first words and delay the segment while the smoothing rises again.
        if (m_waitingSamples >= m_noSpeechTimeoutSamples && m_pendingSpeechSamples == 0 &&
            !(probability >= m_configuration.vadActivationThreshold))
            reset();
        return {};
    }

    m_recordedSamples.insert(m_recordedSamples.end(), frame.begin(), frame.end());
    m_samplesSinceTrigger += n;
    // Set lower than the opening threshold, this one keeps a short dip within a word from counting
    // as silence.
    if (s >= m_configuration.vadDeactivationThreshold) {
        m_voicedSamples += n;
        m_trailingSilenceSamples = 0;
    } else if (m_voicedSamples == 0) {
        // Reached only after trigger(), because a segment opened by process() starts with voiced
        // samples above 0.
        if (m_samplesSinceTrigger >= m_noSpeechTimeoutSamples)
            return close(SpeechEndReason::timedOut);
    } else {
        m_trailingSilenceSamples += n;
    }

    const auto endReason =
        m_voicedSamples < m_minSpeechSamples ? SpeechEndReason::tooShort : SpeechEndReason::completed;
    if (int64_t(m_recordedSamples.size()) >= m_maxSpeechSamples)
        return close(endReason);
    // Before any voice, silence must not end the segment, even with an end silence of 0; the
    // timeout above does that.
    if (m_voicedSamples == 0)
        return {};
    if (m_trailingSilenceSamples >= m_endSilenceSamples)
        return close(endReason);
    return {};
}

std::vector<CommandSegmenterEvent> CommandSegmenter::trigger()
{
    if (m_segmentState == SegmentState::recording)
        return {};
    std::vector<int16_t> preroll = concatenatedPreRoll();
    m_segmentState = SegmentState::recording;
    m_recordedSamples.assign(preroll.begin(), preroll.end());
    m_samplesSinceTrigger = 0;
    m_voicedSamples = 0;
    m_trailingSilenceSamples = 0;
    // Speech heard before the trigger must not count as voice in the new segment through the
    // average.
    m_smoothedProbability = 0.0f;
    m_preRollCount = 0;
    m_preRollHead = 0;
    std::vector<CommandSegmenterEvent> events;
    events.push_back({CommandSegmenterEvent::SpeechStarted{std::move(preroll)}});
    return events;
}

void CommandSegmenter::reset()
{
    m_preRollCount = 0;
    m_preRollHead = 0;
    m_recordedSamples.clear();
    m_waitingSamples = 0;
    m_pendingSpeechSamples = 0;
    m_samplesSinceTrigger = 0;
    m_voicedSamples = 0;
    m_trailingSilenceSamples = 0;
    m_segmentState = SegmentState::waiting;
    m_smoothedProbability = 0.0f;
}

void CommandSegmenter::appendPreRoll(std::span<const int16_t> frame)
{
    const size_t capacity = m_preRollFrames.size();
    if (capacity == 0)
        return;
    size_t slot;
    if (m_preRollCount < capacity) {
        slot = (m_preRollHead + m_preRollCount) % capacity;
        ++m_preRollCount;
    } else {
        // Full: the newest frame takes the oldest frame's slot.
        slot = m_preRollHead;
        m_preRollHead = (m_preRollHead + 1) % capacity;
    }
    m_preRollFrames[slot].assign(frame.begin(), frame.end());
}

// Starts at the head, so the audio comes out oldest first even when the ring has wrapped.
std::vector<int16_t> CommandSegmenter::concatenatedPreRoll() const
{
    std::vector<int16_t> out;
    const size_t capacity = m_preRollFrames.size();
    size_t total = 0;
    for (size_t i = 0; i < m_preRollCount; ++i)
        total += m_preRollFrames[(m_preRollHead + i) % capacity].size();
    out.reserve(total);
    for (size_t i = 0; i < m_preRollCount; ++i) {
        const auto &f = m_preRollFrames[(m_preRollHead + i) % capacity];
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::vector<CommandSegmenterEvent> CommandSegmenter::close(SpeechEndReason reason)
{
    // Taken before reset() clears the recording; a copy rather than a move leaves the buffer its
    // storage for the next segment.
    std::vector<int16_t> audio(m_recordedSamples.begin(), m_recordedSamples.end());
    reset();
    std::vector<CommandSegmenterEvent> events;
    events.push_back({CommandSegmenterEvent::SpeechEnded{std::move(audio), reason}});
    return events;
}
