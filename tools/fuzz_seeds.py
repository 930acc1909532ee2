#!/usr/bin/env python3
"""Writes into a fuzzer's working corpus the seeds that take its reader past each
cap an input's size or count decides. Most are as long as the fuzzer's longest
input: made at each run, never committed. A cap a short text reaches (a number in
a meta file, a donor count) has its seed in the committed corpus instead.

usage: fuzz_seeds.py NAME DIR MAX_LEN
"""
import io
import os
import struct
import sys
import zipfile

# The JSON reader's caps (mouth/zo_json.h): values and nesting depth.
JSON_MAX_VALUES = 1 << 17
JSON_MAX_DEPTH = 256
# The head pickle's nesting cap (teeth/zo_head_pickle.cpp).
PICKLE_MAX_NESTING = 64
# The native engine's model reader (render/zo_conv_onnx.h) and the graph walk's
# subgraph nesting (graph/gs_graph.cpp).
ONNX_MAX_INITIALIZERS = 4096
ONNX_MAX_RANK = 8
ONNX_MAX_NESTING = 64
# The lip template's anchors (mouth/zo_lip_contour.h).
LIP_MAX_ANCHORS = 8
# A container's table counts its members in 16 bits.
WQX_MAX_ENTRIES = 65535


def padded(text, size, before):
    """text with blanks inserted before its last `before` bytes, size bytes long."""
    if len(text) > size:
        raise SystemExit("fuzz_seeds: a seed of %d bytes does not fit in %d" % (len(text), size))
    cut = len(text) - before
    return text[:cut] + b" " * (size - len(text)) + text[cut:]


def zeros_array(size):
    """[0,0,...] of exactly size bytes: (size - 1) / 2 values."""
    body = b"[0" + b",0" * ((size - 3) // 2) + b"]"
    return padded(body, size, 1)


def json_seeds(size):
    values = zeros_array(size)
    # Past the value cap by four at a MiB: a tree built without the cap would cost
    # some 72 bytes per byte, past every JSON fuzzer's bound.
    assert (size - 1) // 2 > JSON_MAX_VALUES
    return {
        "values_past_cap.json": values,
        "depth_past_cap.json": b"[" * (JSON_MAX_DEPTH + 1) + b"]" * (JSON_MAX_DEPTH + 1),
    }


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def pb_bytes(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def pb_int(field, value):
    return varint(field << 3) + varint(value)


def onnx_tensor(name, dims, raw):
    # TensorProto: dims 1, data_type 2 (1: float), name 8, raw_data 9.
    return b"".join(pb_int(1, d) for d in dims) + pb_int(2, 1) + pb_bytes(8, name) + pb_bytes(9, raw)


def onnx_model(graph):
    # ModelProto: ir_version 1, graph 7, opset_import 8 (version 2).
    return pb_int(1, 8) + pb_bytes(7, graph) + pb_bytes(8, pb_int(2, 17))


def onnx_seeds(size):
    # Initializers past the count cap, their data growing the model towards the
    # longest input.
    count = ONNX_MAX_INITIALIZERS + 1

    def many(floats):
        return onnx_model(pb_bytes(2, b"many") + b"".join(
            pb_bytes(5, onnx_tensor(b"t%d" % i, [floats], b"\0" * 4 * floats)) for i in range(count)))

    floats = max(1, size // count // 4)
    while floats > 1 and len(many(floats)) > size:
        floats -= 1
    # A tensor of one rank more than the reader takes.
    rank = onnx_model(pb_bytes(2, b"rank") + pb_bytes(5, onnx_tensor(b"r", [1] * (ONNX_MAX_RANK + 1), b"\0" * 4)))
    # Subgraphs one level deeper than the walk goes: a node's graph attribute
    # (NodeProto attribute 5; AttributeProto name 1, g 6, type 20 = GRAPH 5).
    graph = pb_bytes(2, b"leaf")
    for level in range(ONNX_MAX_NESTING + 1):
        attribute = pb_bytes(1, b"body") + pb_bytes(6, graph) + pb_int(20, 5)
        node = pb_bytes(4, b"If") + pb_bytes(5, attribute)
        graph = pb_bytes(1, node) + pb_bytes(2, b"g%d" % level)
    return {
        "initializers_past_cap.onnx": many(floats),
        "rank_past_cap.onnx": rank,
        "nesting_past_cap.onnx": onnx_model(graph),
    }


def head_archive(program):
    """A stored ZIP archive holding `program` as archive/data.pkl."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", program)
        z.writestr("archive/version", "3\n")
    return out.getvalue()


def head_pt_seeds(size):
    seeds = json_seeds(size)
    # NONE inside TUPLE1s one level deeper than the machine nests, and a program
    # of EMPTY_TUPLE as long as the input may be, past the value cap 128 times.
    seeds["nesting_past_cap.pt"] = head_archive(b"N" + b"\x85" * (PICKLE_MAX_NESTING + 1) + b".")
    empty = head_archive(b"")
    seeds["values_past_cap.pt"] = head_archive(b")" * (size - len(empty) - 64))
    return seeds


def manifest_seeds(size):
    # The manifest's caps are numbers a short text reaches (committed seeds); what
    # its size decides is the values it copies and the keys it finds: one value, and
    # a key every nine bytes, as long as the input may be.
    head = b'{"format": "zo-bundle-v0", "NT": 12, "H": 720, "W": 1280, "crop": 256, "agent": "'
    tail = b'"}'
    value = head + b"a" * (size - len(head) - len(tail)) + tail
    keys = b"{" + b'"NT": 1, ' * ((size - 16) // 9) + b'"H": 1}'
    return {"value_at_max_len.json": value, "keys_at_max_len.json": padded(keys, size, 1)}


def meta_seed(text, size):
    # A meta file as long as the file cap lets it be.
    return {"at_size_cap.json": padded(text, size, 1)}


def lip_template_seeds(size):
    seeds = json_seeds(size)
    points = b",".join(b"[%d,%d]" % (i % 3 - 1, i % 2) for i in range(LIP_MAX_ANCHORS + 1))
    lips = b",".join(b"%d" % (12 + i) for i in range(LIP_MAX_ANCHORS + 1))
    seeds["anchors_past_cap.json"] = (b'{"format":"lip-template-v1","edge":"outward","canvas":32,"feather_px":2,'
                                      b'"u_canon":[' + points + b'],"lip_idx":[' + lips + b']}')
    return seeds


def sidecar_seeds(size):
    seeds = json_seeds(size)
    # The committed sidecar, then a manifest past the value cap.
    with open(os.path.join(out_dir, "good.txt"), "rb") as f:
        sidecar = f.read().split(b"\0")[0]
    seeds["manifest_values_past_cap.txt"] = sidecar + b"\0" + zeros_array(size - len(sidecar) - 1)
    return seeds


def wqx_seeds(size):
    # Every entry the table can count, each named "." (no member may be): the whole
    # table is read before the container is refused, and no mutation of a few
    # bytes turns it into 65535 members to unpack.
    count = WQX_MAX_ENTRIES
    seed = b"WQX\0" + struct.pack("<HH", 2, count) + (b"\x01\x00." + struct.pack("<QQ", 0, 0)) * count
    assert len(seed) <= size
    # As many empty members as the table can count, each unpacked: the files an
    # unpack makes at the cap, as a bundle of that many frames makes them.
    names = [b"%x" % i for i in range(count)]
    members = b"WQX\0" + struct.pack("<HH", 2, count) + b"".join(
        struct.pack("<H", len(n)) + n + struct.pack("<QQ", 0, 0) for n in names)
    assert len(members) <= size
    return {"table_at_cap.wqx": seed, "members_at_cap.wqx": members}


def resolve_member_seeds(size):
    # A name as long as the longest input: past the path length a name may have.
    return {"name_at_max_len": b"a/" * (size // 2 - 1) + b"aa"}


def bank_decoder_seeds(size):
    # A committed track with bytes after it up to the longest input.
    with open(os.path.join(out_dir, "yuv444p_3.bin"), "rb") as f:
        track = f.read()
    return {"track_at_max_len.bin": track + b"\0" * (size - len(track))}


name, out_dir, max_len = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Readers whose inputs the harness sizes itself (paste, teeth_pass, telemetry)
# take no seed: what caps them is the harness's own draw.
makers = {
    "json": json_seeds,
    "zizidav_sidecar": sidecar_seeds,
    "lip_template": lip_template_seeds,
    "head_pt": head_pt_seeds,
    "manifest": manifest_seeds,
    "a2x_meta": lambda size: meta_seed(b'{"h": 256, "window": 4, "left": 8, "layers": 6}', size),
    "motion_meta": lambda size: meta_seed(b'{"nt": 8, "n_src": 8, "n_emo": 4, "s_bridge": 1}', size),
    "onnx": onnx_seeds,
    "rewrites": onnx_seeds,
    "director_load": onnx_seeds,
    "conv_onnx": onnx_seeds,
    "wqx": wqx_seeds,
    "resolve_member": resolve_member_seeds,
    "bank_decoder": bank_decoder_seeds,
}
for file, data in makers.get(name, lambda size: {})(max_len).items():
    assert len(data) <= max_len, (name, file, len(data))
    with open(os.path.join(out_dir, "generated_" + file), "wb") as f:
        f.write(data)
