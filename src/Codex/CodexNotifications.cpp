// Notifications of the app-server and the per-session event streams.
#include "Codex/CodexAppServerClient.h"

#include "Codex/CodexAppServerMethods.h"
#include "Codex/CodexText.h"

using namespace CodexText;

namespace {

// Carries no text: the empty line and the special kind only tell a listener that the session has
// changed.
CodexSessionEvent dirtyEvent(const std::string &sessionId)
{
    return CodexSessionEvent{
        .sessionId = sessionId, .line = "", .isImportant = false, .kind = std::string(codexDirtyEventKind)};
}

}  // namespace

// State changes happen under m_lock, while emitEvent() and itemFallbackDuration() take that lock
// themselves and are therefore called with it released. Alternatives without a branch, such as
// Unknown, are ignored.
void CodexAppServerClient::handleNotification(const CodexNotification &notification)
{
    using N = CodexNotification;
    std::visit(
        [this](const auto &n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, N::ThreadStatusChanged>) {
                if (!n.threadId)
                    return;
                const std::string state = threadState(n.status ? &*n.status : nullptr);
                std::lock_guard lock(m_lock);
                applyThreadStatus(*n.threadId, state);
            } else if constexpr (std::is_same_v<T, N::TurnStarted>) {
                if (!n.turnId || n.threadId.empty())
                    return;
                std::lock_guard lock(m_lock);
                markTurnStarted(n.threadId, n.turnId);
            } else if constexpr (std::is_same_v<T, N::TurnCompleted>) {
                if (n.threadId.empty())
                    return;
                const std::string line = turnCompletedLine(n.params);
                std::optional<std::string> turnId;
                if (const JSONValue *turn = n.params["turn"])
                    turnId = stringMember(*turn, "id");
                if (!turnId)
                    turnId = stringMember(n.params, "turnId");
                // Items use their own id as key, so the prefix sets turn lines apart: turn "t7"
                // gives "turn-completed:t7". Without a turn id the thread id takes its place.
                const std::string key = "turn-completed:" + turnId.value_or(n.threadId);
                {
                    std::lock_guard lock(m_lock);
                    markTurnFinished(n.threadId);
                    recordHistoryLine(n.threadId, key, line);
                }
                emitEvent(dirtyEvent(n.threadId));
            } else if constexpr (std::is_same_v<T, N::ItemStarted>) {
                if (!n.item)
                    return;
                const auto itemId = stringMember(*n.item, "id");
                // The start is noted even when the thread is unknown, since itemFallbackDuration()
                // looks it up by item id alone.
                if (itemId) {
                    std::lock_guard lock(m_lock);
                    m_itemStartedAt[*itemId] = std::chrono::steady_clock::now();
                }
                if (!n.threadId)
                    return;
                const auto line = itemToolLine(*n.item, false, std::nullopt);
                if (!line)
                    return;
                // No line ends the handling above, an empty line is not recorded, and a line of
                // only white space is recorded but raises no event.
                if (!line->empty()) {
                    std::lock_guard lock(m_lock);
                    recordHistoryLine(*n.threadId, itemId, *line);
                }
                if (!isBlank(*line))
                    emitEvent(dirtyEvent(*n.threadId));
            } else if constexpr (std::is_same_v<T, N::ItemCompleted>) {
                if (!n.threadId || !n.item)
                    return;
                const auto fallback = itemFallbackDuration(*n.item);
                // The tool line is tried first because it can use the measured duration; other
                // items fall back to the general history line.
                auto line = itemToolLine(*n.item, true, fallback);
                if (!line)
                    line = itemHistoryLine(*n.item);
                if (!line)
                    return;
                if (!line->empty()) {
                    std::lock_guard lock(m_lock);
                    recordHistoryLine(*n.threadId, stringMember(*n.item, "id"), *line);
                }
                if (!isBlank(*line))
                    emitEvent(dirtyEvent(*n.threadId));
            }
        },
        notification.value);
}

// Expects the caller to hold m_lock. A session without a summary is left alone, so a status does
// not create one.
void CodexAppServerClient::applyThreadStatus(const std::string &sessionId, const std::string &state)
{
    auto it = m_summaries.find(sessionId);
    if (it == m_summaries.end())
        return;
    it->second.state = state;
    // Any state but "running" means no turn is active, so the turn id is cleared in the summary
    // and in m_activeTurnIDs together.
    if (state != "running") {
        it->second.activeTurnId.reset();
        m_activeTurnIDs.erase(sessionId);
    }
}

// Measures the time since ItemStarted for items that bring no durationMs of their own. Takes
// m_lock, so callers must not hold it.
std::optional<int64_t> CodexAppServerClient::itemFallbackDuration(const JSONValue &item)
{
    if (hasNumberMember(item, "durationMs"))
        return std::nullopt;
    const auto itemId = stringMember(item, "id");
    if (!itemId)
        return std::nullopt;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(m_lock);
        auto it = m_itemStartedAt.find(*itemId);
        if (it == m_itemStartedAt.end())
            return std::nullopt;
        started = it->second;
        // The start time is used up here; a second completion of the same item gets no fallback.
        m_itemStartedAt.erase(it);
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // An item finished in under a millisecond would count as 0; raising it to 1 keeps the duration
    // positive, as durationSuffix() needs.
    return std::max<int64_t>(1, elapsed.count());
}

void CodexAppServerClient::emitEvent(const CodexSessionEvent &event)
{
    // Streams are copied out under the lock and fed after it is released, because their
    // termination callback takes m_lock too.
    std::vector<AsyncStream<CodexSessionEvent>> streams;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_continuations.find(event.sessionId); it != m_continuations.end())
            for (const auto &[uuid, stream] : it->second)
                streams.push_back(stream);
    }
    for (const auto &stream : streams)
        stream.yield(event);
}

AsyncStream<CodexSessionEvent> CodexAppServerClient::events(std::string sessionId)
{
    AsyncStream<CodexSessionEvent> stream;
    const std::string uuid = makeUUIDString();
    // The client keeps the stream in m_continuations, so a strong pointer in the stream's callback
    // would form a cycle that keeps both alive.
    std::weak_ptr<CodexAppServerClient> weak = weak_from_this();
    stream.setOnTermination([weak, sessionId, uuid] {
        auto client = weak.lock();
        if (!client)
            return;
        std::lock_guard lock(client->m_lock);
        auto it = client->m_continuations.find(sessionId);
        if (it == client->m_continuations.end())
            return;
        it->second.erase(uuid);
        // The session's entry goes with its last stream, so no empty maps pile up.
        if (it->second.empty())
            client->m_continuations.erase(it);
    });
    bool unavailable;
    {
        // Checked in the same step that registers, so a stream never outlives a dead child unfinished.
        std::lock_guard lock(m_lock);
        unavailable = m_terminalError.has_value();
        if (!unavailable)
            m_continuations[sessionId].emplace(uuid, stream);
    }
    // Called after the lock is released, since the termination callback locks m_lock.
    if (unavailable)
        stream.finish();
    return stream;
}

QCoro::Task<> CodexAppServerClient::closeSession(std::string sessionId)
{
    // Keeps the client alive while the coroutine is suspended in the request, as members are used
    // afterwards.
    auto self = shared_from_this();
    try {
        const JSONValue params = JSONValue::object({{"threadId", sessionId}});
        co_await request(std::string(CodexMethod::threadUnsubscribe), params);
    } catch (...) {
        // Closing goes on whether the app-server agreed or not.
    }
    std::vector<AsyncStream<CodexSessionEvent>> streams;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_continuations.find(sessionId); it != m_continuations.end()) {
            for (const auto &[uuid, stream] : it->second)
                streams.push_back(stream);
            // Taken out of the map before the streams finish, so their termination callbacks find
            // nothing left to erase.
            m_continuations.erase(it);
        }
        m_sessionHistoryEntries.erase(sessionId);
        m_geminiReadRevisions.erase(sessionId);
    }
    for (auto &stream : streams)
        stream.finish();
}
