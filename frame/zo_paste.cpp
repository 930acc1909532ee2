// The paste's construction, the paste box and inverse matrix, and the Lanczos tail.
#include "zo/zo_paste.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "base/zo_log.h"
#include "base/zo_text.h"
#include "frame/zo_paste_rows.h"
#include "frame/zo_paste_simd.h"
#include "frame/zo_paste_tables.h"
#include "frame/zo_paste_unsharp_simd.h"
#include "zo/zo_paste_simd.hpp"
#include "zo/zo_pool.hpp"

namespace zo {
namespace {

// The Lanczos support reaches 4 pixels beyond the crop; the box covers it.
constexpr float kBoxMargin = 4.0f;

// Largest magnitude of either term of a fixed-point position (column step, row
// start): 2^29 units = 2^19 crop pixels, so that their sum plus the half phase
// stays inside 32 bits. Any real paste lies within a few thousand pixels.
constexpr double kMaxCoordTerm = static_cast<double>(1 << 29);

// A base-10 integer from the environment; nothing when unset or not a number.
std::optional<long> envInteger(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v) return std::nullopt;
  return n;
}

PasteMode modeFromEnv() {
  const std::optional<long> v = envInteger("ZO_PASTE_FAST");
  if (v == 1) return PasteMode::bicubic4;
  if (v == 2) return PasteMode::bilinear2;
  return PasteMode::lanczos8;
}

// ZO_PASTE_KSIZE can make the kernel smaller, never larger, and keeps it odd.
int32_t ksizeFromEnv(int32_t manifestKsize) {
  const std::optional<long> v = envInteger("ZO_PASTE_KSIZE");
  if (v && *v >= 3 && *v % 2 == 1 && *v <= manifestKsize) return static_cast<int32_t>(*v);
  return manifestKsize;
}

void checkSettings(size_t maskBytes, int side, const Unsharp& u) {
  const int64_t s = side;
  if (side < 1 || maskBytes != static_cast<uint64_t>(s * s)) throw std::runtime_error("paste: mask size");
  if (u.ksize % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  if (u.ksize < 1) throw std::runtime_error("paste: ksize must be at least 1");
  // The padding reflects each border once: its radius must stay below the side.
  if (u.ksize >= 2 * s) throw std::runtime_error("paste: ksize must be below twice the crop side");
  // Sigma 0 divides 0 by 0 in every tap; NaN taints them all.
  if (u.sigma == 0.0f || std::isnan(u.sigma)) throw std::runtime_error("paste: sigma must be a number other than 0");
}

// The frame pixels the paste may change, inclusive.
struct Box {
  int x0, x1, y0, y1;
};

// [floor(lo), ceil(hi)] clamped to [0, size - 1]; false when nothing is left.
bool clampSpan(float lo, float hi, int size, int* first, int* last) {
  const double a = std::floor(lo), b = std::ceil(hi);
  if (size < 1 || b < 0.0 || a > size - 1) return false;
  *first = a < 0.0 ? 0 : static_cast<int>(a);
  *last = b > size - 1 ? size - 1 : static_cast<int>(b);
  return *first <= *last;
}

// The corners of the crop and its margin through M, in single precision.
std::optional<Box> pasteBox(const float* M, int side, int W, int H) {
  const float lo = -kBoxMargin, hi = static_cast<float>(side - 1) + kBoxMargin;
  const float xs[4] = {lo, hi, lo, hi}, ys[4] = {lo, lo, hi, hi};
  float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (int k = 0; k < 4; ++k) {
    const float X = (ys[k] * M[1] + xs[k] * M[0]) + M[2];
    const float Y = (ys[k] * M[4] + xs[k] * M[3]) + M[5];
    if (!std::isfinite(X) || !std::isfinite(Y)) {
      throw std::runtime_error("paste: the paste matrix places the crop beyond the range of single precision");
    }
    minX = std::fmin(minX, X), maxX = std::fmax(maxX, X);
    minY = std::fmin(minY, Y), maxY = std::fmax(maxY, Y);
  }
  Box b;
  if (!clampSpan(minX, maxX, W, &b.x0, &b.x1) || !clampSpan(minY, maxY, H, &b.y0, &b.y1)) return std::nullopt;
  return b;
}

// Frame to crop: x = ia X + ib Y + itx, y = ic X + id Y + ity.
struct Inverse {
  double ia, ib, ic, id, itx, ity;
};

Inverse invert(const float* M, double det) {
  const double inv = 1.0 / det;
  Inverse r;
  r.ia = M[4] * inv;
  r.ib = -static_cast<double>(M[1]) * inv;
  r.ic = -static_cast<double>(M[3]) * inv;
  r.id = M[0] * inv;
  r.itx = -(M[2] * r.ia + M[5] * r.ib);
  r.ity = -(M[2] * r.ic + M[5] * r.id);
  return r;
}

bool termInRange(double v) { return std::fabs(v * 1024.0) <= kMaxCoordTerm; }  // NaN fails too

// Every fixed-point term the box needs fits before anything is converted to int.
// The terms are linear in X and Y, so the box's ends bound them.
void checkReach(const Inverse& t, const Box& b) {
  bool ok = true;
  for (const int X : {b.x0, b.x1}) ok = ok && termInRange(X * t.ia) && termInRange(X * t.ic);
  for (const int Y : {b.y0, b.y1}) ok = ok && termInRange(Y * t.ib + t.itx) && termInRange(Y * t.id + t.ity);
  if (!ok) {
    throw std::runtime_error(
        "paste: the paste matrix is nearly singular or maps frame pixels too far from the crop (over 2^19 "
        "crop pixels)");
  }
}

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& u)
    : side_(side),
      ksize_(u.ksize),
      paddedSide_(0),
      amount_(u.amount),
      fastMode_(PasteMode::lanczos8),
      mask_(std::move(mask)) {
  checkSettings(mask_.size(), side, u);
  fastMode_ = modeFromEnv();
  ksize_ = ksizeFromEnv(u.ksize);
  paddedSide_ = side_ + ksize_ - 1;
  gauss_ = paste::gaussTaps(ksize_, u.sigma);
  lanczos_ = paste::lanczosTable();
  bilinear_ = paste::bilinearTable();
  bicubic_ = paste::bicubicTable();
  const size_t plane = static_cast<size_t>(side_) * static_cast<size_t>(side_);
  for (std::vector<float>& p : planes_) p.assign(plane, 0.0f);
  unsharpSource_.assign(plane, 0.0f);
  unsharpParts_ = static_cast<size_t>(pool::parts(static_cast<size_t>(side_), kCropRowsPerPart));
  unsharpScratch_.assign(unsharpParts_ * simd::unsharpScratchFloats(side_, ksize_), 0.0f);
  rgba4_.assign(plane * 4, 0.0f);
}

Paste::~Paste() = default;

bool Paste::compositeGpuRgba(const float*, float, const float*, const uint8_t*, int, int, void*, int) const {
  return false;
}

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* frame, int W, int H) {
  for (int k = 0; k < 6; ++k) {
    if (!std::isfinite(M[k])) throw std::runtime_error("paste: the paste matrix holds a value that is not finite");
  }
  const double det = static_cast<double>(M[0]) * M[4] - static_cast<double>(M[1]) * M[3];
  if (det == 0.0) return;
  const std::optional<Box> box = pasteBox(M, side_, W, H);
  if (!box) return;
  const Inverse t = invert(M, det);
  checkReach(t, *box);

  const size_t columns = static_cast<size_t>(box->x1 - box->x0) + 1;
  if (colX_.size() < columns) {
    colX_.resize(columns);
    colY_.resize(columns);
  }
  for (int X = box->x0; X <= box->x1; ++X) {
    colX_[static_cast<size_t>(X - box->x0)] = static_cast<int32_t>(std::nearbyint(X * t.ia * 1024.0));
    colY_[static_cast<size_t>(X - box->x0)] = static_cast<int32_t>(std::nearbyint(X * t.ic * 1024.0));
  }

  log::once("paste.executor", text::format("[zo-paste] executor=%s (side=%d, ksize=%d, threads=%d) — 1080p frame",
                                           "cpu", side_, ksize_, pool::threads()));
  sharpenCrop(crop, scale);
  compositeTail(frame, W, box->x0, box->x1, box->y0, box->y1, t.ib, t.id, t.itx, t.ity);
}

void Paste::compositeTail(uint8_t* frame, int W, int x0, int x1, int y0, int y1, double ib, double id, double itx,
                          double ity) {
  if (fastMode_ != PasteMode::lanczos8) {
    fastRows(frame, W, x0, x1, y0, y1, ib, id, itx, ity);
    return;
  }
  paste::forRowBlocks(static_cast<size_t>(y1 - y0) + 1, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const int Y = y0 + static_cast<int>(r);
      simd::pasteLanczos8Row(rgba4_.data(), side_, mask_.data(), lanczos_.data(), bilinear_.data(), colX_.data(),
                             colY_.data(), simd::pasteRowStart(Y, ib, itx), simd::pasteRowStart(Y, id, ity), x0, x1,
                             frame + 3 * static_cast<size_t>(W) * static_cast<size_t>(Y));
    }
  });
}

}  // namespace zo
