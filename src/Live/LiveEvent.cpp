/*
 * Names, inspects and hashes one live event, in each case by branching on which alternative its
 * variant holds. The trace name comes from a table indexed by the variant's position, while the
 * response id and the hash come from visitors that pick a branch at compile time. The hash of an
 * event mixes in the case position first and then the members of that case, and it reaches the
 * hashes of usage and function call for the nested values. Equal values must hash alike, so a
 * member added to a type has to be considered here as well.
 */
#include "Live/LiveEvent.h"

#include "Live/LiveHashing.h"

#include <QHashFunctions>

std::string LiveEvent::traceType() const
{
    // Entries follow the order of the alternatives in Value, since the variant's index selects the
    // name.
    static constexpr const char *names[] = {
        "session.created",
        "session.resumption.updated",
        "session.go_away",
        "error",
        "response.created",
        "response.interrupted",
        "response.done",
        "conversation.item.input_audio_transcription.delta",
        "conversation.item.input_audio_transcription.completed",
        "response.output_text.delta",
        "response.output_audio.delta",
        "response.output_audio_transcript.delta",
        "response.output_audio_transcript.done",
        "response.function_call_arguments.done",
    };
    // Catches a case added without a name, or the reverse, but not two entries in the wrong order.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    return names[m_value.index()];
}

std::optional<std::string> LiveEvent::responseId() const
{
    // The cases name their id differently, so each group has its own branch; a case that falls to
    // the last branch reports no id.
    return std::visit(
        [](const auto &e) -> std::optional<std::string> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ResponseStarted>)
                return e.id;
            else if constexpr (std::is_same_v<T, ResponseInterrupted> || std::is_same_v<T, ResponseDone> ||
                               std::is_same_v<T, OutputTextDelta> || std::is_same_v<T, OutputAudioDelta> ||
                               std::is_same_v<T, AudioTranscriptDelta> || std::is_same_v<T, AudioTranscriptDone>)
                return e.responseId;
            else if constexpr (std::is_same_v<T, FunctionCall>)
                return e.call.responseId;
            else
                return std::nullopt;
        },
        m_value);
}

size_t liveHash(const LiveUsage &value)
{
    // Mixing depends on order, so the same counts in different members give different seeds: 3 in
    // and 5 out is not mixed like 5 in and 3 out.
    size_t seed = 0;
    LiveHashing::combineValue(seed, value.inputTokens);
    LiveHashing::combineValue(seed, value.outputTokens);
    LiveHashing::combineValue(seed, value.totalTokens);
    LiveHashing::combineValue(seed, value.reasoningTokens);
    return seed;
}

size_t liveHash(const LiveFunctionCall &value)
{
    size_t seed = 0;
    // Both ids may be absent, and the presence mark keeps an absent id apart from an empty one.
    LiveHashing::combineOptional(seed, value.responseId);
    LiveHashing::combineOptional(seed, value.itemId);
    LiveHashing::combineValue(seed, value.callId);
    LiveHashing::combineValue(seed, value.name);
    LiveHashing::combineValue(seed, value.arguments);
    return seed;
}

size_t liveHash(const LiveEvent &value)
{
    size_t seed = 0;
    // Separates cases with the same members: an input transcript delta and an input transcript
    // done, both with text "hi", start from different seeds. SessionCreated has no members, so
    // this is its whole hash.
    LiveHashing::combine(seed, value.caseIndex());
    std::visit(
        [&seed](const auto &e) {
            using T = std::decay_t<decltype(e)>;
            using LE = LiveEvent;
            if constexpr (std::is_same_v<T, LE::SessionResumptionUpdated>)
                LiveHashing::combineValue(seed, e.handle);
            else if constexpr (std::is_same_v<T, LE::GoAway>) {
                // Presence is mixed in first, so a missing time and a time of 0 seconds take
                // different paths.
                LiveHashing::combine(seed, e.timeLeft ? 1 : 0);
                if (e.timeLeft)
                    LiveHashing::combine(seed, LiveHashing::hashDouble(*e.timeLeft));
            } else if constexpr (std::is_same_v<T, LE::Error>)
                LiveHashing::combineValue(seed, e.message);
            else if constexpr (std::is_same_v<T, LE::ResponseStarted>)
                LiveHashing::combineValue(seed, e.id);
            else if constexpr (std::is_same_v<T, LE::ResponseInterrupted>)
                LiveHashing::combineValue(seed, e.responseId);
            else if constexpr (std::is_same_v<T, LE::ResponseDone>) {
                LiveHashing::combineValue(seed, e.responseId);
                LiveHashing::combineValue(seed, e.status);
                // Goes through std::hash<LiveUsage>, which the header specialises to call the
                // usage overload above.
                LiveHashing::combineOptional(seed, e.usage);
            } else if constexpr (std::is_same_v<T, LE::InputTranscriptDelta> ||
                                 std::is_same_v<T, LE::InputTranscriptDone>)
                LiveHashing::combineValue(seed, e.text);
            else if constexpr (std::is_same_v<T, LE::OutputTextDelta> || std::is_same_v<T, LE::AudioTranscriptDelta>) {
                LiveHashing::combineValue(seed, e.responseId);
                LiveHashing::combineValue(seed, e.delta);
            } else if constexpr (std::is_same_v<T, LE::OutputAudioDelta>) {
                LiveHashing::combineValue(seed, e.responseId);
                LiveHashing::combine(seed, qHash(e.data));
            } else if constexpr (std::is_same_v<T, LE::AudioTranscriptDone>) {
                LiveHashing::combineValue(seed, e.responseId);
                LiveHashing::combineValue(seed, e.text);
            } else if constexpr (std::is_same_v<T, LE::FunctionCall>)
                LiveHashing::combine(seed, liveHash(e.call));
        },
        value.value());
    return seed;
}
