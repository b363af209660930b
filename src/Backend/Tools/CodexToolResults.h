// Building blocks of the Codex tool result objects shared by the service's
// source files: error messages and types, progress event objects, merging.
// Pure functions; thread-safe.
#pragma once

#include "Codex/CodexRecords.h"
#include "JSON/JSONValue.h"

#include <exception>
#include <string>

namespace CodexToolResults {

// The error's own description: a CodexToolError's message, else what(), else "Unknown error".
std::string errorMessage(std::exception_ptr error);
// "invalid_arguments" ... for CodexToolError; otherwise the name of the error's dynamic type.
std::string errorType(std::exception_ptr error);
// True only for CodexToolError appServerUnavailable.
bool isFatal(std::exception_ptr error);
bool isSessionNotRunning(std::exception_ptr error);

// "session_id", "line", "is_important", "kind".
JSONValue progressEventObject(const CodexSessionEvent &event);
// Copies the keys of source (when it is an object) into target, replacing equal keys.
void mergeInto(JSONValue::Object &target, const JSONValue &source);
JSONValue::Object objectCopy(const JSONValue &value);

}  // namespace CodexToolResults
