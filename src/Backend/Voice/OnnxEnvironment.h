// The process's one ONNX Runtime environment, shared by the voice-activity detector and the
// wake-word engine. Created on first use and never destroyed, so sessions released during static
// destruction still find it; a failed creation stores nothing and a later call tries again.
// Thread-safe.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace OnnxEnvironment {
// Throws Ort::Exception when the environment cannot be created.
Ort::Env &shared();
}  // namespace OnnxEnvironment
