/*
 * Turns an exception of any type into one record of text, domain, code and description, by
 * rethrowing it and matching its type. A LiveSessionError supplies its own texts, while other
 * errors are formatted by platformError. Both paths redact key parameters before the record is
 * returned.
 */
#include "Live/LiveErrorDescription.h"

#include "JSON/JSONValue.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTransportError.h"
#include "Async/Cancellation.h"
#include "Trace/LiveTrace.h"

namespace {

// The JSON parser quotes the bytes it choked on; a frame may carry anything, so drop them.
std::string withoutQuotedInput(std::string text)
{
    // Cuts from the marker to the end; text without the marker is unchanged.
    if (auto pos = text.find("; last read:"); pos != std::string::npos)
        text.erase(pos);
    return text;
}

LiveErrorDescription platformError(std::string domain, int code, std::string description)
{
    // Redacted before use, because the description goes both into the full text and into its own
    // field.
    description = LiveTraceRedaction::redactKeyParameters(description);
    LiveErrorDescription out;
    out.text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
    out.domain = std::move(domain);
    out.code = code;
    out.description = std::move(description);
    return out;
}

}  // namespace

LiveErrorDescription describeLiveError(std::exception_ptr error)
{
    // Rethrowing a null exception_ptr is undefined, so it is answered here.
    if (!error)
        return platformError("Unknown", 0, "unknown error");
    try {
        // The first matching handler wins, so specific types must stay ahead of std::exception.
        std::rethrow_exception(error);
    } catch (const LiveSessionError &e) {
        LiveErrorDescription out;
        out.text = LiveTraceRedaction::redactKeyParameters(e.traceText());
        out.domain = "GeminiLiveKit.LiveSessionError";
        out.code = int(e.errorCase());
        out.description = LiveTraceRedaction::redactKeyParameters(e.errorDescription());
        return out;
    } catch (const LiveTransportError &e) {
        return platformError(e.domain(), e.code(), e.description());
    } catch (const JSONDecodingError &e) {
        return platformError("JSONDecodingError", 0, withoutQuotedInput(e.what()));
    } catch (const JSONEncodingError &e) {
        return platformError("JSONEncodingError", 0, e.what());
    } catch (const CancelledError &e) {
        return platformError("Cancellation", 0, e.what());
    } catch (const std::exception &e) {
        return platformError("std::exception", 0, e.what());
    } catch (...) {
        return platformError("Unknown", 0, "unknown error");
    }
}
