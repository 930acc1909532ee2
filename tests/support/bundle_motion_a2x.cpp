// Writes the a2x motion directory of a synthetic bundle (bundle_motion_a2x.h).
#include "support/bundle_motion_a2x.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/fixture.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Writes to path but records name, the bundle-relative form. A failed open or write leaves the
// stream in a failed state, so one check at the end covers them all.
void putFile(const fs::path& path, const void* data, size_t size, std::vector<std::string>& written,
             const std::string& name) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing before the check flushes the buffer, so a write that fails only then is caught too.
  out.close();
  if (!out) throw std::runtime_error("bundle builder: cannot write " + path.string());
  written.push_back(name);
}

}  // namespace

// A metaText replaces everything, and the plan's other fields are then ignored here. The "width"
// key holds the wn flag, not a number: the default plan gives {"h": 8, "window": 0, "left": 0,
// "layers": 1, "width": false}.
std::string MotionA2xContent::meta(const MotionA2xPlan& plan) const {
  if (!plan.metaText.empty()) return plan.metaText;
  std::string m = "{\"h\": " + std::to_string(plan.h) + ", \"window\": " + std::to_string(plan.window) +
                  ", \"left\": " + std::to_string(plan.left) + ", \"layers\": " + std::to_string(plan.layers);
  if (plan.silencePrime > 0) m += ", \"silence_prime\": " + std::to_string(plan.silencePrime);
  m += ", \"width\": " + std::string(plan.wn ? "true" : "false") + "}\n";
  return m;
}

// A speechSteps of 0 is replaced by steps, which makes the graph's extra term 0 and the length the
// same for each window. With steps 98 and speechSteps 100, a silent window gives 98 steps and one
// with a nonzero sample 98 + 2 = 100.
void writeShortWindowTrunk(const std::string& path, int steps, int declared, int speechSteps) {
  // The 32000 samples are reshaped to 400 rows of 80 and averaged, and the first n means are kept,
  // so no more than 400 steps can come out. The pad appends 639 zero rows below that single row,
  // which makes the 640 channels with the means in channel 0.
  const bool written = runPython(R"PY(
import sys, numpy as np, onnx
from onnx import helper as oh, TensorProto as TP, numpy_helper as nh
path, steps, declared, speech = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
i64 = lambda name, v: nh.from_array(np.array(v, np.int64), name)
# n = steps, or speech steps once any sample of the window is not zero.
g = oh.make_graph([
    oh.make_node('Abs', ['input_values'], ['mag']),
    oh.make_node('ReduceMax', ['mag'], ['peak'], keepdims=0),
    oh.make_node('Greater', ['peak', 'zerof'], ['heard']),
    oh.make_node('Cast', ['heard'], ['heard64'], to=TP.INT64),
    oh.make_node('Mul', ['heard64', 'extra'], ['more']),
    oh.make_node('Add', ['silent_n', 'more'], ['n']),
    oh.make_node('Reshape', ['input_values', 'shape'], ['frames']),
    oh.make_node('ReduceMean', ['frames'], ['mean'], axes=[1], keepdims=0),
    oh.make_node('Slice', ['mean', 'zero', 'n'], ['kept']),
    oh.make_node('Unsqueeze', ['kept', 'zero'], ['row']),
    oh.make_node('Pad', ['row', 'pads'], ['planes']),
    oh.make_node('Unsqueeze', ['planes', 'zero'], ['planes3']),
    oh.make_node('Cast', ['planes3'], ['trunk_feats'], to=TP.FLOAT16)], 'g',
    [oh.make_tensor_value_info('input_values', TP.FLOAT, [1, 32000])],
    [oh.make_tensor_value_info('trunk_feats', TP.FLOAT16, [1, 640, declared or 'T'])],
    [i64('shape', [-1, 80]), i64('zero', [0]), i64('silent_n', [steps]), i64('extra', [speech - steps]),
     i64('pads', [0, 0, 639, 0]), nh.from_array(np.array(0.0, np.float32), 'zerof')])
m = oh.make_model(g, opset_imports=[oh.make_opsetid('', 17)]); m.ir_version = 8
onnx.save(m, path)
)PY", {path, std::to_string(steps), std::to_string(declared), std::to_string(speechSteps != 0 ? speechSteps : steps)});
  if (!written) throw std::runtime_error("the short-window trunk " + path + " was not written");
}

// Must join the path as writeMotionA2x does. It only forms the name: with plan.encoders off, no
// file is left there.
std::string motionA2xEncoderPath(const MotionA2xPlan& plan, const std::string& bundleDir) {
  return (fs::path(bundleDir) / plan.encoderDir / "w2v.onnx").string();
}

// Files come first and the networks last, because the script needs both directories to exist. An
// exception part way leaves the files already written in place and their names in the list.
void writeMotionA2x(const MotionA2xPlan& plan, const std::string& bundleDir,
                    const std::vector<std::array<float, 63>>& targetKeypoints, std::vector<std::string>& written) {
  // Checked before any directory is made; h also sizes the rows of the positional table.
  if (plan.h < 1 || plan.h > 768) throw std::runtime_error("bundle builder: the a2x width h must be 1 to 768");
  const fs::path motion = fs::path(bundleDir) / plan.dir;
  const fs::path encoders = fs::path(bundleDir) / plan.encoderDir;
  fs::create_directories(motion);
  fs::create_directories(encoders);
  const std::string meta = MotionA2xContent().meta(plan);
  putFile(motion / "a2x_meta.json", meta.data(), meta.size(), written, plan.dir + "/a2x_meta.json");
  // Row-major, posRows by h, with the row number in column 2 and zeros elsewhere: with h = 8, row
  // 5 has its 5 at index 42. An h below 3 has no such column, so the table is all zeros.
  std::vector<float> pos(static_cast<size_t>(plan.posRows) * plan.h);
  for (int j = 0; j < plan.posRows; ++j) {
    for (int d = 0; d < plan.h; ++d) pos[static_cast<size_t>(j) * plan.h + d] = MotionA2xContent::pos(j, d);
  }
  putFile(motion / "a2x_pos.f32", pos.data(), pos.size() * sizeof(float), written, plan.dir + "/a2x_pos.f32");
  // The 63 means come first, then the 63 deviations: indices 0 to 62 hold 0.5 and 63 to 125 hold
  // 2.
  std::vector<float> norm(126);
  for (int i = 0; i < 63; ++i) {
    norm[i] = MotionA2xContent::normMean(i);
    norm[63 + i] = MotionA2xContent::normStd(i);
  }
  putFile(motion / "a2x_norm.f32", norm.data(), norm.size() * sizeof(float), written, plan.dir + "/a2x_norm.f32");
  // The arrays lie end to end, 63 floats or 252 bytes a frame. sizeof does not evaluate its
  // operand, so an empty list is allowed and gives an empty file.
  putFile(motion / "xs_target.bin", targetKeypoints.data(), targetKeypoints.size() * sizeof(targetKeypoints[0]),
          written, plan.dir + "/xs_target.bin");
  // The script's arguments are positional, so this order must match it; the speech values follow
  // as four more.
  std::vector<std::string> args = {motion.string(), encoders.string(), std::to_string(plan.h), plan.wn ? "1" : "0",
                                   std::to_string(plan.failAtStep), plan.shortWindow ? "1" : "0",
                                   plan.trunkDynamicSteps ? "1" : "0"};
  if (plan.speech) {
    args.push_back("speech");
    using C = MotionA2xContent;
    // Index 0 stands for every keypoint value, because normMean and normStd ignore their index.
    for (const float v : {C::normMean(0), C::normStd(0), kSpeechGapAtPeak}) args.push_back(exactNumber(v));
  }
  if (!runPython(supportScript("a2x_networks.py"), args)) {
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
    // The script is not told that the encoders are unwanted, so their directory is made for it and
    // removed here. The removal takes everything below it, so encoderDir must not be, or contain,
    // the motion directory.
    fs::remove_all(encoders);
  }
}

}  // namespace zo::test
