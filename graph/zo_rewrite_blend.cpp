// The student director's "/s2/blend" MatMul becomes a Gemm. Gemm multiplies 2-D
// matrices only, so the rewrite applies only where the graph shows both operands
// to be of rank 2 (a declared shape, an initializer or a Constant).
#include "graph/zo_rewrite_nodes.h"
#include "zo/zo_rewrites.hpp"

namespace zo {

using namespace onnxf;

namespace {

// The node's fields without op_type and domain, then "Gemm" in the standard domain:
// Gemm's defaults (alpha 1, beta 1, no transposition) make it the same product.
void gsRewriteBlendNode(GsSlice node, std::vector<uint8_t>& out) {
  copyNodeFieldsExcept(node, {kNodeOpType, kNodeDomain}, out);
  gsPutString(out, kNodeOpType, "Gemm");
}

class BlendToGemm : public NodeRewrite {
 public:
  void enterGraph(GsSlice graph) override {
    ranks_.clear();
    for (auto& [name, dims] : declaredShapes(graph)) ranks_[name] = dims.size();
    std::vector<int64_t> dims;
    for (auto& [name, tensor] : hcConstTable(graph)) {
      hcTensorDims(tensor, dims);
      ranks_[name] = dims.size();
    }
  }

  bool qualifies(GsSlice node) const override {
    if (!gsIsStudentBlendMatMul(node)) return false;
    std::vector<std::string> ins;
    gsAllStr(node, kNodeInput, ins);
    for (const auto& in : ins) {
      auto it = ranks_.find(in);
      if (it == ranks_.end() || it->second != 2) {
        notMatrices_ = true;
        return false;
      }
    }
    return true;
  }

  bool sawNonMatrixBlend() const { return notMatrices_; }

  void reemit(GsSlice node, std::vector<uint8_t>& out) const override { gsRewriteBlendNode(node, out); }

 private:
  std::unordered_map<std::string, size_t> ranks_;
  mutable bool notMatrices_ = false;
};

}  // namespace

size_t normaliseStudentBlend(std::vector<uint8_t>& model, std::string* reason) {
  if (reason) reason->clear();
  if (!rewritableOrSay(model, reason)) return 0;
  BlendToGemm rewrite;
  const size_t count = countQualifyingNodes(gsSliceOf(model), rewrite);
  if (count == 0) {
    if (reason && rewrite.sawNonMatrixBlend())
      *reason = "the /s2/blend MatMul's operands are not both declared 2-D, and Gemm multiplies matrices only";
    return 0;
  }
  std::vector<uint8_t> out;
  emitNodeRewrite(model, rewrite, nullptr, out);
  model.swap(out);
  return count;
}

}  // namespace zo
