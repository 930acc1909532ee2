# The synthetic a2x networks of tests/support/bundle_motion_a2x.h, written with
# python-onnx: the motion directory's streaming encoder and decoder and the shared
# speech encoders. Every output can be computed by hand (see that header).
# argv: motion directory, encoder directory, h, wn (0/1), failAtStep (-1: never),
# shortWindow (0/1), trunkDynamicSteps (0/1), the kind ("counting", the default, or
# "speech") and, for speech, the decoder's norm mean and deviation and the lip gap of
# the loudest frame.
import sys
import numpy as np
from onnx import helper as oh, TensorProto as TP
from onnx_fixture import const, save, slot_encoder

motion, encdir = sys.argv[1], sys.argv[2]
h, wn, fail, short, dyn = (int(v) for v in sys.argv[3:8])
kind = sys.argv[8] if len(sys.argv) > 8 else 'counting'
F = TP.FLOAT
TOP_LIP_Y, BOTTOM_LIP_Y = 3 * 18 + 1, 3 * 20 + 1


def peak_normalised(rms, tag):
    # rms over its largest value (0 for a silent window): the encoders hear the window
    # the engine has normalised, so a frame's loudness is told against the window's.
    return [oh.make_node('ReduceMax', [rms], [tag + '_peak'], keepdims=1),
            oh.make_node('Max', [tag + '_peak', tag + '_floor'], [tag + '_ref']),
            oh.make_node('Div', [rms, tag + '_ref'], [tag + '_loudness'])], [const(tag + '_floor', [1e-12])]


def speech_encoders():
    # 8 s encoder: layer 0, channel 0 of slot i = the RMS of the slot's 640 samples
    # over the loudest slot's; every other value 0.
    nodes, inits = peak_normalised('rms', 'w')
    save(encdir + '/w2v.onnx', [
        oh.make_node('Reshape', ['input_values', 'frames_shape'], ['frames']),
        oh.make_node('Mul', ['frames', 'frames'], ['squares']),
        oh.make_node('ReduceMean', ['squares'], ['power'], axes=[1], keepdims=1),
        oh.make_node('Sqrt', ['power'], ['rms'])] + nodes + [
        oh.make_node('Unsqueeze', ['w_loudness', 'axis0'], ['slots']),
        oh.make_node('Pad', ['slots', 'emb_pads'], ['audio_emb']),
    ], [oh.make_tensor_value_info('input_values', F, [1, 128000])],
       [oh.make_tensor_value_info('audio_emb', F, [12, 200, 768])],
       [const('frames_shape', [200, 640], np.int64), const('axis0', [0], np.int64),
        const('emb_pads', [0, 0, 0, 11, 0, 767], np.int64)] + inits)
    if not short:
        return
    # Trunk: channel 0 of step t = the RMS of the 640 samples from two steps (160
    # samples) before it on, over the loudest step's; the rest 0. The engine places a
    # window's frame f at step 8.03 f, up to four steps past the frame's own start
    # (step 8 f) over a sentence's first 130 frames: hearing from two steps back
    # halves that.
    nodes, inits = peak_normalised('rms', 't')
    save(encdir + '/audio_encoder_fp16_window_trunk.onnx', [
        oh.make_node('Reshape', ['input_values', 'steps_shape'], ['steps']),
        oh.make_node('Mul', ['steps', 'steps'], ['squares']),
        oh.make_node('ReduceMean', ['squares'], ['step_power'], axes=[3], keepdims=0),
        oh.make_node('AveragePool', ['step_power'], ['power'], kernel_shape=[8], pads=[2, 5], count_include_pad=1),
        oh.make_node('Sqrt', ['power'], ['rms'])] + nodes + [
        oh.make_node('Pad', ['t_loudness', 'channel_pads'], ['planes']),
        oh.make_node('Cast', ['planes'], ['trunk_feats'], to=TP.FLOAT16),
    ], [oh.make_tensor_value_info('input_values', F, [1, 32000])],
       [oh.make_tensor_value_info('trunk_feats', TP.FLOAT16, [1, 640, 400])],
       [const('steps_shape', [1, 1, 400, 80], np.int64), const('channel_pads', [0, 0, 0, 0, 639, 0], np.int64)] + inits)


def counting_encoders():
    # 8 s encoder.
    W = np.zeros((12, 1, 768), np.float32); W[0, 0, 1] = 1
    C = np.zeros((12, 1, 768), np.float32); C[0, 0, 0] = 1
    B = np.zeros((12, 1, 768), np.float32)
    B[0, 0, 2:] = np.arange(2, 768) / 8.0
    B[1:, 0, :] = np.arange(1, 12)[:, None]
    slot_encoder(encdir + '/w2v.onnx', W, C, B)

    if short:
        # With dyn the time steps are left for the runtime to find: the input length is
        # a symbol, and channel 0 repeats the means instead of the constant ramp.
        save(encdir + '/audio_encoder_fp16_window_trunk.onnx', [
            oh.make_node('Reshape', ['input_values', 'steps_shape'], ['steps']),
            oh.make_node('ReduceMean', ['steps'], ['mean'], axes=[1], keepdims=0),
            oh.make_node('Unsqueeze', ['mean', 'axis0'], ['mean_row']),
            oh.make_node('Concat', ['mean_row' if dyn else 'ramp', 'mean_row'], ['two'], axis=0),
            oh.make_node('Pad', ['two', 'pads'], ['planes']),
            oh.make_node('Unsqueeze', ['planes', 'axis0'], ['planes3']),
            oh.make_node('Cast', ['planes3'], ['trunk_feats'], to=TP.FLOAT16),
        ], [oh.make_tensor_value_info('input_values', F, [1, 'S' if dyn else 32000])],
           [oh.make_tensor_value_info('trunk_feats', TP.FLOAT16, [1, 640, 'T' if dyn else 400])],
           [const('steps_shape', [-1 if dyn else 400, 80], np.int64), const('axis0', [0], np.int64),
            const('pads', [0, 0, 638, 0], np.int64)] + ([] if dyn else [const('ramp', np.arange(400).reshape(1, 400))]))


speech_encoders() if kind == 'speech' else counting_encoders()
if short:
    # Head: emb = x padded with zeros to 9216 values per frame.
    save(encdir + '/audio_encoder_fp16_window_head.onnx', [
        oh.make_node('Pad', ['x', 'pads'], ['emb']),
    ], [oh.make_tensor_value_info('x', F, [8, 640])], [oh.make_tensor_value_info('emb', F, [8, 9216])],
       [const('pads', [0, 0, 0, 9216 - 640], np.int64)])

# Streaming encoder.
nodes = [
    oh.make_node('Slice', ['feat', 'v_starts', 'v_ends', 'v_axes'], ['v4']),
    oh.make_node('Reshape', ['v4', 'v_shape'], ['v']),
    oh.make_node('Squeeze', ['attn', 'axis1'], ['a3']),
    oh.make_node('Softmax', ['a3'], ['weights'], axis=-1),
    oh.make_node('MatMul', ['weights', 'v'], ['mixed']),
    oh.make_node('Add', ['mixed', 'pos_window'], ['enc_out']),
]
outputs = [oh.make_tensor_value_info('enc_out', F, [1, 'n', h])]
inits = [const('v_starts', [0, 0], np.int64), const('v_ends', [1, h], np.int64), const('v_axes', [2, 3], np.int64),
         const('v_shape', [1, -1, h], np.int64), const('axis1', [1], np.int64)]
if wn:
    nodes += [oh.make_node('Slice', ['enc_out', 'w_starts', 'w_ends', 'w_axes'], ['w3']),
              oh.make_node('Squeeze', ['w3', 'axis2'], ['wn'])]
    outputs.append(oh.make_tensor_value_info('wn', F, [1, 'n']))
    inits += [const('axis2', [2], np.int64), const('w_starts', [0], np.int64), const('w_ends', [1], np.int64),
              const('w_axes', [2], np.int64)]
save(motion + '/a2x_enc_stream.onnx', nodes, [
    oh.make_tensor_value_info('feat', F, [1, 'n', 12, 768]),
    oh.make_tensor_value_info('pos_window', F, [1, 'n', h]),
    oh.make_tensor_value_info('attn', F, [1, 1, 'n', 'n'])], outputs, inits)

# Decoder: the state counts the steps.
nodes = [
    oh.make_node('Slice', ['h', 'zero', 'one', 'two'], ['s3']),
    oh.make_node('Reshape', ['s3', 'scalar_shape'], ['s']),
    oh.make_node('Add', ['h', 'onef'], ['h_out']),
]
inits = [const('zero', [0], np.int64), const('one', [1], np.int64), const('two', [2], np.int64),
         const('onef', [1.0]), const('scalar_shape', [1, 1], np.int64)]
if kind == 'speech':
    # m, de-normalised, is the lip gap gap_at_peak x ctx[0] (the frame's loudness),
    # half of it on each lip; every other delta is 0.
    norm_mean, norm_std, gap_at_peak = (float(v) for v in sys.argv[9:12])
    lips = np.zeros((1, 63), np.float32)
    lips[0, TOP_LIP_Y], lips[0, BOTTOM_LIP_Y] = -0.5 * gap_at_peak / norm_std, 0.5 * gap_at_peak / norm_std
    nodes += [oh.make_node('Slice', ['ctx_t', 'zero', 'one', 'one'], ['loudness']),
              oh.make_node('Mul', ['loudness', 'lips'], ['opening']),
              oh.make_node('Add', ['opening', 'rest'], ['m1'])]
    inits += [const('lips', lips), const('rest', np.full((1, 63), -norm_mean / norm_std))]
else:
    # m[i] = ctx[i mod h] + 0.5 prev[i] + state[0].
    nodes += [oh.make_node('Tile', ['ctx_t', 'reps'], ['tiled']),
              oh.make_node('Slice', ['tiled', 'zero', 'n63', 'one'], ['ctx63']),
              oh.make_node('Mul', ['prev', 'half'], ['halfprev']),
              oh.make_node('Add', ['ctx63', 'halfprev'], ['m0']),
              oh.make_node('Add', ['m0', 's'], ['m1'])]
    inits += [const('reps', [1, (63 + h - 1) // h], np.int64), const('n63', [63], np.int64), const('half', [0.5])]
if fail >= 0:
    # At the failing step the gathered index is past the 63 values, which the runtime refuses.
    nodes += [oh.make_node('Equal', ['s', 'fail_at'], ['hit']),
              oh.make_node('Cast', ['hit'], ['hit64'], to=TP.INT64),
              oh.make_node('Reshape', ['hit64', 'one'], ['hit1']),
              oh.make_node('Mul', ['hit1', 'past'], ['index']),
              oh.make_node('Gather', ['m1', 'index'], ['probe'], axis=1),
              oh.make_node('Mul', ['probe', 'zerof'], ['nothing']),
              oh.make_node('Add', ['m1', 'nothing'], ['m'])]
    inits += [const('fail_at', [float(fail)]), const('past', [1000], np.int64), const('zerof', [0.0])]
else:
    nodes.append(oh.make_node('Identity', ['m1'], ['m']))
save(motion + '/a2x_dec.onnx', nodes, [
    oh.make_tensor_value_info('ctx_t', F, [1, h]),
    oh.make_tensor_value_info('prev', F, [1, 63]),
    oh.make_tensor_value_info('h', F, [1, 1, h])],
    [oh.make_tensor_value_info('m', F, [1, 63]), oh.make_tensor_value_info('h_out', F, [1, 1, h])], inits)
