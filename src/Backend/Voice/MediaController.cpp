/*
 * Feeds PCM buffers to the voice controller and reports playback as a stream of started, stopped
 * and failed events. An accepted buffer gets a token that stays in a set until its completion
 * comes back, so playback counts as running while the set is not empty. A watchdog timer runs
 * alongside and, when neither played frames, enqueues nor completions advance for too long, resets
 * the output and drops the tokens.
 */
#include "Backend/Voice/MediaController.h"

#include "Backend/Voice/VoiceController.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
const char *notAttached = "Audio playback failed: voice controller is not attached";
const char *stalled = "Audio playback stalled; output engine was reset";
}  // namespace

MediaController::MediaController(QObject *parent) : MediaController(Timing{}, parent)
{
}

MediaController::MediaController(Timing timing, QObject *parent) : QObject(parent), m_timing(timing)
{
    m_watchdog = new QTimer(this);
    m_watchdog->setInterval(m_timing.watchdogInterval);
    connect(m_watchdog, &QTimer::timeout, this, &MediaController::checkWatchdog);
}

MediaController::~MediaController()
{
    m_events.finish();
}

void MediaController::attach(VoiceController *voiceController)
{
    // A rate chosen before a controller was attached is kept and applied here.
    m_voiceController = voiceController;
    if (m_voiceController)
        m_voiceController->setPlaybackRate(m_playbackRate);
}

void MediaController::setPlaybackRate(double rate)
{
    // NaN is tested first because it would pass through both comparisons unchanged. Otherwise the
    // rate is clamped: 3.0 becomes 2.0 and 0.5 becomes 0.75.
    m_playbackRate = std::isnan(rate) ? 2.0 : std::max(std::min(rate, 2.0), 0.75);
    if (m_voiceController)
        m_voiceController->setPlaybackRate(m_playbackRate);
}

void MediaController::enqueue(QByteArray pcm)
{
    if (pcm.isEmpty())
        return;
    const uint64_t token = m_nextToken++;
    // Read before the insert, so only the step from empty to non-empty yields a start.
    const bool first = m_tokens.empty();
    m_tokens.insert(token);
    markProgress();
    if (first)
        yield({MediaPlaybackEvent::Started{}});

    if (!m_voiceController) {
        m_tokens.erase(token);
        if (m_tokens.empty()) {
            m_watchdog->stop();
            yield({MediaPlaybackEvent::Stopped{}});
        }
        yield({MediaPlaybackEvent::Failed{notAttached}});
        return;
    }
    QPointer<MediaController> self(this);
    m_voiceController->playAudio(std::move(pcm), [self, token] {
        if (self)
            self->bufferFinished(token);
    });
    // The set can already be empty here if the completion ran inside playAudio.
    if (!m_watchdog->isActive() && !m_tokens.empty())
        m_watchdog->start();
}

void MediaController::stop()
{
    m_watchdog->stop();
    const bool wasPlaying = !m_tokens.empty();
    m_tokens.clear();
    if (m_voiceController)
        m_voiceController->stopPlayback();
    if (wasPlaying)
        yield({MediaPlaybackEvent::Stopped{}});
}

void MediaController::bufferFinished(uint64_t token)
{
    // A completion whose token stop() or the watchdog already dropped ends here, so the stop is
    // not reported twice.
    if (m_tokens.erase(token) == 0)
        return;
    if (!m_tokens.empty()) {
        // The remaining buffers get a full stall period from this completion.
        markProgress();
        return;
    }
    m_watchdog->stop();
    yield({MediaPlaybackEvent::Stopped{}});
}

void MediaController::markProgress()
{
    m_lastProgressAt = std::chrono::steady_clock::now();
    if (m_voiceController)
        m_lastPlayedFrames = m_voiceController->playedFrames();
}

void MediaController::checkWatchdog()
{
    if (m_tokens.empty()) {
        m_watchdog->stop();
        return;
    }
    // Progress is what the output has played, so one long block that is still playing is not
    // taken for a stall; enqueues and completions count too.
    if (m_voiceController) {
        const uint64_t played = m_voiceController->playedFrames();
        // Any change counts, including a counter that starts again from a lower value.
        if (played != m_lastPlayedFrames) {
            m_lastPlayedFrames = played;
            m_lastProgressAt = std::chrono::steady_clock::now();
        }
    }
    // Checked only on timer ticks, so a stall is noticed up to about one interval after the limit
    // has passed.
    if (std::chrono::steady_clock::now() - m_lastProgressAt <= m_timing.stallAfter)
        return;
    m_watchdog->stop();
    const bool wasPlaying = !m_tokens.empty();
    m_tokens.clear();  // first, so the completions the reset fires find nothing
    if (m_voiceController)
        m_voiceController->stopPlayback();
    yield({MediaPlaybackEvent::Failed{stalled}});
    if (wasPlaying)
        yield({MediaPlaybackEvent::Stopped{}});
}

void MediaController::yield(MediaPlaybackEvent event)
{
    m_events.yield(std::move(event));
}
