// The GridSampleFast operator: bilinear, border padding, align_corners 0, at the
// input's own spatial size, in bands of 16 rows on the kernel context's parallel-for.
#include <limits>
#include <string>

#include "graph/zo_op_support.h"
#include "graph/zo_ops_domain.h"
#include "zo/zo_warp.hpp"

namespace zo {

namespace {

constexpr const char* kGsfName = "com.zentrova::GridSampleFast";

struct GSFBand {
  const float* x;
  const float* grid;
  float* out;
  int C, H, W;
};

void gsfBand(void* user, size_t task) {
  const auto& b = *static_cast<const GSFBand*>(user);
  const int row0 = static_cast<int>(task) * op::kBandRows;
  gridsample_fast_band(b.x, b.grid, b.out, b.C, b.H, b.W, row0, row0 + op::kBandRows);
}

// Refuses what the band function cannot read safely: a grid that is not
// [N, H, W, 2] for the input's N, H and W, and extents beyond its integer indices.
void checkShapes(const std::vector<int64_t>& xs, const std::vector<int64_t>& gs) {
  const std::vector<int64_t> want = {xs[0], xs[2], xs[3], 2};
  if (gs != want)
    throw op::ContractError(std::string(kGsfName) + ": the grid is " + op::shapeText(gs) + " but the input " +
                            op::shapeText(xs) + " samples at its own size and needs a grid of " +
                            op::shapeText(want));
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  if (xs[1] > kIntMax || xs[2] > kIntMax || xs[3] > kIntMax || xs[2] * xs[3] > kIntMax)
    throw op::ContractError(std::string(kGsfName) + ": the input " + op::shapeText(xs) + " is too large");
  op::elementCount(xs, kGsfName);
}

}  // namespace

struct GSFKernel {
  OrtStatusPtr ComputeV2(OrtKernelContext* context) {
    return op::guarded([&] { compute(Ort::KernelContext(context)); });
  }

  void compute(Ort::KernelContext ctx) {
    const std::vector<int64_t> xs = op::inputShape(ctx, 0, 4, kGsfName, "input 0 (X)");
    const std::vector<int64_t> gs = op::inputShape(ctx, 1, 4, kGsfName, "the grid");
    checkShapes(xs, gs);
    Ort::UnownedValue outValue = ctx.GetOutput(0, xs.data(), xs.size());  // KernelContext_GetOutput
    const int C = static_cast<int>(xs[1]), H = static_cast<int>(xs[2]), W = static_cast<int>(xs[3]);
    const size_t item = static_cast<size_t>(C) * H * W, gridItem = static_cast<size_t>(H) * W * 2;
    if (xs[0] == 0 || item == 0) return;
    const float* x = ctx.GetInput(0).GetTensorData<float>();
    const float* grid = ctx.GetInput(1).GetTensorData<float>();
    float* out = outValue.GetTensorMutableData<float>();
    for (int64_t n = 0; n < xs[0]; ++n) {
      GSFBand band{x + n * item, grid + n * gridItem, out + n * item, C, H, W};
      op::parallelFor(ctx, gsfBand, op::bandCount(H), &band);
    }
  }
};

struct GSFOp : op::OpBase<GSFOp, GSFKernel> {
  OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo*, void** kernel) const {
    return op::guarded([&] { *kernel = new GSFKernel(); });
  }
  const char* GetName() const { return "GridSampleFast"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 2; }
  ONNXTensorElementDataType GetInputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
  // start_ver_ and end_ver_ of the base: 1 to INT_MAX, every opset version binds.
};

const OrtCustomOp* gridSampleFastOp() {
  static const GSFOp* op = new GSFOp();
  return op;
}

}  // namespace zo
