// The session's teeth stage: a borrow attached from a synthetic bundle's teeth
// members (loaded and decoded as a host does) composes every speech and ramp frame,
// inline on the scheduler's thread and on its own thread alike; a frame the pass
// skips trips the stage, which the stage statistics and the render status both
// report; attaching again while frames flow brings them back and never races the
// stage or frees a borrow it still uses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "session/session_fixture.h"
#include "support/bundle_teeth.h"
#include "zo/zo_bankdec.hpp"
#include "zo/zo_pool.hpp"
#include "zo/zo_utt_zizidav.h"
#include "zo/zo_zizidav_members.hpp"

namespace zo::test {
namespace {

constexpr int kTeethStageNt = 10;
constexpr int kCrop = 128;  // the corpus geometries' centroids lie apart by more than the ambiguity margin
constexpr int kEmptyRow = 7;  // the driver frame whose mouth lies off the canvas, where asked

// Ten source frames and twelve donors on a 128 canvas. The pad of 8 takes the
// scripted engine's deltas, which move the mouth by up to 6.4 pixels.
BundlePlan teethSessionPlan() {
  BundlePlan p = sessionPlan();
  p.crop = kCrop;
  p.width = 160;
  p.height = 128;
  p.teeth = true;
  p.teethPlan.donors = 12;
  p.teethPlan.stamp = {kCrop, kCrop, 56, 72, 16, 12, 8, 4, 10, 2, 14, 2};
  return p;
}

const SessionBundle& teethBundle() {
  static const SessionBundle b(teethSessionPlan());
  return b;
}

// A motion directory whose target keypoints put the mouth on the canonical centre,
// except on kEmptyRow when asked.
struct MotionDir {
  explicit MotionDir(bool emptyRow) {
    const TeethPlan& t = teethBundle().plan.teethPlan;
    for (int i = 0; i < kTeethStageNt; ++i) {
      std::array<float, 63> kp = teethMouthKeypoints(t, 0, 0);
      if (emptyRow && i == kEmptyRow) kp.fill(5.0f);  // every landmark far off the canvas
      target.insert(target.end(), kp.begin(), kp.end());
    }
    std::ofstream(tmp.file("xs_target.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(target.data()), static_cast<std::streamsize>(target.size() * 4));
  }
  TempDir tmp;
  std::vector<float> target;
};

// The attach inputs as a host gets them: the members loaded and checked, the bank
// track decoded into donor order.
struct TeethInputs {
  TeethInputs() : m(loadZizidavMembers(teethBundle().dir())) {
    std::ifstream f(m.bank_track_path, std::ios::binary);
    const std::string track((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bank = tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), static_cast<int64_t>(track.size()),
                                    m.n_donors, m.band_h, m.band_w, m.track_order);
    stamp = m.stamp.fields();
  }
  int attach(zo_utt* u, char* err = nullptr, int errlen = 0) const {
    return zo_utt_zizidav_attach(u, bank.data(), m.n_donors, m.cent.data(), m.c_canon.data(), m.aperture.data(),
                                 stamp.data(), m.head_pt.data(), static_cast<int>(m.head_pt.size()), m.head_json.c_str(),
                                 m.manifest_json.c_str(), err, errlen);
  }
  ZizidavAttachInputs m;
  std::vector<uint8_t> bank;
  std::array<int32_t, 12> stamp{};
};

const TeethInputs& teethInputs() {
  static const TeethInputs* in = new TeethInputs();
  return *in;
}

struct Stats {
  int state = 0;
  uint64_t composed = 0, skipped = 0;
  std::string reason;
};
Stats stats(zo_utt* u) {
  Stats s;
  char reason[256];
  s.state = zo_utt_zizidav_stats(u, &s.composed, &s.skipped, reason, sizeof reason);
  s.reason = reason;
  return s;
}

bool isIdle(const Frame& f) { return f.info.kind == utt::kIdle; }

// Frames up to and including the first idle frame after n frames that are not.
std::vector<Frame> pullUtterance(zo_utt* u, size_t bytes, size_t n) {
  return pullUntil(u, bytes, [n](const std::vector<Frame>& got) {
    size_t busy = 0;
    for (const Frame& f : got) busy += isIdle(f) ? 0 : 1;
    return busy >= n && !got.empty() && isIdle(got.back());
  });
}

std::vector<Frame> notIdle(const std::vector<Frame>& frames) {
  std::vector<Frame> out;
  for (const Frame& f : frames)
    if (!isIdle(f)) out.push_back(f);
  return out;
}

// Every case runs with the stage inline (paste inline) and staged (paste thread).
class TeethStage : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { script(motion); }
  void TearDown() override { setEngineScript(EngineScript{}); }
  static void script(const MotionDir& dir) {
    EngineScript s;
    s.frames = kTeethStageNt;
    s.target = dir.target;
    setEngineScript(s);
  }
  Utt open(const MotionDir& dir) {
    const std::string path = dir.tmp.path();
    Utt u = fake.open(*ctx, quietOpts(path));
    EXPECT_EQ(waitReady(u.get()), 1);
    return u;
  }
  // Speech of n frames, ended: n speech frames and the 6-frame end ramp follow.
  static void speak(zo_utt* u, int n) {
    const std::vector<int16_t> pcm = speech(n);
    ASSERT_EQ(zo_utt_push_audio(u, pcm.data(), static_cast<int>(pcm.size())), 1);
    zo_utt_end_utterance(u);
  }
  size_t bytes() const { return static_cast<size_t>(zo_width(ctx.get()) * zo_height(ctx.get()) * 3); }
  // The speech and ramp frames of one utterance of 10 frames with a borrow attached
  // (or not), checking the composed count along the way.
  std::vector<Frame> utterance(bool attach) {
    Utt u = open(motion);
    if (attach) {
      StderrCapture quiet;  // the borrow names its delivery mask
      EXPECT_EQ(teethInputs().attach(u.get()), 0);
    }
    speak(u.get(), 10);
    std::vector<Frame> got = pullUtterance(u.get(), bytes(), 16);
    if (attach) {
      EXPECT_EQ(stats(u.get()).composed, 16u);
      EXPECT_EQ(stats(u.get()).state, 1);
    }
    return notIdle(got);
  }

  // Arms a hold in the director: the speech render of driver frame `frame` stops at
  // `gate` (once the test has set `armed`, after the warm-up).
  void holdSpeechRender(int frame, Gate& gate, std::atomic<bool>& armed) {
    fake.director->failWhen = [frame, &gate, &armed](const RenderCall& c) {
      if (armed && c.si[0] == frame && c.xd[0] != c.xs[0]) gate.hold();
      return std::string();
    };
  }
  // A session over dir with a borrow attached, speaking 10 frames, whose speech render
  // of driver frame `frame` stops at `gate` (the caller opens it from an OnExit).
  Utt speakingUntilRender(const MotionDir& dir, int frame, Gate& gate, std::atomic<bool>& armed) {
    holdSpeechRender(frame, gate, armed);
    Utt u = open(dir);
    attachQuietly(u.get());
    armed = true;
    speak(u.get(), 10);
    return u;
  }
  // The session of speakingUntilRender over the motion directory whose frame 7 has
  // an empty mouth, stopped at the speech render of frame 8 (so the stage holds the
  // crop of frame 7); its gate opens before the session is destroyed.
  struct HeldAfterAnEmptyMouth {
    MotionDir dir{true};
    Gate gate;
    std::atomic<bool> armed{false};
    Utt u{nullptr, destroySession};
    OnExit letGo{[this] { gate.open(); }};
  };
  void speakToTheHold(HeldAfterAnEmptyMouth& held) {
    script(held.dir);
    held.u = speakingUntilRender(held.dir, kEmptyRow + 1, held.gate, held.armed);
  }
  // Pulls what comes until the scheduler stops at `gate`, and then, staged, until the
  // stage thread has done every job it was given: the crop before the held render is
  // the one the stage holds.
  void pullToHold(zo_utt* u, Gate& gate, std::vector<Frame>& got) {
    ASSERT_TRUE(waitFor([&] {
      pullAvailable(u, bytes(), got);
      return gate.arrived(0);
    }));
    ASSERT_TRUE(waitFor([&] {
      pullAvailable(u, bytes(), got);
      std::lock_guard<std::mutex> lk(u->mu);
      return u->teeth.queue.empty() && !u->teeth.busy;
    }));
  }
  // Pulls, once no frame is on its way to the ring any more (staged: queued for or in
  // the stage thread or the paste thread; jobs a tripped stage keeps for the next
  // attach are not on their way), what waits there.
  void pullInFlight(zo_utt* u, std::vector<Frame>& got) {
    ASSERT_TRUE(waitFor([&] {
      pullAvailable(u, bytes(), got);
      std::lock_guard<std::mutex> lk(u->mu);
      return (u->teeth.queue.empty() || u->teeth.tripped) && !u->teeth.busy && u->pasteQueue.empty() &&
             u->pasting == 0;
    }));
    pullAvailable(u, bytes(), got);
  }
  // Speech frames 0 to 3 pulled while the stage holds frame 4 and the scheduler
  // renders frame 5, then zo_utt_interrupt: the interrupt ramp and, after it, a whole
  // utterance. The speech and ramp frames the host gets, pixels and all.
  std::vector<Frame> acrossAnInterruption() {
    Gate gate;
    std::atomic<bool> armed{false};
    Utt u = speakingUntilRender(motion, 5, gate, armed);
    const OnExit letGo([&] { gate.open(); });
    std::vector<Frame> got;
    pullToHold(u.get(), gate, got);
    pullInFlight(u.get(), got);
    zo_utt_interrupt(u.get());
    gate.open();
    std::vector<Frame> ramp = pullUtterance(u.get(), bytes(), 4);
    got.insert(got.end(), ramp.begin(), ramp.end());
    speak(u.get(), 10);
    std::vector<Frame> next = pullUtterance(u.get(), bytes(), 16);
    got.insert(got.end(), next.begin(), next.end());
    const Stats after = stats(u.get());
    EXPECT_EQ(after.state, 1) << after.reason;
    EXPECT_EQ(after.composed, 24u) << "speech frames 0 to 3, the ramp, the next utterance: the dropped crop is not";
    uint64_t synthFrames = 0;
    EXPECT_EQ(zo_utt_zizidav_synth_w(u.get(), nullptr, nullptr, &synthFrames), 1);
    EXPECT_EQ(synthFrames, 25u) << "the pass also synthesised the crop the interruption dropped";
    return notIdle(got);
  }
  // Waits until nothing is on its way to the ring (queued for or in the stage thread or
  // the paste thread) and `fill` frames wait there.
  static bool settled(zo_utt* u, uint64_t fill) {
    return waitFor([&] {
      std::lock_guard<std::mutex> lk(u->mu);
      return u->ring.fill() == fill && u->pasteQueue.empty() && u->pasting == 0 && u->teeth.queue.empty() &&
             !u->teeth.busy;
    });
  }
  // An utterance the host does not pull until every queue is full (staged: the stage
  // thread waits inside a job for paste room), then zo_utt_interrupt and a whole
  // utterance after it: its speech and ramp frames, pixels and all. Staged, the stage
  // report counts the jobs of the current generation that the stage took, never the
  // two it finds queued from the interrupted one.
  std::vector<Frame> interruptedWhileTheStageWaits() {
    const bool staged = GetParam();
    ScopedEnv report("ZO_UTT_STAGE_REPORT", "1");
    Utt u = open(motion);
    // The idle loop's first frame waits in the ring; no other comes while it waits.
    EXPECT_TRUE(settled(u.get(), 1));
    attachQuietly(u.get());
    const size_t warmRenders = fake.director->size();
    // Staged, the queues fill only while the ring has room (the scheduler renders
    // nothing for a full ring): the ring's last slot is held as a host's pull still
    // copying it out holds it, so the paste thread waits there with its job while
    // the scheduler fills the queues behind it; then the slot is given back.
    size_t lastSlot = 0;
    if (staged) {
      std::lock_guard<std::mutex> lk(u->mu);
      lastSlot = (u->ring.read + utt::kRingSlots - 1) % utt::kRingSlots;
      u->ring.slots[lastSlot].reading = true;
    }
    speak(u.get(), 10);
    // Held: beside the idle frame 6 crops in the ring, one with the paste thread, two
    // queued for it, one the stage hands on while it holds the next, two queued for
    // the stage and the one the scheduler waits to queue.
    constexpr size_t kQueue = utt::kStageQueueMax;
    constexpr size_t kRenderedBeforeRoom = (utt::kRingSlots - 2) + 1 + kQueue + 2 + kQueue + 1;
    // Under u->mu: every queue full, the ring holding `fill`; and with `lastQueued` the
    // crop the scheduler rendered last queued for the stage (until then the stage may
    // just have handed on a crop, its queue full with the one before).
    const auto full = [&](uint64_t fill, bool lastQueued) {
      const bool queues = u->ring.fill() == fill && u->pasting == 1 && u->pasteQueue.size() == kQueue &&
                          u->teeth.busy && u->teeth.queue.size() == kQueue;
      return queues && (!lastQueued || u->teeth.queue.back().tag.kp == fake.director->copy().back().xd[0]);
    };
    const auto waitFull = [&](uint64_t fill, bool lastQueued) {
      return waitFor([&] {
        std::lock_guard<std::mutex> lk(u->mu);
        return full(fill, lastQueued);
      });
    };
    if (staged) {
      EXPECT_TRUE(waitFull(utt::kRingSlots - 1, false));
      EXPECT_TRUE(waitFor([&] { return fake.director->size() == warmRenders + kRenderedBeforeRoom; }));
      {
        std::lock_guard<std::mutex> lk(u->mu);
        u->ring.slots[lastSlot].reading = false;
      }
      u->work.notify_all();
      // The ring fills, and every queue with it: the stage waits for paste room, with
      // the scheduler's last crop queued behind it.
      EXPECT_TRUE(waitFull(utt::kRingSlots, true));
    } else {
      EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lk(u->mu);
        return u->ring.fill() == utt::kRingSlots;
      }));
    }
    zo_utt_interrupt(u.get());
    speak(u.get(), 10);
    const std::vector<Frame> got = pullUtterance(u.get(), bytes(), 16);
    EXPECT_EQ(stats(u.get()).state, 1) << stats(u.get()).reason;
    // The idle frame after the last one pulled; then nothing moves.
    EXPECT_TRUE(settled(u.get(), 1));
    size_t idleJobs = 1;
    for (const Frame& f : got) idleJobs += isIdle(f) ? 1 : 0;
    StderrCapture err;
    u.reset();
    const std::string line = err.take();
    if (staged) {
      // Before the interruption the stage took 7 crops now in the ring, the one being
      // pasted, the two queued for the paste, the one it hands on and the one it holds.
      constexpr uint64_t kTakenBefore = (utt::kRingSlots - 1) + 1 + kQueue + 2;
      std::smatch m;
      const bool reported = std::regex_search(line, m, std::regex("jobsB=([0-9]+) "));
      EXPECT_TRUE(reported) << line;
      if (reported) {
        EXPECT_EQ(std::stoull(m[1].str()), kTakenBefore + 16 + idleJobs)
            << "the first utterance's jobs, the 16 of the next and the idle frames after it:\n"
            << line;
      }
    }
    return notIdle(got);
  }
  static void attachQuietly(zo_utt* u) {
    StderrCapture quiet;  // the borrow names its delivery mask
    ASSERT_EQ(teethInputs().attach(u), 0);
  }

  ScopedEnv pipeline{"ZO_UTT_PIPELINE_PASTE", GetParam() ? "1" : "0"};
  ScopedEnv onset{"ZO_UTT_ONSET_SI", "0"};  // utterances walk driver frames 0 to 9
  MotionDir motion{false};
  FakeSession fake;
  Ctx ctx = openContext(teethBundle().dir());
};

TEST_P(TeethStage, AttachRefusesAndReports) {
  Utt u = open(motion);
  const TeethInputs& in = teethInputs();
  char err[512] = "untouched";
  // Before any attach.
  EXPECT_EQ(stats(u.get()).state, 0);
  double mean = -7;
  uint64_t frames = 99;
  EXPECT_EQ(zo_utt_zizidav_synth_w(u.get(), &mean, nullptr, &frames), 0);
  EXPECT_EQ(zo_utt_zizidav_geometry(u.get(), err, sizeof err), 0);
  EXPECT_STREQ(err, "");

  auto refusal = [&](auto&& call) {
    std::strcpy(err, "untouched");
    EXPECT_EQ(call(), 1);
    return std::string(err);
  };
  const auto& m = in.m;
  const int ptLen = static_cast<int>(m.head_pt.size());
  EXPECT_EQ(refusal([&] {
              return zo_utt_zizidav_attach(nullptr, in.bank.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                           m.aperture.data(), in.stamp.data(), m.head_pt.data(), ptLen,
                                           m.head_json.c_str(), m.manifest_json.c_str(), err, sizeof err);
            }),
            "zo_utt_zizidav_attach: null session");
  EXPECT_EQ(refusal([&] {
              return zo_utt_zizidav_attach(u.get(), in.bank.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                           m.aperture.data(), in.stamp.data(), m.head_pt.data(), ptLen, nullptr,
                                           m.manifest_json.c_str(), err, sizeof err);
            }),
            "zo_utt_zizidav_attach: a required member is null — this ABI has no partial-attach state");
  EXPECT_EQ(refusal([&] {
              return zo_utt_zizidav_attach(u.get(), in.bank.data(), 0, m.cent.data(), m.c_canon.data(),
                                           m.aperture.data(), in.stamp.data(), m.head_pt.data(), ptLen,
                                           m.head_json.c_str(), m.manifest_json.c_str(), err, sizeof err);
            }),
            "zo_utt_zizidav_attach: n_donors <= 0");
  // A bank composed on another canvas than this bundle renders.
  const std::array<int32_t, 12> wide = {512, 512, 56, 72, 16, 12, 8, 4, 10, 2, 14, 2};
  EXPECT_EQ(refusal([&] {
              return zo_utt_zizidav_attach(u.get(), in.bank.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                           m.aperture.data(), wide.data(), m.head_pt.data(), ptLen,
                                           m.head_json.c_str(), m.manifest_json.c_str(), err, sizeof err);
            }),
            "zo_utt_zizidav_attach: bank canvas 512x512 != this bundle's render crop 128");
  // The crop is square: a canvas of the crop's width but another height is no crop either.
  const std::array<int32_t, 12> tall = {kCrop, 120, 56, 72, 16, 12, 8, 4, 10, 2, 14, 2};
  EXPECT_EQ(refusal([&] {
              return zo_utt_zizidav_attach(u.get(), in.bank.data(), m.n_donors, m.cent.data(), m.c_canon.data(),
                                           m.aperture.data(), tall.data(), m.head_pt.data(), ptLen,
                                           m.head_json.c_str(), m.manifest_json.c_str(), err, sizeof err);
            }),
            "zo_utt_zizidav_attach: bank canvas 128x120 != this bundle's render crop 128");
  // No buffer, or none to write into: still refused, nothing written.
  EXPECT_EQ(refusal([&] { return in.attach(nullptr, err, 0); }), "untouched");
  EXPECT_EQ(in.attach(nullptr), 1);
  EXPECT_EQ(stats(u.get()).state, 0) << "a refused attach leaves the session as it was";

  // A motion directory without target keypoints cannot name the corpus geometry.
  u.reset();
  TempDir bare;
  zo_utt_opts o{};
  const std::string barePath = bare.path();
  o.motion_dir = barePath.c_str();
  u = fake.open(*ctx, o);
  ASSERT_EQ(waitReady(u.get()), 1);
  EXPECT_EQ(refusal([&] { return in.attach(u.get(), err, sizeof err); }),
            "zo_utt_zizidav_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame "
            "cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry");
  u.reset();

  u = open(motion);
  {
    StderrCapture quiet;
    ASSERT_EQ(in.attach(u.get(), err, sizeof err), 0) << err;
  }
  const Stats armed = stats(u.get());
  EXPECT_EQ(armed.state, 1);
  EXPECT_EQ(armed.composed, 0u);
  EXPECT_EQ(armed.reason, "");
  EXPECT_EQ(zo_utt_zizidav_geometry(u.get(), err, sizeof err), 1);
  EXPECT_STREQ(err, "v1");
  EXPECT_EQ(zo_utt_zizidav_synth_w(u.get(), &mean, nullptr, &frames), 0) << "nothing composed yet";
  EXPECT_EQ(mean, -7);
  EXPECT_EQ(frames, 99u);
}

// 10 speech frames and the 6-frame end ramp: 16 composed frames, the last one
// drained into the ring just before the first idle frame; the teeth change the
// picture, and the inline and the staged stage give the same frames.
TEST_P(TeethStage, ComposesEverySpeechAndRampFrame) {
  const std::vector<Frame> with = utterance(true), without = utterance(false);
  ASSERT_EQ(with.size(), 16u);
  ASSERT_EQ(without.size(), 16u);
  EXPECT_EQ(show(rows(with)), show(rows(without)));
  size_t changed = 0;
  for (size_t i = 0; i < with.size(); ++i) changed += with[i].rgb != without[i].rgb ? 1 : 0;
  EXPECT_GT(changed, 8u) << "the borrowed mouth windows reach the pasted frames";

  if (GetParam()) return;  // the other mode's frames are compared once, from the inline case

  // The staged stage, on a fresh session: the same frames, byte for byte.
  std::vector<Frame> staged;
  {
    ScopedEnv flip("ZO_UTT_PIPELINE_PASTE", "1");
    staged = utterance(true);
  }
  ASSERT_EQ(staged.size(), with.size());
  for (size_t i = 0; i < with.size(); ++i) {
    EXPECT_EQ(rows({staged[i]}), rows({with[i]}));
    EXPECT_TRUE(staged[i].rgb == with[i].rgb) << "frame " << i;
  }
}

// An interruption while the stage holds a crop: the held crop is dropped and the pass
// flushed, by the thread that runs the stage, before the interrupt ramp passes it;
// the inline and the staged stage give the same frames, byte for byte.
TEST_P(TeethStage, InlineAndStagedGiveTheSameFramesAcrossAnInterruption) {
  const std::vector<Frame> got = acrossAnInterruption();
  EXPECT_EQ(show(rows(got)),
            "(1,0,0)(1,1,1)(1,2,2)(1,3,3)(2,4,-1)(2,5,-1)(2,6,-1)(2,7,-1)"
            "(1,0,0)(1,1,1)(1,2,2)(1,3,3)(1,4,4)(1,5,5)(1,6,6)(1,7,7)(1,8,8)(1,9,9)"
            "(2,0,-1)(2,1,-1)(2,2,-1)(2,3,-1)(2,4,-1)(2,5,-1)");
  if (GetParam()) return;  // compared once, from the inline case
  std::vector<Frame> staged;
  {
    ScopedEnv flip("ZO_UTT_PIPELINE_PASTE", "1");
    staged = acrossAnInterruption();
  }
  ASSERT_EQ(show(rows(staged)), show(rows(got)));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(staged[i].rgb == got[i].rgb) << "frame " << i;
}

// An interruption while the staged stage waits for paste room inside a job: the
// stage's own thread drops that job and its held crop and flushes its pass, the
// scheduler touching neither (ThreadSanitizer reports it reaching over), and drops
// the jobs still queued uncounted; the next utterance comes as a fresh inline
// session's does, byte for byte.
TEST_P(TeethStage, AnInterruptionWhileTheStageWaitsForPasteRoom) {
  const std::vector<Frame> got = interruptedWhileTheStageWaits();
  EXPECT_EQ(show(rows(got)),
            "(1,0,0)(1,1,1)(1,2,2)(1,3,3)(1,4,4)(1,5,5)(1,6,6)(1,7,7)(1,8,8)(1,9,9)"
            "(2,0,-1)(2,1,-1)(2,2,-1)(2,3,-1)(2,4,-1)(2,5,-1)");
  if (!GetParam()) return;  // the staged case compares with the inline one
  std::vector<Frame> inlined;
  {
    ScopedEnv flip("ZO_UTT_PIPELINE_PASTE", "0");
    inlined = utterance(true);
  }
  ASSERT_EQ(show(rows(inlined)), show(rows(got)));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(inlined[i].rgb == got[i].rgb) << "frame " << i;
}

TEST_P(TeethStage, SynthesisStatisticsFollowTheComposedFrames) {
  Utt u = open(motion);
  {
    StderrCapture quiet;
    ASSERT_EQ(teethInputs().attach(u.get()), 0);
  }
  speak(u.get(), 10);
  pullUtterance(u.get(), bytes(), 16);
  double mean = -1, max = -1;
  uint64_t frames = 0;
  ASSERT_EQ(zo_utt_zizidav_synth_w(u.get(), &mean, &max, &frames), 1);
  EXPECT_EQ(frames, 16u);
  EXPECT_GE(mean, 0.0);
  EXPECT_LE(mean, max);
  EXPECT_LE(max, 1.0);
}

// A speech frame whose mouth mask is empty: the pass skips it, the stage trips and
// says so in its statistics and in the render status, no frame follows, and a new
// attach brings frames back.
TEST_P(TeethStage, AnEmptyMouthTripsTheStageUntilTheNextAttach) {
  const MotionDir emptyRow(true);
  script(emptyRow);
  Utt u = open(emptyRow);
  {
    StderrCapture quiet;
    ASSERT_EQ(teethInputs().attach(u.get()), 0);
  }
  speak(u.get(), 10);
  // The host pulls as usual: the inline stage trips only once the ring has room.
  std::vector<Frame> before;
  Frame f;
  f.rgb.resize(bytes());
  auto drain = [&] {
    while (zo_utt_pull_frame(u.get(), f.rgb.data(), f.rgb.size(), &f.info) == 1) before.push_back(f);
  };
  ASSERT_TRUE(waitFor([&] {
    drain();
    return stats(u.get()).state == -1;
  }));
  const Stats tripped = stats(u.get());
  EXPECT_EQ(tripped.reason, "empty-pi");
  EXPECT_EQ(tripped.skipped, 1u);
  EXPECT_EQ(tripped.composed, 7u) << "speech frames 0 to 6";
  char text[512];
  int64_t count = 0;
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), -1);
  EXPECT_EQ(std::string(text),
            "ep=fake teeth: a frame came out of the teeth pass skipped (empty-pi); no frame is delivered until the "
            "next attach");
  EXPECT_EQ(count, 1);

  // Every composed frame reaches the ring; then nothing.
  EXPECT_TRUE(waitFor([&] {
    drain();
    return notIdle(before).size() >= tripped.composed;
  }));
  // A tripped stage takes nothing, so the scheduler renders nothing for it either:
  // inline it trips on the scheduler's own thread; staged, a pass that looked before
  // the stage thread tripped may still render its one frame, however late it runs.
  const size_t renders = fake.director->size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(zo_utt_frames_available(u.get()), 0);
  EXPECT_LE(fake.director->size(), renders + (GetParam() ? 1u : 0u));
  drain();
  const std::vector<Frame> spoken = notIdle(before);
  ASSERT_EQ(spoken.size(), 7u) << show(rows(before));
  for (const Frame& s : spoken) EXPECT_LT(s.info.driver_frame, kEmptyRow);

  {
    StderrCapture quiet;
    ASSERT_EQ(teethInputs().attach(u.get()), 0);
  }
  EXPECT_EQ(stats(u.get()).state, 1);
  // The rest of the utterance and its ramp come, every one of them composed, from the
  // frame whose push tripped the stage on (inline the scheduler keeps it, staged the
  // stage's queue): the trip loses only the frame it came out on.
  const std::vector<Frame> after = pullUntil(u.get(), bytes(), [](const std::vector<Frame>& got) {
    return !got.empty() && isIdle(got.back()) && !notIdle(got).empty();
  });
  const std::vector<Frame> resumed = notIdle(after);
  ASSERT_FALSE(resumed.empty());
  EXPECT_FALSE(isIdle(after.front()));
  for (const Frame& s : resumed) EXPECT_NE(s.info.driver_frame, kEmptyRow) << "the skipped frame is not delivered";
  EXPECT_EQ(show(rows(resumed)), "(1,8,8)(1,9,9)(2,0,-1)(2,1,-1)(2,2,-1)(2,3,-1)(2,4,-1)(2,5,-1)");
  EXPECT_EQ(stats(u.get()).composed, resumed.size());
  EXPECT_EQ(stats(u.get()).state, 1);
}

// An attach while the stage holds speech frame 4: that crop goes on with the window
// of the borrow it went into, counted by neither attach; every later frame passes the
// new borrow.
TEST_P(TeethStage, AReattachFinishesTheHeldCropWithTheBorrowItWentInto) {
  Gate gate;
  std::atomic<bool> armed{false};
  Utt u = speakingUntilRender(motion, 5, gate, armed);
  const OnExit letGo([&] { gate.open(); });
  std::vector<Frame> got;
  pullToHold(u.get(), gate, got);
  EXPECT_EQ(stats(u.get()).composed, 4u) << "speech frames 0 to 3";
  attachQuietly(u.get());
  EXPECT_EQ(stats(u.get()).composed, 0u);
  gate.open();
  const std::vector<Frame> rest = pullUtterance(u.get(), bytes(), 1);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(show(rows(notIdle(got))),
            "(1,0,0)(1,1,1)(1,2,2)(1,3,3)(1,4,4)(1,5,5)(1,6,6)(1,7,7)(1,8,8)(1,9,9)"
            "(2,0,-1)(2,1,-1)(2,2,-1)(2,3,-1)(2,4,-1)(2,5,-1)");
  const Stats after = stats(u.get());
  EXPECT_EQ(after.state, 1) << after.reason;
  EXPECT_EQ(after.composed, 11u) << "speech frames 5 to 9 and the 6 ramp frames";
}

// An attach while the stage holds the crop of speech frame 7, whose mouth mask is
// empty: the replaced borrow skips it, and the stage trips as for any skipped frame;
// the frame never reaches the host without its teeth.
TEST_P(TeethStage, AFrameTheReplacedBorrowSkipsTripsTheStage) {
  HeldAfterAnEmptyMouth held;
  speakToTheHold(held);
  Utt& u = held.u;
  Gate& gate = held.gate;
  std::vector<Frame> got;
  pullToHold(u.get(), gate, got);
  EXPECT_EQ(stats(u.get()).composed, 7u) << "speech frames 0 to 6";
  attachQuietly(u.get());
  gate.open();
  // Tripped, or (without the trip) the utterance comes to its end.
  const std::vector<Frame> rest = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
    return stats(u.get()).state == -1 || (!f.empty() && isIdle(f.back()));
  });
  got.insert(got.end(), rest.begin(), rest.end());
  pullInFlight(u.get(), got);
  EXPECT_EQ(show(rows(notIdle(got))), "(1,0,0)(1,1,1)(1,2,2)(1,3,3)(1,4,4)(1,5,5)(1,6,6)");
  const Stats tripped = stats(u.get());
  ASSERT_EQ(tripped.state, -1);
  EXPECT_EQ(tripped.reason, "empty-pi");
  EXPECT_EQ(tripped.skipped, 1u);
  EXPECT_EQ(tripped.composed, 0u);
  char text[512];
  int64_t count = 0;
  EXPECT_EQ(zo_utt_render_status(u.get(), text, sizeof text, &count), -1);
  EXPECT_EQ(std::string(text),
            "ep=fake teeth: a frame came out of the teeth pass skipped (empty-pi); no frame is delivered until the "
            "next attach");
  EXPECT_EQ(count, 1);

  // A new attach brings the rest of the utterance back from frame 8, which the
  // scheduler (inline) or the stage's queue (staged) kept, every frame composed.
  attachQuietly(u.get());
  const std::vector<Frame> resumed = notIdle(pullUtterance(u.get(), bytes(), 1));
  ASSERT_FALSE(resumed.empty());
  for (const Frame& f : resumed) EXPECT_NE(f.info.driver_frame, kEmptyRow) << show(rows(resumed));
  EXPECT_EQ(show(rows(resumed)), "(1,8,8)(1,9,9)(2,0,-1)(2,1,-1)(2,2,-1)(2,3,-1)(2,4,-1)(2,5,-1)");
  EXPECT_EQ(stats(u.get()).composed, resumed.size());
  EXPECT_EQ(stats(u.get()).state, 1);
}

// An attach and an interruption while the stage holds the crop of speech frame 7,
// whose mouth mask is empty: the interruption drops that crop, so the replaced borrow
// never finishes it (its pass would skip it and trip the stage); the interrupt ramp
// passes the new borrow and comes composed, with the stage armed.
TEST_P(TeethStage, AnInterruptionDropsTheCropAReplacedBorrowHolds) {
  HeldAfterAnEmptyMouth held;
  speakToTheHold(held);
  Utt& u = held.u;
  Gate& gate = held.gate;
  // The host has pulled speech frame 2 when the scheduler stops at frame 8: the
  // interrupt ramp walks driver frames 3 to 6, clear of the empty one.
  std::vector<Frame> got = pullUntil(u.get(), bytes(), [](const std::vector<Frame>& f) {
    return !f.empty() && f.back().info.kind == utt::kSpeech && f.back().info.driver_frame == 2;
  });
  ASSERT_TRUE(gate.arrived());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(u->mu);
    return u->teeth.queue.empty() && !u->teeth.busy;
  }));
  attachQuietly(u.get());
  zo_utt_interrupt(u.get());
  gate.open();
  const std::vector<Frame> ramp = pullUntil(u.get(), bytes(), [&](const std::vector<Frame>& f) {
    return stats(u.get()).state == -1 || (notIdle(f).size() >= 4 && isIdle(f.back()));
  });
  got.insert(got.end(), ramp.begin(), ramp.end());
  EXPECT_EQ(show(rows(notIdle(got))), "(1,0,0)(1,1,1)(1,2,2)(2,3,-1)(2,4,-1)(2,5,-1)(2,6,-1)");
  const Stats after = stats(u.get());
  EXPECT_EQ(after.state, 1) << after.reason;
  EXPECT_EQ(after.skipped, 0u);
  EXPECT_EQ(after.composed, 4u) << "the interrupt ramp, by the new borrow";
}

// A speech frame the stage still holds when the next utterance opens keeps the onset
// time of its own utterance: the time travels with the frame to the ring. Every ramp
// render fails, so the first utterance's one frame waits in the stage until the next
// utterance's frame emits it; the clock is the test's.
TEST_P(TeethStage, AHeldOnsetFrameKeepsItsOwnUtterancesLatency) {
  FakeClock clock(1000);
  fake.clock = clock.fn();
  Gate firstRamp, secondRamp;
  std::atomic<bool> armed{false};
  int renders = 0;  // the scheduler's alone
  fake.director->failWhen = [&](const RenderCall&) {
    if (!armed) return std::string();
    const int n = renders++;
    if (n == 0 || n == 7) return std::string();  // the two utterances' speech frames
    if (n == 1) firstRamp.hold();
    if (n == 8) secondRamp.hold();
    return std::string("ramp refused");
  };
  Utt u = open(motion);
  const OnExit letGo([&] {
    firstRamp.open();
    secondRamp.open();
  });
  attachQuietly(u.get());
  armed = true;
  speak(u.get(), 1);
  std::vector<Frame> got;
  ASSERT_TRUE(waitFor([&] {
    pullAvailable(u.get(), bytes(), got);
    return firstRamp.arrived(0);
  }));
  clock.set(2000);
  speak(u.get(), 1);  // opens the next utterance once the ramp is over
  clock.set(2600);
  firstRamp.open();
  auto onsets = [&] {
    zo_utt_stats st{};
    zo_utt_get_stats(u.get(), &st);
    return st;
  };
  ASSERT_TRUE(waitFor([&] {
    pullAvailable(u.get(), bytes(), got);
    return secondRamp.arrived(0) && onsets().onsets == 1;
  }));
  EXPECT_EQ(onsets().last_onset_latency_ms, 2600.0 - 1000.0) << "the first onset, timed from its own push";
  secondRamp.open();
  ASSERT_TRUE(waitFor([&] {
    pullAvailable(u.get(), bytes(), got);
    return onsets().onsets == 2;
  }));
  pullAvailable(u.get(), bytes(), got);  // an onset is counted once its frame is in the ring
  EXPECT_EQ(onsets().last_onset_latency_ms, 2600.0 - 2000.0);
  EXPECT_EQ(show(rows(notIdle(got))), "(1,0,0)(1,0,0)");
  EXPECT_EQ(stats(u.get()).composed, 2u);
}

// Attaching again and again while frames flow, then destroying the session with
// speech still on its way: no race, no borrow freed under the stage, every thread
// joined.
TEST_P(TeethStage, ReattachWhileFramesFlowAndDestroy) {
  // An attach builds its pass on the calling thread's worker pool: this thread's
  // pool is there before the count, as it stays after it.
  zo::pool::parallelRange(1024, 1, [](size_t, size_t) {});
  const ThreadCensus threads;
  for (int round = 0; round < 2; ++round) {
    Utt u = open(motion);
    StderrCapture quiet;
    ASSERT_EQ(teethInputs().attach(u.get()), 0);
    std::atomic<bool> done{false};
    JoinedThread host(
        [&] {
          for (int i = 0; i < 6 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            EXPECT_EQ(teethInputs().attach(u.get()), 0);
            // The reports read what the stage copies out, never the pass it runs.
            double mean = 0;
            zo_utt_zizidav_synth_w(u.get(), &mean, nullptr, nullptr);
            EXPECT_NE(stats(u.get()).state, 0);
          }
        },
        [&] { done = true; });
    // Utterances of 12 frames: the scripted deltas keep the mouth within the pad.
    std::vector<Frame> got;
    if (round == 0) {
      speak(u.get(), 12);
      got = pullUtterance(u.get(), bytes(), 18);
    } else {
      const std::vector<int16_t> pcm = speech(12);
      EXPECT_EQ(zo_utt_push_audio(u.get(), pcm.data(), static_cast<int>(pcm.size())), 1);
      got = pullFrames(u.get(), bytes(), 6);
    }
    // Every speech frame of every utterance arrives, in order: a re-attach finishes
    // the crop the stage held with the borrow that crop went into.
    int32_t next = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (i > 0) {
        EXPECT_GT(got[i].info.seq, got[i - 1].info.seq);
      }
      if (got[i].info.kind != utt::kSpeech) continue;
      if (got[i].info.onset == 0) next = 0;
      EXPECT_EQ(got[i].info.onset, next++) << show(rows(got));
    }
    done = true;
    host.join();
    EXPECT_NE(stats(u.get()).state, -1) << stats(u.get()).reason;
    // Round 1 destroys the session mid-utterance, with the stage holding a crop and
    // frames on their way.
  }
  expectThreadsAdded(threads, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TeethStage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "staged" : "inline"; });

}  // namespace
}  // namespace zo::test
