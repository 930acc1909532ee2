// The teeth pass's construction from a bank, the placement of donor patches in the
// mouth window, the pooled donor index and the mouth shift of a frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/zo_text.h"
#include "mouth/zo_saturate.h"
#include "teeth/zo_pass_internal.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"
#include "zo/zo_zizidav_members.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace zo::tessera {
namespace {

using pass::area;
using pass::kIndexPool;

// A mask byte counts toward the shift centroid from this value on.
constexpr uint8_t kShiftMaskMin = 128;

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// 128-bit decimal: the bank requirement of a hostile stamp can pass 2^63.
std::string decimal(unsigned __int128 v) {
  // Digits come out lowest first, so each goes in at the front. The test sits at the end so that
  // zero still yields one digit.
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The head runs at half the window's resolution and upsamples its logits back to
// exactly H x W; a shifted query window must stay on the canvas.
void checkWindow(const GeometryStamp& s) {
  if (s.window_w < 2 || s.window_h < 2 || s.window_w % 2 != 0 || s.window_h % 2 != 0) {
    refuse(text::format("teeth: mouth window %dx%d cannot be halved by the blend head — both sides must be even and at "
                        "least 2",
                        s.window_w, s.window_h));
  }
  // Widened to 64 bits so that extreme stamp values cannot wrap in the sums. With window_x0 = 10
  // and pad = 12 the left edge could reach -2, and the stamp is refused.
  const int64_t pad = s.pad;
  if (s.window_x0 - pad < 0 || s.window_y0 - pad < 0 || int64_t{s.window_x0} + s.window_w + pad > s.canvas_w ||
      int64_t{s.window_y0} + s.window_h + pad > s.canvas_h) {
    refuse(text::format("teeth: mouth window %dx%d at (%d, %d) moved by pad %d leaves the %dx%d canvas — a shifted "
                        "query window would read outside the frame",
                        s.window_w, s.window_h, s.window_x0, s.window_y0, s.pad, s.canvas_w, s.canvas_h));
  }
}

void checkBank(const BankData& bank) {
  if (bank.n_donors < 1) {
    refuse("teeth: the bank holds n_donors=" + std::to_string(bank.n_donors) +
           " — a pass needs at least one donor to select");
  }
  // Two donors stored as 100 x 50 patches need 2 * 100 * 50 * 3 = 30000 bytes. The match must be
  // exact because the readers find a donor's patch by multiplication, without a bounds check.
  const unsigned __int128 required = static_cast<unsigned __int128>(bank.stamp.stored_w()) *
                                     static_cast<uint64_t>(bank.stamp.stored_h()) *
                                     static_cast<uint64_t>(bank.n_donors) * 3u;
  if (required != bank.bands.size()) {
    refuse("teeth: reference track is " + std::to_string(bank.bands.size()) + " bytes, the stamp requires " +
           decimal(required) +
           " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format would land here");
  }
  const size_t n = static_cast<size_t>(bank.n_donors);
  if (bank.aperture.size() != n || bank.cent.size() != 2 * n) refuse("teeth: bank sidecar arrays disagree with n_donors");
}

void checkConfig(const ServeConfig& cfg) {
  // retrieveSelect takes the first entry of a list of min(nDonors, kshort) donors as its best; a
  // kshort of 0 would leave that list empty.
  if (cfg.kshort < 1) {
    refuse("teeth: serve configuration kshort=" + std::to_string(cfg.kshort) +
           " — the exact ranking needs a shortlist of at least 1");
  }
  if (cfg.K < 1) refuse("teeth: serve configuration K=" + std::to_string(cfg.K) + " — a frame needs at least 1 donor");
  // Every frame runs the head on K donor windows: a K past the donor cap of a bank
  // only repeats donors, at a cost in memory and time that grows without bound.
  if (cfg.K > zizidav::kMaxDonors) {
    refuse("teeth: serve configuration K=" + std::to_string(cfg.K) + " asks for more donors per frame than a bank may hold (" +
           std::to_string(zizidav::kMaxDonors) + ")");
  }
}

// Only the candidate branch runs; its six tensors must have their shapes' sizes.
void checkHead(const HeadWeights& head) {
  const struct {
    const char* key;
    const std::vector<float>& values;
    size_t expected;
  } tensors[] = {{"cand.0.weight", head.cand0_w, 16 * 7 * 9}, {"cand.0.bias", head.cand0_b, 16},
                 {"cand.2.weight", head.cand2_w, 16 * 16 * 9}, {"cand.2.bias", head.cand2_b, 16},
                 {"cand.4.weight", head.cand4_w, 16 * 9},      {"cand.4.bias", head.cand4_b, 1}};
  for (const auto& t : tensors) {
    if (t.values.size() != t.expected) {
      refuse("teeth: head weights " + std::string(t.key) + " hold " + std::to_string(t.values.size()) + " values, " +
             std::to_string(t.expected) + " expected — not the BlendHead(16) candidate branch");
    }
  }
}

// rint(centre - canonical centre), saturated to int32: any offset past pad moves
// the donor by pad alone. A non-finite offset names no position at all.
int32_t mouthOffset(double centre, double canonical, int donor, const char* axis) {
  // In the default rounding mode halves go to the even integer: 2.5 becomes 2 and 3.5 becomes 4. A
  // NaN or infinity in either operand survives the subtraction and is refused next.
  const double offset = std::rint(centre - canonical);
  if (!std::isfinite(offset)) {
    refuse(text::format("teeth: donor %d mouth centre %s=%g is no finite offset from c_canon %s=%g", donor, axis, centre,
                        axis, canonical));
  }
  constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(clampToInt64(offset, lo, hi));
}

}  // namespace

// The checks run before any size or offset is derived from the bank. After them the order still
// matters: c_canon is set before the offsets that subtract it, and the offsets, bank bytes and
// window sizes before buildIndex, which reads them all.
TeethPass::TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg)
    : stamp(bank.stamp), cfg(cfg), head(head), nDonors(bank.n_donors) {
  stamp.validate();
  checkWindow(stamp);
  checkBank(bank);
  checkConfig(cfg);
  checkHead(head);

  this->bank = bank.bands;
  aperture = bank.aperture;
  c_canon = bank.c_canon;
  rowOff.resize(static_cast<size_t>(nDonors));
  colOff.resize(static_cast<size_t>(nDonors));
  for (int i = 0; i < nDonors; ++i) {
    // A centre is stored x first, so the even entry moves columns and the odd one rows. A centre
    // of (52.2, 30.9) against a c_canon of (50, 30) gives colOff 2 and rowOff 1.
    colOff[i] = mouthOffset(bank.cent[2 * static_cast<size_t>(i)], c_canon[0], i, "x");
    rowOff[i] = mouthOffset(bank.cent[2 * static_cast<size_t>(i) + 1], c_canon[1], i, "y");
  }

  H = stamp.window_h;
  W = stamp.window_w;
  Hq = H / kIndexPool;
  Wq = W / kIndexPool;
  // One inside the half-open band rectangle, zero elsewhere: band_c0 = 4 and band_c1 = 10 set
  // columns 4 to 9. The fill does not clip, so the rectangle must lie within the window.
  bandMask.assign(area(H, W), 0);
  for (int r = stamp.band_r0; r < stamp.band_r1; ++r)
    std::fill_n(bandMask.begin() + static_cast<ptrdiff_t>(area(r, W)) + stamp.band_c0, stamp.band_c1 - stamp.band_c0, 1);
  buildIndex();
}

TeethPass::~TeethPass() = default;

void TeethPass::checkDonor(int donor) const {
  if (donor < 0 || donor >= nDonors) {
    throw std::out_of_range("teeth: donor " + std::to_string(donor) + " is not in the bank of " +
                            std::to_string(nDonors));
  }
}

// Fills index with one pooled binary16 window per donor, channel after channel. Each donor writes
// only its own slice, so the parts need no lock. Values are rounded to binary16 before pooling and
// again after; dropping either step could change the bits that coarseDistances compares.
void TeethPass::buildIndex() {
  const size_t plane = area(Hq, Wq);
  index.assign(static_cast<size_t>(nDonors) * 3 * plane, 0);
  zo::pool::parallelRange(static_cast<size_t>(nDonors), 1, [&](size_t begin, size_t end) {
    // These buffers serve all donors of a part in turn, which works because canonicalWindowF16
    // rewrites every row.
    std::vector<uint16_t> window(3 * area(H, W));
    std::vector<float> wide(window.size()), pooled(3 * plane);
    for (size_t d = begin; d < end; ++d) {
      canonicalWindowF16(static_cast<int>(d), window.data());
      zo::simd::f16ToF32(window.data(), wide.data(), window.size());
      pass::avgPool(wide.data(), 3, H, W, kIndexPool, pooled.data());
      zo::simd::f32ToF16(pooled.data(), index.data() + d * 3 * plane, pooled.size());
    }
  });
}

void TeethPass::canonicalWindowF16(int donor, uint16_t* out) const {
  // Every row of every plane is zeroed before its patch run is written.
  canonicalWindowF16Rows(donor, out, 0, H);
}

// Writes rows [r0, r1), cut to the window, at their full-window addresses: out needs room for 3 *
// H * W values even for a few rows, and rows outside the range keep what they held.
void TeethPass::canonicalWindowF16Rows(int donor, uint16_t* out, int r0, int r1) const {
  checkDonor(donor);
  r0 = std::max(r0, 0);
  r1 = std::min(r1, H);
  const size_t plane = area(H, W);
  const pass::Placement place = pass::placeDonor(stamp, rowOff[donor], colOff[donor], 0, 0);
  const uint8_t* patch = bank.data() + static_cast<size_t>(donor) * area(place.storedH, place.storedW) * 3;
  for (int r = r0; r < r1; ++r) {
    for (size_t c = 0; c < 3; ++c) std::fill_n(out + c * plane + area(r, W), static_cast<size_t>(W), uint16_t{0});
    int c0 = 0, c1 = 0;
    int64_t sr = 0, sc = 0;
    // The patch covers window columns [c0, c1) of this row, starting from patch position (sr, sc).
    // False means it misses the row, which then stays black.
    if (!place.row(r, W, &c0, &c1, &sr, &sc)) continue;
    // With storedW = 40, sr = 2 and sc = 5 the run starts at pixel 2 * 40 + 5 = 85, byte 255 of
    // the patch.
    zo::simd::rgb8ToPlanarF16(patch + (area(sr, place.storedW) + static_cast<size_t>(sc)) * 3, out + area(r, W) + c0,
                              plane, static_cast<size_t>(c1 - c0));
  }
}

// Returns interleaved windows in the order of donors. A donor listed twice, as retrieveSelect does
// to reach K, gets a window each time; an empty list gives an empty vector. The zero fill of the
// buffer is what makes pixels outside a patch black.
std::vector<uint8_t> TeethPass::gatherWindowsU8(const std::vector<int32_t>& donors, int row, int col) const {
  for (int32_t d : donors) checkDonor(d);
  const size_t windowBytes = area(H, W) * 3;
  std::vector<uint8_t> out(donors.size() * windowBytes, 0);
  for (size_t i = 0; i < donors.size(); ++i) {
    const int d = donors[i];
    const pass::Placement place = pass::placeDonor(stamp, rowOff[d], colOff[d], row, col);
    const uint8_t* patch = bank.data() + static_cast<size_t>(d) * area(place.storedH, place.storedW) * 3;
    uint8_t* window = out.data() + i * windowBytes;
    for (int r = 0; r < H; ++r) {
      int c0 = 0, c1 = 0;
      int64_t sr = 0, sc = 0;
      if (!place.row(r, W, &c0, &c1, &sr, &sc)) continue;
      std::memcpy(window + (area(r, W) + static_cast<size_t>(c0)) * 3,
                  patch + (area(sr, place.storedW) + static_cast<size_t>(sc)) * 3, static_cast<size_t>(c1 - c0) * 3);
    }
  }
  return out;
}

// Writes every pixel, so out need not be cleared. It does not call checkDonor: the caller must
// pass a number in [0, nDonors).
void TeethPass::donorPlanes(int donor, int row, int col, float* out) const {
  const std::array<float, 256>& unit = pass::unitValues();
  const size_t plane = area(H, W);
  const pass::Placement place = pass::placeDonor(stamp, rowOff[donor], colOff[donor], row, col);
  const uint8_t* patch = bank.data() + static_cast<size_t>(donor) * area(place.storedH, place.storedW) * 3;
  for (int r = 0; r < H; ++r) {
    int c0 = W, c1 = W;
    int64_t sr = 0, sc = 0;
    const bool shows = place.row(r, W, &c0, &c1, &sr, &sc);
    // An empty run at W lets the first fill blacken the whole row and leaves the other two pieces
    // without work.
    if (!shows) c0 = c1 = W;
    const uint8_t* run = patch + (area(sr, place.storedW) + static_cast<size_t>(sc)) * 3;
    for (size_t ch = 0; ch < 3; ++ch) {
      float* line = out + ch * plane + area(r, W);
      std::fill(line, line + c0, 0.0f);
      for (int c = c0; c < c1; ++c) line[c] = unit[run[static_cast<size_t>(c - c0) * 3 + ch]];
      std::fill(line + c1, line + W, 0.0f);
    }
  }
}

// Uses the caller's (row, col) pair when there is one, without reading the mask, or else the
// mask's centroid. On failure reason is set and row and col stay as they were; a shift beyond pad
// is refused, not clamped.
bool TeethPass::deriveShift(const uint8_t* mask, const int* shift, int* row, int* col, std::string* reason) const {
  // Compared in double: no shift or centroid can wrap, and a NaN fails.
  const auto inRange = [this](double r, double c) { return std::fabs(r) <= stamp.pad && std::fabs(c) <= stamp.pad; };
  if (shift) {
    if (!inRange(shift[0], shift[1])) {
      *reason = "shift-out-of-range";
      return false;
    }
    *row = shift[0];
    *col = shift[1];
    return true;
  }
  // Integer sums: every one fits in 53 bits (a canvas of 4096 x 4096 sums to under
  // 2^37), so they equal the double sums. Eight bytes below 128 are passed over at
  // once: the top bit of none is set.
  static_assert(kShiftMaskMin == 0x80, "the word test reads the top bit of each byte");
  uint64_t count = 0, rowSum = 0, colSum = 0;
  const size_t width = static_cast<size_t>(stamp.canvas_w);
  for (int y = 0; y < stamp.canvas_h; ++y) {
    const uint8_t* line = mask + area(y, stamp.canvas_w);
    uint64_t inRow = 0;
    for (size_t x = 0; x < width;) {
      uint64_t word = 0;
      if (x + sizeof word <= width) {
        // Copied since line + x need not be aligned for a 64-bit read. A word with some top bit
        // set falls through to the single-byte test and is tried again from the next x. In a
        // canvas 20 wide, words are tested up to x = 12 and single bytes after that.
        std::memcpy(&word, line + x, sizeof word);
        if ((word & 0x8080808080808080ull) == 0) {
          x += sizeof word;
          continue;
        }
      }
      if (line[x] >= kShiftMaskMin) {
        ++inRow;
        colSum += x;
      }
      ++x;
    }
    count += inRow;
    rowSum += inRow * static_cast<uint64_t>(y);
  }
  if (count == 0) {
    *reason = "empty-pi";
    return false;
  }
  const double n = static_cast<double>(count);
  // c_canon is stored x first, so rows subtract entry 1. Ten pixels with colSum 1230 average 123,
  // and against a c_canon[0] of 120.4 the offset 2.6 rounds to 3. The range test precedes the
  // casts to int, so they see only values within pad.
  const double r = std::rint(static_cast<double>(rowSum) / n - c_canon[1]);
  const double c = std::rint(static_cast<double>(colSum) / n - c_canon[0]);
  if (!inRange(r, c)) {
    *reason = "shift-out-of-range";
    return false;
  }
  *row = static_cast<int>(r);
  *col = static_cast<int>(c);
  return true;
}

}  // namespace zo::tessera
