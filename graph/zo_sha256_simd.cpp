// SHA-256's compression function for processors without hash instructions. The
// message schedule depends on the block alone, so a group of blocks is scheduled at
// once, block j in vector lane j (the recurrence is then lane-wise, with no shuffle),
// and the rounds, which depend on the state, run in scalar code block after block on
// the stored words. The next group's schedule is built a row at a time between every
// eight rounds, so that the processor runs the vector work beside the rounds rather
// than after them. Built once per instruction-set target, so that the rounds also
// get that target's scalar instructions (rorx and andn with AVX2).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "graph/zo_sha256_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "graph/zo_sha256_blocks.h"

// A message word copied whole into a vector lane is read little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte swap assumes little-endian lanes");

HWY_BEFORE_NAMESPACE();
namespace zo::sha256 {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

// At most 8 blocks a group: a row of the next group's schedule before every eight
// rounds then covers its 64 rows, and the schedules take 6.5 KiB of stack. Groups of
// 16 measured slower on AVX-512: their rows came in bursts the rounds did not hide.
using D = hn::CappedTag<uint32_t, 8>;
using V = hn::Vec<D>;
constexpr size_t kMaxGroup = hn::MaxLanes(D());

HWY_INLINE V SmallSigma0(V x) { return hn::Xor3(hn::RotateRight<7>(x), hn::RotateRight<18>(x), hn::ShiftRight<3>(x)); }

HWY_INLINE V SmallSigma1(V x) {
  return hn::Xor3(hn::RotateRight<17>(x), hn::RotateRight<19>(x), hn::ShiftRight<10>(x));
}

// The message words are big-endian: bytes 0 and 2 of each lane come from a rotation
// by 24, bytes 1 and 3 from a rotation by 8.
HWY_INLINE V FromBigEndian(V x) {
  const V even = hn::Set(D(), 0x00ff00ffu);
  return hn::Or(hn::And(hn::RotateRight<24>(x), even), hn::AndNot(even, hn::RotateRight<8>(x)));
}

// W[t] + K[t] of a group of up to `lanes` blocks, block j in lane j of row t, built
// in order a row at a time: the 16 message rows, then the later ones. Lanes past
// the group's last block are scheduled from zeros and never read.
class Schedule {
 public:
  // Takes the group's n blocks at p; none (n = 0) leaves nothing to build. Groups of
  // 4 and 8 get their message rows here.
  void start(const uint8_t* HWY_RESTRICT p, size_t n, uint32_t* HWY_RESTRICT wk) {
    const size_t lanes = hn::Lanes(D());
    // A copy, so that the words are read from aligned memory, with zeros after it.
    std::memcpy(in_, p, 64 * n);
    std::memset(in_ + 16 * n, 0, 64 * (lanes - n));
    wk_ = wk;
    row_ = n ? 0 : 64;
#if HWY_TARGET != HWY_SCALAR  // one lane there
    if (n && (lanes == 4 || lanes == 8)) TransposedMessage();
#endif
  }

  // How many rows are built.
  size_t rows() const { return row_; }

  // A message row of any width: word t of every block, 16 words apart.
  HWY_INLINE void messageRow() {
    const auto words = hn::ShiftLeft<4>(hn::Iota(hn::RebindToSigned<D>(), 0));
    Store(FromBigEndian(hn::GatherIndex(D(), in_ + row_, words)));
  }

  HWY_INLINE void laterRow() {
    const D d;
    const size_t lanes = hn::Lanes(d);
    const auto at = [&](size_t back) { return hn::Load(d, w_ + (row_ - back) * lanes); };
    Store(hn::Add(hn::Add(SmallSigma1(at(2)), at(7)), hn::Add(SmallSigma0(at(15)), at(16))));
  }

  // The rows not built yet.
  void finish() {
    while (row_ < 16) messageRow();
    while (row_ < 64) laterRow();
  }

 private:
#if HWY_TARGET != HWY_SCALAR
  // The 16 message rows of 4 or 8 blocks: four 4 x 4 transposes in each 128-bit part
  // (blocks 0 to 3 in the lower part, 4 to 7 in the upper), of words q to q + 3 of
  // each block, through pairs of words to rows.
  HWY_INLINE void TransposedMessage() {
    const D d;
    const hn::Half<D> dh;
    const hn::Repartition<uint64_t, D> d64;
    const auto words = [&](size_t block, size_t q) {
      if (hn::Lanes(d) == 4) return hn::Load(d, in_ + 16 * block + q);
      return hn::Combine(d, hn::Load(dh, in_ + 16 * (block + 4) + q), hn::Load(dh, in_ + 16 * block + q));
    };
    const auto pairs = [&](V lo, V hi, bool upper) {
      const auto a = hn::BitCast(d64, lo), b = hn::BitCast(d64, hi);
      return hn::BitCast(d, upper ? hn::InterleaveUpper(d64, a, b) : hn::InterleaveLower(d64, a, b));
    };
    for (size_t q = 0; q < 16; q += 4) {
      const V b0 = words(0, q), b1 = words(1, q), b2 = words(2, q), b3 = words(3, q);
      const V lo01 = hn::InterleaveLower(d, b0, b1), lo23 = hn::InterleaveLower(d, b2, b3);
      const V hi01 = hn::InterleaveUpper(d, b0, b1), hi23 = hn::InterleaveUpper(d, b2, b3);
      Store(FromBigEndian(pairs(lo01, lo23, false)));
      Store(FromBigEndian(pairs(lo01, lo23, true)));
      Store(FromBigEndian(pairs(hi01, hi23, false)));
      Store(FromBigEndian(pairs(hi01, hi23, true)));
    }
  }
#endif

  // W and W + K of the next row.
  HWY_INLINE void Store(V w) {
    const D d;
    const size_t lanes = hn::Lanes(d);
    hn::Store(w, d, w_ + row_ * lanes);
    hn::Store(hn::Add(w, hn::Set(d, kRound[row_])), d, wk_ + row_ * lanes);
    ++row_;
  }

  HWY_ALIGN uint32_t in_[16 * kMaxGroup];
  HWY_ALIGN uint32_t w_[64 * kMaxGroup];
  uint32_t* wk_ = nullptr;
  size_t row_ = 0;
};

HWY_INLINE uint32_t BigSigma0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
HWY_INLINE uint32_t BigSigma1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }

// One round, the words passed in the roles of this round; eight calls with the roles
// shifted by one bring each word back to its place. Ch(e, f, g) is the sum of two
// terms that share no bit; Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's
// a ^ b is the next round's b ^ c, carried in bc, so c itself is not needed.
HWY_INLINE void Round(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                      uint32_t& h, uint32_t wk, uint32_t& bc) {
  h += wk + BigSigma1(e) + (e & f) + (~e & g);
  d += h;
  const uint32_t ab = a ^ b;
  h += BigSigma0(a) + (b ^ (ab & bc));
  bc = ab;
}

// The 64 rounds of one block from its W + K words, `stride` words apart; with
// kBuild, building a row of the next group's schedule before every eight rounds, and
// with `twice` before every fourth as well.
template <bool kBuild>
HWY_INLINE void Rounds(uint32_t* HWY_RESTRICT state, const uint32_t* HWY_RESTRICT wk, size_t stride,
                       Schedule& next, bool twice) {
  const auto step = [&] {
    if constexpr (kBuild) next.laterRow();
  };
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  uint32_t bc = b ^ c;
  for (size_t t = 0; t < 64; t += 8, wk += 8 * stride) {
    step();
    Round(a, b, d, e, f, g, h, wk[0], bc);
    Round(h, a, c, d, e, f, g, wk[stride], bc);
    Round(g, h, b, c, d, e, f, wk[2 * stride], bc);
    Round(f, g, a, b, c, d, e, wk[3 * stride], bc);
    if (kBuild && twice) step();
    Round(e, f, h, a, b, c, d, wk[4 * stride], bc);
    Round(d, e, g, h, a, b, c, wk[5 * stride], bc);
    Round(c, d, f, g, h, a, b, wk[6 * stride], bc);
    Round(b, c, e, f, g, h, a, wk[7 * stride], bc);
  }
  addToState(state, a, b, c, d, e, f, g, h);
}

}  // namespace

void Sha256ScheduledBlocks(uint32_t* HWY_RESTRICT state, const uint8_t* HWY_RESTRICT p, size_t blocks) {
  if (blocks == 0) return;
  const size_t lanes = hn::Lanes(D());
  // A row of the next group before every eight rounds of a full group of 8 blocks,
  // and before every four of one of 4, builds its 48 later rows in order, in the
  // blocks after those whose steps its message rows, built by start, would take.
  // Other widths (the scalar target's one block) build the next group's schedule
  // before the rounds.
  const bool interleave = lanes == 4 || lanes == 8;
  const bool twice = lanes == 4;
  const size_t rowsPerBlock = 64 / lanes;
  HWY_ALIGN uint32_t wk[2][64 * kMaxGroup];
  Schedule next;
  size_t n = std::min(lanes, blocks);
  next.start(p, n, wk[0]);
  next.finish();
  for (size_t done = 0, group = 0; n > 0; ++group) {
    const uint32_t* HWY_RESTRICT now = wk[group & 1];
    const size_t after = std::min(lanes, blocks - done - n);
    next.start(p + 64 * (done + n), after, wk[(group + 1) & 1]);
    if (!interleave) next.finish();
    for (size_t j = 0; j < n; ++j) {
      if (rowsPerBlock * (j + 1) <= next.rows())
        Rounds<false>(state, now + j, lanes, next, false);
      else
        Rounds<true>(state, now + j, lanes, next, twice);
    }
    done += n;
    n = after;
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace zo::sha256
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace zo::sha256 {

HWY_EXPORT(Sha256ScheduledBlocks);

void scheduledBlocks(uint32_t* state, const uint8_t* p, size_t blocks) {
  HWY_DYNAMIC_DISPATCH(Sha256ScheduledBlocks)(state, p, blocks);
}

}  // namespace zo::sha256
#endif
