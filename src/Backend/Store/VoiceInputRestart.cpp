/*
 * Cuts the microphone, then brings capture back in a detached coroutine that reports its own
 * errors. restartVoiceInputIfNeeded() numbers the attempt and starts run(), which hands
 * restartSteps() copies of the steps and settings plus a predicate built on stillWanted().
 * m_latest ties them together: raising it makes older attempts give up at their next check. After
 * the wait, run() looks at its QPointer first, because the object may be gone.
 */
#include "Backend/Store/VoiceInputRestart.h"

#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/StoreTasks.h"
#include "Async/Outcome.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives what is left of one shared limit: with 5000 ms and a selection that took 1200 ms, the mode
// switch gets 3800. The cast drops fractions, so less than 1 ms left already counts as timed out.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
        throw AppStoreError::connectionTimedOut();
    return left;
}

QCoro::Task<> restartSteps(VoiceInputRestart::Steps steps, QString inputId, QString outputId, RecordingMode mode,
                           std::chrono::milliseconds limit, std::function<bool()> stillWanted)
{
    if (steps.loadModels) {
        // Not the restart's to answer for; a failed load is the switch's error below.
        QCoro::Task<Outcome<>> loading = awaitOutcome(steps.loadModels());
        co_await std::move(loading);
        if (!stillWanted())
            co_return;
    }
    const Clock::time_point deadline = Clock::now() + limit;
    QCoro::Task<> selecting = steps.selectDevices(std::move(inputId), std::move(outputId), remaining(deadline));
    co_await std::move(selecting);
    // Superseded or muted meanwhile: starting capture now would open what the user closed.
    if (!stillWanted())
        co_return;
    QCoro::Task<> switching = steps.switchMode(mode, remaining(deadline));
    co_await std::move(switching);
}

}  // namespace

VoiceInputRestart::VoiceInputRestart(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
}

void VoiceInputRestart::restartVoiceInputIfNeeded()
{
    if (!m_parts.connection.isConnected() || m_parts.activity.voiceMuted())
        return;
    // A QCoro task starts at once, so the microphone is already cut when this call returns; the
    // rest goes on by itself.
    run(QPointer<VoiceInputRestart>(this), ++m_latest, m_parts.generation.value());
}

bool VoiceInputRestart::stillWanted(uint64_t restart, int64_t generation) const
{
    return restart == m_latest && m_parts.connection.isConnected() && generation == m_parts.generation.value() &&
        !m_parts.activity.voiceMuted();
}

void VoiceInputRestart::traceWithThread(LiveTraceLevel level, std::string_view message, TraceMetadata metadata) const
{
    if (m_parts.trace)
        m_parts.trace->recordWithThread(level, "audio", LiveTraceDirection::internalEvent, message, std::nullopt,
                                        std::nullopt, std::move(metadata));
}

// Static and holding its own copy of the function, so the stop can finish after the object is
// destroyed. Its error is dropped; run() reports the failure that led here.
QCoro::Task<> VoiceInputRestart::stopAfterFailure(std::function<QCoro::Task<>()> stop)
{
    if (!stop)
        co_return;
    QCoro::Task<Outcome<>> stopping = awaitOutcome(stop());
    co_await std::move(stopping);
}

QCoro::Task<> VoiceInputRestart::run(QPointer<VoiceInputRestart> self, uint64_t restart, int64_t generation)
{
    // Used up to the co_await only: afterwards the object may be deleted and this reference
    // dangling, so members are reached through self again.
    Parts &p = self->m_parts;
    const RecordingMode mode = p.configuration.recordingMode;
    const std::string modeName(toString(mode));
    self->traceWithThread(LiveTraceLevel::info, "Voice input restart requested", {{"mode", modeName}});
    p.pushToTalk.clear();
    const QString inputId = p.settings.inputDeviceId();
    const QString outputId = p.settings.outputDeviceId();
    p.steps.cut("settings change");

    std::function<bool()> wanted = [self, restart, generation] {
        return self && self->stillWanted(restart, generation);
    };
    QCoro::Task<Outcome<>> restarting = awaitOutcome(restartSteps(p.steps, inputId, outputId, mode, p.limit, wanted));
    Outcome<> restarted = co_await std::move(restarting);
    if (!self)
        co_return;
    // Giving up returns normally from restartSteps(), so success and a superseded attempt end
    // alike here; a late error of an unwanted attempt is dropped too.
    if (restarted || !wanted()) {
        emit self->restartEnded();
        co_return;
    }
    const std::string text = redactedErrorDescription(restarted.error());
    self->m_parts.steps.cut("settings change timeout");
    // Not awaited: the failure is shown at once, however long the stop takes.
    stopAfterFailure(self->m_parts.steps.stop);
    self->traceWithThread(LiveTraceLevel::warning, "Voice input restart after settings change failed; swallowed",
                          {{"error", text}, {"mode", modeName}});
    // The window must not claim to listen: muted, so that unmuting is the way to try again.
    self->m_parts.activity.setVoiceMuted(true);
    self->m_parts.conversation.append(ChatMessage::Kind::toolError, "Could not restart audio capture: " + text);
    emit self->restartEnded();
}
