/*
 * Rebuilds the folder list on every lookup and returns the first existing match, so a changed
 * environment or newly added file counts at the next call.
 */
#include "Platform/AppResources.h"

#include <cstdlib>

namespace AppResources {

std::vector<std::filesystem::path> folders()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    if (const char *env = std::getenv("TORVANE_RESOURCE_DIR"); env && *env)
        out.emplace_back(env);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // For /opt/app/bin/prog this adds /opt/app/resources, then /opt/app/bin/resources; an
    // unreadable link adds neither.
    if (!ec) {
        out.push_back(exe.parent_path().parent_path() / "resources");
        out.push_back(exe.parent_path() / "resources");
    }
#ifdef TORVANE_BUILD_RESOURCE_DIR
    out.emplace_back(TORVANE_BUILD_RESOURCE_DIR);
#endif
    return out;
}

std::optional<std::filesystem::path> find(std::string_view name)
{
    // With an error code, a folder that cannot be examined counts as no match instead of throwing.
    std::error_code ec;
    for (const auto &folder : folders()) {
        const auto candidate = folder / std::filesystem::path(name);
        if (std::filesystem::exists(candidate, ec))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace AppResources
