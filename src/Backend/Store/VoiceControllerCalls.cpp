/*
 * Turns each request to the voice controller into a callable and gives it to the sequencer with a
 * limit and the reason for a cut. The callables hold the controller weakly, so one that runs after
 * the controller is gone does nothing. The wrappers differ in their cut reason, in whether the
 * voice models are loaded first and in what becomes of a call still queued at its deadline. The
 * immediate stop and the separate model load bypass the queue.
 */
#include "Backend/Store/VoiceControllerCalls.h"

#include "Backend/Store/VoiceCallSequencer.h"
#include "Backend/Voice/VoiceController.h"

#include <QPointer>

namespace {

using Controller = QPointer<VoiceController>;

// A controller gone with the store leaves nothing to do; each call reads it afresh.
QCoro::Task<MicrophoneAccess> askAccess(Controller controller)
{
    // An answer rather than an error, so the caller takes its usual path for a refused microphone.
    if (!controller)
        co_return MicrophoneAccess::denied;
    MicrophoneAccess access = co_await controller->requestMicrophoneAccess();
    co_return access;
}

enum class StartKind { start, withoutPrompt, switchMode };

// Taken by value, the pointer and the mode live in the coroutine frame, so a running start needs
// nothing from the lambda that made it.
QCoro::Task<> startCapture(Controller controller, StartKind kind, RecordingMode mode)
{
    if (!controller)
        co_return;
    switch (kind) {
    case StartKind::start:
        co_await controller->start(mode);
        break;
    case StartKind::withoutPrompt:
        co_await controller->startWithoutPermissionPrompt(mode);
        break;
    case StartKind::switchMode:
        co_await controller->switchModeWithoutPermissionPrompt(mode);
        break;
    }
}

enum class Step { beginPushToTalk, endPushToTalk, stop };

QCoro::Task<> runStep(Controller controller, Step step)
{
    if (!controller)
        co_return;
    switch (step) {
    case Step::beginPushToTalk:
        co_await controller->beginPushToTalk();
        break;
    case Step::endPushToTalk:
        co_await controller->endPushToTalk();
        break;
    case Step::stop:
        co_await controller->stop();
        break;
    }
}

// Gives a synchronous operation the task type the sequencer waits for.
QCoro::Task<> nothing()
{
    co_return;
}

QCoro::Task<> loadVoiceModels(Controller controller)
{
    if (!controller)
        co_return;
    co_await controller->loadModels();
}

}  // namespace

VoiceControllerCalls::Operations VoiceControllerCalls::operationsOf(VoiceController &controller)
{
    Controller c(&controller);
    // Filled by position, so the order must match the members of Operations. The three capture
    // starts share one type: swapping them would still compile and start capture the wrong way.
    return {[c] { return askAccess(c); },
            [c](QString input, QString output) {
                if (c)
                    c->setAudioDevices(std::move(input), std::move(output));
            },
            [c](RecordingMode mode) { return startCapture(c, StartKind::start, mode); },
            [c](RecordingMode mode) { return startCapture(c, StartKind::withoutPrompt, mode); },
            [c](RecordingMode mode) { return startCapture(c, StartKind::switchMode, mode); },
            [c] { return runStep(c, Step::beginPushToTalk); },
            [c] { return runStep(c, Step::endPushToTalk); },
            [c] { return runStep(c, Step::stop); },
            [c](std::string reason) {
                if (c)
                    c->stopImmediately(std::move(reason));
            },
            [c] { return loadVoiceModels(c); }};
}

VoiceControllerCalls::VoiceControllerCalls(Operations operations, VoiceCallSequencer &sequencer)
    : m_operations(std::move(operations)), m_sequencer(sequencer)
{
}

QCoro::Task<MicrophoneAccess> VoiceControllerCalls::requestMicrophoneAccess(std::chrono::milliseconds limit)
{
    return m_sequencer.run<MicrophoneAccess>(limit, "microphone access timeout", m_operations.requestMicrophoneAccess);
}

QCoro::Task<> VoiceControllerCalls::setAudioDevices(QString inputDeviceId, QString outputDeviceId,
                                                    std::chrono::milliseconds limit)
{
    // The lambda gets a copy of the operation and not this object, which may be gone when the
    // queued call runs.
    auto select = m_operations.setAudioDevices;
    // The selection itself does not wait, but it takes its turn in the queue, so a start made
    // after it runs with these devices.
    return m_sequencer.run<void>(limit, "audio device selection timeout", [select, inputDeviceId, outputDeviceId] {
        select(inputDeviceId, outputDeviceId);
        return nothing();
    });
}

QCoro::Task<> VoiceControllerCalls::start(RecordingMode mode, std::chrono::milliseconds limit)
{
    auto start = m_operations.start;
    // With a limit of 2 s and a load of 4 s, the wait that runs out at 2 s finds the load still
    // running, waits for its end and then gives the start a fresh 2 s. A failed load is rethrown
    // to the caller and the start does not run.
    return m_sequencer.run<void>(limit, kStartCutReason, [start, mode] { return start(mode); },
                                 VoiceCallSequencer::Late::withdraw, m_operations.loadModels);
}

QCoro::Task<> VoiceControllerCalls::startWithoutPermissionPrompt(RecordingMode mode, std::chrono::milliseconds limit)
{
    auto start = m_operations.startWithoutPermissionPrompt;
    return m_sequencer.run<void>(limit, kStartCutReason, [start, mode] { return start(mode); },
                                 VoiceCallSequencer::Late::withdraw, m_operations.loadModels);
}

QCoro::Task<> VoiceControllerCalls::switchModeWithoutPermissionPrompt(RecordingMode mode,
                                                                      std::chrono::milliseconds limit)
{
    auto start = m_operations.switchModeWithoutPermissionPrompt;
    return m_sequencer.run<void>(limit, kStartCutReason, [start, mode] { return start(mode); },
                                 VoiceCallSequencer::Late::withdraw, m_operations.loadModels);
}

QCoro::Task<> VoiceControllerCalls::beginPushToTalk(std::chrono::milliseconds limit)
{
    return m_sequencer.run<void>(limit, kStartCutReason, m_operations.beginPushToTalk);
}

QCoro::Task<> VoiceControllerCalls::endPushToTalk(std::chrono::milliseconds limit)
{
    // An end still queued at its deadline is withdrawn, so the caller must follow it with a full
    // stop to close the capture.
    return m_sequencer.run<void>(limit, "push-to-talk end timeout", m_operations.endPushToTalk);
}

QCoro::Task<> VoiceControllerCalls::stop(std::chrono::milliseconds limit)
{
    return m_sequencer.run<void>(limit, "capture stop timeout", m_operations.stop, VoiceCallSequencer::Late::runLater);
}

void VoiceControllerCalls::stopImmediately(std::string reason)
{
    // Queued calls stay queued, so a start among them can still open the microphone afterwards; a
    // caller that wants it to stay closed queues a stop() as well.
    m_operations.stopImmediately(std::move(reason));
}

QCoro::Task<> VoiceControllerCalls::loadModels()
{
    // Calling an empty std::function would throw; the start wrappers may pass an empty one on
    // because the sequencer tests it.
    return m_operations.loadModels ? m_operations.loadModels() : nothing();
}
