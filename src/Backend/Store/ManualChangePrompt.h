// Telling the voice model about a change the user made in the window (another Codex session,
// the permission profile, the model settings) with a fixed text turn, after a reply in
// progress has been cut. The text goes out only while the live session and generation it was
// built for are still current; a failed send ends the live session with the case's short text.
// Main thread.
#pragma once

#include "Backend/Store/LiveRoadContext.h"
#include "Async/Cancellation.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>

class ManualChangePrompt : public QObject {
    Q_OBJECT

public:
    enum class Kind { sessionSwitch, permission, model };

    // interrupt: stops a reply in progress before the store sends text of its own (the reason).
    ManualChangePrompt(LiveRoadContext context, std::function<void(const std::string &reason)> interrupt,
                       QObject *parent = nullptr);

    // Sends text for the generation it was built in; never fails to the caller.
    QCoro::Task<> send(Kind kind, std::string text, int64_t generation, CancellationToken token = {});

signals:
    // A prompt went out (tests wait on it).
    void sent();

private:
    LiveRoadContext m_context;
    std::function<void(const std::string &)> m_interrupt;
};
