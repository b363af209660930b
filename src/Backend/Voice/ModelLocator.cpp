#include "Backend/Voice/ModelLocator.h"

#include "Backend/Voice/VoiceTypes.h"
#include "Platform/AppResources.h"

std::filesystem::path locateONNXModel(const std::string &name)
{
    const std::string file = name + ".onnx";
    for (const auto &folder : AppResources::folders()) {
        for (const char *subdirectory : {"Models", "Resources/Models", ""}) {
            const auto candidate = (*subdirectory ? folder / subdirectory : folder) / file;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    throw AudioError::resourceMissing(file);
}
