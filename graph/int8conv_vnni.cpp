// The Int8ConvVNNI operator: 2-D convolution with int8 weights and one float scale
// per output channel. The float input is quantised per call to unsigned 8-bit with
// one scale and zero point for the whole tensor (DynamicQuantizeLinear's rule), sums
// are formed in 32-bit integers and corrected for the zero point, and the work runs
// on the library's worker pool.
//
// Padding columns are stored as the zero point, so every output column of a row
// sums all kernel columns of the rows inside the image; the zero-point correction
// then subtracts zp x the weight sums of exactly those taps, which leaves each
// sum equal to the one over the taps inside the image alone.
//
// Kernels three columns wide at stride and dilation 1 on the 16-bit build take the
// four-column form (int8conv_kernels.h): each input row is transformed once as it is
// quantised, and each output row's sums come from half the multiply-adds, with the
// same integers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/int8conv_geometry.h"
#include "graph/int8conv_kernels.h"
#include "graph/int8conv_runs.h"
#include "graph/zo_op_support.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_pool.hpp"

namespace zo {

namespace {

constexpr const char* kInt8Name = "com.zentrova.int8::Int8ConvVNNI";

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

// Runs fn(claim) once in each part of parallelRange(count, 1, ...); claim() hands
// out the items 0 .. count - 1 one at a time (then count and above), so that a part
// whose thread starts late, or is set aside by the system, leaves its items to the
// others instead of holding up the call.
template <class Fn>
void parallelClaims(size_t count, const Fn& fn) {
  std::atomic<size_t> next{0};
  pool::parallelRange(count, 1, [&](size_t, size_t) {
    fn([&next] { return next.fetch_add(1, std::memory_order_relaxed); });
  });
}

struct Quantisation {
  float scale = 1.0f;
  int32_t zp = 0;
};

// The range always contains 0; NaN never replaces a bound.
Quantisation quantisationOf(const float* x, size_t count) {
  float lo = 0.0f, hi = 0.0f;
  const auto scan = [x](size_t b, size_t e, float& mn, float& mx) { int8conv::rangeScan(x + b, e - b, &mn, &mx); };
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

// The quantised input's storage. A fresh buffer of this size is a fresh mapping on
// every call, whose page faults and unmapping cost a good share of the quantisation
// (more when the pool's threads fault at once); so each calling thread keeps its
// buffer, up to kKeptBytes, for its next call. A thread runs one compute call at a
// time (onnxruntime runs a thread's kernels one after another, and nothing here
// calls back into it), so a kept buffer has one user.
class QuantisedStorage {
 public:
  static constexpr size_t kKeptBytes = size_t{64} << 20;

  explicit QuantisedStorage(size_t elements) {
    if (elements * sizeof(uint16_t) > kKeptBytes) {
      own_.reset(new uint16_t[elements]);
      data_ = own_.get();
      return;
    }
    Kept& k = kept();
    if (elements > k.capacity) {
      k.buffer.reset();  // the old one first: both at once would raise the peak
      k.buffer.reset(new uint16_t[elements]);
      k.capacity = elements;
    }
    data_ = k.buffer.get();
  }

  uint16_t* data() const { return data_; }

 private:
  struct Kept {
    std::unique_ptr<uint16_t[]> buffer;
    size_t capacity = 0;
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }

  std::unique_ptr<uint16_t[]> own_;  // past kKeptBytes: this call's own
  uint16_t* data_ = nullptr;
};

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
      path_ = &int8conv::bestDotPath();
      fourColumns_ = path_->layout.elementBytes == 2 && g.kW == 3 && strides_[1] == 1 && dilations_[1] == 1 &&
                     g.Cg * g.kH <= int8conv::kWinogradMaxRowChannels;
      Cg_ = static_cast<int>(g.Cg);
      Cg4_ = (Cg_ + 3) / 4 * 4;
      M_ = static_cast<int>(g.M);
      kH_ = static_cast<int>(g.kH);
      kW_ = static_cast<int>(g.kW);
      K_ = Cg_ * kH_ * kW_;
      const int taps = kH_ * kW_;
      weights_.assign(w, w + static_cast<size_t>(M_) * K_);
      tapSum_.assign(static_cast<size_t>(taps) * M_, 0);
      wsum_.assign(static_cast<size_t>(M_), 0);
      for (int m = 0; m < M_; ++m)
        for (int c = 0; c < Cg_; ++c)
          for (int t = 0; t < taps; ++t) {
            const int8_t v = weights_[(static_cast<size_t>(m) * Cg_ + c) * taps + t];
            tapSum_[static_cast<size_t>(t) * M_ + m] += v;
            wsum_[static_cast<size_t>(m)] += v;
          }
      rowSum_.assign(static_cast<size_t>(kH_) * M_, 0);
      for (int t = 0; t < taps; ++t)
        for (int m = 0; m < M_; ++m)
          rowSum_[static_cast<size_t>(t / kW_) * M_ + m] += tapSum_[static_cast<size_t>(t) * M_ + m];
      packWeights();
    });
    if (g.M != M_ || g.Cg != Cg_ || g.kH != kH_ || g.kW != kW_)
      refuse("weights [" + std::to_string(g.M) + ", " + std::to_string(g.Cg) + ", " + std::to_string(g.kH) + ", " +
             std::to_string(g.kW) + "] differ in shape from the ones this kernel prepared");
  }

  // The weights in the row-sum kernels' order: [tile][tap][channel group][channel in
  // tile][channel in group], zero past the real channels. In the four-column form the
  // taps are the transformed kernel rows, component k of row ky at k x kH + ky.
  void packWeights() {
    const int8conv::Layout& L = path_->layout;
    const int taps = kH_ * kW_;
    groups_ = (Cg_ + L.group - 1) / L.group;
    mTiles_ = (M_ + L.tileChannels - 1) / L.tileChannels;
    packedTaps_ = fourColumns_ ? int8conv::kWinogradParts * kH_ : taps;
    const size_t count = static_cast<size_t>(mTiles_) * packedTaps_ * groups_ * L.tileChannels * L.group;
    packed_.assign((count * L.elementBytes + 1) / 2, 0);
    const auto at = [&](int m, int c, int tap) {
      return ((((static_cast<size_t>(m) / L.tileChannels) * packedTaps_ + tap) * groups_ + c / L.group) *
                  L.tileChannels + m % L.tileChannels) * L.group + c % L.group;
    };
    auto* wide = packed_.data();
    auto* narrow = reinterpret_cast<int8_t*>(packed_.data());
    for (int m = 0; m < M_; ++m)
      for (int c = 0; c < Cg_; ++c) {
        const int8_t* w = weights_.data() + (static_cast<size_t>(m) * Cg_ + c) * taps;
        if (fourColumns_) {
          for (int ky = 0; ky < kH_; ++ky) {
            int16_t v[int8conv::kWinogradParts];
            int8conv::winogradWeights(w + ky * kW_, v);
            for (int k = 0; k < int8conv::kWinogradParts; ++k) wide[at(m, c, k * kH_ + ky)] = v[k];
          }
        } else {
          for (int t = 0; t < taps; ++t) {
            if (L.elementBytes == 2) {
              wide[at(m, c, t)] = w[t];
            } else {
              narrow[at(m, c, t)] = w[t];
            }
          }
        }
      }
  }

  // The quantised input and where its image rows keep what the row sums read.
  struct QuantisedInput {
    explicit QuantisedInput(size_t elements) : values(elements) {}
    QuantisedStorage values;  // uint16 or 8-bit elements as the layout says; int16 in the four-column form
    size_t rowElements = 0;              // per image row
    size_t groupStride = 0;              // between channel groups of one run
    std::vector<size_t> tapOffsets;      // per kernel column: output column 0 within the row
    int transforms = 0;                  // four-column form: transforms per row, ceil(OW / 4)
    size_t componentStride = 0;          // four-column form: between components of one row
  };

  // Positions of the quantised rows, and the buffer's size in elements refused when
  // it does not fit.
  Int8ColumnRuns columnRuns(const Geometry& g) const {
    try {
      Int8ColumnRuns runs = int8ColumnRuns(g.OW, pads_[1], strides_[1], dilations_[1], g.kW, path_->overrun());
      op::elementCount({g.N, groups_, g.H, static_cast<int64_t>(runs.rowPixels), path_->layout.group,
                        path_->layout.elementBytes},
                       kInt8Name);
      return runs;
    } catch (const std::length_error&) {
      refuse("the output row of " + std::to_string(g.OW) + " columns is too long");
    }
  }

  // [batch][image row][channel group][run position][channel in group], each value
  // quantised by the scalar rule; a row's groups are adjacent, so the taps of one
  // output row read a few contiguous stretches.
  QuantisedInput quantise(const Geometry& g, const float* x, const Quantisation& qz) const {
    const int8conv::Layout& L = path_->layout;
    const Int8ColumnRuns runs = columnRuns(g);
    const size_t groupStride = runs.rowPixels * L.group, rowElements = groups_ * groupStride;
    const size_t rows = static_cast<size_t>(g.N) * g.H;
    // Every element is written below.
    QuantisedInput in((rows * rowElements * L.elementBytes + 1) / 2);
    in.groupStride = groupStride;
    in.rowElements = rowElements;
    for (size_t start : runs.tapStart) in.tapOffsets.push_back(start * L.group);
    const size_t plane = static_cast<size_t>(g.H) * g.W;
    auto* bytes = reinterpret_cast<uint8_t*>(in.values.data());
    const int W = static_cast<int>(g.W), sw = static_cast<int>(strides_[1]);
    parallelClaims(rows, [&](const auto& claim) {
      for (size_t r; (r = claim()) < rows;) {
        const size_t iy = r % g.H, n = r / g.H;
        for (int group = 0; group < groups_; ++group) {
          const int channel = group * L.group;
          const float* src = x + ((n * g.C + channel) * g.H + iy) * g.W;
          const int channels = std::min(L.group, Cg_ - channel);
          uint8_t* dst = bytes + (r * in.rowElements + group * in.groupStride) * L.elementBytes;
          for (const Int8ColumnRuns::Run& run : runs.runs)
            int8conv::quantiseRun(src, plane, channels, W, run.first, sw, run.count, qz.scale, qz.zp, L,
                                  dst + run.offset * L.group * L.elementBytes);
        }
      }
    });
    return in;
  }

  // The four-column form: [batch][image row][component][channel group][transform
  // j][channel in pair], each component run holding the row's transforms and the
  // row-sum kernel's overrun (zeros). Each row is quantised from column -pl on, the
  // six columns of every transform included, then transformed.
  QuantisedInput quantiseFourColumns(const Geometry& g, const float* x, const Quantisation& qz) const {
    const int8conv::Layout& L = path_->layout;
    const int64_t transforms = (g.OW + int8conv::kWinogradColumns - 1) / int8conv::kWinogradColumns;
    const int64_t columns = int8conv::kWinogradColumns * (transforms + 1);
    if (columns > std::numeric_limits<int>::max())
      refuse("the output row of " + std::to_string(g.OW) + " columns is too long");
    const int64_t run = transforms + path_->overrun();
    op::elementCount({g.N, g.H, int8conv::kWinogradParts, groups_, run, L.group, L.elementBytes}, kInt8Name);
    const size_t groupStride = static_cast<size_t>(run) * L.group, componentStride = groups_ * groupStride;
    const size_t rowElements = int8conv::kWinogradParts * componentStride;
    const size_t rows = static_cast<size_t>(g.N) * g.H;
    QuantisedInput in(rows * rowElements);  // every element is written below
    in.transforms = static_cast<int>(transforms);
    in.groupStride = groupStride;
    in.componentStride = componentStride;
    in.rowElements = rowElements;
    const size_t plane = static_cast<size_t>(g.H) * g.W;
    auto* transformed = reinterpret_cast<int16_t*>(in.values.data());
    const int W = static_cast<int>(g.W);
    const int64_t first = -pads_[1];
    parallelClaims(rows, [&](const auto& claim) {
      std::vector<uint16_t> quantised(static_cast<size_t>(columns) * L.group);
      for (size_t r; (r = claim()) < rows;) {
        const size_t iy = r % g.H, n = r / g.H;
        for (int group = 0; group < groups_; ++group) {
          const int channel = group * L.group;
          const float* src = x + ((n * g.C + channel) * g.H + iy) * g.W;
          const int channels = std::min(L.group, Cg_ - channel);
          int8conv::quantiseRun(src, plane, channels, W, first, 1, static_cast<int>(columns), qz.scale, qz.zp, L,
                                quantised.data());
          int16_t* dst = transformed + r * in.rowElements + group * in.groupStride;
          int8conv::winogradInput(quantised.data(), in.transforms, dst, in.componentStride);
          for (int k = 0; k < int8conv::kWinogradParts; ++k)
            std::fill(dst + k * in.componentStride + static_cast<size_t>(in.transforms) * L.group,
                      dst + k * in.componentStride + in.groupStride, int16_t{0});
        }
      }
    });
    return in;
  }

  // Output rows (batch x OH + oh) as claim() hands them out.
  template <class Claim>
  void convolveRows(const Geometry& g, const QuantisedInput& in, const Quantisation& qz, const float* wScale,
                    const float* bias, float* y, const Claim& claim) const {
    const int8conv::Layout& L = path_->layout;
    const int OW = static_cast<int>(g.OW), H = static_cast<int>(g.H), M = M_;
    const int sh = static_cast<int>(strides_[0]), dh = static_cast<int>(dilations_[0]);
    const int pt = static_cast<int>(pads_[0]);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.values.data());
    // Signed 8-bit input is q - 128: its sums lack 128 x the weight sums of the taps.
    const int32_t zpc = L.signedInput ? qz.zp - 128 : qz.zp;
    const size_t channels = static_cast<size_t>(mTiles_) * L.tileChannels;
    std::vector<int32_t> acc(channels * OW), correction(static_cast<size_t>(M));
    // Four-column form: the component sums, [component][channel][transform].
    const size_t sumStride = channels * in.transforms;
    std::vector<int32_t> sums(fourColumns_ ? int8conv::kWinogradParts * sumStride : 0);
    std::vector<const void*> taps(static_cast<size_t>(kH_) * kW_);
    std::vector<int32_t> tapIds(taps.size());
    // Kernel rows inside the image: ky and the image row's first element.
    std::vector<std::pair<int, size_t>> rowsIn(static_cast<size_t>(kH_));
    std::vector<float> outScale(static_cast<size_t>(M));
    for (int m = 0; m < M; ++m) outScale[m] = qz.scale * wScale[m];
    const size_t rows = static_cast<size_t>(g.N * g.OH);
    for (size_t r; (r = claim()) < rows;) {
      const int64_t n = static_cast<int64_t>(r) / g.OH;
      const int oh = static_cast<int>(static_cast<int64_t>(r) % g.OH);
      int inside = 0;
      std::fill(correction.begin(), correction.end(), 0);
      for (int ky = 0; ky < kH_; ++ky) {
        const int iy = oh * sh - pt + ky * dh;
        if (iy < 0 || iy >= H) continue;
        rowsIn[inside++] = {ky, (static_cast<size_t>(n) * H + iy) * in.rowElements};
        const int32_t* rs = rowSum_.data() + static_cast<size_t>(ky) * M;
        for (int m = 0; m < M; ++m) correction[m] += rs[m];
      }
      if (fourColumns_) {
        for (int k = 0; k < int8conv::kWinogradParts; ++k) {
          for (int i = 0; i < inside; ++i) {
            taps[i] = bytes + (rowsIn[i].second + k * in.componentStride) * L.elementBytes;
            tapIds[i] = k * kH_ + rowsIn[i].first;
          }
          path_->rowSums(taps.data(), tapIds.data(), inside, in.groupStride, groups_, packed_.data(), packedTaps_,
                         mTiles_, in.transforms, sums.data() + k * sumStride, static_cast<size_t>(in.transforms));
        }
        for (int m = 0; m < M; ++m)
          int8conv::winogradOutput(sums.data() + static_cast<size_t>(m) * in.transforms, sumStride, OW,
                                   acc.data() + static_cast<size_t>(m) * OW);
      } else {
        int nTaps = 0;
        for (int i = 0; i < inside; ++i)
          for (int kx = 0; kx < kW_; ++kx) {
            taps[nTaps] = bytes + (rowsIn[i].second + in.tapOffsets[kx]) * L.elementBytes;
            tapIds[nTaps++] = rowsIn[i].first * kW_ + kx;
          }
        path_->rowSums(taps.data(), tapIds.data(), nTaps, in.groupStride, groups_, packed_.data(), packedTaps_,
                       mTiles_, OW, acc.data(), static_cast<size_t>(OW));
      }
      for (int m = 0; m < M; ++m) {
        float* yRow = y + ((static_cast<size_t>(n) * M + m) * g.OH + oh) * OW;
        int8conv::dequantiseRow(acc.data() + static_cast<size_t>(m) * OW, OW, zpc * correction[m], outScale[m],
                                bias[m], yRow);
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
    const QuantisedInput in = fourColumns_ ? quantiseFourColumns(g, x, qz) : quantise(g, x, qz);
    const float* wScale = ctx.GetInput(2).GetTensorData<float>();
    const float* bias = ctx.GetInput(3).GetTensorData<float>();
    float* y = out.GetTensorMutableData<float>();
    parallelClaims(static_cast<size_t>(g.N * g.OH),
                   [&](const auto& claim) { convolveRows(g, in, qz, wScale, bias, y, claim); });
  }

  std::vector<int64_t> strides_, pads_, dilations_;
  int64_t group_ = 1;
  std::once_flag prepared_;
  int Cg_ = 0, Cg4_ = 0, M_ = 0, kH_ = 0, kW_ = 0, K_ = 0;
  std::vector<int32_t> tapSum_, wsum_;
  std::vector<int32_t> rowSum_;  // [ky][m]: the tap sums of kernel row ky
  std::vector<int8_t> weights_;
  const int8conv::DotPath* path_ = nullptr;  // the row-sum build, chosen with the weights
  bool fourColumns_ = false;  // the four-column form of the row sums
  int groups_ = 0, mTiles_ = 0, packedTaps_ = 0;
  std::vector<int16_t> packed_;  // int16 or int8 elements, as the build's layout says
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
    Ort::CustomOpDomain d(ort::kInt8Domain);
    d.Add(descriptor);
    return d;
  }();
  return domain;
}

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& options) { options.Add(int8Domain()); }

}  // namespace zo
