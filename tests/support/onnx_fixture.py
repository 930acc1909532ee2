# Helpers of the fixture network scripts beside this file: constant initialisers, a
# checked save at opset 17, IR version 8, and the linear slot encoder they share.
import numpy as np
import onnx
from onnx import helper as oh, numpy_helper as nh, TensorProto as TP


def const(name, arr, dtype=np.float32):
    return nh.from_array(np.asarray(arr, dtype=dtype), name)


def save(path, nodes, inputs, outputs, inits):
    g = oh.make_graph(nodes, 'g', inputs, outputs, inits)
    m = oh.make_model(g, opset_imports=[oh.make_opsetid('', 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, path)


def slot_encoder(path, W, C, B):
    # An 8 s speech encoder "input_values" [1, 128000] -> "audio_emb" [layers, 200, 768]:
    # audio_emb[l][i][d] = W[l][d] * mean_i + C[l][d] * i + B[l][d], mean_i the mean of
    # the 640 samples of window slot i (W, C, B of shape [layers, 1, 768]).
    save(path, [
        oh.make_node('Reshape', ['input_values', 'frames_shape'], ['frames']),
        oh.make_node('ReduceMean', ['frames'], ['mean'], axes=[1], keepdims=1),
        oh.make_node('Mul', ['mean', 'W'], ['wm']),
        oh.make_node('Mul', ['slot', 'C'], ['cs']),
        oh.make_node('Add', ['wm', 'cs'], ['s']),
        oh.make_node('Add', ['s', 'B'], ['audio_emb']),
    ], [oh.make_tensor_value_info('input_values', TP.FLOAT, [1, 128000])],
       [oh.make_tensor_value_info('audio_emb', TP.FLOAT, [W.shape[0], 200, 768])],
       [const('frames_shape', [200, 640], np.int64), const('W', W), const('C', C), const('B', B),
        const('slot', np.arange(200).reshape(1, 200, 1))])
