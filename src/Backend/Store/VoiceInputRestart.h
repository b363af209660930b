// Restarting capture when the voice mode or an audio device changes while a live session
// listens: the microphone is cut at once, then the devices are selected and capture starts in
// the new mode within one time limit.
//
// One restart counts at a time: a newer change supersedes an older restart, which then issues
// no further step and, should it fail later, neither cuts the microphone (the newer restart may
// have opened it) nor reports anything. The newest restart's real failure is made visible: the
// microphone shows as muted (unmuting starts capture again) and the conversation says why; the
// live session stays connected.
//
// Main thread.
#pragma once

#include "Backend/Voice/VoiceTypes.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class ActivityViewState;
class ConnectionViewState;
class ConversationViewState;
class LiveGeneration;
class SettingsViewState;
struct AppConfiguration;
struct PushToTalkFlags;

class VoiceInputRestart : public QObject {
    Q_OBJECT

public:
    // The voice controller as a restart uses it (the store passes its ordered, raced calls).
    struct Steps {
        // Cuts the microphone now.
        std::function<void(std::string reason)> cut;
        // "__system_default__" stands for the default device; throws at the limit.
        std::function<QCoro::Task<>(QString inputId, QString outputId, std::chrono::milliseconds limit)> selectDevices;
        std::function<QCoro::Task<>(RecordingMode mode, std::chrono::milliseconds limit)> switchMode;
        // A full stop after whatever call still runs (a switch abandoned at its limit may open
        // the microphone later).
        std::function<QCoro::Task<>()> stop;
        // The voice models' one-time load, awaited before the limit starts. Empty: nothing to wait for.
        std::function<QCoro::Task<>()> loadModels;
    };

    struct Parts {
        const ConnectionViewState &connection;
        ActivityViewState &activity;
        ConversationViewState &conversation;
        const LiveGeneration &generation;
        PushToTalkFlags &pushToTalk;
        const SettingsViewState &settings;
        const AppConfiguration &configuration;
        LiveTraceRecorderPtr trace;
        Steps steps;
        // For the device selection and the mode switch together.
        std::chrono::milliseconds limit{5000};
    };

    explicit VoiceInputRestart(Parts parts, QObject *parent = nullptr);

    // Only while connected and not muted: starts a restart that supersedes any earlier one.
    void restartVoiceInputIfNeeded();

signals:
    // A restart ended (done, superseded or failed); tests wait on it.
    void restartEnded();

private:
    static QCoro::Task<> run(QPointer<VoiceInputRestart> self, uint64_t restart, int64_t generation);
    static QCoro::Task<> stopAfterFailure(std::function<QCoro::Task<>()> stop);
    // Still the newest restart, in the live session it started in, and not muted since.
    bool stillWanted(uint64_t restart, int64_t generation) const;
    void traceWithThread(LiveTraceLevel level, std::string_view message, TraceMetadata metadata) const;

    Parts m_parts;
    uint64_t m_latest = 0;
};
