// The client's half of the Gemini Live wire protocol as pure functions: the
// WebSocket address and headers for an endpoint, the setup message derived
// from a configuration, and the bodies of the other client messages.
#pragma once

#include "JSON/JSONValue.h"
#include "Live/LiveEndpoint.h"
#include "Live/LiveSessionConfiguration.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <map>
#include <optional>
#include <string>

using LiveHeaders = std::map<std::string, std::string>;

namespace LiveWireMessages {

// Proxy: base + "/v1/live/google/<model>?model=<model>". Direct: directBase +
// "/ws/google.ai.generativelanguage.<v1alpha|v1beta>.GenerativeService.BidiGenerateContent".
// Throws LiveSessionError::invalidBaseURL when no URL can be formed.
QUrl makeWebSocketURL(const LiveEndpoint &endpoint, const LiveSessionConfiguration &configuration,
                      const QUrl &directBaseURL);
// The address for traces, query items named "key" replaced by "<redacted>".
std::string redactedURLString(const LiveEndpoint &endpoint, const LiveSessionConfiguration &configuration,
                              const QUrl &directBaseURL);

// The caller's headers with the endpoint's credential header set last.
LiveHeaders connectionHeaders(const LiveEndpoint &endpoint, const LiveHeaders &additionalHeaders);
// The header that carries the endpoint's credential ("Authorization" or "x-goog-api-key").
std::string credentialHeaderName(const LiveEndpoint &endpoint);

JSONValue realtimeInputConfig();
// The body of the setup message (the message itself is {"setup": body}).
JSONValue buildSetupBody(const LiveSessionConfiguration &configuration,
                         const std::optional<std::string> &sessionResumptionHandle);
JSONValue setupMessage(JSONValue body);

JSONValue clientContent(const std::string &text);
JSONValue audioChunk(const QByteArray &pcm16kMono);
// The wire text of audioChunk(pcm16kMono), exactly as its JSON encoding reads, written into out
// (its buffer is reused when it holds no other reference).
void writeAudioChunkText(QString &out, const QByteArray &pcm16kMono);
JSONValue activityStart();
JSONValue activityEnd();
JSONValue toolResponse(const std::string &callId, const std::string &name, const std::string &output);

}  // namespace LiveWireMessages
