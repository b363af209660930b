// Finds model files among the application's resources. Each resource folder is searched in
// turn (see AppResources), and within a folder "Models", "Resources/Models", then the folder
// itself; the first file that exists wins. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

// name + ".onnx"; throws AudioError.resourceMissing(name + ".onnx") when there is none.
std::filesystem::path locateONNXModel(const std::string &name);
