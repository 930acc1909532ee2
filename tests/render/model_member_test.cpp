// The director's model member as a hostile bundle author writes it, through the
// frame functions a host calls: links out of the bundle, tensor data in other
// files, and declared sizes that would size the host buffers and the prefetch ring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "renderer_fixture.h"
#include "support/child_run.h"
#include "zo/zo.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Children of the memory cases find the parent's bundle through this variable.
constexpr const char* kModelMemberBundleEnv = "ZO_TEST_MODEL_MEMBER_BUNDLE";

constexpr int64_t kWideBatch = 4096;
constexpr int64_t kHugeBatch = int64_t{1} << 20;
constexpr int64_t kConePlanes = 200000;         // the Expand of the hostile cone
constexpr uint64_t kHugeModel = 2362232012ull;  // 2.2 GiB, sparse

// The cone Concat(P_rgb, Expand(P_rgb's first plane, [1, kConePlanes, S, S])), and
// one-initializer models whose weights live in files named by their locations.
const char* const kModels = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper as h, TensorProto as T, numpy_helper as nh

out, S, planes, outside = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def vi(name, shape):
    return h.make_tensor_value_info(name, T.FLOAT, shape)

def ints(name, values):
    return nh.from_array(np.asarray(values, np.int64), name)

def inputs():
    return [vi('pooled64', [1, 64, 32, 32]), vi('P_rgb', [1, 3, S, S]), vi('kp_driving', [1, 21, 3]),
            vi('kp_source', [1, 21, 3])]

def save(name, nodes, inits):
    graph = h.make_graph(nodes, name, inputs(), [vi('rgb', [1, 3, S, S])], inits)
    m = h.make_model(graph, opset_imports=[h.make_opsetid('', 17)])
    m.ir_version = 8
    with open(out + '/' + name + '.onnx', 'wb') as f:
        f.write(m.SerializeToString())

save('cone', [h.make_node('Slice', ['P_rgb', 's0', 's1', 'ax'], ['p0']),
              h.make_node('Expand', ['p0', 'wide'], ['grown']),
              h.make_node('Concat', ['P_rgb', 'grown'], ['planes'], axis=1),
              h.make_node('Slice', ['planes', 's0', 's3', 'ax'], ['rgb'])],
     [ints('s0', [0]), ints('s1', [1]), ints('s3', [3]), ints('ax', [1]), ints('wide', [1, planes, S, S])])

weights = np.full([1, 3, S, S], 0.25, np.float32)
with open(out + '/ext_weights.bin', 'wb') as f:
    f.write(weights.tobytes())
with open(outside + '/ext_weights.bin', 'wb') as f:
    f.write(weights.tobytes())

def external(tensor, location):
    tensor.ClearField('raw_data')
    tensor.data_location = T.EXTERNAL
    entry = tensor.external_data.add()
    entry.key, entry.value = 'location', location
    return tensor

for name, location in [('ext_beside', 'ext_weights.bin'), ('ext_abs', outside + '/ext_weights.bin'),
                       ('ext_up', '../outside/ext_weights.bin')]:
    save(name, [h.make_node('Add', ['P_rgb', 'w'], ['rgb'])], [external(nh.from_array(weights, 'w'), location)])
save('ext_const', [h.make_node('Constant', [], ['w'], value=external(nh.from_array(weights, 'w'), 'ext_weights.bin')),
                   h.make_node('Add', ['P_rgb', 'w'], ['rgb'])], [])

def save_calling(name, function_bytes):
    # A graph of one call to the local function zo.local.Shift, whose serialized
    # FunctionProto is appended to the model on the wire.
    graph = h.make_graph([h.make_node('Shift', ['P_rgb'], ['rgb'], domain='zo.local')], name, inputs(),
                         [vi('rgb', [1, 3, S, S])])
    m = h.make_model(graph, opset_imports=[h.make_opsetid('', 17), h.make_opsetid('zo.local', 1)])
    m.ir_version = 8
    with open(out + '/' + name + '.onnx', 'wb') as f:
        f.write(m.SerializeToString() + field(25, function_bytes))

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)

def field(number, payload):
    # A length-delimited protobuf field: key, length, payload.
    return varint(number << 3 | 2) + varint(len(payload)) + payload

def shift(nodes):
    return h.make_function('zo.local', 'Shift', ['x'], ['y'], nodes + [h.make_node('Add', ['x', 'w'], ['y'])],
                           [h.make_opsetid('', 17)])

# The same Constant inside a local function the graph calls.
save_calling('ext_function', shift([h.make_node('Constant', [], ['w'], value=external(nh.from_array(weights, 'w'),
                                                                                   'ext_weights.bin'))]).SerializeToString())
# The tensor as the function's attribute default, which its Constant takes by
# ref_attr_name. This onnx has no field for defaults (FunctionProto.attribute_proto,
# 11), so the default is appended on the wire.
taker = h.make_node('Constant', [], ['w'])
taker.attribute.append(onnx.AttributeProto(name='value', ref_attr_name='v', type=onnx.AttributeProto.TENSOR))
default = h.make_attribute('v', external(nh.from_array(weights, 'w'), 'ext_weights.bin'))
save_calling('ext_attr_default', shift([taker]).SerializeToString() + field(11, default.SerializeToString()))
)PY";

BundlePlan memberPlan() {
  BundlePlan plan;
  plan.nt = 4;
  plan.crop = kCrop;
  plan.frames = 4;
  plan.directors = {{.key = "probe"},
                    {.key = "split", .cone = SourceCone::split},
                    {.key = "wide", .batch = static_cast<int>(kWideBatch)},
                    {.key = "huge_batch", .batch = static_cast<int>(kHugeBatch)}};
  return plan;
}

// The bundle beside a directory "outside" that holds what its links and locations
// lead to.
struct MemberBundle {
  std::unique_ptr<TempDir> tmp;  // absent in a child, which uses its parent's
  std::string root;
  std::string dir() const { return root + "/bundle"; }
  std::string outside() const { return root + "/outside"; }
  std::string model(const std::string& key) const { return loadManifest(dir()).modelPath(key); }
};

void writeMemberBundle(const std::string& root) {
  const std::string dir = root + "/bundle", outside = root + "/outside";
  writeBundle(memberPlan(), dir);
  fs::create_directories(outside);
  ASSERT_TRUE(runPython(kModels, {dir, std::to_string(kCrop), std::to_string(kConePlanes), outside}));
  for (const char* key : {"cone", "ext_beside", "ext_abs", "ext_up", "ext_const", "ext_function", "ext_attr_default"}) {
    fs::rename(dir + "/" + key + ".onnx", dir + "/model_" + key + ".onnx");
  }
  // Links: to a member, out by an absolute and by a climbing path, and through a
  // linked directory.
  fs::copy_file(dir + "/model_probe.onnx", outside + "/model_probe.onnx");
  fs::create_symlink("model_probe.onnx", dir + "/model_linkin.onnx");
  fs::create_symlink(outside + "/model_probe.onnx", dir + "/model_linkout.onnx");
  fs::create_symlink("../outside/model_probe.onnx", dir + "/model_linkup.onnx");
  fs::create_directory_symlink(outside, dir + "/elsewhere");
  fs::create_symlink("elsewhere/model_probe.onnx", dir + "/model_linkdir.onnx");
  // A sparse member past what the runtime parses: no byte of it is on disk.
  writeFile(dir + "/model_huge.onnx", std::string());
  ASSERT_EQ(::truncate((dir + "/model_huge.onnx").c_str(), static_cast<off_t>(kHugeModel)), 0);
}

const MemberBundle& memberBundle() {
  static const MemberBundle bundle = [] {
    MemberBundle b;
    if (const char* shared = std::getenv(kModelMemberBundleEnv)) {
      b.root = shared;
    } else {
      b.tmp = std::make_unique<TempDir>();
      b.root = b.tmp->path();
      writeMemberBundle(b.root);
      ::setenv(kModelMemberBundleEnv, b.root.c_str(), 1);
    }
    return b;
  }();
  return bundle;
}

// One context on the bundle and its first render: "rendered" with the crop, or the
// error text the host reads.
struct FirstRender {
  std::string text;
  std::vector<float> crop;
};
FirstRender firstRender(const std::string& key) {
  FirstRender out;
  zo_ctx* ctx = zo_create(memberBundle().dir().c_str(), key.c_str(), 1, nullptr);
  if (!ctx) {
    out.text = std::string("zo_create failed: ") + zo_last_error();
    return out;
  }
  const std::array<float, 63> kp = keypointFrame(5);
  const float* crop = zo_render_kp_crop(ctx, 2, kp.data(), kp.data());
  if (crop) {
    out.text = "rendered";
    out.crop.assign(crop, crop + kCropFloats);
  } else {
    out.text = zo_last_error();
  }
  zo_destroy(ctx);
  return out;
}

std::string refusal(const std::string& why) { return "zo_render_kp_crop: Renderer: " + why; }

TEST(ModelMember, ALinkInsideTheBundleRendersAndOneLeadingOutIsRefused) {
  const MemberBundle& b = memberBundle();
  const FirstRender direct = firstRender("probe");
  ASSERT_EQ(direct.text, "rendered");
  const FirstRender linked = firstRender("linkin");
  ASSERT_EQ(linked.text, "rendered");
  EXPECT_EQ(linked.crop, direct.crop);
  for (const char* key : {"linkout", "linkup", "linkdir"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(firstRender(key).text, refusal(b.model(key) + " leads outside the bundle " +
                                             loadManifest(b.dir()).dir + " — refusing to read a director from there"));
  }
}

TEST(ModelMember, TensorDataInOtherFilesIsRefusedWhereverItsLocationPoints) {
  const MemberBundle& b = memberBundle();
  // Beside the model, outside by an absolute or a climbing path, in a Constant, in a
  // Constant of a function, and in a function's attribute default that its Constant
  // takes by reference.
  for (const char* key : {"ext_beside", "ext_abs", "ext_up", "ext_const", "ext_function", "ext_attr_default"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(firstRender(key).text, refusal(b.model(key) +
                                             " keeps tensor data in files of its own (external data); a director is "
                                             "loaded from its member's bytes alone, so it is refused"));
  }
}

// Each hostile model is refused with a text naming the member and the value before
// anything of that size is allocated; a valid director beside them renders.
TEST(ModelMember, DeclaredSizesAreBoundedBeforeTheyAllocate) {
  const MemberBundle& b = memberBundle();
  const int64_t planes = kConePlanes + 3;
  const uint64_t plane = static_cast<uint64_t>(kCrop) * kCrop;
  struct Case {
    std::string key, text;
  };
  const std::vector<Case> cases = {
      {"probe", "rendered"},
      {"split", "rendered"},
      {"wide", refusal(b.model("wide") + " declares pooled64 with a batch of " + std::to_string(kWideBatch) +
                       " frames, more than the 64 a director may render in one call — refusing to size its buffers")},
      {"huge_batch", refusal(b.model("huge_batch") + " declares pooled64 with a batch of " +
                             std::to_string(kHugeBatch) +
                             " frames, more than the 64 a director may render in one call — refusing to size its "
                             "buffers")},
      {"cone", refusal("the source cone of " + b.model("cone") + " yields 'planes' [1," + std::to_string(planes) + "," +
                       std::to_string(kCrop) + "," + std::to_string(kCrop) + "], " +
                       std::to_string(static_cast<uint64_t>(planes) * plane) +
                       " floats, more than the 64 planes of the " +
                       std::to_string(kCrop) + " x " + std::to_string(kCrop) + " crop (" + std::to_string(64 * plane) +
                       " floats) a boundary may carry — refusing to hold it in the prefetch ring")},
      {"huge", refusal(b.model("huge") + " holds " + std::to_string(kHugeModel) +
                       " bytes, more than the 2147483647 onnxruntime parses in one model — refused before reading it")},
  };
  // A context and its first render cost the same whatever the director; a
  // sanitizer's shadow memory grows that cost, so the bound is the valid director's
  // own growth plus far less than any hostile size asked for.
  int64_t control = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ChildRun run = inChild([&] { return firstRender(c.key).text; });
    EXPECT_EQ(run.text, c.text);
    // Not an ASSERT: in a child, the steps before the one it measures return no record.
    EXPECT_GE(run.peakGrowthKiB, 0);
    if (control < 0) control = run.peakGrowthKiB;
    EXPECT_LT(run.peakGrowthKiB, 256 << 10);
    EXPECT_LT(run.peakGrowthKiB, control + (64 << 10));
  }
}

// The host buffers grow with batch x crop x crop: a batch that the frame cap lets
// through is refused on a crop too large for it, naming both, before any buffer of
// its size is made. Each case runs in a child, on a bundle made again there.
TEST(ModelMember, BatchTimesCropIsBoundedBeforeTheBuffersAreMade) {
  constexpr int kLargeCrop = 1024;
  BundlePlan plan;
  plan.nt = 2;
  plan.frames = 2;
  plan.crop = kLargeCrop;
  plan.directors = {{.key = "probe"}, {.key = "b7", .batch = 7}};
  struct Case {
    std::string key, text;
  };
  const TempDir tmp;
  const std::string dir = tmp.path() + "/bundle";
  writeBundle(plan, dir);
  // The child's bundle lies elsewhere: texts name it DIR.
  const std::string model = "DIR" + loadManifest(dir).modelPath("b7").substr(dir.size());
  const std::vector<Case> cases = {
      {"probe", "rendered"},
      {"b7", refusal(model + " declares pooled64 with a batch of 7 frames of the 1024 x 1024 crop, 7340032 pixels, "
                             "more than the 6291456 (24 frames of 512 x 512) a director may render in one call — "
                             "refusing to size its buffers")},
  };
  int64_t control = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const ChildRun run = inChild([&] {
      zo_ctx* ctx = zo_create(dir.c_str(), c.key.c_str(), 1, nullptr);
      if (!ctx) return std::string("zo_create failed: ") + zo_last_error();
      const std::array<float, 63> kp = keypointFrame(5);
      std::string text = zo_render_kp_crop(ctx, 1, kp.data(), kp.data()) ? "rendered" : zo_last_error();
      zo_destroy(ctx);
      if (const size_t at = text.find(dir); at != std::string::npos) text.replace(at, dir.size(), "DIR");
      return text;
    });
    EXPECT_EQ(run.text, c.text);
    EXPECT_GE(run.peakGrowthKiB, 0);
    if (control < 0) control = run.peakGrowthKiB;
    // The batch of 7 would have taken 7 x 1024 x 1024 x 28 bytes (196 MiB) of buffers.
    EXPECT_LT(run.peakGrowthKiB, control + kResidentPerReadByte * (32 << 10));
  }
}

}  // namespace
}  // namespace zo::test
