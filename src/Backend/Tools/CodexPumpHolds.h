// Sessions whose progress a send is gathering itself right now. While a send waits for
// the first progress of the turn it started, the progress pump of that session leaves
// the unread lines to it (both read the same unread lines, and the pump, woken at once
// by the change, would otherwise always take them first) and notes that it skipped a
// change, so the send can fetch what it did not gather. Keyed by session, not by pump:
// a session re-opened during a send gets a new pump that must hold off too.
// Main thread, like the tool service and its pumps.
#pragma once

#include <map>
#include <string>

class CodexPumpHolds {
public:
    void begin(const std::string &sessionId) { ++m_holds[sessionId].count; }
    // Ends one hold; true when it was the last and the pump skipped a change meanwhile.
    bool end(const std::string &sessionId)
    {
        auto it = m_holds.find(sessionId);
        if (it == m_holds.end() || --it->second.count > 0)
            return false;
        const bool skipped = it->second.skipped;
        m_holds.erase(it);
        return skipped;
    }
    // Called by the pump for a change of the session: true when it must leave the lines alone.
    bool skip(const std::string &sessionId)
    {
        auto it = m_holds.find(sessionId);
        if (it == m_holds.end())
            return false;
        it->second.skipped = true;
        return true;
    }

private:
    struct Hold {
        int count = 0;
        bool skipped = false;
    };
    std::map<std::string, Hold> m_holds;
};
