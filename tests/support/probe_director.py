# Probe directors: small director graphs whose crop carries their inputs, so a test
# reads back which buffer reached which input.
#
#   argv[1]  output directory; probe i is written as i.onnx
#   argv[2]  JSON list of director descriptions (keys of probe() below)
#
# The crop before the compose is y = [prior, pooled, keypoints] over three planes:
#   plane 0: the source prior's first plane (m4b: P_rgb, through the warp block
#            when there is one, or 2 P + 0.5 read back from a cone's boundary;
#            FeatSynth: fs_red's first plane, top left, plus 2 P + 0.5 with a cone)
#   plane 1: the pooled features' first plane (crop 32), or it upsampled (nearest)
#   plane 2: kp_source then kp_driving, flattened, zero-padded to crop x crop
# and the compose is rgb = (1 - a) y + a (y + 4) with the graph's alpha a = 1, so a
# bound lip contour c reads back as rgb = y + 4 min(1, c). A probe asked for its
# compose-v2 structure also gets i.compose_v2.json, the lip template's entry for it,
# whose compose is rgb = y + 4 c. A probe with a trap value fails inside the runtime
# (a Gather out of bounds) on a run whose kp_source[0, 0, 0] equals it, and computes
# the same crop otherwise. Specs of kind "face" are face directors (face_director.py).
import base64
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from face_director import face


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.value_info, self.consts = [], [], [], {}

    def node(self, op, ins, out, **kw):
        self.nodes.append(h.make_node(op, list(ins), [out], **kw))
        return out

    def const(self, name, values, dtype=np.float32):
        if name not in self.consts:
            self.inits.append(nh.from_array(np.asarray(values, dtype), name))
            self.consts[name] = True
        return name

    def ints(self, name, values):
        return self.const(name, values, np.int64)

    def slice(self, x, starts, ends, axes, out):
        tag = out + '_'
        return self.node('Slice', [x, self.ints(tag + 's', starts), self.ints(tag + 'e', ends),
                                   self.ints(tag + 'a', axes)], out)

    def conv_chain(self, x, layers, channels, width, tag, seed):
        # Residual 3x3 convolutions: work whose cost grows with the crop.
        rs = np.random.RandomState(seed)
        for k in range(layers):
            w1 = (rs.rand(width, channels, 3, 3) - 0.5) * 0.2
            w2 = (rs.rand(channels, width, 3, 3) - 0.5) * 0.02
            a = self.node('Conv', [x, self.const('%s_w1_%d' % (tag, k), w1)], '%s_a%d' % (tag, k), pads=[1, 1, 1, 1])
            r = self.node('Relu', [a], '%s_r%d' % (tag, k))
            b = self.node('Conv', [r, self.const('%s_w2_%d' % (tag, k), w2)], '%s_b%d' % (tag, k), pads=[1, 1, 1, 1])
            x = self.node('Add', [x, b], '%s_x%d' % (tag, k))
        return x


def identity_grid(S):
    # Every pixel sampled at its centre (align_corners 0): the planes come through unchanged.
    c = (2.0 * np.arange(S) + 1.0) / S - 1.0
    return np.stack(np.meshgrid(c, c, indexing='xy'), axis=-1)[None]


def warp_block(g, src, S):
    # The warp block in its fixed form: the cone's second differences of the prior,
    # one sampler on the boundary, and (a b) Dxxyy + ((P - a Dxx) - b Dyy) over four
    # Slices. With the identity grid the fractional offsets, and so a and b, are 0:
    # the block gives the prior itself, as the one WarpDirector node does.
    padded = g.node('Pad', [src, g.ints('warp_pads', [0, 0, 1, 1, 0, 0, 1, 1])], 'warp_padded', mode='edge')
    kxx = np.array([[0, 0, 0], [1, -2, 1], [0, 0, 0]], np.float32)
    kxy = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    diffs = [g.node('Conv', [padded, g.const('warp_k' + nm, np.tile(k[None, None], (3, 1, 1, 1)))], 'warp_' + nm,
                    group=3) for nm, k in (('xx', kxx), ('yy', kxx.T), ('xxyy', kxy))]
    planes = g.node('Concat', [src] + diffs, 'warp_planes', axis=1)
    grid = g.node('Mul', [g.const('warp_grid0', identity_grid(S)), g.const('warp_one', [1.0])], 'warp_grid')
    sampled = g.node('GridSample', [planes, grid], 'warp_sampled', mode='bilinear', padding_mode='border',
                     align_corners=0)
    sp, sxx, syy, sxy = [g.slice(sampled, [3 * i], [3 * i + 3], [1], 'warp_plane%d' % i) for i in range(4)]
    a, b = g.const('warp_a', [0.0]), g.const('warp_b', [0.0])
    s1 = g.node('Sub', [sp, g.node('Mul', [a, sxx], 'warp_m1')], 'warp_s1')
    s2 = g.node('Sub', [s1, g.node('Mul', [syy, b], 'warp_m2')], 'warp_s2')
    ab = g.node('Mul', [a, b], 'warp_ab')
    return g.node('Add', [s2, g.node('Mul', [ab, sxy], 'warp_m3')], 'warp_out')


def vi(name, shape):
    return h.make_tensor_value_info(name, T.FLOAT, shape)


def probe(kind='m4b', batch=1, crop=32, cone='none', kp_rows=21, compose=True, grid_sample=False,
          baked_grid_sample=False, blend=False, head=False, work=0, cone_work=0, width=8, pooled_sequence=False,
          kp_source_name='', compose_v2=False, cone_axis=1, trap=None, int8_conv=False):
    S = crop
    B = batch if batch > 0 else 'B'
    g = Graph()
    fs = kind == 'featsynth'
    pooled, src, kd, ks = ('pooled', 'fs_red', 'kd', 'ks') if fs else ('pooled64', 'P_rgb', 'kp_driving', 'kp_source')
    ks = kp_source_name or ks
    kp_shape = [B, 63] if kp_rows < 0 else [B, kp_rows if kp_rows > 0 else 'R', 3]
    fed_rows = kp_rows if kp_rows > 0 else 21
    pooled_type = (h.make_tensor_sequence_value_info(pooled, T.FLOAT, [B, 64, 32, 32]) if pooled_sequence
                   else vi(pooled, [B, 64, 32, 32]))
    inputs = [pooled_type, vi(src, [B, 64, 64, 64] if fs else [B, 3, S, S]), vi(kd, kp_shape), vi(ks, kp_shape)]
    if pooled_sequence:
        pooled = g.node('SequenceAt', [pooled, g.ints('seq0', 0)], 'pooled_at')
    # A FeatSynth graph with a cone reads the warp prior too.
    prior_input = 'P_rgb'
    if fs and cone != 'none':
        inputs.append(vi(prior_input, [B, 3, S, S]))

    # Plane 0: the source prior (a FeatSynth graph with a cone adds its fs_red plane).
    if cone == 'none':
        prior = g.slice(src, [0, 0, 0], [1, S, S], [1, 2, 3], 'prior0') if fs else g.slice(src, [0], [1], [1], 'prior0')
    elif cone == 'warp':
        prior = g.slice(warp_block(g, prior_input, S), [0], [1], [1], 'prior0')
    else:
        # The cone: the prior and a function of it, concatenated along cone_axis (1:
        # planes, 2: rows, so the boundary is [B, 3, 2 S, S]). 'inline' reads the
        # prior through an Identity, so no Concat reads P_rgb and the cone stays.
        f = g.conv_chain(prior_input, cone_work, 3, width, 'cone', 7) if cone_work else prior_input
        f = g.node('Add', [g.node('Mul', [f, g.const('two', [2.0])], 'cone_twice'), g.const('half', [0.5])], 'cone_f')
        p = prior_input if cone == 'split' else g.node('Identity', [prior_input], 'P_through')
        planes = g.node('Concat', [p, f], 'planes', axis=cone_axis)
        if cone_axis == 1:
            prior = g.slice(planes, [3], [4], [1], 'prior0')
        else:
            prior = g.slice(planes, [0, S], [1, 2 * S], [1, 2], 'prior0')
        if fs:
            fs0 = g.slice(src, [0, 0, 0], [1, S, S], [1, 2, 3], 'fs0')
            prior = g.node('Add', [prior, fs0], 'prior_fs')

    # Plane 1: the pooled features.
    pooled0 = g.slice(pooled, [0], [1], [1], 'pooled0')
    if S != 32:
        assert S % 32 == 0, 'crop must be a multiple of 32'
        pooled0 = g.node('Resize', [pooled0, '', g.const('up', [1, 1, S // 32, S // 32])], 'pooled_up', mode='nearest')

    # Plane 2: the keypoints.
    n = 2 * 3 * fed_rows
    assert n <= S * S, 'crop too small for the keypoint plane'
    flat = [g.node('Reshape', [x, g.ints('flat_shape', [0, -1])], x + '_flat') for x in (ks, kd)]
    kcat = g.node('Concat', flat, 'kp_cat', axis=1)
    if blend:
        assert batch == 1, 'the student blend multiplies 2-D matrices: batch 1'
        g.value_info.append(vi(kcat, [1, n]))
        kcat = g.node('MatMul', [kcat, g.const('blend_eye', np.eye(n))], 'kp_blend', name='/s2/blend')
    kpad = g.node('Pad', [kcat, g.ints('kp_pads', [0, 0, 0, S * S - n])], 'kp_padded')
    kplane = g.node('Reshape', [kpad, g.ints('plane_shape', [0, 1, S, S])], 'kp_plane')

    y = g.node('Concat', [prior, pooled0, kplane], 'y', axis=1)
    if trap is not None:
        # Index 1 of a one-element table exactly when the first source value is the trap.
        first = g.slice(flat[0], [0], [1], [1], 'trap_first')
        hit = g.node('Cast', [g.node('Equal', [first, g.const('trap_value', [trap])], 'trap_hit')], 'trap_index',
                     to=T.INT64)
        picked = g.node('Gather', [g.const('trap_table', [0.0]), hit], 'trap_picked', axis=0)
        zero = g.node('Reshape', [picked, g.ints('trap_shape', [-1, 1, 1, 1])], 'trap_zero')
        y = g.node('Add', [y, zero], 'y_trapped')
    domains = []
    if grid_sample or baked_grid_sample:
        assert batch == 1, 'the identity grid has batch 1'
        grid = identity_grid(S)
        attrs = dict(mode='bilinear', padding_mode='border', align_corners=0)
        if baked_grid_sample:
            y = g.node('GridSampleFast', [y, g.const('grid', grid)], 'y_sampled', domain='com.zentrova')
            domains.append(('com.zentrova', 1))
        else:
            y = g.node('GridSample', [y, g.const('grid', grid)], 'y_sampled', **attrs)
    if head:
        up = g.node('Resize', [y, '', g.const('head_scales', [1, 1, 2, 2])], 'head_up', mode='cubic',
                    coordinate_transformation_mode='half_pixel')
        y = g.node('Conv', [up, g.const('head_pick', np.ones([3, 1, 1, 1]))], 'head_out', group=3, strides=[2, 2])
    if work:
        y = g.conv_chain(y, work, 3, width, 'work', 11)
    if int8_conv:
        # The library's int8 convolution: each plane through its own centre tap,
        # 127 x 1/127, so the crop comes through up to the input's quantisation.
        w = np.zeros([3, 3, 3, 3], np.int8)
        for c in range(3):
            w[c, c, 1, 1] = 127
        y = g.node('Int8ConvVNNI', [y, g.const('i8_w', w, np.int8), g.const('i8_ws', [1.0 / 127] * 3),
                                    g.const('i8_bias', [0.0] * 3)], 'y_int8', domain='com.zentrova.int8',
                   pads=[1, 1, 1, 1])
        domains.append(('com.zentrova.int8', 1))

    if compose:
        clipped = g.node('Clip', [y, g.const('lo', -8.0), g.const('hi', 8.0)], 'clipped')
        alpha = g.node('Mul', [g.const('ellipse', np.ones([1, 1, S, S])), g.const('gain', [1.0])], 'alpha')
        inv = g.node('Sub', [g.const('one', [1.0]), alpha], 'inv_alpha')
        keep = g.node('Mul', [inv, clipped], 'keep')
        lifted = g.node('Add', [clipped, g.const('four', [4.0])], 'lifted')
        drawn = g.node('Mul', [alpha, lifted], 'drawn')
        g.node('Add', [keep, drawn], 'rgb')
    else:
        g.node('Identity', [y], 'rgb')

    graph = h.make_graph(g.nodes, 'probe', inputs, [vi('rgb', [B, 3, S, S])], g.inits, value_info=g.value_info)
    m = h.make_model(graph, opset_imports=[h.make_opsetid('', 17)] + [h.make_opsetid(d, v) for d, v in domains])
    m.ir_version = 8
    return m


def compose_v2_entry(m, batch, S):
    # A compose-v2 structure for exactly these member bytes: every member node but
    # the compose as a placeholder, then rgb = clipped + 4 lip_delivery.
    member = m.SerializeToString()
    nodes = [h.make_node('MemberNode', ['unused'], list(n.output), domain='ai.zentrova.compose_v2', k=k)
             for k, n in enumerate(m.graph.node) if 'rgb' not in n.output]
    nodes += [h.make_node('Mul', ['lip_delivery', 'four'], ['lip_drawn']), h.make_node('Add', ['clipped', 'lip_drawn'], ['rgb'])]
    B = batch if batch > 0 else 'B'
    inputs = list(m.graph.input) + [vi('lip_delivery', [B, 1, S, S])]
    s = h.make_model(h.make_graph(nodes, 'compose_v2', inputs, list(m.graph.output)),
                     opset_imports=[h.make_opsetid('', 17)])
    s.ir_version = 8
    e = s.metadata_props.add()
    e.key, e.value = 'compose_v2.source_sha256', hashlib.sha256(member).hexdigest()
    structure = s.SerializeToString()
    return {'source_sha256': e.value, 'structure': base64.b64encode(structure).decode(),
            'structure_sha256': hashlib.sha256(structure).hexdigest()}


def main():
    out, directors = sys.argv[1], json.loads(sys.argv[2])
    for i, desc in enumerate(directors):
        m = face(**desc) if desc.get('kind') == 'face' else probe(**desc)
        if not desc.get('baked_grid_sample') and not desc.get('int8_conv'):
            onnx.checker.check_model(m)
        with open(os.path.join(out, '%d.onnx' % i), 'wb') as f:
            f.write(m.SerializeToString())
        if desc.get('compose_v2'):
            assert desc.get('compose', True), 'the structure keeps the compose inputs'
            with open(os.path.join(out, '%d.compose_v2.json' % i), 'w') as f:
                json.dump(compose_v2_entry(m, desc.get('batch', 1), desc.get('crop', 32)), f)


main()
