/*
 * Turns connection diagnostics into flat trace entries and into a hash, and sends audio for any
 * transport that does not override it.
 */
#include "Live/LiveTransport.h"

#include "Live/LiveHashing.h"
#include "Live/LiveWireMessages.h"

std::map<std::string, std::string> LiveTransportDiagnostics::traceMetadata(std::string_view prefix) const
{
    const std::string p(prefix);
    std::map<std::string, std::string> out;
    if (taskState)
        out[p + "_task_state"] = *taskState;
    if (closeCode)
        out[p + "_close_code"] = *closeCode;
    if (closeCodeRawValue)
        out[p + "_close_code_raw"] = std::to_string(*closeCodeRawValue);
    if (closeReason && !closeReason->empty())
        out[p + "_close_reason"] = *closeReason;
    if (url)
        out[p + "_url"] = *url;
    return out;
}

size_t liveHash(const LiveTransportDiagnostics &value)
{
    // Covers the same five fields as the defaulted equality, so equal values hash alike; a new
    // field belongs here too.
    size_t seed = 0;
    LiveHashing::combineOptional(seed, value.taskState);
    LiveHashing::combineOptional(seed, value.closeCode);
    LiveHashing::combineOptional(seed, value.closeCodeRawValue);
    LiveHashing::combineOptional(seed, value.closeReason);
    LiveHashing::combineOptional(seed, value.url);
    return seed;
}

QCoro::Task<> LiveTransport::sendAudioChunk(QByteArray pcm16kMono)
{
    // Goes through the virtual send, so the chunk is built as a full JSONValue first.
    return send(LiveWireMessages::audioChunk(pcm16kMono));
}
