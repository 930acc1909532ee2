// The native engine's model reader and the m4b matcher: wire errors, initializer
// tables with their refusals, the batch of "pooled64", the matcher's reasons, and
// graphSupported over files a hostile bundle author might leave.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "conv_fixture.h"
#include "graph/gs_wire.h"
#include "render/zo_conv.h"
#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"
#include "support/child_run.h"
#include "support/fixture.h"

namespace zo::conv {
namespace {

using test::Bytes;
using test::InitTensor;

std::vector<PbField> fieldsOf(const Bytes& b) {
  std::vector<PbField> out;
  PbReader r(b.data(), b.size());
  PbField f;
  while (r.next(f)) out.push_back(f);
  return out;
}

TEST(PbReader, DecodesEveryWireTypeAndRefusesMalformedBytes) {
  // Field 1 varint 300, field 2 bytes "ab", field 3 fixed64, field 4 fixed32.
  const Bytes good = {0x08, 0xAC, 0x02, 0x12, 0x02, 'a', 'b', 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x25, 1, 2, 3, 4};
  const std::vector<PbField> f = fieldsOf(good);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].field, 1u);
  EXPECT_EQ(f[0].varint, 300u);
  EXPECT_EQ(f[1].wire, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f[1].data), f[1].len), "ab");
  EXPECT_EQ(f[2].wire, 1u);
  EXPECT_EQ(f[3].wire, 5u);
  // Ten bytes whose tenth is 1: bit 63.
  const std::vector<PbField> top = fieldsOf({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].varint, uint64_t{1} << 63);
  const struct {
    Bytes bytes;
    const char* error;
  } bad[] = {
      {{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "onnx: bad varint"},  // eleven
      {{0x08, 0x80}, "onnx: bad varint"},           // ends inside the value
      {{0x80}, "onnx: bad varint"},                 // ends inside the key
      {{0x12, 0x05, 'a'}, "onnx: truncated"},       // length past the end
      {{0x19, 1, 2, 3}, "onnx: truncated"},         // short fixed64
      {{0x25, 1}, "onnx: truncated"},               // short fixed32
      {{0x0B}, "onnx: bad wire type"},              // wire type 3
      {{0x0E}, "onnx: bad wire type"},              // wire type 6
  };
  for (const auto& c : bad) EXPECT_EQ(test::errorOf([&] { fieldsOf(c.bytes); }), c.error);
}

InitTensor initTensor(const std::string& name, std::vector<int64_t> dims) {
  InitTensor s;
  s.name = name;
  s.dims = std::move(dims);
  return s;
}

OnnxModel parse(const Bytes& model) { return parseOnnx(model.data(), model.size()); }

TEST(ParseOnnx, ReadsDimsAndDataInEveryForm) {
  InitTensor packedDims = initTensor("a", {2, 3});
  packedDims.packedDims = true;
  InitTensor floats = initTensor("b", {2, 3});
  floats.data = InitTensor::Data::packedFloats;
  InitTensor empty = initTensor("d", {0, 5});
  empty.data = InitTensor::Data::none;
  const OnnxModel m = parse(test::modelBytes({test::tensorBytes(initTensor("w", {2, 3})), test::tensorBytes(packedDims),
                                              test::tensorBytes(floats), test::tensorBytes(initTensor("c", {})),
                                              test::tensorBytes(empty)},
                                             4));
  EXPECT_EQ(m.batch, 4);
  ASSERT_EQ(m.tensors.size(), 5u);
  const std::vector<float> six = {0, 0.25f, 0.5f, 0.75f, 1, 1.25f};
  for (const char* name : {"w", "a", "b"}) {
    EXPECT_EQ(m.get(name).dims, (std::vector<int64_t>{2, 3})) << name;
    EXPECT_EQ(m.get(name).data, six) << name;
  }
  EXPECT_TRUE(m.get("c").dims.empty());
  EXPECT_EQ(m.get("c").data.size(), 1u);  // no dims: one element
  EXPECT_TRUE(m.get("d").data.empty());
  EXPECT_EQ(test::errorOf([&] { m.get("zz"); }), "onnx: missing initializer zz");
}

TEST(ParseOnnx, KeepsDuplicateNamesAndLooksUpTheFirst) {
  InitTensor first = initTensor("w", {2});
  first.values = {1, 2};
  InitTensor second = initTensor("w", {3});
  second.values = {7, 8, 9};
  const OnnxModel m = parse(test::modelBytes({test::tensorBytes(first), test::tensorBytes(second)}));
  ASSERT_EQ(m.tensors.size(), 2u);
  EXPECT_EQ(m.get("w").data, (std::vector<float>{1, 2}));
  const TensorShapes shapes = shapesOf(m);
  EXPECT_EQ(shapes.names, (std::vector<std::string>{"w", "w"}));
  EXPECT_EQ(shapes.find("w"), 0);
}

TEST(ParseOnnx, LaterDataFieldsReplaceEarlierOnes) {
  // Two packed float_data fields: the second holds the tensor's values.
  Bytes t = test::tensorBytes([] {
    InitTensor s = initTensor("w", {2});
    s.data = InitTensor::Data::none;
    return s;
  }());
  const float a[3] = {1, 2, 3}, b[2] = {5, 6};
  gsPutBytes(t, 4, a, sizeof a);
  gsPutBytes(t, 4, b, sizeof b);
  EXPECT_EQ(parse(test::modelBytes({t})).get("w").data, (std::vector<float>{5, 6}));
  // Unpacked (fixed32) float_data is not read: no data.
  Bytes fixed = test::tensorBytes([] {
    InitTensor s = initTensor("f", {1});
    s.data = InitTensor::Data::none;
    return s;
  }());
  fixed.insert(fixed.end(), {0x25, 0, 0, 0x80, 0x3F});
  EXPECT_EQ(test::errorOf([&] { parse(test::modelBytes({fixed})); }), "onnx: no data for f");
}

TEST(ParseOnnx, RefusesWhatTheEngineCannotHold) {
  InitTensor f16 = initTensor("w16", {2});
  f16.dataType = 10;
  InitTensor untyped = initTensor("nt", {2});
  untyped.dataType.reset();
  InitTensor shortRaw = initTensor("r", {3});
  shortRaw.values = {1, 2};
  InitTensor noData = initTensor("n", {4});
  noData.data = InitTensor::Data::none;
  InitTensor fewFloats = initTensor("p", {4});
  fewFloats.data = InitTensor::Data::packedFloats;
  fewFloats.values = {1, 2, 3};
  InitTensor negative = initTensor("neg", {-1, 4});
  negative.data = InitTensor::Data::none;
  InitTensor huge = initTensor("big", {int64_t{1} << 32, int64_t{1} << 32});
  huge.data = InitTensor::Data::none;
  InitTensor wrapped = initTensor("wrap", {int64_t{1} << 62, 4});  // 2^64 elements: 0 when wrapped
  wrapped.data = InitTensor::Data::none;
  const struct {
    Bytes model;
    std::string error;
  } cases[] = {
      {test::modelBytes({test::tensorBytes(f16)}), "onnx: non-fp32 initializer w16"},
      {test::modelBytes({test::tensorBytes(untyped)}), "onnx: non-fp32 initializer nt"},
      {test::modelBytes({test::tensorBytes(shortRaw)}), "onnx: raw size mismatch r"},
      {test::modelBytes({test::tensorBytes(noData)}), "onnx: no data for n"},
      {test::modelBytes({test::tensorBytes(fewFloats)}), "onnx: no data for p"},
      {test::modelBytes({test::tensorBytes(negative)}), "onnx: negative dimension in neg"},
      {test::modelBytes({test::tensorBytes(huge)}), "onnx: element count overflows in big"},
      {test::modelBytes({test::tensorBytes(wrapped)}), "onnx: element count overflows in wrap"},
      {test::modelBytes({test::tensorBytes(initTensor("bad\nname", {1}))}, std::nullopt), "zo_conv: pooled64 input not found"},
      {test::modelBytes({}, 0), "zo_conv: pooled64 input not found"},    // symbolic first dimension
      {test::modelBytes({}, 65), "zo_conv: pooled64 batch 65 is above the engine's limit of 64"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::errorOf([&] { parse(c.model); }), c.error);
  InitTensor control = initTensor("a\x01" "b", {1});
  control.dataType = 10;
  EXPECT_EQ(test::errorOf([&] { parse(test::modelBytes({test::tensorBytes(control)})); }),
            "onnx: non-fp32 initializer a\\x01b");
}

TEST(ParseOnnx, BoundsTheDimsOfAnInitializerAndTheInitializersOfAModel) {
  // Eight dims, packed or one per field, read; a ninth refused before any is kept,
  // by both readers, with the count the file declares.
  for (const bool packed : {false, true}) {
    InitTensor eight = initTensor("t8", {1, 1, 1, 1, 1, 1, 2, 3});
    eight.packedDims = packed;
    InitTensor nine = initTensor("t9", {1, 1, 1, 1, 1, 1, 1, 2, 3});
    nine.packedDims = packed;
    nine.data = InitTensor::Data::none;
    EXPECT_EQ(parse(test::modelBytes({test::tensorBytes(eight)})).get("t8").dims, eight.dims) << packed;
    const Bytes model = test::modelBytes({test::tensorBytes(nine)});
    const std::string refusal = "onnx: initializer t9 declares 9 dims, more than the 8 this reader takes";
    EXPECT_EQ(test::errorOf([&] { parse(model); }), refusal) << packed;
    EXPECT_EQ(test::errorOf([&] { readTensorShapes(model.data(), model.size()); }), refusal) << packed;
  }
  // 4096 initializers read; one more refused.
  for (const size_t count : {size_t{4096}, size_t{4097}}) {
    std::vector<Bytes> tensors;
    for (size_t i = 0; i < count; ++i) tensors.push_back(test::tensorBytes(initTensor("i" + std::to_string(i), {1})));
    const Bytes model = test::modelBytes(tensors);
    if (count == kMaxInitializers) {
      EXPECT_EQ(parse(model).tensors.size(), count);
      EXPECT_EQ(readTensorShapes(model.data(), model.size()).names.size(), count);
      continue;
    }
    const std::string refusal = "onnx: the model holds more than 4096 initializers, the most this reader takes";
    EXPECT_EQ(test::errorOf([&] { parse(model); }), refusal);
    EXPECT_EQ(test::errorOf([&] { readTensorShapes(model.data(), model.size()); }), refusal);
  }
}

TEST(ParseOnnx, ExternalDataIsNeverFollowed) {
  // data_location EXTERNAL (14 = 1) with a location entry and no bytes of its own.
  Bytes t = test::tensorBytes([] {
    InitTensor s = initTensor("ext", {4});
    s.data = InitTensor::Data::none;
    return s;
  }());
  Bytes entry;
  gsPutString(entry, 1, "location");
  gsPutString(entry, 2, "/etc/passwd");
  gsPutBytes(t, 13, entry.data(), entry.size());
  gsPutVarintField(t, 14, 1);
  EXPECT_EQ(test::errorOf([&] { parse(test::modelBytes({t})); }), "onnx: no data for ext");
}

TEST(ParseOnnx, TakesTheBatchOfTheFirstPooledInputThatDeclaresOne) {
  Bytes g;
  const int64_t symbolic[4] = {0, 64, 32, 32}, three[4] = {3, 64, 32, 32}, five[4] = {5, 64, 32, 32};
  gsPutTensorValueInfo(g, 11, "other", five, 4);
  gsPutTensorValueInfo(g, 11, "pooled64", symbolic, 4);
  gsPutTensorValueInfo(g, 11, "pooled64", three, 4);
  gsPutTensorValueInfo(g, 11, "pooled64", five, 4);
  Bytes m;
  gsPutBytes(m, 7, g.data(), g.size());
  EXPECT_EQ(parse(m).batch, 3);
  // The largest batch the engine takes is taken; one more is refused (above).
  EXPECT_EQ(parse(test::modelBytes({}, kMaxBatch)).batch, 64);
  EXPECT_EQ(parse(test::modelBytes({}, 1)).batch, 1);
}

TEST(LoadOnnx, RefusesFilesItCannotReadWithoutWaiting) {
  test::TempDir dir;
  EXPECT_EQ(test::errorOf([&] { loadOnnx(dir.file("absent.onnx")); }),
            "zo_conv: cannot open " + dir.file("absent.onnx"));
  EXPECT_EQ(test::errorOf([&] { loadOnnx(dir.path()); }), "zo_conv: cannot open " + dir.path());
  const std::string fifo = dir.file("fifo.onnx");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(test::errorOf([&] { loadOnnx(fifo); }), "zo_conv: cannot open " + fifo);
  EXPECT_FALSE(ConvBackend::graphSupported(fifo));
}

// --- the matcher -----------------------------------------------------------------

long at(const TensorShapes& s, const std::string& name) { return s.find(name); }

TEST(M4bResolve, ResolvesTheDefaultAndDriftedNames) {
  M4bNames names;
  std::string reason;
  TensorShapes s = test::m4bShapes();
  ASSERT_TRUE(m4bResolve(s, names, reason)) << reason;
  EXPECT_EQ(names.preW, "onnx::Conv_313");
  EXPECT_EQ(names.preB, "onnx::Conv_314");
  EXPECT_EQ(names.grid32, "onnx::Sub_316");
  EXPECT_EQ(names.basis, "onnx::MatMul_338");
  s.names[static_cast<size_t>(at(s, "onnx::Conv_313"))] = "onnx::Conv_1000";
  s.names[static_cast<size_t>(at(s, "onnx::Conv_314"))] = "onnx::Conv_1001";
  s.names[static_cast<size_t>(at(s, "onnx::MatMul_338"))] = "basis_any_name";
  ASSERT_TRUE(m4bResolve(s, names, reason)) << reason;
  EXPECT_EQ(names.preW, "onnx::Conv_1000");
  EXPECT_EQ(names.preB, "onnx::Conv_1001");
  EXPECT_EQ(names.basis, "basis_any_name");
  s.names[static_cast<size_t>(at(s, "onnx::Conv_1000"))] = "onnx::Conv_0099";
  s.names[static_cast<size_t>(at(s, "onnx::Conv_1001"))] = "onnx::Conv_100";
  ASSERT_TRUE(m4bResolve(s, names, reason)) << reason;
  EXPECT_EQ(names.preB, "onnx::Conv_100");
}

TEST(M4bResolve, NamesTheFirstTensorThatDoesNotFit) {
  using Edit = std::function<void(TensorShapes&)>;
  const auto rename = [](const char* from, const char* to) {
    return [=](TensorShapes& s) { s.names[static_cast<size_t>(s.find(from))] = to; };
  };
  const auto reshape = [](const char* name, std::vector<int64_t> dims) {
    return [=](TensorShapes& s) { s.dims[static_cast<size_t>(s.find(name))] = dims; };
  };
  const auto add = [](const char* name, std::vector<int64_t> dims) {
    return [=](TensorShapes& s) {
      s.names.push_back(name);
      s.dims.push_back(dims);
    };
  };
  const struct {
    std::vector<Edit> edits;
    std::string reason;
  } cases[] = {
      {{rename("s.feather", "s.feathex")}, "missing s.feather"},
      {{reshape("s.e0.conv.weight", {96, 96, 3})}, "shape s.e0.conv.weight"},
      {{reshape("s.wmlp.2.bias", {64, 1})}, "shape s.wmlp.2.bias"},
      // A first entry of the wrong shape hides a later right one.
      {{[](TensorShapes& s) {
         s.names.insert(s.names.begin(), "s.grid64");
         s.dims.insert(s.dims.begin(), {64, 64});
       }},
       "shape s.grid64"},
      {{rename("onnx::Conv_313", "w_a"), add("w_b", {96, 85, 1, 1})}, "pre weight (96,85,1,1) absent or ambiguous"},
      {{reshape("onnx::Conv_313", {96, 85})}, "pre weight (96,85,1,1) absent or ambiguous"},
      {{rename("onnx::Conv_313", "onnx::ConvX")}, "pre weight name carries no SSA counter"},
      {{rename("onnx::Conv_313", "313")}, "pre weight name carries no SSA counter"},
      {{rename("onnx::Conv_313", "onnx::Conv_99999999999999999999")},
       "pre weight SSA counter 99999999999999999999 is out of range"},
      {{rename("onnx::Conv_314", "onnx::Conv_315")}, "pre bias onnx::Conv_314 absent or not (96)"},
      {{reshape("onnx::Conv_314", {95})}, "pre bias onnx::Conv_314 absent or not (96)"},
      {{add("extra_grid", {1, 1, 32, 32, 2}), rename("onnx::Sub_316", "grid_a")},
       "grid32 (1,1,32,32,2) absent or ambiguous"},
      {{reshape("onnx::MatMul_338", {196608, 64})}, "basis (64,196608) absent or ambiguous"},
      // A tensor found by its shape under a name an earlier tensor carries: a lookup
      // by that name gives the earlier one, so the name does not stand for it.
      {{rename("onnx::MatMul_338", "s.feather")}, "basis (64,196608) absent or ambiguous"},
      {{rename("onnx::Sub_316", "s.wmlp.0.bias")}, "grid32 (1,1,32,32,2) absent or ambiguous"},
      {{[](TensorShapes& s) {
         s.names.insert(s.names.begin(), "onnx::Conv_313");
         s.dims.insert(s.dims.begin(), {1});
       }},
       "pre weight (96,85,1,1) absent or ambiguous"},
  };
  for (const auto& c : cases) {
    TensorShapes s = test::m4bShapes();
    for (const Edit& e : c.edits) e(s);
    M4bNames names;
    std::string reason;
    EXPECT_FALSE(m4bResolve(s, names, reason)) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(M4bResolve, TheDefaultNameWinsOverAnotherTensorOfItsShape) {
  TensorShapes s = test::m4bShapes();
  s.names.push_back("another_pre");
  s.dims.push_back({96, 85, 1, 1});
  EXPECT_EQ(resolveByShape(s, kM4bPreW), "onnx::Conv_313");
  // The default name with other dims does not count; the one tensor of the shape does.
  s.dims[static_cast<size_t>(s.find("onnx::Conv_313"))] = {96, 85};
  EXPECT_EQ(resolveByShape(s, kM4bPreW), "another_pre");
}

// --- graphSupported over files ------------------------------------------------------

Bytes m4bModelWithoutData(const std::function<void(std::vector<InitTensor>&)>& edit = {}) {
  std::vector<InitTensor> specs = test::m4bInitializersWithoutData();
  if (edit) edit(specs);
  std::vector<Bytes> tensors;
  for (const InitTensor& s : specs) tensors.push_back(test::tensorBytes(s));
  return test::modelBytes(tensors);
}

TEST(GraphSupported, JudgesNamesAndShapesAloneAndNeverThrows) {
  test::TempDir dir;
  const auto file = [&](const std::string& name, const Bytes& bytes) {
    const std::string path = dir.file(name);
    test::writeFile(path, bytes.data(), bytes.size());
    return path;
  };
  const Bytes model = m4bModelWithoutData();
  EXPECT_TRUE(ConvBackend::graphSupported(file("m4b.onnx", model)));
  // Data types are not looked at: one FLOAT16 initializer still matches, and only
  // the load refuses it.
  const std::string f16 = file("f16.onnx", m4bModelWithoutData([](std::vector<InitTensor>& s) {
    InitTensor h;
    h.name = "half_tensor";
    h.dims = {2};
    h.dataType = 10;
    s.insert(s.begin(), h);
  }));
  EXPECT_TRUE(ConvBackend::graphSupported(f16));
  EXPECT_EQ(test::errorOf([&] { loadOnnx(f16); }), "onnx: non-fp32 initializer half_tensor");
  EXPECT_EQ(test::errorOf([&] { loadOnnx(dir.file("m4b.onnx")); }), "onnx: no data for s.e0.conv.weight");
  // Unnamed initializers are skipped.
  EXPECT_TRUE(ConvBackend::graphSupported(file("unnamed.onnx", m4bModelWithoutData([](std::vector<InitTensor>& s) {
    InitTensor u;
    u.dims = {96, 85, 1, 1};
    s.push_back(u);
  }))));
  EXPECT_FALSE(ConvBackend::graphSupported(file("nofeather.onnx", m4bModelWithoutData([](std::vector<InitTensor>& s) {
    for (InitTensor& t : s)
      if (t.name == "s.feather") t.name = "s.feathex";
  }))));
  EXPECT_FALSE(ConvBackend::graphSupported(file("empty.onnx", {})));
  EXPECT_FALSE(ConvBackend::graphSupported(dir.file("absent.onnx")));
  EXPECT_FALSE(ConvBackend::graphSupported(dir.path()));
  // Every truncation and a run of byte flips: an answer, never a throw.
  for (size_t n = 0; n < model.size(); n += 7) {
    const Bytes cut(model.begin(), model.begin() + static_cast<long>(n));
    EXPECT_FALSE(ConvBackend::graphSupported(file("cut.onnx", cut))) << n;
  }
  for (size_t i = 0; i < model.size(); i += 13) {
    Bytes flipped = model;
    flipped[i] ^= 0xA5;
    ConvBackend::graphSupported(file("flip.onnx", flipped));
  }
  // A link to the model is followed like the file itself.
  ASSERT_EQ(::symlink(dir.file("m4b.onnx").c_str(), dir.file("link.onnx").c_str()), 0);
  EXPECT_TRUE(ConvBackend::graphSupported(dir.file("link.onnx")));
}

// A model of about `bytes` bytes: the m4b shapes and one more initializer whose
// dims field is a packed run of that many varints of 1 (hostile), or whose bytes are
// raw data of a one-dim tensor (the control).
Bytes paddedModel(size_t bytes, bool hostileDims) {
  std::vector<Bytes> tensors;
  for (const InitTensor& s : test::m4bInitializersWithoutData()) tensors.push_back(test::tensorBytes(s));
  Bytes extra;
  if (hostileDims) {
    const Bytes ones(bytes, 0x01);
    gsPutBytes(extra, 1, ones.data(), ones.size());
  } else {
    gsPutVarintField(extra, 1, bytes / 4);
    gsPutVarintField(extra, 2, 1);
    const Bytes raw(bytes / 4 * 4, 0);
    gsPutBytes(extra, 9, raw.data(), raw.size());
  }
  gsPutString(extra, 8, "padding");
  tensors.push_back(extra);
  return test::modelBytes(tensors);
}

TEST(GraphSupported, ReadsAHostileRunOfDimsInTheMemoryOfItsBytes) {
  // 16 Mi varints of dims would be 128 MiB of dims; the file itself is 16 MiB, read
  // whole. Beside a valid model of the same size, the reader may build only a little.
  constexpr size_t kBytes = size_t{16} << 20;
  // Blocks this large are mapped and given back when freed, so the fixtures built
  // before a step leave no heap behind for the step to reuse unseen.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  test::TempDir dir;
  const std::string hostile = dir.file("dims.onnx"), control = dir.file("control.onnx");
  const Bytes h = paddedModel(kBytes, true), c = paddedModel(kBytes, false);
  test::writeFile(hostile, h.data(), h.size());
  test::writeFile(control, c.data(), c.size());
  const auto answer = [](const std::string& path) {
    return std::string(ConvBackend::graphSupported(path) ? "supported" : "refused");
  };
  const test::ChildRun valid = test::inChild([&] { return answer(control); });
  const test::ChildRun dims = test::inChild([&] { return answer(hostile); });
  const test::ChildRun text = test::inChild([&] { return test::errorOf([&] { readTensorShapes(h.data(), h.size()); }); });
  EXPECT_EQ(valid.text, "supported");
  EXPECT_EQ(dims.text, "refused");
  EXPECT_EQ(text.text, "onnx: initializer padding declares 16777216 dims, more than the 8 this reader takes");
  // The control reads its 16 MiB (and a sanitizer its shadow of them); the hostile
  // file may cost no more than the control's bytes.
  EXPECT_GT(valid.peakGrowthKiB, 12 << 10);
  EXPECT_LT(dims.peakGrowthKiB, valid.peakGrowthKiB + (8 << 10));
  EXPECT_LT(text.peakGrowthKiB, 8 << 10) << "the bytes are in memory already";
}

TEST(ParseOnnx, MutatedModelsReadOrRefuseWithAText) {
  std::vector<Bytes> tensors;
  for (int i = 0; i < 4; ++i) tensors.push_back(test::tensorBytes(initTensor("t" + std::to_string(i), {2, 2})));
  const Bytes model = test::modelBytes(tensors, 2);
  ASSERT_EQ(parse(model).tensors.size(), 4u);
  for (size_t i = 0; i < model.size(); ++i) {
    for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes m = model;
      m[i] ^= mask;
      try {
        const OnnxModel got = parse(m);
        for (const RawTensor& t : got.tensors) {
          size_t count = 1;
          for (int64_t d : t.dims) count *= static_cast<size_t>(d);
          ASSERT_EQ(t.data.size(), count) << i;
        }
        readTensorShapes(m.data(), m.size());
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(':'), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace zo::conv
