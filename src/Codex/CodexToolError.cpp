/*
 * Builds the error's shown message once, at construction, from its kind and text, so what() can
 * return a pointer into stored memory without allocating.
 */
#include "Codex/CodexToolError.h"

namespace {

std::string describe(CodexToolError::Kind kind, const std::string &text)
{
    switch (kind) {
    case CodexToolError::Kind::invalidArguments:
    case CodexToolError::Kind::appServerUnavailable:
        return text;
    case CodexToolError::Kind::noActiveSession:
        return "No active Codex session. Use codex_list_session, codex_new_session, or codex_open_session first.";
    case CodexToolError::Kind::sessionNotRunning:
        return "The active Codex session is not running.";
    case CodexToolError::Kind::noMatchingApproval:
        return "No matching pending Codex approval request.";
    }
    return text;
}

}  // namespace

// The members are initialised in their declared order; m_message must stay declared after m_kind
// and m_text, which describe reads.
CodexToolError::CodexToolError(Kind kind, std::string text)
    : m_kind(kind), m_text(std::move(text)), m_message(describe(m_kind, m_text))
{
}
