// The text forms of any error a live session meets, for traces and for the
// reconnect time-out's message. Credentials in "key=" parameters are redacted.
#pragma once

#include <exception>
#include <string>

struct LiveErrorDescription {
    // Full descriptive text: a LiveSessionError's case (and quoted text), or
    // Error Domain=<domain> Code=<code> "<description>" for other errors.
    std::string text;
    std::string domain;
    int code = 0;
    std::string description;
};

LiveErrorDescription describeLiveError(std::exception_ptr error);
