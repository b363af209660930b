// A downloaded update after its checks: unpacked beside the installed folder, waiting to
// replace it. Plain value.
#pragma once

#include "Updates/AppcastItem.h"

#include <filesystem>

struct PreparedUpdate {
    AppcastItem item;
    // Private folder beside the installed one; holds the unpacked release.
    std::filesystem::path stagingRoot;
    // stagingRoot / <name of the installed folder>.
    std::filesystem::path stagedFolder;
};
