// The identity over synthetic bundles: maps, rescaled paste matrices and the lazily
// opened streamed prior.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "identity/identity_fixture.h"
#include "support/bundle_video.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

// Writes small synthetic bundles to a scratch directory, builds an Identity over them and compares
// what it returns with BundleContent, which derives the expected frames from the same plan. The
// tests cover a prior mapped from P.f16, one that is absent at construction, and one streamed from
// video through a cursor that opens on first use. Cursor opens are counted by a line on stderr, so
// a capture has to be in place before the call that may open it.
template <class T>
bool same(const T* got, const std::vector<T>& want) {
  // The length comes from want alone, so got must point at no fewer values. Comparing bytes also
  // tells -0.0 from 0.0 and lets equal NaN patterns match.
  return std::memcmp(got, want.data(), want.size() * sizeof(T)) == 0;
}

// The search resumes one character after a hit, so overlapping hits count too: "aa" occurs twice
// in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counting this text in captured stderr gives the number of times a cursor was opened.
const char kReady[] = "Zentrova: identity source ready";

// With no raw P.f16 in the bundle, P(si) has to come from the video, and priorKey makes the
// manifest name it.
BundlePlan streamed(int nt = 8) {
  BundlePlan s;
  s.nt = nt;
  s.rawPrior = false;
  s.streamedPrior = true;
  s.priorKey = true;
  s.driverVideo = false;
  return s;
}

TEST(Identity, MappedMembersHoldTheBuiltContent) {
  BundlePlan plan;
  plan.fsRed = true;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  const BundleContent content(plan);
  Identity id(b.manifest());
  EXPECT_EQ(id.nt, plan.nt);
  EXPECT_EQ(id.crop, plan.crop);
  EXPECT_TRUE(id.hasPriorMap());
  EXPECT_TRUE(id.hasFsRed());
  EXPECT_EQ(id.priorPath(), "");
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  EXPECT_EQ(id.priorSeeks(), 0);
  // copyP writes one whole frame, 3 x crop x crop binary16 values, so the buffer is sized for
  // that.
  std::vector<uint16_t> copy(3u * plan.crop * plan.crop);
  for (int si = 0; si < plan.nt; ++si) {
    SCOPED_TRACE(si);
    EXPECT_TRUE(same(id.pooled64(si), content.pooled64(si)));
    EXPECT_TRUE(same(id.P(si), content.priorHalf(si)));
    EXPECT_TRUE(same(id.fsRed(si), content.fsRed(si)));
    const std::array<float, 6> m = content.pasteMatrix(si);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), id.M(si)));  // the stamp is the canvas
    id.copyP(si, copy.data());
    EXPECT_EQ(copy, content.priorHalf(si));
    id.walkP(si);  // nothing to keep in step
  }
  EXPECT_EQ(id.P(3), id.P(3));  // a mapped frame is one fixed address
  EXPECT_EQ(id.pasteRows().size(), 6u * plan.nt);
}

TEST(Identity, PasteMatricesAreRescaledFromTheStampToTheCanvas) {
  struct Stamp {
    int w, h;
  };
  // The scales from stamp to a 96x64 canvas are 1 and 1, 2 and 2, 1.2 and 1.28, then 0.5 and 1.
  // The last two would expose swapped or shared axes.
  for (const Stamp stamp : {Stamp{96, 64}, Stamp{48, 32}, Stamp{80, 50}, Stamp{192, 64}}) {
    SCOPED_TRACE(std::to_string(stamp.w) + "x" + std::to_string(stamp.h));
    BundlePlan plan;
    plan.stampW = stamp.w;
    plan.stampH = stamp.h;
    plan.driverVideo = false;
    const BuiltDir b(plan);
    const BundleContent content(plan);
    Identity id(b.manifest());
    const double sx = 96.0 / stamp.w, sy = 64.0 / stamp.h;
    for (int si = 0; si < plan.nt; ++si) {
      const std::array<float, 6> m = content.pasteMatrix(si);
      for (int k = 0; k < 6; ++k) {
        // The first three values are the x row and take sx, the other three the y row and take sy.
        // The product is formed in double and rounded once to float; the exact comparison below
        // needs the identity to round the same way.
        const float want = static_cast<float>(static_cast<double>(m[k]) * (k < 3 ? sx : sy));
        ASSERT_EQ(id.M(si)[k], want) << "frame " << si << " value " << k;
      }
    }
  }
}

TEST(Identity, OnlyFeatureSynthOpensNoVideoAndRetriesAFailedOpen) {
  BundlePlan plan;
  plan.rawPrior = false;
  plan.fsRed = true;
  plan.driverVideo = false;
  const BuiltDir b(plan);
  Identity id(b.manifest());
  EXPECT_FALSE(id.hasPriorMap());
  EXPECT_EQ(id.priorPath(), "");
  EXPECT_EQ(id.priorBackend(), "none");
  EXPECT_EQ(id.priorSeeks(), 0);
  id.walkP(0);  // no prior video: nothing to walk

  const std::string refusal = "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + b.path("P_hevc.mov") +
                              ") — there is no warp prior to play. REFUSING to create a session.";
  EXPECT_EQ(errorOf([&] { id.P(1); }), refusal);
  // The second call must fail with the same text, which shows that a failed open is not remembered
  // as done.
  EXPECT_EQ(errorOf([&] { id.P(1); }), refusal);

  // The failed open left nothing behind: once the video is there, the next call opens it.
  const BundleContent content(plan);
  // The video is written to the very path the refusal named, while the same Identity object stays
  // alive.
  encodeVideo(b.path("P_hevc.mov"), VideoSpec{"libx265", "mov", plan.crop, plan.crop, true}, plan.nt,
              [&](int i) { return content.priorYuv(i); });
  const uint16_t* p = id.P(1);
  EXPECT_TRUE(same(p, content.priorHalf(1)));
  EXPECT_EQ(id.priorBackend(), "none");  // the identity found no video when it was built
}

TEST(Identity, StreamedPriorOpensOnFirstUseAndPlaysTheVideo) {
  const BuiltDir b(streamed());
  const BundleContent content(b.plan);
  StderrCapture err;
  Identity id(b.manifest());
  EXPECT_EQ(countOf(err.take(), kReady), 0u);  // constructing opened no cursor
  EXPECT_FALSE(id.hasPriorMap());
  EXPECT_EQ(id.priorPath(), b.path("P_hevc.mov"));

  StderrCapture err2;
  id.walkP(3);  // the first use opens the cursor
  EXPECT_EQ(countOf(err2.take(), kReady), 1u);
  StderrCapture err3;
  const uint16_t* p = id.P(3);
  EXPECT_TRUE(same(p, content.priorHalf(3)));
  // Frames 4 and 5 follow on from 3, then the order jumps back to 0, ahead to 7 and back to 3, so
  // both sequential reads and seeks are compared.
  for (int si : {4, 5, 0, 7, 3}) {
    id.walkP(si);
    ASSERT_TRUE(same(id.P(si), content.priorHalf(si))) << si;
  }
  // rfind from position 0 is a prefix test, which leaves the libavcodec version after it free.
  EXPECT_EQ(id.priorBackend().rfind("hevc444/libavcodec ", 0), 0u) << id.priorBackend();
  // At crop 32 the bound is 14 x 3 x 32 x 32 x 2 = 86016 bytes.
  EXPECT_GT(id.priorResidentBytes(), 14u * 3 * 32 * 32 * 2);  // the ring alone holds 14 frames
  EXPECT_GE(id.priorSeeks(), 1);                             // the first jump, to frame 3
  EXPECT_EQ(countOf(err3.take(), kReady), 0u);                // opened once only
}

TEST(Identity, APriorThatIsAFifoFailsEveryUseAtOnce) {
  const BuiltDir b(streamed());
  const std::string path = b.path("P_hevc.mov");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before any such open.
  makeFifo(path);
  Identity id(b.manifest());
  const std::string refusal = "zo_driver: " + path + " is not a regular file — refusing to read a video member from it";
  // The first use holds the prior's one-time open; a hang there would stall every
  // thread that needs the prior.
  EXPECT_EQ(errorOfUnblocked(path, [&] { id.P(0); }), refusal);
  // The other entry point must fail the same way, after the first failure has already happened.
  EXPECT_EQ(errorOfUnblocked(path, [&] { id.walkP(1); }), refusal);
}

TEST(Identity, CanonicalPriorVideoIsFound) {
  BundlePlan plan = streamed();
  plan.names = MemberNames::canonical;
  const BuiltDir b(plan);
  Identity id(b.manifest());
  EXPECT_EQ(id.priorPath(), b.path("source_frames.hevc"));
  EXPECT_TRUE(same(id.P(2), BundleContent(plan).priorHalf(2)));
}

TEST(Identity, StreamedFrameStaysValidWhileAnotherThreadWalksTheCursor) {
  // More frames than the cursor's 14-slot ring, so the walk recycles every slot.
  const BuiltDir b(streamed(16));
  const BundleContent content(b.plan);
  Identity id(b.manifest());
  // This pointer was handed to the main thread and has to outlive whatever the walker does to the
  // cursor.
  const uint16_t* mine = id.P(2);
  std::thread walker([&] {
    // 5 and 16 share no factor, so the 48 steps visit all 16 frames three times, in the order 0,
    // 5, 10, 15, 4 and so on.
    for (int k = 0; k < 3 * 16; ++k) id.walkP((k * 5) % 16);
    for (int si = 0; si < 16; ++si) (void)id.P(si);  // the walker's own copies
  });
  // Joining first means the comparison sees the frame after all the recycling is over.
  walker.join();
  EXPECT_TRUE(same(mine, content.priorHalf(2)));
}

TEST(Identity, ConcurrentFirstUsesOpenThePriorOnce) {
  const BuiltDir b(streamed());
  const BundleContent content(b.plan);
  Identity id(b.manifest());
  StderrCapture err;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 6; ++k) {
        // Threads start on different frames, 0 to 3, so the racing first uses ask for different
        // things. The modulo matters once: t = 3, k = 5 wraps to frame 0.
        const int si = (t + k) % 8;
        if (same(id.P(si), content.priorHalf(si))) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 4 threads x 6 frames each gives 24 matches.
  EXPECT_EQ(good.load(), 24);
  EXPECT_EQ(countOf(err.take(), kReady), 1u);
}

}  // namespace
}  // namespace zo::test
