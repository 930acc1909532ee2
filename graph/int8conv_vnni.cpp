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
// same integers. Three rows high as well, output rows go in pairs through its
// two-row form: two thirds of that again.
//
// Every build of the row sums gives the same integers; each kernel packs its weights
// for every build the processor runs, and its first calls of an input shape run and
// time them in turn until one is chosen for that shape (int8conv_choice.h).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "graph/int8conv_choice.h"
#include "graph/int8conv_geometry.h"
#include "graph/int8conv_kernels.h"
#include "graph/int8conv_quantise.h"
#include "graph/zo_op_support.h"
#include "zo/zo_custom_ops.hpp"
#include "zo/zo_pool.hpp"

namespace zo {

namespace {

// Minimum values per part of the input range scan.
constexpr size_t kRangeChunk = 4096;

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

using int8conv::Quantisation;

// The input range by chunks of kScanChunk values, each chunk's bounds in a slot of
// its own: parts claim chunks one at a time, so that a part whose thread starts
// late leaves its share to the others, and a part that has none left to claim
// scans again the chunks still unfinished rather than wait for a part the system
// may have set aside; the first bounds in a slot stay (every scan of a chunk gives
// the same). Min and max of a set do not depend on the order, so the slots reduce
// to the bounds of the sequential scan.
class ChunkedRange {
 public:
  static constexpr size_t kScanChunk = 16 * kRangeChunk;  // enough values to make a claim cheap

  ChunkedRange(const float* x, size_t count)
      : x_(x), count_(count), chunks_((count + kScanChunk - 1) / kScanChunk), slots_(new std::atomic<uint64_t>[chunks_]) {
    for (size_t c = 0; c < chunks_; ++c) slots_[c].store(kUnset, std::memory_order_relaxed);
  }

  // Returns once every chunk's bounds are in.
  void scan() {
    for (size_t c; (c = next_.fetch_add(1, std::memory_order_relaxed)) < chunks_;) publish(c);
    for (size_t c = 0; c < chunks_; ++c)
      if (slots_[c].load(std::memory_order_acquire) == kUnset) publish(c);
  }

  // The range always contains 0; NaN never replaces a bound.
  Quantisation quantisation() const {
    float lo = 0.0f, hi = 0.0f;
    for (size_t c = 0; c < chunks_; ++c) {
      const uint64_t bounds = slots_[c].load(std::memory_order_acquire);
      lo = std::min(lo, std::bit_cast<float>(static_cast<uint32_t>(bounds)));
      hi = std::max(hi, std::bit_cast<float>(static_cast<uint32_t>(bounds >> 32)));
    }
    Quantisation qz;
    const float scale = (hi - lo) / 255.0f;
    if (scale > 0.0f) {
      qz.scale = scale;
      qz.zp = saturateByte(std::rint(-lo / scale));
    }
    return qz;
  }

 private:
  // A chunk's bounds, lo in the low half; never NaN, so two NaNs mark an empty slot.
  static constexpr uint64_t kUnset = ~uint64_t{0};

  void publish(size_t c) {
    const size_t begin = c * kScanChunk, end = std::min(count_, begin + kScanChunk);
    float lo = 0.0f, hi = 0.0f;
    int8conv::rangeScan(x_ + begin, end - begin, &lo, &hi);
    uint64_t unset = kUnset;
    const uint64_t bounds = (uint64_t{std::bit_cast<uint32_t>(hi)} << 32) | std::bit_cast<uint32_t>(lo);
    slots_[c].compare_exchange_strong(unset, bounds, std::memory_order_acq_rel);
  }

  const float* x_;
  size_t count_, chunks_;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  std::atomic<size_t> next_{0};
};

using Geometry = Int8ConvGeometry;

// The quantised inputs' storage of one kernel. A fresh buffer of this size is a
// fresh mapping on every call, whose page faults and unmapping cost a good share of
// the quantisation (more when the pool's threads fault at once); so the kernel keeps
// the buffers its calls used, each up to kKeptBytes, for its later calls, and frees
// them with itself when its session goes. Calls of one kernel may overlap: each
// takes a buffer of its own, so no more are kept than calls ever ran at once.
class QuantisedBuffers {
 public:
  static constexpr size_t kKeptBytes = size_t{64} << 20;

  class Lease {
   public:
    Lease(QuantisedBuffers* owner, std::unique_ptr<uint16_t[]> buffer, size_t capacity)
        : owner_(owner), buffer_(std::move(buffer)), capacity_(capacity) {}
    Lease(Lease&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), buffer_(std::move(o.buffer_)), capacity_(o.capacity_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->giveBack(std::move(buffer_), capacity_);
    }
    uint16_t* data() const { return buffer_.get(); }

   private:
    QuantisedBuffers* owner_;
    std::unique_ptr<uint16_t[]> buffer_;
    size_t capacity_;
  };

  // A buffer of at least `elements` uint16 values, uninitialised.
  Lease take(size_t elements) {
    std::unique_ptr<uint16_t[]> buffer;
    size_t capacity = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!kept_.empty()) {
        buffer = std::move(kept_.back().first);
        capacity = kept_.back().second;
        kept_.pop_back();
      }
    }
    if (capacity < elements) {
      buffer.reset();  // the old one first: both at once would raise the peak
      buffer.reset(new uint16_t[elements]);
      capacity = elements;
    }
    return Lease(this, std::move(buffer), capacity);
  }

 private:
  void giveBack(std::unique_ptr<uint16_t[]> buffer, size_t capacity) {
    if (capacity * sizeof(uint16_t) > kKeptBytes) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    kept_.emplace_back(std::move(buffer), capacity);
  }

  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<uint16_t[]>, size_t>> kept_;
};

class Int8ConvKernel {
 public:
  explicit Int8ConvKernel(const OrtKernelInfo* infoPtr) {
    const Ort::ConstKernelInfo info(infoPtr);
    strides_ = intsOr(info, "strides", 2, {1, 1});
    pads_ = intsOr(info, "pads", 4, {0, 0, 0, 0});
    dilations_ = intsOr(info, "dilations", 2, {1, 1});
    group_ = intOr(info, "group", 1);
    if (group_ != 1)
      refuseInt8("group=" + std::to_string(group_) + " is not supported; only ungrouped convolutions (group 1) run here");
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    for (int i = 0; i < 2; ++i) {
      if (strides_[i] < 1 || strides_[i] > kIntMax) refuseInt8("strides must be at least 1, got " + op::shapeText(strides_));
      if (dilations_[i] < 1 || dilations_[i] > kIntMax)
        refuseInt8("dilations must be at least 1, got " + op::shapeText(dilations_));
    }
    for (int i = 0; i < 4; ++i)
      if (pads_[i] < 0 || pads_[i] > kIntMax) refuseInt8("pads must not be negative, got " + op::shapeText(pads_));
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
    const Geometry g = int8ConvGeometry(xs, ws, attributes());
    if (ss[0] < g.M) refuseInt8("w_scale has " + std::to_string(ss[0]) + " values for " + std::to_string(g.M) + " output channels");
    if (bs[0] < g.M) refuseInt8("bias has " + std::to_string(bs[0]) + " values for " + std::to_string(g.M) + " output channels");
    return g;
  }

  Int8ConvAttributes attributes() const { return {strides_, pads_, dilations_}; }

  // One row-sum build with this kernel's weights packed for it.
  struct Build {
    const int8conv::DotPath* path = nullptr;
    int8conv::Forms forms;
    int groups = 0, mTiles = 0, packedTaps = 0;
    std::vector<int16_t> packed;  // int16 or int8 elements, as the build's layout says
  };

  // Once per kernel; later calls must bring weights of the same shape. A preparation
  // that threw is tried again by the next call (a mutex, not std::call_once, whose
  // retry after a throw hangs under some thread checkers).
  void prepare(const Geometry& g, const int8_t* w) {
    if (!prepared_.load(std::memory_order_acquire)) {
      const std::lock_guard<std::mutex> lock(prepareMutex_);
      if (!prepared_.load(std::memory_order_relaxed)) {
        prepareWeights(g, w);
        prepared_.store(true, std::memory_order_release);
      }
    }
    if (g.M != M_ || g.Cg != Cg_ || g.kH != kH_ || g.kW != kW_)
      refuseInt8("weights [" + std::to_string(g.M) + ", " + std::to_string(g.Cg) + ", " + std::to_string(g.kH) + ", " +
             std::to_string(g.kW) + "] differ in shape from the ones this kernel prepared");
  }

  void prepareWeights(const Geometry& g, const int8_t* w) {
    Cg_ = static_cast<int>(g.Cg);
    M_ = static_cast<int>(g.M);
    kH_ = static_cast<int>(g.kH);
    kW_ = static_cast<int>(g.kW);
    const int taps = kH_ * kW_;
    weights_.assign(w, w + static_cast<size_t>(M_) * Cg_ * taps);
    tapSum_.assign(static_cast<size_t>(taps) * M_, 0);
    for (int m = 0; m < M_; ++m)
      for (int c = 0; c < Cg_; ++c)
        for (int t = 0; t < taps; ++t) {
          const int8_t v = weights_[(static_cast<size_t>(m) * Cg_ + c) * taps + t];
          tapSum_[static_cast<size_t>(t) * M_ + m] += v;
        }
    rowSum_.assign(static_cast<size_t>(kH_) * M_, 0);
    for (int t = 0; t < taps; ++t)
      for (int m = 0; m < M_; ++m)
        rowSum_[static_cast<size_t>(t / kW_) * M_ + m] += tapSum_[static_cast<size_t>(t) * M_ + m];
    // Built aside: a throw leaves builds_ as it was for the next call's attempt.
    std::vector<Build> builds;
    std::vector<const int8conv::DotPath*> paths;
    for (const int8conv::DotPath& path : int8conv::dotPaths())
      if (path.supported()) {
        builds.push_back(packedFor(path, g));
        paths.push_back(&path);
      }
    chooser_ = std::make_unique<int8conv::BuildChooser>(std::move(paths));
    builds_ = std::move(builds);
  }

  // The weights in the row-sum kernels' order: [tile][tap][channel group][channel in
  // tile][channel in group], zero past the real channels. In the four-column form the
  // taps are the transformed kernel rows, component k of row ky at k x kH + ky; in
  // its two-row form, component k of row component j at k x 4 + j.
  Build packedFor(const int8conv::DotPath& path, const Geometry& g) const {
    const int8conv::Layout& L = path.layout;
    Build b;
    b.path = &path;
    b.forms = int8conv::formsFor(path, g, attributes());
    const int taps = kH_ * kW_;
    b.groups = (Cg_ + L.group - 1) / L.group;
    b.mTiles = (M_ + L.tileChannels - 1) / L.tileChannels;
    b.packedTaps = b.forms.twoRows       ? int8conv::kWinogradParts * int8conv::kWinogradRowParts
                   : b.forms.fourColumns ? int8conv::kWinogradParts * kH_
                                         : taps;
    const size_t count = static_cast<size_t>(b.mTiles) * b.packedTaps * b.groups * L.tileChannels * L.group;
    b.packed.assign((count * L.elementBytes + 1) / 2, 0);
    const auto at = [&](int m, int c, int tap) {
      return ((((static_cast<size_t>(m) / L.tileChannels) * b.packedTaps + tap) * b.groups + c / L.group) *
                  L.tileChannels + m % L.tileChannels) * L.group + c % L.group;
    };
    auto* wide = b.packed.data();
    auto* narrow = reinterpret_cast<int8_t*>(b.packed.data());
    for (int m = 0; m < M_; ++m)
      for (int c = 0; c < Cg_; ++c) {
        const int8_t* w = weights_.data() + (static_cast<size_t>(m) * Cg_ + c) * taps;
        if (b.forms.twoRows) {
          int16_t v[3][int8conv::kWinogradParts];
          for (int ky = 0; ky < 3; ++ky) int8conv::winogradWeights(w + ky * kW_, v[ky]);
          for (int k = 0; k < int8conv::kWinogradParts; ++k) {
            int16_t u[int8conv::kWinogradRowParts];
            int8conv::winogradRowWeights(&v[0][k], int8conv::kWinogradParts, u);
            for (int j = 0; j < int8conv::kWinogradRowParts; ++j)
              wide[at(m, c, k * int8conv::kWinogradRowParts + j)] = u[j];
          }
        } else if (b.forms.fourColumns) {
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
    return b;
  }

  // The quantised input of one call on one build: its layout and its storage.
  struct QuantisedInput {
    QuantisedInput(QuantisedBuffers& buffers, int8conv::QuantisedLayout l, size_t rows)
        : layout(std::move(l)), values(buffers.take((rows * layout.rowBytes() + 1) / 2)) {}
    int8conv::QuantisedLayout layout;
    QuantisedBuffers::Lease values;
    // Where input row r's (batch x H + image row) quantised elements start.
    uint8_t* row(size_t r) const { return reinterpret_cast<uint8_t*>(values.data()) + r * layout.rowBytes(); }
  };

  // An output larger than a core's cache (1 to 2 MiB of L2 on current processors)
  // is written past the caches: kept there it would only evict the input and
  // weights the next rows read.
  static constexpr size_t kStreamedOutputBytes = size_t{2} << 20;
  static bool streamsOutput(const Geometry& g) {
    return static_cast<size_t>(g.N * g.M * g.OH * g.OW) * sizeof(float) > kStreamedOutputBytes;
  }

  // Output rows (batch x OH + oh) as claim() hands them out; ready(input row, slot)
  // gives each input row a row reads, before it reads it: where its quantised
  // elements are, valid until the next call with that slot (0 .. kH - 1).
  template <class Claim, class Ready>
  void convolveRows(const Build& b, const Geometry& g, const QuantisedInput& in, const Quantisation& qz,
                    const float* wScale, const float* bias, float* y, const Claim& claim, const Ready& ready) const {
    const int8conv::Layout& L = b.path->layout;
    const int8conv::QuantisedLayout& q = in.layout;
    const int OW = static_cast<int>(g.OW), H = static_cast<int>(g.H), M = M_;
    const int sh = static_cast<int>(strides_[0]), dh = static_cast<int>(dilations_[0]);
    const int pt = static_cast<int>(pads_[0]);
    // Signed 8-bit input is q - 128: its sums lack 128 x the weight sums of the taps.
    const int32_t zpc = L.signedInput ? qz.zp - 128 : qz.zp;
    std::vector<int32_t> correction(static_cast<size_t>(M));
    std::vector<const void*> taps(static_cast<size_t>(kH_) * kW_);
    std::vector<int32_t> tapIds(taps.size());
    // Kernel rows inside the image: ky and the input row (batch x H + image row).
    std::vector<std::pair<int, size_t>> rowsIn(static_cast<size_t>(kH_));
    std::vector<const uint8_t*> tapRows(static_cast<size_t>(kH_));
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
        rowsIn[inside++] = {ky, static_cast<size_t>(n) * H + iy};
        const int32_t* rs = rowSum_.data() + static_cast<size_t>(ky) * M;
        for (int m = 0; m < M; ++m) correction[m] += rs[m];
      }
      // The lowest rows last: those that earlier rows read too are the likeliest to be
      // in another part's hands, and have the longest to be finished.
      for (int i = inside; i-- > 0;) tapRows[i] = ready(rowsIn[i].second, i);
      for (int m = 0; m < M; ++m) correction[m] *= zpc;
      const int8conv::RowOutput out = {correction.data(), outScale.data(), bias, M,
                                       y + (static_cast<size_t>(n) * M * g.OH + oh) * OW,
                                       static_cast<size_t>(g.OH) * OW, streamsOutput(g)};
      if (b.forms.fourColumns) {
        // Component k of kernel row ky is weight tap k x kH + ky.
        for (int i = 0; i < inside; ++i) {
          taps[i] = tapRows[i];
          tapIds[i] = rowsIn[i].first;
        }
        const int8conv::WinogradRows w = {taps.data(), tapIds.data(), inside, q.componentStride, q.groupStride,
                                          b.groups,    kH_,         b.packed.data(), b.packedTaps, b.mTiles,
                                          q.transforms, OW};
        b.path->winogradRows(w, 1, &out);
        continue;
      }
      // The direct sums go to the output from the tiles' registers.
      int nTaps = 0;
      for (int i = 0; i < inside; ++i)
        for (int kx = 0; kx < kW_; ++kx) {
          taps[nTaps] = tapRows[i] + q.tapOffsets[kx] * L.elementBytes;
          tapIds[nTaps++] = rowsIn[i].first * kW_ + kx;
        }
      b.path->rowSums(taps.data(), tapIds.data(), nTaps, q.groupStride, b.groups, b.packed.data(), b.packedTaps,
                      b.mTiles, OW, nullptr, 0, &out);
    }
  }

  // The two-row form: output row pairs (batch x ceil(OH / 2) + oh / 2) as claim()
  // hands them out, ready() as in convolveRows.
  template <class Claim, class Ready>
  void convolvePairs(const Build& b, const Geometry& g, const QuantisedInput& in, const Quantisation& qz,
                     const float* wScale, const float* bias, float* y, const Claim& claim, const Ready& ready) const {
    constexpr int kRowParts = int8conv::kWinogradRowParts, kRows = int8conv::kWinogradRows;
    const int8conv::QuantisedLayout& q = in.layout;
    const int OW = static_cast<int>(g.OW), H = static_cast<int>(g.H), M = M_;
    const int pt = static_cast<int>(pads_[0]);
    const std::vector<int16_t> zeros(q.rowElements, 0);  // rows outside the image
    std::vector<int16_t> components(kRowParts * q.rowElements);
    std::vector<int32_t> correction(static_cast<size_t>(kRows) * M);
    std::vector<float> outScale(static_cast<size_t>(M));
    for (int m = 0; m < M; ++m) outScale[m] = qz.scale * wScale[m];
    // Row component j of component k is weight tap k x 4 + j.
    const void* taps[kRowParts];
    const int32_t tapIds[kRowParts] = {0, 1, 2, 3};
    for (int j = 0; j < kRowParts; ++j) taps[j] = components.data() + j * q.rowElements;
    const int8conv::WinogradRows w = {taps,           tapIds,          kRowParts,    q.componentStride,
                                      q.groupStride,  b.groups,        kRowParts,    b.packed.data(),
                                      b.packedTaps,   b.mTiles,        q.transforms, OW};
    const int64_t pairs = (g.OH + kRows - 1) / kRows;
    const size_t tasks = static_cast<size_t>(g.N * pairs);
    for (size_t t; (t = claim()) < tasks;) {
      const int64_t n = static_cast<int64_t>(t) / pairs;
      const int oh0 = static_cast<int>(static_cast<int64_t>(t) % pairs) * kRows;
      const int16_t* rows[4];
      for (int i = 4; i-- > 0;) {  // the lowest last, as in convolveRows
        const int iy = oh0 - pt + i;
        rows[i] = zeros.data();
        if (iy < 0 || iy >= H) continue;
        rows[i] = reinterpret_cast<const int16_t*>(ready(static_cast<size_t>(n) * H + iy, i));
      }
      int8conv::winogradRowInput(rows, q.rowElements, components.data());
      int8conv::RowOutput out[kRows];
      for (int i = 0; i < kRows; ++i) {
        const int oh = oh0 + i;
        int32_t* c = correction.data() + static_cast<size_t>(i) * M;
        std::fill(c, c + M, 0);
        for (int ky = 0; ky < kH_; ++ky) {
          const int iy = oh - pt + ky;
          if (iy < 0 || iy >= H) continue;
          const int32_t* rs = rowSum_.data() + static_cast<size_t>(ky) * M;
          for (int m = 0; m < M; ++m) c[m] += rs[m];
        }
        for (int m = 0; m < M; ++m) c[m] *= qz.zp;
        // The second row of an odd height's last pair has no channels to write.
        out[i] = {c, outScale.data(), bias, oh < g.OH ? M : 0, y + (static_cast<size_t>(n) * M * g.OH + oh) * OW,
                  static_cast<size_t>(g.OH) * OW, streamsOutput(g)};
      }
      b.path->winogradRows(w, kRows, out);
    }
  }

  // What one claim covers on build b: an output row pair in the two-row form, an
  // output row otherwise; and how many there are.
  static int64_t rowsPerTask(const Build& b) { return b.forms.twoRows ? int8conv::kWinogradRows : 1; }
  static size_t taskCount(const Build& b, const Geometry& g) {
    return static_cast<size_t>(g.N * ((g.OH + rowsPerTask(b) - 1) / rowsPerTask(b)));
  }

  template <class Claim, class Ready>
  void convolveTasks(const Build& b, const Geometry& g, const QuantisedInput& in, const Quantisation& qz,
                     const float* wScale, const float* bias, float* y, const Claim& claim, const Ready& ready) const {
    if (b.forms.twoRows) {
      convolvePairs(b, g, in, qz, wScale, bias, y, claim, ready);
    } else {
      convolveRows(b, g, in, qz, wScale, bias, y, claim, ready);
    }
  }

  // The last input row (batch x H + image row) task t reads, or the image's first
  // where it reads none (H > 0).
  int64_t lastRowReadBy(const Build& b, const Geometry& g, size_t t) const {
    const int64_t perImage = (g.OH + rowsPerTask(b) - 1) / rowsPerTask(b);
    const int64_t n = static_cast<int64_t>(t) / perImage;
    const int64_t lastOutput = std::min(g.OH, (static_cast<int64_t>(t) % perImage + 1) * rowsPerTask(b)) - 1;
    const int64_t lastInput = lastOutput * strides_[0] - pads_[0] + (g.kH - 1) * dilations_[0];
    return n * g.H + std::clamp<int64_t>(lastInput, 0, g.H - 1);
  }

  // The whole call on build b as one parallel region, so that the pool wakes once:
  // the range scan, then the output rows handed out one at a time (a part whose
  // thread starts late, or is set aside by the system, leaves its rows to the others
  // instead of holding up the call). The input is quantised band by band
  // (int8conv_quantise.h), the bands taken in order as the rows come: a part that
  // takes a row first quantises the bands its rows and the next parts' rows read,
  // so that each band is quantised before a row needs it and read while it is still
  // in the caches. A part that needs a band still in another part's hands
  // quantises the next bands meanwhile, and with none left quantises the rows it
  // needs again into a copy of its own: no part ever waits on another.
  void convolve(const Build& b, const Geometry& g, const float* x, const float* wScale, const float* bias, float* y) {
    enum : uint8_t { kWaiting, kQuantising, kQuantised };
    const QuantisedInput in(buffers_, int8conv::quantisedLayout(*b.path, g, attributes()), static_cast<size_t>(g.N * g.H));
    const int8conv::QuantisedLayout& q = in.layout;
    // A part's copies sit in the slot of the row's place in its window: below the
    // kernel rows inside the image, or one of the two-row form's four input rows.
    const int slots = b.forms.twoRows ? int8conv::kWinogradRowParts : static_cast<int>(std::min<int64_t>(kH_, g.H));
    const size_t bands = static_cast<size_t>(g.N * q.bandsPerImage), tasks = taskCount(b, g);
    // Bands taken beyond a row's own: those of the rows the other parts take next.
    const int64_t aheadRows = pool::parts(tasks, 1) * rowsPerTask(b) * strides_[0];
    const auto bandOfRow = [&](int64_t row) {
      return static_cast<size_t>(row / g.H * q.bandsPerImage + row % g.H / q.bandRows);
    };
    ChunkedRange range(x, static_cast<size_t>(g.N * g.C * g.H * g.W));
    std::unique_ptr<std::atomic<uint8_t>[]> state(new std::atomic<uint8_t>[bands]());
    std::atomic<size_t> nextBand{0}, nextTask{0};
    pool::parallelRange(tasks, 1, [&](size_t, size_t) {
      range.scan();
      const Quantisation qz = range.quantisation();
      std::vector<uint16_t> copies;
      // Quantises band `band` unless another part has taken it; false when one has.
      const auto take = [&](size_t band, uint8_t& seen) {
        seen = kWaiting;
        if (!state[band].compare_exchange_strong(seen, kQuantising, std::memory_order_acquire)) return false;
        const int8conv::Band rows = int8conv::bandOf(q, g, band);
        int8conv::quantiseRows(q, g, x, qz, rows.firstRow, rows.rows, in.row(rows.firstRow));
        state[band].store(kQuantised, std::memory_order_release);
        return true;
      };
      uint8_t seen;
      const auto claim = [&] {
        const size_t t = nextTask.fetch_add(1, std::memory_order_relaxed);
        if (t < tasks && bands > 0) {
          const int64_t last = lastRowReadBy(b, g, t), imageEnd = (last / g.H + 1) * g.H;
          const size_t upTo = bandOfRow(std::min(last + aheadRows, imageEnd - 1)) + 1;
          while (nextBand.load(std::memory_order_relaxed) < upTo) {
            const size_t band = nextBand.fetch_add(1, std::memory_order_relaxed);
            if (band >= bands) break;
            take(band, seen);
          }
        }
        return t;
      };
      const auto ready = [&](size_t row, int slot) -> const uint8_t* {
        const size_t band = bandOfRow(static_cast<int64_t>(row));
        if (take(band, seen) || seen == kQuantised) return in.row(row);
        // Another part is quantising the band: the next bands no part has taken
        // meanwhile, which later rows read, until it is in or none is left.
        while (state[band].load(std::memory_order_acquire) != kQuantised) {
          const size_t next = nextBand.fetch_add(1, std::memory_order_relaxed);
          if (next >= bands) break;
          take(next, seen);
        }
        if (state[band].load(std::memory_order_acquire) == kQuantised) return in.row(row);
        copies.resize((slots * q.rowBytes() + 1) / 2);
        uint8_t* copy = reinterpret_cast<uint8_t*>(copies.data()) + static_cast<size_t>(slot) * q.rowBytes();
        int8conv::quantiseRows(q, g, x, qz, row, 1, copy);
        return copy;
      };
      convolveTasks(b, g, in, qz, wScale, bias, y, claim, ready);
    });
  }

  void compute(Ort::KernelContext ctx) {
    const Geometry shape = geometry(ctx);
    const int64_t outShape[4] = {shape.N, shape.M, shape.OH, shape.OW};
    Ort::UnownedValue out = ctx.GetOutput(0, outShape, 4);
    prepare(shape, ctx.GetInput(1).GetTensorData<int8_t>());
    if (shape.N == 0) return;
    // Four rows for each part of the call at least, so that a part the system sets
    // aside leaves rows to the others.
    const Geometry g = joinedRows(shape, attributes(), 4 * static_cast<int64_t>(pool::threads()));
    const size_t count = static_cast<size_t>(g.N * g.C * g.H * g.W);
    const float* x = count ? ctx.GetInput(0).GetTensorData<float>() : nullptr;
    const float* wScale = ctx.GetInput(2).GetTensorData<float>();
    const float* bias = ctx.GetInput(3).GetTensorData<float>();
    float* y = out.GetTensorMutableData<float>();
    chooser_->run({shape.N, shape.C, shape.H, shape.W}, [&](size_t b) { convolve(builds_[b], g, x, wScale, bias, y); });
  }

  std::vector<int64_t> strides_, pads_, dilations_;
  int64_t group_ = 1;
  std::mutex prepareMutex_;
  std::atomic<bool> prepared_{false};
  int Cg_ = 0, M_ = 0, kH_ = 0, kW_ = 0;
  std::vector<int32_t> tapSum_;
  std::vector<int32_t> rowSum_;  // [ky][m]: the tap sums of kernel row ky
  std::vector<int8_t> weights_;
  std::vector<Build> builds_;  // every supported build, in dotPaths() order
  std::unique_ptr<int8conv::BuildChooser> chooser_;  // over builds_
  QuantisedBuffers buffers_;
};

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
