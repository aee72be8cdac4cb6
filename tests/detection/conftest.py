"""Fixtures for the detector: tiny ONNX models with the D-FINE contract in a temporary weights folder."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from lorsa.inspection.detect import detector_host

# Box pattern of the probe model, as fractions of (width, height, width, height).
PROBE_PATTERN = np.array([[0.1, 0.2, 0.5, 0.6], [0.0, 0.0, 1.0, 1.0], [0.25, 0.25, 0.75, 0.75],
                          [0.5, 0.1, 0.9, 0.2]], np.float32)
PROBE_LABELS = [0, 2, 80, 79]
PROBE_PIXEL = (100, 200)  # row, column of the model-input pixel whose red value is the fourth score


def _inputs(fp16=False, side=640):
    return [helper.make_tensor_value_info("images", TensorProto.FLOAT16 if fp16 else TensorProto.FLOAT,
                                          [1, 3, side, side]),
            helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])]


def _const(name, array):
    return helper.make_node("Constant", [], [name], value=onnx.numpy_helper.from_array(np.asarray(array), name))


def _save(model_graph, path):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path


def probe_model(path, fp16=False):
    """Scores are the R, G and B means of the input and the red value of one pixel; boxes are
    fractions of orig_target_sizes (width, height), so channel order, scaling, the resize and the
    width/height order all show in the output."""
    y0, x0 = PROBE_PIXEL
    nodes = [
        helper.make_node("Cast", ["images"], ["x"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMean", ["x"], ["means"], axes=[2, 3], keepdims=0),
        _const("starts", np.array([0, 0, y0, x0], np.int64)),
        _const("ends", np.array([1, 1, y0 + 1, x0 + 1], np.int64)),
        helper.make_node("Slice", ["x", "starts", "ends"], ["px4"]),
        _const("shape12", np.array([1, 1], np.int64)),
        helper.make_node("Reshape", ["px4", "shape12"], ["px"]),
        helper.make_node("Concat", ["means", "px"], ["scores"], axis=1),
        _const("labels", np.array([PROBE_LABELS], np.int64)),
        helper.make_node("Cast", ["orig_target_sizes"], ["wh"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["wh", "wh"], ["whwh"], axis=1),
        _const("pattern", PROBE_PATTERN[None]),
        helper.make_node("Mul", ["pattern", "whwh"], ["boxes"]),
    ]
    outputs = [helper.make_tensor_value_info("labels", TensorProto.INT64, [1, 4]),
               helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, 4, 4]),
               helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 4])]
    return _save(helper.make_graph(nodes, "dfine_probe", _inputs(fp16), outputs), path)


def constant_model(path, labels, boxes, scores, extra_outputs=0, label_type=np.int64, side=640):
    """A model answering fixed outputs (labels 1 x N, boxes 1 x N x 4, scores 1 x N) whatever its input;
    `extra_outputs` adds (positive) or drops (negative) outputs."""
    arrays = [("labels", np.array([labels], label_type)), ("boxes", np.array([boxes], np.float32).reshape(1, -1, 4)),
              ("scores", np.array([scores], np.float32))]
    arrays += [(f"extra{i}", np.zeros((1, 1), np.float32)) for i in range(max(extra_outputs, 0))]
    if extra_outputs < 0:
        arrays = arrays[:extra_outputs]
    nodes, outputs = [], []
    for name, arr in arrays:
        nodes.append(_const(name, arr))
        outputs.append(helper.make_tensor_value_info(name, onnx.helper.np_dtype_to_tensor_dtype(arr.dtype),
                                                     list(arr.shape)))
    return _save(helper.make_graph(nodes, "dfine_const", _inputs(side=side), outputs), path)


@pytest.fixture
def weights_dir(tmp_path, monkeypatch):
    """A temporary weights folder (and cache, config, data folders); the detector cache starts empty."""
    root = tmp_path / "weights"
    root.mkdir()
    for var, sub in (("LORSA_WEIGHTS_DIR", "weights"), ("LORSA_CACHE_DIR", "cache"), ("LORSA_CONFIG_DIR", "config"),
                     ("LORSA_ARTIFACTS_DIR", "artifacts"), ("LORSA_DATA_DIR", "data")):
        monkeypatch.setenv(var, str(tmp_path / sub))
    monkeypatch.setenv("LORSA_CONFIG", str(tmp_path / "config" / "site.yaml"))
    monkeypatch.setattr(detector_host, "_CACHE", {})
    return root


@pytest.fixture
def make_probe(weights_dir):
    def make(name="probe.onnx", fp16=False):
        probe_model(weights_dir / "detect" / name, fp16)
        return name
    return make


@pytest.fixture
def make_constant(weights_dir):
    def make(name, *args, **kwargs):
        constant_model(weights_dir / "detect" / name, *args, **kwargs)
        return name
    return make


@pytest.fixture
def probe_spec():
    """What the probe model answers: labels, box pattern and the pixel behind the fourth score."""
    return {"labels": PROBE_LABELS, "pattern": PROBE_PATTERN, "pixel": PROBE_PIXEL}
