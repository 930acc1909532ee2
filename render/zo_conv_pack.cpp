// Weight packing: OIHW floats to half blocks laid out as the kernels read them.
#include <stdexcept>
#include <string>

#include "compute/zo_half.h"
#include "render/zo_conv_layer.h"

namespace zo::conv {

namespace {

constexpr int kBlockMax = 32;   // output channels one kernel pass holds
constexpr int kBlockStep = 8;   // lanes of one half vector

// Full blocks of 32 come first, then the remainder rounded up to whole vectors: 70 channels give
// 32, 32 and 8, while 25 to 31 left over give one more 32. Zero channels give no block.
std::vector<int> outputBlocks(int Cout) {
  std::vector<int> blocks;
  int left = Cout;
  for (; left >= kBlockMax; left -= kBlockMax) blocks.push_back(kBlockMax);
  if (left > 0) blocks.push_back((left + kBlockStep - 1) / kBlockStep * kBlockStep);
  return blocks;
}

}  // namespace

// Cin, Cout, kh, kw and CinPad must be set beforehand, with CinPad no smaller than Cin; blocks,
// CoutPad, wide, weights and bias are derived here.
void packConv(ConvLayer& L, const float* w, size_t nW, const float* b, size_t nB) {
  const size_t taps = static_cast<size_t>(L.kh) * static_cast<size_t>(L.kw);
  const size_t cin = static_cast<size_t>(L.Cin), cout = static_cast<size_t>(L.Cout);
  const size_t need = taps * cout * cin;
  if (need > nW || cout > nB) {
    throw std::runtime_error(std::string("zo_conv: layer ") + (L.name ? L.name : "?") + " needs " +
                             std::to_string(need) + " weights / " + std::to_string(L.Cout) +
                             " bias but the graph supplies " + std::to_string(nW) + " / " + std::to_string(nB) +
                             " — refusing to pack (graph is not the m4b this kernel implements)");
  }
  L.blocks = outputBlocks(L.Cout);
  L.CoutPad = 0;
  for (const int bs : L.blocks) L.CoutPad += bs;
  // ref::conv applies the same threshold to Cin to choose where half sums pass into float.
  L.wide = L.Cin > 63;
  const size_t cinPad = static_cast<size_t>(L.CinPad);
  // The zero fill gives padding lanes zero weight, since the loops below write real channels only.
  L.weights.assign(taps * cinPad * static_cast<size_t>(L.CoutPad), 0);
  L.bias.assign(static_cast<size_t>(L.CoutPad), 0.0f);
  for (size_t co = 0; co < cout; ++co) L.bias[co] = b[co];
  size_t co0 = 0;
  for (const int block : L.blocks) {
    const size_t bs = static_cast<size_t>(block);
    // Blocks lie back to back: the earlier ones hold co0 channels of taps x cinPad halves each.
    half* dst = L.weights.data() + co0 * taps * cinPad;
    for (size_t co = co0; co < co0 + bs && co < cout; ++co)
      for (size_t ci = 0; ci < cin; ++ci)
        for (size_t tap = 0; tap < taps; ++tap)  // OIHW: taps of (co, ci) are adjacent, row-major
          dst[(tap * cinPad + ci) * bs + (co - co0)] = zo::half::fromFloat(w[(co * cin + ci) * taps + tap]);
    co0 += bs;
  }
}

}  // namespace zo::conv
