/*
 * Holds at most one pending code per address, in memory only: issue writes it, and verify counts a
 * try or consumes it. No timer clears expired codes; verify drops the one it meets, and issue
 * sweeps them all. Both calls must use the same spelling of the address, as it is the map key.
 */
#include "SignInCodes.h"

#include <QRandomGenerator>

#include <cstdio>

namespace {

// Compares in time independent of where the texts differ.
bool sameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

SignInCodes::SignInCodes(Settings settings, Clock clock) : m_settings(settings), m_clock(std::move(clock))
{
}

std::string SignInCodes::issue(const std::string &email)
{
    dropExpired();
    char code[8];
    // Padding keeps small numbers at six digits: 42 becomes "000042".
    std::snprintf(code, sizeof code, "%06u", unsigned(QRandomGenerator::system()->bounded(1000000u)));
    m_pending[email] = Pending{code, m_clock() + m_settings.lifetime, 0};
    return code;
}

SignInCodes::Check SignInCodes::verify(const std::string &email, const std::string &code)
{
    const auto it = m_pending.find(email);
    if (it == m_pending.end())
        return Check::noCode;
    Pending &pending = it->second;
    if (m_clock() >= pending.expiresAt) {
        m_pending.erase(it);
        return Check::expired;
    }
    // With a limit of 5, five tries are compared and the sixth is refused even if correct. The
    // entry stays, so the refusal lasts until the code expires or is replaced.
    if (pending.attempts >= m_settings.maxAttempts)
        return Check::tooManyAttempts;
    ++pending.attempts;
    if (!sameText(pending.code, code))
        return Check::wrongCode;
    m_pending.erase(it);
    return Check::accepted;
}

void SignInCodes::dropExpired()
{
    const auto now = m_clock();
    std::erase_if(m_pending, [now](const auto &entry) { return now >= entry.second.expiresAt; });
}
