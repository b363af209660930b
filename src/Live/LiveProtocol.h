// Spelling of the Gemini Live wire protocol as this client speaks it: message
// kinds, the members the client writes and the members it reads back. The
// format mixes snake_case and camelCase at every level; each key is exact.
#pragma once

#include <string_view>

namespace LiveProtocol {

// Outbound message kinds (the one top-level key of every client message).
inline constexpr std::string_view kSetup = "setup";
// Outbound kinds of more than one word are written in snake_case, unlike the inbound kinds below.
inline constexpr std::string_view kClientContent = "client_content";
inline constexpr std::string_view kRealtimeInput = "realtime_input";
inline constexpr std::string_view kToolResponse = "tool_response";

// Inbound message kinds (top-level keys of server messages, handled in this order).
inline constexpr std::string_view kSetupComplete = "setupComplete";
// Read before tool calls and server content, so that counts arriving in the same message as the
// end of a turn are already stored when that turn's done event is built.
inline constexpr std::string_view kUsageMetadata = "usageMetadata";
inline constexpr std::string_view kSessionResumptionUpdate = "sessionResumptionUpdate";
inline constexpr std::string_view kGoAway = "goAway";
// Ends the current response in the parser as soon as it lists at least one call.
inline constexpr std::string_view kToolCall = "toolCall";
// Handled last; it carries transcripts, model output and the flags that end a turn.
inline constexpr std::string_view kServerContent = "serverContent";

// Setup body.
inline constexpr std::string_view kModel = "model";
// Resource prefix in front of a model's bare name, with the slash included.
inline constexpr std::string_view kModelPrefix = "models/";
inline constexpr std::string_view kGenerationConfig = "generationConfig";
inline constexpr std::string_view kResponseModalities = "responseModalities";
inline constexpr std::string_view kSpeechConfig = "speechConfig";
// The keys change to snake_case from here inward, although the enclosing speechConfig is
// camelCase.
inline constexpr std::string_view kVoiceConfig = "voice_config";
inline constexpr std::string_view kPrebuiltVoiceConfig = "prebuilt_voice_config";
inline constexpr std::string_view kVoiceName = "voice_name";
inline constexpr std::string_view kThinkingConfig = "thinkingConfig";
inline constexpr std::string_view kThinkingBudget = "thinkingBudget";
inline constexpr std::string_view kThinkingLevel = "thinkingLevel";
inline constexpr std::string_view kInputAudioTranscription = "inputAudioTranscription";
inline constexpr std::string_view kOutputAudioTranscription = "outputAudioTranscription";
inline constexpr std::string_view kContextWindowCompression = "contextWindowCompression";
// Snake_case inside the camelCase contextWindowCompression, as are the two keys that follow.
inline constexpr std::string_view kTriggerTokens = "trigger_tokens";
inline constexpr std::string_view kSlidingWindow = "sliding_window";
inline constexpr std::string_view kTargetTokens = "target_tokens";
inline constexpr std::string_view kSessionResumption = "sessionResumption";
// The name under which a handle is sent; the service delivers it under kNewHandle instead.
inline constexpr std::string_view kHandle = "handle";
inline constexpr std::string_view kRealtimeInputConfig = "realtimeInputConfig";
inline constexpr std::string_view kAutomaticActivityDetection = "automatic_activity_detection";
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kActivityHandling = "activity_handling";
// A value for activity_handling, not a key; the upper-case spelling is the protocol's enum name.
inline constexpr std::string_view kStartOfActivityInterrupts = "START_OF_ACTIVITY_INTERRUPTS";
inline constexpr std::string_view kTurnCoverage = "turn_coverage";
// A value for turn_coverage, likewise an enum name.
inline constexpr std::string_view kTurnIncludesOnlyActivity = "TURN_INCLUDES_ONLY_ACTIVITY";
inline constexpr std::string_view kProactivity = "proactivity";
inline constexpr std::string_view kProactiveAudio = "proactiveAudio";
inline constexpr std::string_view kTools = "tools";
inline constexpr std::string_view kFunctionDeclarations = "functionDeclarations";
// Also read back, as the function's name inside a tool call.
inline constexpr std::string_view kName = "name";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kParameters = "parameters";
inline constexpr std::string_view kSystemInstruction = "systemInstruction";
// Also read back, as the list inside a model turn.
inline constexpr std::string_view kParts = "parts";
// Also read back, from transcriptions and from the parts of a model turn.
inline constexpr std::string_view kText = "text";
// This and the next are values listed under responseModalities, not keys.
inline constexpr std::string_view kModalityAudio = "AUDIO";
inline constexpr std::string_view kModalityText = "TEXT";

// Context size in tokens at which the service starts to compress; it has to stay above the target
// below, or compression would have nothing to remove.
inline constexpr int kContextTriggerTokens = 100000;
// Size the sliding window shrinks the context to, so compression goes from 100000 tokens down to
// about 4000.
inline constexpr int kContextTargetTokens = 4000;
inline constexpr std::string_view kDefaultVoiceName = "Puck";

// Client messages after the setup.
inline constexpr std::string_view kTurns = "turns";
inline constexpr std::string_view kRole = "role";
inline constexpr std::string_view kRoleUser = "user";
// The client writes this flag in snake_case; the server's flag of the same meaning is
// kTurnComplete in camelCase, and the two are not interchangeable.
inline constexpr std::string_view kTurnCompleteSnake = "turn_complete";
inline constexpr std::string_view kAudio = "audio";
// Shared by both directions: the parser reads it from inlineData too, together with kData.
inline constexpr std::string_view kMimeType = "mimeType";
inline constexpr std::string_view kData = "data";
// Microphone audio goes out at 16 kHz, while the audio that comes back is 24 kHz, so the two
// streams cannot share one format.
inline constexpr std::string_view kInputAudioMimeType = "audio/pcm;rate=16000";
inline constexpr std::string_view kActivityStart = "activityStart";
inline constexpr std::string_view kActivityEnd = "activityEnd";
inline constexpr std::string_view kAudioStreamEnd = "audioStreamEnd";
inline constexpr std::string_view kFunctionResponses = "functionResponses";
// In a tool response this repeats the id of the call it answers; the parser reads the same key
// from each call.
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kResponse = "response";
inline constexpr std::string_view kOutput = "output";

// Members of server messages the client reads.
inline constexpr std::string_view kResumable = "resumable";
// An empty handle is ignored and the one stored before stays in force.
inline constexpr std::string_view kNewHandle = "newHandle";
// Arrives as a number or as a duration text; the parser accepts both.
inline constexpr std::string_view kTimeLeft = "timeLeft";
inline constexpr std::string_view kFunctionCalls = "functionCalls";
inline constexpr std::string_view kArgs = "args";
// Second spelling of a call's arguments, tried only when kArgs is missing.
inline constexpr std::string_view kArguments = "arguments";
inline constexpr std::string_view kInputTranscription = "inputTranscription";
inline constexpr std::string_view kOutputTranscription = "outputTranscription";
inline constexpr std::string_view kModelTurn = "modelTurn";
inline constexpr std::string_view kInlineData = "inlineData";
// Compared with the start of the MIME type, so parameters after it do not matter:
// "audio/pcm;rate=24000" matches.
inline constexpr std::string_view kAudioMimePrefix = "audio/";
// Checked before kTurnComplete; when both are set, the turn counts as cancelled.
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kTurnComplete = "turnComplete";
inline constexpr std::string_view kGenerationComplete = "generationComplete";
inline constexpr std::string_view kPromptTokenCount = "promptTokenCount";
// Becomes outputTokens in LiveUsage.
inline constexpr std::string_view kResponseTokenCount = "responseTokenCount";
inline constexpr std::string_view kTotalTokenCount = "totalTokenCount";
// Becomes reasoningTokens in LiveUsage.
inline constexpr std::string_view kThoughtsTokenCount = "thoughtsTokenCount";

// Addresses and headers.
inline constexpr std::string_view kProxyPathPrefix = "/v1/live/google/";
// Spelled like kModel, but a URL query name rather than a JSON key.
inline constexpr std::string_view kProxyQueryKey = "model";
inline constexpr std::string_view kDirectPathPrefix = "/ws/google.ai.generativelanguage.";
// Prefix ends with a dot and suffix begins with one, so the text placed between them needs no dots
// of its own.
inline constexpr std::string_view kDirectPathSuffix = ".GenerativeService.BidiGenerateContent";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
// The trailing space belongs to the header value and separates the scheme from the token.
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kAPIKeyHeader = "x-goog-api-key";
inline constexpr std::string_view kRedactedQueryKey = "key";

// Close code sent when the client ends a socket (going away).
inline constexpr int kGoingAwayCloseCode = 1001;

}  // namespace LiveProtocol
