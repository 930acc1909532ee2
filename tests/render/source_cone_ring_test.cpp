// The prefetch ring and its predictor, driven the way a render drives them
// (acquire, then post the prediction) with preparations that record where they
// ran, fail or block.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "render/zo_source_cone_ring.h"

namespace {

using zo::SourceConeRing;
using zo::SourcePredictor;

TEST(SourcePredictor, FollowsTheWalk) {
  struct Case {
    const char* what;
    int n;
    std::vector<int> walk;
    std::vector<int> predicted;
  } cases[] = {
      {"forward, reflecting at the end", 4, {0, 1, 2, 3}, {1, 2, 3, 2}},
      {"the wrap latches for good", 4, {3, 0, 1, 2, 3, 2}, {2, 1, 2, 3, 0, 1}},
      {"backward from the second frame on", 5, {4, 3, 2, 1, 0}, {3, 2, 1, 0, 1}},
      {"two frames predict the other one", 2, {0, 1, 0, 1, 0}, {1, 0, 1, 0, 1}},
      {"a jump keeps the step", 10, {2, 3, 7, 6, 1}, {3, 4, 8, 5, 0}},
      {"the first render predicts cur + 1", 10, {5}, {6}},
      {"one frame predicts itself", 1, {0, 0}, {0, 0}},
      {"a backward wrap is not a wrap", 4, {0, 3, 2}, {1, 2, 1}},
  };
  for (const Case& c : cases) {
    SourcePredictor p;
    std::vector<int> got;
    for (const int cur : c.walk) got.push_back(p.next(cur, c.n));
    EXPECT_EQ(got, c.predicted) << c.what;
  }
}

// Preparations that record the frame and whether they ran on the rendering thread.
struct Recorder {
  std::mutex mu;
  std::vector<int> onCaller;
  std::vector<int> onRing;
  std::thread::id caller = std::this_thread::get_id();
  std::vector<int> failFor;

  SourceConeRing::Prepare prepare() {
    return [this](int si, int) {
      std::lock_guard<std::mutex> lock(mu);
      (std::this_thread::get_id() == caller ? onCaller : onRing).push_back(si);
      for (const int f : failFor) {
        if (f == si) throw std::runtime_error("boom " + std::to_string(si));
      }
    };
  }
};

// What a render of the split cone does with the ring.
int renderFrame(SourceConeRing& ring, SourcePredictor& p, int si, int n) {
  const int slot = ring.acquire(si);
  ring.post(p.next(si, n));
  return slot;
}

TEST(SourceConeRing, AWalkHitsTheRingOnceItsDirectionIsKnown) {
  Recorder rec;
  std::vector<int> slots;
  {
    SourceConeRing ring(rec.prepare());
    SourcePredictor p;
    // Forward, reflected at the end while the host goes on to 0, then round again.
    for (const int si : {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}) slots.push_back(renderFrame(ring, p, si, 4));
  }
  EXPECT_EQ(rec.onCaller, (std::vector<int>{0, 0})) << "a miss at the start and at the first wrap only";
  // After 3 the reflection predicts 2, which is resident; the last post may or may
  // not run before the ring stops.
  ASSERT_GE(rec.onRing.size(), 8u);
  EXPECT_EQ(std::vector<int>(rec.onRing.begin(), rec.onRing.begin() + 8), (std::vector<int>{1, 2, 3, 1, 2, 3, 0, 1}));
  for (size_t i = 1; i < slots.size(); ++i) EXPECT_NE(slots[i], slots[i - 1]) << "frame " << i;
}

TEST(SourceConeRing, AResidentFrameIsNotPreparedAgain) {
  Recorder rec;
  {
    SourceConeRing ring(rec.prepare());
    SourcePredictor p;
    for (const int si : {0, 1, 0, 1, 0, 1}) renderFrame(ring, p, si, 2);
  }
  EXPECT_EQ(rec.onCaller, (std::vector<int>{0}));
  EXPECT_EQ(rec.onRing, (std::vector<int>{1}));
}

TEST(SourceConeRing, AFailedPreparationFailsEveryLaterAcquire) {
  const std::string failed = "Renderer: the hoisted source cone failed in ORT — boom 2";
  Recorder rec;
  rec.failFor = {2};
  SourceConeRing ring(rec.prepare());
  SourcePredictor p;
  EXPECT_EQ(renderFrame(ring, p, 0, 8), 0);
  renderFrame(ring, p, 1, 8);  // posts 2, which fails on the ring's thread
  try {
    ring.acquire(2);
    ADD_FAILURE() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), failed);
  }
  // Frame 1 is still in its slot, and the renderer stays failed all the same.
  for (const int si : {1, 0, 2}) {
    try {
      ring.acquire(si);
      ADD_FAILURE() << "frame " << si << " acquired after the failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), failed);
    }
  }
  ring.post(3);
  // A request taken would still be pending, or its preparation recorded by now.
  EXPECT_EQ(ring.pending(), -1) << "nothing is posted after a failure";
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.onRing, (std::vector<int>{1, 2})) << "nothing is posted after a failure";
}

TEST(SourceConeRing, TheNextFramesPreparationOverlapsTheRun) {
  // The run of frame 0 waits until the preparation of frame 1 has begun on the
  // ring's thread, which it does only when the post came before the run.
  std::mutex mu;
  std::condition_variable cv;
  bool nextStarted = false;
  SourceConeRing ring([&](int si, int) {
    if (si != 1) return;
    std::lock_guard<std::mutex> lock(mu);
    nextStarted = true;
    cv.notify_all();
  });
  SourcePredictor p;
  bool overlapped = false;
  int filled = -1;
  ring.render(0, 4, p, [&](int slot) { filled = slot; }, [&] {
    std::unique_lock<std::mutex> lock(mu);
    // A hang guard only: the wait ends as soon as the ring's thread gets to run.
    overlapped = cv.wait_for(lock, std::chrono::seconds(60), [&] { return nextStarted; });
  });
  EXPECT_EQ(filled, 0);
  EXPECT_TRUE(overlapped) << "frame 1 was not being prepared while frame 0 ran";
  EXPECT_EQ(ring.acquire(1), 1);
}

TEST(SourceConeRing, AFailureWithoutAMessageStaysAFailure) {
  int calls = 0;
  SourceConeRing ring([&](int, int) {
    ++calls;
    throw std::runtime_error("");
  });
  for (int i = 0; i < 2; ++i) {
    try {
      ring.acquire(5);
      ADD_FAILURE() << "acquired";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Renderer: the hoisted source cone failed in ORT — a preparation failed without a message");
    }
  }
  EXPECT_EQ(calls, 1);
}

TEST(SourceConeRing, DestructionWaitsForTheRunningPreparation) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  auto ring = std::make_unique<SourceConeRing>([&](int si, int) {
    if (si != 7) return;
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  ring->acquire(6);
  ring->post(7);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::atomic<bool> destroyed{false};
  bool finishedFirst = false;
  std::thread destroyer([&] {
    ring.reset();
    finishedFirst = finished.load();
    destroyed = true;
  });
  // Give the destructor the chance to return early if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  EXPECT_TRUE(finishedFirst);
}

TEST(SourceConeRing, AMissWaitsForThePreparationInFlight) {
  // The ring prepares 1 slowly; asking for 2 meanwhile waits for it, then prepares 2
  // on the caller's thread into the other slot.
  Recorder rec;
  std::atomic<bool> slowDone{false};
  SourceConeRing ring([&](int si, int slot) {
    if (si == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      slowDone = true;
    }
    rec.prepare()(si, slot);
  });
  EXPECT_EQ(ring.acquire(0), 0);
  ring.post(1);
  EXPECT_EQ(ring.acquire(2), 0) << "a miss prepares into slot 0";
  EXPECT_TRUE(slowDone.load());
  EXPECT_EQ(ring.acquire(1), 1);
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.onCaller, (std::vector<int>{0, 2}));
  EXPECT_EQ(rec.onRing, (std::vector<int>{1}));
}

}  // namespace
