// The store's own errors: a connect without a sign-in, and a wait that lost its
// race against the timer. what() is the fixed English text.
#pragma once

#include <exception>

class AppStoreError : public std::exception {
public:
    enum class Case { needsLogin, connectionTimedOut };

    static AppStoreError needsLogin() { return AppStoreError(Case::needsLogin); }
    static AppStoreError connectionTimedOut() { return AppStoreError(Case::connectionTimedOut); }

    Case errorCase() const { return m_case; }
    // "Sign in to Torvane to connect." / "Connection timed out."
    const char *what() const noexcept override;

    bool operator==(const AppStoreError &) const = default;

private:
    explicit AppStoreError(Case c) : m_case(c) { }
    Case m_case;
};
