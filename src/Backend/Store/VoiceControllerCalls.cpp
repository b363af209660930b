#include "Backend/Store/VoiceControllerCalls.h"

#include "Backend/Store/VoiceCallSequencer.h"
#include "Backend/Voice/VoiceController.h"

namespace {

using Controller = QPointer<VoiceController>;

// A controller gone with the store leaves nothing to do; each call reads it afresh.
QCoro::Task<MicrophoneAccess> askAccess(Controller controller)
{
    if (!controller)
        co_return MicrophoneAccess::denied;
    MicrophoneAccess access = co_await controller->requestMicrophoneAccess();
    co_return access;
}

QCoro::Task<> selectDevices(Controller controller, QString input, QString output)
{
    if (controller)
        controller->setAudioDevices(std::move(input), std::move(output));
    co_return;
}

enum class StartKind { start, withoutPrompt, switchMode };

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

}  // namespace

VoiceControllerCalls::VoiceControllerCalls(VoiceController &controller, VoiceCallSequencer &sequencer)
    : m_controller(&controller), m_sequencer(sequencer)
{
}

QCoro::Task<MicrophoneAccess> VoiceControllerCalls::requestMicrophoneAccess(std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<MicrophoneAccess>(limit, "microphone access timeout",
                                             [controller] { return askAccess(controller); });
}

QCoro::Task<> VoiceControllerCalls::setAudioDevices(QString inputDeviceId, QString outputDeviceId,
                                                    std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, "audio device selection timeout", [controller, inputDeviceId, outputDeviceId] {
        return selectDevices(controller, inputDeviceId, outputDeviceId);
    });
}

QCoro::Task<> VoiceControllerCalls::start(RecordingMode mode, std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, kStartCutReason,
                                 [controller, mode] { return startCapture(controller, StartKind::start, mode); });
}

QCoro::Task<> VoiceControllerCalls::startWithoutPermissionPrompt(RecordingMode mode, std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, kStartCutReason, [controller, mode] {
        return startCapture(controller, StartKind::withoutPrompt, mode);
    });
}

QCoro::Task<> VoiceControllerCalls::switchModeWithoutPermissionPrompt(RecordingMode mode,
                                                                      std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, kStartCutReason,
                                 [controller, mode] { return startCapture(controller, StartKind::switchMode, mode); });
}

QCoro::Task<> VoiceControllerCalls::beginPushToTalk(std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, kStartCutReason,
                                 [controller] { return runStep(controller, Step::beginPushToTalk); });
}

QCoro::Task<> VoiceControllerCalls::endPushToTalk(std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, "push-to-talk end timeout",
                                 [controller] { return runStep(controller, Step::endPushToTalk); });
}

QCoro::Task<> VoiceControllerCalls::stop(std::chrono::milliseconds limit)
{
    Controller controller = m_controller;
    return m_sequencer.run<void>(limit, "capture stop timeout",
                                 [controller] { return runStep(controller, Step::stop); });
}

void VoiceControllerCalls::stopImmediately(std::string reason)
{
    if (m_controller)
        m_controller->stopImmediately(std::move(reason));
}
