// Every network the audio engines load runs from its file's bytes alone: one whose
// tensors keep their data in another file (here a sparse 1.6 GB one beside it) is
// refused with a text naming it, before the runtime reads any of that file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "a2x_fixture.h"
#include "broken_copy.h"
#include "motion_fixture.h"
#include "support/bundle_fca.h"
#include "support/child_run.h"
#include "zo/zo_fca.h"

namespace zo::test {
namespace {

// Moves every tensor of the network at path (initializers and Constant values) into
// one file `data` beside it, which is then grown, sparse, to `bytes`.
const char* const kExternalize = R"PY(
import os, sys
import onnx
path, data, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
m = onnx.load(path)
onnx.save_model(m, path, save_as_external_data=True, all_tensors_to_one_file=True, location=data,
                size_threshold=0, convert_attribute=True)
beside = os.path.join(os.path.dirname(path), data)
if not os.path.exists(beside):
    sys.exit('no tensor to move out of ' + path)
os.truncate(beside, size)
)PY";

constexpr uint64_t kDataBytes = 1600000000;  // 1.6 GB, sparse

void externalize(const std::string& network) {
  ASSERT_TRUE(runPython(kExternalize, {network, "w.bin", std::to_string(kDataBytes)})) << network;
}

std::string shownAs(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
  return text;
}

const std::string kRefused =
    " keeps tensor data in files of its own (external data); a network is loaded from its file's bytes alone, so it "
    "is refused";

TEST(AudioNetworks, ExternalDataIsRefusedInEveryEngine) {
  struct Case {
    const char* engine;
    std::function<std::string()> create;  // "created" or the refusal, its directory as DIR
    std::string want;
  };
  const MotionBundle motion;
  const A2xBundle a2x{MotionA2xPlan{}};
  const std::vector<Case> cases = {
      {"motion pipeline",
       [&] {
         BrokenCopy copy(motion.motionDir());
         externalize(copy.dir() + "/stitch.onnx");
         MotionPtr m = makeMotion(copy.dir());
         return m ? std::string("created") : shownAs(zo_motion_last_error(), copy.dir());
       },
       "zo_motion_create: DIR/stitch.onnx" + kRefused},
      {"a2x",
       [&] {
         BrokenCopy copy(a2x.motionDir());
         externalize(copy.dir() + "/a2x_dec.onnx");
         EnginePtr a = makeEngine(copy.dir());
         return a ? std::string("created") : shownAs(zo_a2x_last_error(), copy.dir());
       },
       "zo_a2x_create: DIR/a2x_dec.onnx" + kRefused},
      {"fca",
       [&] {
         TempDir dir;
         FcaPlan plan;
         plan.write = true;
         std::vector<std::string> written;
         writeFca(plan, dir.path(), written);
         externalize(dir.file("fca_stream.onnx"));
         zo_fca* f = zo_fca_create(dir.file(plan.encoder).c_str(), dir.file("fca_stream.onnx").c_str(), 1);
         const std::string text = f ? "created" : shownAs(zo_fca_last_error(), dir.path());
         zo_fca_destroy(f);
         return text;
       },
       "zo_fca_create: DIR/fca_stream.onnx" + kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const ChildRun run = inChild(c.create);
    EXPECT_EQ(run.text, c.want);
    EXPECT_GE(run.peakGrowthKiB, 0);
    // The engine's own networks and tables, none of the 1.6 GB.
    EXPECT_LT(run.peakGrowthKiB, kResidentPerReadByte * (128 << 10));
  }
}

}  // namespace
}  // namespace zo::test
