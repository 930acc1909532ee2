// The one-shot run: the pass over a clip through the exported call, result k in
// window and flag k, the sentinel shift, and refusals through the error buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "pass_fixture.h"
#include "support/child_run.h"
#include "support/head_pt_writer.h"
#include "teeth_fixture.h"
#include "zo/zo_zizidav.h"

namespace {

using zo::tessera::FrameResult;
using zo::test::HeadTensor;
using zo::test::PassInputs;
using Bytes = std::vector<uint8_t>;
using Member = zo::test::ZipWriter::Member;

constexpr uint8_t kUntouched = 0xAB;
constexpr int32_t kNoFlag = 7;

// A clip of canvases and masks over the pass fixture, and the arguments of the run.
struct Clip {
  PassInputs in = zo::test::passInputs();
  std::array<int32_t, 12> stamp = in.bank.stamp.fields();
  std::string headPt = zo::test::teethHeadPt(in.plan);
  std::string headJson = zo::test::teethHeadConfigJson();
  Bytes frames, masks;
  int n = 0;
  size_t windowBytes = static_cast<size_t>(in.bank.stamp.window_w * in.bank.stamp.window_h * 3);
  Bytes windows;
  std::vector<int32_t> flags;
  char err[512];

  // Frame i shows donor i's mouth at shift (row, col), its mask the mouth's.
  void add(int row, int col, bool mouth = true) {
    const zo::tessera::TeethPass pass = zo::test::makePass(in);
    const Bytes c = zo::test::canvasWithDonor(pass, n % in.bank.n_donors, row, col, 10u + static_cast<uint32_t>(n));
    const Bytes m = mouth ? zo::test::mouthMask(pass, row, col) : Bytes(c.size() / 3, 127);
    frames.insert(frames.end(), c.begin(), c.end());
    masks.insert(masks.end(), m.begin(), m.end());
    ++n;
    windows.assign(static_cast<size_t>(n) * windowBytes, kUntouched);
    flags.assign(static_cast<size_t>(n), kNoFlag);
    std::memset(err, 'x', sizeof err);
  }

  int run(const int32_t* shifts) {
    return zo_zizidav_run_shift(in.bank.bands.data(), in.bank.n_donors, in.bank.cent.data(), in.bank.c_canon.data(),
                                in.bank.aperture.data(), stamp.data(), reinterpret_cast<const uint8_t*>(headPt.data()),
                                static_cast<int>(headPt.size()), headJson.c_str(), frames.data(), masks.data(), shifts, n,
                                windows.data(), flags.data(), err, sizeof err);
  }
  std::string error() const { return std::string(err, strnlen(err, sizeof err)); }
  Bytes window(int k) const {
    return Bytes(windows.begin() + static_cast<ptrdiff_t>(k * windowBytes),
                 windows.begin() + static_cast<ptrdiff_t>((k + 1) * windowBytes));
  }
};

// The same clip through a pass of its own, push by push.
std::vector<FrameResult> direct(const Clip& c, const int32_t* shifts) {
  zo::tessera::TeethPass pass = zo::test::makePass(c.in);
  const size_t canvas = c.frames.size() / static_cast<size_t>(c.n);
  std::vector<FrameResult> out;
  FrameResult r;
  for (int i = 0; i < c.n; ++i) {
    const int s[2] = {shifts ? shifts[2 * i] : 0, shifts ? shifts[2 * i + 1] : 0};
    if (pass.push(i, c.frames.data() + i * canvas, c.masks.data() + i * canvas / 3, shifts ? s : nullptr, &r))
      out.push_back(r);
  }
  if (pass.flush(&r)) out.push_back(r);
  return out;
}

TEST(TeethRun, EveryFrameGetsItsOwnWindow) {
  Clip c;
  c.add(0, 0);
  c.add(1, -1);
  c.add(-2, 2);
  ASSERT_EQ(c.run(nullptr), 0) << c.error();
  EXPECT_EQ(c.err[0], 'x');  // untouched on success
  const std::vector<FrameResult> want = direct(c, nullptr);
  ASSERT_EQ(want.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c.flags[static_cast<size_t>(k)], 0);
    EXPECT_EQ(c.window(k), want[static_cast<size_t>(k)].window) << k;
  }
  EXPECT_NE(c.window(0), c.window(1));

  // The short form derives every shift too.
  Clip s = c;
  ASSERT_EQ(zo_zizidav_run(s.in.bank.bands.data(), s.in.bank.n_donors, s.in.bank.cent.data(), s.in.bank.c_canon.data(),
                           s.in.bank.aperture.data(), s.stamp.data(), reinterpret_cast<const uint8_t*>(s.headPt.data()),
                           static_cast<int>(s.headPt.size()), s.headJson.c_str(), s.frames.data(), s.masks.data(), s.n,
                           s.windows.data(), s.flags.data(), s.err, sizeof s.err),
            0);
  EXPECT_EQ(s.windows, c.windows);
}

TEST(TeethRun, AnEmptyClipWritesNothing) {
  Clip c;
  c.windows.assign(8, kUntouched);
  c.flags.assign(2, kNoFlag);
  std::memset(c.err, 'x', sizeof c.err);
  EXPECT_EQ(c.run(nullptr), 0);
  EXPECT_EQ(c.windows, Bytes(8, kUntouched));
  EXPECT_EQ(c.flags, std::vector<int32_t>(2, kNoFlag));
  EXPECT_EQ(c.err[0], 'x');
}

// A frame without a mouth (mask bytes of 127 only) is flagged and its window left;
// the run still succeeds.
TEST(TeethRun, ASkippedFrameIsFlaggedAndLeftUntouched) {
  Clip c;
  c.add(0, 0);
  c.add(0, 0, false);
  c.add(1, 1);
  ASSERT_EQ(c.run(nullptr), 0) << c.error();
  EXPECT_EQ(c.flags, (std::vector<int32_t>{0, 1, 0}));
  EXPECT_EQ(c.window(1), Bytes(c.windowBytes, kUntouched));
  EXPECT_NE(c.window(2), Bytes(c.windowBytes, kUntouched));
}

// A pair whose row is -10000 derives the frame's shift from its mask (the column is
// ignored); any other pair is the shift, and one beyond pad skips the frame.
TEST(TeethRun, SentinelShiftDerivesFromTheMask) {
  Clip c;
  c.add(1, -1);
  c.add(0, 2);
  c.add(-1, 0);
  ASSERT_EQ(c.run(nullptr), 0);
  const Bytes derived = c.windows;

  const int32_t sentinel[] = {-10000, 5, -10000, -7, -10000, 0};
  ASSERT_EQ(c.run(sentinel), 0) << c.error();
  EXPECT_EQ(c.windows, derived);

  // Frame 0 derived (its mouth is at (1, -1)), frame 1 told (0, 0) although its
  // mouth is at (0, 2), frame 2 beyond pad 2.
  const int32_t mixed[] = {-10000, 5, 0, 0, 3, 0};
  const int32_t told[] = {1, -1, 0, 0, 3, 0};
  c.windows.assign(c.windows.size(), kUntouched);
  ASSERT_EQ(c.run(mixed), 0) << c.error();
  EXPECT_EQ(c.flags, (std::vector<int32_t>{0, 0, 1}));
  const std::vector<FrameResult> want = direct(c, told);
  EXPECT_EQ(c.window(0), want[0].window);
  EXPECT_EQ(c.window(1), want[1].window);
  EXPECT_NE(c.window(1), Bytes(derived.begin() + static_cast<ptrdiff_t>(c.windowBytes),
                               derived.begin() + static_cast<ptrdiff_t>(2 * c.windowBytes)));
  EXPECT_EQ(c.window(2), Bytes(c.windowBytes, kUntouched));
}

// A head whose logits are not a number makes every blended pixel NaN. The frame's
// own bytes stay where the delivered mask is 0, exactly; where the mask takes the
// blend alone (255) inside the band, the NaN gives byte 0.
TEST(TeethRun, ANonFiniteHeadLeavesMaskZeroPixelsAsTheFrameHasThem) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    Clip c;
    std::vector<zo::test::HeadTensor> tensors = zo::test::blendHeadTensors(c.in.plan.fullHead);
    for (zo::test::HeadTensor& t : tensors)
      if (t.key == "cand.4.bias") t.values.assign(1, bad);
    c.headPt = zo::test::headPtFile(tensors);
    c.add(0, 0);
    c.add(1, -1);
    c.add(-1, 1);
    ASSERT_EQ(c.run(nullptr), 0) << c.error();
    const zo::tessera::GeometryStamp& s = c.in.bank.stamp;
    const size_t canvas = static_cast<size_t>(s.canvas_w) * s.canvas_h;
    size_t kept = 0, blended = 0;
    for (int k = 0; k < c.n; ++k) {
      ASSERT_EQ(c.flags[static_cast<size_t>(k)], 0);
      const Bytes w = c.window(k);
      for (int r = 0; r < s.window_h; ++r)
        for (int col = 0; col < s.window_w; ++col) {
          const size_t at = static_cast<size_t>(s.window_y0 + r) * s.canvas_w + s.window_x0 + col;
          const uint8_t m = c.masks[k * canvas + at];
          const bool band = r >= s.band_r0 && r < s.band_r1 && col >= s.band_c0 && col < s.band_c1;
          for (int ch = 0; ch < 3; ++ch) {
            const uint8_t got = w[(static_cast<size_t>(r) * s.window_w + col) * 3 + ch];
            if (m == 0) {
              ASSERT_EQ(got, c.frames[(k * canvas + at) * 3 + ch]) << "frame " << k << " (" << r << ", " << col << ")";
              ++kept;
            } else if (m == 255 && band) {
              ASSERT_EQ(got, 0) << "frame " << k << " (" << r << ", " << col << ")";
              ++blended;
            }
          }
        }
    }
    EXPECT_GT(kept, 0u);
    EXPECT_GT(blended, 0u);
  }
}

TEST(TeethRun, RefusalsGoToTheErrorBuffer) {
  struct Case {
    const char* what;
    void (*change)(Clip&);
    std::string text;  // the message's beginning
  };
  const std::vector<Case> cases = {
      {"stamp before the head", [](Clip& c) { c.stamp.fill(0); c.headJson = "{"; },
       "teeth: GeometryStamp incoherent: window dims must be positive; band rows escape window; band cols escape window; "
       "pad/shift_margin must be positive;"},
      {"head config", [](Clip& c) { c.headJson = "{}"; },
       "teeth: zizidav_head.v1 config lacks the retrieval/temporal blocks of the v1 schema"},
      {"head weights", [](Clip& c) { c.headPt = "not a zip"; }, "teeth: head .pt"},
      {"head shape",
       [](Clip& c) {
         std::vector<zo::test::HeadTensor> t = zo::test::blendHeadTensors(false);
         t[0].sizes = {16, 7, 1, 1};
         t[0].values.resize(16 * 7);
         c.headPt = zo::test::headPtFile(t);
       },
       "teeth: head 'cand.0.weight' has shape [16,7,1,1,] — not the BlendHead(16) arch"},
      {"no donors", [](Clip& c) { c.in.bank.n_donors = -1; }, "zo_zizidav_run_shift: n_donors -1 is negative"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Clip c;
    c.add(0, 0);
    tc.change(c);
    EXPECT_EQ(c.run(nullptr), 1);
    EXPECT_EQ(c.error().rfind(tc.text, 0), 0u) << c.error();
    EXPECT_EQ(c.flags[0], kNoFlag);
  }

  Clip c;
  c.add(0, 0);
  EXPECT_EQ(zo_zizidav_run_shift(c.in.bank.bands.data(), c.in.bank.n_donors, c.in.bank.cent.data(),
                                 c.in.bank.c_canon.data(), c.in.bank.aperture.data(), c.stamp.data(),
                                 reinterpret_cast<const uint8_t*>(c.headPt.data()), static_cast<int>(c.headPt.size()),
                                 nullptr, c.frames.data(), c.masks.data(), nullptr, c.n, c.windows.data(), c.flags.data(),
                                 c.err, 10),
            1);
  EXPECT_EQ(std::string(c.err), "zo_zizida");  // nine characters and a NUL
  EXPECT_EQ(zo_zizidav_run_shift(c.in.bank.bands.data(), c.in.bank.n_donors, c.in.bank.cent.data(),
                                 c.in.bank.c_canon.data(), c.in.bank.aperture.data(), c.stamp.data(),
                                 reinterpret_cast<const uint8_t*>(c.headPt.data()), static_cast<int>(c.headPt.size()),
                                 nullptr, c.frames.data(), c.masks.data(), nullptr, c.n, c.windows.data(), c.flags.data(),
                                 c.err, sizeof c.err),
            1);
  EXPECT_EQ(c.error(), "zo_zizidav_run_shift: null head_json");
  EXPECT_EQ(zo_zizidav_run_shift(c.in.bank.bands.data(), c.in.bank.n_donors, c.in.bank.cent.data(),
                                 c.in.bank.c_canon.data(), c.in.bank.aperture.data(), c.stamp.data(), nullptr, 0,
                                 c.headJson.c_str(), nullptr, c.masks.data(), nullptr, c.n, c.windows.data(),
                                 c.flags.data(), nullptr, 0),
            1);  // a null frames buffer, and no buffer for the message
}

// A bundle of the clip's plan whose head file a test writes: the clip runs on
// what zo_zizidav_members_open hands over (donors, stamp, head, configuration).
struct MembersClip {
  Clip c;
  zo::test::TeethBundle b{[this] {
    zo::test::BundlePlan p = zo::test::teethOnlyPlan();
    p.teethPlan = c.in.plan;
    return p;
  }()};

  MembersClip() {
    c.add(0, 0);
    c.add(1, -1);
    c.add(-2, 2);
  }

  // Runs the clip (its windows in c.windows): "" or the open's or the run's refusal.
  std::string runWithHead(const std::string& headPt) {
    zo::test::writeFile(b.member("zizidav_head.v1.pt"), headPt);
    zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), c.err, sizeof c.err);
    if (!m) return "open: " + c.error();
    EXPECT_EQ(zo_zizidav_members_n_donors(m), c.in.bank.n_donors);
    const int r = zo_zizidav_run(c.in.bank.bands.data(), zo_zizidav_members_n_donors(m), zo_zizidav_members_cent(m),
                                 zo_zizidav_members_c_canon(m), zo_zizidav_members_aperture(m),
                                 zo_zizidav_members_stamp(m), zo_zizidav_members_head_pt(m),
                                 zo_zizidav_members_head_pt_len(m), zo_zizidav_members_head_json(m), c.frames.data(),
                                 c.masks.data(), c.n, c.windows.data(), c.flags.data(), c.err, sizeof c.err);
    zo_zizidav_members_close(m);
    if (r != 0) return c.error();
    EXPECT_EQ(c.flags, std::vector<int32_t>(static_cast<size_t>(c.n), 0));
    return "";
  }
};

// A head torch.save wrote from tensors that are views (a weight transposed, every
// 4-d weight channels-last, strided slices of one storage, an expanded bias,
// size-1 dimensions with strides that never move them) gives, through the
// members and the run, the windows of the same head saved contiguously.
TEST(TeethRun, AHeadSavedAsViewsGivesTheWindowsOfItsContiguousSave) {
  MembersClip mc;
  for (const zo::test::SavedHeadLayout& l : zo::test::savedHeadLayouts(mc.c.in.plan.fullHead)) {
    SCOPED_TRACE(l.name);
    ASSERT_EQ(mc.runWithHead(zo::test::headPtFile(l.tensors)), "");
    const Bytes contiguous = mc.c.windows;
    const std::string viewed = mc.runWithHead(zo::test::headPtFile(l.tensors, l.views));
    EXPECT_EQ(viewed, "");
    EXPECT_TRUE(!viewed.empty() || mc.c.windows == contiguous) << "the windows differ";
  }
}

// A view that reads outside its storage or walks it backwards is refused with
// its text; the last element of a storage is inside it.
TEST(TeethRun, AHeadViewOutsideItsStorageIsRefused) {
  using zo::test::TensorView;
  const std::vector<HeadTensor> head = zo::test::blendHeadTensors(true);
  const auto zip = [](std::vector<Member> m) {
    zo::test::ZipWriter z;
    for (Member& x : m) z.add(std::move(x));
    return z.bytes();
  };
  // Tensor i (cand.0.bias is 1, cand.2.weight 2, cand.4.weight 4) saved through `view`, its storage
  // then cut short by `cut` floats.
  const auto saved = [&](size_t i, const TensorView& view, size_t cut = 0) {
    std::vector<TensorView> views(head.size());
    views[i] = view;
    std::vector<Member> m = zo::test::headPtMembers(head, views);
    m[1 + i].data.resize(m[1 + i].data.size() - 4 * cut);
    return zip(std::move(m));
  };
  // The program of tensor i seen through `view`, over the contiguous save's storages.
  const auto overContiguous = [&](size_t i, const TensorView& view) {
    std::vector<TensorView> views(head.size());
    views[i] = view;
    std::vector<Member> m = zo::test::headPtMembers(head);
    m[0].data = zo::test::stateDictPickle(head, views);
    return zip(std::move(m));
  };
  // cand.0.weight's stride tuple (63, 9, 3, 1) with None for its first stride.
  const std::string noneStride = [&] {
    std::vector<Member> m = zo::test::headPtMembers(head);
    const std::string strides = "(K\x3fK\x09K\x03K\x01t";
    const size_t at = m[0].data.find(strides);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(m[0].data.find(strides, at + 1), std::string::npos);
    m[0].data.replace(at + 1, 2, "N");
    return zip(std::move(m));
  }();
  struct Case {
    const char* what;
    std::string file;
    std::string want;  // empty: runs
  };
  // The refusal of a storage the view reads past names the tensor, its view, the
  // float it reads and what the member holds.
  const auto small = [](const std::string& storage, const std::string& view, const std::string& reads,
                         const std::string& holds) {
    return "teeth: head storage " + storage + " too small: '" + view + " reads float " + reads + " of archive/data/" +
           storage + ", which holds " + holds + "; " + zo::test::kHeadReadForm;
  };
  const std::vector<Case> cases = {
      {"stride 2 to the storage's last element", saved(1, {"", 0, {2}, 0}), ""},
      {"stride 2 one element past the storage", saved(1, {"", 0, {2}, 0}, 1),
       small("1", "cand.0.bias' (sizes [16], strides [2], offset 0)", "30", "30 (120 bytes)")},
      {"stride 2 over a contiguous storage", overContiguous(1, {"", 0, {2}, 0}),
       small("1", "cand.0.bias' (sizes [16], strides [2], offset 0)", "30", "16 (64 bytes)")},
      {"strides of 2^31 - 1", overContiguous(2, {"", 0, {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, 0, 2304}),
       small("2", "cand.2.weight' (sizes [16,16,3,3], strides [2147483647,2147483647,2147483647,2147483647], offset 0)",
             "73014443998", "2304 (9216 bytes)")},
      {"an offset past the storage", overContiguous(1, {"", 16, {1}, 0}),
       small("1", "cand.0.bias' (sizes [16], strides [1], offset 16)", "31", "16 (64 bytes)")},
      {"an offset of one with contiguous strides", overContiguous(1, {"", 1, {1}, 0}),
       small("1", "cand.0.bias' (sizes [16], strides [1], offset 1)", "16", "16 (64 bytes)")},
      {"a stride of 2^32", overContiguous(2, {"", 0, {int64_t{1} << 32, 9, 3, 1}, 0, 2304}),
       "teeth: unsupported pickle opcode 0x8a in head .pt: found LONG1, the integer 4294967296 in 5 bytes, as a "
       "stride of the tensor under key 'cand.2.weight'; " + zo::test::kHeadReadForm},
      {"a negative stride", overContiguous(2, {"", 0, {144, -9, 3, 1}, 0}),
       "teeth: head 'cand.2.weight' has stride -9 in dimension 1 — a negative stride is no layout torch saves"},
      {"a negative stride of a size-1 dimension never moves", overContiguous(4, {"", 0, {-5, 9, 3, 1}, 0}), ""},
      {"one stride too many", overContiguous(1, {"", 0, {1, 1}, 0}),
       "teeth: head 'cand.0.bias' does not give one integer stride for each of its 1 dimensions"},
      {"a stride that is no integer", noneStride,
       "teeth: head 'cand.0.weight' does not give one integer stride for each of its 4 dimensions"},
  };
  MembersClip mc;
  for (const Case& tc : cases) EXPECT_EQ(mc.runWithHead(tc.file), tc.want) << tc.what;
}

// A head whose pickle is a MiB of EMPTY_TUPLE would build a tree of 140 times
// its size; its values are capped and the run refuses it having grown little
// beyond the file's copy. Measured in a child process.
TEST(TeethRun, AHeadPickleOfAMillionValuesIsRefusedInBoundedMemory) {
  std::vector<zo::test::ZipWriter::Member> members = zo::test::headPtMembers(zo::test::blendHeadTensors(true));
  members[0].data = std::string(size_t{1} << 20, ')');
  zo::test::ZipWriter zip;
  for (zo::test::ZipWriter::Member& m : members) zip.add(std::move(m));
  Clip c;
  c.add(0, 0);
  c.headPt = zip.bytes();
  const zo::test::ChildRun run = zo::test::inChild([&] {
    EXPECT_EQ(c.run(nullptr), 1);
    return c.error();
  });
  EXPECT_EQ(run.text, "teeth: pickle makes more than 8192 values in head .pt");
  EXPECT_GE(run.peakGrowthKiB, 0);
  EXPECT_LT(run.peakGrowthKiB, (16 << 10) * zo::test::kShadowFactor);
}

}  // namespace
