// What the tool service's reads of a session's unread progress must know of each
// other, per session:
// - Holds: while a send waits for the first progress of the turn it started, the
//   progress pump of that session leaves the unread lines to it (both read the same
//   unread lines, and the pump, woken at once by the change, would otherwise always
//   take them first) and notes that it skipped a change, so the send can fetch what
//   it did not gather. Keyed by session, not by pump: a session re-opened during a
//   send gets a new pump that must hold off too.
// - Echoes: a line the client sent as a progress event (an interrupt, an approval
//   answer) is also a history line that the next unread read returns; it was passed
//   on once already and is dropped from that read.
// Main thread, like the tool service and its pumps.
#pragma once

#include "Codex/CodexRecords.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

class CodexPumpHolds {
public:
    void begin(const std::string &sessionId) { ++m_holds[sessionId].count; }
    // Ends one hold; true when it was the last and the pump skipped a change meanwhile.
    bool end(const std::string &sessionId);
    // Called by the pump for a change of the session: true when it must leave the lines alone.
    bool skip(const std::string &sessionId);

    // The lines of a progress event that was passed on as it came.
    void notePassedOn(const CodexSessionEvent &event);
    // An unread read without the lines already passed on (each dropped once); none when nothing is left.
    // The session's noted lines are forgotten: an echo comes with the next read or not at all.
    std::optional<CodexSessionEvent> withoutEchoes(std::optional<CodexSessionEvent> unread);
    void forget(const std::string &sessionId) { m_echoes.erase(sessionId); }

private:
    struct Hold {
        int count = 0;
        bool skipped = false;
    };
    std::map<std::string, Hold> m_holds;
    std::map<std::string, std::vector<std::string>> m_echoes;
};
