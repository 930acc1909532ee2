/*
 * Checks operator inputs before a kernel reads them: inputShape settles presence, rank and sign,
 * elementCount relies on that sign check when it casts extents to size_t, and both refuse by
 * throwing ContractError, which guarded can turn into a status.
 */
#include "graph/zo_op_support.h"

#include <limits>

namespace zo::op {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::vector<int64_t> inputShape(const Ort::KernelContext& ctx, size_t index, size_t rank,
                                const char* op, const char* what) {
  const Ort::ConstValue value = ctx.GetInput(index);
  if (!value) throw ContractError(std::string(op) + ": " + what + " is missing");
  std::vector<int64_t> shape = value.GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != rank)
    throw ContractError(std::string(op) + ": " + what + " has rank " + std::to_string(shape.size()) +
                        " (shape " + shapeText(shape) + "), not " + std::to_string(rank));
  for (int64_t d : shape)
    if (d < 0) throw ContractError(std::string(op) + ": " + what + " has a negative extent " + shapeText(shape));
  return shape;
}

size_t elementCount(const std::vector<int64_t>& shape, const char* op) {
  size_t n = 1;
  for (int64_t d : shape) {
    const auto u = static_cast<size_t>(d);
    // Divides instead of multiplying, so the test itself cannot overflow. A zero extent skips the
    // division and makes the count 0, and an empty shape leaves it at 1, the count of a scalar.
    if (u != 0 && n > std::numeric_limits<size_t>::max() / u)
      throw ContractError(std::string(op) + ": tensor " + shapeText(shape) + " is too large");
    n *= u;
  }
  return n;
}

void parallelFor(const Ort::KernelContext& ctx, void (*fn)(void*, size_t), size_t tasks, void* user) {
  if (tasks == 0) return;
  ctx.ParallelFor(fn, tasks, 0, user);
}

}  // namespace zo::op
