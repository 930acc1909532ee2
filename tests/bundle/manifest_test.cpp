/*
 * Drives zo::loadManifest with bundles built on the spot and checks the Manifest it returns or the
 * text of the runtime_error it throws. Most tests start from goodFields, change single fields
 * through with and without, turn the list into text with json and store it in a Bundle;
 * loadRefusal does the load and hands back the error text. The remaining tests cover the
 * environment override, a decimal-comma locale, missing files, the lip template and a packed
 * container. Locale and environment belong to the whole process, so they are changed through
 * scoped objects.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bundle/zo_bundle.h"
#include "support/fixture.h"
#include "support/wqx_writer.h"

namespace {

using zo::test::ScopedEnv;
using zo::test::StderrCapture;
using zo::test::TempDir;
using zo::test::writeFile;

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// Values are raw JSON, so strings carry their own quotes. The numbers all differ, which lets
// LoadsEveryField notice two fields that were swapped.
Fields goodFields() {
  return {{"format", "\"zo-bundle-v0\""}, {"agent", "\"ada\""},   {"NT", "12"},
          {"H", "720"},                   {"W", "1280"},          {"crop", "256"},
          {"amount", "0.5"},              {"sigma", "1.25"},      {"ksize", "5"},
          {"frames", "40"},               {"M_src_w", "640"},     {"M_src_h", "360"}};
}

// Takes the list by value, so the caller's copy stays intact and can be the base of many cases. A
// key that is not there changes nothing.
Fields without(Fields f, const std::string& key) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  return f;
}

// Replaces the value in place, keeping the key order, or appends the key at the end. It therefore
// never yields a duplicate top-level key; a test that needs one has to edit the text itself.
Fields with(Fields f, const std::string& key, const std::string& value) {
  for (auto& kv : f)
    if (kv.first == key) {
      kv.second = value;
      return f;
    }
  f.emplace_back(key, value);
  return f;
}

std::string json(const Fields& f) {
  std::string s = "{";
  // Values go in unescaped and unchecked, which lets cases pass nan, null or a nested object. The
  // fields NT 12 and H 720 become {"NT": 12, "H": 720}.
  for (size_t i = 0; i < f.size(); ++i) s += (i ? ", \"" : "\"") + f[i].first + "\": " + f[i].second;
  return s + "}";
}

// A bundle directory holding one manifest.
struct Bundle {
  // Declared before dir, whose initializer needs it.
  TempDir tmp;
  std::string dir = tmp.file("b");
  explicit Bundle(const std::string& manifest) {
    ::mkdir(dir.c_str(), 0755);
    writeFile(dir + "/manifest.json", manifest);
  }
};

// Returns the refusal with the bundle's path replaced by DIR, or an empty string when the manifest
// loads. An exception that is not a runtime_error passes through and fails the test.
std::string loadRefusal(const std::string& manifest) {
  Bundle b(manifest);
  try {
    zo::loadManifest(b.dir);
  } catch (const std::runtime_error& e) {
    std::string t = e.what();
    // The directory is the test's own; compare the rest.
    for (size_t at; (at = t.find(b.dir)) != std::string::npos;) t.replace(at, b.dir.size(), "DIR");
    return t;
  }
  return "";
}

TEST(Manifest, LoadsEveryField) {
  Bundle b(json(goodFields()));
  const zo::Manifest m = zo::loadManifest(b.dir);
  EXPECT_EQ(m.dir, b.dir);
  EXPECT_EQ(m.agent, "ada");
  EXPECT_EQ(m.NT, 12);
  EXPECT_EQ(m.H, 720);
  EXPECT_EQ(m.W, 1280);
  EXPECT_EQ(m.crop, 256);
  EXPECT_FLOAT_EQ(m.amount, 0.5f);
  EXPECT_FLOAT_EQ(m.sigma, 1.25f);
  EXPECT_EQ(m.ksize, 5);
  EXPECT_EQ(m.frames, 40);
  EXPECT_EQ(m.M_src_w, 640);
  EXPECT_EQ(m.M_src_h, 360);
  // A bundle without a template file loads normally and leaves this empty.
  EXPECT_EQ(m.lipTemplate, "");
  EXPECT_EQ(m.modelPath("b4_fp16"), b.dir + "/model_b4_fp16.onnx");
}

// The rows also pin the order of the checks: a missing agent comes before bad dims, an amount out
// of range before bad dims, and bad dims before a bad paste-space stamp. Numbers are converted
// first and judged afterwards, so a crop of 0.5 becomes 0 and fails as bad dims, while an NT of
// 1e12 is saturated to 2147483647 and fails the row limit with that number in the message.
TEST(Manifest, MalformedManifestsAreRefusedInOrder) {
  const Fields g = goodFields();
  // The limits themselves are allowed, so rows such as 4097, 1025 and 65537 sit one past them. The
  // amount -16777217 has to be judged as a double: as a float it would round to -16777216 and
  // pass. A nan amount compares false with both bounds, so the range check must refuse it
  // explicitly or by requiring a value inside. -1e999 overflows to minus infinity when parsed and
  // counts as not finite.
  struct Case {
    std::string manifest;
    // The complete expected text, compared for equality, so any change of wording in the loader
    // has to be made here too.
    std::string refusal;
  } cases[] = {
      {json(without(g, "format")), "manifest: missing key format"},
      {json(with(g, "format", "\"zo-bundle-v1\"")), "not an zo-bundle-v0: DIR"},
      {json(with(g, "format", "\"zo-bundle-v0 \"")), "not an zo-bundle-v0: DIR"},
      {"{\"format\": 5", "manifest: bad string format"},
      {json(without(g, "agent")), "manifest: missing key agent"},
      {json(without(g, "NT")), "manifest: missing key NT/frame_count"},
      {json(without(g, "H")), "manifest: missing key H"},
      {json(without(g, "W")), "manifest: missing key W"},
      {json(without(g, "crop")), "manifest: missing key crop/crop_size"},
      {json(without(g, "amount")), "manifest: missing key amount"},
      {json(without(g, "sigma")), "manifest: missing key sigma"},
      {json(without(g, "ksize")), "manifest: missing key ksize"},
      {json(without(g, "frames")), "manifest: missing key frames"},
      {json(with(g, "H", "\"720\"")), "manifest: bad dims"},  // a quoted number reads as 0
      {json(with(g, "crop", "0.5")), "manifest: bad dims"},
      {json(with(g, "NT", "-3")), "manifest: bad dims"},
      {json(with(g, "W", "null")), "manifest: bad dims"},
      // Sizes that would have the driver ring and the prior ask for gigabytes.
      {json(with(g, "W", "4097")), "manifest: canvas 4097x720 is larger than the 4096x4096 a bundle may declare"},
      {json(with(g, "H", "1e9")), "manifest: canvas 1280x1000000000 is larger than the 4096x4096 a bundle may declare"},
      {json(with(g, "crop", "1025")),
       "manifest: crop 1025 is larger than the 1024 a bundle may declare (the largest side the paste takes)"},
      // Counts of rows that would have the tables ask for gigabytes.
      {json(with(g, "NT", "1e12")), "manifest: NT 2147483647 is more than the 65536 source frames a bundle may declare"},
      {json(with(g, "frames", "65537")),
       "manifest: frames 65537 is more than the 65536 idle-loop frames a bundle may declare"},
      {json(with(g, "NT", "-1e300")), "manifest: missing key NT/frame_count"},  // the absent mark
      {json(with(g, "M_src_w", "0")), "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {json(with(g, "M_src_h", "-2")), "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {json(with(g, "NT", "nan")), "manifest: key NT is not a finite number"},
      {json(with(g, "ksize", "inf")), "manifest: key ksize is not a finite number"},
      {json(with(g, "frames", "-1e999")), "manifest: key frames is not a finite number"},
      {json(with(g, "M_src_w", "infinity")), "manifest: key M_src_w is not a finite number"},
      // An unsharp amount the paste cannot sharpen with in single precision.
      {json(with(g, "amount", "1e39")),
       "manifest: key amount is 1e+39, outside the [-16777216, 16777216] the paste sharpens with in single precision"},
      {json(with(g, "amount", "-16777217")),
       "manifest: key amount is -16777217, outside the [-16777216, 16777216] the paste sharpens with in single precision"},
      {json(with(with(g, "amount", "nan"), "H", "0")),
       "manifest: key amount is nan, outside the [-16777216, 16777216] the paste sharpens with in single precision"},
      // The first failing step decides: a missing agent is met before bad dims.
      {json(with(without(g, "agent"), "NT", "0")), "manifest: missing key agent"},
      {json(with(with(g, "H", "0"), "M_src_w", "0")), "manifest: bad dims"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadRefusal(c.manifest), c.refusal) << c.manifest;
}

TEST(Manifest, AmbiguousKeysAreRefusedFromAnyLookup) {
  const Fields g = goodFields();
  // Nested duplicates do not disturb a top-level value...
  Bundle ok(json(with(g, "unified", R"({"NT": 99, "crop": 3, "frames": 2})")));
  // The nested NT of 99 is passed over because a top-level NT exists.
  EXPECT_EQ(zo::loadManifest(ok.dir).NT, 12);
  // ...but two at the top level, or two nested and none on top, are refused.
  std::string twice = json(g);
  // Inserted just before the closing brace, since with would overwrite the first H instead of
  // adding a second.
  twice.insert(twice.size() - 1, ", \"H\": 721");
  EXPECT_NE(loadRefusal(twice).find("manifest: key \"H\" is AMBIGUOUS — 2 scalar occurrences (byte "),
            std::string::npos);
  const Fields noNT = without(g, "NT");
  const std::string nested = json(with(with(noNT, "a", R"({"NT": 1})"), "b", R"({"NT": 2})"));
  EXPECT_NE(loadRefusal(nested).find("\"NT\" is AMBIGUOUS — 2 scalar occurrences"), std::string::npos);
  // An alternative key is looked up only when the first one is absent.
  const std::string altTwice = json(with(with(g, "x", R"({"frame_count": 1})"), "y", R"({"frame_count": 2})"));
  // The temporary Bundle lives until the end of the full expression, so its directory is still
  // there while the manifest loads.
  EXPECT_EQ(zo::loadManifest(Bundle(altTwice).dir).NT, 12);
  // The same two nested frame_count keys, now without NT: the lookup falls through to the
  // alternative and meets the ambiguity.
  EXPECT_NE(loadRefusal(json(with(with(noNT, "x", R"({"frame_count": 1})"), "y", R"({"frame_count": 2})")))
                .find("\"frame_count\" is AMBIGUOUS"),
            std::string::npos);
}

TEST(Manifest, NumbersFollowTheStatedConversions) {
  const Fields g = goodFields();
  // Each row states all three results, so it also shows that the fields it did not touch kept 12,
  // 256 or 640. A crop of -1e300 counts as absent, which is why crop_size supplies the 32. The 600
  // zeros before the 7 would give 0 if the number were cut to a fixed length.
  struct Case {
    Fields fields;
    int32_t NT, crop, M_src_w;
  } cases[] = {
      {with(g, "NT", "12.9"), 12, 256, 640},                            // truncated toward zero
      {with(g, "M_src_w", "1e12"), 12, 256, 2147483647},                // saturated
      {with(g, "NT", "0x10"), 16, 256, 640},                            // whatever strtod reads
      {with(with(g, "NT", "[1]"), "frame_count", "7"), 7, 256, 640},    // array: the alternative
      {with(without(g, "crop"), "crop_size", "64"), 12, 64, 640},
      {with(with(g, "crop", "-1e300"), "crop_size", "32"), 12, 32, 640},
      {with(without(g, "M_src_w"), "paste_source_width", "800"), 12, 256, 800},
      {with(g, "paste_source_width", "800"), 12, 256, 640},             // M_src_w wins
      {with(g, "M_src_w", "640.99"), 12, 256, 640},
      {with(g, "NT", std::string(600, '0') + "7"), 7, 256, 640},        // read whole, never cut
      {with(g, "crop", "64" + std::string(600, 'x')), 12, 64, 640},     // the letters after it are ignored
  };
  for (const Case& c : cases) {
    Bundle b(json(c.fields));
    const zo::Manifest m = zo::loadManifest(b.dir);
    EXPECT_EQ(m.NT, c.NT) << json(c.fields);
    EXPECT_EQ(m.crop, c.crop) << json(c.fields);
    EXPECT_EQ(m.M_src_w, c.M_src_w) << json(c.fields);
  }
  // Float fields are taken as written (the amount within the range the paste can use).
  Bundle wild(json(with(with(g, "amount", "-3.5e-1"), "sigma", "1e40")));
  const zo::Manifest m = zo::loadManifest(wild.dir);
  EXPECT_FLOAT_EQ(m.amount, -0.35f);
  // 1e40 fits a double but lies beyond the largest float, about 3.4e38, so it arrives as infinity.
  // Unlike amount, sigma is not held to a range.
  EXPECT_TRUE(std::isinf(m.sigma));
}

// Switches the process to a decimal-comma locale, compiled at test time when the
// machine has none installed; back to "C" on destruction.
class CommaLocale {
 public:
  // Tries the installed locales first and otherwise compiles one into dir_. Failure is not
  // reported here: the locale then stays as it was, and callers have to ask active().
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8"})
      if (std::setlocale(LC_ALL, name)) return;
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + zo::test::shellQuote(dir_.file("de_DE.UTF-8")) +
                            " >/dev/null 2>&1";
    if (zo::test::runCommand(cmd) != 0) return;
    // Has to be set before the setlocale call below, which finds the compiled locale through it.
    // It is kept as a member so that the variable stays set for as long as the object lives.
    env_ = std::make_unique<ScopedEnv>("LOCPATH", dir_.path().c_str());
    std::setlocale(LC_ALL, "de_DE.UTF-8");
  }
  // The body runs before the members are destroyed, so the locale is switched back while its files
  // still exist.
  ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
  // Asks the C library itself: where the comma is the decimal mark, strtod stops at the point and
  // returns 1. 1.75 is exact in binary, so comparing with != is sound.
  bool active() const { return std::strtod("1.75", nullptr) != 1.75; }

 private:
  // Declared before env_ and so destroyed after it: the directory outlives the setting that names
  // it.
  TempDir dir_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST(Manifest, NumbersIgnoreADecimalCommaLocale) {
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale could be set";
  // Parsing bound to the locale would stop at each point and give 1 for sigma, 0 for amount and 3
  // for NT instead of 1.75, 0.5 and 35.
  Bundle b(json(with(with(goodFields(), "sigma", "1.75"), "NT", "3.5e1")));
  const zo::Manifest m = zo::loadManifest(b.dir);
  EXPECT_FLOAT_EQ(m.sigma, 1.75f);
  EXPECT_FLOAT_EQ(m.amount, 0.5f);
  EXPECT_EQ(m.NT, 35);
}

TEST(Manifest, MissingStampIsRefusedUnlessTheOverrideIsExactlyOne) {
  // Both halves are removed, along with any stamp the loader could use: goodFields has no
  // paste_source_width or paste_source_height either.
  const std::string noStamp = json(without(without(goodFields(), "M_src_h"), "M_src_w"));
  const std::string refusal =
      "DIR/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka paste_source_width/height) — "
      "the canvas is 1280x720, so M cannot be placed: absence is not evidence that M was authored at that "
      "size. Re-stamp the bundle (models/lumenta-2/inference/backfill_msrc), or set "
      "LUMENTA2_MSRC_MISSING_OK=1 to restore the legacy assumption.";
  // The cast gives the list a single element type, which a bare nullptr beside string literals
  // would prevent. "1 " and "11" catch a comparison by prefix, and "1 " also catches one by
  // numeric value.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "1 ", "true", "11"}) {
    ScopedEnv env("LUMENTA2_MSRC_MISSING_OK", value);
    EXPECT_EQ(loadRefusal(noStamp), refusal) << (value ? value : "(unset)");
  }
  // Half a stamp is a missing stamp too.
  {
    ScopedEnv env("LUMENTA2_MSRC_MISSING_OK", nullptr);
    EXPECT_EQ(loadRefusal(json(without(goodFields(), "M_src_h"))), refusal);
  }
  ScopedEnv env("LUMENTA2_MSRC_MISSING_OK", "1");
  Bundle b(noStamp);
  // Capturing starts before the load, and the comparison is with the whole text, so the warning
  // must be the only thing written to stderr.
  StderrCapture err;
  const zo::Manifest m = zo::loadManifest(b.dir);
  EXPECT_EQ(err.take(),
            "[zo] WARNING LUMENTA2_MSRC_MISSING_OK=1: " + b.dir +
                "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 1280x720 "
                "canvas. If it was not, the face pastes off-target (wk#144) and nothing will say so.\n");
  // With the override, the canvas size of 1280x720 takes the place of the absent stamp.
  EXPECT_EQ(m.M_src_w, 1280);
  EXPECT_EQ(m.M_src_h, 720);
}

TEST(Manifest, FilesMustBeRegularAndPresent) {
  TempDir tmp;
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can check the type. If
  // nothing is thrown, the inner check is skipped and the outer one fails.
  EXPECT_THROW(
      {
        try {
          zo::loadManifest(tmp.path());
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "cannot open " + tmp.path() + "/manifest.json");
          throw;
        }
      },
      std::runtime_error);
  // A directory named manifest.json is not a manifest.
  ::mkdir(tmp.file("manifest.json").c_str(), 0755);
  // The path now exists, so a loader that tested only for existence would go on to read a
  // directory.
  EXPECT_THROW(zo::loadManifest(tmp.path()), std::runtime_error);
}

TEST(Manifest, LipTemplateIsReadWholeWhenPresent) {
  Bundle b(json(goodFields()));
  // Loaded once before the template exists and once after, so the second load has to look at the
  // directory again.
  EXPECT_EQ(zo::loadManifest(b.dir).lipTemplate, "");
  // The length is explicit because the text has a NUL after 16 bytes, where a plain literal would
  // end. The NUL and the "tail" behind it must come back too, so the template is neither cut at
  // the NUL nor trimmed to its JSON object.
  const std::string lip = std::string("{\"lip\": [1, 2]}\n\0tail", 21);
  writeFile(b.dir + "/lip_template.v1.json", lip);
  EXPECT_EQ(zo::loadManifest(b.dir).lipTemplate, lip);
}

TEST(Manifest, LoadsFromAPackedContainer) {
  TempDir tmp;
  const std::string container = tmp.file("ada.wqx");
  zo::test::WqxWriter().add("manifest.json", json(goodFields())).add("M.f32", "xxxx").write(container);
  StderrCapture err;
  const zo::Manifest m = zo::loadManifest(container);
  // dir names the unpacked bundle beside the container, with .wqx replaced by .zobundle, rather
  // than the container that was passed in.
  EXPECT_EQ(m.dir, tmp.file("ada.zobundle"));
  EXPECT_EQ(m.NT, 12);
  EXPECT_NE(err.take().find("[zo] unwrapped "), std::string::npos);
}

}  // namespace
