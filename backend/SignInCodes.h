// Pending six-digit sign-in codes, one per e-mail address: a new request
// replaces the old code; a code expires after its lifetime and allows a fixed
// number of attempts, after which every further attempt is refused until a new
// code is requested. Main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

class SignInCodes {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Settings {
        std::chrono::seconds lifetime{600};
        int maxAttempts = 5;
    };

    enum class Check { accepted, wrongCode, expired, noCode, tooManyAttempts };

    explicit SignInCodes(Settings settings, Clock clock = &std::chrono::steady_clock::now);

    // A fresh random code for the address (from the system's secure random source).
    std::string issue(const std::string &email);
    // Spends one attempt; an accepted code is used up.
    Check verify(const std::string &email, const std::string &code);

    const Settings &settings() const { return m_settings; }
    size_t pendingCount() const { return m_pending.size(); }

private:
    struct Pending {
        std::string code;
        std::chrono::steady_clock::time_point expiresAt;
        int attempts = 0;
    };
    void dropExpired();

    Settings m_settings;
    Clock m_clock;
    std::map<std::string, Pending> m_pending;
};
