// What a connect asks of the live session: the model (with the developer ".env"
// override), the instructions (persona, response-language demand, Codex context),
// audio output, the nine Codex tools and the voice; and the introduction request
// sent once the session is up. Pure functions; any thread.
#pragma once

#include "Backend/Store/AppConfiguration.h"
#include "Live/LiveSessionConfiguration.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace LiveSessionSetup {

inline constexpr std::string_view kDefaultModel = "gemini-3.1-flash-live-preview";

// The fixed persona; its last line "RESPOND IN " is completed by the language name.
std::string_view personaText();
// persona + language + ". YOU MUST RESPOND UNMISTAKABLY IN " + language + ".\n\n" + Codex context.
std::string instructions(std::string_view languageName, std::string_view codexPromptText);

using EnvLookup = std::function<std::optional<std::string>(std::string_view key)>;
// The settings' model name trimmed; when that is empty, MODEL from the ".env" files; else the default.
std::string liveModelName(std::string_view settingsModelName, const EnvLookup &envLookup);
std::string liveModelName(std::string_view settingsModelName);

LiveSessionConfiguration buildSessionConfiguration(std::string model, const AppConfiguration &configuration,
                                                   std::string_view codexPromptText);

// The user text turn that asks the model to introduce itself: the current-session variant when a
// Codex session is active, else the recent-sessions variant.
std::string_view introPrompt(bool hasCurrentSession);

}  // namespace LiveSessionSetup
