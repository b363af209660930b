/*
 * Runs two independent coroutines, one per stream, that wait for a value, handle it and wait
 * again. They share one cancellation source, which the destructor triggers, and hold a guarded
 * pointer to the owner, so neither touches it after it is gone. Playback events are handled
 * synchronously; each progress event is awaited to completion before the next is taken.
 */
#include "Backend/Store/ServiceStreamLoops.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Async/Outcome.h"

#include <QPointer>

using namespace std::chrono_literals;

namespace {

// The stream's next value as a task, so a cancelled wait can be awaited to an outcome.
template <typename T> QCoro::Task<std::optional<T>> nextOf(AsyncStream<T> stream, CancellationToken stop)
{
    std::optional<T> value = co_await stream.next(stop);
    co_return value;
}

QCoro::Task<> playbackLoop(QPointer<ServiceStreamLoops> loops, AsyncStream<MediaPlaybackEvent> events,
                           CancellationToken stop, std::function<void(const MediaPlaybackEvent &)> handle)
{
    for (;;) {
        QCoro::Task<Outcome<std::optional<MediaPlaybackEvent>>> next = awaitOutcome(nextOf(events, stop));
        Outcome<std::optional<MediaPlaybackEvent>> event = co_await std::move(next);
        // A failed or cancelled wait, the end of the stream, a destroyed owner and a stop request
        // all end the loop. The last two are tested as well because a value may already have been
        // delivered when the owner goes.
        if (!event || !event.value() || !loops || stop.isCancelled())
            co_return;
        handle(*event.value());
    }
}

QCoro::Task<> progressLoop(QPointer<ServiceStreamLoops> loops, AsyncStream<CodexSessionEvent> events,
                           CancellationToken stop, ServiceStreamLoops::ProgressHandler handle)
{
    for (;;) {
        QCoro::Task<Outcome<std::optional<CodexSessionEvent>>> next = awaitOutcome(nextOf(events, stop));
        Outcome<std::optional<CodexSessionEvent>> event = co_await std::move(next);
        if (!event || !event.value() || !loops || stop.isCancelled())
            co_return;
        // Without a handler the events are still taken from the stream and discarded. A handler's
        // failure is caught in the outcome and dropped, so one bad event does not end the
        // subscription.
        if (handle) {
            QCoro::Task<Outcome<>> handling = awaitOutcome(handle(*event.value()));
            co_await std::move(handling);
        }
    }
}

}  // namespace

ServiceStreamLoops::ServiceStreamLoops(const ConnectionViewState &connection, ActivityStateMachine &activity,
                                       LiveTraceRecorderPtr trace, QObject *parent)
    : QObject(parent), m_connection(connection), m_activity(activity), m_trace(std::move(trace))
{
}

ServiceStreamLoops::~ServiceStreamLoops()
{
    // Wakes both loops from their waits; otherwise they could stay suspended until their streams
    // produced something or ended.
    m_stop.cancel();
}

void ServiceStreamLoops::start(AsyncStream<MediaPlaybackEvent> playback, AsyncStream<CodexSessionEvent> progress,
                               ProgressHandler handleProgress)
{
    QPointer<ServiceStreamLoops> self(this);
    playbackLoop(self, std::move(playback), m_stop.token(), [self](const MediaPlaybackEvent &event) {
        if (self)
            self->handlePlayback(event);
    });
    // The returned tasks are not kept: a QCoro coroutine runs on after its task object is
    // destroyed, and the stop token is what ends it.
    progressLoop(self, std::move(progress), m_stop.token(), std::move(handleProgress));
}

void ServiceStreamLoops::handlePlayback(const MediaPlaybackEvent &event)
{
    using Kind = ActivityEvent::Kind;
    if (std::holds_alternative<MediaPlaybackEvent::Started>(event.value)) {
        if (m_connection.isConnected())
            m_activity.apply(ActivityEvent::of(Kind::playbackStarted));
    } else if (std::holds_alternative<MediaPlaybackEvent::Stopped>(event.value)) {
        if (m_connection.isConnected())
            m_activity.apply(ActivityEvent::of(Kind::playbackStopped));
        // Emitted even when disconnected, unlike the activity change, so pending Codex progress is
        // not tied to the live connection here.
        emit codexFlushRequested(200ms);
    } else if (const auto *failed = std::get_if<MediaPlaybackEvent::Failed>(&event.value)) {
        // Shown nowhere: the player has already put its bookkeeping right.
        if (m_trace)
            m_trace->record(LiveTraceLevel::warning, "audio", LiveTraceDirection::internalEvent,
                            "Playback error swallowed", std::nullopt, std::nullopt, {{"error", failed->message}});
    }
}
