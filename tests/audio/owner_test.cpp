// The audio owner thread: which thread runs a task, the exception relay, nested and
// concurrent callers; the CUDA request and its fallback to the CPU.
#include <gmock/gmock.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "a2x_fixture.h"
#include "audio/zo_a2x_shared.h"
#include "support/child_run.h"

namespace zo::test {
namespace {

using a2x::zo_a2x_on_owner_thread;

std::thread::id runOn() {
  std::thread::id id;
  zo_a2x_on_owner_thread([&] { id = std::this_thread::get_id(); });
  return id;
}

TEST(A2xOwner, OnlyExactlyOneStartsTheOwnerThread) {
  for (const char* v : {"true", "11", "", "0"}) {
    ScopedEnv cuda("ZO_A2X_CUDA", v);
    EXPECT_EQ(runOn(), std::this_thread::get_id()) << v;
  }
  ScopedEnv cuda("ZO_A2X_CUDA", "1");
  const std::thread::id owner = runOn();
  EXPECT_NE(owner, std::this_thread::get_id());
  EXPECT_EQ(runOn(), owner);
}

TEST(A2xOwner, RelaysExceptionsAndKeepsServing) {
  ScopedEnv cuda("ZO_A2X_CUDA", "1");
  EXPECT_EQ(errorOf([] { zo_a2x_on_owner_thread([] { throw std::runtime_error("task failed"); }); }),
            "task failed");
  int ran = 0;
  zo_a2x_on_owner_thread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // A task that posts again runs the inner task inline instead of waiting for itself.
  std::thread::id outer, inner;
  zo_a2x_on_owner_thread([&] {
    outer = std::this_thread::get_id();
    zo_a2x_on_owner_thread([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, inner);
}

TEST(A2xOwner, ConcurrentCallersRunOneAtATime) {
  ScopedEnv cuda("ZO_A2X_CUDA", "1");
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        zo_a2x_on_owner_thread([&] {
          const int now = ++inside;
          most = std::max(most.load(), now);
          ++runs;
          --inside;
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(runs.load(), 200);
  EXPECT_EQ(most.load(), 1);
}

TEST(A2xOwner, CudaMemoryLimit) {
  struct Row { const char* v; uint64_t mib; };
  const Row rows[] = {{nullptr, 3072}, {"0", 3072}, {"-5", 3072}, {"abc", 3072}, {"512", 512}};
  for (const Row& r : rows) {
    ScopedEnv mem("ZO_A2X_CUDA_MEM_MIB", r.v);
    EXPECT_EQ(a2x::cudaMemMib(), r.mib) << (r.v ? r.v : "unset");
  }
}

// This runtime has no CUDA provider: the shared encoder falls back to the CPU, the
// engine's own networks never ask for CUDA, and every frame still comes out. The
// provider is appended at the encoder's one load in a process: a child of its own.
TEST(A2xOwner, CudaRequestFallsBackToTheCpu) {
  inFreshProcess([&] {
    ScopedEnv cuda("ZO_A2X_CUDA", "1");
    MotionA2xPlan plan;
    plan.silencePrime = 2;
    A2xBundle bundle(plan);
    StderrCapture err;
    EnginePtr a = makeEngine(bundle.motionDir());
    ASSERT_TRUE(a) << zo_a2x_last_error();
    const std::vector<float> silence(40 * 640, 0.0f);
    const Pulled got = streamAll(a.get(), silence, {3000}, true);
    const std::string text = err.take();
    EXPECT_THAT(text, ::testing::HasSubstr("[zo_a2x] CUDA EP append failed (w2v): "));
    EXPECT_THAT(text, ::testing::HasSubstr(" -- falling back to CPU"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("(enc/dec)")));
    EXPECT_THAT(text, ::testing::HasSubstr("[zo_a2x] silence-primed AR state cached (2 frames)"));
    EXPECT_EQ(got.frames(), 40u);
    EXPECT_STREQ(zo_a2x_last_error(), "");
  });
}

}  // namespace
}  // namespace zo::test

namespace zo::test {
namespace {

// Engines on several threads share the encoders: at once on their own threads, or
// one task at a time through the owner thread.
void twoEnginesAtOnce(const char* cuda) {
  ScopedEnv env("ZO_A2X_CUDA", cuda);
  MotionA2xPlan plan;
  plan.shortWindow = true;
  plan.silencePrime = 2;
  A2xBundle bundle(plan);
  const std::vector<float> pcm = testAudio(16000 * 4, 8);
  std::vector<Pulled> got(3);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      EnginePtr a = makeEngine(bundle.motionDir());
      if (!a) return;
      got[t] = streamAll(a.get(), pcm, {700 + 300 * static_cast<int>(t)}, true);
      std::vector<float> out(100 * 63);
      zo_a2x_deltas(a.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(), 100);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Pulled& p : got) {
    EXPECT_EQ(p.frames(), 100u);
    EXPECT_EQ(p.xd, got[0].xd);
  }
}

TEST(A2xOwner, EnginesOnSeveralThreadsShareTheEncoders) { twoEnginesAtOnce(nullptr); }
TEST(A2xOwner, EnginesOnSeveralThreadsShareTheOwnerThread) { twoEnginesAtOnce("1"); }

}  // namespace
}  // namespace zo::test
