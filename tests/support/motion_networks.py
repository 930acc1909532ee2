# The synthetic motion-pipeline networks of tests/support/bundle_motion_pipeline.h,
# written with python-onnx; fixed shapes, every output computable by hand (see that
# header). argv: motion directory, stitch mix, stitch fail threshold, encoder fail
# threshold (each threshold 0: never fails), the kind ("counting", the default, or
# "speech") and, for speech, the feature mean and deviation of channel 0 and the
# bottom lip's record value per unit of loudness.
import sys
import numpy as np
from onnx import helper as oh, TensorProto as TP
from onnx_fixture import const, save

motion = sys.argv[1]
mix, stitch_fail, hubert_fail = (float(v) for v in sys.argv[2:5])
kind = sys.argv[5] if len(sys.argv) > 5 else 'counting'
F = TP.FLOAT
BOTTOM_LIP_Y = 202 + 3 * 20 + 1  # record channel of row 20's y offset

def failing_when_above(probe, value, threshold, out, tag):
    # out = value, except that the run fails (a gather far past the end) when the
    # largest element of probe is above threshold.
    return [
        oh.make_node('ReduceMax', [probe], [tag + '_max'], keepdims=0),
        oh.make_node('Greater', [tag + '_max', tag + '_thr'], [tag + '_hit']),
        oh.make_node('Cast', [tag + '_hit'], [tag + '_hit64'], to=TP.INT64),
        oh.make_node('Reshape', [tag + '_hit64', tag + '_one'], [tag + '_hit1']),
        oh.make_node('Mul', [tag + '_hit1', tag + '_past'], [tag + '_index']),
        oh.make_node('Reshape', [value, tag + '_flat_shape'], [tag + '_flat']),
        oh.make_node('Gather', [tag + '_flat', tag + '_index'], [tag + '_probe']),
        oh.make_node('Mul', [tag + '_probe', tag + '_zero'], [tag + '_nothing']),
        oh.make_node('Add', [value, tag + '_nothing'], [out]),
    ], [const(tag + '_thr', threshold), const(tag + '_one', [1], np.int64), const(tag + '_past', [10 ** 7], np.int64),
        const(tag + '_flat_shape', [-1], np.int64), const(tag + '_zero', [0.0])]

def counting():
    # Student encoder: feat[r][c] = mel[band c mod 80][frame r].
    encoder = [
        oh.make_node('Reshape', ['mel', 'mel_shape'], ['bands']),
        oh.make_node('Slice', ['bands', 'f_starts', 'f_ends', 'f_axes'], ['frames20']),
        oh.make_node('Transpose', ['frames20'], ['rows'], perm=[1, 0]),
        oh.make_node('Tile', ['rows', 'reps'], ['tiled']),
        oh.make_node('Slice', ['tiled', 'c_starts', 'c_ends', 'c_axes'], ['rows1024']),
        oh.make_node('Reshape', ['rows1024', 'feat_shape'], ['feat0']),
    ]
    encoder_inits = [const('mel_shape', [80, 21], np.int64), const('f_starts', [0], np.int64),
                     const('f_ends', [20], np.int64), const('f_axes', [1], np.int64), const('reps', [1, 13], np.int64),
                     const('c_starts', [0], np.int64), const('c_ends', [1024], np.int64),
                     const('c_axes', [1], np.int64), const('feat_shape', [1, 20, 1024], np.int64)]

    # Generator: pred[i][c] = A[c] * i + K[c] * kp[c] + D[c], and aud[i][c - 202] added
    # on channels 203 to 264 (a slice padded into place: no large weight).
    A = np.zeros(265, np.float32); A[0] = 1; A[202] = 1
    K = np.zeros(265, np.float32); K[1:202] = 1
    D = np.zeros(265, np.float32); D[199] = 1
    generator = [
        oh.make_node('Slice', ['aud', 'a_starts', 'a_ends', 'a_axes'], ['speech']),
        oh.make_node('Pad', ['speech', 'pads'], ['mixed']),
        oh.make_node('Mul', ['ramp', 'A'], ['ramped']),
        oh.make_node('Mul', ['kp', 'K'], ['carried']),
        oh.make_node('Add', ['mixed', 'ramped'], ['s1']),
        oh.make_node('Add', ['s1', 'carried'], ['s2']),
        oh.make_node('Add', ['s2', 'D'], ['pred']),
    ]
    generator_inits = [const('a_starts', [1], np.int64), const('a_ends', [63], np.int64),
                       const('a_axes', [2], np.int64), const('pads', [0, 0, 203, 0, 0, 0], np.int64), const('A', A),
                       const('K', K), const('D', D), const('ramp', np.arange(80).reshape(1, 80, 1))]
    return encoder, encoder_inits, generator, generator_inits

def speech(feat_mean0, feat_std0, lip_per_loudness):
    # Student encoder: channel 0 of row r is the loudness of spectral frame r + 1, the
    # length of its vector of mel band magnitudes (the bands are logs of magnitude
    # sums), as a normalised feature; every other channel 0. With that look-ahead the
    # two rows of a frame's conditioning (rows 6 + 2i and 7 + 2i of its block) hear the
    # spectral frames centred 240 and 560 samples into the frame.
    encoder = [
        oh.make_node('Exp', ['mel'], ['magnitudes']),
        oh.make_node('Mul', ['magnitudes', 'magnitudes'], ['squares']),
        oh.make_node('ReduceSum', ['squares', 'bands_axis'], ['energy'], keepdims=0),
        oh.make_node('Sqrt', ['energy'], ['loudness']),
        oh.make_node('Slice', ['loudness', 'ahead_start', 'ahead_end', 'frames_axis'], ['heard']),
        oh.make_node('Sub', ['heard', 'mean0'], ['centred']),
        oh.make_node('Div', ['centred', 'std0'], ['normalised']),
        oh.make_node('Unsqueeze', ['normalised', 'channel_axis'], ['rows']),
        oh.make_node('Pad', ['rows', 'channel_pads'], ['feat0']),
    ]
    encoder_inits = [const('bands_axis', [1], np.int64), const('ahead_start', [1], np.int64),
                     const('ahead_end', [21], np.int64), const('frames_axis', [1], np.int64),
                     const('mean0', [feat_mean0]), const('std0', [feat_std0]), const('channel_axis', [2], np.int64),
                     const('channel_pads', [0, 0, 0, 0, 0, 1023], np.int64)]

    # Generator: the pose stays the previous record's (channels 0 to 201 of kp), the
    # expression is 0 but for the bottom lip's y, which drops by lip_per_loudness x the
    # row's loudness (aud[i][0]).
    carry = np.zeros(265, np.float32); carry[:202] = 1
    lip = np.zeros((1, 1, 265), np.float32); lip[0, 0, BOTTOM_LIP_Y] = lip_per_loudness
    generator = [
        oh.make_node('Slice', ['aud', 'l_start', 'l_end', 'l_axis'], ['row_loudness']),
        oh.make_node('Mul', ['row_loudness', 'lip'], ['lips']),
        oh.make_node('Mul', ['kp', 'carry'], ['pose']),
        oh.make_node('Add', ['lips', 'pose'], ['pred']),
    ]
    generator_inits = [const('l_start', [0], np.int64), const('l_end', [1], np.int64), const('l_axis', [2], np.int64),
                       const('lip', lip), const('carry', carry)]
    return encoder, encoder_inits, generator, generator_inits

encoder, encoder_inits, generator, generator_inits = (
    counting() if kind == 'counting' else speech(*(float(v) for v in sys.argv[6:9])))

if hubert_fail > 0:
    n, i = failing_when_above('mel', 'feat0', hubert_fail, 'feat', 'hf')
    encoder += n
    encoder_inits += i
else:
    encoder.append(oh.make_node('Identity', ['feat0'], ['feat']))
save(motion + '/hubert_student.onnx', encoder, [oh.make_tensor_value_info('mel', F, [1, 80, 21])],
     [oh.make_tensor_value_info('feat', F, [1, 20, 1024])], encoder_inits)
save(motion + '/lmdm.onnx', generator,
     [oh.make_tensor_value_info('kp', F, [1, 265]), oh.make_tensor_value_info('aud', F, [1, 80, 1103])],
     [oh.make_tensor_value_info('pred', F, [1, 80, 265])], generator_inits)

# Stitch: st = drv + mix * src.
nodes = [oh.make_node('Mul', ['src', 'mix'], ['scaled']),
         oh.make_node('Add', ['drv', 'scaled'], ['st' if stitch_fail <= 0 else 'st0'])]
inits = [const('mix', [mix])]
if stitch_fail > 0:
    n, i = failing_when_above('src', 'st0', stitch_fail, 'st', 'sf')
    nodes += n
    inits += i
save(motion + '/stitch.onnx', nodes,
     [oh.make_tensor_value_info('src', F, [1, 21, 3]), oh.make_tensor_value_info('drv', F, [1, 21, 3])],
     [oh.make_tensor_value_info('st', F, [1, 21, 3])], inits)
