#include "graph/int8conv_geometry.h"

#include <limits>
#include <string>

#include "graph/zo_op_support.h"

namespace zo {
namespace {

// |q x w| <= 255 x 128 = 32640; a sum of K such products and its zero-point
// correction (<= 255 x 128 x K) differ by at most 65280 x K, which must stay below
// 2^31: K <= 32896.
constexpr int64_t kMaxTaps = 32896;

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

// One spatial axis: the output extent, with every input position the kernel forms,
// out x stride - padBefore + tap x dilation, inside the 32-bit range. The operands
// are at most 2^31 - 1 and the kernel at most kMaxTaps taps, so no product here
// overflows 64 bits.
int64_t outputExtent(int64_t in, int64_t k, int64_t stride, int64_t padBefore, int64_t padAfter, int64_t dilation,
                     const char* axis, const std::vector<int64_t>& xs, const std::vector<int64_t>& ws) {
  const int64_t span = (k - 1) * dilation;
  const int64_t numerator = in + padBefore + padAfter - span - 1;
  if (numerator < 0)
    refuseInt8("the dilated kernel of " + op::shapeText(ws) + " does not fit the padded input " + op::shapeText(xs));
  const int64_t out = numerator / stride + 1;
  if (out > kIntMax || (out - 1) * stride + span > kIntMax)
    refuseInt8(std::string("the ") + axis + " strides, pads and dilations over X " + op::shapeText(xs) +
           " reach input positions beyond the 32-bit range");
  return out;
}

}  // namespace

void refuseInt8(const std::string& what) { throw op::ContractError(std::string(kInt8Name) + ": " + what); }

Int8ConvGeometry int8ConvGeometry(const std::vector<int64_t>& xs, const std::vector<int64_t>& ws,
                                  const Int8ConvAttributes& a) {
  Int8ConvGeometry g{xs[0], xs[1], xs[2], xs[3], ws[0], ws[1], ws[2], ws[3], 0, 0};
  if (g.M < 1 || g.Cg < 1 || g.kH < 1 || g.kW < 1) refuseInt8("weights " + op::shapeText(ws) + " hold no kernel");
  if (g.Cg > kMaxTaps || g.kH > kMaxTaps || g.kW > kMaxTaps || g.Cg * g.kH * g.kW > kMaxTaps)
    refuseInt8("weights " + op::shapeText(ws) + " have more taps than 32-bit sums can hold");
  if (g.C < g.Cg) refuseInt8("X " + op::shapeText(xs) + " has fewer channels than the weights " + op::shapeText(ws) + " read");
  if (g.H > kIntMax || g.W > kIntMax || g.M > kIntMax) refuseInt8("X " + op::shapeText(xs) + " is too large");
  g.OH = outputExtent(g.H, g.kH, a.strides[0], a.pads[0], a.pads[2], a.dilations[0], "vertical", xs, ws);
  g.OW = outputExtent(g.W, g.kW, a.strides[1], a.pads[1], a.pads[3], a.dilations[1], "horizontal", xs, ws);
  op::elementCount(xs, kInt8Name);
  op::elementCount({g.N, g.M, g.OH, g.OW}, kInt8Name);
  op::elementCount({g.N, g.H, g.W, g.Cg + 3}, kInt8Name);
  return g;
}

Int8ConvGeometry joinedRows(const Int8ConvGeometry& g, const Int8ConvAttributes& a, int64_t leastRows) {
  const bool onePixel = g.kH == 1 && g.kW == 1 && a.strides[0] == 1 && a.strides[1] == 1;
  const bool unpadded = a.pads[0] == 0 && a.pads[1] == 0 && a.pads[2] == 0 && a.pads[3] == 0;
  if (!onePixel || !unpadded || g.W < 1) return g;
  int64_t k = 1;
  for (int64_t d = 2; d <= g.H && g.W * d <= kJoinedRowPixels; ++d)
    if (g.H % d == 0 && g.N * (g.H / d) >= leastRows) k = d;
  Int8ConvGeometry joined = g;
  joined.H = joined.OH = g.H / k;
  joined.W = joined.OW = g.W * k;
  return joined;
}

}  // namespace zo
