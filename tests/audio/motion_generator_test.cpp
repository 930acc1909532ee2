// The motion generator: when frames are released, generator windows with their
// cross-fade, smoothing and autoregressive input, the final motion, and eager mode's
// speculative advances and their undoing.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "broken_copy.h"
#include "motion_fixture.h"

namespace zo::test {
namespace {

constexpr int kRec = 265;

float rec(const std::vector<float>& v, int r, int c) { return v[static_cast<size_t>(r) * kRec + c]; }

// Pushes 640-sample frames of pcm from frame `from` up to frame `to`.
void pushFrames(zo_motion* m, const std::vector<float>& pcm, int from, int to) {
  for (int f = from; f < to; ++f) ASSERT_EQ(zo_motion_push(m, pcm.data() + 640 * f, 640), 1);
}

TEST(MotionGenerator, FirstReleaseAndTheNextWindow) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 160, 8);
  // Nothing is ready until the block of frames 75 to 79 is due: 640 x 75 + 4480 samples.
  const int firstSamples = 640 * 75 + 4480;
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), firstSamples - 1), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  EXPECT_EQ(m->chunks, 0);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + firstSamples - 1, 1), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 69) << "min(cond_rows - 1, motion_rows - 11)";
  EXPECT_EQ(m->motion_rows, 80);
  Frames got;
  EXPECT_EQ(pullInto(m.get(), got, 100), 69);
  const int secondSamples = 640 * 145 + 4480;
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + firstSamples, secondSamples - 1 - firstSamples), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + secondSamples - 1, 1), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 70);
  EXPECT_EQ(m->motion_rows, 150);
  EXPECT_EQ(m->chunks, 2);
}

TEST(MotionGenerator, WindowsCrossFadeAndFeedTheirPose) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 145 + 4480, 9);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), 640 * 75 + 4480), 1);
  ASSERT_EQ(zo_motion_avail(m.get()), 69);
  const std::vector<float> first = m->motion;
  // The first window: channel 202 is the local row, channel 0 its 3-frame mean.
  for (int r = 0; r < 80; ++r) EXPECT_EQ(rec(first, r, 202), static_cast<float>(r));
  EXPECT_FLOAT_EQ(rec(first, 0, 0), 0.5f);
  EXPECT_FLOAT_EQ(rec(first, 40, 0), 40.0f);
  EXPECT_FLOAT_EQ(rec(first, 79, 0), 78.5f);
  // The next window's previous motion: the pose of record 69, the expression of init_motion.
  for (int c = 0; c < 202; ++c) EXPECT_EQ(m->prev_motion[c], rec(first, 69, c)) << c;
  for (int c = 202; c < kRec; ++c) EXPECT_EQ(m->prev_motion[c], m->init_motion[c]) << c;
  EXPECT_FLOAT_EQ(rec(first, 69, 199), m->init_motion[199] + 1.0f);

  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + 640 * 75 + 4480, 640 * 70), 1);
  ASSERT_EQ(zo_motion_avail(m.get()), 139);
  const std::vector<float>& second = m->motion;
  for (int i = 0; i < 10; ++i) {
    // Weights i / 10 for the new window, on every channel.
    const float w = static_cast<float>(i) / 10.0f;
    EXPECT_EQ(rec(second, 70 + i, 202), (1.0f - w) * (70.0f + i) + w * static_cast<float>(i)) << i;
  }
  for (int r = 80; r < 150; ++r) EXPECT_EQ(rec(second, r, 202), static_cast<float>(r - 70));
  // Records before the carry never change again.
  for (int r = 0; r < 69; ++r) EXPECT_EQ(rec(second, r, 0), rec(first, r, 0));
  // The autoregressive input counts the windows in channel 199.
  EXPECT_FLOAT_EQ(rec(second, 120, 199), m->init_motion[199] + 2.0f);
  // The cross-faded records and the first appended one are smoothed again.
  auto mean3 = [&](const std::vector<float>& v, int r, int c) {
    return (rec(v, r - 1, c) + rec(v, r, c) + rec(v, r + 1, c)) / 3.0f;
  };
  std::vector<float> faded = first;
  faded.resize(150 * kRec);
  for (int i = 0; i < 10; ++i) {
    for (int c = 0; c < kRec; ++c) {
      const float w = static_cast<float>(i) / 10.0f;
      faded[static_cast<size_t>(70 + i) * kRec + c] = (1.0f - w) * rec(first, 70 + i, c) + w * static_cast<float>(c == 0 ? i : 0);
    }
  }
  for (int r = 80; r < 150; ++r) faded[static_cast<size_t>(r) * kRec] = static_cast<float>(r - 70);
  for (int r = 70; r <= 80; ++r) EXPECT_FLOAT_EQ(rec(second, r, 0), mean3(faded, r, 0)) << r;
}

TEST(MotionGenerator, AHundredFrameUtteranceGivesAHundredFrames) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(64000, 10);
  const Frames got = streamAll(m.get(), pcm, true);
  EXPECT_EQ(zo_motion_total(m.get()), 100);
  EXPECT_EQ(got.frames(), 100u);
  EXPECT_EQ(m->chunks, 2) << "the second window takes rows 70 to 99 and repeats row 99";
  EXPECT_TRUE(m->final_ready);
  EXPECT_EQ(m->motion_rows, 100);
  EXPECT_EQ(m->final_motion.size(), 100u * kRec);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  // The final motion is bounded channel by channel (channel 0 to 60).
  float top = 0;
  for (int r = 0; r < 100; ++r) top = std::max(top, rec(m->final_motion, r, 0));
  EXPECT_EQ(top, 60.0f);
  // Finishing without audio: nothing to run and nothing to pull.
  zo_motion_reset(m.get(), 0, 1, 0);
  zo_motion_finish(m.get());
  EXPECT_EQ(zo_motion_total(m.get()), 0);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  EXPECT_TRUE(m->final_ready);
  EXPECT_EQ(m->chunks, 0);
  EXPECT_TRUE(m->final_motion.empty());
}

TEST(MotionGenerator, EagerModeWithAFixedStep) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  zo_motion_set_eager(m.get(), 3);
  const std::vector<float> pcm = testAudio(640 * 200, 12);
  pushFrames(m.get(), pcm, 0, 10);
  // One speculative advance: window 0 over rows 0 to 9, row 9 repeated.
  EXPECT_EQ(zo_motion_avail(m.get()), 9);
  EXPECT_TRUE(m->restore_pending);
  EXPECT_EQ(m->saved_rows, 0);
  EXPECT_EQ(m->pending_rows, 5) << "block 0 is real, block 5 speculative";
  EXPECT_EQ(m->chunks, 0);
  for (int c : {0, 700, 1030}) EXPECT_EQ(m->cond_window[79 * 1103 + c], m->cond_window[9 * 1103 + c]);
  Frames got;
  EXPECT_EQ(pullInto(m.get(), got, 100), 9);
  pushFrames(m.get(), pcm, 10, 12);
  EXPECT_EQ(zo_motion_avail(m.get()), 0) << "2 new frames: the step is 3";
  pushFrames(m.get(), pcm, 12, 13);
  EXPECT_EQ(zo_motion_avail(m.get()), 3) << "frames up to F - 1 = 12";
  EXPECT_EQ(m->eager_frames, 13);
  EXPECT_EQ(m->eager_limit, 12);
  // Negative eager: the step follows the measured cost, 40 ms a frame.
  zo_motion_set_eager(m.get(), -1);
  m->eager_cost_ms = 100;
  EXPECT_EQ(m->eagerNeed(), 3);
  m->eager_cost_ms = 500;
  EXPECT_EQ(m->eagerNeed(), 8);
  m->eager_cost_ms = 1;
  EXPECT_EQ(m->eagerNeed(), 1);
}

// A clock under which every speculative advance takes the next of `durations`
// milliseconds: the engine reads it twice per advance, before and after.
struct ScriptedClock {
  double now = 1000.0;
  std::vector<double> durations;
  size_t reads = 0;
};
ScriptedClock g_clock;

double scriptedNow() {
  if (g_clock.reads % 2 == 1) g_clock.now += g_clock.durations[(g_clock.reads / 2) % g_clock.durations.size()];
  ++g_clock.reads;
  return g_clock.now;
}

// The number of new audio frames between automatic advances, as written: the
// integer part of cost / 40 + 0.999, at most 8 and at least 1; 1 while nothing has
// been pulled; a positive eager value itself.
int needByHand(int32_t eager, double cost, int32_t emitted) {
  if (eager > 0) return eager;
  if (emitted == 0) return 1;
  return std::clamp(static_cast<int>(std::min(cost / 40.0 + 0.999, 8.0)), 1, 8);
}

// With a negative eager value the engine spaces its speculative advances by their
// smoothed cost: the first one seeds it, later ones weigh 0.3. Costs of whole frames
// (40, 80, 280 and 320 ms) sit on the boundaries of the step; the clock is scripted,
// so nothing here depends on the machine's speed.
TEST(MotionGenerator, EagerStepFollowsTheSmoothedCost) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  struct Need {
    int32_t eager;
    double cost;
    int32_t emitted;
  };
  for (const Need& n : std::vector<Need>{{-1, 0, 5},   {-1, 39.96, 5}, {-1, 40, 5},  {-1, 80, 5},  {-1, 100, 5},
                                         {-1, 120, 5}, {-1, 280, 5},   {-1, 320, 5}, {-1, 500, 5}, {-1, 1e6, 5},
                                         {-1, 500, 0}, {-4, 80, 5},    {3, 500, 5},  {1, 0, 0}}) {
    zo_motion_set_eager(m.get(), n.eager);
    m->eager_cost_ms = n.cost;
    m->emitted = n.emitted;
    EXPECT_EQ(m->eagerNeed(), needByHand(n.eager, n.cost, n.emitted)) << n.eager << " " << n.cost << " " << n.emitted;
  }
  EXPECT_EQ(needByHand(-1, 40, 5), 1) << "1.999";
  EXPECT_EQ(needByHand(-1, 280, 5), 7) << "7.999";

  // Through avail: an advance exactly when the step computed from the cost says so,
  // and the cost smoothed by hand after each.
  m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  g_clock = ScriptedClock{};
  g_clock.durations = {80, 40, 200, 10, 120, 300, 5, 280, 20, 60, 320, 1};
  m->now_ms = scriptedNow;
  zo_motion_set_eager(m.get(), -1);
  const std::vector<float> pcm = testAudio(640 * 75, 17);
  Frames got;
  int advances = 0, waited = 0;
  for (int f = 0; f < 75; ++f) {  // no real window yet: every advance is the step's
    const int32_t F = f + 1;
    const int32_t framesBefore = m->eager_frames;
    const double costBefore = m->eager_cost_ms;
    const bool due = F > framesBefore && (m->emitted == 0 || F - framesBefore >= needByHand(-1, costBefore, m->emitted));
    const double d = g_clock.durations[static_cast<size_t>(advances) % g_clock.durations.size()];
    ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + 640 * f, 640), 1);
    const int ready = zo_motion_avail(m.get());
    ASSERT_FALSE(m->chunk_ran);
    ASSERT_EQ(m->eager_frames == F, due) << "frame " << F << " cost " << costBefore;
    if (due) {
      ++advances;
      ASSERT_EQ(m->eager_cost_ms, costBefore == 0.0 ? d : 0.7 * costBefore + 0.3 * d) << "advance " << advances;
    } else {
      ++waited;
      ASSERT_EQ(m->eager_cost_ms, costBefore);
    }
    pullInto(m.get(), got, ready);
  }
  EXPECT_GT(advances, 10);
  EXPECT_GT(waited, 10);
  EXPECT_EQ(g_clock.reads, static_cast<size_t>(2 * advances));
}

TEST(MotionGenerator, SpeculationIsUndoneBeforeRealWindows) {
  MotionBundle bundle;
  const std::vector<float> pcm = testAudio(640 * 230 + 333, 13);
  MotionPtr plain = makeMotion(bundle.motionDir());
  MotionPtr eager = makeMotion(bundle.motionDir());
  ASSERT_TRUE(plain && eager) << zo_motion_last_error();
  zo_motion_set_eager(eager.get(), 2);
  // Both get the same audio in step; the eager engine also pulls what it releases.
  Frames early, late;
  int speculating = 0;
  for (size_t at = 0; at < pcm.size(); at += 640) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(640, pcm.size() - at));
    ASSERT_EQ(zo_motion_push(plain.get(), pcm.data() + at, n), 1);
    ASSERT_EQ(zo_motion_push(eager.get(), pcm.data() + at, n), 1);
    zo_motion_avail(plain.get());
    pullInto(eager.get(), early, zo_motion_avail(eager.get()));
    const zo_motion& e = *eager;
    const zo_motion& p = *plain;
    ASSERT_EQ(e.chunks, p.chunks);
    ASSERT_EQ(e.cond_rows - e.pending_rows, p.cond_rows);
    ASSERT_TRUE(std::equal(p.cond.begin(), p.cond.end(), e.cond.begin()));
    if (!e.restore_pending) continue;
    ++speculating;
    // The real records stand below saved_rows; the last 10 of them wait in the carry.
    ASSERT_EQ(e.saved_rows, p.motion_rows);
    if (e.saved_rows == 0) continue;
    const size_t keep = static_cast<size_t>(e.saved_rows - 10) * kRec;
    ASSERT_TRUE(std::equal(p.motion.begin(), p.motion.begin() + static_cast<std::ptrdiff_t>(keep), e.motion.begin()));
    ASSERT_TRUE(std::equal(e.saved_carry.begin(), e.saved_carry.end(), p.motion.begin() + static_cast<std::ptrdiff_t>(keep)));
  }
  EXPECT_GT(speculating, 100);
  zo_motion_finish(plain.get());
  zo_motion_finish(eager.get());
  Frames all;
  pullInto(plain.get(), all, zo_motion_total(plain.get()));
  pullInto(eager.get(), late, zo_motion_total(eager.get()) - static_cast<int>(early.frames()));
  // Speculative records never mix into real ones: the final motions agree bit for bit.
  EXPECT_EQ(eager->final_motion, plain->final_motion);
  // Every frame is pulled once: the speculative ones early, the rest from the final motion.
  EXPECT_EQ(early.frames() + late.frames(), all.frames());
  EXPECT_GT(early.frames(), 200u);
  EXPECT_EQ(eager->emitted, zo_motion_total(eager.get()));
}

using Bounds = std::array<float, kRec>;

// Channel by channel, as the bounds are written: below lo becomes lo, then above hi
// becomes hi (so a channel whose lo is above its hi always gives hi).
void boundByHand(float* r, const Bounds& lo, const Bounds& hi) {
  for (int c = 0; c < kRec; ++c) {
    if (r[c] < lo[c]) r[c] = lo[c];
    if (r[c] > hi[c]) r[c] = hi[c];
  }
}

// Record r of `rows` with its pose channels the mean of records r - 1 .. r + 1 that
// exist, summed in record order.
std::array<float, kRec> poseMeanByHand(const std::vector<float>& v, int rows, int r) {
  std::array<float, kRec> out{};
  for (int c = 0; c < kRec; ++c) out[c] = rec(v, r, c);
  for (int c = 0; c < 202; ++c) {
    float sum = r > 0 ? rec(v, r - 1, c) + rec(v, r, c) : rec(v, r, c);
    if (r + 1 < rows) sum = sum + rec(v, r + 1, c);
    out[c] = sum / static_cast<float>(1 + (r > 0) + (r + 1 < rows));
  }
  return out;
}

bool isLip(int c) {
  const int row = c / 3;
  return row == 6 || row == 12 || row == 14 || row == 17 || row == 19 || row == 20;
}

// xd of a frame emitted from `record` on driver frame i, the first frame of the
// utterance having been emitted from `first` (the fixture's stitch passes drv).
std::array<double, 63> drivenByHand(const MotionBundle& bundle, int i, const float* record, const float* first) {
  const MotionPipelinePlan plan;
  const auto s = MotionPipelineContent::sourceRecord(plan, i);
  float e[63];
  for (int c = 0; c < 63; ++c) e[c] = isLip(c) ? s[c] + (record[202 + c] - first[202 + c]) * 1.2f : s[c];
  const auto src = posedReference(plan, i, 0, s.data());
  const auto drv = posedReference(plan, i, 0, e);
  const auto target = bundle.target(i);
  std::array<double, 63> xd{};
  for (int c = 0; c < 63; ++c) xd[c] = target[c] + plan.sBridge * (drv[c] - src[c]);
  return xd;
}

// The bounds reach every frame, streamed or final: pose and lip channels bounded
// tightly, some of them with lo above hi. Each pulled frame is held to its record
// computed by hand (the 3-frame pose mean, then the bounds in their order) and to the
// driven keypoints that record makes.
TEST(MotionGenerator, EveryFrameIsBoundedInOrder) {
  MotionBundle bundle;
  const std::vector<float> pcm = testAudio(640 * 90, 23);
  const int32_t firstRelease = 640 * 75 + 4480;
  // The records this audio makes, to place the bounds inside their range.
  std::vector<float> raw;
  {
    MotionPtr probe = makeMotion(bundle.motionDir());
    ASSERT_TRUE(probe) << zo_motion_last_error();
    ASSERT_EQ(zo_motion_push(probe.get(), pcm.data(), firstRelease), 1);
    ASSERT_EQ(zo_motion_avail(probe.get()), 69);
    raw = probe->motion;
  }
  Bounds lo, hi;
  lo.fill(-1000.0f);
  hi.fill(1000.0f);
  const std::vector<int> tight = {0, 220, 221, 238, 254, 261};  // the scale and five lip channels
  const std::vector<int> inverted = {202, 239, 244};            // lo above hi
  auto place = [&](int c, float from, float to) {
    float a = rec(raw, 0, c), b = a;
    for (int r = 0; r < 80; ++r) {
      a = std::min(a, rec(raw, r, c));
      b = std::max(b, rec(raw, r, c));
    }
    ASSERT_LT(a, b) << "channel " << c << " does not vary";
    lo[c] = a + from * (b - a);
    hi[c] = a + to * (b - a);
  };
  for (int c : tight) place(c, 0.3f, 0.7f);
  for (int c : inverted) place(c, 0.7f, 0.3f);
  BrokenCopy copy(bundle.motionDir());
  std::vector<float> bounds(lo.begin(), lo.end());
  bounds.insert(bounds.end(), hi.begin(), hi.end());
  copy.write("v_min_max.bin", std::string(reinterpret_cast<const char*>(bounds.data()), bounds.size() * 4));

  MotionPtr m = makeMotion(copy.dir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), firstRelease), 1);
  ASSERT_EQ(zo_motion_avail(m.get()), 69);
  ASSERT_EQ(m->motion, raw);
  // Streamed frames: each one's record, and the branches of the bounds it reached.
  std::vector<std::array<float, kRec>> want;
  int below = 0, above = 0, inside = 0;
  for (int e = 0; e < 69; ++e) {
    std::array<float, kRec> r = poseMeanByHand(m->motion, m->motion_rows, e);
    for (int c : tight) {
      below += r[c] < lo[c];
      above += r[c] > hi[c];
      inside += r[c] >= lo[c] && r[c] <= hi[c];
    }
    boundByHand(r.data(), lo, hi);
    for (int c : inverted) ASSERT_EQ(r[c], hi[c]);
    std::array<float, kRec> got{};
    m->frameRecord(e, got.data());
    EXPECT_EQ(got, r) << "frame " << e;
    want.push_back(r);
  }
  EXPECT_GT(below, 0);
  EXPECT_GT(above, 0);
  EXPECT_GT(inside, 0);
  Frames got;
  ASSERT_EQ(pullInto(m.get(), got, 69), 69);

  // The final motion: every record smoothed once more, then bounded.
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data() + firstRelease, static_cast<int32_t>(pcm.size()) - firstRelease), 1);
  zo_motion_finish(m.get());
  ASSERT_EQ(zo_motion_avail(m.get()), 21);
  std::vector<float> cut(m->motion.begin(), m->motion.begin() + 90 * kRec);
  std::vector<float> final;
  for (int r = 0; r < 90; ++r) {
    std::array<float, kRec> x = poseMeanByHand(cut, 90, r);
    boundByHand(x.data(), lo, hi);
    final.insert(final.end(), x.begin(), x.end());
    if (r >= 69) want.push_back(x);
  }
  EXPECT_EQ(m->final_motion, final);
  ASSERT_EQ(pullInto(m.get(), got, 21), 21);

  for (size_t f = 0; f < got.frames(); ++f) {
    const auto xd = drivenByHand(bundle, got.idx[f], want[f].data(), want[0].data());
    for (int c = 0; c < 63; ++c) {
      ASSERT_NEAR(got.xd[f * 63 + c], xd[c], 2e-5 * std::max(1.0, std::fabs(xd[c]))) << "frame " << f << " value " << c;
    }
  }
}

void expectSameFrames(const Frames& got, const Frames& want, size_t from, size_t to) {
  ASSERT_LE(to, got.frames());
  ASSERT_LE(to, want.frames());
  for (size_t f = from; f < to; ++f) {
    ASSERT_EQ(got.idx[f], want.idx[f]) << f;
    for (int v = 0; v < 63; ++v) {
      ASSERT_EQ(got.xs[f * 63 + v], want.xs[f * 63 + v]) << "frame " << f << " value " << v;
      ASSERT_EQ(got.xd[f * 63 + v], want.xd[f * 63 + v]) << "frame " << f << " value " << v;
    }
  }
}

// Eager mode left while a speculation is in place: only real rows and records are
// counted from then on, so no frame is released twice or past the total, the count
// never goes negative, and the frames after the switch are those of normal mode.
TEST(MotionGenerator, LeavingEagerModeMidSpeculation) {
  MotionBundle bundle;
  for (const int more : {0, 132}) {
    SCOPED_TRACE(more);
    const int frames = 98 + more;
    const std::vector<float> pcm = testAudio(640 * static_cast<size_t>(frames), 14);
    MotionPtr eager = makeMotion(bundle.motionDir());
    MotionPtr plain = makeMotion(bundle.motionDir());
    ASSERT_TRUE(eager && plain) << zo_motion_last_error();
    zo_motion_set_eager(eager.get(), 2);
    Frames early, normal;
    for (zo_motion* m : {eager.get(), plain.get()}) ASSERT_EQ(zo_motion_push(m, pcm.data(), 640 * 98), 1);
    EXPECT_EQ(pullInto(eager.get(), early, 200), 97) << "frames up to F - 1";
    EXPECT_TRUE(eager->restore_pending);
    EXPECT_EQ(pullInto(plain.get(), normal, 200), 69);
    // Records below the speculative window's cross-fade are real: those frames agree.
    expectSameFrames(early, normal, 0, 69);

    zo_motion_set_eager(eager.get(), 0);
    EXPECT_EQ(zo_motion_avail(eager.get()), 0) << "97 pulled, 69 real";
    EXPECT_EQ(pullInto(eager.get(), early, 200), 0);
    for (int f = 98; f < frames; ++f) {
      for (zo_motion* m : {eager.get(), plain.get()}) ASSERT_EQ(zo_motion_push(m, pcm.data() + 640 * f, 640), 1);
      const int ready = zo_motion_avail(eager.get());
      ASSERT_GE(ready, 0);
      pullInto(eager.get(), early, ready);
      pullInto(plain.get(), normal, zo_motion_avail(plain.get()));
      ASSERT_LE(eager->emitted, std::max<int32_t>(97, plain->emitted)) << "no frame before normal mode releases it";
    }
    for (zo_motion* m : {eager.get(), plain.get()}) zo_motion_finish(m);
    ASSERT_EQ(zo_motion_total(eager.get()), frames);
    const int left = zo_motion_avail(eager.get());
    EXPECT_EQ(left, frames - static_cast<int>(early.frames()));
    pullInto(eager.get(), early, 1000);
    pullInto(plain.get(), normal, 1000);
    EXPECT_EQ(early.frames(), static_cast<size_t>(frames)) << "every frame once, none past the total";
    EXPECT_EQ(normal.frames(), static_cast<size_t>(frames));
    EXPECT_EQ(zo_motion_avail(eager.get()), 0);
    EXPECT_EQ(eager->emitted, frames);
    EXPECT_EQ(eager->final_motion, plain->final_motion);
    expectSameFrames(early, normal, 97, static_cast<size_t>(frames));
  }
}

// Pushes samples [from, to) of pcm in pushes of at most 640, pulling what is ready
// after each when pulling into `into`.
void pushSamples(zo_motion* m, const std::vector<float>& pcm, size_t from, size_t to, Frames* into = nullptr) {
  for (size_t at = from; at < to; at += 640) {
    ASSERT_EQ(zo_motion_push(m, pcm.data() + at, static_cast<int32_t>(std::min<size_t>(640, to - at))), 1);
    if (into != nullptr) pullInto(m, *into, zo_motion_avail(m));
  }
}

// Audio pushed after finish joins the utterance: what finishing ran on audio that
// was not all there is dropped, and the utterance goes on as if it had never been
// finished. Its frames come to the joined total, the later ones equal to those of an
// engine that got all the audio at once, bit for bit.
TEST(MotionGenerator, AudioAfterFinishGoesOnAsIfNeverFinished) {
  MotionBundle bundle;
  struct Case {
    const char* name;
    int32_t eager;
    size_t first, second;  // samples before and after the first finish
    int pullBeforeJoin;     // frames pulled between the first finish and the join; -1: no call at all
    bool streamPulls;       // pull what is ready after every push
  };
  const std::vector<Case> cases = {
      {"all of a short first part pulled", 0, 640 * 50, 640 * 60, 50, false},
      {"nothing run between finish and the join", 0, 640 * 50, 640 * 60, -1, false},
      {"two real windows, a partial frame joined", 0, 640 * 160 + 200, 640 * 77 + 100, 20, false},
      {"a speculating engine", 2, 640 * 98, 640 * 40, 1, true},
      {"an eager engine that pulled nothing before finish", 3, 640 * 98, 640 * 40, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> pcm = testAudio(c.first + c.second, 31);
    const int32_t total = static_cast<int32_t>((pcm.size() + 639) / 640);
    MotionPtr joined = makeMotion(bundle.motionDir());
    MotionPtr never = makeMotion(bundle.motionDir());  // the same audio, never finished in between
    MotionPtr once = makeMotion(bundle.motionDir());   // all the audio, finished once
    ASSERT_TRUE(joined && never && once) << zo_motion_last_error();
    for (zo_motion* m : {joined.get(), never.get(), once.get()}) zo_motion_set_eager(m, c.eager);
    Frames got, ignored;
    pushSamples(joined.get(), pcm, 0, c.first, c.streamPulls ? &got : nullptr);
    pushSamples(never.get(), pcm, 0, c.first, c.streamPulls ? &ignored : nullptr);
    zo_motion_finish(joined.get());
    EXPECT_EQ(zo_motion_total(joined.get()), static_cast<int32_t>((c.first + 639) / 640));
    if (c.pullBeforeJoin >= 0) {
      EXPECT_EQ(pullInto(joined.get(), got, c.pullBeforeJoin), c.pullBeforeJoin);
    }

    ASSERT_EQ(zo_motion_push(joined.get(), pcm.data() + c.first, 640), 1);
    EXPECT_EQ(zo_motion_total(joined.get()), -1) << "unknown again until the next finish";
    EXPECT_FALSE(joined->final_ready);
    ASSERT_EQ(zo_motion_push(never.get(), pcm.data() + c.first, 640), 1);
    if (c.eager == 0) {
      // Nothing of the first finish stays behind: the work is the never-finished engine's.
      zo_motion_avail(joined.get());
      zo_motion_avail(never.get());
      EXPECT_EQ(joined->next_block, never->next_block);
      EXPECT_EQ(joined->cond, never->cond);
      EXPECT_EQ(joined->chunks, never->chunks);
      EXPECT_EQ(joined->motion, never->motion);
      EXPECT_EQ(joined->prev_motion, never->prev_motion);
    }
    pushSamples(joined.get(), pcm, c.first + 640, pcm.size(), c.streamPulls ? &got : nullptr);
    const size_t beforeFinish = got.frames();
    ASSERT_LT(beforeFinish, static_cast<size_t>(total));
    zo_motion_finish(joined.get());
    ASSERT_EQ(zo_motion_total(joined.get()), total);
    pullInto(joined.get(), got, total);
    EXPECT_EQ(got.frames(), static_cast<size_t>(total)) << "every frame once";
    EXPECT_EQ(zo_motion_avail(joined.get()), 0);

    pushSamples(once.get(), pcm, 0, pcm.size());
    zo_motion_finish(once.get());
    Frames all;
    ASSERT_EQ(pullInto(once.get(), all, total), total);
    EXPECT_EQ(joined->final_motion, once->final_motion);
    // Frames pulled after the second finish come from the same final motion.
    for (size_t f = beforeFinish; f < got.frames(); ++f) {
      ASSERT_EQ(got.idx[f], all.idx[f]) << f;
      for (int v = 0; v < 63; ++v) {
        ASSERT_EQ(got.xs[f * 63 + v], all.xs[f * 63 + v]) << "frame " << f << " value " << v;
        ASSERT_EQ(got.xd[f * 63 + v], all.xd[f * 63 + v]) << "frame " << f << " value " << v;
      }
    }
  }
}

}  // namespace
}  // namespace zo::test
