// Names of the codex app-server's methods, notifications and server requests
// that the client sends, handles or answers.
#pragma once

#include <array>
#include <string_view>

namespace CodexMethod {
// Requests sent by the client.
inline constexpr std::string_view initialize = "initialize";
inline constexpr std::string_view threadList = "thread/list";
inline constexpr std::string_view threadStart = "thread/start";
inline constexpr std::string_view threadNameSet = "thread/name/set";
inline constexpr std::string_view threadResume = "thread/resume";
inline constexpr std::string_view threadRead = "thread/read";
inline constexpr std::string_view threadUnsubscribe = "thread/unsubscribe";
inline constexpr std::string_view turnStart = "turn/start";
inline constexpr std::string_view turnSteer = "turn/steer";
inline constexpr std::string_view turnInterrupt = "turn/interrupt";
inline constexpr std::string_view modelList = "model/list";
}  // namespace CodexMethod

namespace CodexNotificationName {
// Sent by the client once, after "initialize".
inline constexpr std::string_view initialized = "initialized";
// Handled by the client; every other notification is ignored.
inline constexpr std::string_view threadStatusChanged = "thread/status/changed";
inline constexpr std::string_view turnStarted = "turn/started";
inline constexpr std::string_view turnCompleted = "turn/completed";
inline constexpr std::string_view itemStarted = "item/started";
inline constexpr std::string_view itemCompleted = "item/completed";
}  // namespace CodexNotificationName

namespace CodexServerRequest {
inline constexpr std::string_view commandExecutionApproval = "item/commandExecution/requestApproval";
inline constexpr std::string_view fileChangeApproval = "item/fileChange/requestApproval";
inline constexpr std::string_view permissionsApproval = "item/permissions/requestApproval";
// The approval requests, in this order; every other server request is refused with -32601.
inline constexpr std::array<std::string_view, 3> approvalMethods = {commandExecutionApproval, fileChangeApproval,
                                                                    permissionsApproval};
}  // namespace CodexServerRequest
