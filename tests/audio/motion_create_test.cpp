// Creation of the motion pipeline: refusals in their order with their texts, the
// meta.json search, exact table counts, the provider text, and the small functions
// around an utterance.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

#include "audio/zo_motion_meta.h"
#include "broken_copy.h"
#include "motion_fixture.h"
#include "render/zo_director_ep.h"
#include "support/child_run.h"
#include "zo/zo_renderer.hpp"

namespace zo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MotionCreate, RefusalsComeInOrderWithTheirTexts) {
  MotionBundle bundle;
  struct Row {
    const char* name;
    std::function<void(BrokenCopy&)> breakIt;
    std::string want;  // "DIR" stands for the copy's directory; a trailing "*" matches a prefix
  };
  // The expected counts follow from nt 8 and n_emo 3: emo.bin holds 3 x 8 = 24 floats,
  // src_xs_info.bin 8 x 328 = 2624, xs_target.bin 8 x 63 = 504, and the bounds 2 x 265 = 530
  // whatever nt is. A quoted nt reads as 0, so with n_src 8 the text is the one for n_src != nt;
  // the row for nt 0 has to set both keys to 0 to get past that comparison and reach its own
  // check.
  const std::vector<Row> rows = {
      {"meta missing, a table short", [](BrokenCopy& c) { c.remove("meta.json"); c.floats("v_min_max.bin", 1); },
       "zo_motion_create: cannot open DIR/meta.json"},
      {"meta a FIFO", [](BrokenCopy& c) { c.fifo("meta.json"); }, "zo_motion_create: cannot open DIR/meta.json"},
      {"no s_bridge", [](BrokenCopy& c) { c.write("meta.json", "{\"nt\": 8, \"n_src\": 8, \"n_emo\": 3}"); },
       "zo_motion_create: meta.json: missing s_bridge"},
      {"nt without a colon", [](BrokenCopy& c) { c.write("meta.json", "{\"n_src\": 8, \"n_emo\": 3, \"nt\"}"); },
       "zo_motion_create: meta.json: bad nt"},
      {"nt as a string", [](BrokenCopy& c) { c.write("meta.json", "{\"nt\": \"8\", \"n_src\": 8, \"n_emo\": 3, \"s_bridge\": 1}"); },
       "zo_motion_create: zo_motion: n_src != nt unsupported"},
      {"nt 0", [](BrokenCopy& c) { c.write("meta.json", "{\"nt\": 0, \"n_src\": 0, \"n_emo\": 3, \"s_bridge\": 1}"); },
       "zo_motion_create: zo_motion: nt=0 leaves the driver-frame walk no frame"},
      {"n_emo 0", [](BrokenCopy& c) { c.write("meta.json", "{\"nt\": 8, \"n_src\": 8, \"n_emo\": 0, \"s_bridge\": 1}"); },
       "zo_motion_create: zo_motion: n_emo=0 leaves the conditioning rows no emotion row"},
      {"window missing", [](BrokenCopy& c) { c.remove("hubert_stft_window.bin"); },
       "zo_motion_create: cannot open DIR/hubert_stft_window.bin"},
      {"mel basis a FIFO", [](BrokenCopy& c) { c.fifo("hubert_stft_binmat.bin"); },
       "zo_motion_create: cannot open DIR/hubert_stft_binmat.bin"},
      {"emotion rows short", [](BrokenCopy& c) { c.floats("emo.bin", 23); },
       "zo_motion_create: DIR/emo.bin: 23 floats, expected 24"},
      {"529-float bounds", [](BrokenCopy& c) { c.floats("v_min_max.bin", 529); },
       "zo_motion_create: DIR/v_min_max.bin: 529 floats, expected 530"},
      {"a source record too many", [](BrokenCopy& c) { c.floats("src_xs_info.bin", 9 * 328); },
       "zo_motion_create: DIR/src_xs_info.bin: 2952 floats, expected 2624"},
      {"target keypoints short", [](BrokenCopy& c) { c.floats("xs_target.bin", 8 * 63 - 1); },
       "zo_motion_create: DIR/xs_target.bin: 503 floats, expected 504"},
      {"encoder a FIFO", [](BrokenCopy& c) { c.fifo("hubert_student.onnx"); },
       "zo_motion_create: cannot open DIR/hubert_student.onnx (not a regular file)"},
      {"generator missing", [](BrokenCopy& c) { c.remove("lmdm.onnx"); }, "zo_motion_create: *"},
      {"generator of one input", [](BrokenCopy& c) { std::filesystem::copy_file(c.dir() + "/hubert_student.onnx", c.dir() + "/lmdm.onnx", std::filesystem::copy_options::overwrite_existing); },
       "zo_motion_create: lmdm.onnx takes 1 input(s) where the motion pipeline feeds 2"},
      {"stitch of other shapes", [](BrokenCopy& c) { std::filesystem::copy_file(c.dir() + "/lmdm.onnx", c.dir() + "/stitch.onnx", std::filesystem::copy_options::overwrite_existing); },
       "zo_motion_create: *"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The copy is made anew for each row, so the damage of one row cannot cause the refusal of the
    // next.
    BrokenCopy copy(bundle.motionDir());
    r.breakIt(copy);
    EXPECT_EQ(zo_motion_create(copy.dir().c_str(), 1, ""), nullptr);
    std::string want = r.want;
    // The search starts again from the front after every replacement, so this ends only if the
    // copy's own path does not contain the letters DIR.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, copy.dir());
    // A trailing star marks texts that end in the runtime's own words. Those are not pinned: the
    // prefix must match, and more than ten further characters must follow it, so a bare prefix
    // fails.
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_THAT(zo_motion_last_error(), StartsWith(want));
      EXPECT_GT(std::string(zo_motion_last_error()).size(), want.size() + 10) << "the runtime's text follows";
    } else {
      EXPECT_EQ(zo_motion_last_error(), want);
    }
  }
  // A null directory is refused with a text of its own, which names the argument and not a file.
  EXPECT_EQ(zo_motion_create(nullptr, 1, ""), nullptr);
  EXPECT_STREQ(zo_motion_last_error(), "zo_motion_create: NULL motion_dir");
}

// What a directory claims is checked against what bounds it before anything is
// sized by it: meta.json against its cap, nt and n_emo against theirs, nt against
// the directory's own target keypoints, every table against its exact count, all
// on the opened file's size. Sparse files make the claims cheap to write; each case
// runs in a child that must stay small.
TEST(MotionCreate, HostileSizesAreRefusedBeforeAllocating) {
  MotionBundle bundle;
  // nt is written as n_src too. Otherwise the comparison of the two would refuse the directory
  // before the bound under test is reached.
  auto meta = [](const std::string& nt, const std::string& nEmo) {
    return "{\"nt\": " + nt + ", \"n_src\": " + nt + ", \"n_emo\": " + nEmo + ", \"s_bridge\": 0.5}";
  };
  struct Row {
    const char* name;
    std::function<void(BrokenCopy&)> breakIt;
    std::string want;  // "DIR" stands for the copy's directory; empty: created
  };
  // Growing a file this way sets its size without writing the data, so a table can claim gigabytes
  // at almost no cost on a file system that keeps holes.
  auto sparse = [](BrokenCopy& c, const char* name, uintmax_t bytes) {
    std::filesystem::resize_file(c.dir() + "/" + name, bytes);
  };
  // The unsigned wide type matters: 3 x 2^30 = 3221225472 does not fit a 32-bit int. Divided by 4
  // bytes it gives the 805306368 floats in the texts below, and 2 GiB gives 536870912.
  const uintmax_t kGiB = uintmax_t{1} << 30;
  // The first row is the control: an undamaged directory must be created inside the child with an
  // empty text. The rows on nt and n_emo grow the matching tables along with the claim, so that a
  // count mismatch in those tables cannot be what refuses them.
  const std::vector<Row> rows = {
      {"the valid directory", [](BrokenCopy&) {}, ""},
      {"meta.json of 3 GiB", [&](BrokenCopy& c) { sparse(c, "meta.json", 3 * kGiB); },
       "zo_motion_create: DIR/meta.json: 3221225472 bytes, more than the 1048576 a meta.json may hold"},
      {"nt a million, the tables to match",
       [&](BrokenCopy& c) {
         // Both tables that scale with nt get exactly the size a million frames need, 328 and 63
         // floats each, so the refusal has to come from the cap of 90000 frames, which is 3600
         // seconds x 25.
         c.write("meta.json", meta("1000000", "3"));
         sparse(c, "src_xs_info.bin", uintmax_t{1000000} * 328 * 4);
         sparse(c, "xs_target.bin", uintmax_t{1000000} * 63 * 4);
       },
       "zo_motion_create: zo_motion: meta.json nt=1000000 is more than the 90000 driver frames (an hour at 25 fps) "
       "a motion directory may hold"},
      {"n_emo a hundred million, the rows to match",
       [&](BrokenCopy& c) {
         // An emotion row is 8 floats, so a hundred million rows take 3.2 GB. The file agrees with
         // the claim, and the cap alone is left to refuse it.
         c.write("meta.json", meta("8", "100000000"));
         sparse(c, "emo.bin", uintmax_t{100000000} * 8 * 4);
       },
       "zo_motion_create: zo_motion: meta.json n_emo=100000000 is more than the 90000 emotion rows (an hour of "
       "frames) a motion directory may hold"},
      {"nt at its bound, source records to match, target keypoints of 8 frames",
       [&](BrokenCopy& c) {
         // 90000 is the largest nt the cap lets through, so this row gets past it. The source
         // records match, but the target keypoints still hold 8 x 63 = 504 floats where 90000 x 63
         // = 5670000 are expected, and that difference must be found before memory is taken for
         // the claim.
         c.write("meta.json", meta("90000", "3"));
         sparse(c, "src_xs_info.bin", uintmax_t{90000} * 328 * 4);
       },
       "zo_motion_create: DIR/xs_target.bin: 504 floats, expected 5670000"},
      {"a mel projection of 2 GiB", [&](BrokenCopy& c) { sparse(c, "hubert_stft_binmat.bin", 2 * kGiB); },
       "zo_motion_create: DIR/hubert_stft_binmat.bin: 536870912 floats, expected 20560"},
      {"source records of 3 GiB", [&](BrokenCopy& c) { sparse(c, "src_xs_info.bin", 3 * kGiB); },
       "zo_motion_create: DIR/src_xs_info.bin: 805306368 floats, expected 2624"},
      {"target keypoints of 3 GiB", [&](BrokenCopy& c) { sparse(c, "xs_target.bin", 3 * kGiB); },
       "zo_motion_create: DIR/xs_target.bin: 805306368 floats, expected 504"},
      {"bounds one float longer", [](BrokenCopy& c) { c.floats("v_min_max.bin", 531); },
       "zo_motion_create: DIR/v_min_max.bin: 531 floats, expected 530"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BrokenCopy copy(bundle.motionDir());
    r.breakIt(copy);
    // The creation runs in a process of its own, so the peak memory of one case does not hide the
    // growth of another. The string that the lambda returns arrives as run.text, and the engine,
    // where there is one, is destroyed inside the child.
    const ChildRun run = inChild([&] {
      MotionPtr m = makeMotion(copy.dir());
      // The child made copies of its own: their directory reads DIR.
      std::string text = zo_motion_last_error();
      // This is the reverse of the substitution in the test above: the real directory becomes DIR
      // in the reported text, so the wanted text can be compared as it is written.
      for (size_t at; (at = text.find(copy.dir())) != std::string::npos;) text.replace(at, copy.dir().size(), "DIR");
      return text;
    });
    EXPECT_EQ(run.text, r.want);
    // A negative growth would satisfy the upper limit below without showing anything, so it is
    // ruled out first. The limits are in KiB: 64 << 10 is 64 MiB for a refusal and 128 << 10 is
    // 128 MiB for the valid engine, both far below the 2 and 3 GiB that some files claim.
    EXPECT_GE(run.peakGrowthKiB, 0);
    // A refusal allocates nothing the claim sizes (the runtime's environment is
    // made first); the valid engine its tables and networks.
    EXPECT_LT(run.peakGrowthKiB, r.want.empty() ? (128 << 10) : (64 << 10));
  }
}

// The network is the one thing taken away here, so the text comes from loading it and has to name
// the file. The second half then creates a valid engine after that failure, to show that an old
// text does not survive a success.
TEST(MotionCreate, RuntimeTextsNameWhatItRefused) {
  MotionBundle bundle;
  BrokenCopy copy(bundle.motionDir());
  copy.remove("lmdm.onnx");
  EXPECT_EQ(zo_motion_create(copy.dir().c_str(), 1, ""), nullptr);
  EXPECT_THAT(zo_motion_last_error(), HasSubstr("lmdm.onnx"));
  // A successful creation clears the text.
  MotionPtr m = makeMotion(bundle.motionDir());
  // The handle is checked before the text, so that a failed creation prints its reason here.
  ASSERT_TRUE(m) << zo_motion_last_error();
  EXPECT_STREQ(zo_motion_last_error(), "");
}

// The provider text is taken apart in two steps: coremlUnits turns it into a units word, or into
// nothing for the CPU, and coremlProviderOptions turns that word into the options for the runtime.
// Each row follows one text through both.
TEST(MotionCreate, ProviderTexts) {
  struct Row {
    const char* ep;
    const char* units;  // null: the CPU provider
    const char* computeUnits;
  };
  // The text without a suffix and the one with an empty suffix both mean "all". An unknown suffix
  // such as "npu" is not refused: the word is passed on unchanged and becomes ALL in the second
  // step.
  for (const Row& r : std::vector<Row>{{"", nullptr, nullptr},
                                       {"coreml", "all", "ALL"},
                                       {"coreml:cpu", "cpu", "CPUOnly"},
                                       {"coreml:gpu", "gpu", "CPUAndGPU"},
                                       {"coreml:ane", "ane", "CPUAndNeuralEngine"},
                                       {"coreml:", "all", "ALL"},
                                       {"coreml:npu", "npu", "ALL"}}) {
    SCOPED_TRACE(r.ep);
    const std::optional<std::string> units = motion::coremlUnits(r.ep);
    // This has to stop the test on a mismatch, because the lines below read the optional's value.
    ASSERT_EQ(units.has_value(), r.units != nullptr);
    if (!units) continue;
    EXPECT_EQ(*units, r.units);
    const auto options = coremlProviderOptions(*units, "/m/.coreml_cache/ortX");
    // The count pins the set as well: an option added to the three checked here fails the test
    // until it is listed.
    EXPECT_EQ(options.size(), 3u);
    EXPECT_EQ(options.at("ModelFormat"), "MLProgram");
    EXPECT_EQ(options.at("MLComputeUnits"), r.computeUnits);
    EXPECT_EQ(options.at("ModelCacheDirectory"), "/m/.coreml_cache/ortX");
  }
  // The match is exact in letter case and leading blanks. Even "cpu" is refused, since the CPU
  // provider is asked for with an empty text.
  for (const char* ep : {"cuda", "CoreML", " coreml", "cpu"}) {
    EXPECT_EQ(errorOf([&] { motion::coremlUnits(ep); }), std::string("zo_motion: unknown ep '") + ep + "'");
  }
}

TEST(MotionCreate, ProvidersThroughCreation) {
  MotionBundle bundle;
  // The refusal carries two prefixes: the entry point puts its own name in front of the text that
  // coremlUnits raised.
  EXPECT_EQ(zo_motion_create(bundle.motionDir().c_str(), 1, "cuda"), nullptr);
  EXPECT_STREQ(zo_motion_last_error(), "zo_motion_create: zo_motion: unknown ep 'cuda'");
  // This runtime build has no CoreML: appending it fails with the runtime's text.
  EXPECT_EQ(zo_motion_create(bundle.motionDir().c_str(), 1, "coreml:ane"), nullptr);
  EXPECT_THAT(zo_motion_last_error(), StartsWith("zo_motion_create: "));
  EXPECT_THAT(zo_motion_last_error(), HasSubstr("CoreML"));
  // A null provider text is the CPU provider; threads 0 the pool size.
  MotionPtr m(zo_motion_create(bundle.motionDir().c_str(), 0, nullptr), &zo_motion_destroy);
  ASSERT_TRUE(m) << zo_motion_last_error();
  // Searching backwards from position 0 can match at the start alone, so this tests that the cache
  // path begins with the given text. What follows "ort" is left open.
  EXPECT_EQ(coremlCacheDir(bundle.motionDir()).rfind(bundle.motionDir() + "/.coreml_cache/ort", 0), 0u);
}

// Numbers are found by searching the text, not by parsing JSON: the first quoted occurrence of the
// key counts, then the next colon after it, then the number behind that colon.
TEST(MotionCreate, MetaSearchAndNumbers) {
  struct Row {
    const char* text;
    const char* key;
    double want;
  };
  // In the second row the first "nt" is a value, and the next colon after it belongs to "x", so
  // the result is 7 and not 5. The last row shows that other characters may stand between the key
  // and its colon. A quoted number or a letter after the colon reads as 0 and is no error.
  for (const Row& r : std::vector<Row>{{"{\"nt\": 250.9}", "nt", 250.9},
                                       {"{\"label\": \"nt\", \"x\": 7, \"nt\": 5}", "nt", 7},
                                       {"{\"a\": {\"nt\":\n -3e1}}", "nt", -30},
                                       {"{\"nt\": \"250\"}", "nt", 0},
                                       {"{\"nt\": x}", "nt", 0},
                                       {"[\"nt\"] : 12", "nt", 12}}) {
    SCOPED_TRACE(r.text);
    // The -1 passed in equals none of the wanted results, so the rows that want 0 show a value
    // that was really read as 0.
    EXPECT_DOUBLE_EQ(motion::jsonNum(r.text, r.key, -1, true), r.want);
  }
  // A key that is absent and not required gives back the value passed in and raises nothing.
  EXPECT_DOUBLE_EQ(motion::jsonNum("{}", "delta_pitch", 0, false), 0.0);
  // The key is there but no colon follows it, which is reported as a bad key, a different text
  // from that of a missing one.
  EXPECT_EQ(errorOf([] { motion::jsonNum("{\"nt\" 5}", "nt", 0, true); }), "meta.json: bad nt");

  // The fractions are cut off before the comparison: nt 250.9 becomes 250 and so agrees with n_src
  // 250. Likewise n_emo 2.7 becomes 2, while s_bridge stays a fraction.
  const motion::MotionMeta m = motion::readMeta("{\"nt\": 250.9, \"n_src\": 250, \"n_emo\": 2.7, \"s_bridge\": 0.25}");
  EXPECT_EQ(m.nt, 250);
  EXPECT_EQ(m.n_emo, 2);
  EXPECT_FLOAT_EQ(m.s_bridge, 0.25f);
  EXPECT_EQ(m.delta_pitch, 0.0f);
  EXPECT_EQ(motion::readMeta("{\"nt\": 1, \"n_src\": 1, \"n_emo\": 1, \"s_bridge\": 1, \"delta_pitch\": -2.5}").delta_pitch,
            -2.5f);
  // Out-of-range numbers saturate instead of wrapping; they then meet the checks.
  EXPECT_EQ(errorOf([] { motion::readMeta("{\"nt\": 8, \"n_src\": 8, \"n_emo\": -1e300, \"s_bridge\": 1}"); }),
            "zo_motion: n_emo=-2147483648 leaves the conditioning rows no emotion row");
  // Both numbers saturate to 2147483647, so they still compare equal and the cap is the check that
  // refuses them.
  EXPECT_EQ(errorOf([] { motion::readMeta("{\"nt\": 1e300, \"n_src\": 1e300, \"n_emo\": 1, \"s_bridge\": 1}"); }),
            "zo_motion: meta.json nt=2147483647 is more than the 90000 driver frames (an hour at 25 fps) a motion "
            "directory may hold");
}

// The directory is altered in ways that must still load, and then the engine's fields are compared
// with the content the fixture wrote.
TEST(MotionCreate, TablesAreReadWholeFloatsExactly) {
  MotionBundle bundle;
  BrokenCopy copy(bundle.motionDir());
  // 2051 bytes: 512 whole floats and three bytes that are ignored.
  std::vector<float> window(512);
  // The table is rebuilt from the fixture's own formula, so the same vector serves as the file's
  // content and as the expected value below.
  for (int k = 0; k < 512; ++k) window[static_cast<size_t>(k)] = MotionPipelineContent::stftWindow(k);
  std::string bytes(reinterpret_cast<const char*>(window.data()), 2048);
  // 2051 bytes divided by 4 give 512 whole floats, the exact count expected, so the odd tail does
  // not lead to a refusal.
  copy.write("hubert_stft_window.bin", bytes + "xyz");
  // The target keypoints may stand under their canonical name.
  std::filesystem::rename(copy.dir() + "/xs_target.bin", copy.dir() + "/target_keypoints.bin");
  MotionPtr m = makeMotion(copy.dir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  EXPECT_EQ(zo_motion_nt(m.get()), 8);
  EXPECT_EQ(m->stft_window, window);
  // Index 63 x 7 + 62 = 503 is the last float of the table, so this also shows that the renamed
  // file was read to its end.
  EXPECT_FLOAT_EQ(m->xs_target[63 * 7 + 62], bundle.target(7)[62]);
  EXPECT_FLOAT_EQ(m->scale_ratio, 1.2f);
  // The initial record reorders the character's angles: yaw before roll.
  const auto ch = MotionPipelineContent::characterRecord();
  // The 265 values of a motion record are the scale minus one at 0, three blocks of 66 angle
  // logits at 1, 67 and 133, the translation at 199 and the 63 expression values at 202. The
  // 328-float source layout keeps the same parts elsewhere, with the scale at 258 and the
  // expression at 0, so its value 62 lands at 202 + 62 = 264.
  EXPECT_FLOAT_EQ(m->init_motion[0], ch[258] - 1.0f);
  EXPECT_EQ(m->init_motion[1], ch[126]);
  EXPECT_EQ(m->init_motion[67], ch[262]);
  EXPECT_EQ(m->init_motion[133], ch[192]);
  EXPECT_EQ(m->init_motion[199], ch[259]);
  EXPECT_EQ(m->init_motion[264], ch[62]);
  EXPECT_EQ(m->v_max[0], 60.0f);
  // Index 264 is the last value of a record, which checks the far end of the bounds.
  EXPECT_EQ(m->v_min[264], -1000.0f);
  EXPECT_EQ(m->walk_mode, 0);
  // Before any audio the previous record is the initial one, so the first generated stretch has a
  // defined start.
  EXPECT_EQ(m->prev_motion, m->init_motion);
  // The table holds cosine and sine in pairs. Entry 128 of 512 is a quarter turn, and its angle of
  // -90 degrees gives the pair (0, -1); the cosine is compared with a tolerance because a quarter
  // turn is not exact in floating point.
  EXPECT_NEAR(m->twiddle[2 * 128], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(m->twiddle[2 * 128 + 1], -1.0f);
}

// One engine is taken through push, finish, pull and reset in unusual orders. Since the steps
// build on each other, the expected totals depend on all the samples pushed since the last reset.
TEST(MotionCreate, CallsAroundAnUtterance) {
  MotionBundle bundle;
  MotionPtr m = makeMotion(bundle.motionDir());
  ASSERT_TRUE(m) << zo_motion_last_error();
  zo_motion* e = m.get();
  const float one = 0.0f;
  // No samples with a valid pointer is a success that does nothing. A null pointer is refused even
  // for a count of 0, and so is a negative count.
  EXPECT_EQ(zo_motion_push(e, &one, 0), 1);
  EXPECT_STREQ(zo_motion_last_error(), "");
  EXPECT_EQ(zo_motion_push(e, nullptr, 0), 0);
  EXPECT_STREQ(zo_motion_last_error(), "zo_motion_push: bad args");
  EXPECT_EQ(zo_motion_push(e, &one, -1), 0);
  // The refused pushes must leave no samples behind, or the totals below would shift.
  EXPECT_TRUE(e->pcm.empty());
  const std::vector<float> pcm(1000, 0.0f);
  EXPECT_EQ(zo_motion_push(e, pcm.data(), 1000), 1);
  EXPECT_EQ(zo_motion_total(e), -1);
  zo_motion_finish(e);
  // A part of a frame counts as a whole one: (1000 + 639) / 640 = 2 in integer division.
  EXPECT_EQ(zo_motion_total(e), 2);
  zo_motion_finish(e);
  EXPECT_EQ(zo_motion_total(e), 2) << "finishing twice changes nothing";
  EXPECT_EQ(zo_motion_push(e, &one, 0), 1);
  EXPECT_EQ(zo_motion_total(e), 2) << "no samples: still finished";
  // Audio after finish joins the utterance; its total is unknown until the next finish.
  EXPECT_EQ(zo_motion_push(e, pcm.data(), 400), 1);
  EXPECT_STREQ(zo_motion_last_error(), "");
  EXPECT_EQ(zo_motion_total(e), -1);
  zo_motion_finish(e);
  EXPECT_EQ(zo_motion_total(e), 3) << "(1400 + 639) / 640";
  int32_t idx[3];
  float xs[189], xd[189];
  // Asking for no frames is an error with a text, unlike pushing no samples.
  EXPECT_EQ(zo_motion_pull(e, idx, xs, xd, 0), 0);
  EXPECT_STREQ(zo_motion_last_error(), "zo_motion_pull: bad args");
  EXPECT_EQ(zo_motion_pull(e, nullptr, xs, xd, 3), 3);  // no index array: still pulled
  EXPECT_STREQ(zo_motion_last_error(), "");
  EXPECT_EQ(zo_motion_avail(e), 0);
  // A reset drops the finished utterance, so the total is unknown again although no audio has come
  // in yet.
  zo_motion_reset(e, 2, 1, 0);
  EXPECT_EQ(zo_motion_total(e), -1);
  EXPECT_EQ(zo_motion_push(e, pcm.data(), 10), 1);
  // A single sample after finish reopens the total as any push does.
  zo_motion_reset(e, 0, 1, 0);
  // 64000 samples fill exactly 100 frames of 640, so a single further sample has to open frame
  // 101. A length that did not end on a frame boundary could hide a lost sample.
  const std::vector<float> fourSeconds(64000, 0.0f);
  EXPECT_EQ(zo_motion_push(e, fourSeconds.data(), 64000), 1);
  zo_motion_finish(e);
  EXPECT_EQ(zo_motion_total(e), 100);
  EXPECT_EQ(zo_motion_push(e, &one, 1), 1);
  EXPECT_EQ(zo_motion_total(e), -1) << "one sample more: the total is unknown again";
  zo_motion_finish(e);
  EXPECT_EQ(zo_motion_total(e), 101) << "(64001 + 639) / 640";

  // A null handle is safe everywhere.
  zo_motion_reset(nullptr, 0, 1, 0);
  zo_motion_set_eager(nullptr, 3);
  zo_motion_finish(nullptr);
  // The calls that return something report a null handle with their own failing value: 0 from
  // push, avail, pull and nt, and -1 from total, the same value as for an unknown total.
  EXPECT_EQ(zo_motion_push(nullptr, &one, 1), 0);
  EXPECT_EQ(zo_motion_avail(nullptr), 0);
  EXPECT_EQ(zo_motion_pull(nullptr, idx, xs, xd, 1), 0);
  EXPECT_STREQ(zo_motion_last_error(), "zo_motion_pull: bad args");
  EXPECT_EQ(zo_motion_total(nullptr), -1);
  EXPECT_EQ(zo_motion_nt(nullptr), 0);
  zo_motion_destroy(nullptr);
}

}  // namespace
}  // namespace zo::test
