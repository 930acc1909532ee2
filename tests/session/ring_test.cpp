// The output ring and the paste, inline and on the paste thread: the host's pulls
// pace every producer, an interruption drops what waits, and a frame the cursor or
// the paste cannot make is reported and skipped without ending the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

class Ring : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    EngineScript script;
    script.frames = sessionBundle().plan.nt;
    setEngineScript(script);
  }
  void TearDown() override { setEngineScript(EngineScript{}); }
  Utt open(zo_ctx& c, const std::string& motion) {
    Utt u = fake.open(c, quietOpts(motion));
    EXPECT_EQ(waitReady(u.get()), 1);
    return u;
  }
  static size_t bytes(zo_ctx& c) { return static_cast<size_t>(zo_width(&c) * zo_height(&c) * 3); }
  static void push(zo_utt* u, int frames) {
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
  }

  ScopedEnv pipeline{"ZO_UTT_PIPELINE_PASTE", GetParam() ? "1" : "0"};
  FakeSession fake;
};

TEST_P(Ring, TheHostsPullsSetThePace) {
  Ctx ctx = openContext(sessionBundle().dir());
  Utt u = open(*ctx, sessionBundle().dir());
  push(u.get(), 40);
  zo_utt_end_utterance(u.get());
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  std::vector<Frame> got;
  for (int i = 0; i < 20; ++i) {
    // Each pull lets exactly one more frame in; the ring never holds more than 8.
    ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; })) << "after pull " << i;
    const std::vector<Frame> one = pullFrames(u.get(), bytes(*ctx), 1);
    got.insert(got.end(), one.begin(), one.end());
    EXPECT_LE(zo_utt_frames_available(u.get()), 8);
  }
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].info.seq, got[i - 1].info.seq + 1);
}

TEST_P(Ring, AnInterruptionDropsTheWaitingFramesAndOnlyTheirNumbers) {
  Ctx ctx = openContext(sessionBundle().dir());
  Utt u = open(*ctx, sessionBundle().dir());
  push(u.get(), 40);
  const std::vector<Frame> before =
      pullUntil(u.get(), bytes(*ctx), [](const std::vector<Frame>& f) { return !f.empty() && f.back().info.kind == 1; });
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  zo_utt_interrupt(u.get());
  const std::vector<Frame> after = pullFrames(u.get(), bytes(*ctx), 5);
  for (const Frame& f : after) EXPECT_NE(f.info.kind, 1) << "a frame of the interrupted utterance";
  EXPECT_EQ(after.front().info.kind, 2);
  EXPECT_EQ(after.front().info.seq, before.back().info.seq + 1 + 8) << "the eight dropped frames, and nothing else";
  for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i].info.seq, after[i - 1].info.seq + 1);
}

// A host's copy held part way: the host's buffer is read-only until the test lets the
// fault that the copy's first write raises return.
class HeldCopy {
 public:
  explicit HeldCopy(size_t bytes) : len_((bytes + 4095) & ~size_t{4095}) {
    buf_ = mmap(nullptr, len_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ok_ = buf_ != MAP_FAILED && pipe(arrive_) == 0 && pipe(release_) == 0;
    if (!ok_) return;
    self_ = this;
    struct sigaction sa {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    ok_ = sigaction(SIGSEGV, &sa, &old_) == 0;
  }
  ~HeldCopy() {
    release();
    if (ok_) sigaction(SIGSEGV, &old_, nullptr);
    self_ = nullptr;
    for (int fd : {arrive_[0], arrive_[1], release_[0], release_[1]}) {
      if (fd >= 0) close(fd);
    }
    if (buf_ != MAP_FAILED) munmap(buf_, len_);
  }
  bool ok() const { return ok_; }
  uint8_t* data() const { return static_cast<uint8_t*>(buf_); }
  // The test: waits until the copy stopped at its first write.
  bool arrived() {
    pollfd p{arrive_[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 20000) == 1 && read(arrive_[0], &c, 1) == 1;
  }
  void release() {
    if (released_ || release_[1] < 0) return;
    released_ = true;
    const char c = 1;
    EXPECT_EQ(write(release_[1], &c, 1), 1);
  }

 private:
  static void onFault(int sig, siginfo_t* info, void*) {
    HeldCopy* h = self_;
    auto* at = static_cast<uint8_t*>(info->si_addr);
    if (h == nullptr || at < h->data() || at >= h->data() + h->len_) {
      signal(sig, SIG_DFL);  // another fault: it crashes as it would have
      return;
    }
    char c = 1;
    if (write(h->arrive_[1], &c, 1) != 1 || read(h->release_[0], &c, 1) != 1) {
      // Nothing to wait for: the copy goes on at once.
    }
    mprotect(h->buf_, h->len_, PROT_READ | PROT_WRITE);
  }

  static inline HeldCopy* self_ = nullptr;
  size_t len_;
  void* buf_ = MAP_FAILED;
  int arrive_[2] = {-1, -1}, release_[2] = {-1, -1};
  bool ok_ = false, released_ = false;
  struct sigaction old_ {};
};

// A pull copies its frame out without the session mutex, and the slot it reads stays
// its own until the copy is done: while the host's copy is held, the producers have
// the mutex, the one waiting for room does not reserve that slot (though the ring
// holds only 7 frames), and the host gets the frame whole; then the producer goes on.
TEST_P(Ring, APullCopiesWithoutTheMutexAndKeepsItsSlot) {
  ZO_SKIP_UNDER_EMULATION("the held copy relies on the host's own fault handling");
  Ctx ctx = openContext(sessionBundle().dir());
  Utt u = open(*ctx, sessionBundle().dir());
  push(u.get(), 40);
  zo_utt_end_utterance(u.get());
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  std::vector<uint8_t> oldest;
  {
    std::lock_guard<std::mutex> lk(u->mu);
    oldest = u->ring.slots[u->ring.read % utt::kRingSlots].rgb;
  }
  HeldCopy held(bytes(*ctx));
  ASSERT_TRUE(held.ok());
  int pulled = 0;
  zo_utt_frame_info info{};
  JoinedThread host([&] { pulled = zo_utt_pull_frame(u.get(), held.data(), bytes(*ctx), &info); },
                    [&] { held.release(); });
  ASSERT_TRUE(held.arrived()) << "the pull never began its copy";
  // The producers take the mutex now and then; the host never holds it here.
  EXPECT_TRUE(waitFor(
      [&] {
        std::unique_lock<std::mutex> lk(u->mu, std::try_to_lock);
        return lk.owns_lock();
      },
      5))
      << "the pull copies under the session mutex";
  EXPECT_EQ(zo_utt_frames_available(u.get()), 7);
  EXPECT_FALSE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }, 0.3))
      << "a producer wrote into the slot the pull was still copying out";
  held.release();
  host.join();
  ASSERT_EQ(pulled, 1);
  EXPECT_TRUE(std::equal(oldest.begin(), oldest.end(), held.data())) << "the frame changed under the copy";
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  const std::vector<Frame> got = pullFrames(u.get(), bytes(*ctx), 8);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].info.seq, info.seq + 1 + i);
}

// A host polling an empty ring (a count, a pull that finds nothing) never waits for
// the session mutex, which the producers need: here a test holds it throughout.
TEST_P(Ring, AHostPollingAnEmptyRingDoesNotWaitForTheMutex) {
  EngineScript script;
  script.frames = sessionBundle().plan.nt;
  script.holdBack = 1000;  // an open utterance with nothing to show: the ring stays empty
  setEngineScript(script);
  Ctx ctx = openContext(sessionBundle().dir());
  Utt u = open(*ctx, sessionBundle().dir());
  push(u.get(), 5);
  // Once the utterance is open and the idle frames made before it are pulled, nothing
  // is on its way to the ring.
  std::vector<Frame> idle;
  ASSERT_TRUE(waitFor([&] {
    pullAvailable(u.get(), bytes(*ctx), idle);
    zo_utt_stats st{};
    zo_utt_get_stats(u.get(), &st);
    std::lock_guard<std::mutex> lk(u->mu);
    return st.state == static_cast<int32_t>(utt::State::starting) && u->ring.fill() == 0 && u->pasteQueue.empty() &&
           u->pasting == 0;
  }));
  std::unique_lock<std::mutex> held(u->mu);
  ASSERT_EQ(u->ring.fill(), 0u);
  std::atomic<int> polls{0};
  std::atomic<bool> stop{false};
  JoinedThread host(
      [&] {
        std::vector<uint8_t> buf(bytes(*ctx));
        while (!stop.load() && polls.load() < 100) {
          EXPECT_EQ(zo_utt_frames_available(u.get()), 0);
          EXPECT_EQ(zo_utt_pull_frame(u.get(), buf.data(), buf.size(), nullptr), 0);
          ++polls;
        }
      },
      [&] {
        stop = true;
        if (held.owns_lock()) held.unlock();
      });
  EXPECT_TRUE(waitFor([&] { return polls.load() == 100; }, 5)) << "a poll waited for the session mutex";
  held.unlock();
  host.join();
  // The session went on meanwhile: the utterance the engine held back is delivered.
  zo_utt_end_utterance(u.get());
  int speechFrames = 0;
  const std::vector<Frame> got = pullUntil(u.get(), bytes(*ctx), [&](const std::vector<Frame>& f) {
    speechFrames = 0;
    for (const Frame& x : f) speechFrames += x.info.kind == 1 ? 1 : 0;
    return speechFrames > 0 && f.back().info.kind == 0;
  });
  EXPECT_EQ(speechFrames, 5) << show(rows(got));
  EXPECT_EQ(got.front().info.kind, 1) << show(rows(got));
}

// Hosts pulling from several threads at once, each copying out its own frame while
// the others copy theirs: every frame reaches exactly one of them, whole, equal to
// the frame a single host pulling with the paste inline gets.
TEST_P(Ring, HostsPullingFromSeveralThreadsGetEveryFrameOnceAndWhole) {
  constexpr int kSpeech = 40;
  constexpr int kRamp = 6;  // the default end ramp
  Ctx ctx = openContext(sessionBundle().dir());
  const auto until = [](const std::vector<Frame>& f) {
    int speech = 0, ramp = 0;
    for (const Frame& x : f) (x.info.kind == 1 ? speech : ramp) += x.info.kind != 0 ? 1 : 0;
    return speech == kSpeech && ramp == kRamp && f.back().info.kind == 0;
  };
  std::vector<Frame> reference;
  {
    ScopedEnv inlinePaste("ZO_UTT_PIPELINE_PASTE", "0");
    Utt u = open(*ctx, sessionBundle().dir());
    ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
    push(u.get(), kSpeech);
    zo_utt_end_utterance(u.get());
    reference = pullUntil(u.get(), bytes(*ctx), until);
    ASSERT_TRUE(until(reference));
  }
  Utt u = open(*ctx, sessionBundle().dir());
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  push(u.get(), kSpeech);
  zo_utt_end_utterance(u.get());
  // The ring fills before the hosts start, so that their copies overlap.
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  std::mutex mu;
  std::map<uint64_t, Frame> bySeq;
  int duplicates = 0;
  std::atomic<bool> done{false};
  const auto host = [&] {
    Frame f;
    f.rgb.resize(bytes(*ctx));
    while (!done.load()) {
      if (zo_utt_pull_frame(u.get(), f.rgb.data(), f.rgb.size(), &f.info) != 1) {
        std::this_thread::yield();
        continue;
      }
      std::lock_guard<std::mutex> lk(mu);
      duplicates += bySeq.count(f.info.seq) != 0 ? 1 : 0;
      bySeq[f.info.seq] = f;
    }
  };
  const auto stop = [&] { done = true; };
  JoinedThread a(host, stop), b(host, stop), c(host, stop);
  const bool all = waitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return bySeq.size() >= reference.size();
  });
  stop();
  a.join();
  b.join();
  c.join();
  ASSERT_TRUE(all) << "the hosts did not get the frames a single host gets";
  EXPECT_EQ(duplicates, 0) << "a frame reached two hosts";
  auto it = bySeq.begin();
  for (size_t i = 0; i < reference.size(); ++i, ++it) {
    const Frame& want = reference[i];
    EXPECT_EQ(it->first, want.info.seq) << "frame " << i << " went missing";
    EXPECT_EQ(rows({it->second}), rows({want})) << "frame " << i;
    EXPECT_TRUE(it->second.rgb == want.rgb) << "frame " << i << " (seq " << want.info.seq << ") is not whole";
  }
}

// The count a host reads without the mutex falls with the frames an interruption
// drops, at once: nothing enters the ring meanwhile, the scheduler being held in its
// next render.
TEST_P(Ring, AnInterruptionEmptiesTheCountAtOnce) {
  Gate held;
  std::atomic<bool> armed{false};
  fake.director->failWhen = [&](const RenderCall&) {
    if (armed) held.hold();
    return std::string();
  };
  Ctx ctx = openContext(sessionBundle().dir());
  Utt u = open(*ctx, sessionBundle().dir());
  const OnExit letGo([&] { held.open(); });
  push(u.get(), 40);
  pullUntil(u.get(), bytes(*ctx), [](const std::vector<Frame>& f) { return !f.empty() && f.back().info.kind == 1; });
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 8; }));
  armed = true;
  zo_utt_interrupt(u.get());
  ASSERT_TRUE(held.arrived());
  EXPECT_EQ(zo_utt_frames_available(u.get()), 0);
  held.open();
  const std::vector<Frame> after = pullUntil(u.get(), bytes(*ctx), [](const std::vector<Frame>& f) {
    return !f.empty() && f.back().info.kind == 0;
  });
  int ramp = 0;
  for (const Frame& f : after) ramp += f.info.kind == 2 ? 1 : 0;
  EXPECT_EQ(ramp, 4) << show(rows(after));
}

// A frame whose paste matrix is not finite cannot be pasted: that frame is lost and
// reported, every other frame is delivered.
TEST_P(Ring, ARefusedPasteIsReportedAndTheSessionGoesOn) {
  SessionBundle broken;
  std::vector<uint8_t> m = readFile(broken.dir() + "/M.f32");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(m.data() + 3 * 6 * sizeof(float), &nan, sizeof nan);
  writeFile(broken.dir() + "/M.f32", m.data(), m.size());
  Ctx ctx = openContext(broken.dir());
  Utt u = open(*ctx, broken.dir());
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  push(u.get(), 5);
  zo_utt_end_utterance(u.get());
  const std::vector<Frame> got = pullUntil(u.get(), bytes(*ctx), [](const std::vector<Frame>& f) {
    return f.size() >= 2 && f.back().info.kind == 0 && f[f.size() - 2].info.kind == 2;
  });
  std::vector<int> speechFrames;
  for (const Frame& f : got) {
    if (f.info.kind == 1) speechFrames.push_back(f.info.driver_frame);
  }
  EXPECT_EQ(speechFrames, (std::vector<int>{1, 2, 4, 5})) << "frame 3 cannot be pasted";
  char text[160];
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, nullptr), -1);
  EXPECT_STREQ(text, "ep=fake paste: paste: the paste matrix holds a value that is not finite");
  EXPECT_STREQ(zo_utt_last_error(), text);
}

// A driver frame that cannot be decoded fails the cursor for good: every frame after
// it is reported, at the pace of a 2 ms slice, and destruction still joins every thread.
TEST_P(Ring, ADecodeErrorOfTheCursorIsReportedAndPaced) {
  BundlePlan p = sessionPlan();
  p.driverVideo = false;
  p.frameDir = true;
  SessionBundle broken(p);
  writeFile(broken.dir() + "/target_frames/frame_000004.jpg", std::string("not a picture"));
  Ctx ctx = openContext(broken.dir());
  Utt u = open(*ctx, broken.dir());
  int64_t count = 0;
  const std::vector<Frame> got = pullUntil(u.get(), bytes(*ctx), [&](const std::vector<Frame>&) {
    return zo_utt_render_status(u.get(), nullptr, 0, &count) == -1;
  });
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].info.driver_frame, static_cast<int>(i));
  EXPECT_LE(got.size(), 4u);
  char text[256];
  zo_utt_render_status(u.get(), text, sizeof text, &count);
  EXPECT_EQ(std::string(text).rfind("ep=fake paste: ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("frame_000004.jpg"), std::string::npos) << text;
  const int64_t start = count;
  const double ms = sleepMs(200);
  zo_utt_render_status(u.get(), nullptr, 0, &count);
  EXPECT_LT(count - start, 2 * ms) << "a failing frame is retried once per 2 ms slice";
  EXPECT_EQ(zo_utt_frames_available(u.get()), 0);
}

// Idle frames keep a streamed warp prior in step with the driver frames shown: the
// prior's cursor stands after the last idle frame made.
TEST_P(Ring, IdleFramesWalkAStreamedPrior) {
  BundlePlan p = sessionPlan();
  p.rawPrior = false;
  p.streamedPrior = true;
  p.priorKey = true;
  const SessionBundle streamed(p);
  Ctx ctx = openContext(streamed.dir());
  ASSERT_TRUE(ctx);
  ASSERT_FALSE(ctx->identity.priorPath().empty());
  {
    Utt u = open(*ctx, streamed.dir());
    ASSERT_TRUE(u);
    const std::vector<Frame> got = pullFrames(u.get(), bytes(*ctx), 13);
    ASSERT_EQ(got.back().info.driver_frame, 12 % p.nt);
    // The fourteenth idle frame, on driver frame 3, is made and waits in the ring.
    ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  }
  EXPECT_EQ(ctx->identity.prior()->position(), 4);
}

INSTANTIATE_TEST_SUITE_P(Paste, Ring, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Pipeline" : "Inline"; });

// The teeth stage's hand-off to the paste thread: at most two jobs queued, the
// producer waiting for room; a job of an older generation is dropped at once.
TEST(RingPushPaste, HoldsAtMostTwoJobsAndDropsStaleOnes) {
  ScopedEnv pipeline("ZO_UTT_PIPELINE_PASTE", "1");
  EngineScript script;
  script.frames = sessionBundle().plan.nt;
  setEngineScript(script);
  Ctx ctx = openContext(sessionBundle().dir());
  FakeSession fake;
  const std::string dir = sessionBundle().dir();
  Utt u = fake.open(*ctx, quietOpts(dir));
  ASSERT_TRUE(u);
  ASSERT_TRUE(waitFor([&] { return zo_utt_frames_available(u.get()) == 1; }));
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lk(u->mu);
    gen = u->generation;
  }
  std::atomic<int> pushed{0};
  // Left early, the test lets the stage out: its jobs turn stale and are dropped.
  JoinedThread stage(
      [&] {
        for (int i = 0; i < 12; ++i) {
          u->pushPaste(nullptr, utt::FrameTag{utt::kIdle, i % 10, -1, {}, 0}, gen, 0);
          ++pushed;
        }
      },
      [&] { zo_utt_interrupt(u.get()); });
  // The ring fills to 8, the paste thread holds one job, two wait: the stage blocks.
  constexpr int kTaken = 7 + 1 + 2;
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(u->mu);
    return u->ring.fill() == 8 && u->pasteQueue.size() == 2 && pushed.load() == kTaken;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(pushed.load(), kTaken) << "the stage went on with the queue full";
  // Nothing moves until the host pulls, so a job of another generation pushed now
  // must come back at once without a place in the full queue, not wait for room.
  std::atomic<bool> staleBack{false};
  {
    JoinedThread stale(
        [&] {
          u->pushPaste(nullptr, utt::FrameTag{utt::kIdle, 0, -1, {}, 0}, gen + 1, 0);
          staleBack = true;
        },
        [&] { zo_utt_interrupt(u.get()); });
    ASSERT_TRUE(waitFor([&] { return staleBack.load(); })) << "a job of another generation waited for room";
    stale.join();
    std::lock_guard<std::mutex> lk(u->mu);
    EXPECT_EQ(u->pasteQueue.size(), 2u);
    for (const utt::PasteJob& job : u->pasteQueue) EXPECT_EQ(job.generation, gen) << "a stale job was queued";
  }
  const std::vector<Frame> got = pullFrames(u.get(), static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3), 12);
  stage.join();
  EXPECT_EQ(pushed.load(), 12);
}

}  // namespace
}  // namespace zo::test
