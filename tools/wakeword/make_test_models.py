#!/usr/bin/python3
"""Writes the wake-word test fixtures: tiny classifier models (constant scores, a wrong output name)
and two recordings by voices the phrase model was not trained on (espeak-ng en-us-nyc+f5 saying
the phrase, flite slt saying an ordinary request).

    /usr/bin/python3 tools/wakeword/make_test_models.py tests/Backend/Voice/WakeWordFixtures
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def constant(path, value, output="score"):
    # score = sum(embeddings) * 0 + value, so the graph still reads its input.
    zero = numpy_helper.from_array(np.array(0.0, np.float32), "zero")
    bias = numpy_helper.from_array(np.array([[value]], np.float32), "value")
    nodes = [helper.make_node("ReduceSum", ["embeddings"], ["total"], keepdims=0),
             helper.make_node("Mul", ["total", "zero"], ["nothing"]),
             helper.make_node("Add", ["nothing", "value"], [output])]
    graph = helper.make_graph(nodes, "constant",
                              [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [1, 16, 96])],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT, [1, 1])], [zero, bias])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def recording(path, synthesize, lead_s, tail_s):
    with tempfile.NamedTemporaryFile(suffix=".wav") as tmp:
        subprocess.run(synthesize + [tmp.name], check=True, capture_output=True)
        # 16 kHz mono 16-bit with silence around the speech, at a moderate level.
        subprocess.run(["sox", "-V1", tmp.name, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", path,
                        "norm", "-12", "pad", str(lead_s), str(tail_s)], check=True)


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "a"), exist_ok=True)
    os.makedirs(os.path.join(out, "b"), exist_ok=True)
    constant(os.path.join(out, "a", "phrase.onnx"), 0.25)
    constant(os.path.join(out, "b", "phrase.onnx"), 0.75)
    constant(os.path.join(out, "wrong_output.onnx"), 0.5, output="probability")
    recording(os.path.join(out, "torvane.wav"),
              ["espeak-ng", "-v", "en-us-nyc+f5", "-s", "160", "Torvane", "-w"], 1.5, 0.8)
    recording(os.path.join(out, "sentence.wav"),
              ["flite", "-voice", "slt", "-t", "Please open the last session and tell me what changed in the parser.",
               "-o"], 1.0, 0.5)


if __name__ == "__main__":
    main()
