// The zo_make_bundle command: its help, its refusals, and a bundle it writes that
// the library loads whole.
#include <gtest/gtest.h>

#include <cstring>

#include "identity/identity_fixture.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_identity.hpp"

namespace zo::test {
namespace {

#ifdef ZO_MAKE_BUNDLE_TOOL

// Runs the zo_make_bundle command through a shell and checks its exit status and text, then loads
// a bundle it wrote and compares the frames with BundleContent. Standard error is joined to
// standard output, so refusals can be looked up in the same string as the help. The tests are
// built only when ZO_MAKE_BUNDLE_TOOL is defined.
int runTool(const std::string& args, std::string* out) {
  return runCommand(toolCommand(ZO_MAKE_BUNDLE_TOOL) + " " + args + " 2>&1", out);
}

TEST(MakeBundleTool, HelpAndBadArguments) {
  std::string out;
  EXPECT_EQ(runTool("--help", &out), 0);
  EXPECT_EQ(out.rfind("usage: zo_make_bundle --out DIR", 0), 0u) << out;
  EXPECT_NE(out.find("--pack PATH"), std::string::npos);

  struct Bad {
    const char* args;
    const char* text;
  };
  // The expected text may stand anywhere in the output, and any non-zero status will do.
  for (const Bad& b : {Bad{"", "--out is required"}, Bad{"--out x --nt", "--nt needs a whole number"},
                       Bad{"--out x --size 96", "--size needs WxH"}, Bad{"--out x --prior mp4", "--prior is raw"},
                       Bad{"--out x --frobnicate", "unknown argument '--frobnicate'"}}) {
    SCOPED_TRACE(b.args);
    EXPECT_NE(runTool(b.args, &out), 0);
    EXPECT_NE(out.find(b.text), std::string::npos) << out;
  }
  TempDir tmp;
  // These arguments parse, but 33 is odd; one odd side is enough for the refusal, here with status
  // 1.
  EXPECT_EQ(runTool("--out " + shellQuote(tmp.file("b")) + " --size 33x24", &out), 1);
  EXPECT_NE(out.find("4:2:0 video needs an even width and height"), std::string::npos) << out;
}

TEST(MakeBundleTool, WritesAPackedBundleTheLibraryLoads) {
  TempDir tmp;
  std::string out;
  const std::string dir = tmp.file("b"), pack = tmp.file("b.wqx");
  ASSERT_EQ(runTool("--out " + shellQuote(dir) + " --seed 3 --nt 4 --crop 16 --size 32x24 --frames 5 --stamp 64x48" +
                        " --prior both --prior-key --fs-red --driver both --canonical --pack " + shellQuote(pack),
                    &out),
            0)
      << out;

  // Loading goes through the pack, not the directory, so the members below are read from the
  // packed file.
  const Manifest man = loadManifest(pack);
  EXPECT_EQ(man.NT, 4);
  EXPECT_EQ(man.crop, 16);
  EXPECT_EQ(man.W, 32);
  EXPECT_EQ(man.H, 24);
  EXPECT_EQ(man.M_src_w, 64);
  Identity id(man);
  EXPECT_TRUE(id.hasPriorMap());
  EXPECT_TRUE(id.hasFsRed());
  EXPECT_EQ(loadDrive(man).frames, 5);

  // The plan has to repeat the seed, frame count, crop and size of the command line, or the
  // expected content would differ.
  BundlePlan plan;
  plan.seed = 3;
  plan.nt = 4;
  plan.crop = 16;
  plan.width = 32;
  plan.height = 24;
  const BundleContent content(plan);
  const std::vector<uint16_t> pooled = content.pooled64(2);
  // The values are uint16_t, hence two bytes each.
  EXPECT_EQ(std::memcmp(id.pooled64(2), pooled.data(), pooled.size() * 2), 0);
  // The mapped prior and the streamed one are the same frames.
  std::unique_ptr<DriverCursor> streamed = DriverCursor::openPrior(man, 2, 11);
  std::vector<uint8_t> frame(streamed->frameBytes);
  for (int si = 0; si < 4; ++si) {
    // pullAt returns the index of the frame it delivered, so a wrong seek fails here before any
    // bytes are compared.
    ASSERT_EQ(streamed->pullAt(si, frame.data()), si);
    EXPECT_EQ(std::memcmp(frame.data(), id.P(si), frame.size()), 0) << si;
  }
  // Both drivers are there; the populated frame directory is the one played.
  std::unique_ptr<DriverCursor> driver = DriverCursor::open(man, 2, 11);
  EXPECT_EQ(driver->name, "jpg/stb");
  std::vector<uint8_t> rgb(driver->frameBytes);
  // A new driver cursor starts at frame 0, and pull returns that index.
  EXPECT_EQ(driver->pull(rgb.data()), 0);
}

#endif

}  // namespace
}  // namespace zo::test
