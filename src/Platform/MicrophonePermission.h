// Whether the application may record. Linux has no per-application microphone permission:
// the system implementation grants access when an input device can be opened. The interface
// keeps the refusal paths of its callers reachable (tests pass their own). Main thread.
#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <string_view>

enum class RecordPermission { undetermined, granted, denied, restricted };

// "undetermined", "granted", "denied", "restricted".
std::string_view toString(RecordPermission permission);

class MicrophonePermission {
public:
    virtual ~MicrophonePermission() = default;
    // The current answer, without asking the user.
    virtual RecordPermission recordPermission() = 0;
    // Asks (when the platform would prompt); true when recording is allowed.
    virtual QCoro::Task<bool> requestRecordPermission() = 0;
};

// Granted while an input device exists and opens; denied otherwise.
std::shared_ptr<MicrophonePermission> makeSystemMicrophonePermission();
