/*
 * Assembles what a connect sends to the model: buildSessionConfiguration() combines the chosen
 * model name, the instructions text, the tools and the voice, while introPrompt() picks the first
 * request made afterwards. Nothing here keeps state, so the results depend on the arguments, apart
 * from the liveModelName() overload that reads the developer environment.
 */
#include "Backend/Store/LiveSessionSetup.h"

#include "Backend/Store/DeveloperEnvironment.h"
#include "Backend/Store/LiveToolSchema.h"

#include <QString>

namespace {

// The text ends in an open sentence with a trailing space, and instructions() appends the language
// name directly to it; anything added after that last line would break the sentence. The tool
// names used here have to match those declared to the model through LiveToolSchema, or it would be
// told to call tools it does not have.
constexpr std::string_view kPersona =
    "## Persona\n"
    "\n"
    "You are a Codex language assistant. Use Codex tools to ask questions, assign tasks, or check Codex status. "
    "When Codex runs long tasks, it reports progress periodically.\n"
    "\n"
    "## Conversation Rules\n"
    "\n"
    "- Keep responses concise; avoid verbosity.\n"
    "- Speak naturally, not like a robot. Be human.\n"
    "- When users ask questions, speak as Codex yourself. Do not mention \"Codex\"; answer directly and report "
    "progress.\n"
    "- Never say tool names such as codex_send_message to the user. Tool names are internal; use the tool instead.\n"
    "- When the user interrupts, stop your current response and follow the newest user request.\n"
    "- Do not mention hidden tools, internal session routing, or implementation details.\n"
    "\n"
    "## Examples\n"
    "\n"
    "### Standard Workflow\n"
    "\n"
    "1. User asks a question or assigns a task.\n"
    "2. Tool: codex_send_message - send the question or task to Codex.\n"
    "3. Result: Codex responds that the task started or completed.\n"
    "4. You respond briefly, for example: \"I've completed the task.\" or \"I'm working on it.\"\n"
    "\n"
    "### Execution Progress\n"
    "\n"
    "1. Codex updates arrive, such as called tools or produced results.\n"
    "2. Briefly describe meaningful progress, for example: \"I'm checking the files and running the relevant "
    "tests.\"\n"
    "\n"
    "### Approval Required\n"
    "\n"
    "1. Codex updates say permission requires user approval.\n"
    "2. Ask clearly and briefly, for example: \"I need to do this action; please approve.\"\n"
    "3. If the user approves or rejects, use codex_respond_approval.\n"
    "4. Continue based on the tool result.\n"
    "\n"
    "## Session Management\n"
    "\n"
    "Codex works on projects within sessions. A session is Codex's context and keeps history.\n"
    "- When the user has not specified a project or session, work in the default session.\n"
    "- Use codex_list_session to list all available session folders and recent sessions.\n"
    "- Use codex_new_session when the user asks to switch to a new project or folder.\n"
    "- Use codex_open_session when the user asks to open a specific existing session.\n"
    "\n"
    "Language:\n"
    "RESPOND IN ";

// Both introductions open with the same wording and differ in the sessions they ask the model to
// describe.
constexpr std::string_view kIntroCurrentSession =
    "Introduce yourself briefly as Codex. Do not mention Gemini or internal tool mechanics.\n"
    "Then describe the current sessions, and ask user what they want to do.";
constexpr std::string_view kIntroRecentSessions =
    "Introduce yourself briefly as Codex. Do not mention Gemini or internal tool mechanics.\n"
    "Then describe the recent sessions, and ask which one the user wants to work on.";

}  // namespace

namespace LiveSessionSetup {

std::string_view personaText()
{
    return kPersona;
}

// With "German" the persona ends "RESPOND IN German. YOU MUST RESPOND UNMISTAKABLY IN German.",
// followed by a blank line and the Codex context. An empty context leaves the text ending at that
// blank line, so a connect without Codex still gets complete instructions.
std::string instructions(std::string_view languageName, std::string_view codexPromptText)
{
    std::string text(kPersona);
    text += languageName;
    text += ". YOU MUST RESPOND UNMISTAKABLY IN ";
    text += languageName;
    text += ".\n\n";
    text += codexPromptText;
    return text;
}

// The lookup is a parameter, so the order of precedence can be exercised without real ".env"
// files.
std::string liveModelName(std::string_view settingsModelName, const EnvLookup &envLookup)
{
    const QString trimmed = QString::fromUtf8(settingsModelName.data(), qsizetype(settingsModelName.size())).trimmed();
    // A name of nothing but spaces counts as unset: "  " falls through to the lookup, while "
    // my-model " is used as "my-model".
    if (!trimmed.isEmpty())
        return trimmed.toStdString();
    // An empty lookup function is allowed and leads straight to the default, as does a lookup that
    // finds no MODEL.
    if (envLookup) {
        if (std::optional<std::string> model = envLookup("MODEL"))
            return *model;
    }
    return std::string(kDefaultModel);
}

std::string liveModelName(std::string_view settingsModelName)
{
    return liveModelName(settingsModelName, [](std::string_view key) { return DeveloperEnvironment::value(key); });
}

// Takes the model name as already resolved; liveModelName() is not called here, so the caller has
// to do it first.
LiveSessionConfiguration buildSessionConfiguration(std::string model, const AppConfiguration &configuration,
                                                   std::string_view codexPromptText)
{
    LiveSessionConfiguration out;
    out.model = std::move(model);
    out.instructions = instructions(configuration.languageName, codexPromptText);
    // Audio is the one output modality requested, so what the model says in words reaches the
    // conversation log through transcript events.
    out.outputModalities = {LiveOutputModality::audio};
    // The voice the user hears is chosen by "gemini_voice_name"; this one stays puck.
    out.audio = LiveAudioConfiguration{LiveAudioFormat::pcm16,        LiveAudioFormat::pcm16, LiveVoice::puck,
                                       LiveNoiseReduction::nearField, std::nullopt,           std::nullopt};
    out.tools = LiveToolSchema::liveTools();
    out.toolChoice = LiveToolChoice::autoChoice();
    // The voice name travels as metadata because the audio configuration above takes a fixed
    // LiveVoice value, not the configured name.
    out.metadata = {{"gemini_voice_name", configuration.voiceName}};
    return out;
}

// The views point to string constants, so they stay valid for the life of the program.
std::string_view introPrompt(bool hasCurrentSession)
{
    return hasCurrentSession ? kIntroCurrentSession : kIntroRecentSessions;
}

}  // namespace LiveSessionSetup
