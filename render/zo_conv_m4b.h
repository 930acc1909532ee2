// Recognises the fused m4b director: 36 initializers whose exporter names and
// shapes are fixed, and four whose names drift between exports and are found by
// their shapes.
#pragma once

#include <cstdint>
#include <string>

#include "render/zo_conv_onnx.h"

namespace zo::conv {

// The resolved names of the drifting tensors.
struct M4bNames {
  std::string preW, preB, grid32, basis;
};

// A drifting tensor: its default exporter name and dims (zero-terminated).
struct M4bDrifting {
  const char* name;
  int64_t dims[7];
};

struct M4bFixed {
  const char* name;
  int64_t dims[6];  // zero-terminated
};

inline constexpr int kM4bFixedCount = 36;
extern const M4bFixed kM4bFixed[kM4bFixedCount];
extern const M4bDrifting kM4bPreW;
extern const M4bDrifting kM4bGrid32;
extern const M4bDrifting kM4bBasis;

// The tensor that stands for `drifting`: its default name when that tensor has
// exactly its dims, else the one tensor with those dims; empty when none or several,
// or when that tensor's name first names another tensor (a lookup by the name would
// not reach it).
std::string resolveByShape(const TensorShapes& shapes, const M4bDrifting& drifting);

// True with names filled when the shapes are the m4b topology; false with a
// one-line reason naming the first tensor that is missing, misshapen or ambiguous.
bool m4bResolve(const TensorShapes& shapes, M4bNames& names, std::string& reason);

}  // namespace zo::conv
