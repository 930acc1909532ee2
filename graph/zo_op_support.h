// What every custom operator of the library shares: the descriptor base at the
// library's onnxruntime interface version, the exception-to-status boundary, and
// the shape checks made before any kernel reads data.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/zo_ort.h"

namespace zo::op {

// Ort::CustomOpBase with status-returning callbacks (no exception ever leaves a
// callback into the runtime), declared at the library's interface version.
template <class TOp, class TKernel>
struct OpBase : Ort::CustomOpBase<TOp, TKernel, /*WithStatus=*/true> {
  OpBase() { OrtCustomOp::version = zo::ort::kApiVersion; }
};

// A refusal of the operator's contract: the run fails with this text.
struct ContractError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs body() and turns any exception into a runtime status carrying its text.
template <class Body>
OrtStatusPtr guarded(Body&& body) noexcept {
  try {
    body();
    return nullptr;
  } catch (const Ort::Exception& e) {
    return zo::ort::api().CreateStatus(e.GetOrtErrorCode(), e.what());
  } catch (const std::exception& e) {
    return zo::ort::api().CreateStatus(ORT_RUNTIME_EXCEPTION, e.what());
  } catch (...) {
    return zo::ort::api().CreateStatus(ORT_RUNTIME_EXCEPTION, "unknown failure in a custom operator");
  }
}

// "[1, 3, 64, 64]"
std::string shapeText(const std::vector<int64_t>& shape);

// The shape of a required input (KernelContext_GetInput) of rank `rank`; refuses
// another rank with "<op>: <what> has rank R (shape [..]), not <rank>".
std::vector<int64_t> inputShape(const Ort::KernelContext& ctx, size_t index, size_t rank,
                                const char* op, const char* what);

// Element count of a shape; refuses a product that overflows.
size_t elementCount(const std::vector<int64_t>& shape, const char* op);

// Runs fn(user, i) for i in [0, tasks) on the kernel context's parallel-for
// (KernelContext_ParallelFor, the runtime choosing the batch size); no call
// when there are no tasks.
void parallelFor(const Ort::KernelContext& ctx, void (*fn)(void*, size_t), size_t tasks, void* user);

// Rows per parallel task: keeps tasks coarse.
inline constexpr int kBandRows = 16;
inline size_t bandCount(int64_t rows) { return static_cast<size_t>((rows + kBandRows - 1) / kBandRows); }

}  // namespace zo::op
