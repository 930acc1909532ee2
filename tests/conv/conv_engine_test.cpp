// Engine construction on the synthetic m4b director: the layer table, the kept
// tensors, the chunked basis, the tables, the per-item buffers, the worker count
// and its threads, refusals that leave nothing running, and the dumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "compute/zo_half.h"
#include "conv_fixture.h"
#include "conv_render_fixture.h"
#include "render/zo_conv.h"
#include "render/zo_conv_engine.h"
#include "render/zo_conv_onnx.h"
#include "support/fixture.h"
#include "support/m4b_director.h"
#include "zo/zo_pool.hpp"

namespace zo::conv {
namespace {

const std::string& director(int batch, bool drift = false) { return test::m4bDirector(test::M4bPlan{batch, 5, drift}); }

// An output index i reads at src = (i + 0.5) x in / out - 0.5: first is the floor of src, second
// the next sample, both clamped to the input, and weight the fraction above the floor. The weight
// is taken before clamping, so at i = 0 it is -0.4375 + 1 = 0.5625, although both indices are 0
// and it no longer matters.
TEST(LinTab, HalfPixelCentresWithClampedIndices) {
  const LinTab up8 = makeLinTab(512, 64);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::make_pair(up8.first[i], up8.second[i]), std::make_pair(0, 0)) << i;
  EXPECT_EQ(up8.weight[0], 0.5625f);  // src -0.4375
  // At i = 508 src is 508.5 / 8 - 0.5 = 63.0625, so the second sample would be 64 and is clamped
  // to 63.
  for (int i = 508; i < 512; ++i) EXPECT_EQ(std::make_pair(up8.first[i], up8.second[i]), std::make_pair(63, 63)) << i;
  EXPECT_EQ(up8.first[4], 0);  // src 0.0625: samples 0 and 1
  EXPECT_EQ(up8.second[4], 1);
  EXPECT_EQ(up8.weight[4], 0.0625f);
  const LinTab up2 = makeLinTab(64, 32);
  EXPECT_EQ(std::make_pair(up2.first[0], up2.second[0]), std::make_pair(0, 0));
  EXPECT_EQ(up2.weight[0], 0.75f);
  EXPECT_EQ(std::make_pair(up2.first[63], up2.second[63]), std::make_pair(31, 31));
  const LinTab up2x = makeLinTab(512, 256);
  for (const LinTab* t : {&up8, &up2, &up2x}) {
    const LinTab& tab = *t;
    ASSERT_EQ(tab.first.size(), tab.second.size());
    ASSERT_EQ(tab.first.size(), tab.weight.size());
    for (size_t i = 1; i < tab.first.size(); ++i) ASSERT_LE(tab.first[i - 1], tab.first[i]);
  }
}

TEST(Scratch, IsSizedOnceWithZerosAtTheLayoutsSizes) {
  Scratch s;
  EXPECT_TRUE(s.preIn.empty() && s.tileOut.empty());
  s.ensureSized();
  // The sizes are rows x columns x padded channels, some with one more pixel on each side for the
  // 3 x 3 kernels: preIn is 32 x 32 x 88, preOut 34 x 34 x 96, refIn 66 x 66 x 96 and tileOut 256
  // x 208 x 8.
  EXPECT_EQ(s.preIn.size(), 90112u);
  EXPECT_EQ(s.preOut.size(), 110976u);
  EXPECT_EQ(s.d0In.size(), 277440u);
  EXPECT_EQ(s.refIn.size(), 418176u);
  EXPECT_EQ(s.maskOccOut.size(), 98304u);
  EXPECT_EQ(s.corrA.size(), 1597536u);
  EXPECT_EQ(s.tileA.size(), 1733760u);
  EXPECT_EQ(s.tileOut.size(), 425984u);
  EXPECT_TRUE(std::all_of(s.tileB.begin(), s.tileB.end(), [](half h) { return h == 0; }));
  // A nonzero mark would be lost if the second call cleared the buffers again.
  s.preIn[5] = 7;
  s.ensureSized();  // never repeated
  EXPECT_EQ(s.preIn[5], 7);
}

void expectLayer(const ConvLayer& L, const char* name, int H, int W, int Cin, int CinPad, int Cout, int CoutPad, int k,
                 bool relu) {
  SCOPED_TRACE(name);
  EXPECT_STREQ(L.name, name);
  EXPECT_EQ(L.H, H);
  EXPECT_EQ(L.W, W);
  EXPECT_EQ(L.Cin, Cin);
  EXPECT_EQ(L.CinPad, CinPad);
  EXPECT_EQ(L.Cout, Cout);
  EXPECT_EQ(L.CoutPad, CoutPad);
  EXPECT_EQ(L.kh, k);
  EXPECT_EQ(L.kw, k);
  EXPECT_EQ(L.relu, relu);
  // Wide goes by the real input channel count, while the stored weights and bias are sized by the
  // padded counts.
  EXPECT_EQ(L.wide, Cin > 63);
  EXPECT_EQ(L.weights.size(), static_cast<size_t>(k) * k * CinPad * CoutPad);
  EXPECT_EQ(L.bias.size(), static_cast<size_t>(CoutPad));
}

// The packed half of graph weight (co, ci, ky, kx) of a layer.
half packedWeight(const ConvLayer& L, int co, int ci, int ky, int kx) {
  // The blocks are walked because their widths differ. In e1, with blocks 32, 32, 32, 32 and 16,
  // channel 130 passes four blocks, which leaves co0 = 128, bs = 16 and place 2 in the block;
  // start has then moved past 9 x 96 x 128 halves.
  int co0 = 0;
  size_t start = 0;
  for (const int bs : L.blocks) {
    if (co < co0 + bs)
      return L.weights[start + (static_cast<size_t>(ky * L.kw + kx) * L.CinPad + ci) * bs + (co - co0)];
    co0 += bs;
    start += static_cast<size_t>(L.kh) * L.kw * L.CinPad * bs;
  }
  // 0xFFFF is a NaN pattern, which no finite graph weight converts to, so a channel beyond the
  // blocks fails the comparison.
  return 0xFFFF;
}

// Samples a graph tensor against its packed copy, at every kernel tap but only some channels.
// coFrom is the packed output channel at which the tensor starts, needed where one layer joins two
// tensors.
void expectWeightsOf(const ConvLayer& L, const RawTensor& w, int coFrom = 0) {
  SCOPED_TRACE(L.name);
  const int cout = static_cast<int>(w.dims[0]);
  // For a layer with three output channels 3 / 5 is 0, so the step is raised to 1; without that
  // the loop would not advance.
  for (int co = 0; co < cout; co += std::max(1, cout / 5))
    for (int ci = 0; ci < L.Cin; ci += std::max(1, L.Cin / 7))
      for (int t = 0; t < L.kh * L.kw; ++t) {
        const float v = w.data[(static_cast<size_t>(co) * L.Cin + ci) * L.kh * L.kw + t];
        ASSERT_EQ(packedWeight(L, coFrom + co, ci, t / L.kw, t % L.kw), zo::half::fromFloat(v));
      }
}

TEST(Engine, BuildsTheLayerTableTensorsAndBuffersFromTheSyntheticDirector) {
  const std::string& path = director(2);
  const test::ThreadCensus before;
  const Engine e(path, 8);
  EXPECT_EQ(e.batch(), 2);
  EXPECT_EQ(e.threads, 2);  // never more workers than items
  // The two workers include the calling thread, so a single new thread is expected although 8 were
  // asked for.
  test::expectThreadsAdded(before, 1);
  EXPECT_EQ(e.scratch.size(), 2u);
  // The scratch entries exist after construction but stay unsized until ensureSized runs.
  EXPECT_FALSE(e.scratch[0].sized || e.scratch[1].sized);

  expectLayer(e.pre, "pre", 32, 32, 85, 88, 96, 96, 1, true);
  expectLayer(e.e0, "e0", 32, 32, 96, 96, 96, 96, 3, true);
  expectLayer(e.e1, "e1", 16, 16, 96, 96, 144, 144, 3, true);
  expectLayer(e.e2, "e2", 8, 8, 144, 144, 192, 192, 3, true);
  expectLayer(e.d1, "d1", 16, 16, 336, 336, 144, 144, 3, true);
  expectLayer(e.d0, "d0", 32, 32, 240, 240, 96, 96, 3, true);
  expectLayer(e.ref, "ref", 64, 64, 96, 96, 48, 48, 3, true);
  expectLayer(e.maskocc, "maskocc", 64, 64, 48, 48, 23, 24, 3, false);
  expectLayer(e.corr0, "corr0", 256, 256, 7, 8, 24, 24, 3, true);
  expectLayer(e.corr1, "corr1", 256, 256, 24, 24, 24, 24, 3, true);
  expectLayer(e.corr2, "corr2", 256, 256, 24, 24, 12, 16, 3, false);
  expectLayer(e.tile0, "tile0", 256, 208, 7, 8, 32, 32, 3, true);
  expectLayer(e.tile1, "tile1", 256, 208, 32, 32, 32, 32, 3, true);
  expectLayer(e.tile2, "tile2", 256, 208, 32, 32, 32, 32, 3, true);
  expectLayer(e.tile3, "tile3", 256, 208, 32, 32, 3, 8, 3, false);
  EXPECT_EQ(e.e1.blocks, (std::vector<int>{32, 32, 32, 32, 16}));
  EXPECT_EQ(e.maskocc.blocks, (std::vector<int>{24}));

  const OnnxModel m = loadOnnx(path);
  expectWeightsOf(e.pre, m.get("onnx::Conv_313"));
  expectWeightsOf(e.d1, m.get("s.d1.conv.weight"));
  expectWeightsOf(e.tile3, m.get("s.tile.3.weight"));
  // The mask tensor fills packed channels 0 to 21 and the occlusion tensor channel 22. Channel 23
  // only pads the block to 24, so its weights and bias must be zero.
  expectWeightsOf(e.maskocc, m.get("s.mask.weight"));
  expectWeightsOf(e.maskocc, m.get("s.occ.weight"), 22);  // the occlusion head is channel 22
  EXPECT_EQ(e.pre.bias[5], m.get("onnx::Conv_314").data[5]);
  EXPECT_EQ(e.maskocc.bias[21], m.get("s.mask.bias").data[21]);
  EXPECT_EQ(e.maskocc.bias[22], m.get("s.occ.bias").data[0]);
  EXPECT_EQ(e.maskocc.bias[23], 0.0f);
  for (int ci = 0; ci < 48; ++ci) EXPECT_EQ(packedWeight(e.maskocc, 23, ci, 1, 1), 0);

  EXPECT_EQ(e.grid32, m.get("onnx::Sub_316").data);
  EXPECT_EQ(e.grid64, m.get("s.grid64").data);
  EXPECT_EQ(e.feather, m.get("s.feather").data);
  EXPECT_EQ(e.wmlp0W, m.get("s.wmlp.0.weight").data);
  EXPECT_EQ(e.wmlp2B, m.get("s.wmlp.2.bias").data);
  // The basis in chunks of 16 columns: (r, c) at 1024 (c / 16) + 16 r + c % 16.
  const std::vector<float>& B = m.get("onnx::MatMul_338").data;
  ASSERT_EQ(e.basis.size(), 64u * 196608u);
  // Row 1, column 17 lies in chunk 1, at row 1 and place 1: 1024 + 16 + 1 = 1041.
  EXPECT_EQ(e.basis[1041], zo::half::fromFloat(B[196608 + 17]));
  // The steps keep the check short but varied: 4099 is 256 x 16 + 3, so the place within a chunk
  // moves by 3 each time and reaches all 16 columns.
  for (size_t r = 0; r < 64; r += 9)
    for (size_t c = 0; c < 196608; c += 4099)
      ASSERT_EQ(e.basis[1024 * (c / 16) + 16 * r + c % 16], zo::half::fromFloat(B[r * 196608 + c])) << r << " " << c;

  EXPECT_EQ(e.lin64to512.first.size(), 512u);
  EXPECT_EQ(e.lin256to512.weight.size(), 512u);
  EXPECT_EQ(e.lin32to64.first.size(), 64u);
  EXPECT_EQ(e.warpGrids.size(), 2u * 8192);
  EXPECT_EQ(e.occMaps.size(), 2u * 4096);
  EXPECT_EQ(e.basisWeights.size(), 2u * 64);
  EXPECT_EQ(e.basisWeightsHalf.size(), 4u * 64);  // rounded up to a group of 4
  EXPECT_EQ(e.basisImages.size(), 2u * 196608);
}

TEST(Engine, DriftedNamesBatchOneAndTheDefaultThreadCount) {
  const test::ThreadCensus before;
  {
    const Engine e(director(1, true), 8);
    EXPECT_EQ(e.threads, 1);
    test::expectThreadsAdded(before, 0);  // batch 1: no pool thread
    expectWeightsOf(e.pre, loadOnnx(director(1, true)).get("onnx::Conv_1000"));
    EXPECT_EQ(e.pre.bias[0], loadOnnx(director(1, true)).get("onnx::Conv_1001").data[0]);
    EXPECT_EQ(e.basisWeightsHalf.size(), 4u * 64);
  }
  // A request of 0 takes the pool's own thread count, still capped at the batch of 2.
  const Engine e(director(2), 0);
  EXPECT_EQ(e.threads, std::min(zo::pool::threads(), 2));
  // The census dates from before the inner engine, so this count also shows that the first engine
  // left no thread behind.
  test::expectThreadsAdded(before, e.threads - 1);
}

TEST(Engine, ThroughTheBackendInterface) {
  EXPECT_TRUE(ConvBackend::available());
  EXPECT_TRUE(ConvBackend::graphSupported(director(2)));
  EXPECT_TRUE(ConvBackend::graphSupported(director(1, true)));
  const std::unique_ptr<ConvBackend> engine = ConvBackend::create(director(2), 1);
  EXPECT_EQ(engine->batch(), 2);
  std::vector<float> out(1);
  const uint16_t* none[3] = {nullptr, nullptr, nullptr};
  // The count is refused before an input is read, since the item pointers and keypoints are null
  // here. 3 is one more than the batch.
  for (const int n : {0, -1, 3})
    EXPECT_EQ(test::errorOf([&] { engine->render(none, none, nullptr, nullptr, n, out.data()); }), "zo_conv: bad n");
}

// The model with every occurrence of `from` replaced by `to` (same length).
std::string patched(const std::string& path, const std::string& from, const std::string& to, test::TempDir& dir) {
  std::vector<uint8_t> bytes = test::readFile(path);
  std::string s(bytes.begin(), bytes.end());
  // Equal lengths matter because the text sits inside length-prefixed protobuf fields, whose
  // lengths would otherwise no longer fit. The search resumes one byte further on, so it moves
  // ahead even if the new text matches again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, to.size(), to);
  const std::string out = dir.file("patched.onnx");
  test::writeFile(out, s);
  return out;
}

TEST(Engine, RefusesAnotherTopologyBeforePackingAndLeavesNoThread) {
  test::TempDir dir;
  const std::string noFeather = patched(director(2), "s.feather", "s.feathex", dir);
  EXPECT_FALSE(ConvBackend::graphSupported(noFeather));
  const test::ThreadCensus before;
  EXPECT_EQ(test::errorOf([&] { Engine(noFeather, 4); }),
            "zo_conv: this graph is not the fused m4b topology this kernel implements (missing s.feather) — use "
            "ORT for it");
  test::expectThreadsAdded(before, 0);
  // The basis renamed as the feather after the real one, grid32 as the bias before it:
  // each name's lookup gives another tensor, so neither is taken for the one it names.
  const std::vector<uint8_t> model = test::readFile(director(2));
  for (const auto& [from, to, reason] : {std::tuple{"onnx::MatMul_338", "s.feather", "basis (64,196608)"},
                                         std::tuple{"onnx::Sub_316", "s.wmlp.0.bias", "grid32 (1,1,32,32,2)"}}) {
    // Unlike patched, this changes one initializer's name and leaves the node inputs alone, so the
    // new name ends up on two tensors.
    const std::vector<uint8_t> edited = test::withInitializerRenamed(model, from, to);
    const std::string path = dir.file("renamed.onnx");
    test::writeFile(path, edited.data(), edited.size());
    EXPECT_FALSE(ConvBackend::graphSupported(path)) << to;
    EXPECT_EQ(test::errorOf([&] { Engine(path, 4); }),
              std::string("zo_conv: this graph is not the fused m4b topology this kernel implements (") + reason +
                  " absent or ambiguous) — use ORT for it");
  }
  test::expectThreadsAdded(before, 0);
  // data_type FLOAT (field 2 = 1) right before the name field of "s.grid64" becomes FLOAT16 (10).
  const std::string f16 = patched(director(2), "\x10\x01\x42\x08s.grid64", "\x10\x0A\x42\x08s.grid64", dir);
  EXPECT_EQ(test::errorOf([&] { ConvBackend::create(f16, 4); }), "onnx: non-fp32 initializer s.grid64");
  test::expectThreadsAdded(before, 0);
}

// --- dumps -------------------------------------------------------------------------

std::vector<float> floatsOf(const std::string& path) {
  const std::vector<uint8_t> b = test::readFile(path);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

TEST(Engine, DumpsRawFloatsIntoRegularFilesOnly) {
  test::TempDir dir;
  {
    const test::ScopedEnv empty("ZO_CONV_DUMP", "");
    EXPECT_TRUE(Engine(director(1, true), 1).dumpDir.empty());
  }
  const test::ScopedEnv env("ZO_CONV_DUMP", dir.path().c_str());
  // The directory is taken from the environment at construction, so the variable must be set
  // first; further down the test changes the member itself.
  Engine e(director(1, true), 1);
  EXPECT_EQ(e.dumpDir, dir.path());
  const std::vector<float> values = {1.5f, -2.0f, 3.25f};
  e.dumpRaw("w64", values.data(), values.size());
  EXPECT_EQ(floatsOf(dir.file("w64.f32")), values);
  e.dumpRaw("w64", values.data(), 1);  // truncated and rewritten
  EXPECT_EQ(floatsOf(dir.file("w64.f32")), std::vector<float>{1.5f});

  // A 96-channel 32 x 32 image, pitch 96: channel-major floats.
  std::vector<half> image(32 * 32 * 96);
  // The values run from 0 to 999.5 in steps of 0.5, which a half holds exactly, so this conversion
  // loses nothing.
  for (size_t i = 0; i < image.size(); ++i) image[i] = zo::half::fromFloat(static_cast<float>(i % 2000) * 0.5f);
  e.dumpNHWC("e0_relu", image.data(), 32 * 96, 32, 32, 96, 96);
  const std::vector<float> planar = floatsOf(dir.file("e0_relu.f32"));
  ASSERT_EQ(planar.size(), 98304u);
  // The file holds whole channel planes, the image whole pixels: channel 13 of pixel 97 is
  // planar[13409] and image[9325].
  for (size_t c = 0; c < 96; c += 13)
    for (size_t p = 0; p < 1024; p += 97) ASSERT_EQ(planar[c * 1024 + p], zo::half::toFloat(image[p * 96 + c]));

  // A link is not followed: its target keeps its bytes and the link stays.
  test::writeFile(dir.file("target"), "keep");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("occ_sig.f32").c_str()), 0);
  e.dumpRaw("occ_sig", values.data(), values.size());
  EXPECT_EQ(test::readFile(dir.file("target")).size(), 4u);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("occ_sig.f32").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A FIFO without a reader is skipped at once, not waited on.
  ASSERT_EQ(::mkfifo(dir.file("grid_add.f32").c_str(), 0600), 0);
  // Opening a FIFO for writing normally blocks until a reader appears, so a blocking open would
  // hang the test here.
  e.dumpRaw("grid_add", values.data(), values.size());
  // A directory that does not exist: nothing, silently.
  e.dumpDir = dir.file("missing");
  e.dumpRaw("w64", values.data(), values.size());
  EXPECT_NE(::access(dir.file("missing").c_str(), F_OK), 0);
}

TEST(Engine, ARendersDumpsNeverWriteThroughALinkAndAreMadePrivate) {
  test::TempDir dumps, elsewhere;
  // Victims outside the dump directory, linked under dump names of both stages.
  const std::string keep = "keep";
  // A hard link looks like a regular file and shows only by its link count, while a symbolic link
  // shows by its type, so both kinds are set up.
  for (const char* victim : {"hard_a", "hard_b", "soft_a", "soft_b"}) test::writeFile(elsewhere.file(victim), keep);
  ASSERT_EQ(::link(elsewhere.file("hard_a").c_str(), dumps.file("w64.f32").c_str()), 0);
  ASSERT_EQ(::link(elsewhere.file("hard_b").c_str(), dumps.file("tile3_conv.f32").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("soft_a").c_str(), dumps.file("pre_relu.f32").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("soft_b").c_str(), dumps.file("rgb.f32").c_str()), 0);
  // An earlier dump of ours, readable by everyone: replaced by a private one.
  test::writeFile(dumps.file("occ_sig.f32"), "old");
  ASSERT_EQ(::chmod(dumps.file("occ_sig.f32").c_str(), 0644), 0);

  const test::ScopedEnv env("ZO_CONV_DUMP", dumps.path().c_str());
  Engine engine(director(1, true), 1);
  test::renderEngine(engine, test::engineInputs(1, 2));

  for (const char* victim : {"hard_a", "hard_b", "soft_a", "soft_b"}) {
    const std::vector<uint8_t> bytes = test::readFile(elsewhere.file(victim));
    // Compared as a bool, so that a failure prints the size and not the bytes of a whole dump.
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == keep) << victim << " holds " << bytes.size() << " bytes";
  }
  struct stat st {};
  for (const char* hard : {"w64.f32", "tile3_conv.f32"}) {
    ASSERT_EQ(::lstat(dumps.file(hard).c_str(), &st), 0);
    // Replacing the name with a new file would drop the count to 1 even with the victim's bytes
    // untouched.
    EXPECT_EQ(st.st_nlink, 2u) << hard << " is left as it was";
  }
  for (const char* soft : {"pre_relu.f32", "rgb.f32"}) {
    ASSERT_EQ(::lstat(dumps.file(soft).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << soft << " is left as it was";
  }
  ASSERT_EQ(::lstat(dumps.file("occ_sig.f32").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // occMaps still holds the values of the render just done, so it serves as the expected content.
  EXPECT_EQ(floatsOf(dumps.file("occ_sig.f32")), std::vector<float>(engine.occMaps.begin(), engine.occMaps.end()));
  // Every other dump is a new private file; no file of the writer's own is left.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dumps.path())) {
    ++files;
    const std::string name = entry.path().filename().string();
    // The iterator leaves out the entries for the directory itself and its parent, so a leading
    // dot means a leftover hidden file.
    EXPECT_NE(name[0], '.') << name;
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    // The links are left out, since lstat gives a hard link the victim's mode and a symbolic link
    // its own.
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  // The 21 entries include the four links and the replaced occ_sig file, which leaves 16 dumps
  // under new names.
  EXPECT_EQ(files, 21u);
}

}  // namespace
}  // namespace zo::conv
