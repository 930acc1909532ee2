// The WarpDirector operator: the director's whole warp block in one node. Pass 1
// derives the plane scratch of a batch item in bands; pass 2 gathers from it once
// every pass-1 band has finished (two parallel-fors, one after the other).
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/zo_op_support.h"
#include "graph/zo_ops_domain.h"
#include "zo/zo_warp.hpp"

namespace zo {

namespace {

constexpr const char* kWarpName = "com.zentrova::WarpDirector";
constexpr size_t kPlaneScratchFloats = 12;  // 3 channels x (P, Dxx, Dyy, Dxxyy)

struct WarpBands {
  const float* src;
  const float* grid;
  float* planes;
  float* out;
  int W, H;
};

void planesTask(void* user, size_t task) {
  const auto& b = *static_cast<const WarpBands*>(user);
  const int row0 = static_cast<int>(task) * op::kBandRows;
  warpDirectorPlanesBand(b.src, b.planes, b.W, b.H, row0, row0 + op::kBandRows);
}

void gatherTask(void* user, size_t task) {
  const auto& b = *static_cast<const WarpBands*>(user);
  const int row0 = static_cast<int>(task) * op::kBandRows;
  warpDirectorGatherBand(b.planes, b.grid, b.out, b.W, b.H, row0, row0 + op::kBandRows);
}

void checkShapes(const std::vector<int64_t>& ss, const std::vector<int64_t>& gs) {
  if (ss[1] != 3)
    throw op::ContractError(
        "com.zentrova::WarpDirector: this node warps the director's 3-channel source and the graph handed it C=" +
        std::to_string(ss[1]) + ". REFUSING rather than writing a frame nobody asked for.");
  const std::vector<int64_t> want = {ss[0], ss[2], ss[3], 2};
  if (gs != want)
    throw op::ContractError(std::string(kWarpName) + ": the grid is " + op::shapeText(gs) + " but the source " +
                            op::shapeText(ss) + " is warped at its own size and needs a grid of " +
                            op::shapeText(want));
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (ss[2] > kIntMax || ss[3] > kIntMax || ss[2] * ss[3] > kIntMax / static_cast<int64_t>(kPlaneScratchFloats))
    throw op::ContractError(std::string(kWarpName) + ": the source " + op::shapeText(ss) + " is too large");
  op::elementCount(ss, kWarpName);
}

}  // namespace

// Overlapping runs of one session share this kernel: each compute call takes a
// scratch of its own from the pool and gives it back, so at most one scratch per
// concurrent run is kept, sized once and reused.
class WarpKernel {
 public:
  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return op::guarded([&] { compute(Ort::KernelContext(context)); });
  }

 private:
  using Scratch = std::vector<float>;

  struct Lease {
    WarpKernel& owner;
    std::unique_ptr<Scratch> scratch;
    ~Lease() { owner.giveBack(std::move(scratch)); }
  };

  std::unique_ptr<Scratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<Scratch>();
    std::unique_ptr<Scratch> s = std::move(free_.back());
    free_.pop_back();
    return s;
  }

  void giveBack(std::unique_ptr<Scratch> s) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.push_back(std::move(s));
    } catch (...) {
      // Out of memory for one pointer: the scratch is simply freed.
    }
  }

  void compute(Ort::KernelContext ctx) {
    const std::vector<int64_t> ss = op::inputShape(ctx, 0, 4, kWarpName, "the source");
    const std::vector<int64_t> gs = op::inputShape(ctx, 1, 4, kWarpName, "the grid");
    checkShapes(ss, gs);
    Ort::UnownedValue outValue = ctx.GetOutput(0, ss.data(), ss.size());
    const int H = static_cast<int>(ss[2]), W = static_cast<int>(ss[3]);
    const size_t pixels = static_cast<size_t>(H) * W;
    if (ss[0] == 0 || pixels == 0) return;
    const float* src = ctx.GetInput(0).GetTensorData<float>();
    const float* grid = ctx.GetInput(1).GetTensorData<float>();
    float* out = outValue.GetTensorMutableData<float>();
    Lease lease{*this, take()};
    for (int64_t n = 0; n < ss[0]; ++n) {
      lease.scratch->resize(kPlaneScratchFloats * pixels);
      WarpBands b{src + n * 3 * pixels, grid + n * 2 * pixels, lease.scratch->data(), out + n * 3 * pixels, W, H};
      op::parallelFor(ctx, planesTask, op::bandCount(H), &b);
      op::parallelFor(ctx, gatherTask, op::bandCount(H), &b);
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

struct WarpOp : op::OpBase<WarpOp, WarpKernel> {
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo*, void** kernel) const {
    return op::guarded([&] { *kernel = new WarpKernel(); });
  }
  const char* GetName() const { return "WarpDirector"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

const OrtCustomOp* warpDirectorOp() {
  static const WarpOp* op = new WarpOp();
  return op;
}

}  // namespace zo
