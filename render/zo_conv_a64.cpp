// The convolution on AArch64 half-precision arithmetic: FMLA by element on 8 half
// lanes is the fused half multiply-add itself, rounded once. Built with the
// half-arithmetic extension enabled for this file alone (render/CMakeLists.txt);
// runConv takes it only where the processor reports the extension.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <utility>

#include "render/zo_conv_kernel.h"

namespace zo::conv::a64 {
namespace {

constexpr int kGroup = 4;  // output pixels per pass

inline const float16_t* asHalf(const half* p) { return reinterpret_cast<const float16_t*>(p); }

// A stored NaN is the canonical quiet one (binary16 0x7E00, binary32 0x7FC00000), as
// on the portable path: FMLA and FADD pass on an operand's payload.
inline float16x8_t canonicalNaN(float16x8_t v) {
  return vbslq_f16(vceqq_f16(v, v), v, vreinterpretq_f16_u16(vdupq_n_u16(0x7E00)));
}
inline float32x4_t canonicalNaN(float32x4_t v) {
  return vbslq_f32(vceqq_f32(v, v), v, vreinterpretq_f32_u32(vdupq_n_u32(0x7FC00000u)));
}

// part[p][n] += w[n] x v_p[lane] for the 8 channels ci .. ci + 7 of every pixel.
template <int N, int... Lane>
inline void eightChannels(float16x8_t (&part)[kGroup][N], const float16_t* wCi, size_t bs,
                          const float16x8_t (&v)[kGroup], std::integer_sequence<int, Lane...>) {
  (
      [&] {
        float16x8_t w[N];
        for (int n = 0; n < N; ++n) w[n] = vld1q_f16(wCi + static_cast<size_t>(Lane) * bs + 8 * n);
        for (int p = 0; p < kGroup; ++p)
          for (int n = 0; n < N; ++n) part[p][n] = vfmaq_laneq_f16(part[p][n], w[n], v[p], Lane);
      }(),
      ...);
}

template <int N>
void convCoBlock(const ConvArgs& a, const half* wBlock, const float* biasBlock, int co0) {
  constexpr size_t bs = 8 * N;
  const size_t cinPad = static_cast<size_t>(a.CinPad);
  for (int y = 0; y < a.H; ++y) {
    for (int x0 = 0; x0 + kGroup <= a.W; x0 += kGroup) {
      float32x4_t acc[kGroup][2 * N];
      float16x8_t part[kGroup][N];
      for (int p = 0; p < kGroup; ++p)
        for (int j = 0; j < 2 * N; ++j) acc[p][j] = vld1q_f32(biasBlock + 4 * j);
      const auto flush = [&] {
        for (int p = 0; p < kGroup; ++p)
          for (int n = 0; n < N; ++n) {
            acc[p][2 * n] = vaddq_f32(acc[p][2 * n], vcvt_f32_f16(vget_low_f16(part[p][n])));
            acc[p][2 * n + 1] = vaddq_f32(acc[p][2 * n + 1], vcvt_high_f32_f16(part[p][n]));
            part[p][n] = vdupq_n_f16(0);
          }
      };
      for (int ky = 0; ky < a.kh; ++ky) {
        for (int p = 0; p < kGroup; ++p)
          for (int n = 0; n < N; ++n) part[p][n] = vdupq_n_f16(0);
        for (int kx = 0; kx < a.kw; ++kx) {
          const float16_t* src[kGroup];
          for (int p = 0; p < kGroup; ++p)
            src[p] = asHalf(a.in + static_cast<ptrdiff_t>(y + ky) * a.inStride +
                            static_cast<ptrdiff_t>(x0 + p + kx) * a.CinPad);
          const float16_t* wTap = asHalf(wBlock) + static_cast<size_t>(ky * a.kw + kx) * cinPad * bs;
          size_t ci = 0;
          for (; ci + 8 <= cinPad; ci += 8) {
            float16x8_t v[kGroup];
            for (int p = 0; p < kGroup; ++p) v[p] = vld1q_f16(src[p] + ci);
            eightChannels<N>(part, wTap + ci * bs, bs, v, std::make_integer_sequence<int, 8>());
          }
          for (; ci < cinPad; ++ci) {
            for (int n = 0; n < N; ++n) {
              const float16x8_t w = vld1q_f16(wTap + ci * bs + 8 * n);
              for (int p = 0; p < kGroup; ++p) part[p][n] = vfmaq_n_f16(part[p][n], w, src[p][ci]);
            }
          }
          if (a.wide) flush();
        }
        if (!a.wide) flush();
      }
      for (int p = 0; p < kGroup; ++p) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * a.outStride +
                             static_cast<ptrdiff_t>(x0 + p) * a.CoutPad + co0;
        for (int n = 0; n < N; ++n) {
          float32x4_t lo = acc[p][2 * n], hi = acc[p][2 * n + 1];
          if (a.relu) {
            lo = vmaxq_f32(lo, vdupq_n_f32(0.0f));
            hi = vmaxq_f32(hi, vdupq_n_f32(0.0f));
          }
          if (a.outHalf) {
            vst1q_f16(reinterpret_cast<float16_t*>(a.outHalf + at + 8 * n),
                      canonicalNaN(vcvt_high_f16_f32(vcvt_f16_f32(lo), hi)));
          } else {
            vst1q_f32(a.outFloat + at + 8 * n, canonicalNaN(lo));
            vst1q_f32(a.outFloat + at + 8 * n + 4, canonicalNaN(hi));
          }
        }
      }
    }
  }
}

}  // namespace

void runConv(const ConvArgs& a) {
  const size_t taps = static_cast<size_t>(a.kh) * static_cast<size_t>(a.kw);
  int co0 = 0;
  const half* wBlock = a.weights;
  for (int b = 0; b < a.nBlocks; ++b) {
    const int bs = a.blocks[b];
    // The 8-channel loop is the N = 1 instance.
    switch (bs / 8) {
      case 1: convCoBlock<1>(a, wBlock, a.bias + co0, co0); break;
      case 2: convCoBlock<2>(a, wBlock, a.bias + co0, co0); break;
      case 3: convCoBlock<3>(a, wBlock, a.bias + co0, co0); break;
      default: convCoBlock<4>(a, wBlock, a.bias + co0, co0); break;
    }
    co0 += bs;
    wBlock += taps * static_cast<size_t>(a.CinPad) * static_cast<size_t>(bs);
  }
}

}  // namespace zo::conv::a64

#endif  // __aarch64__
