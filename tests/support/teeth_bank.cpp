/*
 * Builds the expected bank by converting each donor's planar frame to packed RGB24 and joining the
 * patches in donor order. The pass input lists centres and apertures in the same order, so one
 * index means the same donor throughout.
 */
#include "support/teeth_bank.h"

#include <stdexcept>

#include "support/bundle_teeth.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace zo::test {

std::vector<uint8_t> teethDonorRgb(const TeethPlan& t, int donor) {
  const Yuv f = teethDonorYuv(t, donor);
  SwsContext* sws = sws_getContext(f.w, f.h, AV_PIX_FMT_YUV444P, f.w, f.h, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  if (!sws) throw std::runtime_error("teethDonorRgb: no yuv444p to rgb24 conversion");
  std::vector<uint8_t> rgb(static_cast<size_t>(f.w) * f.h * 3);
  const uint8_t* src[4] = {f.y.data(), f.u.data(), f.v.data(), nullptr};
  // In 4:4:4 the chroma planes are as wide as the luma plane, so all three share one stride.
  const int srcStride[4] = {f.w, f.w, f.w, 0};
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {f.w * 3, 0, 0, 0};
  const int rows = sws_scale(sws, src, srcStride, 0, f.h, dst, dstStride);
  sws_freeContext(sws);
  // sws_scale returns the rows it wrote; the context is freed before this check so that the throw
  // does not leak it.
  if (rows != f.h) throw std::runtime_error("teethDonorRgb: conversion failed");
  return rgb;
}

std::vector<uint8_t> teethBankBytes(const TeethPlan& t) {
  std::vector<uint8_t> bank;
  for (int d = 0; d < t.donors; ++d) {
    const std::vector<uint8_t> patch = teethDonorRgb(t, d);
    bank.insert(bank.end(), patch.begin(), patch.end());
  }
  return bank;
}

tessera::BankData teethBankData(const TeethPlan& t) {
  tessera::BankData b;
  b.bands = teethBankBytes(t);
  for (int d = 0; d < t.donors; ++d) {
    // Centres are interleaved: donor d has x at 2d and y at 2d + 1.
    b.cent.push_back(teethCentX(t, d));
    b.cent.push_back(teethCentY(t, d));
    b.aperture.push_back(teethAperture(d));
  }
  b.c_canon = {teethCanonX(t), teethCanonY(t)};
  // Each stamp value goes to the member that the same index of kStampFields points to, so both
  // lists must keep one order.
  for (size_t i = 0; i < t.stamp.size(); ++i) b.stamp.*tessera::kStampFields[i] = t.stamp[i];
  b.n_donors = t.donors;
  return b;
}

}  // namespace zo::test
