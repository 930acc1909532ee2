// The soak: a bounded random host drives sessions on the a2x engine and the probe
// directors, pushing, ending, interrupting and pulling at random rates, with the
// paste inline and on its thread in turn. Sequence numbers have no gaps but the
// frames an interruption dropped, frames keep coming, resident memory stays flat,
// and every session thread is joined at destroy.
//
// ZO_UTT_SOAK_SECONDS sets the length (default 30 s; 10 s under a sanitizer or an
// emulator; `make soak` runs 600 s), ZO_UTT_SOAK_SEED the random seed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "session/session_fixture.h"

namespace zo::test {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

double soakSeconds() {
  if (const char* v = std::getenv("ZO_UTT_SOAK_SECONDS")) return std::atof(v);
  return kSanitized || underEmulation() ? 10 : 30;
}

uint32_t soakSeed() {
  if (const char* v = std::getenv("ZO_UTT_SOAK_SEED")) return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  return static_cast<uint32_t>(Clock::now().time_since_epoch().count());
}

// Resident memory once the allocator has handed its free pages back.
size_t residentBytes() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The host's view of the frames: what it may see, and what it must.
class FrameChecks {
 public:
  explicit FrameChecks(int nt) : nt_(nt) {}
  void interrupted() { interrupted_ = true; }
  void check(const zo_utt_frame_info& f) {
    ASSERT_GE(f.kind, 0);
    ASSERT_LE(f.kind, 2);
    ASSERT_GE(f.driver_frame, 0);
    ASSERT_LT(f.driver_frame, nt_);
    if (f.kind != 1) {
      ASSERT_EQ(f.onset, -1);
    }
    if (any_) {
      if (interrupted_) {
        ASSERT_GT(f.seq, lastSeq_) << "sequence numbers went back";
      } else {
        ASSERT_EQ(f.seq, lastSeq_ + 1) << "a gap without an interruption";
        if (f.kind == 1 && f.onset > 0) {
          ASSERT_EQ(f.onset, lastOnset_ + 1) << "a speech frame went missing";
        }
      }
    }
    any_ = true;
    interrupted_ = false;
    lastSeq_ = f.seq;
    lastOnset_ = f.kind == 1 ? f.onset : -1;
    ++frames_;
    speech_ += f.kind == 1;
  }
  uint64_t frames() const { return frames_; }
  uint64_t speech() const { return speech_; }

 private:
  int nt_;
  bool any_ = false, interrupted_ = false;
  uint64_t lastSeq_ = 0;
  int32_t lastOnset_ = -1;
  uint64_t frames_ = 0, speech_ = 0;
};

// One session driven at random until `until`.
void drive(zo_ctx* ctx, const std::string& motionDir, Clock::time_point until, std::mt19937& rng, FrameChecks& checks) {
  Utt u(zo_utt_open(ctx, motionDir.c_str()), destroySession);
  ASSERT_TRUE(u) << zo_utt_last_error();
  ASSERT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
  const size_t bytes = static_cast<size_t>(zo_width(ctx) * zo_height(ctx) * 3);
  std::vector<uint8_t> buf(bytes);
  const std::vector<int16_t> pcm = speech(50);
  std::uniform_int_distribution<int> action(0, 99), chunk(0, 3200), pause(0, 12);
  auto lastFrame = Clock::now();
  while (Clock::now() < until) {
    const int a = action(rng);
    if (a < 30) {
      const int n = chunk(rng);
      ASSERT_EQ(zo_utt_push_audio(u.get(), pcm.data() + (pcm.size() - static_cast<size_t>(n)), n), 1);
    } else if (a < 34) {
      zo_utt_end_utterance(u.get());
    } else if (a < 36) {
      zo_utt_interrupt(u.get());
      checks.interrupted();
    } else if (a < 38) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng) * 10));  // the host lags: the ring fills
    } else {
      zo_utt_frame_info info{};
      if (zo_utt_pull_frame(u.get(), buf.data(), buf.size(), &info) == 1) {
        checks.check(info);
        if (::testing::Test::HasFatalFailure()) return;
        lastFrame = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
    ASSERT_LT(Clock::now() - lastFrame, std::chrono::duration<double>(kHangGuardSeconds))
        << "no frame for " << kHangGuardSeconds << " s: the session stalled";
    if (a == 99) {
      zo_utt_stats st{};
      zo_utt_get_stats(u.get(), &st);
      ASSERT_GE(st.state, 0);
      ASSERT_LE(st.state, 3);
    }
  }
  EXPECT_EQ(zo_utt_render_status(u.get(), nullptr, 0, nullptr), 0) << zo_utt_last_error();
}

TEST(Soak, RandomHostOverSessionsInTurn) {
  // One allocator arena: what the threads of successive sessions leave free in
  // arenas of their own would otherwise read as growth.
  mallopt(M_ARENA_MAX, 1);
  const SessionBundle& bundle = engineBundle();
  ScopedEnv w2v("W2V_ONNX", motionA2xEncoderPath(bundle.plan.motionA2x, bundle.dir()).c_str());
  Ctx ctx = openContext(bundle.dir(), "probe");
  const std::string motionDir = bundle.dir() + "/" + bundle.plan.motionA2x.dir;
  const uint32_t seed = soakSeed();
  std::mt19937 rng(seed);
  const double seconds = soakSeconds();
  std::printf("[soak] %.0f s, seed %u (ZO_UTT_SOAK_SEED)\n", seconds, seed);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Sessions of about 5 s each, the paste inline and on its thread in turn.
  const auto span = std::chrono::milliseconds(5000);
  std::optional<ThreadCensus> base;
  size_t baseResident = 0, peakResident = 0;
  FrameChecks checks(bundle.plan.nt);
  for (int round = 0; Clock::now() < end || round < 2; ++round) {
    {
      ScopedEnv pipeline("ZO_UTT_PIPELINE_PASTE", round % 2 == 0 ? "1" : "0");
      checks = FrameChecks(bundle.plan.nt);
      drive(ctx.get(), motionDir, std::min(end, Clock::now() + span), rng, checks);
      if (HasFatalFailure()) return;
    }
    // The first session leaves what lives with the process (the shared encoder), the
    // first of each paste mode what the allocator keeps for it: the census is taken
    // after it (its joined threads still leaving are not counted when they have left).
    if (round == 0) base.emplace();
    SCOPED_TRACE("threads left after session " + std::to_string(round));
    expectThreadsAdded(*base, 0);
    if (round < 2) {
      baseResident = std::max(baseResident, residentBytes());
    } else {
      peakResident = std::max(peakResident, residentBytes());
    }
    std::printf("[soak] round %d: %llu frames, %llu speech, resident %.1f MiB\n", round,
                static_cast<unsigned long long>(checks.frames()), static_cast<unsigned long long>(checks.speech()),
                static_cast<double>(residentBytes()) / (1 << 20));
  }
  if (!kSanitized) {
    EXPECT_LT(peakResident, baseResident + (size_t{16} << 20)) << "resident memory grew";
  }
}

}  // namespace
}  // namespace zo::test
