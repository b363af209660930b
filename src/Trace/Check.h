// Assert-and-recover for states that must not happen: traces the failed condition
// with its file and line (component "check", level error) and runs the recovery,
// so a bug does not end the user's session. Any thread.
#pragma once

namespace TraceCheck {
void failed(const char *condition, const char *file, int line);
}

#define TORVANE_CHECK(condition, recovery)                                                                             \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]] {                                                                               \
            ::TraceCheck::failed(#condition, __FILE__, __LINE__);                                                      \
            recovery;                                                                                                  \
        }                                                                                                              \
    } while (false)
