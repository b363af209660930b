// How the live session traces its wire messages and events: never the raw
// message, one debug record with a small summary of counts, flags and names,
// and nothing at all for audio chunks, streaming deltas and resumption
// updates. Pure functions plus recorder helpers; safe from any thread.
#pragma once

#include "JSON/JSONValue.h"
#include "Live/LiveEvent.h"
#include "Trace/LiveTrace.h"

#include <optional>
#include <string>
#include <string_view>

namespace LiveTraceSummaries {

// The kind of a wire message: its "type" string, else the first key holding an object among
// setup, clientContent, client_content, realtimeInput, realtime_input, toolResponse, tool_response,
// serverContent, toolCall, goAway.
std::optional<std::string> messageTraceType(const JSONValue &message);
bool shouldSkipTransportTrace(const JSONValue &message, const std::optional<std::string> &kind);
JSONValue transportMessageSummary(const JSONValue &message, const std::optional<std::string> &kind);
// The text parts of a client-content body joined by line feeds and trimmed; nothing when empty.
std::optional<std::string> clientContentText(const JSONValue &content);
JSONValue usageTraceSummary(const JSONValue &usage);
bool isNoisyEventType(std::string_view name);
JSONValue eventTraceSummary(const LiveEvent &event);

// Metadata of an outbound message kept by the session for its connection records.
TraceMetadata outboundMessageTraceMetadata(const JSONValue &message);
std::optional<std::string> outboundClientContentText(const JSONValue &message);
TraceMetadata outboundTextStatistics(std::string_view text);
JSONValue toolResultTraceSummary(const std::string &callId, const std::string &name, const std::string &output);

// Shortest decimal text that reads back as the same number, always with a fraction ("0.0", "7.5").
std::string decimalSeconds(double seconds);

void recordTransportMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text,
                            LiveTraceDirection direction);
void recordOutboundMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text);
void recordInboundMessage(const LiveTraceRecorder &trace, const JSONValue &message, std::string_view text);
void recordEvent(const LiveTraceRecorder &trace, const LiveEvent &event, std::string_view text);

}  // namespace LiveTraceSummaries
