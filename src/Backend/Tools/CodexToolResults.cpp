/*
 * Sorts a caught exception into the parts of a tool result and assembles or merges the JSON
 * objects around it. The four error functions share one pattern: each rethrows the pointer inside
 * its own try block and lets the catch clauses pick the answer, with CodexToolError tested before
 * the broader types. Nothing is kept between calls.
 */
#include "Backend/Tools/CodexToolResults.h"

#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexToolError.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace CodexToolResults {

namespace {

std::string demangled(const std::type_info &type)
{
    int status = 0;
    // Given null buffers, __cxa_demangle allocates the name with malloc, so it must be released
    // with free rather than delete. A failed status falls back to the mangled name.
    std::unique_ptr<char, void (*)(void *)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string toolErrorType(CodexToolError::Kind kind)
{
    switch (kind) {
    case CodexToolError::Kind::invalidArguments:
        return "invalid_arguments";
    case CodexToolError::Kind::appServerUnavailable:
        return "app_server_unavailable";
    case CodexToolError::Kind::noActiveSession:
        return "no_active_session";
    case CodexToolError::Kind::sessionNotRunning:
        return "session_not_running";
    case CodexToolError::Kind::noMatchingApproval:
        return "no_matching_approval";
    }
    // Reached only when the value matches no case above, so a new kind is reported as invalid
    // arguments until it gets its own case.
    return "invalid_arguments";
}

// The decoder quotes what it read last ("last read: '...'"), which can be the whole argument text.
std::string boundedDecoderMessage(std::string message)
{
    static constexpr std::string_view marker = "last read: '";
    const size_t start = message.find(marker);
    if (start == std::string::npos)
        return message;
    const size_t quoted = start + marker.size();
    // Searched from the end because the quoted input may itself contain quotes. The marker ends in
    // a quote too, so without a closing one end is quoted - 1 and the message goes back unchanged.
    const size_t end = message.rfind('\'');
    if (end == std::string::npos || end < quoted)
        return message;
    const std::string_view input = std::string_view(message).substr(quoted, end - quoted);
    return message.substr(0, quoted) + ToolText::quotedInput(input) + message.substr(end);
}

}  // namespace

std::string errorMessage(std::exception_ptr error)
{
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so null skips it and reaches the
        // fallback text at the end.
        if (error)
            std::rethrow_exception(error);
    } catch (const CodexToolError &e) {
        return e.message();
    } catch (const JSONDecodingError &e) {
        return boundedDecoderMessage(e.what());
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error";
}

std::string errorType(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CodexToolError &e) {
        return toolErrorType(e.kind());
    } catch (const std::exception &e) {
        // typeid on a polymorphic reference gives the dynamic type, so a std::runtime_error is not
        // named std::exception.
        return demangled(typeid(e));
    } catch (...) {
    }
    return "unknown";
}

bool isFatal(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CodexToolError &e) {
        return e.kind() == CodexToolError::Kind::appServerUnavailable;
    } catch (...) {
    }
    return false;
}

bool isSessionNotRunning(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CodexToolError &e) {
        return e.kind() == CodexToolError::Kind::sessionNotRunning;
    } catch (...) {
    }
    return false;
}

JSONValue progressEventObject(const CodexSessionEvent &event)
{
    return JSONValue::object({{"session_id", event.sessionId},
                              {"line", event.line},
                              {"is_important", event.isImportant},
                              {"kind", event.kind}});
}

void mergeInto(JSONValue::Object &target, const JSONValue &source)
{
    // A source that is not an object leaves target untouched; merging {a:2, b:3} into {a:1} gives
    // {a:2, b:3}.
    if (const auto *object = source.objectValue())
        for (const auto &[key, value] : *object)
            target.insert_or_assign(key, value);
}

JSONValue::Object objectCopy(const JSONValue &value)
{
    if (const auto *object = value.objectValue())
        return *object;
    return {};
}

}  // namespace CodexToolResults
