/*
 * Keeps a cancelled flag and a callback list in state shared by sources, tokens and registrations.
 * A token adds callbacks, a registration removes its own, and the first cancel() sets the flag and
 * runs those still listed.
 */
#include "Async/Cancellation.h"

CancellationRegistration CancellationToken::onCancel(std::function<void()> callback) const
{
    if (!m_state)
        return {};
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->cancelled.load(std::memory_order_acquire)) {
            const uint64_t id = m_state->nextId++;
            m_state->callbacks.emplace_back(id, std::move(callback));
            return CancellationRegistration(m_state, id);
        }
    }
    // Already cancelled, so the list will not be run again; the call is made here, after the mutex
    // is released.
    callback();
    return {};
}

CancellationRegistration &CancellationRegistration::operator=(CancellationRegistration &&o) noexcept
{
    if (this != &o) {
        reset();
        m_state = std::move(o.m_state);
        m_id = o.m_id;
        o.m_id = 0;
    }
    return *this;
}

void CancellationRegistration::reset()
{
    // Ids start at 1, so 0 marks an empty or moved-from registration.
    if (m_id == 0)
        return;
    if (auto s = m_state.lock()) {
        std::lock_guard lock(s->mutex);
        std::erase_if(s->callbacks, [this](const auto &entry) { return entry.first == m_id; });
    }
    m_id = 0;
    m_state.reset();
}

CancellationSource::CancellationSource() : m_state(std::make_shared<detail::CancellationState>())
{
}

CancellationSource::CancellationSource(const CancellationToken &parent) : CancellationSource()
{
    // Weak, so the parent's callback list does not keep this child's state alive.
    std::weak_ptr<detail::CancellationState> weak = m_state;
    m_parentLink = std::make_shared<CancellationRegistration>(parent.onCancel([weak] {
        if (auto s = weak.lock()) {
            CancellationSource src;
            src.m_state = s;
            src.cancel();
        }
    }));
}

void CancellationSource::cancel() const
{
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled.exchange(true, std::memory_order_acq_rel))
            return;
        // Emptying the list under the mutex but running it outside lets a callback call reset(),
        // which locks the same mutex.
        callbacks.swap(m_state->callbacks);
    }
    for (auto &entry : callbacks)
        entry.second();
}
