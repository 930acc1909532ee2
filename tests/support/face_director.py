# The face director: a director graph that draws a simple face (head, eyes, nose
# and lips on a dark background) whose mouth opens by the driven keypoints' lip
# gap over the source keypoints', so that driven keypoints which open the lips
# visibly open the mouth. Used by probe_director.py for directors of kind "face".
#
# Crop coordinates are those of the keypoints, [-1, 1] across the crop (pixel
# centres at (2 i + 1) / S - 1). The lip gap of a keypoint frame is y of row 20
# (bottom lip) minus y of row 18 (top lip); the mouth's inner half-height is
#   ry = 0.025 + clamp(gap(kp_driving) - gap(kp_source), 0, 0.3) / 2
# so the mouth is a thin closed line at the source gap and opens by exactly the
# gap the driving keypoints add.
import numpy as np
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

BACKGROUND = (0.16, 0.20, 0.32)
SKIN = (0.94, 0.78, 0.62)
SHADE = (0.84, 0.64, 0.50)
EYE_WHITE = (0.98, 0.98, 0.96)
PUPIL = (0.10, 0.10, 0.16)
LIPS = (0.78, 0.32, 0.34)
MOUTH = (0.36, 0.04, 0.08)

MOUTH_CENTRE = (0.0, 0.45)
MOUTH_RX = 0.26
LIP_WIDTH = 0.035     # the lips' ring around the mouth, in crop units
CLOSED_RY = 0.025     # the closed mouth's half-height
MAX_OPENING = 0.3     # of the lip gap
TOP_LIP_Y, BOTTOM_LIP_Y = 3 * 18 + 1, 3 * 20 + 1  # flat indices of the lip rows' y


def grid(S):
    c = (2.0 * np.arange(S) + 1.0) / S - 1.0
    return np.meshgrid(c, c, indexing='xy')  # X, Y of shape [S, S]


def ellipse(X, Y, centre, rx, ry, S):
    # Coverage in 0..1 with an edge about one pixel wide.
    d = np.sqrt(((X - centre[0]) / rx) ** 2 + ((Y - centre[1]) / ry) ** 2)
    return np.clip((1.0 - d) * min(rx, ry) * S / 2.0 + 0.5, 0.0, 1.0)


def over(img, alpha, colour):
    return img + alpha[None] * (np.asarray(colour, np.float32)[:, None, None] - img)


def still_face(S):
    X, Y = grid(S)
    img = np.broadcast_to(np.asarray(BACKGROUND, np.float32)[:, None, None], (3, S, S)).copy()
    img = over(img, ellipse(X, Y, (0.0, 0.02), 0.78, 0.94, S), SKIN)
    img = over(img, ellipse(X, Y, (0.0, 0.12), 0.07, 0.14, S), SHADE)
    for side in (-1, 1):
        img = over(img, ellipse(X, Y, (0.3 * side, -0.22), 0.12, 0.08, S), EYE_WHITE)
        img = over(img, ellipse(X, Y, (0.3 * side, -0.22), 0.05, 0.05, S), PUPIL)
    return img.astype(np.float32)


def face(batch=1, crop=64, **_):
    assert batch > 0, 'the face director has a static batch'
    S, B = crop, batch
    X, Y = grid(S)
    nodes, inits = [], []

    def const(name, values, dtype=np.float32):
        inits.append(nh.from_array(np.asarray(values, dtype), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(h.make_node(op, ins, [out], **kw))
        return out

    def lip_gap(kp, tag):
        flat = node('Reshape', [kp, const(tag + '_shape', [0, -1], np.int64)], tag + '_flat')
        top = node('Slice', [flat, const(tag + '_t0', [TOP_LIP_Y], np.int64),
                             const(tag + '_t1', [TOP_LIP_Y + 1], np.int64), const(tag + '_ta', [1], np.int64)],
                   tag + '_top')
        bottom = node('Slice', [flat, const(tag + '_b0', [BOTTOM_LIP_Y], np.int64),
                                const(tag + '_b1', [BOTTOM_LIP_Y + 1], np.int64), const(tag + '_ba', [1], np.int64)],
                      tag + '_bottom')
        return node('Sub', [bottom, top], tag + '_gap')

    added = node('Sub', [lip_gap('kp_driving', 'kd'), lip_gap('kp_source', 'ks')], 'gap_added')
    opening = node('Clip', [added, const('no_opening', 0.0), const('max_opening', MAX_OPENING)], 'opening')
    half = node('Mul', [opening, const('half', [0.5])], 'half_opening')
    ry = node('Add', [half, const('closed_ry', [CLOSED_RY])], 'ry_flat')
    ry = node('Reshape', [ry, const('per_image', [B, 1, 1, 1], np.int64)], 'ry')
    dy = const('mouth_dy', (Y - MOUTH_CENTRE[1])[None, None])

    def mouth_ellipse(tag, rx, ry_value):
        # sqrt((dx / rx)^2 + (dy / ry)^2), its edge one pixel wide across ry.
        dx2 = const(tag + '_dx2', (((X - MOUTH_CENTRE[0]) / rx) ** 2)[None, None])
        q = node('Div', [dy, ry_value], tag + '_q')
        d = node('Sqrt', [node('Add', [dx2, node('Mul', [q, q], tag + '_q2')], tag + '_d2')], tag + '_d')
        inside = node('Sub', [const(tag + '_one', [1.0]), d], tag + '_inside')
        scale = node('Mul', [ry_value, const(tag + '_px', [S / 2.0])], tag + '_scale')
        edge = node('Mul', [inside, scale], tag + '_edge')
        soft = node('Add', [edge, const(tag + '_centre', [0.5])], tag + '_soft')
        return node('Clip', [soft, const(tag + '_lo', 0.0), const(tag + '_hi', 1.0)], tag + '_alpha')

    def paint(img, alpha, colour, tag):
        target = const(tag + '_colour', np.asarray(colour, np.float32).reshape(1, 3, 1, 1))
        towards = node('Sub', [target, img], tag + '_to')
        return node('Add', [img, node('Mul', [alpha, towards], tag + '_step')], tag + '_img')

    lip_ry = node('Add', [ry, const('lip_width', [LIP_WIDTH])], 'lip_ry')
    img = const('still_face', still_face(S)[None])
    img = paint(img, mouth_ellipse('lips', MOUTH_RX + LIP_WIDTH, lip_ry), LIPS, 'lips')
    img = paint(img, mouth_ellipse('mouth', MOUTH_RX, ry), MOUTH, 'mouth')
    nodes.append(h.make_node('Expand', [img, const('out_shape', [B, 3, S, S], np.int64)], ['rgb']))

    vi = lambda name, shape: h.make_tensor_value_info(name, T.FLOAT, shape)
    inputs = [vi('pooled64', [B, 64, 32, 32]), vi('P_rgb', [B, 3, S, S]), vi('kp_driving', [B, 21, 3]),
              vi('kp_source', [B, 21, 3])]
    graph = h.make_graph(nodes, 'face', inputs, [vi('rgb', [B, 3, S, S])], inits)
    m = h.make_model(graph, opset_imports=[h.make_opsetid('', 17)])
    m.ir_version = 8
    return m
