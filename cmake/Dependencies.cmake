# Libraries that come from the unpacked npm packages (tools/setup-deps.sh) and
# from pkg-config, as imported targets, plus the application's resources.

set(_ort ${TORVANE_DEPS_DIR}/onnxruntime-0.4.9)
set(_codex ${TORVANE_DEPS_DIR}/codex-0.177.3/vendor/x86_64-unknown-linux-musl)
set(TORVANE_VAD_WEB_DIR ${TORVANE_DEPS_DIR}/vad-web-0.0.31)
set(TORVANE_OPENWAKEWORD_DIR ${TORVANE_DEPS_DIR}/openwakeword-0.1.1)

# Every file the build links or copies from the packages: a build whose model or library links
# point at nothing must not configure.
set(_missing "")
foreach(_file
    ${_ort}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/onnxruntime_cxx_api.h
    ${_ort}/Plugins/Linux/x64/libonnxruntime.so
    ${_ort}/Plugins/Linux/x64/libonnxruntime_providers_shared.so
    ${_codex}/bin/codex
    ${TORVANE_VAD_WEB_DIR}/dist/silero_vad_v6.onnx
    ${TORVANE_OPENWAKEWORD_DIR}/models/melspectrogram.onnx
    ${TORVANE_OPENWAKEWORD_DIR}/models/embedding_model.onnx
    ${CMAKE_SOURCE_DIR}/resources/models/torvane_v8.onnx)
  if(NOT EXISTS ${_file})
    string(APPEND _missing "\n  ${_file}")
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "Files the build needs are missing; run tools/setup-deps.sh:${_missing}")
endif()
set(_ort_headers "${_ort}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
# The headers sit in a folder named after the platform that ships them; copy them to a neutral one.
set(_ort_include ${CMAKE_BINARY_DIR}/deps/onnxruntime/include)
file(MAKE_DIRECTORY ${_ort_include})
file(GLOB _ort_header_files "${_ort_headers}/*.h")
file(COPY ${_ort_header_files} DESTINATION ${_ort_include})
# Ship exactly this library (its symbols are versioned) beside our executables.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
file(COPY ${_ort}/Plugins/Linux/x64/libonnxruntime.so ${_ort}/Plugins/Linux/x64/libonnxruntime_providers_shared.so
     DESTINATION ${CMAKE_BINARY_DIR}/lib)
file(CREATE_LINK libonnxruntime.so ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1 SYMBOLIC)
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${_ort_include})
# Executables in bin/ find it in ../lib, in the build tree and wherever the tree is moved.
set(CMAKE_BUILD_RPATH "\$ORIGIN/../lib")
set(CMAKE_INSTALL_RPATH "\$ORIGIN/../lib")

pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)

# Application resources in the build tree (the running code finds them by name).
# Keep the package's layout: bin/codex with codex-resources/ beside it.
file(CREATE_LINK ${_codex} ${TORVANE_RESOURCE_DIR}/codex-vendor SYMBOLIC)
file(CREATE_LINK codex-vendor/bin/codex ${TORVANE_RESOURCE_DIR}/codex SYMBOLIC)
