// Call orders on one context between the host's frame calls and a session's
// creation: each order is made to happen by holding one caller at a point the
// context reports (frame/zo_capi_events.h) until the other has arrived where the
// order needs it, on the probe director (onnxruntime) and the motion-pipeline engine.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/zo_capi_ctx.h"
#include "frame/zo_capi_events.h"
#include "session/session_fixture.h"

namespace zo::test {
namespace {

using capi::ContextEvent;

// What has happened so far: the watched context's events and the test's own steps.
struct MeetingState {
  std::map<ContextEvent, int> events;
  std::map<std::string, int> steps;
  int event(ContextEvent e) const {
    const auto it = events.find(e);
    return it == events.end() ? 0 : it->second;
  }
  int step(const std::string& s) const {
    const auto it = steps.find(s);
    return it == steps.end() ? 0 : it->second;
  }
};

// The events of one context while it lives: a thread that reaches one counts it and
// then runs onEvent there, which may hold it until the others reach a state.
class Meeting {
 public:
  explicit Meeting(const zo_ctx& ctx) : ctx_(ctx) {
    current() = this;
    capi::observeContextsForTest(&Meeting::observe);
  }
  ~Meeting() {
    capi::observeContextsForTest(nullptr);
    current() = nullptr;
  }
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  // Set before any thread that may reach an event starts: (event, its count so far).
  std::function<void(ContextEvent, int)> onEvent;

  void reach(const std::string& step) {
    {
      const std::lock_guard<std::mutex> lk(mu_);
      ++state_.steps[step];
    }
    cv_.notify_all();
  }
  MeetingState state() {
    const std::lock_guard<std::mutex> lk(mu_);
    return state_;
  }
  // Waits until pred holds; false once abandoned or when only a hang could keep it
  // from holding (noted: missed() then says so).
  bool waitUntil(const std::function<bool(const MeetingState&)>& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    const bool met = cv_.wait_for(lk, std::chrono::duration<double>(kHangGuardSeconds),
                                  [&] { return abandoned_ || pred(state_); });
    if (!met || abandoned_) missed_ = true;
    return met && !abandoned_;
  }
  // Lets every held thread go (a test that failed early).
  void abandon() {
    {
      const std::lock_guard<std::mutex> lk(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
  }
  bool missed() {
    const std::lock_guard<std::mutex> lk(mu_);
    return missed_;
  }

 private:
  static Meeting*& current() {
    static Meeting* meeting = nullptr;
    return meeting;
  }
  static void observe(ContextEvent event, const zo_ctx& ctx) {
    Meeting* m = current();
    if (m == nullptr || &ctx != &m->ctx_) return;
    int nth = 0;
    {
      const std::lock_guard<std::mutex> lk(m->mu_);
      nth = ++m->state_.events[event];
    }
    m->cv_.notify_all();
    if (m->onEvent) m->onEvent(event, nth);
  }

  const zo_ctx& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  MeetingState state_;
  bool abandoned_ = false, missed_ = false;
};

class CallOrders : public ::testing::Test {
 protected:
  std::string pipelineDir() const { return bundle.dir() + "/" + bundle.plan.motionPipeline.dir; }
  size_t cropFloats() const {
    const auto side = static_cast<size_t>(zo_crop(ctx.get()));
    return 3 * side * side;
  }
  size_t frameBytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }

  // The crop of si from the target keypoints of si + 1, as a context renders it alone.
  std::vector<float> renderedAlone(zo_ctx* on, int si) {
    const Keypoints kp = bundle.target(si + 1);
    const float* crop = zo_render_kp_crop(on, si, kp.data(), kp.data());
    EXPECT_NE(crop, nullptr) << zo_last_error();
    return crop ? std::vector<float>(crop, crop + cropFloats()) : std::vector<float>{};
  }
  // renderedAlone on a context of its own.
  std::vector<float> reference(int si) {
    Ctx own = openContext(bundle.dir(), "probe");
    return own ? renderedAlone(own.get(), si) : std::vector<float>{};
  }

  // A session that speaks `frames` frames of one utterance and is destroyed once two
  // idle frames follow them.
  void speakAndClose(int frames) {
    const std::string dir = pipelineDir();
    const zo_utt_opts o = quietOpts(dir);
    Utt u(zo_utt_create(ctx.get(), &o), zo_utt_destroy);
    ASSERT_TRUE(u) << zo_utt_last_error();
    ASSERT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
    const std::vector<int16_t> pcm = speech(frames);
    ASSERT_EQ(zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
    zo_utt_end_utterance(u.get());
    const std::vector<Frame> got = pullUntil(u.get(), frameBytes(), [frames](const std::vector<Frame>& f) {
      int spoken = 0;
      for (const Frame& x : f) spoken += x.info.kind == 1;
      return spoken == frames && f.size() >= 2 && f[f.size() - 1].info.kind == 0 && f[f.size() - 2].info.kind == 0;
    });
    int spoken = 0;
    for (const Frame& x : got) spoken += x.info.kind == 1;
    EXPECT_EQ(spoken, frames) << show(rows(got));
  }

  const SessionBundle& bundle = engineBundle();
  Ctx ctx = openContext(bundle.dir(), "probe");
};

// zo_paste_last pastes the crop of the host's last render, also after sessions whose
// renders on the same director overwrote the director's output in between.
TEST_F(CallOrders, PasteLastAfterASessionPastesTheHostsLastCrop) {
  ASSERT_TRUE(ctx);
  constexpr int kSi = 1;
  const size_t bytes = frameBytes();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Keypoints kp = bundle.target(3 + round);
    const float* crop = zo_render_kp_crop(ctx.get(), kSi, kp.data(), kp.data());
    ASSERT_NE(crop, nullptr) << zo_last_error();
    const std::vector<float> rendered(crop, crop + cropFloats());
    const uint8_t* before = zo_paste_last(ctx.get(), kSi);
    ASSERT_NE(before, nullptr) << zo_last_error();
    const std::vector<uint8_t> want(before, before + bytes);
    // Two sessions after one render: the second keeps what the first kept.
    for (int session = 0; session < 2; ++session) speakAndClose(4);
    EXPECT_NE(std::memcmp(crop, rendered.data(), rendered.size() * sizeof(float)), 0)
        << "the sessions never rendered over the director's output: the test shows nothing";
    const uint8_t* after = zo_paste_last(ctx.get(), kSi);
    ASSERT_NE(after, nullptr) << zo_last_error();
    size_t differing = 0;
    for (size_t i = 0; i < bytes; ++i) differing += after[i] != want[i];
    EXPECT_EQ(differing, 0u) << "of " << bytes << " bytes";
  }
}

// Two first renders on a fresh context, really overlapping: one builds the director
// while the other meets the build and waits for it, let go at once; the builder takes
// its turn on the director before the other is let into it, and renders only once the
// other has come back refused, since the director renders one call at a time. The
// director is built once, and a later render on it renders.
TEST_F(CallOrders, TwoFirstRendersBuildTheDirectorOnce) {
  const std::vector<float> want[2] = {reference(1), reference(2)};
  Ctx fresh = openContext(bundle.dir(), "probe");
  ASSERT_TRUE(fresh);
  Meeting m(*fresh);
  std::thread::id builder;
  m.onEvent = [&](ContextEvent e, int nth) {
    if (e == ContextEvent::directorBuilds && nth == 1) {
      builder = std::this_thread::get_id();
      m.waitUntil([](const MeetingState& s) {
        return s.event(ContextEvent::directorBuildMet) >= 1 || s.event(ContextEvent::directorBuilds) >= 2;
      });
    }
    if (e == ContextEvent::directorRenders && nth == 1) {
      m.waitUntil([](const MeetingState& s) { return s.step("rendered") >= 1; });
    }
  };
  std::latch start(2);
  std::vector<float> got[2];
  std::string text[2];
  std::thread::id ids[2];
  auto render = [&](int i) {
    ids[i] = std::this_thread::get_id();
    start.arrive_and_wait();
    const Keypoints kp = bundle.target(2 + i);
    const float* crop = zo_render_kp_crop(fresh.get(), 1 + i, kp.data(), kp.data());
    if (crop) got[i].assign(crop, crop + cropFloats());
    text[i] = zo_last_error();
    m.reach("rendered");
  };
  JoinedThread first([&] { render(0); }, [&] { m.abandon(); });
  JoinedThread second([&] { render(1); }, [&] { m.abandon(); });
  first.join();
  second.join();
  const MeetingState s = m.state();
  EXPECT_EQ(s.event(ContextEvent::directorBuilds), 1);
  EXPECT_EQ(s.event(ContextEvent::directorBuildMet), 1);
  EXPECT_EQ(s.event(ContextEvent::directorRenders), 1);
  EXPECT_FALSE(m.missed());
  const int built = ids[0] == builder ? 0 : 1;
  EXPECT_EQ(ids[built], builder);
  EXPECT_EQ(got[built], want[built]) << text[built];
  EXPECT_TRUE(got[1 - built].empty());
  EXPECT_EQ(text[1 - built],
            "zo_render_kp_crop: another thread is rendering on this context, whose director renders one call at a "
            "time");
  EXPECT_EQ(renderedAlone(fresh.get(), 2 - built), want[1 - built]) << "the refused call left the director busy";
}

// A render that meets another on the context is refused in the name of the function
// called, each of the four that render: a zo_render_kp_crop on another thread is held
// at its turn on the director until the call has come back. The held render then
// renders, so the refused call took nothing of its turn.
TEST_F(CallOrders, ARenderThatMeetsAnotherIsRefusedInTheNameOfTheFunctionCalled) {
  ASSERT_TRUE(ctx);
  ASSERT_FALSE(renderedAlone(ctx.get(), 0).empty()) << "the director is built before the renders meet";
  const Keypoints kp = bundle.target(2);
  std::vector<uint8_t> rgba(frameBytes() / 3 * 4);
  struct Case {
    const char* fn;
    std::function<bool()> call;  // true when it rendered
  };
  const std::vector<Case> cases = {
      {"zo_render_kp_crop", [&] { return zo_render_kp_crop(ctx.get(), 1, kp.data(), kp.data()) != nullptr; }},
      {"zo_render_drive_crop", [&] { return zo_render_drive_crop(ctx.get(), 1) != nullptr; }},
      {"zo_render_kp_rgba",
       [&] { return zo_render_kp_rgba(ctx.get(), 1, kp.data(), kp.data(), rgba.data(), rgba.size()) == 1; }},
      {"zo_render_drive_rgba", [&] { return zo_render_drive_rgba(ctx.get(), 1, rgba.data(), rgba.size()) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    Meeting m(*ctx);
    m.onEvent = [&](ContextEvent e, int nth) {
      if (e == ContextEvent::directorRenders && nth == 1)
        m.waitUntil([](const MeetingState& s) { return s.step("refused") >= 1; });
    };
    std::string held;
    JoinedThread holder(
        [&] {
          const Keypoints other = bundle.target(3);
          held = zo_render_kp_crop(ctx.get(), 2, other.data(), other.data()) ? "rendered" : zo_last_error();
        },
        [&] { m.abandon(); });
    ASSERT_TRUE(m.waitUntil([](const MeetingState& s) { return s.event(ContextEvent::directorRenders) >= 1; }));
    // Twice: a refused call leaves the turn with the render that holds it.
    std::string text[2];
    bool rendered[2];
    for (int i = 0; i < 2; ++i) {
      rendered[i] = c.call();
      text[i] = zo_last_error();
    }
    m.reach("refused");
    holder.join();
    const std::string refused =
        std::string(c.fn) + ": another thread is rendering on this context, whose director renders one call at a time";
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(rendered[i]) << "call " << i;
      EXPECT_EQ(text[i], refused) << "call " << i;
    }
    EXPECT_EQ(held, "rendered");
    EXPECT_EQ(m.state().event(ContextEvent::directorRenders), 1);
    EXPECT_FALSE(m.missed());
  }
}

// A host's render admitted before a session's creation: the creation waits for it
// to end before the session exists (its warm-up renders on the same director), and
// the render renders. (Its crop is the host's until the next render on the context,
// which the warm-up is: the test keeps no more than whether it came.)
TEST_F(CallOrders, ASessionStartsOnlyOnceTheFrameCallInFlightHasEnded) {
  ASSERT_TRUE(ctx);
  ASSERT_FALSE(renderedAlone(ctx.get(), 0).empty()) << "the director is built before the race";
  Meeting m(*ctx);
  m.onEvent = [&](ContextEvent e, int) {
    if (e == ContextEvent::callAdmitted) {
      m.waitUntil([](const MeetingState& s) {
        return s.event(ContextEvent::markWaitsForCalls) >= 1 || s.step("created") >= 1;
      });
    }
  };
  std::string rendered;
  JoinedThread host(
      [&] {
        const Keypoints kp = bundle.target(3);
        rendered = zo_render_kp_crop(ctx.get(), 2, kp.data(), kp.data()) ? "a crop" : zo_last_error();
        m.reach("rendered");
      },
      [&] { m.abandon(); });
  ASSERT_TRUE(m.waitUntil([](const MeetingState& s) { return s.event(ContextEvent::callAdmitted) >= 1; }));
  const std::string dir = pipelineDir();
  const zo_utt_opts o = quietOpts(dir);
  Utt u(zo_utt_create(ctx.get(), &o), zo_utt_destroy);
  int callsInFlight = -1;
  {
    const std::lock_guard<std::mutex> lk(ctx->useMu);
    callsInFlight = ctx->callsInFlight;
  }
  m.reach("created");
  host.join();
  ASSERT_TRUE(u) << zo_utt_last_error();
  EXPECT_EQ(callsInFlight, 0) << "the session started under the host's render";
  EXPECT_EQ(m.state().event(ContextEvent::markWaitsForCalls), 1);
  EXPECT_FALSE(m.missed());
  EXPECT_EQ(rendered, "a crop");
  EXPECT_EQ(waitReady(u.get()), 1) << zo_utt_last_error();
}

// A creation refused on its options never holds the context: the host's calls made
// while it reads them (held inside the read) render and read frames, and no session
// mark is held meanwhile.
TEST_F(CallOrders, ACreateRefusedOnItsOptionsNeverMakesAFrameCallRefuse) {
  ASSERT_TRUE(ctx);
  const std::vector<float> want = reference(1);
  ASSERT_FALSE(renderedAlone(ctx.get(), 0).empty());
  Meeting m(*ctx);
  int32_t marksWhileRead = -1;
  m.onEvent = [&](ContextEvent e, int) {
    if (e == ContextEvent::sessionOptions) {
      {
        const std::lock_guard<std::mutex> lk(ctx->useMu);
        marksWhileRead = ctx->sessions;
      }
      m.waitUntil([](const MeetingState& s) { return s.step("host called") >= 1; });
    }
  };
  const std::string noDir;
  std::string created;
  JoinedThread creator(
      [&] {
        const zo_utt_opts o = quietOpts(noDir);
        Utt u(zo_utt_create(ctx.get(), &o), zo_utt_destroy);
        created = u ? "a session" : zo_utt_last_error();
      },
      [&] { m.abandon(); });
  ASSERT_TRUE(m.waitUntil([](const MeetingState& s) { return s.event(ContextEvent::sessionOptions) >= 1; }));
  const std::vector<float> got = renderedAlone(ctx.get(), 1);
  const std::string rendered = zo_last_error();
  const uint8_t* bare = zo_target_frame(ctx.get(), 1);
  const std::string read = zo_last_error();
  m.reach("host called");
  creator.join();
  EXPECT_EQ(got, want) << rendered;
  EXPECT_NE(bare, nullptr) << read;
  EXPECT_EQ(created, "zo_utt_create: opts.motion_dir required");
  EXPECT_EQ(marksWhileRead, 0);
  EXPECT_FALSE(m.missed());
}

// A creation refused on its options builds nothing: a fresh context keeps no
// director, and one whose director cannot be built hears about the options.
TEST_F(CallOrders, ACreateRefusedOnItsOptionsBuildsNoDirector) {
  for (const char* key : {"probe", "absent"}) {
    SCOPED_TRACE(key);
    Ctx fresh = openContext(bundle.dir(), key);
    ASSERT_TRUE(fresh);
    Meeting m(*fresh);
    const std::string noDir;
    const zo_utt_opts o = quietOpts(noDir);
    EXPECT_EQ(zo_utt_create(fresh.get(), &o), nullptr);
    EXPECT_STREQ(zo_utt_last_error(), "zo_utt_create: opts.motion_dir required");
    EXPECT_EQ(m.state().event(ContextEvent::directorBuilds), 0);
    EXPECT_EQ(fresh->renderer, nullptr);
  }
}

}  // namespace
}  // namespace zo::test
