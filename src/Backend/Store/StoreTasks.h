// The store's background tasks that a teardown or a replacement cancels. QCoro tasks
// cannot be stopped from outside, so each slot holds the cancellation source of the
// task it runs now: replace() cancels the old task and hands out the new one's token.
// Main thread only.
#pragma once

#include "Async/Cancellation.h"

#include <map>
#include <string>

class CancellableTaskSlot {
public:
    ~CancellableTaskSlot() { cancel(); }
    CancellationToken replace()
    {
        cancel();
        m_source = CancellationSource();
        return m_source.token();
    }
    void cancel() const { m_source.cancel(); }
    bool isCancelled() const { return m_source.isCancelled(); }

private:
    CancellationSource m_source;
};

struct StoreTasks {
    CancellableTaskSlot sessionEvents;  // the live event loop
    CancellableTaskSlot codexFlush;  // the pending Codex notification flush
    CancellableTaskSlot codexPoll;  // the Codex panel poll (kept across teardowns)
    CancellableTaskSlot manualSessionSwitchPrompt;  // telling the model of a session picked in the window
    // Per live tool call id: the task, its token id and the conversation entry it writes.
    std::map<std::string, CancellationSource> liveToolTasks;
    std::map<std::string, std::string> liveToolTaskTokens;
    std::map<std::string, std::string> pendingToolMessages;

    void cancelToolTasks()
    {
        for (auto &[callId, source] : liveToolTasks)
            source.cancel();
        liveToolTasks.clear();
        liveToolTaskTokens.clear();
        pendingToolMessages.clear();
    }
};

// The three push-to-talk flags; cleared by every teardown and voice restart.
struct PushToTalkFlags {
    bool engaged = false;
    bool startInProgress = false;
    bool armed = false;
    void clear() { engaged = startInProgress = armed = false; }
};
