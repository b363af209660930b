/*
 * Builds the description of a live session error once, in the constructor, and gives its case name
 * and trace text. The description is kept as a member because what() returns a pointer into it.
 */
#include "Live/LiveSessionError.h"

LiveSessionError::LiveSessionError(Case c, std::string text) : m_case(c), m_text(std::move(text))
{
    // Reads m_text and not the text parameter, which the initialiser list has already moved from.
    switch (m_case) {
    case Case::invalidBaseURL:
        m_description = "invalid Gemini Live base URL: " + m_text;
        break;
    case Case::reconnectTimedOut:
        m_description = "Gemini Live reconnect timed out after 15 seconds: " + m_text;
        break;
    case Case::missingAPIKey:
        m_description = "missing Gemini API key";
        break;
    case Case::notConnected:
        m_description = "Gemini Live session is not connected";
        break;
    }
}

std::string_view caseName(LiveSessionError::Case errorCase)
{
    switch (errorCase) {
    case LiveSessionError::Case::invalidBaseURL:
        return "invalidBaseURL";
    case LiveSessionError::Case::reconnectTimedOut:
        return "reconnectTimedOut";
    case LiveSessionError::Case::missingAPIKey:
        return "missingAPIKey";
    case LiveSessionError::Case::notConnected:
        return "notConnected";
    }
    return "notConnected";
}

std::string LiveSessionError::traceText() const
{
    std::string out(caseName(m_case));
    // A payload of abc gives invalidBaseURL("abc"). Quotes inside the payload are not escaped.
    if (m_case == Case::invalidBaseURL || m_case == Case::reconnectTimedOut)
        out += "(\"" + m_text + "\")";
    return out;
}
