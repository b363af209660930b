// The road from a connect request to a running live conversation: under the
// lifecycle lock, the sign-in check, the microphone preflight, the Codex context
// (at most 10 s: a hung app-server must not hold the lock, so connect goes on
// without it and says so), the session open (15 s), the event loop, voice capture,
// the introduction and the first Codex flush. Any failure after the sign-in check
// tears the attempt down as failed. Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "Live/LiveSessionConfiguration.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <string>

class AsyncFifoLock;
class LiveEventRouter;
class LiveSessionTeardown;
class SignInGate;

struct LiveConnectTiming {
    std::chrono::milliseconds microphonePreflight{5000};
    std::chrono::milliseconds codexContext{10000};
    std::chrono::milliseconds sessionOpen{15000};
    std::chrono::milliseconds voiceStep{5000};
    std::chrono::milliseconds introduction{10000};
};

class LiveConnector : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kCodexContextMissingNotice =
        "Codex did not answer within 10 seconds; connected without the Codex context.";

    struct Parts {
        LiveRoadContext context;
        AsyncFifoLock &lifecycleLock;
        SignInGate &signIn;
        LiveSessionTeardown &teardown;
        LiveEventRouter &router;
        std::string &attemptId;
        std::function<LiveSessionConfiguration(std::string_view codexPromptText)> buildConfiguration;
        std::function<void(std::chrono::milliseconds)> scheduleFlush;
        // Empty: the default proxy address.
        QUrl proxyBaseURL;
        LiveSessionOptions sessionOptions;
        LiveConnectTiming timing;
    };

    explicit LiveConnector(Parts parts, QObject *parent = nullptr);

    // Throws what the connect failed with (after the failure is shown); ignored while
    // connecting or connected.
    QCoro::Task<> connect();

private:
    QCoro::Task<> connectLocked();
    QCoro::Task<> preflightMicrophone();
    QCoro::Task<> openLiveSession(std::string token, int64_t generation, std::string attemptId);
    QCoro::Task<> startVoiceInputAfterConnect();

    Parts m_parts;
};
