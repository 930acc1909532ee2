// Frames of the motion pipeline: the driver-frame walk, the angle and rotation
// helpers, driven keypoints checked by hand through a stitch that passes its second
// input through, failures that lose no frame, the dumps, and the call shape.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "audio/zo_motion_source.h"
#include "broken_copy.h"
#include "motion_fixture.h"

namespace zo::test {
namespace {

using ::testing::StartsWith;
namespace fs = std::filesystem;

// Records each index before stepping, so the first entry is the start itself. The start and
// direction are the function's own copies, which stepWalk updates in place.
std::vector<int32_t> walk(int32_t nt, int32_t mode, int32_t start, int32_t dir, int steps) {
  std::vector<int32_t> out;
  for (int i = 0; i < steps; ++i) {
    out.push_back(start);
    motion::stepWalk(nt, mode, &start, &dir);
  }
  return out;
}

TEST(MotionFrames, DriverFrameWalk) {
  // Mode 0 turns round at the ends without repeating them: after 3 comes 2, and after 0 comes 1.
  // Mode 1 wraps, so going down from 0 leads to 3. With a single frame both modes stay at 0, and
  // neither may step outside.
  EXPECT_EQ(walk(4, 0, 0, 1, 8), (std::vector<int32_t>{0, 1, 2, 3, 2, 1, 0, 1}));
  EXPECT_EQ(walk(4, 1, 0, -1, 5), (std::vector<int32_t>{0, 3, 2, 1, 0}));
  EXPECT_EQ(walk(4, 1, 2, 1, 4), (std::vector<int32_t>{2, 3, 0, 1}));
  EXPECT_EQ(walk(1, 0, 0, 1, 4), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(walk(1, 1, 0, -1, 3), (std::vector<int32_t>{0, 0, 0}));
  // The walk starts at the top end and heads up, so it has to turn on its very first step.
  EXPECT_EQ(walk(2, 0, 1, 1, 4), (std::vector<int32_t>{1, 0, 1, 0}));

  // Through the engine: reset clamps the start; the walk is stored frame by frame.
  MotionBundle bundle({}, 4);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm(640 * 7, 0.0f);
  struct Row {
    int32_t start, dir, mode;
    std::vector<int32_t> want;
  };
  // A start of -5 is clamped to 0 and one of 9 to 3, the last of the 4 frames. The last row passes
  // a direction of 0 and a mode of 7 and still expects a forward walk that wraps: 2, 3, 0, 1.
  for (const Row& r : std::vector<Row>{{-5, 1, 0, {0, 1, 2, 3, 2, 1, 0}},
                                       {9, 1, 0, {3, 2, 1, 0, 1, 2, 3}},
                                       {0, -1, 1, {0, 3, 2, 1, 0, 3, 2}},
                                       {2, 0, 7, {2, 3, 0, 1, 2, 3, 0}}}) {
    // The same engine serves all the rows, so each reset must also clear the audio and the
    // position left by the row before.
    zo_motion_reset(m.get(), r.start, r.dir, r.mode);
    ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
    zo_motion_finish(m.get());
    Frames got;
    // Seven frames in calls of at most 3 need three calls, which shows that the walk carries on
    // from one call to the next.
    EXPECT_EQ(pullInto(m.get(), got, 7, 3), 7);
    EXPECT_EQ(got.idx, r.want) << "start " << r.start << " dir " << r.dir << " mode " << r.mode;
  }
}

TEST(MotionFrames, AnglesAndRotation) {
  std::array<float, 66> logits{};
  EXPECT_FLOAT_EQ(motion::bin66(logits.data()), 0.0f) << "equal logits: the middle";
  // One logit stands 100 above the others, whose weight is then negligible, so the mean is bin 40
  // and the angle 3 x 40 - 97.5 = 22.5 degrees.
  for (int b = 0; b < 66; ++b) logits[b] = b == 40 ? 50.0f : -50.0f;
  EXPECT_NEAR(motion::bin66(logits.data()), 3 * 40 - 97.5f, 1e-4f);
  float R[3][3];
  // With zero angles the sines and cosines are exact, so the identity is compared without a
  // tolerance.
  motion::poseToR(0, 0, 0, R);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(R[i][j], i == j ? 1.0f : 0.0f);
  // A row vector times R is Rz(roll) Ry(yaw) Rx(pitch) applied to it.
  motion::poseToR(20, -35, 50, R);
  // The three angles differ in size and sign, so a swapped axis, another order of the rotations or
  // a transposed matrix would change the result.
  const float p = 20 * 3.1415927f / 180, y = -35 * 3.1415927f / 180, r = 50 * 3.1415927f / 180;
  const float k[3] = {0.3f, -0.7f, 0.2f};
  // Rx, then Ry, then Rz, on the column vector k.
  const float x1[3] = {k[0], std::cos(p) * k[1] - std::sin(p) * k[2], std::sin(p) * k[1] + std::cos(p) * k[2]};
  const float x2[3] = {std::cos(y) * x1[0] + std::sin(y) * x1[2], x1[1], -std::sin(y) * x1[0] + std::cos(y) * x1[2]};
  const float x3[3] = {std::cos(r) * x2[0] - std::sin(r) * x2[1], std::sin(r) * x2[0] + std::cos(r) * x2[1], x2[2]};
  // R is used from the right, with k as a row: component a sums k[i] x R[i][a]. R is therefore the
  // transpose of the matrix that would multiply a column vector.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(k[0] * R[0][a] + k[1] * R[1][a] + k[2] * R[2][a], x3[a], 1e-6f) << a;
}

// The softmax of the 66 bins is taken from the largest logit: logits far above or
// below the range of exp give the same angles as near zero, ties split the mean.
TEST(MotionFrames, AnglesOfLogitsOfAnySize) {
  // The same formula in double, also taken from the largest logit, so the reference itself holds
  // for the big offsets.
  auto reference = [](const std::array<float, 66>& l) {
    double m = l[0];
    for (float v : l) m = std::max(m, static_cast<double>(v));
    double sum = 0, mean = 0;
    for (float v : l) sum += std::exp(v - m);
    for (int b = 0; b < 66; ++b) mean += std::exp(l[b] - m) / sum * b;
    return 3 * mean - 97.5;
  };
  struct Shape {
    const char* name;
    std::function<float(int)> logit;
  };
  const std::vector<Shape> shapes = {
      {"peaked at bin 32.7", [](int b) { return -0.5f * (static_cast<float>(b) - 32.7f) * (static_cast<float>(b) - 32.7f); }},
      {"a tie of bins 10 and 50", [](int b) { return b == 10 || b == 50 ? 4.0f : -4.0f; }},
      {"the top bin", [](int b) { return b == 65 ? 30.0f : 0.0f; }},
      {"the first bin", [](int b) { return b == 0 ? 30.0f : 0.0f; }},
      {"all equal", [](int) { return 0.0f; }},
  };
  for (const Shape& shape : shapes) {
    // An offset of 200 is past what exp can return in float and 1000 past what it can in double;
    // the negative ones make exp come out as 0. A softmax without the shift would then divide
    // infinity by infinity or zero by zero.
    for (float offset : {0.0f, 200.0f, 1000.0f, -200.0f, -1000.0f}) {
      SCOPED_TRACE(std::string(shape.name) + " + " + std::to_string(offset));
      std::array<float, 66> l{};
      // The offset is added in float, which rounds the logits a little. The reference reads these
      // same rounded values, so the rounding does not count as a difference.
      for (int b = 0; b < 66; ++b) l[b] = shape.logit(b) + offset;
      const float got = motion::bin66(l.data());
      // Checked first, so that a NaN or an infinity shows up as such and not as a missed
      // tolerance.
      ASSERT_TRUE(std::isfinite(got));
      EXPECT_NEAR(got, reference(l), 2e-4);
    }
  }
  std::array<float, 66> tie{};
  // Two equal logits share the weight, so the mean is (10 + 50) / 2 = 30, a bin that itself has no
  // weight at all.
  for (int b = 0; b < 66; ++b) tie[b] = b == 10 || b == 50 ? 1e4f : 0.0f;
  EXPECT_NEAR(motion::bin66(tie.data()), 3 * 30 - 97.5f, 1e-4f) << "the mean of the tied bins";
}

// Source records whose angle logits all stand 600 higher (past the range of exp)
// drive the same keypoints.
TEST(MotionFrames, SourceRecordsOfLargeLogitsDriveTheSameKeypoints) {
  MotionBundle bundle;
  BrokenCopy shifted(bundle.motionDir());
  std::vector<float> sources;
  for (int i = 0; i < 8; ++i) {
    std::array<float, 328> r = MotionPipelineContent::sourceRecord({}, i);
    // These are the three blocks of 66 logits. The values 258 to 261 between the second and the
    // third are the scale and the translation and must stay as they are.
    for (int first : {126, 192, 262}) {
      for (int b = 0; b < 66; ++b) r[first + b] += 600.0f;
    }
    sources.insert(sources.end(), r.begin(), r.end());
  }
  // The file keeps its size of 8 x 328 floats, so the exact count check at creation still accepts
  // it.
  shifted.write("src_xs_info.bin", std::string(reinterpret_cast<const char*>(sources.data()), sources.size() * 4));
  MotionPtr plain = makeMotion(bundle.motionDir());
  MotionPtr high = makeMotion(shifted.dir());
  ASSERT_TRUE(plain && high) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 12, 6);
  const Frames want = streamAll(plain.get(), pcm, false);
  const Frames got = streamAll(high.get(), pcm, false);
  // The loop below indexes both results by the same position, so both lengths are made certain
  // first.
  ASSERT_EQ(got.frames(), 12u);
  ASSERT_EQ(want.frames(), 12u);
  for (size_t v = 0; v < got.xd.size(); ++v) {
    // The target keypoints do not depend on the logits and must be identical. The driven ones get
    // a small tolerance, since adding 600 costs the logits some of their last bits.
    ASSERT_EQ(got.xs[v], want.xs[v]) << v;
    ASSERT_NEAR(got.xd[v], want.xd[v], 1e-4) << "frame " << v / 63 << " value " << v % 63;
  }
}

// Every frame of a finished utterance against the hand computation: xd = target +
// s_bridge x (stitch(src, drv) - src), the stitch being drv + mix x src.
void expectDrivenByHand(const MotionPipelinePlan& plan, int nt) {
  MotionBundle bundle(plan, nt);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  // Start 1, direction 1 and wrapping mode give driver frame (1 + f) % nt for frame f, which the
  // loop checks. With 90 frames and a small nt each source record is used many times.
  zo_motion_reset(m.get(), 1, 1, 1);
  const Frames got = streamAll(m.get(), testAudio(640 * 90, 21), false);
  ASSERT_EQ(got.frames(), 90u);
  // The motion records behind the frames, 265 floats each with the expression from 202 on. They
  // are taken from the engine as given, so this test covers the steps after them and not the
  // generator.
  const std::vector<float>& rec = m->final_motion;
  for (size_t f = 0; f < got.frames(); ++f) {
    const int i = got.idx[f];
    ASSERT_EQ(i, static_cast<int>((1 + f) % nt));
    const auto s = MotionPipelineContent::sourceRecord(plan, i);
    float e[63];
    for (int c = 0; c < 63; ++c) {
      const int row = c / 3;
      // Six of the 21 keypoints follow the generated motion. The others keep the expression of the
      // source record.
      const bool lip = row == 6 || row == 12 || row == 14 || row == 17 || row == 19 || row == 20;
      // The change is measured against the first frame of the utterance and enlarged by 1.2, so in
      // frame 0 it is zero for every keypoint.
      e[c] = lip ? s[c] + (rec[f * 265 + 202 + c] - rec[202 + c]) * 1.2f : s[c];
    }
    // The source pose has the record's own expression and no pitch offset. The driven pose differs
    // from it in just the expression and the offset.
    const auto src = posedReference(plan, i, 0, s.data());
    const auto drv = posedReference(plan, i, plan.deltaPitch, e);
    const auto target = bundle.target(i);
    for (int c = 0; c < 63; ++c) {
      // The target keypoints are passed through unchanged, so they are compared exactly.
      ASSERT_EQ(got.xs[f * 63 + c], target[c]) << "frame " << f << " value " << c;
      const double st = drv[c] + plan.stitchMix * src[c];
      const double want = target[c] + plan.sBridge * (st - src[c]);
      // The tolerance grows with the value but does not shrink below 2e-5, so results near zero do
      // not have to match more closely than float arithmetic allows.
      ASSERT_NEAR(got.xd[f * 63 + c], want, 2e-5 * std::max(1.0, std::fabs(want))) << "frame " << f << " value " << c;
    }
    // Without an offset or a mix, both poses of the first frame are made from the same numbers.
    // Their difference is exactly zero, so equality is required here and not just closeness.
    if (plan.deltaPitch == 0 && plan.stitchMix == 0 && f == 0) {
      // The first frame is the expression reference: its keypoints are the target's.
      for (int c = 0; c < 63; ++c) ASSERT_EQ(got.xd[c], got.xs[c]) << c;
    }
  }
}

TEST(MotionFrames, DrivenKeypointsByHand) {
  MotionPipelinePlan plan;
  {
    SCOPED_TRACE("a stitch that passes drv through");
    expectDrivenByHand(plan, 5);
  }
  {
    SCOPED_TRACE("a mixing stitch and a pitch offset");
    // With a mix of 0.25 the stitched result less the source is drv - 0.75 x src, so the first
    // input now matters. A call that fed the two inputs in the wrong order, which a pass-through
    // stitch might show less clearly, would miss the expected values here.
    plan.stitchMix = 0.25f;
    plan.writeDeltaPitch = true;
    plan.deltaPitch = 4.0f;
    plan.sBridge = 0.75f;
    expectDrivenByHand(plan, 3);
  }
}

TEST(MotionFrames, AFailingPullKeepsTheFramesItWrote) {
  MotionPipelinePlan plan;
  // The stitch network of this bundle fails when it is given driver frame 3, and the walk from 0
  // meets that frame fourth.
  plan.stitchFailFrame = 3;
  MotionBundle bundle(plan, 6);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 20, 4);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
  zo_motion_finish(m.get());
  // The -1 marks entries that the pull did not write, so the fourth one shows whether the failed
  // frame left anything behind.
  std::vector<int32_t> idx(10, -1);
  std::vector<float> xs(630), xd(630);
  // Driver frames 0, 1, 2 stitch; frame 3 fails: three frames are pulled and counted.
  EXPECT_EQ(zo_motion_pull(m.get(), idx.data(), xs.data(), xd.data(), 10), 3);
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_pull: "));
  // The prefix alone is 16 characters, so more than 20 means that a reason follows it.
  EXPECT_GT(std::string(zo_motion_last_error()).size(), 20u);
  EXPECT_EQ((std::vector<int32_t>(idx.begin(), idx.begin() + 4)), (std::vector<int32_t>{0, 1, 2, -1}));
  // The count and the walk move on together, and only for a frame that was completed. Otherwise a
  // retry would skip a driver frame or count one twice.
  EXPECT_EQ(m->emitted, 3);
  EXPECT_EQ(m->walk_idx, 3) << "the failed frame's driver frame comes again";
  EXPECT_EQ(m->walk_dir, 1);
  // Retrying fails on the same frame without counting it.
  EXPECT_EQ(zo_motion_pull(m.get(), idx.data(), xs.data(), xd.data(), 10), 0);
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_pull: "));
  EXPECT_EQ(m->emitted, 3);
  // 20 frames less the 3 pulled leave 17. The failing stitch belongs to the pull, so asking what
  // is available succeeds and clears the text.
  EXPECT_EQ(zo_motion_avail(m.get()), 17);
  EXPECT_STREQ(zo_motion_last_error(), "");
}

TEST(MotionFrames, AFailingBlockIsRunAgain) {
  MotionPipelinePlan plan;
  plan.encoderFailAbove = 12.0f;  // a log-mel above 12 fails the encoder run
  MotionBundle bundle(plan);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  std::vector<float> pcm = testAudio(640 * 20, 4);
  // The loud part starts at sample 3840, and the window of block 0 reaches to sample 4479. A
  // factor of 1e6 raises the log-mel there by about 13.8, which takes it over the limit of 12.
  for (size_t i = 640 * 6; i < 640 * 8; ++i) pcm[i] *= 1e6f;  // loud from frame 6: inside block 0's window
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_avail: "));
  // The block counter moves on after a successful run alone, so every later call starts with the
  // same block and no frames are built on a gap.
  EXPECT_EQ(m->next_block, 0) << "block 0 reaches 4480 samples past frame 0 too";
  EXPECT_EQ(m->cond_rows, 0);
  int32_t idx;
  float xs[63], xd[63];
  // The pull tries the pending work again itself and reports the failure under its own name.
  EXPECT_EQ(zo_motion_pull(m.get(), &idx, xs, xd, 1), 0);
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_pull: "));
  zo_motion_finish(m.get());
  // Finishing does not get round the failing block: still nothing is available and no conditioning
  // row exists.
  EXPECT_EQ(zo_motion_avail(m.get()), 0);
  EXPECT_EQ(m->cond_rows, 0);
  // With dumps on, finish runs the work itself and reports the failure.
  TempDir dumps;
  ScopedEnv env("ZO_MOTION_DUMP", dumps.path().c_str());
  // A new engine is made with the dump variable set; the one above was created without it.
  MotionPtr dumping = makeMotion(bundle.motionDir());
  ASSERT_TRUE(dumping) << zo_motion_last_error();
  ASSERT_EQ(zo_motion_push(dumping.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
  zo_motion_finish(dumping.get());
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_finish: "));
  // The total follows from the number of samples, so it is known even though the work behind it
  // failed.
  EXPECT_EQ(zo_motion_total(dumping.get()), 20);
  EXPECT_FALSE(dumping->final_ready);
}

std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  std::vector<float> v(bytes.size() / 4);
  // Copying the bytes avoids reading floats through a byte pointer, which need not be aligned for
  // them. A tail shorter than 4 bytes is dropped.
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

TEST(MotionFrames, DumpsArePrivateAndFollowNoLink) {
  MotionBundle bundle;
  TempDir dumps;
  // A link planted under a dump name points at a file the dump must not touch.
  TempDir elsewhere;
  writeFile(elsewhere.file("victim"), "keep");
  ASSERT_EQ(::symlink(elsewhere.file("victim").c_str(), dumps.file("mel0.bin").c_str()), 0);
  // Opening a FIFO for writing waits for a reader, and here there is none, so a plain open would
  // hang the test.
  ASSERT_EQ(::mkfifo(dumps.file("final.bin").c_str(), 0600), 0);  // must not block
  ScopedEnv env("ZO_MOTION_DUMP", dumps.path().c_str());
  // This mask takes away write permission for group and others but leaves them read permission.
  // The mode 0600 checked below must therefore come from the writer and not from the environment.
  const mode_t old = ::umask(022);
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  // Seven samples past 30 frames make a 31st, so the dumps are also checked with an incomplete
  // last frame.
  const std::vector<float> pcm = testAudio(640 * 30 + 7, 2);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
  zo_motion_finish(m.get());
  // With dumps on, finish runs the rest of the work at once.
  EXPECT_TRUE(m->final_ready);
  Frames got;
  // Pulling in fours takes eight calls, so the per-frame dumps have to grow across calls.
  EXPECT_EQ(pullInto(m.get(), got, 31, 4), 31);
  ::umask(old);

  EXPECT_EQ(readFile(elsewhere.file("victim")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(fs::is_symlink(dumps.file("mel0.bin")));
  struct Dump {
    const char* name;
    size_t floats;
  };
  // The lmdm0 sizes cover 80 rows: 80 x 1103 = 88240 conditioning floats and 80 x 265 = 21200
  // predicted ones. The other dumps sized by 31 hold one row for each frame of the utterance.
  for (const Dump& d : std::vector<Dump>{{"feat0.bin", 20480},
                                         {"lmdm0_kp.bin", 265},
                                         {"lmdm0_aud.bin", 88240},
                                         {"lmdm0_pred.bin", 21200},
                                         {"res_post.bin", 31 * 265},
                                         {"cond.bin", 31 * 1103},
                                         {"xs.bin", 31 * 63},
                                         {"xd.bin", 31 * 63},
                                         {"xsla.bin", 31 * 63},
                                         {"xdla.bin", 31 * 63}}) {
    SCOPED_TRACE(d.name);
    struct stat st {};
    // lstat looks at the name itself. With stat, a link to a regular file would pass as one.
    ASSERT_EQ(::lstat(dumps.file(d.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), d.floats * 4);
  }
  // The dump holds the same 31 frames, in the same order, that the caller received.
  EXPECT_EQ(readFloats(dumps.file("xs.bin")), got.xs);
  EXPECT_EQ(readFloats(dumps.file("xd.bin")), got.xd);
  EXPECT_EQ(readFloats(dumps.file("cond.bin")), m->cond);
  // The next utterance replaces the per-frame dumps at its first frame.
  zo_motion_reset(m.get(), 0, 1, 0);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), 640 * 2), 1);
  zo_motion_finish(m.get());
  Frames again;
  EXPECT_EQ(pullInto(m.get(), again, 2), 2);
  // The file now holds two frames and none of the earlier 31, so the first frame of an utterance
  // starts it afresh and the second one is appended.
  EXPECT_EQ(readFloats(dumps.file("xs.bin")), again.xs);
  EXPECT_TRUE(fs::is_fifo(dumps.file("final.bin"))) << "the FIFO was left alone";
}

TEST(MotionFrames, DumpsNeverWriteThroughAHardLinkAndReplaceAnOpenOne) {
  MotionBundle bundle;
  TempDir dumps, elsewhere;
  // Victims outside the dump directory under dump names: hard links at a dump that
  // is replaced (feat0.bin) and at one that is appended per frame (xs.bin), and a
  // symbolic link at another appended one (xd.bin).
  const std::vector<uint8_t> keep = {'k', 'e', 'e', 'p'};
  for (const char* victim : {"hard_feat", "hard_xs", "soft_xd"}) writeFile(elsewhere.file(victim), "keep");
  // A hard link looks like an ordinary file and cannot be recognised by its type. Its link count
  // of 2 is what gives it away.
  ASSERT_EQ(::link(elsewhere.file("hard_feat").c_str(), dumps.file("feat0.bin").c_str()), 0);
  ASSERT_EQ(::link(elsewhere.file("hard_xs").c_str(), dumps.file("xs.bin").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("soft_xd").c_str(), dumps.file("xd.bin").c_str()), 0);
  // Earlier dumps of ours that everyone may read: replaced by private ones.
  for (const char* old : {"cond.bin", "xsla.bin"}) {
    writeFile(dumps.file(old), "old dump");
    // The mode is set explicitly, because the one a new file gets depends on the process's mask.
    ASSERT_EQ(::chmod(dumps.file(old).c_str(), 0644), 0);
  }
  ScopedEnv env("ZO_MOTION_DUMP", dumps.path().c_str());
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  const std::vector<float> pcm = testAudio(640 * 12, 5);
  ASSERT_EQ(zo_motion_push(m.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 1);
  zo_motion_finish(m.get());
  Frames got;
  // Several calls again, so the appended dumps are opened for more than the first frame.
  EXPECT_EQ(pullInto(m.get(), got, 12, 5), 12);

  for (const char* victim : {"hard_feat", "hard_xs", "soft_xd"}) {
    EXPECT_EQ(readFile(elsewhere.file(victim)), keep) << victim;
  }
  struct stat st {};
  // A link count that is still 2 shows that the name was neither removed nor replaced: such a dump
  // is skipped, not written somewhere else.
  for (const char* hard : {"feat0.bin", "xs.bin"}) {
    ASSERT_EQ(::lstat(dumps.file(hard).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << hard << " is left as it was";
  }
  EXPECT_TRUE(fs::is_symlink(dumps.file("xd.bin")));
  for (const char* replaced : {"cond.bin", "xsla.bin"}) {
    ASSERT_EQ(::lstat(dumps.file(replaced).c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << replaced;
    EXPECT_EQ(st.st_nlink, 1u) << replaced;
  }
  EXPECT_EQ(readFloats(dumps.file("cond.bin")), m->cond);
  // 12 frames of 63 floats and nothing more: the old text would have added two floats at the
  // front.
  EXPECT_EQ(readFloats(dumps.file("xsla.bin")).size(), 12u * 63);
  // The writer leaves none of its own files behind.
  for (const auto& entry : fs::directory_iterator(dumps.path()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// The same engine is used through MotionSource, which takes a table of functions, so a caller need
// not know which family of pipeline it drives.
TEST(MotionFrames, AnUtteranceThroughTheCallShape) {
  MotionBundle bundle;
  {
    // A failed creation leaves an object that tests false and can still be asked for the reason.
    MotionSource none(motionMotionSource(), "/nonexistent/motion", 1, "");
    EXPECT_FALSE(none);
    EXPECT_STREQ(none.lastError(), "zo_motion_create: cannot open /nonexistent/motion/meta.json");
  }
  MotionSource src(motionMotionSource(), bundle.motionDir().c_str(), 1, "");
  ASSERT_TRUE(src) << zo_motion_last_error();
  EXPECT_STREQ(src.ops().family, "zo_motion");
  src.setEager(0);
  src.reset(5, 1, 1);
  const std::vector<float> pcm = testAudio(640 * 40, 3);
  // Pushes of 1000 samples do not line up with frames of 640: the clip of 25600 arrives as 25 full
  // pushes and one of 600, and the frame count must not depend on that.
  for (size_t at = 0; at < pcm.size(); at += 1000) {
    EXPECT_EQ(src.push(pcm.data() + at, static_cast<int32_t>(std::min<size_t>(1000, pcm.size() - at))), 1);
  }
  EXPECT_EQ(src.total(), -1);
  src.finish();
  EXPECT_EQ(src.total(), 40);
  std::vector<int32_t> idx(40);
  std::vector<float> xs(40 * 63), xd(40 * 63);
  int32_t pulled = 0;
  // Asking for available frames on each round also ends the loop when the engine fails, where a
  // loop on the total alone would not stop.
  while (pulled < src.total() && src.avail() > 0) {
    // The offsets advance by the count actually returned, which may be below 7, with 63 floats for
    // each frame.
    pulled += src.pull(idx.data() + pulled, xs.data() + 63 * pulled, xd.data() + 63 * pulled, 7);
  }
  EXPECT_EQ(pulled, 40);
  // The walk starts at 5 and wraps at the bundle's 8 driver frames: 5, 6, 7, 0 and so on.
  for (int k = 0; k < 40; ++k) EXPECT_EQ(idx[k], (5 + k) % 8);
  EXPECT_EQ(src.avail(), 0);
}

}  // namespace
}  // namespace zo::test
