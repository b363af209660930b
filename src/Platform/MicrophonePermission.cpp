/*
 * Derives the permission from whether a default audio input exists; the request path reuses the
 * plain query, so both apply one rule.
 */
#include "Platform/MicrophonePermission.h"

#include <QAudioDevice>
#include <QMediaDevices>

std::string_view toString(RecordPermission permission)
{
    switch (permission) {
    case RecordPermission::undetermined:
        return "undetermined";
    case RecordPermission::granted:
        return "granted";
    case RecordPermission::denied:
        return "denied";
    case RecordPermission::restricted:
        return "restricted";
    }
    // Reached only by a value outside the enumeration, such as a cast integer.
    return "restricted";
}

namespace {

// No per-application permission exists on the Linux desktop: recording is possible exactly when
// the sound server offers an input device.
class SystemMicrophonePermission final : public MicrophonePermission {
public:
    RecordPermission recordPermission() override
    {
        // Looked up on every call, so a device plugged in or removed changes the next answer.
        const QAudioDevice input = QMediaDevices::defaultAudioInput();
        return input.isNull() ? RecordPermission::denied : RecordPermission::granted;
    }
    // Nothing is awaited, since there is no prompt to show.
    QCoro::Task<bool> requestRecordPermission() override { co_return recordPermission() == RecordPermission::granted; }
};

}  // namespace

std::shared_ptr<MicrophonePermission> makeSystemMicrophonePermission()
{
    return std::make_shared<SystemMicrophonePermission>();
}
