// The dependency chain on a fresh machine: a graph written by Debian's python-onnx
// runs in the cached runtime through the version-26 interface.
#include <gtest/gtest.h>

#include <array>

#include "base/zo_ort.h"
#include "support/fixture.h"

namespace {

const char* kAddGraph = R"PY(
import sys, onnx
from onnx import helper, TensorProto
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])
z = helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 4])
g = helper.make_graph([helper.make_node("Add", ["x", "y"], ["z"])], "smoke", [x, y], [z])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.checker.check_model(m)
onnx.save(m, sys.argv[1])
)PY";

// The runtime starts no thread of its own that outlives its sessions (its telemetry
// would, and would run into the exit handlers), and writes nothing under the home.
TEST(OrtSmoke, ASessionLeavesNoThreadAndNothingUnderTheHome) {
  zo::test::TempDir home;
  const zo::test::ScopedEnv homeEnv("HOME", home.path().c_str());
  const zo::test::ScopedEnv cacheEnv("XDG_CACHE_HOME", nullptr);
  zo::test::TempDir dir;
  const std::string path = dir.file("add.onnx");
  ASSERT_TRUE(zo::test::runPython(kAddGraph, {path}));
  const auto bytes = zo::test::readFile(path);
  // Counted before the first call into the runtime, which makes a session of its own.
  const zo::test::ThreadCensus before;
  zo::ort::api();
  {
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(2);
    Ort::Session session(zo::ort::env(), bytes.data(), bytes.size(), opts);
  }
  zo::test::expectThreadsAdded(before, 0);
  EXPECT_EQ(zo::test::runCommand("test -z \"$(ls -A " + zo::test::shellQuote(home.path()) + ")\""), 0)
      << "the runtime wrote under the home";
}

TEST(OrtSmoke, ServesApiVersionAndRunsAGraph) {
  ASSERT_NO_THROW(zo::ort::api());
  EXPECT_FALSE(zo::ort::runtimeVersion().empty());

  zo::test::TempDir dir;
  const std::string path = dir.file("add.onnx");
  ASSERT_TRUE(zo::test::runPython(kAddGraph, {path}));
  const auto bytes = zo::test::readFile(path);

  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(1);
  Ort::Session session(zo::ort::env(), bytes.data(), bytes.size(), opts);

  std::array<float, 4> x{1.f, 2.f, 3.f, 4.f}, y{0.5f, -2.f, 10.f, 0.f};
  const std::array<int64_t, 2> shape{1, 4};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value in[2] = {Ort::Value::CreateTensor<float>(mem, x.data(), 4, shape.data(), 2),
                      Ort::Value::CreateTensor<float>(mem, y.data(), 4, shape.data(), 2)};
  const char* inNames[] = {"x", "y"};
  const char* outNames[] = {"z"};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, in, 2, outNames, 1);
  ASSERT_EQ(out.size(), 1u);
  const float* z = out[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(z[0], 1.5f);
  EXPECT_FLOAT_EQ(z[1], 0.f);
  EXPECT_FLOAT_EQ(z[2], 13.f);
  EXPECT_FLOAT_EQ(z[3], 4.f);
}

}  // namespace
