# The voice-activity model among the application's resources, under the name the detector looks up.
torvane_resource(${TORVANE_VAD_WEB_DIR}/dist/silero_vad_v6.onnx silero-vad-unified-v6.0.0.onnx)
