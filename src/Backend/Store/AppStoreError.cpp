/*
 * Turns each error case into a fixed string literal, so what() allocates nothing and cannot throw.
 */
#include "Backend/Store/AppStoreError.h"

const char *AppStoreError::what() const noexcept
{
    switch (m_case) {
    case Case::needsLogin:
        return "Sign in to Torvane to connect.";
    case Case::connectionTimedOut:
        return "Connection timed out.";
    }
    return "Connection timed out.";
}
