// The interface of a live voice session: one event stream, connect, the sends
// and close. GeminiLiveSession is the implementation; the store holds it
// directly. Implementations live on the main thread and are called there.
#pragma once

#include "JSON/JSONValue.h"
#include "Live/LiveEvent.h"
#include "Live/LiveWireMessages.h"
#include "Async/AsyncStream.h"
#include "Async/Cancellation.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <string>

class LiveSessionControlling {
public:
    virtual ~LiveSessionControlling() = default;

    // The one stream of events; ends normally at close or with an error when the connection
    // could not be restored.
    virtual AsyncStream<LiveEvent> events() const = 0;
    virtual QCoro::Task<> connect(LiveHeaders additionalHeaders) = 0;
    virtual QCoro::Task<> sendText(std::string text, CancellationToken token = {}) = 0;
    // pcm: signed 16-bit little-endian mono samples at 16 kHz.
    virtual QCoro::Task<> appendInputAudio(QByteArray pcm, CancellationToken token = {}) = 0;
    virtual QCoro::Task<> commitInputAudio(bool beginResponse, CancellationToken token = {}) = 0;
    virtual QCoro::Task<> sendToolResult(std::string callId, std::string output, CancellationToken token = {}) = 0;
    virtual void close() = 0;

    QCoro::Task<> connect() { return connect(LiveHeaders{}); }
    // A record encoded with the snake-case encoder, sent as its JSON text ("{}" when it cannot be
    // encoded as UTF-8 JSON).
    QCoro::Task<> sendToolResultValue(std::string callId, const JSONValue &encoded, CancellationToken token = {});
};
