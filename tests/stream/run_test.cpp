// Stream runs on synthetic bundles: the frames delivered against a render and paste
// by hand, the callback's arguments, skips, scales and empty clips, a packed
// bundle, and runs that fail part way through.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "stream_fixture.h"

namespace zo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Three source frames, so that runs go round the loop.
const StreamBundle& loopBundle() {
  static const StreamBundle b(streamPlan(3));
  return b;
}

using Ctx = std::unique_ptr<zo_ctx, decltype(&zo_destroy)>;
Ctx referenceContext(const std::string& dir) {
  Ctx ctx(zo_create(dir.c_str(), "render", 1, ""), zo_destroy);
  EXPECT_TRUE(ctx) << zo_last_error();
  return ctx;
}

// Every delivered frame j is driver frame (j + skip) mod NT rendered from the scaled
// delta of audio frame j + skip and pasted, handed over as frame j of W x H.
void expectFrames(const StreamBundle& b, const Delivered& d, const std::vector<float>& pcm, int skip, float scale) {
  const std::vector<float> deltas = fcaDeltas(b, pcm);
  const Ctx ctx = referenceContext(b.dir());
  ASSERT_TRUE(ctx);
  for (size_t j = 0; j < d.frames.size(); ++j) {
    ASSERT_EQ(d.index[j], static_cast<int>(j));
    EXPECT_EQ(d.widths[j], b.plan.width);
    EXPECT_EQ(d.heights[j], b.plan.height);
    EXPECT_EQ(d.threads[j], std::this_thread::get_id()) << "the callback runs on the caller's thread";
    const size_t t = j + static_cast<size_t>(skip);
    const int si = static_cast<int>(t % static_cast<size_t>(b.plan.nt));
    EXPECT_TRUE(d.frames[j] == referenceFrame(ctx.get(), b.plan, si, &deltas[t * 63], scale))
        << "frame " << j << " is not driver frame " << si << " with audio frame " << t << "'s keypoints";
  }
}

TEST(StreamRun, FramesFollowTheDriverLoopWithTheClipsKeypoints) {
  const StreamBundle& b = loopBundle();
  const StreamPtr s = openStream(b.dir(), b);
  ASSERT_TRUE(s);
  EXPECT_EQ(zo_stream_width(s.get()), b.plan.width);
  EXPECT_EQ(zo_stream_height(s.get()), b.plan.height);
  const std::vector<float> pcm = testClip(640 * 7 - 100);
  Delivered d;
  ASSERT_EQ(zo_stream_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), collect, &d), 7) << zo_stream_last_error();
  ASSERT_EQ(d.frames.size(), 7u);
  expectFrames(b, d, pcm, 0, 1.0f);

  // A second run walks from driver frame 0 again.
  Delivered again;
  ASSERT_EQ(zo_stream_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), collect, &again), 7);
  EXPECT_TRUE(again.frames == d.frames);
}

TEST(StreamRun, SkipScaleAndClipLength) {
  struct Case {
    int samples, skip;
    float scale;
    bool callback;
    int want;
  };
  const Case cases[] = {
      {640 * 3, 0, 1.0f, true, 3}, {641, 0, 1.0f, true, 2},   {640 * 5, 2, 1.0f, true, 3},
      {640 * 4, 0, 0.0f, true, 4}, {640 * 4, 1, -0.5f, true, 3}, {640 * 5, 0, 1.0f, false, 5},
      {0, 0, 1.0f, true, 0},       {640 * 5, 5, 1.0f, true, 0}, {640 * 5, 7, 1.0f, true, 0},
  };
  const StreamBundle& b = loopBundle();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, skip " << c.skip << ", scale " << c.scale);
    const StreamPtr s = openStream(b.dir(), b, c.skip, c.scale);
    ASSERT_TRUE(s);
    const std::vector<float> pcm = testClip(c.samples);
    Delivered d;
    EXPECT_EQ(zo_stream_run(s.get(), pcm.data(), c.samples, c.callback ? collect : nullptr, &d), c.want)
        << zo_stream_last_error();
    EXPECT_EQ(d.frames.size(), c.callback ? static_cast<size_t>(c.want) : 0u);
    expectFrames(b, d, pcm, c.skip, c.scale);
  }
}

TEST(StreamRun, APackedBundleStreamsFromWhereItWasUnpacked) {
  const StreamBundle& b = loopBundle();
  TempDir tmp;
  const std::string packed = tmp.file("loop.wqx");
  packBundle(b.dir(), packed);
  const StreamPtr s = openStream(packed, b);
  ASSERT_TRUE(s);
  const std::vector<float> pcm = testClip(640 * 4);
  Delivered d;
  ASSERT_EQ(zo_stream_run(s.get(), pcm.data(), static_cast<int>(pcm.size()), collect, &d), 4) << zo_stream_last_error();
  expectFrames(b, d, pcm, 0, 1.0f);
}

// A copy of the loop bundle whose members the test then changes.
std::string copyOfLoopBundle(const TempDir& tmp) {
  const std::string dir = tmp.file("bundle");
  std::filesystem::copy(loopBundle().dir(), dir, std::filesystem::copy_options::recursive);
  return dir;
}

// Moves file `name` of dir beside dir and leaves an absolute link to it in its place.
void linkOut(const std::string& dir, const std::string& name) {
  const std::string outside = dir + ".outside." + name;
  std::filesystem::rename(dir + "/" + name, outside);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/" + name).c_str()), 0);
}

TEST(StreamCreate, RefusalsCarryTheFailingStepsText) {
  const StreamBundle& b = loopBundle();
  const std::string encoder = b.encoder();
  const size_t targetBytes = static_cast<size_t>(b.plan.nt) * 63 * sizeof(float);
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    const char* encoder;  // null: the bundle's
    int skip;
    std::string text;     // the text, or its start when it ends in ": "
  };
  const Case cases[] = {
      // The bundle's network is opened beneath it, never handed to the runtime by its
      // name: the refusal is the open's own.
      {"the fca network missing", [](const std::string& d) { std::filesystem::remove(d + "/fca_stream.onnx"); },
       nullptr, 0, "zo_fca_create: cannot open DIR/fca_stream.onnx (No such file or directory)"},
      {"the audio encoder missing", [](const std::string&) {}, "/nonexistent/w2v.onnx", 0,
       "zo_fca_create: "},
      {"the director's bundle missing", [](const std::string& d) { std::filesystem::remove(d + "/manifest.json"); },
       nullptr, 0, "zo_create: "},
      {"xs_target.bin one float short",
       [&](const std::string& d) { std::filesystem::resize_file(d + "/xs_target.bin", targetBytes - 4); }, nullptr, 0,
       "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"xs_target.bin missing", [](const std::string& d) { std::filesystem::remove(d + "/xs_target.bin"); }, nullptr, 0,
       "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"xs_target.bin a FIFO", [](const std::string& d) { makeFifo(d + "/xs_target.bin"); }, nullptr, 0,
       "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"xs_target.bin a directory",
       [](const std::string& d) {
         std::filesystem::remove(d + "/xs_target.bin");
         std::filesystem::create_directory(d + "/xs_target.bin");
       },
       nullptr, 0, "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"the fca network linked from outside", [](const std::string& d) { linkOut(d, "fca_stream.onnx"); }, nullptr, 0,
       "zo_fca_create: cannot open DIR/fca_stream.onnx (leads out of its directory through a link)"},
      {"xs_target.bin linked from outside", [](const std::string& d) { linkOut(d, "xs_target.bin"); }, nullptr, 0,
       "zo_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"a negative skip", [](const std::string&) {}, nullptr, -1, "zo_stream_create: skip must be 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = copyOfLoopBundle(tmp);
    c.change(dir);
    zo_stream* s = zo_stream_create(dir.c_str(), c.encoder ? c.encoder : encoder.c_str(), 1, c.skip, 1.0f);
    EXPECT_EQ(s, nullptr);
    zo_stream_destroy(s);
    if (c.text.ends_with(": ")) {
      EXPECT_THAT(zo_stream_last_error(), StartsWith(c.text));
      EXPECT_GT(std::strlen(zo_stream_last_error()), c.text.size()) << "the step's own text follows";
      EXPECT_THAT(zo_stream_last_error() + c.text.size(), Not(StartsWith(c.text))) << "the step is named once";
    } else {
      std::string want = c.text;
      if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir);
      EXPECT_STREQ(zo_stream_last_error(), want.c_str());
    }
  }
  EXPECT_EQ(zo_stream_create(nullptr, encoder.c_str(), 1, 0, 1.0f), nullptr);
  EXPECT_STREQ(zo_stream_last_error(), "zo_create: NULL bundle_dir/model_key");

  // A longer xs_target.bin is read for its first NT rows.
  TempDir tmp;
  const std::string dir = copyOfLoopBundle(tmp);
  std::filesystem::resize_file(dir + "/xs_target.bin", targetBytes + 63 * sizeof(float));
  zo_stream* longer = zo_stream_create(dir.c_str(), encoder.c_str(), 1, 0, 1.0f);
  EXPECT_NE(longer, nullptr) << zo_stream_last_error();
  zo_stream_destroy(longer);
  EXPECT_STREQ(zo_stream_last_error(), "zo_create: NULL bundle_dir/model_key")
      << "a success does not clear the text";
}

TEST(StreamCreate, NullHandlesAreSafe) {
  EXPECT_EQ(zo_stream_width(nullptr), 0);
  EXPECT_EQ(zo_stream_height(nullptr), 0);
  zo_stream_destroy(nullptr);
  const float pcm[640] = {};
  EXPECT_EQ(zo_stream_run(nullptr, pcm, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(zo_stream_last_error(), "zo_stream_run: NULL stream");

  const StreamPtr s = openStream(loopBundle().dir(), loopBundle());
  ASSERT_TRUE(s);
  EXPECT_EQ(zo_stream_run(s.get(), nullptr, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(zo_stream_last_error(), "zo_stream_run: NULL pcm");
  EXPECT_EQ(zo_stream_run(s.get(), nullptr, 0, nullptr, nullptr), 0) << "an empty clip needs no samples";
}

TEST(StreamFailure, ARenderFailureOnTheProducerEndsTheRunWithItsText) {
  // Ten source frames; the director fails on the source keypoints of frame 5.
  BundlePlan plan = streamPlan(10);
  plan.directors[0].trapSourceX = BundleContent(plan).targetKeypoints(5)[0];
  const StreamBundle b(plan);
  const StreamPtr s = openStream(b.dir(), b);
  ASSERT_TRUE(s);
  const std::vector<float> five = testClip(640 * 5);
  ASSERT_EQ(zo_stream_run(s.get(), five.data(), 640 * 5, nullptr, nullptr), 5) << zo_stream_last_error();

  const ThreadCensus threads;
  const std::vector<float> ten = testClip(640 * 10);
  Delivered d;
  EXPECT_EQ(zo_stream_run(s.get(), ten.data(), 640 * 10, collect, &d), -1);
  EXPECT_LE(d.frames.size(), 5u);
  for (size_t j = 0; j < d.index.size(); ++j) EXPECT_EQ(d.index[j], static_cast<int>(j));
  const std::string failure = zo_stream_last_error();
  EXPECT_THAT(failure, StartsWith("zo_stream_run: render/paste failed: zo_render_kp_crop: "));
  EXPECT_THAT(failure, HasSubstr("Gather")) << "the runtime's own text comes along";
  expectThreadsAdded(threads, 0);  // the producer thread has ended

  // The stream stays usable, and its text stays until the next failure.
  d = {};
  EXPECT_EQ(zo_stream_run(s.get(), five.data(), 640 * 5, collect, &d), 5) << zo_stream_last_error();
  EXPECT_EQ(zo_stream_last_error(), failure);
}

// Runs the stream on another thread and gives its result and that thread's last
// error; a run that has not returned in a minute has left a side waiting forever,
// and the process ends.
std::pair<int, std::string> runWithin(zo_stream* s, const std::vector<float>& pcm, Delivered& d) {
  std::packaged_task<std::pair<int, std::string>()> task([&] {
    const int rc = zo_stream_run(s, pcm.data(), static_cast<int>(pcm.size()), collect, &d);
    return std::make_pair(rc, std::string(zo_stream_last_error()));
  });
  std::future<std::pair<int, std::string>> result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    std::fprintf(stderr, "the stream run did not return: a side waits forever\n");
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

TEST(StreamFailure, APasteFailureWithTheRingFullFreesTheProducer) {
  // The driver as a frame directory whose frame 3 is missing: the cursor fails there.
  BundlePlan plan = streamPlan(10);
  plan.driverVideo = false;
  plan.frameDir = true;
  plan.frameFiles = FrameFiles::png;
  const StreamBundle b(plan);
  std::filesystem::remove(b.dir() + "/target_frames/frame_000003.jpg");
  const StreamPtr s = openStream(b.dir(), b);
  ASSERT_TRUE(s);

  // The host dwells on frame 1, so the producer fills the ring and waits for room
  // while a paste meets the cursor's failure: the paste of frame 3, or already that
  // of frame 2 once the cursor's look-ahead has met the missing file (its first
  // failure is thrown to every later pull), which the dwell makes likely but a
  // loaded machine may not give.
  Delivered d;
  d.after = [](int index) {
    if (index == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const auto [rc, failure] = runWithin(s.get(), testClip(640 * 10), d);
  EXPECT_EQ(rc, -1);
  EXPECT_GE(d.frames.size(), 2u);
  EXPECT_LE(d.frames.size(), 3u);
  EXPECT_THAT(failure, StartsWith("zo_stream_run: render/paste failed: zo_paste_crop: "));
  EXPECT_THAT(failure, HasSubstr("frame_000003.jpg"));
}

}  // namespace
}  // namespace zo::test
