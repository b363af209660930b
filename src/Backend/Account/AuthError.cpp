/*
 * Prepares the trace text in the constructor, because what() is noexcept and returns a pointer
 * into the object.
 */
#include "Backend/Account/AuthError.h"

AuthError::AuthError(Case c, std::string text) : m_case(c), m_text(std::move(text))
{
    m_traceText = std::string(caseName(m_case)) + "(\"" + m_text + "\")";
}

std::string_view caseName(AuthError::Case errorCase)
{
    switch (errorCase) {
    case AuthError::Case::network:
        return "network";
    case AuthError::Case::invalidCode:
        return "invalidCode";
    case AuthError::Case::rateLimited:
        return "rateLimited";
    case AuthError::Case::server:
        return "server";
    }
    // Reached only by a value outside the enum.
    return "server";
}
