"""Tiny ONNX stand-ins for the DINOv2 export, made with onnx.helper.

Same contract as the real model: input (1, 3, S, S), first output the hidden states of all
layers (L, 1, P, C) with two leading tokens (class and register) and the patch tokens last
in row-major order. Patch embedding is a 14 x 14 stride-14 convolution with fixed random
weights; layer l is tokens * (l + 1) + l, so every layer differs.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

C = 8
LAYERS = 3
LEAD = 2
WEIGHT = np.random.default_rng(7).standard_normal((C, 3, 14, 14)).astype(np.float32) * 0.05
LEAD_TOKENS = np.random.default_rng(8).standard_normal((1, LEAD, C)).astype(np.float32)


def build(path, size=224, half=False, out_last="C"):
    """Write a model to path. out_last: "C" declares the width, None leaves it out, 0
    declares 0, "name" declares it by a symbolic name."""
    g = size // 14
    p = LEAD + g * g
    elem = TensorProto.FLOAT16 if half else TensorProto.FLOAT
    nodes = []
    x = "pixel_values"
    if half:
        nodes.append(helper.make_node("Cast", [x], ["x32"], to=TensorProto.FLOAT))
        x = "x32"
    inits = [numpy_helper.from_array(WEIGHT, "w"), numpy_helper.from_array(LEAD_TOKENS, "lead"),
             numpy_helper.from_array(np.array([1, C, g * g], np.int64), "shape3"),
             numpy_helper.from_array(np.array([0], np.int64), "axis0")]
    nodes += [
        helper.make_node("Conv", [x, "w"], ["emb"], kernel_shape=[14, 14], strides=[14, 14]),
        helper.make_node("Reshape", ["emb", "shape3"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["tok"], perm=[0, 2, 1]),
        helper.make_node("Concat", ["lead", "tok"], ["tokens"], axis=1),
    ]
    layer_names = []
    for layer in range(LAYERS):
        inits += [numpy_helper.from_array(np.array(layer + 1, np.float32), f"s{layer}"),
                  numpy_helper.from_array(np.array(layer, np.float32), f"b{layer}")]
        nodes += [helper.make_node("Mul", ["tokens", f"s{layer}"], [f"m{layer}"]),
                  helper.make_node("Add", [f"m{layer}", f"b{layer}"], [f"a{layer}"]),
                  helper.make_node("Unsqueeze", [f"a{layer}", "axis0"], [f"l{layer}"])]
        layer_names.append(f"l{layer}")
    nodes.append(helper.make_node("Concat", layer_names, ["hs"], axis=0))
    last = {"C": C, None: None, 0: 0, "name": "hidden"}[out_last]
    if out_last in (None, 0, "name"):
        # A width that only the data decides (max(x) * 0 + C), so that nothing can infer
        # it and the declared shape stays without it.
        inits += [numpy_helper.from_array(np.array(0, np.float32), "zero"),
                  numpy_helper.from_array(np.array(C, np.float32), "width"),
                  numpy_helper.from_array(np.array([0], np.int64), "start0"),
                  numpy_helper.from_array(np.array([3], np.int64), "axis3")]
        nodes += [helper.make_node("ReduceMax", [x], ["mx"], keepdims=0),
                  helper.make_node("Mul", ["mx", "zero"], ["mz"]),
                  helper.make_node("Add", ["mz", "width"], ["wf"]),
                  helper.make_node("Cast", ["wf"], ["wi"], to=TensorProto.INT64),
                  helper.make_node("Unsqueeze", ["wi", "axis0"], ["ends"]),
                  helper.make_node("Slice", ["hs", "start0", "ends", "axis3"], ["hs_cut"])]
        hs = "hs_cut"
    else:
        hs = "hs"
    if half:
        nodes.append(helper.make_node("Cast", [hs], ["hidden_states"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", [hs], ["hidden_states"]))
    graph = helper.make_graph(
        nodes, "tiny_dino",
        [helper.make_tensor_value_info("pixel_values", elem, [1, 3, size, size])],
        [helper.make_tensor_value_info("hidden_states", elem, [LAYERS, 1, p, last]),
         helper.make_tensor_value_info("tokens", TensorProto.FLOAT, [1, p, C])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))
    return path


def reference(x):
    """hidden states (L, 1, P, C) of the model for a preprocessed input x (1, 3, S, S)."""
    s = x.shape[-1]
    g = s // 14
    patches = x[0, :, :g * 14, :g * 14].astype(np.float64).reshape(3, g, 14, g, 14)
    emb = np.einsum("cyixj,kcij->yxk", patches, WEIGHT.astype(np.float64)).reshape(1, g * g, C)
    tokens = np.concatenate([LEAD_TOKENS.astype(np.float64), emb], axis=1)
    return np.stack([tokens * (layer + 1) + layer for layer in range(LAYERS)])
