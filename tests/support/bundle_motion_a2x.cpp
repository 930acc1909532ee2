// Writes the a2x motion directory of a synthetic bundle (bundle_motion_a2x.h).
#include "support/bundle_motion_a2x.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Networks of the motion directory and the shared encoders. argv: the motion
// directory, the encoder directory, h, wn, failAtStep, shortWindow, trunkDynamic.
const char kNetworks[] = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper as oh, TensorProto as TP, numpy_helper as nh

motion, encdir = sys.argv[1], sys.argv[2]
h, wn, fail, short, dyn = (int(v) for v in sys.argv[3:8])
F = TP.FLOAT

def const(name, arr, dtype=np.float32):
    return nh.from_array(np.asarray(arr, dtype=dtype), name)

def save(path, nodes, inputs, outputs, inits):
    g = oh.make_graph(nodes, 'g', inputs, outputs, inits)
    m = oh.make_model(g, opset_imports=[oh.make_opsetid('', 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, path)

# 8 s encoder.
W = np.zeros((12, 1, 768), np.float32); W[0, 0, 1] = 1
C = np.zeros((12, 1, 768), np.float32); C[0, 0, 0] = 1
B = np.zeros((12, 1, 768), np.float32)
B[0, 0, 2:] = np.arange(2, 768) / 8.0
B[1:, 0, :] = np.arange(1, 12)[:, None]
save(encdir + '/w2v.onnx', [
    oh.make_node('Reshape', ['input_values', 'frames_shape'], ['frames']),
    oh.make_node('ReduceMean', ['frames'], ['mean'], axes=[1], keepdims=1),
    oh.make_node('Mul', ['mean', 'W'], ['wm']),
    oh.make_node('Mul', ['slot', 'C'], ['cs']),
    oh.make_node('Add', ['wm', 'cs'], ['s']),
    oh.make_node('Add', ['s', 'B'], ['audio_emb']),
], [oh.make_tensor_value_info('input_values', F, [1, 128000])],
   [oh.make_tensor_value_info('audio_emb', F, [12, 200, 768])],
   [const('frames_shape', [200, 640], np.int64), const('W', W), const('C', C), const('B', B),
    const('slot', np.arange(200).reshape(1, 200, 1))])

if short:
    steps = 'T' if dyn else 400
    save(encdir + '/audio_encoder_fp16_window_trunk.onnx', [
        oh.make_node('Reshape', ['input_values', 'steps_shape'], ['steps']),
        oh.make_node('ReduceMean', ['steps'], ['mean'], axes=[1], keepdims=0),
        oh.make_node('Unsqueeze', ['mean', 'axis0'], ['mean_row']),
        oh.make_node('Concat', ['ramp', 'mean_row'], ['two'], axis=0),
        oh.make_node('Pad', ['two', 'pads'], ['planes']),
        oh.make_node('Unsqueeze', ['planes', 'axis0'], ['planes3']),
        oh.make_node('Cast', ['planes3'], ['trunk_feats'], to=TP.FLOAT16),
    ], [oh.make_tensor_value_info('input_values', F, [1, 32000])],
       [oh.make_tensor_value_info('trunk_feats', TP.FLOAT16, [1, 640, steps])],
       [const('steps_shape', [400, 80], np.int64), const('axis0', [0], np.int64),
        const('ramp', np.arange(400).reshape(1, 400)), const('pads', [0, 0, 638, 0], np.int64)])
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
reps = (63 + h - 1) // h
nodes = [
    oh.make_node('Tile', ['ctx_t', 'reps'], ['tiled']),
    oh.make_node('Slice', ['tiled', 'zero', 'n63', 'one'], ['ctx63']),
    oh.make_node('Mul', ['prev', 'half'], ['halfprev']),
    oh.make_node('Slice', ['h', 'zero', 'one', 'two'], ['s3']),
    oh.make_node('Reshape', ['s3', 'scalar_shape'], ['s']),
    oh.make_node('Add', ['ctx63', 'halfprev'], ['m0']),
    oh.make_node('Add', ['m0', 's'], ['m1']),
    oh.make_node('Add', ['h', 'onef'], ['h_out']),
]
inits = [const('reps', [1, reps], np.int64), const('zero', [0], np.int64), const('one', [1], np.int64),
         const('two', [2], np.int64), const('n63', [63], np.int64), const('half', [0.5]),
         const('onef', [1.0]), const('scalar_shape', [1, 1], np.int64)]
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
)PY";

void putFile(const fs::path& path, const void* data, size_t size, std::vector<std::string>& written,
             const std::string& name) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) throw std::runtime_error("bundle builder: cannot write " + path.string());
  written.push_back(name);
}

}  // namespace

std::string MotionA2xContent::meta(const MotionA2xPlan& plan) const {
  if (!plan.metaText.empty()) return plan.metaText;
  std::string m = "{\"h\": " + std::to_string(plan.h) + ", \"window\": " + std::to_string(plan.window) +
                  ", \"left\": " + std::to_string(plan.left) + ", \"layers\": " + std::to_string(plan.layers);
  if (plan.silencePrime > 0) m += ", \"silence_prime\": " + std::to_string(plan.silencePrime);
  m += ", \"width\": " + std::string(plan.wn ? "true" : "false") + "}\n";
  return m;
}

std::string motionA2xEncoderPath(const MotionA2xPlan& plan, const std::string& bundleDir) {
  return (fs::path(bundleDir) / plan.encoderDir / "w2v.onnx").string();
}

void writeMotionA2x(const MotionA2xPlan& plan, const std::string& bundleDir,
                    const std::vector<std::array<float, 63>>& targetKeypoints, std::vector<std::string>& written) {
  if (plan.h < 1 || plan.h > 768) throw std::runtime_error("bundle builder: the a2x width h must be 1 to 768");
  const fs::path motion = fs::path(bundleDir) / plan.dir;
  const fs::path encoders = fs::path(bundleDir) / plan.encoderDir;
  fs::create_directories(motion);
  fs::create_directories(encoders);
  const std::string meta = MotionA2xContent().meta(plan);
  putFile(motion / "a2x_meta.json", meta.data(), meta.size(), written, plan.dir + "/a2x_meta.json");
  std::vector<float> pos(static_cast<size_t>(plan.posRows) * plan.h);
  for (int j = 0; j < plan.posRows; ++j) {
    for (int d = 0; d < plan.h; ++d) pos[static_cast<size_t>(j) * plan.h + d] = MotionA2xContent::pos(j, d);
  }
  putFile(motion / "a2x_pos.f32", pos.data(), pos.size() * sizeof(float), written, plan.dir + "/a2x_pos.f32");
  std::vector<float> norm(126);
  for (int i = 0; i < 63; ++i) {
    norm[i] = MotionA2xContent::normMean(i);
    norm[63 + i] = MotionA2xContent::normStd(i);
  }
  putFile(motion / "a2x_norm.f32", norm.data(), norm.size() * sizeof(float), written, plan.dir + "/a2x_norm.f32");
  putFile(motion / "xs_target.bin", targetKeypoints.data(), targetKeypoints.size() * sizeof(targetKeypoints[0]),
          written, plan.dir + "/xs_target.bin");
  if (!runPython(kNetworks, {motion.string(), encoders.string(), std::to_string(plan.h), plan.wn ? "1" : "0",
                             std::to_string(plan.failAtStep), plan.shortWindow ? "1" : "0",
                             plan.trunkDynamicSteps ? "1" : "0"})) {
    throw std::runtime_error("bundle builder: the a2x network script failed");
  }
  written.push_back(plan.dir + "/a2x_enc_stream.onnx");
  written.push_back(plan.dir + "/a2x_dec.onnx");
  if (plan.encoders) {
    written.push_back(plan.encoderDir + "/w2v.onnx");
    if (plan.shortWindow) {
      written.push_back(plan.encoderDir + "/audio_encoder_fp16_window_trunk.onnx");
      written.push_back(plan.encoderDir + "/audio_encoder_fp16_window_head.onnx");
    }
  } else {
    fs::remove_all(encoders);
  }
}

}  // namespace zo::test
