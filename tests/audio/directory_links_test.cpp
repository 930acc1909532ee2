// A motion or an a2x directory is a root of its own: each of its files linked from
// outside is refused by the engine's creation, a link that stays inside is
// followed, and a file that trades places with a link out while it is read never
// yields the bytes outside; nor does a directory whose name trades places with
// another while an engine is created from it.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "audio/zo_a2x_members.h"
#include "audio/zo_motion_meta.h"
#include "broken_copy.h"
#include "motion_fixture.h"
#include "support/name_swapper.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

std::string withDir(std::string text, const std::string& dir) {
  if (const size_t at = text.find("DIR"); at != std::string::npos) text.replace(at, 3, dir);
  return text;
}

std::string leadsOut(const std::string& name) {
  return "cannot open DIR/" + name + " (leads out of its directory through a link)";
}

TEST(DirectoryLinks, EveryMotionFileLinkedFromOutsideIsRefused) {
  MotionBundle bundle;
  const char* files[] = {"meta.json",          "xs_target.bin",          "hubert_stft_window.bin",
                         "hubert_stft_binmat.bin", "hubert_fmean.bin",   "hubert_fstd.bin",
                         "emo.bin",            "ch_xs_info.bin",         "ch_sc.bin",
                         "ch_eye_open.bin",    "ch_eye_ball.bin",        "v_min_max.bin",
                         "src_xs_info.bin",    "hubert_student.onnx",    "lmdm.onnx",
                         "stitch.onnx"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    BrokenCopy copy(bundle.motionDir());
    copy.linkOut(name);
    EXPECT_EQ(zo_motion_create(copy.dir().c_str(), 1, ""), nullptr);
    EXPECT_EQ(zo_motion_last_error(), withDir("zo_motion_create: " + leadsOut(name), copy.dir()));
  }
}

TEST(DirectoryLinks, EveryA2xFileLinkedFromOutsideIsRefused) {
  MotionA2xPlan plan;
  A2xBundle bundle(plan);
  ScopedEnv env("W2V_ONNX", bundle.encoderPath().c_str());
  struct Row {
    const char* name;
    std::string want;  // "DIR" stands for the copy's directory
  };
  const std::vector<Row> rows = {
      {"a2x_meta.json", "a2x_meta.json leads out of the a2x directory through a link — refusing to read it"},
      {"a2x_pos.f32", "a2x_pos.f32 leads out of the a2x directory through a link — refusing to read it"},
      {"a2x_norm.f32", "a2x_norm.f32 leads out of the a2x directory through a link — refusing to read it"},
      {"xs_target.bin", "xs_target.bin leads out of the a2x directory through a link — refusing to read it"},
      {"a2x_enc_stream.onnx", leadsOut("a2x_enc_stream.onnx")},
      {"a2x_dec.onnx", leadsOut("a2x_dec.onnx")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BrokenCopy copy(bundle.motionDir());
    copy.linkOut(r.name);
    EXPECT_EQ(zo_a2x_create(copy.dir().c_str(), 1), nullptr);
    EXPECT_EQ(zo_a2x_last_error(), withDir("zo_a2x_create: " + r.want, copy.dir()));
  }
}

// Links that stay inside the directory, to a file and through a directory, are
// followed: both engines are created.
TEST(DirectoryLinks, LinksThatStayInsideAreFollowed) {
  const auto linkInside = [](const std::string& dir, const std::string& name) {
    fs::create_directories(dir + "/real");
    fs::rename(dir + "/" + name, dir + "/real/" + name);
    ASSERT_EQ(::symlink(("real/../real/" + name).c_str(), (dir + "/" + name).c_str()), 0);
  };
  {
    MotionBundle bundle;
    BrokenCopy copy(bundle.motionDir());
    linkInside(copy.dir(), "meta.json");
    linkInside(copy.dir(), "lmdm.onnx");
    zo_motion* m = zo_motion_create(copy.dir().c_str(), 1, "");
    EXPECT_NE(m, nullptr) << zo_motion_last_error();
    zo_motion_destroy(m);
  }
  {
    MotionA2xPlan plan;
    A2xBundle bundle(plan);
    ScopedEnv env("W2V_ONNX", bundle.encoderPath().c_str());
    BrokenCopy copy(bundle.motionDir());
    linkInside(copy.dir(), "a2x_meta.json");
    linkInside(copy.dir(), "a2x_dec.onnx");
    zo_a2x* a = zo_a2x_create(copy.dir().c_str(), 1);
    EXPECT_NE(a, nullptr) << zo_a2x_last_error();
    zo_a2x_destroy(a);
  }
}

// The meta text of either engine trades places with a link to a decoy of the same
// size outside: what is read is the directory's own text or a refusal.
TEST(DirectoryLinks, AFileSwappedForALinkOutNeverYieldsTheBytesOutside) {
  constexpr int kRounds = 3000;
  TempDir tmp;
  const std::string dir = tmp.file("motion");
  fs::create_directories(dir);
  const std::string inside = "{\"nt\": 8, \"n_src\": 8, \"n_emo\": 3, \"s_bridge\": 1}";
  std::string decoy = inside;
  for (char& c : decoy) c = c == '8' ? '9' : c;
  writeFile(dir + "/meta.json", inside);
  writeFile(tmp.file("decoy.json"), decoy);
  for (const std::string& target : {tmp.file("decoy.json"), std::string("../decoy.json")}) {
    SCOPED_TRACE(target);
    ::unlink((dir + "/swap").c_str());
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/swap").c_str()), 0);
    const NameSwapper swapper(dir + "/meta.json", dir + "/swap");
    for (int i = 0; i < kRounds; ++i) {
      try {
        ASSERT_EQ(motion::readMetaText(file::openRoot(dir), "meta.json"), inside) << "round " << i;
      } catch (const std::runtime_error&) {
      }
      try {
        const std::string got = a2x::readMetaText(file::openRoot(dir), "meta.json");
        if (!got.empty()) {
          ASSERT_EQ(got, inside) << "round " << i;
        }
      } catch (const std::runtime_error&) {
      }
    }
  }
}

// The directory's name trades places with another good directory of more driver
// frames while engines are created from it: a creation opens the directory once and
// reads every file beneath that descriptor, so it never joins the meta.json of one to
// the tables of the other (whose frame counts would then disagree).
TEST(DirectoryLinks, ADirectorySwappedDuringCreationGivesEveryFileFromOneOfThem) {
  constexpr int kRounds = 20;
  const MotionBundle eight({}, 8), nine({}, 9);
  TempDir tmp;
  const std::string dir = tmp.file("motion"), other = tmp.file("other");
  fs::copy(eight.motionDir(), dir);
  fs::copy(nine.motionDir(), other);
  const NameSwapper swapper(dir, other);
  for (int i = 0; i < kRounds; ++i) {
    zo_motion* m = zo_motion_create(dir.c_str(), 1, "");
    ASSERT_NE(m, nullptr) << "round " << i << ": " << zo_motion_last_error();
    EXPECT_THAT(zo_motion_nt(m), ::testing::AnyOf(8, 9)) << "round " << i;
    zo_motion_destroy(m);
  }
}

}  // namespace
}  // namespace zo::test
