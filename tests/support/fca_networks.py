# The synthetic fca networks of tests/support/bundle_fca.h, written with
# python-onnx: the audio encoder and the autoregressive fca network, every output
# computable by hand (see that header). argv: encoder path, fca network path, layers.
import sys
import numpy as np
from onnx import helper as oh, TensorProto as TP
from onnx_fixture import const, save, slot_encoder

encoder, network = sys.argv[1], sys.argv[2]
layers = int(sys.argv[3])
F = TP.FLOAT

# Encoder: in layers 4 to 9, channel 0 the window slot, channel 1 the slot's mean of
# normalised samples, channel 2 the layer - 4, channel d >= 3 d / 8; every other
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
], [oh.make_tensor_value_info('cond', F, [1, 5376]), oh.make_tensor_value_info('prev', F, [1, 63]),
    oh.make_tensor_value_info('h', F, [1, 1, 384])],
   [oh.make_tensor_value_info('m', F, [1, 63]), oh.make_tensor_value_info('hn', F, [1, 1, 384])],
   [const('index', index, np.int64), const('half', [0.5]), const('zero', [0], np.int64), const('one', [1], np.int64),
    const('two', [2], np.int64), const('onef', [1.0]), const('scalar_shape', [1, 1], np.int64)])
