# Wake-word models among the application's resources: the two shared feature models and our
# own phrase model (trained by tools/wakeword/train.py, committed, never retrained by the build).
torvane_resource(${TORVANE_OPENWAKEWORD_DIR}/models/melspectrogram.onnx melspectrogram.onnx)
torvane_resource(${TORVANE_OPENWAKEWORD_DIR}/models/embedding_model.onnx embedding_model.onnx)
torvane_resource(${CMAKE_SOURCE_DIR}/resources/models/torvane_v8.onnx torvane_v8.onnx)

# The feature and replay tool used to train and check the phrase model.
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/wakeword ${CMAKE_BINARY_DIR}/tools/wakeword)
