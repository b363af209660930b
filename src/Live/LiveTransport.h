// The interface between a live session and one open WebSocket connection:
// whole JSON messages in and out, close, and a description for traces.
// Implementations live on their session's thread (the main thread) and are
// called there; one send and one receive may be in progress at the same time.
#pragma once

#include "JSON/JSONValue.h"
#include "Async/Cancellation.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct LiveTransportDiagnostics {
    std::optional<std::string> taskState;
    std::optional<std::string> closeCode;
    std::optional<int> closeCodeRawValue;
    std::optional<std::string> closeReason;
    std::optional<std::string> url;

    // prefix_task_state, prefix_close_code, prefix_close_code_raw, prefix_close_reason, prefix_url
    // for the fields present (an empty reason is left out).
    std::map<std::string, std::string> traceMetadata(std::string_view prefix) const;

    bool operator==(const LiveTransportDiagnostics &) const = default;
};

size_t liveHash(const LiveTransportDiagnostics &value);

template <> struct std::hash<LiveTransportDiagnostics> {
    size_t operator()(const LiveTransportDiagnostics &v) const noexcept { return liveHash(v); }
};

class LiveTransport {
public:
    virtual ~LiveTransport() = default;

    virtual LiveTransportDiagnostics diagnostics() const = 0;
    // Sends one text frame; returns once the frame has left our buffers. Fails with the encoding
    // error (nothing sent) or the socket's error.
    virtual QCoro::Task<> send(JSONValue message) = 0;
    // Sends the audio chunk message of 16 kHz PCM (LiveWireMessages::audioChunk) like send; a
    // transport may write its text straight from the bytes.
    virtual QCoro::Task<> sendAudioChunk(QByteArray pcm16kMono);
    // The next message; nothing for a frame of a kind the transport does not know. Fails with the
    // socket's error once the connection is over, or with JSONDecodingError for a frame that is not
    // JSON (that frame is lost). The token only abandons the wait (CancelledError).
    virtual QCoro::Task<std::optional<JSONValue>> receive(CancellationToken token = {}) = 0;
    // Closes with code 1001 (going away) and no reason; returns at once, never fails.
    virtual void close() = 0;
};

using LiveTransportPtr = std::shared_ptr<LiveTransport>;
