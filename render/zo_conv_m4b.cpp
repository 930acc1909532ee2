/*
 * Decides from tensor names and dims alone, without reading any weights, whether a model has the
 * m4b topology. The fixed table is checked first, by name and dims; then the drifting tensors are
 * resolved, with a unique shape standing in when the default name does not fit. The pre weight
 * must come before its bias, because the bias name is derived from the weight's resolved name. The
 * caller's names are written only after every check has passed.
 */
#include "render/zo_conv_m4b.h"

#include <charconv>
#include <vector>

#include "base/zo_text.h"

namespace zo::conv {

// Keep the row count equal to kM4bFixedCount: extra rows do not compile, but missing ones leave
// entries with a null name, which m4bResolve would turn into a std::string.
const M4bFixed kM4bFixed[kM4bFixedCount] = {
    {"s.e0.conv.weight", {96, 96, 3, 3}},    {"s.e0.conv.bias", {96}},
    {"s.e1.conv.weight", {144, 96, 3, 3}},   {"s.e1.conv.bias", {144}},
    {"s.e2.conv.weight", {192, 144, 3, 3}},  {"s.e2.conv.bias", {192}},
    {"s.d1.conv.weight", {144, 336, 3, 3}},  {"s.d1.conv.bias", {144}},
    {"s.d0.conv.weight", {96, 240, 3, 3}},   {"s.d0.conv.bias", {96}},
    {"s.ref.conv.weight", {48, 96, 3, 3}},   {"s.ref.conv.bias", {48}},
    {"s.mask.weight", {22, 48, 3, 3}},       {"s.mask.bias", {22}},
    {"s.occ.weight", {1, 48, 3, 3}},         {"s.occ.bias", {1}},
    {"s.corr.0.conv.weight", {24, 7, 3, 3}}, {"s.corr.0.conv.bias", {24}},
    {"s.corr.1.conv.weight", {24, 24, 3, 3}}, {"s.corr.1.conv.bias", {24}},
    {"s.corr.2.weight", {12, 24, 3, 3}},     {"s.corr.2.bias", {12}},
    {"s.tile.0.conv.weight", {32, 7, 3, 3}}, {"s.tile.0.conv.bias", {32}},
    {"s.tile.1.conv.weight", {32, 32, 3, 3}}, {"s.tile.1.conv.bias", {32}},
    {"s.tile.2.conv.weight", {32, 32, 3, 3}}, {"s.tile.2.conv.bias", {32}},
    {"s.tile.3.weight", {3, 32, 3, 3}},      {"s.tile.3.bias", {3}},
    {"s.grid64", {64, 64, 2}},               {"s.feather", {1, 1, 256, 208}},
    {"s.wmlp.0.weight", {128, 255}},         {"s.wmlp.0.bias", {128}},
    {"s.wmlp.2.weight", {64, 128}},          {"s.wmlp.2.bias", {64}},
};

const M4bDrifting kM4bPreW = {"onnx::Conv_313", {96, 85, 1, 1}};
const M4bDrifting kM4bGrid32 = {"onnx::Sub_316", {1, 1, 32, 32, 2}};
const M4bDrifting kM4bBasis = {"onnx::MatMul_338", {64, 196608}};

namespace {

template <size_t N>
bool sameDims(const std::vector<int64_t>& dims, const int64_t (&want)[N]) {
  // The rank is the number of extents before the first zero, so {96, 0, 0, 0, 0, 0} means rank 1.
  // A wanted extent of 0 therefore cannot be expressed.
  size_t rank = 0;
  while (rank < N && want[rank] != 0) ++rank;
  if (dims.size() != rank) return false;
  for (size_t i = 0; i < rank; ++i)
    if (dims[i] != want[i]) return false;
  return true;
}

bool hasDims(const TensorShapes& shapes, long at, const std::vector<int64_t>& want) {
  return at >= 0 && shapes.dims[static_cast<size_t>(at)] == want;
}

// The bias of a pre weight named "<stem><counter>": "<stem><counter + 1>". False
// with a reason when the name carries no counter it can advance.
bool preBiasName(const std::string& preW, std::string& preB, std::string& reason) {
  // For "onnx::Conv_313" stem is 10, the underscore, so the digits start at 11 and the result is
  // "onnx::Conv_314". An empty or all-digit name gives npos; a name without trailing digits gives
  // its last index.
  const size_t stem = preW.find_last_not_of("0123456789");
  if (stem == std::string::npos || stem + 1 == preW.size()) {
    reason = "pre weight name carries no SSA counter";
    return false;
  }
  const char* digits = preW.data() + stem + 1;
  const char* end = preW.data() + preW.size();
  uint64_t counter = 0;
  const auto parsed = std::from_chars(digits, end, counter);
  // UINT64_MAX parses, but adding 1 would wrap to 0. Leading zeros are not kept: "_007" leads to
  // "_8".
  if (parsed.ec != std::errc() || parsed.ptr != end || counter == UINT64_MAX) {
    reason = "pre weight SSA counter " + zo::text::escapeControl(std::string(digits, end)) + " is out of range";
    return false;
  }
  preB = preW.substr(0, stem + 1) + std::to_string(counter + 1);
  return true;
}

}  // namespace

std::string resolveByShape(const TensorShapes& shapes, const M4bDrifting& drifting) {
  const long byName = shapes.find(drifting.name);
  // A default name with other dims is no failure; it falls through to the search by shape.
  if (byName >= 0 && sameDims(shapes.dims[static_cast<size_t>(byName)], drifting.dims)) return drifting.name;
  long found = -1;
  for (size_t i = 0; i < shapes.names.size(); ++i) {
    if (!sameDims(shapes.dims[i], drifting.dims)) continue;
    // A second match makes the shape ambiguous, so neither tensor is picked.
    if (found >= 0) return {};
    found = static_cast<long>(i);
  }
  if (found < 0) return {};
  // The engine fetches by name, which leads to the first tensor of that name: a name
  // an earlier tensor also carries does not stand for the one whose dims were judged.
  const std::string& name = shapes.names[static_cast<size_t>(found)];
  return shapes.find(name) == found ? name : std::string();
}

bool m4bResolve(const TensorShapes& shapes, M4bNames& names, std::string& reason) {
  for (const M4bFixed& entry : kM4bFixed) {
    const long at = shapes.find(entry.name);
    if (at < 0) {
      reason = std::string("missing ") + entry.name;
      return false;
    }
    if (!sameDims(shapes.dims[static_cast<size_t>(at)], entry.dims)) {
      reason = std::string("shape ") + entry.name;
      return false;
    }
  }
  // Filled locally, so a failure at any later step leaves the caller's names untouched.
  M4bNames found;
  found.preW = resolveByShape(shapes, kM4bPreW);
  if (found.preW.empty()) {
    reason = "pre weight (96,85,1,1) absent or ambiguous";
    return false;
  }
  if (!preBiasName(found.preW, found.preB, reason)) return false;
  // Looked up by name because the shape cannot identify it: s.e0.conv.bias and s.d0.conv.bias are
  // (96) too.
  if (!hasDims(shapes, shapes.find(found.preB), {96})) {
    reason = "pre bias " + zo::text::escapeControl(found.preB) + " absent or not (96)";
    return false;
  }
  found.grid32 = resolveByShape(shapes, kM4bGrid32);
  if (found.grid32.empty()) {
    reason = "grid32 (1,1,32,32,2) absent or ambiguous";
    return false;
  }
  found.basis = resolveByShape(shapes, kM4bBasis);
  if (found.basis.empty()) {
    reason = "basis (64,196608) absent or ambiguous";
    return false;
  }
  names = std::move(found);
  return true;
}

}  // namespace zo::conv
