/*
 * Holds the currency check and the trace shortcuts shared by the live flows, plus a rounding
 * helper for durations.
 */
#include "Backend/Store/LiveRoadContext.h"

#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/LiveGeneration.h"

#include <cmath>

// The address alone would not do, because a new session can be allocated where a destroyed one
// was; the generation tells them apart. A null candidate is never current, even when the session
// field is null too.
bool LiveRoadContext::isCurrent(const GeminiLiveSession *candidate, int64_t candidateGeneration) const
{
    return connection.isConnected() && candidateGeneration == generation.value() && candidate != nullptr &&
        candidate == session.get();
}

void LiveRoadContext::traceRecord(LiveTraceLevel level, std::string_view category, std::string_view message,
                                  TraceMetadata metadata) const
{
    // Tracing is optional: without a recorder the call does nothing.
    if (trace)
        trace->record(level, category, LiveTraceDirection::internalEvent, message, std::nullopt, std::nullopt,
                      std::move(metadata));
}

void LiveRoadContext::traceWithThread(LiveTraceLevel level, std::string_view category, std::string_view message,
                                      TraceMetadata metadata) const
{
    if (trace)
        trace->recordWithThread(level, category, LiveTraceDirection::internalEvent, message, std::nullopt, std::nullopt,
                                std::move(metadata));
}

int64_t wholeMilliseconds(std::chrono::steady_clock::duration duration)
{
    const double ms = std::chrono::duration<double, std::milli>(duration).count();
    // std::round, unlike a cast, does not truncate: 2.5 ms gives 3, 2.4 ms gives 2 and -2.5 ms
    // gives -3.
    return int64_t(std::round(ms));
}
