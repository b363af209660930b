/*
 * Encodes a tool result as JSON text, falling back to an empty object, and passes it to the
 * virtual sendToolResult.
 */
#include "Live/LiveSessionControlling.h"

QCoro::Task<> LiveSessionControlling::sendToolResultValue(std::string callId, const JSONValue &encoded,
                                                          CancellationToken token)
{
    std::string text;
    try {
        text = encoded.jsonData(false);
        if (!isValidUTF8(text))
            text = "{}";
    } catch (const JSONEncodingError &) {
        text = "{}";
    }
    // This is a plain function, not a coroutine: encoding is finished before it returns, so the
    // task does not need the encoded reference.
    return sendToolResult(std::move(callId), std::move(text), std::move(token));
}
