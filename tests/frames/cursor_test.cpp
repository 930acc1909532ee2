// The driver cursor over a fake source whose bytes encode the frame index.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "frames/fake_source.h"
#include "support/fixture.h"
#include "zo/zo_driver.hpp"

namespace zo::test {
namespace {

// Runs the driver cursor over a scripted source and checks which frame index and pixels each call
// returns. A Rig pairs the cursor with a control block shared with the source, so a test can hold,
// slow or fail the producer and read its counters. The setup callback runs before the source and
// cursor exist, so gates and faults are in place before the first decode. Tests that hold the
// producer arm a gate, wait until it is entered, act on the cursor, then open the gate.
struct Rig {
  std::shared_ptr<FakeControl> ctl = std::make_shared<FakeControl>();
  std::unique_ptr<DriverCursor> cur;
  Rig(int nt, int lookAhead, int history, std::function<void(FakeControl&)> setup = {}) {
    if (setup) setup(*ctl);
    cur = DriverCursor::over(std::make_unique<FakeSource>(ctl, nt), lookAhead, history);
  }
  std::vector<uint8_t> buf() const { return std::vector<uint8_t>(cur->frameBytes); }
};

TEST(Cursor, SequentialPullsLoopAndRewindJustBeforeFrameZero) {
  Rig r(5, 2, 3);
  std::vector<uint8_t> dst = r.buf();
  std::vector<int> got;
  for (int k = 0; k < 12; ++k) {
    const int idx = r.cur->pull(dst.data());
    got.push_back(idx);
    ASSERT_TRUE(holdsFrame(dst.data(), dst.size(), idx)) << "pull " << k;
  }
  // Twelve pulls over five frames make two full loops plus two frames, so the next position is 12
  // % 5 = 2.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1}));
  EXPECT_EQ(r.cur->position(), 2);
  // At most two frames ahead of the 12 taken: frames 2 and 3 of the third loop.
  EXPECT_EQ(r.ctl->rewinds.load(), 2);
  // Going round the loop counts as a rewind, not as a seek, in both the source's counter and the
  // cursor's.
  EXPECT_EQ(r.ctl->seeks.load(), 0);
  EXPECT_EQ(r.cur->seeks(), 0);
  EXPECT_EQ(r.cur->NT, 5);
  EXPECT_EQ(r.cur->name, "fake");
}

TEST(Cursor, ZeroCopyPullsHandOutTheFrameAndItsIndex) {
  Rig r(4, 2, 2);
  int got = -1;
  const uint8_t* a = r.cur->pull(&got);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(holdsFrame(a, r.cur->frameBytes, 0));
  uint8_t* b = r.cur->pullMut(&got);
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(holdsFrame(b, r.cur->frameBytes, 1));
  // Frame 2 is skipped here. Taking frame 3, the last of four, leaves the position wrapped to 0.
  const uint8_t* c = r.cur->pullAt(3, &got);
  EXPECT_EQ(got, 3);
  EXPECT_TRUE(holdsFrame(c, r.cur->frameBytes, 3));
  EXPECT_EQ(r.cur->position(), 0);
}

TEST(Cursor, RecentFramesComeFromTheRingWithoutSeeking) {
  // The ring has look-ahead + history + 1 = 14 slots. After ten pulls it needs to hold frames 0 to
  // 9 plus at most 10 and 11, so frame 0 has not been overwritten.
  Rig r(20, 2, 11);
  std::vector<uint8_t> dst = r.buf();
  for (int k = 0; k < 10; ++k) ASSERT_EQ(r.cur->pull(dst.data()), k);
  // Each hit moves the position back, so after index 0 the next sequential pull must give 1, not
  // 10.
  for (int si : {9, 5, 0}) {  // the frame just taken and up to `history` before it
    ASSERT_EQ(r.cur->pullAt(si, dst.data()), si);
    EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), si)) << si;
  }
  EXPECT_EQ(r.cur->pull(dst.data()), 1);  // sequential pulls go on from the ring
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 1));
  EXPECT_EQ(r.cur->seeks(), 0);
  EXPECT_EQ(r.ctl->seeks.load(), 0);
}

TEST(Cursor, JumpToTheFramePublishedNextSkipsTheLookAheadWithoutSeeking) {
  // Look-ahead 3: after frame 0 is taken the producer publishes 1 and 2 and is held
  // inside the decode of 3, so 3 is the frame it publishes next.
  Rig r(10, 3, 0, [](FakeControl& c) {
    c.gateFrame = 3;
    c.nextGate.arm();
  });
  std::vector<uint8_t> dst = r.buf();
  ASSERT_EQ(r.cur->pull(dst.data()), 0);
  // Wait until the producer is inside the decode of frame 3, otherwise the jump could run before
  // frames 1 and 2 are published and test a different case.
  r.ctl->nextGate.waitEntered();
  // The gate is opened from a second thread because pullAt(3) blocks this one until frame 3 is
  // published; opening it after the call would deadlock.
  std::thread release([&] { r.ctl->nextGate.open(); });
  EXPECT_EQ(r.cur->pullAt(3, dst.data()), 3);
  release.join();
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 3));
  EXPECT_EQ(r.cur->seeks(), 0);
  EXPECT_EQ(r.ctl->seeks.load(), 0);
  EXPECT_EQ(r.cur->pull(dst.data()), 4);
}

TEST(Cursor, JumpOutsideTheRingSeeksOnceAndNeverReturnsTheFrameBeingDecoded) {
  Rig r(50, 2, 2, [](FakeControl& c) {
    c.gateFrame = 1;
    c.nextGate.arm();
  });
  std::vector<uint8_t> dst = r.buf();
  ASSERT_EQ(r.cur->pull(dst.data()), 0);
  r.ctl->nextGate.waitEntered();  // frame 1 is being decoded now
  std::thread release([&] { r.ctl->nextGate.open(); });
  // Frame 30 is far beyond the look-ahead of 2, so this needs a real seek. The decode of frame 1
  // finishes after the request and must be dropped, not handed out as frame 30.
  EXPECT_EQ(r.cur->pullAt(30, dst.data()), 30);
  release.join();
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 30));
  EXPECT_EQ(r.cur->seeks(), 1);
  EXPECT_EQ(r.ctl->seeks.load(), 1);
  EXPECT_EQ(r.cur->pull(dst.data()), 31);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 31));
}

TEST(Cursor, DiscardedDecodeNeverPassesForTheFrameItsSlotHeldBefore) {
  // Ring of 4 (look-ahead 1, history 2). Frames 0..3 are taken; the producer writes
  // frame 4 over the slot of frame 0 when a hard seek discards that decode. While
  // the source is still seeking, two ring hits walk back to frame 1, then frame 0:
  // the slot of frame 0 holds frame 4's pixels and must not be served as frame 0.
  Rig r(50, 1, 2, [](FakeControl& c) {
    c.gateFrame = 4;
    c.nextGate.arm();
  });
  std::vector<uint8_t> dst = r.buf();
  for (int k = 0; k < 4; ++k) ASSERT_EQ(r.cur->pull(dst.data()), k);
  r.ctl->nextGate.waitEntered();
  // Arm this before opening the decode gate: once frame 4 is released the producer goes straight
  // on to the source seek and could pass an unarmed gate.
  r.ctl->seekGate.arm();
  r.cur->seek(40);  // hard seek while frame 4 is being written
  r.ctl->nextGate.open();
  r.ctl->seekGate.waitEntered();  // decode discarded, the source is seeking to 40
  // Stepping to 1 and then 0 replaces the pending target 40 while the source is still held in its
  // seek.
  r.cur->seek(1);
  r.cur->seek(0);
  r.ctl->seekGate.open();
  // Only index and pixels are checked, not the seek count, because what matters is that frame 4's
  // bytes never appear under index 0.
  ASSERT_EQ(r.cur->pullAt(0, dst.data()), 0);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 0)) << "frame 0 served with other pixels";
}

TEST(Cursor, MutablePullIsNeverServedFromTheRingAgain) {
  Rig r(20, 2, 11);
  std::vector<uint8_t> dst = r.buf();
  for (int k = 0; k < 5; ++k) ASSERT_EQ(r.cur->pull(dst.data()), k);
  int got = -1;
  uint8_t* frame = r.cur->pullMutAt(5, &got);
  ASSERT_EQ(got, 5);
  std::memset(frame, 0xEE, r.cur->frameBytes);  // the caller's to overwrite
  // Taken after the mutable pull, so the two checks below count only the seeks caused by asking
  // for frames 5 and 2 again.
  const int64_t before = r.cur->seeks();
  ASSERT_EQ(r.cur->pullAt(5, dst.data()), 5);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 5));
  EXPECT_EQ(r.cur->seeks(), before + 1);
  // Frames before the mutable one are not reused either.
  ASSERT_EQ(r.cur->pullAt(2, dst.data()), 2);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 2));
  EXPECT_EQ(r.cur->seeks(), before + 2);
}

TEST(Cursor, OutOfRangeIndexIsRefusedAndTheCursorStaysUsable) {
  Rig r(6, 2, 2);
  std::vector<uint8_t> dst = r.buf();
  int got = 0;
  // Index 6 is the first one past the end of six frames. Pulls by index report the same seek text
  // as seek itself.
  EXPECT_EQ(errorOf([&] { r.cur->pullAt(6, dst.data()); }), "zo_driver: seek(6) outside [0,6)");
  EXPECT_EQ(errorOf([&] { r.cur->seek(-1); }), "zo_driver: seek(-1) outside [0,6)");
  EXPECT_EQ(errorOf([&] { r.cur->pullMutAt(100, &got); }), "zo_driver: seek(100) outside [0,6)");
  // The refused calls left the position untouched, so the first sequential pull still starts at
  // frame 0.
  EXPECT_EQ(r.cur->pull(dst.data()), 0);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 0));
}

TEST(Cursor, SeekSetsThePositionOfTheNextPull) {
  Rig r(30, 2, 4);
  std::vector<uint8_t> dst = r.buf();
  ASSERT_EQ(r.cur->pullAt(7, dst.data()), 7);
  EXPECT_EQ(r.cur->position(), 8);
  r.cur->seek(3);
  EXPECT_EQ(r.cur->position(), 3);
  EXPECT_EQ(r.cur->pull(dst.data()), 3);
  EXPECT_TRUE(holdsFrame(dst.data(), dst.size(), 3));
  ASSERT_EQ(r.cur->pullAt(29, dst.data()), 29);
  EXPECT_EQ(r.cur->position(), 0);  // wraps
  EXPECT_EQ(r.cur->pull(dst.data()), 0);
}

TEST(Cursor, LookAheadAndHistoryAreRaisedToTheirMinimum) {
  Rig r(5, 0, -3);
  // Look-ahead 0 becomes 1 and history -3 becomes 0, which gives 1 + 0 + 1 = 2 frame slots; the
  // larger rig below gives 2 + 11 + 1 = 14.
  EXPECT_EQ(r.cur->residentBytes(), 2 * r.cur->frameBytes + 1000);
  std::vector<uint8_t> dst = r.buf();
  // Seven pulls carry the smallest ring past the end of the five-frame loop, to frame 1 of the
  // second round.
  for (int k = 0; k < 7; ++k) {
    ASSERT_EQ(r.cur->pull(dst.data()), k % 5);
    ASSERT_TRUE(holdsFrame(dst.data(), dst.size(), k % 5));
  }
  Rig big(5, 2, 11);
  EXPECT_EQ(big.cur->residentBytes(), 14 * big.cur->frameBytes + 1000);
}

TEST(Cursor, ProducerFailuresReachEveryLaterCaller) {
  struct Case {
    const char* what;
    std::function<void(FakeControl&)> setup;
    int nt;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short member", [](FakeControl& c) { c.endAfter = 90; }, 100,
       "zo_driver: fake ended after 90 frames, the manifest says NT=100 — a short driver is a session that "
       "stops part way through the loop, refusing"},
      {"decode fault", [](FakeControl& c) { c.throwAtFrame = 7; }, 20, "zo_driver: fake decode fault at frame 7"},
      // A source's text that carries the cursor's tag already is not tagged twice.
      {"decode fault in the sources' own words",
       [](FakeControl& c) {
         c.throwAtFrame = 7;
         c.faultTag = "zo_driver: ";
       },
       20, "zo_driver: fake decode fault at frame 7"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Rig r(tc.nt, 2, 11, tc.setup);
    std::vector<uint8_t> dst = r.buf();
    std::string first;
    // The failing pull is not pinned to an index, since the producer runs ahead and its failure
    // can surface before the frames already decoded are taken. If nothing fails, pull number NT
    // returns 0 instead of NT and the assertion stops the test.
    for (int k = 0; k <= tc.nt && first.empty(); ++k) {
      try {
        ASSERT_EQ(r.cur->pull(dst.data()), k);
      } catch (const std::runtime_error& e) {
        first = e.what();
      }
    }
    EXPECT_EQ(first, tc.text);
    // Failed for good: also frames still in the ring, seeks and other calls.
    EXPECT_EQ(errorOf([&] { r.cur->pullAt(0, dst.data()); }), tc.text);
    EXPECT_EQ(errorOf([&] { r.cur->seek(1); }), tc.text);
    EXPECT_EQ(errorOf([&] { r.cur->pull(dst.data()); }), tc.text);
  }
}

TEST(Cursor, FailedSourceSeekFailsTheCursor) {
  // With either tag the message must carry the cursor's prefix once, in front of "seek failed",
  // and not again before the source's own text.
  for (const char* tag : {"", "zo_driver: "}) {
    SCOPED_TRACE(tag);
    Rig r(50, 2, 2, [&](FakeControl& c) {
      c.throwOnSeek = true;
      c.faultTag = tag;
    });
    std::vector<uint8_t> dst = r.buf();
    EXPECT_EQ(errorOf([&] { r.cur->pullAt(40, dst.data()); }), "zo_driver: seek failed: fake seek fault");
    // A sequential pull needs no seek of its own, yet it must repeat the stored failure.
    EXPECT_EQ(errorOf([&] { r.cur->pull(dst.data()); }), "zo_driver: seek failed: fake seek fault");
  }
}

TEST(Cursor, SourceWithoutFramesIsRefusedAtOpen) {
  auto ctl = std::make_shared<FakeControl>();
  // The refusal comes from opening the cursor, so no cursor exists afterwards; zero and negative
  // counts are both rejected, with the count in the text.
  EXPECT_EQ(errorOf([&] { DriverCursor::over(std::make_unique<FakeSource>(ctl, 0), 2, 11); }),
            "zo_driver: fake has 0 frames — a cursor needs at least 1, refusing");
  EXPECT_EQ(errorOf([&] { DriverCursor::over(std::make_unique<FakeSource>(ctl, -4), 2, 11); }),
            "zo_driver: fake has -4 frames — a cursor needs at least 1, refusing");
}

TEST(Cursor, SingleFrameLoops) {
  Rig r(1, 2, 11);
  std::vector<uint8_t> dst = r.buf();
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(r.cur->pull(dst.data()), 0);
    ASSERT_TRUE(holdsFrame(dst.data(), dst.size(), 0));
  }
  // Every position wraps to 0, so asking for frame 0 by index is met without a seek.
  ASSERT_EQ(r.cur->pullAt(0, dst.data()), 0);
  EXPECT_EQ(r.cur->seeks(), 0);
}

TEST(Cursor, ConcurrentCallersAlwaysGetTheFrameTheyAskedFor) {
  Rig r(40, 2, 11, [](FakeControl& c) { c.delayMicros = 50; });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own fixed seed, so the requested indices repeat from run to run while
      // the interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::vector<uint8_t> dst(r.cur->frameBytes);
      for (int k = 0; k < 60; ++k) {
        if (k % 3 == 0) {
          // The four threads share one position, so the index returned here cannot be predicted;
          // only its match with the copied pixels is checked. For pullAt the index must also equal
          // the one requested, even if another thread moves the cursor meanwhile.
          const int idx = r.cur->pull(dst.data());
          if (!holdsFrame(dst.data(), dst.size(), idx)) wrong++;
        } else {
          const int si = static_cast<int>(rng() % 40u);
          if (r.cur->pullAt(si, dst.data()) != si || !holdsFrame(dst.data(), dst.size(), si)) wrong++;
        }
        (void)r.cur->residentBytes();
        (void)r.cur->seeks();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Cursor, DestructionStopsAProducerInsideASlowDecode) {
  // Held outside the inner block so the counter can still be read after the cursor is destroyed.
  auto ctl = std::make_shared<FakeControl>();
  // At 20 ms per decode, the cursor is very likely destroyed while the producer is working on a
  // frame ahead of the one pulled.
  ctl->delayMicros = 20000;
  {
    auto cur = DriverCursor::over(std::make_unique<FakeSource>(ctl, 10), 2, 11);
    std::vector<uint8_t> dst(cur->frameBytes);
    EXPECT_EQ(cur->pull(dst.data()), 0);
  }
  const int nexts = ctl->nexts.load();
  EXPECT_GE(nexts, 1);
  EXPECT_LE(nexts, 3);  // frame 0 plus at most the look-ahead
}

}  // namespace
}  // namespace zo::test
