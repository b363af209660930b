/*
 * Turns a failed check into an error record; the payload repeats the condition and adds file:line
 * as "location", so both can be matched without parsing the message.
 */
#include "Trace/Check.h"

#include "Trace/LiveTrace.h"

#include <string>

namespace TraceCheck {

void failed(const char *condition, const char *file, int line)
{
    const std::string where = std::string(file) + ":" + std::to_string(line);
    AppTrace::recorder("check")->record(LiveTraceLevel::error, "invariant", LiveTraceDirection::internalEvent,
                                        std::string("Check failed: ") + condition, std::nullopt,
                                        JSONValue::object({{"condition", condition}, {"location", where}}));
}

}  // namespace TraceCheck
