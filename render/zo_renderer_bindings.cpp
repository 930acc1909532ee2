// The director's input contract, its host buffers and their bindings, and the
// prefetch ring of a split-off source cone.
#include <stdexcept>

#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "render/zo_renderer_impl.h"
#include "zo/zo_identity.hpp"

namespace zo {
namespace {

constexpr int64_t kPooledChannels = 64, kPooledSide = 32;  // pooled features [B, 64, 32, 32]
constexpr int64_t kFsRedChannels = 64, kFsRedSide = 64;    // feature-synth block [B, 64, 64, 64]
constexpr int64_t kRgbPlanes = 3;
// The steady chunk renderer batches 24 frames; a director that takes more than 64
// frames (2.56 s of video) in one call is none this system drives, and each frame
// of a batch costs host buffers of several crops.
constexpr int64_t kMaxBatch = 64;
// The host buffers hold two crops and a contour per frame of a batch (the output,
// the prior, the lip contour: 28 bytes a pixel): the steady chunk's 24 frames of the
// largest crop a director renders (512) are the most a call may ask for, 176 MB of
// buffers; a larger crop takes fewer frames, a smaller one more (up to kMaxBatch).
constexpr int64_t kSteadyChunkFrames = 24;
constexpr int64_t kMaxBatchCropSide = 512;
constexpr int64_t kMaxBatchPixels = kSteadyChunkFrames * kMaxBatchCropSide * kMaxBatchCropSide;

const DeclaredValue* findInput(const std::vector<DeclaredValue>& inputs, const char* name) {
  for (const DeclaredValue& v : inputs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

int directorBatch(const std::vector<DeclaredValue>& inputs, const char* name, const std::string& path,
                  int64_t crop) {
  const DeclaredValue* v = findInput(inputs, name);
  if (!v || !v->tensor || v->dims.size() != 4 || v->dims[0] < 1) {
    throw std::runtime_error(std::string(name) + " input not found / bad shape");
  }
  // Checked before the batch sizes any buffer.
  if (v->dims[0] > kMaxBatch) {
    throw std::runtime_error("Renderer: " + text::escapeControl(path) + " declares " + name + " with a batch of " +
                             std::to_string(v->dims[0]) + " frames, more than the " + std::to_string(kMaxBatch) +
                             " a director may render in one call — refusing to size its buffers");
  }
  if (v->dims[0] * crop * crop > kMaxBatchPixels) {
    throw std::runtime_error(text::format(
        "Renderer: %s declares %s with a batch of %lld frames of the %lld x %lld crop, %lld pixels, more than the "
        "%lld (%lld frames of %lld x %lld) a director may render in one call — refusing to size its buffers",
        text::escapeControl(path).c_str(), name, static_cast<long long>(v->dims[0]), static_cast<long long>(crop),
        static_cast<long long>(crop), static_cast<long long>(v->dims[0] * crop * crop),
        static_cast<long long>(kMaxBatchPixels), static_cast<long long>(kSteadyChunkFrames),
        static_cast<long long>(kMaxBatchCropSide), static_cast<long long>(kMaxBatchCropSide)));
  }
  return static_cast<int>(v->dims[0]);
}

void checkKeypointContract(const std::vector<DeclaredValue>& inputs, bool featSynth, const std::string& path) {
  const char* driving = featSynth ? "kd" : "kp_driving";
  const char* source = featSynth ? "ks" : "kp_source";
  for (const DeclaredValue& v : inputs) {
    if ((v.name != driving && v.name != source) || v.dims.size() != 3) continue;
    const int64_t rows = v.dims[1];
    if (rows == kHostKpRows || rows <= 0) continue;
    std::string why = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + text::escapeControl(path) +
                      " — the graph declares " + v.name + " with " + std::to_string(rows) +
                      " keypoint rows, and this renderer feeds " + std::to_string(kHostKpRows) +
                      " (zo::kHostKpRows, zo/zo). ";
    if (rows == kHostKpRows + 1) {
      why += "That is the recipe_v4 / kd_v4 shape: row " + std::to_string(kHostKpRows) +
             " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width feed (see zo_a2x_width / zo_a2x_pull_wn in zo/zo_a2x, which nothing on this path calls yet), so it cannot drive this director. ";
    }
    why += "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published to a host that links this renderer: training/recipe/host_kp_contract is the publish gate that exists to prevent it.";
    throw std::runtime_error(why);
  }
}

void checkPriors(const Renderer::Impl& d) {
  const Identity& id = *d.identity;
  if (d.featSynth) {
    if (!id.hasFsRed()) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    return;
  }
  requireWarpPrior(id);
}

// Tensors over the host buffers themselves, bound once; kept alive in boundValues.
class Binder {
 public:
  explicit Binder(Renderer::Impl& d) : d_(d), memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {}

  Ort::Value tensor(std::vector<float>& buf, std::vector<int64_t> dims) {
    return Ort::Value::CreateTensor<float>(memory_, buf.data(), buf.size(), dims.data(), dims.size());
  }
  void input(const char* name, std::vector<float>& buf, std::vector<int64_t> dims) {
    d_.boundValues.push_back(tensor(buf, std::move(dims)));
    d_.binding.BindInput(name, d_.boundValues.back());
  }
  void output(const char* name, std::vector<float>& buf, std::vector<int64_t> dims) {
    d_.boundValues.push_back(tensor(buf, std::move(dims)));
    d_.binding.BindOutput(name, d_.boundValues.back());
  }

 private:
  Renderer::Impl& d_;
  Ort::MemoryInfo memory_;
};

void startPrefetch(Renderer::Impl& d, Binder& bind) {
  // The ring's tensors take the boundary's own dims, as the split recorded them.
  const std::vector<int64_t> dims(d.boundaryDims.begin(), d.boundaryDims.end());
  for (SourceConeSlot& slot : d.slots) {
    slot.floats.assign(d.boundaryFloats, 0.0f);
    slot.tensor = bind.tensor(slot.floats, dims);
  }
  d.prepBinding = Ort::IoBinding(d.prepSession);
  const int64_t b = d.batch, s = d.crop;
  d.prepInput = bind.tensor(d.pRgbBuf, {b, kRgbPlanes, s, s});
  d.prepBinding.BindInput("P_rgb", d.prepInput);
  d.ring = std::make_unique<SourceConeRing>([&d](int si, int slot) { d.prepare(si, slot); });
}

}  // namespace

void requireWarpPrior(const Identity& id) {
  if (!id.hasPriorMap() && id.priorPath().empty()) {
    throw std::runtime_error(
        "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a P_hevc.mov to play in place is present, so zo::Identity mapped NOTHING and Identity::P(si) would be an offset from a null pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session.");
  }
}

std::vector<DeclaredValue> declaredInputs(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<DeclaredValue> out(session.GetInputCount());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].name = session.GetInputNameAllocated(i, allocator).get();
    const Ort::TypeInfo type = session.GetInputTypeInfo(i);
    out[i].tensor = type.GetONNXType() == ONNX_TYPE_TENSOR;
    if (out[i].tensor) out[i].dims = type.GetTensorTypeAndShapeInfo().GetShape();
  }
  return out;
}

DeclaredValue declaredOutput(const Ort::Session& session, size_t index) {
  Ort::AllocatorWithDefaultOptions allocator;
  DeclaredValue out;
  out.name = session.GetOutputNameAllocated(index, allocator).get();
  const Ort::TypeInfo type = session.GetOutputTypeInfo(index);
  out.tensor = type.GetONNXType() == ONNX_TYPE_TENSOR;
  if (out.tensor) out.dims = type.GetTensorTypeAndShapeInfo().GetShape();
  return out;
}

size_t tensorElements(const int64_t* dims, size_t rank) {
  // Room for the byte size of four such tensors side by side.
  constexpr uint64_t kMax = SIZE_MAX / sizeof(float) / 4;
  uint64_t n = 1;
  for (size_t k = 0; k < rank; ++k) {
    if (dims[k] < 1 || static_cast<uint64_t>(dims[k]) > kMax / n) {
      std::string shown;
      for (size_t j = 0; j < rank; ++j) {
        if (j) shown += ',';
        shown += std::to_string(dims[j]);
      }
      throw std::runtime_error("Renderer: a tensor of dims [" + shown + "] cannot be held in memory");
    }
    n *= static_cast<uint64_t>(dims[k]);
  }
  return static_cast<size_t>(n);
}

void bindInputs(Renderer::Impl& d) {
  const std::vector<DeclaredValue> inputs = declaredInputs(d.session);
  d.featSynth = findInput(inputs, "fs_red") != nullptr;
  const std::string& path = d.modelPath;
  d.batch = directorBatch(inputs, d.featSynth ? "pooled" : "pooled64", path, d.crop);
  checkKeypointContract(inputs, d.featSynth, path);

  const int64_t b = d.batch, s = d.crop;
  const std::vector<int64_t> pooledDims{b, kPooledChannels, kPooledSide, kPooledSide};
  const std::vector<int64_t> kpDims{b, kHostKpRows, 3};
  const std::vector<int64_t> rgbDims{b, kRgbPlanes, s, s};
  const std::vector<int64_t> fsRedDims{b, kFsRedChannels, kFsRedSide, kFsRedSide};
  d.pooledItem = tensorElements(pooledDims.data() + 1, 3);
  d.fsItem = tensorElements(fsRedDims.data() + 1, 3);
  d.pItem = tensorElements(rgbDims.data() + 1, 3);
  d.pooledBuf.assign(tensorElements(pooledDims.data(), 4), 0.0f);
  d.kpDrivingBuf.assign(tensorElements(kpDims.data(), 3), 0.0f);
  d.kpSourceBuf.assign(d.kpDrivingBuf.size(), 0.0f);
  d.rgbBuf.assign(tensorElements(rgbDims.data(), 4), 0.0f);
  checkPriors(d);
  if (d.featSynth) d.fsRedBuf.assign(tensorElements(fsRedDims.data(), 4), 0.0f);
  // The prior feeds the director, or the preparation session of a split cone (which
  // a FeatSynth graph may carry too).
  if (!d.featSynth || d.prepSession) d.pRgbBuf.assign(tensorElements(rgbDims.data(), 4), 0.0f);

  d.binding = Ort::IoBinding(d.session);
  Binder bind(d);
  if (d.prepSession) startPrefetch(d, bind);
  if (d.featSynth) {
    bind.input("fs_red", d.fsRedBuf, fsRedDims);
    bind.input("pooled", d.pooledBuf, pooledDims);
    bind.input("kd", d.kpDrivingBuf, kpDims);
    bind.input("ks", d.kpSourceBuf, kpDims);
  } else {
    bind.input("pooled64", d.pooledBuf, pooledDims);
    // A split cone's boundary is bound at each render, to the slot it acquired.
    if (!d.prepSession) bind.input("P_rgb", d.pRgbBuf, rgbDims);
    bind.input("kp_driving", d.kpDrivingBuf, kpDims);
    bind.input("kp_source", d.kpSourceBuf, kpDims);
  }
  bind.output("rgb", d.rgbBuf, rgbDims);
  // Both kinds: a lip contour bound into the graph must be fed, or every run fails.
  if (d.lipBound) {
    d.lipBuf.assign(tensorElements(rgbDims.data(), 4) / kRgbPlanes, 1.0f);
    bind.input("lip_delivery", d.lipBuf, {b, 1, s, s});
  }
}

}  // namespace zo
