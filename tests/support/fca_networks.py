# The synthetic fca networks of tests/support/bundle_fca.h, written with
# python-onnx: the audio encoder and the autoregressive fca network, every output
# computable by hand (see that header). argv: encoder path, fca network path, layers,
# the kind ("slots", the default, or "speech") and, for speech, the lip gap per RMS.
import sys
import numpy as np
from onnx import helper as oh, TensorProto as TP
from onnx_fixture import const, save, slot_encoder

encoder, network = sys.argv[1], sys.argv[2]
layers = int(sys.argv[3])
kind = sys.argv[4] if len(sys.argv) > 4 else 'slots'
open_per_rms = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
F = TP.FLOAT
fca_inputs = [oh.make_tensor_value_info('cond', F, [1, 5376]), oh.make_tensor_value_info('prev', F, [1, 63]),
              oh.make_tensor_value_info('h', F, [1, 1, 384])]
fca_outputs = [oh.make_tensor_value_info('m', F, [1, 63]), oh.make_tensor_value_info('hn', F, [1, 1, 384])]


def slots():
    # Encoder: in layers 4 to 9, channel 0 the window slot, channel 1 the slot's mean
    # of normalised samples, channel 2 the layer - 4, channel d >= 3 d / 8; every other
    # layer 1000 in every channel.
    Wm = np.zeros((layers, 1, 768), np.float32)
    C = np.zeros((layers, 1, 768), np.float32)
    B = np.full((layers, 1, 768), 1000.0, np.float32)
    for l in range(4, min(layers, 10)):
        Wm[l, 0, 1] = 1
        C[l, 0, 0] = 1
        B[l, 0, :] = np.arange(768) / 8.0
        B[l, 0, 0:2] = 0
        B[l, 0, 2] = l - 4
    slot_encoder(encoder, Wm, C, B)

    # fca network: m[k] = cond[768 (k mod 7) + k div 7] + 0.5 prev[k] + h[0]; hn = h + 1.
    index = np.array([768 * (k % 7) + k // 7 for k in range(63)], np.int64)
    save(network, [
        oh.make_node('Gather', ['cond', 'index'], ['picked'], axis=1),
        oh.make_node('Mul', ['prev', 'half'], ['halfprev']),
        oh.make_node('Slice', ['h', 'zero', 'one', 'two'], ['s3']),
        oh.make_node('Reshape', ['s3', 'scalar_shape'], ['s']),
        oh.make_node('Add', ['picked', 'halfprev'], ['m0']),
        oh.make_node('Add', ['m0', 's'], ['m']),
        oh.make_node('Add', ['h', 'onef'], ['hn']),
    ], fca_inputs, fca_outputs,
       [const('index', index, np.int64), const('half', [0.5]), const('zero', [0], np.int64),
        const('one', [1], np.int64), const('two', [2], np.int64), const('onef', [1.0]),
        const('scalar_shape', [1, 1], np.int64)])


def speech():
    # Encoder: in layers 4 to 9, channel 0 is (-1)^i times the RMS of window slot i's
    # normalised samples, every other value 0. The alternating sign keeps the gated
    # running mean that the model takes out near 0, so the centred feature still
    # carries the frame's loudness.
    gain = np.zeros((layers, 1, 768), np.float32)
    gain[4:min(layers, 10), 0, 0] = 1
    sign = np.where(np.arange(200) % 2 == 0, 1.0, -1.0).reshape(1, 200, 1)
    save(encoder, [
        oh.make_node('Reshape', ['input_values', 'frames_shape'], ['frames']),
        oh.make_node('Mul', ['frames', 'frames'], ['squares']),
        oh.make_node('ReduceMean', ['squares'], ['power'], axes=[1], keepdims=1),
        oh.make_node('Sqrt', ['power'], ['rms']),
        oh.make_node('Mul', ['rms', 'sign'], ['signed']),
        oh.make_node('Mul', ['signed', 'gain'], ['audio_emb']),
    ], [oh.make_tensor_value_info('input_values', F, [1, 128000])],
       [oh.make_tensor_value_info('audio_emb', F, [layers, 200, 768])],
       [const('frames_shape', [200, 640], np.int64), const('sign', sign), const('gain', gain)])

    # fca network: h[0] is the frame's parity (hn[0] = 1 - h[0], the rest of h kept),
    # so e = (1 - 2 h[0]) cond[768] undoes the sign of the frame's own centred
    # feature (offset 0 is the second condition row); the lip gap opens by
    # open_per_rms max(e, 0): m[55] (row 18, y) = -gap / 2, m[61] (row 20, y) = +gap / 2.
    lips = np.zeros((1, 63), np.float32)
    lips[0, 3 * 18 + 1], lips[0, 3 * 20 + 1] = -0.5 * open_per_rms, 0.5 * open_per_rms
    first = np.zeros((1, 1, 384), np.float32)
    first[0, 0, 0] = 1
    save(network, [
        oh.make_node('Slice', ['cond', 'own_start', 'own_end', 'one'], ['own']),
        oh.make_node('Slice', ['h', 'zero', 'one', 'two'], ['parity3']),
        oh.make_node('Reshape', ['parity3', 'scalar_shape'], ['parity']),
        oh.make_node('Mul', ['parity', 'minus_two'], ['flip']),
        oh.make_node('Add', ['flip', 'onef'], ['sign']),
        oh.make_node('Mul', ['own', 'sign'], ['loudness']),
        oh.make_node('Relu', ['loudness'], ['open']),
        oh.make_node('Mul', ['open', 'lips'], ['m']),
        oh.make_node('Mul', ['h', 'keep'], ['kept']),
        oh.make_node('Mul', ['parity3', 'minus_first'], ['toggled']),
        oh.make_node('Add', ['kept', 'toggled'], ['hn0']),
        oh.make_node('Add', ['hn0', 'first'], ['hn']),
    ], fca_inputs, fca_outputs,
       [const('own_start', [768], np.int64), const('own_end', [769], np.int64), const('zero', [0], np.int64),
        const('one', [1], np.int64), const('two', [2], np.int64), const('scalar_shape', [1, 1], np.int64),
        const('minus_two', [-2.0]), const('onef', [1.0]), const('lips', lips), const('keep', 1 - first),
        const('minus_first', -first), const('first', first)])


{'slots': slots, 'speech': speech}[kind]()
