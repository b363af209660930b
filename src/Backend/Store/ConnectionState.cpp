/*
 * Builds the failed state, the one case that carries texts, and gives each case its name.
 */
#include "Backend/Store/ConnectionState.h"

ConnectionState ConnectionState::failed(std::string shortText, std::string detail)
{
    ConnectionState state(Case::failed);
    state.m_short = std::move(shortText);
    state.m_detail = std::move(detail);
    return state;
}

std::string_view ConnectionState::caseName() const
{
    switch (m_case) {
    case Case::disconnected:
        return "disconnected";
    case Case::connecting:
        return "connecting";
    case Case::connected:
        return "connected";
    case Case::ended:
        return "ended";
    case Case::needsLogin:
        return "needsLogin";
    case Case::failed:
        return "failed";
    }
    // Reached only with a value outside the enum; it then reads like a default-constructed state.
    return "disconnected";
}
