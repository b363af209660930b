// The text of any error as the conversation, the connection state and the trace may
// show it: its description with every "key=" value replaced. Pure functions; any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

// The error's description (what()) with key values redacted; "unknown error" for a
// non-standard exception or none.
std::string redactedErrorDescription(const std::exception_ptr &error);
std::string redactedErrorDescription(const std::exception &error);

// Replaces "key=" followed by the longest run of characters other than "&", "}", a quote
// or white space (Unicode spaces and line breaks included) with "key=<redacted>".
// Case-sensitive, left to right; "key=" with nothing after it stays as it is.
std::string redactKeyValues(std::string_view text);
