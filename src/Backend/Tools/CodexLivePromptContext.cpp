#include "Backend/Tools/CodexLivePromptContext.h"

#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexText.h"

#include <vector>

std::string CodexLivePromptContext::promptText() const
{
    std::vector<std::string> lines{"Recent Sessions:",
                                   recentSessions.empty() ? "No Codex sessions found." : recentSessions};
    // An absent and an empty current session are treated alike, so the heading never stands
    // without text. The empty entry pushed first becomes a blank line: recent text "A" and current
    // text "B" give "Recent Sessions:\nA\n\nCurrent Session:\nB".
    if (currentSession && !currentSession->empty()) {
        lines.emplace_back();
        lines.emplace_back("Current Session:");
        lines.push_back(*currentSession);
    }
    return CodexText::join(lines, "\n");
}

std::string codexToolInstructions()
{
    // Only a comma ends a line of the result; neighbouring literals without one merge, so each
    // piece needs its own trailing space. Tool names and permission values are plain text here and
    // must be kept in step by hand.
    return CodexText::join(
        {
            "Torvane is the local stateful bridge to Codex sessions and progress updates.",
            "Gemini-visible tools are limited to codex_list_session, codex_new_session, codex_open_session, "
            "codex_send_message, codex_interrupt, codex_get_history, codex_respond_approval, codex_set_permission, and "
            "codex_set_model.",
            "Speak as the Codex language assistant. Keep responses concise, natural, and user-facing.",
            "Use Codex tools to ask questions, assign tasks, or check Codex status. Do not mention hidden tools, "
            "internal "
            "session routing, or implementation details.",
            "Use codex_list_session to list session folders and recent sessions. Use codex_new_session to create a "
            "session "
            "in a local folder and send its first task. Use codex_open_session to open an existing session by id.",
            "Use codex_get_history for current session details and unified item history. Use codex_respond_approval to "
            "approve or reject a waitingOnApproval request. Use codex_set_permission to set default, auto_review, or "
            "full_access permission for future new Codex turns.",
            "Use codex_set_model to list available Codex models or set the model, reasoning effort, and fast mode for "
            "future new Codex turns.",
            "If a tool result says [codex is running, wait for Codex progress updates], briefly tell the user work is "
            "in "
            "progress and wait for Codex notifications before giving a final answer.",
            "codex_send_message can use abort=true to interrupt a running Codex turn and send the message as a new "
            "turn.",
        },
        "\n");
}
