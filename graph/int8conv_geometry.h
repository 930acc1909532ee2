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

// Pixels up to which joinedRows joins rows: rows of 64 pixels (128 channels) took
// about 1.3 times as long to quantise as the same pixels in rows of 256, whose 16
// AVX-512 vectors the row sums take mostly in their widest tiles (4 vectors: two
// of 2); longer rows gained no more.
inline constexpr int64_t kJoinedRowPixels = 256;

// A kernel of one tap at stride 1 without pads reads each pixel alone, so k image
// rows read as one row of W x k pixels give the same output: g as an image of H / k
// rows, for the largest k dividing H with W x k at most kJoinedRowPixels and at
// least leastRows rows in all (N x H / k) where H has them; other kernels keep g.
Int8ConvGeometry joinedRows(const Int8ConvGeometry& g, const Int8ConvAttributes& a, int64_t leastRows);

}  // namespace zo
