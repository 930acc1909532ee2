#!/usr/bin/env python3
"""Evaluates the synthetic m4b director (make_m4b_director.py) in float64 numpy:
the yardstick against which the native engine's half precision and onnxruntime's
float32 are both measured.

usage: m4b_reference.py MODEL.onnx INPUTS_DIR OUT_DIR

INPUTS_DIR holds raw little-endian float32 files pooled64.f32 [B,64,32,32],
P_rgb.f32 [B,3,512,512], kp_driving.f32 and kp_source.f32 [B,21,3], B the model's
batch. OUT_DIR receives raw float64 files: rgb.f64 for every item, and item 0's
stages under the native engine's dump names and layouts (make_m4b_director.STAGES).
Run with Debian's interpreter (python3-onnx, python3-numpy).
"""
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_m4b_director import DEFAULT_NAMES, DRIFTED_NAMES, STAGES  # noqa: E402


def weights(model):
    w = {t.name: nh.to_array(t).astype(np.float64) for t in model.graph.initializer}
    names = DEFAULT_NAMES if DEFAULT_NAMES["preW"] in w else DRIFTED_NAMES
    return w, {k: w[v] for k, v in names.items()}


def conv(x, wt, b, relu):
    """Same-padded stride-1 convolution of x [C,H,W]."""
    k = wt.shape[2]
    pad = (k - 1) // 2
    C, H, W = x.shape
    xp = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    cols = np.empty((C, k, k, H, W))
    for ky in range(k):
        for kx in range(k):
            cols[:, ky, kx] = xp[:, ky:ky + H, kx:kx + W]
    y = np.tensordot(wt, cols, axes=([1, 2, 3], [0, 1, 2])) + b[:, None, None]
    return np.maximum(y, 0.0) if relu else y


def avg2(x):
    C, H, W = x.shape
    return x.reshape(C, H // 2, 2, W // 2, 2).mean(axis=(2, 4))


def nearest2(x):
    return x.repeat(2, axis=1).repeat(2, axis=2)


def linear_axis(n_in, scale):
    """Half-pixel linear resampling along one axis: indices and weights."""
    src = (np.arange(n_in * scale) + 0.5) / scale - 0.5
    src = np.clip(src, 0.0, n_in - 1)
    i0 = np.floor(src).astype(np.int64)
    i1 = np.minimum(i0 + 1, n_in - 1)
    return i0, i1, src - i0


def linear(x, scale):
    """Resize mode linear, half_pixel, of x [C,H,W] by an integer scale."""
    C, H, W = x.shape
    r0, r1, wy = linear_axis(H, scale)
    c0, c1, wx = linear_axis(W, scale)
    rows = x[:, r0, :] * (1 - wy)[None, :, None] + x[:, r1, :] * wy[None, :, None]
    return rows[:, :, c0] * (1 - wx) + rows[:, :, c1] * wx


def grid_sample(img, grid):
    """Bilinear, border padding, align_corners 0; img [C,H,W], grid [H',W',2]."""
    C, H, W = img.shape
    ix = np.clip(((grid[..., 0] + 1) * W - 1) / 2, 0, W - 1)
    iy = np.clip(((grid[..., 1] + 1) * H - 1) / 2, 0, H - 1)
    x0 = np.floor(ix).astype(np.int64)
    y0 = np.floor(iy).astype(np.int64)
    x1 = np.minimum(x0 + 1, W - 1)
    y1 = np.minimum(y0 + 1, H - 1)
    fx, fy = ix - x0, iy - y0
    top = img[:, y0, x0] * (1 - fx) + img[:, y0, x1] * fx
    bottom = img[:, y1, x0] * (1 - fx) + img[:, y1, x1] * fx
    return top * (1 - fy) + bottom * fy


def item(w, d, pooled, P, kd, ks):
    s = {}
    g32 = d["grid32"].reshape(32, 32, 2)

    def gauss(kp):
        diff = g32[None] - kp[:, None, None, :2]
        return np.exp(-50.0 * (diff ** 2).sum(axis=-1))

    heat = gauss(kd) - gauss(ks)
    s["pre_relu"] = conv(np.concatenate([pooled, heat]), d["preW"], d["preB"], True)
    s["e0_relu"] = conv(s["pre_relu"], w["s.e0.conv.weight"], w["s.e0.conv.bias"], True)
    s["e1_relu"] = conv(avg2(s["e0_relu"]), w["s.e1.conv.weight"], w["s.e1.conv.bias"], True)
    s["e2_relu"] = conv(avg2(s["e1_relu"]), w["s.e2.conv.weight"], w["s.e2.conv.bias"], True)
    s["d1_relu"] = conv(np.concatenate([nearest2(s["e2_relu"]), s["e1_relu"]]), w["s.d1.conv.weight"],
                        w["s.d1.conv.bias"], True)
    s["d0_relu"] = conv(np.concatenate([nearest2(s["d1_relu"]), s["e0_relu"]]), w["s.d0.conv.weight"],
                        w["s.d0.conv.bias"], True)
    s["ref_relu"] = conv(linear(s["d0_relu"], 2), w["s.ref.conv.weight"], w["s.ref.conv.bias"], True)
    s["mask_conv"] = conv(s["ref_relu"], w["s.mask.weight"], w["s.mask.bias"], False)
    s["occ_sig"] = 1 / (1 + np.exp(-conv(s["ref_relu"], w["s.occ.weight"], w["s.occ.bias"], False)))

    e = np.exp(s["mask_conv"] - s["mask_conv"].max(axis=0))
    soft = e / e.sum(axis=0)
    disp = (ks - kd)[:, :2]
    flow = np.tensordot(soft[1:22], disp, axes=([0], [0]))
    s["grid_add"] = flow + w["s.grid64"]

    feats = np.concatenate([s["e2_relu"].mean(axis=(1, 2)), (kd - ks).reshape(-1)])
    hidden = np.maximum(w["s.wmlp.0.weight"] @ feats + w["s.wmlp.0.bias"], 0.0)
    s["w64"] = w["s.wmlp.2.weight"] @ hidden + w["s.wmlp.2.bias"]
    s["basisimg"] = (s["w64"] @ d["basis"]).reshape(3, 256, 256)

    s["occ512"] = linear(s["occ_sig"], 8)
    grid512 = np.stack([linear(s["grid_add"][None, ..., c], 8)[0] for c in range(2)], axis=-1)
    s["warped"] = grid_sample(P, grid512)
    refined = linear(s["basisimg"], 2) + s["warped"] * s["occ512"]
    corr_in = np.concatenate([avg2(s["warped"]), avg2(s["occ512"]), s["basisimg"]])
    s["corr0_relu"] = conv(corr_in, w["s.corr.0.conv.weight"], w["s.corr.0.conv.bias"], True)
    s["corr1_relu"] = conv(s["corr0_relu"], w["s.corr.1.conv.weight"], w["s.corr.1.conv.bias"], True)
    s["corr2_conv"] = conv(s["corr1_relu"], w["s.corr.2.weight"], w["s.corr.2.bias"], False)
    c2 = s["corr2_conv"].reshape(3, 2, 2, 256, 256)  # DepthToSpace CRD: channel 4c + 2dy + dx
    s["refined"] = refined + c2.transpose(0, 3, 1, 4, 2).reshape(3, 512, 512)
    win = (slice(None), slice(224, 480), slice(144, 352))
    tile = np.concatenate([s["refined"][win], s["warped"][win], s["occ512"][win]])
    for name, wn, bn, relu in (("tile0", "s.tile.0.conv.weight", "s.tile.0.conv.bias", True),
                               ("tile1", "s.tile.1.conv.weight", "s.tile.1.conv.bias", True),
                               ("tile2", "s.tile.2.conv.weight", "s.tile.2.conv.bias", True),
                               ("tile3", "s.tile.3.weight", "s.tile.3.bias", False)):
        tile = conv(tile, w[wn], w[bn], relu)
        s[name + ("_relu" if relu else "_conv")] = tile
    rgb = s["refined"].copy()
    rgb[win] += tile * w["s.feather"][0]
    return rgb, s


def main():
    model_path, inputs, out = sys.argv[1:4]
    model = onnx.load(model_path)
    w, d = weights(model)

    def read(name, shape):
        return np.fromfile(os.path.join(inputs, name + ".f32"), "<f4").astype(np.float64).reshape(shape)

    batch = model.graph.input[0].type.tensor_type.shape.dim[0].dim_value
    pooled = read("pooled64", (batch, 64, 32, 32))
    P = read("P_rgb", (batch, 3, 512, 512))
    kd = read("kp_driving", (batch, 21, 3))
    ks = read("kp_source", (batch, 21, 3))
    rgbs = []
    for i in range(batch):
        rgb, stages = item(w, d, pooled[i], P[i], kd[i], ks[i])
        rgbs.append(rgb)
        if i == 0:
            for name in STAGES:
                np.ascontiguousarray(stages[name], "<f8").tofile(os.path.join(out, name + ".f64"))
    np.ascontiguousarray(np.stack(rgbs), "<f8").tofile(os.path.join(out, "rgb.f64"))


if __name__ == "__main__":
    main()
