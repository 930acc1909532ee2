// The output geometry of Int8ConvVNNI and the checks on it, computed in 64 bits so
// that no crafted stride, pad or dilation can overflow the kernel's 32-bit indices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zo {

struct Int8ConvGeometry {
  int64_t N, C, H, W, M, Cg, kH, kW, OH, OW;
};

// Attributes as the kernel read them: strides [sh, sw], pads [pt, pl, pb, pr],
// dilations [dh, dw], each already checked to be positive (pads: non-negative) and
// within the 32-bit range.
struct Int8ConvAttributes {
  std::vector<int64_t> strides, pads, dilations;
};

// The geometry of X [N, C, H, W] convolved with weights [M, Cg, kH, kW]. Refuses
// (op::ContractError naming the operator) a kernel that holds no taps or more than
// 32-bit sums can hold, X with fewer channels than the weights read, a dilated
// kernel that does not fit the padded input, and any size whose input positions
// (oh x sh - pt + ky x dh, and likewise across) or element counts do not fit.
// The operator's name, which begins every refusal of it.
inline constexpr const char* kInt8Name = "com.zentrova.int8::Int8ConvVNNI";

// Throws op::ContractError "<kInt8Name>: <what>".
[[noreturn]] void refuseInt8(const std::string& what);

Int8ConvGeometry int8ConvGeometry(const std::vector<int64_t>& x, const std::vector<int64_t>& weights,
                                  const Int8ConvAttributes& a);

}  // namespace zo
