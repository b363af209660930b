/*
 * Finds this process's own streams in the sound server's lists and turns the newest one's latency
 * into milliseconds for each direction. A query brings up a context on a plain main loop, or uses
 * the one kept from the last call, asks for both stream lists together, and turns the loop until
 * both have ended or the deadline passes. The loop is turned only inside a query, so the list
 * callbacks run on the calling thread and share a Query on its stack without a lock.
 */
#include "Platform/SoundServerLatency.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct Newest {
    uint32_t index = 0;
    // Empty until a first stream of ours is found, so that stream is taken whatever its index,
    // even 0.
    std::optional<int> latencyMs;
};

// The callbacks count pending down as their lists end; the answers are complete only when it
// reaches zero.
struct Query {
    std::string pid = std::to_string(getpid());
    Newest output, input;
    int pending = 0;
    bool failed = false;
};

bool ours(const Query &query, const pa_proplist *properties)
{
    // A stream without properties or without a process id counts as someone else's.
    const char *pid = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return pid && query.pid == pid;
}

void take(Newest &newest, uint32_t index, pa_usec_t buffer, pa_usec_t device)
{
    // The newest stream of ours is the one the audio engine has open now.
    if (newest.latencyMs && index < newest.index)
        return;
    newest.index = index;
    // Adding 500 before the division rounds to the nearest millisecond: 20000 + 1600 microseconds
    // gives 22100 / 1000 = 22.
    newest.latencyMs = int((buffer + device + 500) / 1000);
}

void onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *data)
{
    auto *query = static_cast<Query *>(data);
    // eol is nonzero both at the end of the list and on an error, with no entry to read, so either
    // one ends this list.
    if (eol) {
        --query->pending;
        return;
    }
    if (info && ours(*query, info->proplist))
        take(query->output, info->index, info->buffer_usec, info->sink_usec);
}

void onSourceOutput(pa_context *, const pa_source_output_info *info, int eol, void *data)
{
    auto *query = static_cast<Query *>(data);
    if (eol) {
        --query->pending;
        return;
    }
    if (info && ours(*query, info->proplist))
        take(query->input, info->index, info->buffer_usec, info->source_usec);
}

struct MainloopDeleter {
    void operator()(pa_mainloop *loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context *context) const
    {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

}  // namespace

struct SoundServerLatencyProbe::Connection {
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop;
    // Declared after the loop, so it is destroyed before it when the struct goes.
    std::unique_ptr<pa_context, ContextDeleter> context;
};

SoundServerLatencyProbe::SoundServerLatencyProbe() = default;
SoundServerLatencyProbe::~SoundServerLatencyProbe()
{
    // The context goes before the loop it runs on.
    if (m_connection)
        m_connection->context.reset();
}

SoundServerLatencies SoundServerLatencyProbe::query(std::chrono::milliseconds timeout)
{
    // One deadline covers connecting and both lists, so a slow connection leaves less time for the
    // answers.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (m_connection && pa_context_get_state(m_connection->context.get()) != PA_CONTEXT_READY) {
        m_connection->context.reset();
        m_connection.reset();
    }
    if (!m_connection) {
        auto connection = std::make_unique<Connection>();
        connection->loop.reset(pa_mainloop_new());
        if (!connection->loop)
            return {};
        connection->context.reset(pa_context_new(pa_mainloop_get_api(connection->loop.get()), "torvane-latency"));
        // This only starts the connection; the state loop below waits until it is ready.
        // NOAUTOSPAWN keeps a mere query from starting a sound server.
        if (!connection->context ||
            pa_context_connect(connection->context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            connection->context.reset();
            return {};
        }
        m_connection = std::move(connection);
    }
    pa_mainloop *loop = m_connection->loop.get();
    pa_context *context = m_connection->context.get();

    // One bounded turn of the loop; false once the deadline has passed or the loop failed.
    auto turn = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop, int(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
            pa_mainloop_dispatch(loop) < 0)
            return false;
        return true;
    };
    // A connection that does not come up in time is dropped; the next query starts afresh.
    auto drop = [&] {
        m_connection->context.reset();
        m_connection.reset();
        return SoundServerLatencies{};
    };

    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state) || !turn())
            return drop();
    }

    Query query;
    // Both requests are under way together. One that could not be made returns null and will never
    // call back, so it is counted off right below.
    query.pending = 2;
    pa_operation *sinks = pa_context_get_sink_input_info_list(context, onSinkInput, &query);
    pa_operation *sources = pa_context_get_source_output_info_list(context, onSourceOutput, &query);
    if (!sinks)
        --query.pending;
    if (!sources)
        --query.pending;
    while (query.pending > 0 && turn()) { }
    if (query.pending > 0) {
        // Late answers must not reach this query's callbacks once it is gone: a fresh connection next time.
        if (sinks)
            pa_operation_cancel(sinks);
        if (sources)
            pa_operation_cancel(sources);
    }
    if (sinks)
        pa_operation_unref(sinks);
    if (sources)
        pa_operation_unref(sources);
    // An unfinished list may have missed the newest stream: report nothing rather than a wrong one.
    if (query.pending > 0)
        return drop();
    return {query.output.latencyMs, query.input.latencyMs};
}

SoundServerLatencies querySoundServerLatencies(std::chrono::milliseconds timeout)
{
    SoundServerLatencyProbe probe;
    return probe.query(timeout);
}
