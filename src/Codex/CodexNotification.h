// One notification of the app-server, parsed from its method and params.
#pragma once

#include "JSON/JSONValue.h"

#include <optional>
#include <string>
#include <variant>

struct CodexNotification {
    struct ThreadStatusChanged {
        std::optional<std::string> threadId;
        std::optional<JSONValue> status;
    };
    struct TurnStarted {
        std::string threadId;  // empty when the params had none
        // Read from the "id" of the params' "turn" object; empty when either is missing.
        std::optional<std::string> turnId;
    };
    struct TurnCompleted {
        std::string threadId;
        JSONValue params;
    };
    struct ItemStarted {
        std::optional<std::string> threadId;
        // Copied as it came, without a check that it is an object.
        std::optional<JSONValue> item;
    };
    struct ItemCompleted {
        std::optional<std::string> threadId;
        std::optional<JSONValue> item;
    };
    struct Unknown {
        std::string method;
        JSONValue params;
    };

    // Exactly one alternative is held, chosen by the method alone, so an alternative's members may
    // be empty even for a known method.
    std::variant<ThreadStatusChanged, TurnStarted, TurnCompleted, ItemStarted, ItemCompleted, Unknown> value;

    static CodexNotification parse(const std::string &method, const JSONValue &params);
};
