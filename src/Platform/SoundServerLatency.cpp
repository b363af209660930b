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
    std::optional<int> latencyMs;
};

struct Query {
    std::string pid = std::to_string(getpid());
    Newest output, input;
    int pending = 0;
    bool failed = false;
};

bool ours(const Query &query, const pa_proplist *properties)
{
    const char *pid = properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return pid && query.pid == pid;
}

void take(Newest &newest, uint32_t index, pa_usec_t buffer, pa_usec_t device)
{
    // The newest stream of ours is the one the audio engine has open now.
    if (newest.latencyMs && index < newest.index)
        return;
    newest.index = index;
    newest.latencyMs = int((buffer + device + 500) / 1000);
}

void onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *data)
{
    auto *query = static_cast<Query *>(data);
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

SoundServerLatencies querySoundServerLatencies(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop)
        return {};
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "torvane-latency"));
    if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return {};

    // One bounded turn of the loop; false once the deadline has passed or the loop failed.
    auto turn = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (pa_mainloop_prepare(loop.get(), int(left.count())) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            return false;
        return true;
    };

    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state) || !turn())
            return {};
    }

    Query query;
    query.pending = 2;
    pa_operation *sinks = pa_context_get_sink_input_info_list(context.get(), onSinkInput, &query);
    pa_operation *sources = pa_context_get_source_output_info_list(context.get(), onSourceOutput, &query);
    if (!sinks)
        --query.pending;
    if (!sources)
        --query.pending;
    while (query.pending > 0 && turn()) { }
    if (sinks)
        pa_operation_unref(sinks);
    if (sources)
        pa_operation_unref(sources);
    // An unfinished list may have missed the newest stream: report nothing rather than a wrong one.
    if (query.pending > 0)
        return {};
    return {query.output.latencyMs, query.input.latencyMs};
}
