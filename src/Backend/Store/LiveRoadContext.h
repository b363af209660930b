// What the flows of a live conversation share: the store's observable states, the
// session field and its generation, the background tasks, the services and the
// failure entry. Built once by the store; every member refers into the store, which
// outlives its collaborators. Main thread only.
#pragma once

#include "Backend/Store/LiveSender.h"
#include "Live/GeminiLiveSession.h"
#include "Trace/LiveTrace.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

class ActivityStateMachine;
class ActivityViewState;
class CodexAppToolService;
class ConnectionViewState;
class ConversationViewState;
class LiveGeneration;
class MediaController;
class SettingsViewState;
class VoiceControllerCalls;
struct AppConfiguration;
struct PushToTalkFlags;
struct StoreTasks;

struct LiveRoadContext {
    using Session = std::shared_ptr<GeminiLiveSession>;

    ConnectionViewState &connection;
    ActivityViewState &activity;
    ConversationViewState &conversation;
    const SettingsViewState &settings;
    const AppConfiguration &appConfiguration;
    LiveGeneration &generation;
    Session &session;
    StoreTasks &tasks;
    PushToTalkFlags &pushToTalk;
    ActivityStateMachine &activityMachine;
    MediaController &media;
    VoiceControllerCalls &voice;
    LiveSender &sender;
    std::shared_ptr<CodexAppToolService> codexService;
    LiveTraceRecorderPtr trace;
    // Takes the lifecycle lock and tears the session down as failed(short, detail).
    std::function<QCoro::Task<>(std::string shortText, std::string detail)> failLiveSession;

    // Connected, in this generation, on this very session object.
    bool isCurrent(const GeminiLiveSession *candidate, int64_t candidateGeneration) const;
    void traceRecord(LiveTraceLevel level, std::string_view category, std::string_view message,
                     TraceMetadata metadata = {}) const;
    void traceWithThread(LiveTraceLevel level, std::string_view category, std::string_view message,
                         TraceMetadata metadata = {}) const;
};

// Whole milliseconds of a duration, halves away from zero.
int64_t wholeMilliseconds(std::chrono::steady_clock::duration duration);
