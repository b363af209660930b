// The store operations the Codex session card and its picker start. The application fills them
// in from the store; a test records the calls. Main thread.
#pragma once

#include "Backend/Store/ChatMessage.h"
#include "Backend/Store/CodexSessionPanelState.h"
#include "JSON/JSONValue.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <string>

struct SessionCardActions {
    std::function<QCoro::Task<>()> refreshRecentSessions;
    std::function<QCoro::Task<>(CodexSessionPanelState::RecentFolder)> createTemporaryCodexSession;
    std::function<QCoro::Task<>(CodexSessionPanelState::RecentSession)> selectCodexSession;
    std::function<QCoro::Task<>(CodexReasoningEffort)> setCodexReasoning;
    // A one-entry patch: {"model": id} or {"fast_mode": flag}.
    std::function<QCoro::Task<>(JSONValue::Object)> updateCodexModelSettings;
    std::function<QCoro::Task<>()> refreshCodexModels;
    std::function<QCoro::Task<>(CodexSessionPanelState::PermissionProfile)> setCodexPermission;
    // Resumes the session in the codex command line; throws an exception with a readable message.
    std::function<void(const std::string &sessionId, const std::string &sessionPath)> openSessionInCLI;
    std::function<void(ChatMessage::Kind, std::string)> appendMessage;
};
