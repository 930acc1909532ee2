#!/usr/bin/env python3
"""Writes a synthetic m4b director: the fused graph the native engine implements,
with seeded random weights under the exporter's names and shapes.

usage: make_m4b_director.py OUT.onnx [--batch N] [--seed N] [--drift] [--stages]

Inputs "pooled64" [B,64,32,32], "P_rgb" [B,3,512,512], "kp_driving" and
"kp_source" [B,21,3]; output "rgb" [B,3,512,512]; the batch B is static. Every
initializer is FLOAT: the 36 fixed names and the 4 drifting ones (pre weight and
bias, 32 x 32 grid, basis); integer shapes and axes, and the few float scalars,
are Constant nodes. --drift gives the drifting tensors other exporter names;
--stages adds an output per stage the native engine dumps, under the dump's name
and in its layout (STAGES).
Run with Debian's interpreter (python3-onnx, python3-numpy). The model runs in
onnxruntime, so the engine's output can be compared with it.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

DEFAULT_NAMES = {"preW": "onnx::Conv_313", "preB": "onnx::Conv_314",
                 "grid32": "onnx::Sub_316", "basis": "onnx::MatMul_338"}
DRIFTED_NAMES = {"preW": "onnx::Conv_1000", "preB": "onnx::Conv_1001",
                 "grid32": "onnx::Sub_2077", "basis": "onnx::MatMul_3141"}

# (layer, weight name, bias name, Cout, Cin, kernel) in the exporter's order.
CONVS = [
    ("pre", "preW", "preB", 96, 85, 1),
    ("e0", "s.e0.conv.weight", "s.e0.conv.bias", 96, 96, 3),
    ("e1", "s.e1.conv.weight", "s.e1.conv.bias", 144, 96, 3),
    ("e2", "s.e2.conv.weight", "s.e2.conv.bias", 192, 144, 3),
    ("d1", "s.d1.conv.weight", "s.d1.conv.bias", 144, 336, 3),
    ("d0", "s.d0.conv.weight", "s.d0.conv.bias", 96, 240, 3),
    ("ref", "s.ref.conv.weight", "s.ref.conv.bias", 48, 96, 3),
    ("mask", "s.mask.weight", "s.mask.bias", 22, 48, 3),
    ("occ", "s.occ.weight", "s.occ.bias", 1, 48, 3),
    ("corr0", "s.corr.0.conv.weight", "s.corr.0.conv.bias", 24, 7, 3),
    ("corr1", "s.corr.1.conv.weight", "s.corr.1.conv.bias", 24, 24, 3),
    ("corr2", "s.corr.2.weight", "s.corr.2.bias", 12, 24, 3),
    ("tile0", "s.tile.0.conv.weight", "s.tile.0.conv.bias", 32, 7, 3),
    ("tile1", "s.tile.1.conv.weight", "s.tile.1.conv.bias", 32, 32, 3),
    ("tile2", "s.tile.2.conv.weight", "s.tile.2.conv.bias", 32, 32, 3),
    ("tile3", "s.tile.3.weight", "s.tile.3.bias", 3, 32, 3),
]


# The stages the native engine dumps, in its order.
STAGES = ["pre_relu", "e0_relu", "e1_relu", "e2_relu", "d1_relu", "d0_relu", "ref_relu", "mask_conv", "occ_sig",
          "grid_add", "w64", "basisimg", "occ512", "warped", "corr0_relu", "corr1_relu", "corr2_conv", "refined",
          "tile2_relu", "tile3_conv"]


def identity_grid(n):
    """(x, y) of each pixel centre of an n x n image in [-1, 1], row-major."""
    c = (2.0 * np.arange(n) + 1.0) / n - 1.0
    g = np.zeros((n, n, 2), np.float32)
    g[..., 0] = c[None, :]
    g[..., 1] = c[:, None]
    return g


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def op(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(h.make_node(op, inputs, [out], **attrs))
        return out

    def const(self, values, dtype):
        out = self.name("const")
        self.nodes.append(h.make_node("Constant", [], [out], value=nh.from_array(np.asarray(values, dtype), out)))
        return out

    def ints(self, values):
        return self.const(values, np.int64)

    def floats(self, values):
        return self.const(values, np.float32)

    def init(self, name, array):
        self.inits.append(nh.from_array(np.asarray(array, np.float32), name))
        return name

    def conv(self, x, w, b, k, relu):
        pad = (k - 1) // 2
        y = self.op("Conv", [x, w, b], kernel_shape=[k, k], pads=[pad] * 4)
        return self.op("Relu", [y]) if relu else y

    def avg2(self, x):
        return self.op("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2])

    def nearest2(self, x):
        return self.op("Resize", [x, "", self.floats([1, 1, 2, 2])], mode="nearest",
                       coordinate_transformation_mode="asymmetric", nearest_mode="floor")

    def linear(self, x, scale):
        return self.op("Resize", [x, "", self.floats([1, 1, scale, scale])], mode="linear",
                       coordinate_transformation_mode="half_pixel")

    def window(self, x):
        """Rows 224..479, columns 144..351: the tile branch's 256 x 208 window."""
        return self.op("Slice", [x, self.ints([224, 144]), self.ints([480, 352]), self.ints([2, 3])])


def build(batch, seed, names, stages=False):
    rng = np.random.default_rng(seed)
    g = Graph()
    stage = {}
    w = {}
    for layer, wn, bn, cout, cin, k in CONVS:
        wname, bname = names.get(wn, wn), names.get(bn, bn)
        # He-scaled weights keep the activations near 1, well inside the half range.
        fan_in = cin * k * k
        gain = 0.5 if layer in ("corr2", "tile3") else 1.0
        w[layer] = (g.init(wname, rng.normal(0.0, gain * np.sqrt(2.0 / fan_in), (cout, cin, k, k))),
                    g.init(bname, rng.normal(0.0, 0.05, (cout,))))
    grid64 = g.init("s.grid64", identity_grid(64) + rng.normal(0.0, 0.01, (64, 64, 2)))
    ramp_r = np.sin(np.linspace(0.0, np.pi, 256))[:, None]
    ramp_c = np.sin(np.linspace(0.0, np.pi, 208))[None, :]
    feather = g.init("s.feather", (ramp_r * ramp_c).reshape(1, 1, 256, 208))
    wmlp0W = g.init("s.wmlp.0.weight", rng.normal(0.0, np.sqrt(2.0 / 255), (128, 255)))
    wmlp0B = g.init("s.wmlp.0.bias", rng.normal(0.0, 0.05, (128,)))
    wmlp2W = g.init("s.wmlp.2.weight", rng.normal(0.0, np.sqrt(1.0 / 128), (64, 128)))
    wmlp2B = g.init("s.wmlp.2.bias", rng.normal(0.0, 0.05, (64,)))
    grid32 = g.init(names["grid32"], identity_grid(32).reshape(1, 1, 32, 32, 2))
    basis = g.init(names["basis"], rng.normal(0.0, 0.05, (64, 196608)))

    # Heat maps: exp(-50 |grid - kp_driving|^2) - exp(-50 |grid - kp_source|^2).
    def xy(kp):
        return g.op("Slice", [kp, g.ints([0]), g.ints([2]), g.ints([2])])

    kd, ks = xy("kp_driving"), xy("kp_source")

    def gauss(kp):
        d = g.op("Sub", [grid32, g.op("Unsqueeze", [kp, g.ints([2, 3])])])
        sq = g.op("ReduceSum", [g.op("Mul", [d, d]), g.ints([4])], keepdims=0)
        return g.op("Exp", [g.op("Mul", [sq, g.floats(-50.0)])])

    heat = g.op("Sub", [gauss(kd), gauss(ks)])
    pre = g.conv(g.op("Concat", ["pooled64", heat], axis=1), *w["pre"], 1, True)
    e0 = g.conv(pre, *w["e0"], 3, True)
    e1 = g.conv(g.avg2(e0), *w["e1"], 3, True)
    e2 = g.conv(g.avg2(e1), *w["e2"], 3, True)
    d1 = g.conv(g.op("Concat", [g.nearest2(e2), e1], axis=1), *w["d1"], 3, True)
    d0 = g.conv(g.op("Concat", [g.nearest2(d1), e0], axis=1), *w["d0"], 3, True)
    ref = g.conv(g.linear(d0, 2), *w["ref"], 3, True)
    mask = g.conv(ref, *w["mask"], 3, False)
    occ = g.op("Sigmoid", [g.conv(ref, *w["occ"], 3, False)])
    stage.update(pre_relu=pre, e0_relu=e0, e1_relu=e1, e2_relu=e2, d1_relu=d1, d0_relu=d0, ref_relu=ref,
                 mask_conv=mask, occ_sig=occ)

    # Warp grid: class k + 1 of the softmax moves by keypoint k's displacement.
    weights = g.op("Slice", [g.op("Softmax", [mask], axis=1), g.ints([1]), g.ints([22]), g.ints([1])])
    disp = g.op("Unsqueeze", [g.op("Sub", [ks, kd]), g.ints([2, 3])])
    flow = g.op("ReduceSum", [g.op("Mul", [g.op("Unsqueeze", [weights, g.ints([4])]), disp]), g.ints([1])],
                keepdims=0)
    grid = g.op("Add", [flow, grid64])
    stage["grid_add"] = grid

    # Basis weights from the e2 means and the keypoint deltas, then the basis image.
    means = g.op("ReduceMean", [e2], axes=[2, 3], keepdims=0)
    delta = g.op("Flatten", [g.op("Sub", ["kp_driving", "kp_source"])], axis=1)
    hidden = g.op("Relu", [g.op("Gemm", [g.op("Concat", [means, delta], axis=1), wmlp0W, wmlp0B], transB=1)])
    w64 = g.op("Gemm", [hidden, wmlp2W, wmlp2B], transB=1)
    basis_img = g.op("Reshape", [g.op("MatMul", [w64, basis]), g.ints([-1, 3, 256, 256])])
    stage.update(w64=w64, basisimg=basis_img)

    # Full resolution.
    occ512 = g.linear(occ, 8)
    grid512 = g.op("Transpose", [g.linear(g.op("Transpose", [grid], perm=[0, 3, 1, 2]), 8)], perm=[0, 2, 3, 1])
    warped = g.op("GridSample", ["P_rgb", grid512], mode="bilinear", padding_mode="border", align_corners=0)
    refined = g.op("Add", [g.linear(basis_img, 2), g.op("Mul", [warped, occ512])])
    corr_in = g.op("Concat", [g.avg2(warped), g.avg2(occ512), basis_img], axis=1)
    corr0 = g.conv(corr_in, *w["corr0"], 3, True)
    corr1 = g.conv(corr0, *w["corr1"], 3, True)
    corr = g.conv(corr1, *w["corr2"], 3, False)
    refined = g.op("Add", [refined, g.op("DepthToSpace", [corr], blocksize=2, mode="CRD")])
    stage.update(occ512=occ512, warped=warped, corr0_relu=corr0, corr1_relu=corr1, corr2_conv=corr, refined=refined)
    tile = g.op("Concat", [g.window(refined), g.window(warped), g.window(occ512)], axis=1)
    for layer, relu in (("tile0", True), ("tile1", True), ("tile2", True), ("tile3", False)):
        tile = g.conv(tile, *w[layer], 3, relu)
        stage[layer + ("_relu" if relu else "_conv")] = tile
    blend = g.op("Pad", [g.op("Mul", [tile, feather]), g.ints([0, 0, 224, 144, 0, 0, 32, 160])])
    g.nodes.append(h.make_node("Add", [refined, blend], ["rgb"]))

    inputs = [h.make_tensor_value_info("pooled64", T.FLOAT, [batch, 64, 32, 32]),
              h.make_tensor_value_info("P_rgb", T.FLOAT, [batch, 3, 512, 512]),
              h.make_tensor_value_info("kp_driving", T.FLOAT, [batch, 21, 3]),
              h.make_tensor_value_info("kp_source", T.FLOAT, [batch, 21, 3])]
    outputs = [h.make_tensor_value_info("rgb", T.FLOAT, [batch, 3, 512, 512])]
    if stages:
        for name in STAGES:
            g.nodes.append(h.make_node("Identity", [stage[name]], [name]))
            rank = 2 if name == "w64" else 4
            outputs.append(h.make_tensor_value_info(name, T.FLOAT, [batch] + [None] * (rank - 1)))
    model = h.make_model(h.make_graph(g.nodes, "m4b", inputs, outputs, g.inits),
                         opset_imports=[h.make_opsetid("", 17)], producer_name="zo-synthetic-m4b")
    model.ir_version = 8
    return model


def main():
    ap = argparse.ArgumentParser(description="Writes a synthetic m4b director.")
    ap.add_argument("out")
    ap.add_argument("--batch", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--drift", action="store_true", help="drifted names for the four drifting tensors")
    ap.add_argument("--stages", action="store_true", help="an output per dumped stage")
    a = ap.parse_args()
    if a.batch < 1:
        ap.error("--batch must be 1 or more")
    model = build(a.batch, a.seed, DRIFTED_NAMES if a.drift else DEFAULT_NAMES, a.stages)
    onnx.checker.check_model(model)
    onnx.save(model, a.out)


if __name__ == "__main__":
    main()
