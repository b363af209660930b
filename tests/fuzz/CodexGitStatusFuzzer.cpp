// A git answer through the status line: the input holds the answers of
// `rev-parse HEAD`, `rev-parse --abbrev-ref HEAD` and the two `diff --numstat`
// runs, separated by NUL bytes. Any text gives a line; no crash and no
// arithmetic overflow is allowed.
#include "Codex/CodexGitStatus.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::optional<std::string>> parts;
    size_t start = 0;
    while (parts.size() < 4) {
        const size_t end = input.find('\0', start);
        if (end == std::string::npos) {
            parts.emplace_back(input.substr(std::min(start, input.size())));
            break;
        }
        parts.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    while (parts.size() < 4)
        parts.emplace_back(std::nullopt);
    const std::string line = CodexGitStatus::composeLine(parts[0].value_or(""), parts[1], parts[2], parts[3]);
    CodexGitStatus::numstatTotals(input);
    (void)line;
    return 0;
}
