/*
 * Stores, then signals; failed states with different texts count as changes.
 */
#include "Backend/Store/ConnectionViewState.h"

void ConnectionViewState::setState(ConnectionState state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}
