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

// Replaces the network at path with one of `depth` If nodes, each in the branch of
// the one before.
const char* const kNest = R"PY(
import sys
import onnx
from onnx import helper, TensorProto
path, depth = sys.argv[1], int(sys.argv[2])
out = helper.make_tensor_value_info('y', TensorProto.FLOAT, [1])
def leaf(name):
    return helper.make_graph([helper.make_node('Constant', [], ['y'], value_floats=[0.0])], name, [], [out])
g = leaf('g0')
for level in range(1, depth + 1):
    cond = helper.make_node('Constant', [], ['c'], value=helper.make_tensor('t', TensorProto.BOOL, [], [True]))
    node = helper.make_node('If', ['c'], ['y'], then_branch=g, else_branch=leaf('e%d' % level))
    g = helper.make_graph([cond, node], 'g%d' % level, [], [out])
onnx.save_model(helper.make_model(g), path)
)PY";

// Past the 64 levels of subgraphs the external-data check looks through.
constexpr int kTooDeep = 70;

void nest(const std::string& network) { ASSERT_TRUE(runPython(kNest, {network, std::to_string(kTooDeep)})) << network; }

const std::string kNestsTooDeep = " nests subgraphs too deep to check its tensors for external data, so it is refused";

// Each engine created with one of its networks spoiled: "created" or the refusal,
// its directory as DIR.
struct Engine {
  const char* name;
  std::string network;  // the refusal's start: the function and the network spoiled
  std::function<std::string(const std::function<void(const std::string& network)>& spoil)> create;
};

std::vector<Engine> engines(const MotionBundle& motion, const A2xBundle& a2x) {
  return {
      {"motion pipeline", "zo_motion_create: DIR/stitch.onnx",
       [&](const auto& spoil) {
         BrokenCopy copy(motion.motionDir());
         spoil(copy.dir() + "/stitch.onnx");
         MotionPtr m = makeMotion(copy.dir());
         return m ? std::string("created") : shownAs(zo_motion_last_error(), copy.dir());
       }},
      {"a2x", "zo_a2x_create: DIR/a2x_dec.onnx",
       [&](const auto& spoil) {
         BrokenCopy copy(a2x.motionDir());
         spoil(copy.dir() + "/a2x_dec.onnx");
         EnginePtr a = makeEngine(copy.dir());
         return a ? std::string("created") : shownAs(zo_a2x_last_error(), copy.dir());
       }},
      {"fca", "zo_fca_create: DIR/fca_stream.onnx",
       [&](const auto& spoil) {
         TempDir dir;
         FcaPlan plan;
         plan.write = true;
         std::vector<std::string> written;
         writeFca(plan, dir.path(), written);
         spoil(dir.file("fca_stream.onnx"));
         zo_fca* f = zo_fca_create(dir.file(plan.encoder).c_str(), dir.file("fca_stream.onnx").c_str(), 1);
         const std::string text = f ? "created" : shownAs(zo_fca_last_error(), dir.path());
         zo_fca_destroy(f);
         return text;
       }},
  };
}

TEST(AudioNetworks, ExternalDataIsRefusedInEveryEngine) {
  const MotionBundle motion;
  const A2xBundle a2x{MotionA2xPlan{}};
  for (const Engine& e : engines(motion, a2x)) {
    SCOPED_TRACE(e.name);
    const ChildRun run = inChild([&] { return e.create(externalize); });
    EXPECT_EQ(run.text, e.network + kRefused);
    EXPECT_GE(run.peakGrowthKiB, 0);
    // The engine's own networks and tables, none of the 1.6 GB.
    EXPECT_LT(run.peakGrowthKiB, kResidentPerReadByte * (128 << 10));
  }
}

// A network whose subgraphs nest deeper than the check looks cannot be shown free
// of external data: every engine refuses it before the runtime parses it.
TEST(AudioNetworks, ANetworkNestedPastTheCheckIsRefusedInEveryEngine) {
  const MotionBundle motion;
  const A2xBundle a2x{MotionA2xPlan{}};
  for (const Engine& e : engines(motion, a2x)) {
    SCOPED_TRACE(e.name);
    const ChildRun run = inChild([&] { return e.create(nest); });
    EXPECT_EQ(run.text, e.network + kNestsTooDeep);
  }
}

}  // namespace
}  // namespace zo::test
