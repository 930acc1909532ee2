// The Int8ConvVNNI operator: 2-D convolution with int8 weights and one float scale
// per output channel. The float input is quantised per call to unsigned 8-bit with
// one scale and zero point for the whole tensor (DynamicQuantizeLinear's rule), sums
// are formed in 32-bit integers and corrected for the zero point, and the work runs
// on the library's worker pool.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "graph/int8conv_geometry.h"
#include "graph/int8conv_tap.h"
#include "graph/zo_op_support.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_pool.hpp"

namespace zo {

namespace {

constexpr const char* kInt8Name = "com.zentrova.int8::Int8ConvVNNI";
constexpr const char* kInt8Domain = "com.zentrova.int8";

// Minimum values per part of the input range scan.
constexpr size_t kRangeChunk = 4096;

[[noreturn]] void refuse(const std::string& what) { throw op::ContractError(std::string(kInt8Name) + ": " + what); }

// KernelInfoGetAttributeArray_int64 and KernelInfoGetAttribute_int64 through the
// wrapper; a missing or unreadable attribute keeps the default.
std::vector<int64_t> intsOr(const Ort::ConstKernelInfo& info, const char* name, size_t need,
                            std::vector<int64_t> fallback) {
  try {
    std::vector<int64_t> v = info.GetAttributes<int64_t>(name);
    if (v.size() >= need) return v;
  } catch (const Ort::Exception&) {
    // Missing or unreadable: the default.
  }
  return fallback;
}

int64_t intOr(const Ort::ConstKernelInfo& info, const char* name, int64_t fallback) {
  try {
    return info.GetAttribute<int64_t>(name);
  } catch (const Ort::Exception&) {
    return fallback;
  }
}

// Clamps to [0, 255] with NaN going to 0, so the float-to-int conversion is defined.
uint8_t saturateByte(float v) {
  if (!(v >= 0.0f)) return 0;
  return static_cast<uint8_t>(v <= 255.0f ? v : 255.0f);
}

struct Quantisation {
  float scale = 1.0f;
  int32_t zp = 0;
};

// The range always contains 0; NaN never replaces a bound.
Quantisation quantisationOf(const float* x, size_t count) {
  float lo = 0.0f, hi = 0.0f;
  const auto scan = [x](size_t b, size_t e, float& mn, float& mx) {
    for (size_t i = b; i < e; ++i) {
      if (x[i] < mn) mn = x[i];
      if (x[i] > mx) mx = x[i];
    }
  };
  const int parts = pool::parts(count, kRangeChunk);
  if (parts < 2) {
    scan(0, count, lo, hi);
  } else {
    std::vector<float> mins(static_cast<size_t>(parts), 0.0f), maxs(static_cast<size_t>(parts), 0.0f);
    const size_t chunk = (count + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
    pool::parallelRange(count, kRangeChunk, [&](size_t b, size_t e) {
      const size_t slot = b / chunk;
      scan(b, e, mins[slot], maxs[slot]);
    });
    for (int i = 0; i < parts; ++i) {
      lo = std::min(lo, mins[static_cast<size_t>(i)]);
      hi = std::max(hi, maxs[static_cast<size_t>(i)]);
    }
  }
  Quantisation qz;
  const float scale = (hi - lo) / 255.0f;
  if (scale > 0.0f) {
    qz.scale = scale;
    qz.zp = saturateByte(std::rint(-lo / scale));
  }
  return qz;
}

using Geometry = Int8ConvGeometry;

}  // namespace

class Int8ConvKernel {
 public:
  explicit Int8ConvKernel(const OrtKernelInfo* infoPtr) {
    const Ort::ConstKernelInfo info(infoPtr);
    strides_ = intsOr(info, "strides", 2, {1, 1});
    pads_ = intsOr(info, "pads", 4, {0, 0, 0, 0});
    dilations_ = intsOr(info, "dilations", 2, {1, 1});
    group_ = intOr(info, "group", 1);
    if (group_ != 1)
      refuse("group=" + std::to_string(group_) + " is not supported; only ungrouped convolutions (group 1) run here");
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    for (int i = 0; i < 2; ++i) {
      if (strides_[i] < 1 || strides_[i] > kIntMax) refuse("strides must be at least 1, got " + op::shapeText(strides_));
      if (dilations_[i] < 1 || dilations_[i] > kIntMax)
        refuse("dilations must be at least 1, got " + op::shapeText(dilations_));
    }
    for (int i = 0; i < 4; ++i)
      if (pads_[i] < 0 || pads_[i] > kIntMax) refuse("pads must not be negative, got " + op::shapeText(pads_));
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return op::guarded([&] { compute(Ort::KernelContext(context)); });
  }

 private:
  Geometry geometry(const Ort::KernelContext& ctx) const {
    const auto xs = op::inputShape(ctx, 0, 4, kInt8Name, "X");
    const auto ws = op::inputShape(ctx, 1, 4, kInt8Name, "weights");
    const auto ss = op::inputShape(ctx, 2, 1, kInt8Name, "w_scale");
    const auto bs = op::inputShape(ctx, 3, 1, kInt8Name, "bias");
    const Geometry g = int8ConvGeometry(xs, ws, Int8ConvAttributes{strides_, pads_, dilations_});
    if (ss[0] < g.M) refuse("w_scale has " + std::to_string(ss[0]) + " values for " + std::to_string(g.M) + " output channels");
    if (bs[0] < g.M) refuse("bias has " + std::to_string(bs[0]) + " values for " + std::to_string(g.M) + " output channels");
    return g;
  }

  // Once per kernel; later calls must bring weights of the same shape.
  void prepare(const Geometry& g, const int8_t* w) {
    std::call_once(prepared_, [&] {
      Cg_ = static_cast<int>(g.Cg);
      Cg4_ = (Cg_ + 3) / 4 * 4;
      M_ = static_cast<int>(g.M);
      kH_ = static_cast<int>(g.kH);
      kW_ = static_cast<int>(g.kW);
      K_ = Cg_ * kH_ * kW_;
      const int taps = kH_ * kW_, pairs = Cg4_ / 2;
      weights_.assign(w, w + static_cast<size_t>(M_) * K_);
      tapSum_.assign(static_cast<size_t>(taps) * M_, 0);
      wsum_.assign(static_cast<size_t>(M_), 0);
      packed_.assign(static_cast<size_t>(taps) * pairs * M_ * 2, 0);
      for (int m = 0; m < M_; ++m)
        for (int c = 0; c < Cg_; ++c)
          for (int t = 0; t < taps; ++t) {
            const int8_t v = weights_[(static_cast<size_t>(m) * Cg_ + c) * taps + t];
            tapSum_[static_cast<size_t>(t) * M_ + m] += v;
            wsum_[static_cast<size_t>(m)] += v;
            packed_[((static_cast<size_t>(t) * pairs + c / 2) * M_ + m) * 2 + c % 2] = v;
          }
    });
    if (g.M != M_ || g.Cg != Cg_ || g.kH != kH_ || g.kW != kW_)
      refuse("weights [" + std::to_string(g.M) + ", " + std::to_string(g.Cg) + ", " + std::to_string(g.kH) + ", " +
             std::to_string(g.kW) + "] differ in shape from the ones this kernel prepared");
  }

  // Pixel-major, each pixel's channels adjacent, widened to 16 bits (so a channel
  // pair is one 32-bit read) and padded with the zero point.
  std::vector<uint16_t> quantise(const Geometry& g, const float* x, const Quantisation& qz) const {
    const size_t plane = static_cast<size_t>(g.H) * g.W, pixels = static_cast<size_t>(g.N) * plane;
    std::vector<uint16_t> q(pixels * Cg4_, static_cast<uint16_t>(qz.zp));
    pool::parallelRange(pixels, 1, [&](size_t b, size_t e) {
      for (size_t p = b; p < e; ++p) {
        const size_t n = p / plane, pix = p % plane;
        const float* xn = x + n * static_cast<size_t>(g.C) * plane + pix;
        for (int c = 0; c < Cg_; ++c)
          q[p * Cg4_ + c] = saturateByte(static_cast<float>(qz.zp) + std::rint(xn[c * plane] / qz.scale));
      }
    });
    return q;
  }

  // Output columns [lo, hi) whose tap column kx lies inside the input.
  void insideColumns(int kx, int W, int OW, int& lo, int& hi) const {
    const int64_t sw = strides_[1], off = kx * dilations_[1] - pads_[1];  // ix = ox * sw + off
    const int64_t first = off >= 0 ? 0 : (-off + sw - 1) / sw;
    const int64_t last = W - 1 - off < 0 ? -1 : (W - 1 - off) / sw;  // the last ox with ix < W
    lo = static_cast<int>(std::min<int64_t>(first, OW));
    hi = static_cast<int>(std::clamp<int64_t>(last + 1, lo, OW));
  }

  void convolveRows(const Geometry& g, const std::vector<uint16_t>& q, const Quantisation& qz, const float* wScale,
                    const float* bias, float* y, size_t r0, size_t r1) const {
    const int OW = static_cast<int>(g.OW), H = static_cast<int>(g.H), W = static_cast<int>(g.W);
    const int sh = static_cast<int>(strides_[0]), sw = static_cast<int>(strides_[1]);
    const int dh = static_cast<int>(dilations_[0]), dw = static_cast<int>(dilations_[1]);
    const int pt = static_cast<int>(pads_[0]), pl = static_cast<int>(pads_[1]);
    const int pairs = Cg4_ / 2, M = M_;
    const size_t tapStride = static_cast<size_t>(pairs) * M * 2;
    std::vector<int32_t> acc(static_cast<size_t>((OW + 3) / 4 * 4) * M), border(acc.size());
    std::vector<const int32_t*> correction(static_cast<size_t>(OW));
    std::vector<float> outScale(static_cast<size_t>(M));
    for (int m = 0; m < M; ++m) outScale[m] = qz.scale * wScale[m];
    std::vector<int> colLo(static_cast<size_t>(kW_)), colHi(static_cast<size_t>(kW_));
    for (int kx = 0; kx < kW_; ++kx) insideColumns(kx, W, OW, colLo[kx], colHi[kx]);
    for (size_t r = r0; r < r1; ++r) {
      const int64_t n = static_cast<int64_t>(r) / g.OH;
      const int oh = static_cast<int>(static_cast<int64_t>(r) % g.OH);
      const int iy0 = oh * sh - pt;
      const bool rowInside = iy0 >= 0 && iy0 + (kH_ - 1) * dh < H;
      std::fill(acc.begin(), acc.end(), 0);
      // Tap by tap, so one tap's packed weights stay in cache across the row.
      for (int ky = 0; ky < kH_; ++ky) {
        const int iy = iy0 + ky * dh;
        if (iy < 0 || iy >= H) continue;
        for (int kx = 0; kx < kW_; ++kx) {
          const int lo = colLo[kx], hi = colHi[kx];
          if (lo >= hi) continue;
          const size_t pixel = (static_cast<size_t>(n) * H + iy) * W + (lo * sw - pl + kx * dw);
          int8TapAccumulate(q.data() + pixel * Cg4_, static_cast<size_t>(sw) * Cg4_, hi - lo,
                            packed_.data() + (ky * kW_ + kx) * tapStride, pairs, M,
                            acc.data() + static_cast<size_t>(lo) * M);
        }
      }
      // Zero-point corrections: the whole sum inside, only the inside taps' at the border.
      for (int ox = 0; ox < OW; ++ox) {
        const int ix0 = ox * sw - pl;
        if (rowInside && ix0 >= 0 && ix0 + (kW_ - 1) * dw < W) {
          correction[ox] = wsum_.data();
          continue;
        }
        int32_t* sums = border.data() + static_cast<size_t>(ox) * M;
        std::fill(sums, sums + M, 0);
        for (int ky = 0; ky < kH_; ++ky) {
          const int iy = iy0 + ky * dh;
          if (iy < 0 || iy >= H) continue;
          for (int kx = 0; kx < kW_; ++kx) {
            const int ix = ix0 + kx * dw;
            if (ix < 0 || ix >= W) continue;
            const int32_t* ts = tapSum_.data() + static_cast<size_t>(ky * kW_ + kx) * M;
            for (int m = 0; m < M; ++m) sums[m] += ts[m];
          }
        }
        correction[ox] = sums;
      }
      // Channel by channel, so the output row is written contiguously.
      for (int m = 0; m < M; ++m) {
        float* yRow = y + ((static_cast<size_t>(n) * M + m) * g.OH + oh) * OW;
        for (int ox = 0; ox < OW; ++ox) {
          const float sum = static_cast<float>(acc[static_cast<size_t>(ox) * M + m] - qz.zp * correction[ox][m]);
          yRow[ox] = sum * outScale[m] + bias[m];
        }
      }
    }
  }

  void compute(Ort::KernelContext ctx) {
    const Geometry g = geometry(ctx);
    const int64_t outShape[4] = {g.N, g.M, g.OH, g.OW};
    Ort::UnownedValue out = ctx.GetOutput(0, outShape, 4);
    prepare(g, ctx.GetInput(1).GetTensorData<int8_t>());
    if (g.N == 0) return;
    const size_t count = static_cast<size_t>(g.N * g.C * g.H * g.W);
    const float* x = count ? ctx.GetInput(0).GetTensorData<float>() : nullptr;
    const Quantisation qz = quantisationOf(x, count);
    const std::vector<uint16_t> q = quantise(g, x, qz);
    const float* wScale = ctx.GetInput(2).GetTensorData<float>();
    const float* bias = ctx.GetInput(3).GetTensorData<float>();
    float* y = out.GetTensorMutableData<float>();
    pool::parallelRange(static_cast<size_t>(g.N * g.OH), 1,
                        [&](size_t b, size_t e) { convolveRows(g, q, qz, wScale, bias, y, b, e); });
  }

  std::vector<int64_t> strides_, pads_, dilations_;
  int64_t group_ = 1;
  std::once_flag prepared_;
  int Cg_ = 0, Cg4_ = 0, M_ = 0, kH_ = 0, kW_ = 0, K_ = 0;
  std::vector<int32_t> tapSum_, wsum_;
  std::vector<int8_t> weights_;
  std::vector<int16_t> packed_;
};

namespace {

struct Int8ConvOp : op::OpBase<Int8ConvOp, Int8ConvKernel> {
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
    return op::guarded([&] { *kernel = new Int8ConvKernel(info); });
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t index) const {
    return index == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

Ort::CustomOpDomain& int8Domain() {
  zo::ort::api();
  // The operator is added inside the one-time initialisation, so concurrent first
  // registrations cannot add it twice; a throw lets the next call try again.
  static Ort::CustomOpDomain domain = [] {
    static const Int8ConvOp* descriptor = new Int8ConvOp();  // never freed: the runtime keeps it
    Ort::CustomOpDomain d(kInt8Domain);
    d.Add(descriptor);
    return d;
  }();
  return domain;
}

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& options) { options.Add(int8Domain()); }

}  // namespace zo
