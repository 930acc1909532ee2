// The protobuf wire reader and writers against hand-made bytes and against models
// written by python-onnx, which is the independent reference for the format.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/gs_wire.h"
#include "graph_fixture.h"

namespace zo {
namespace {

using Bytes = std::vector<uint8_t>;

// The director's shape in miniature: a cone from P_rgb ending in a Concat that reads
// P_rgb directly, then per-frame work on the boundary, with a Constant, an absent
// optional input, an initializer, a value_info, metadata and a doc string.
const char* kFixtureModel = R"PY(
import sys, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
F = TensorProto.FLOAT
P = helper.make_tensor_value_info("P_rgb", F, [1, 3, 4, 4])
kp = helper.make_tensor_value_info("kp", F, [1, 6, 4, 4])
y = helper.make_tensor_value_info("y", F, [1, 6, 4, 4])
w = numpy_helper.from_array(np.full((1, 3, 4, 4), 0.5, np.float32), "w")
mx = numpy_helper.from_array(np.array(2.0, np.float32), "mx")
nodes = [
  helper.make_node("Constant", [], ["c"], name="const", value=numpy_helper.from_array(np.array([1.5], np.float32))),
  helper.make_node("Mul", ["P_rgb", "w"], ["a"], name="mul"),
  helper.make_node("Concat", ["a", "P_rgb"], ["cat"], name="cat", axis=1),
  helper.make_node("Add", ["cat", "kp"], ["b"], name="add"),
  helper.make_node("Add", ["b", "c"], ["b2"], name="add2"),
  helper.make_node("Clip", ["b2", "", "mx"], ["y"], name="clip"),
]
g = helper.make_graph(nodes, "fixture", [P, kp], [y], initializer=[w, mx],
                      value_info=[helper.make_tensor_value_info("cat", F, [1, 6, 4, 4])])
g.doc_string = "graph doc"
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)], producer_name="zo-test")
m.ir_version = 8
helper.set_model_props(m, {"k1": "v1"})
onnx.checker.check_model(m)
onnx.save(m, sys.argv[1])
)PY";

// A subgraph (If) and a sparse-free second opset import, so nested bytes are walked.
const char* kSubgraphModel = R"PY(
import sys, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
F = TensorProto.FLOAT
x = helper.make_tensor_value_info("x", F, [2])
cond = helper.make_tensor_value_info("cond", TensorProto.BOOL, [])
y = helper.make_tensor_value_info("y", F, [2])
def branch(name, v):
    o = helper.make_tensor_value_info(name + "_o", F, [2])
    n = helper.make_node("Constant", [], [name + "_o"], value=numpy_helper.from_array(np.array([v, v], np.float32)))
    return helper.make_graph([n], name, [], [o])
nodes = [helper.make_node("If", ["cond"], ["t"], then_branch=branch("then", 1.0), else_branch=branch("else", -1.0)),
         helper.make_node("Add", ["x", "t"], ["y"])]
g = helper.make_graph(nodes, "sub", [x, cond], [y])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.example", 1)])
m.ir_version = 8
onnx.save(m, sys.argv[1])
)PY";

// The same fixture with its initializer "w" stored as external data beside the model.
const char* kExternalModel = R"PY(
import sys, os, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
F = TensorProto.FLOAT
x = helper.make_tensor_value_info("x", F, [64])
y = helper.make_tensor_value_info("y", F, [64])
w = numpy_helper.from_array(np.ones(64, np.float32), "w")
g = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "ext", [x], [y], initializer=[w])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.save(m, sys.argv[1], save_as_external_data=True, all_tensors_to_one_file=True,
          location="weights.bin", size_threshold=0)
)PY";

// Uses EXPECT because gtest's ASSERT macros need a function returning void. An empty result is
// therefore still returned, and callers that would index into the model assert again themselves.
Bytes fixture(const char* script) {
  Bytes b = test::modelFromPython(script);
  EXPECT_FALSE(b.empty());
  return b;
}

// Reads every field of `bytes` and returns the thrown text, or "" when none.
std::string readAll(const Bytes& bytes, std::vector<GsField>* fields = nullptr) {
  // One GsField serves the whole loop, and a copy is stored after each successful read. When a
  // later field throws, the ones read before it stay in `fields`. The copies point into `bytes`,
  // so the caller must keep that vector alive while it looks at them.
  try {
    GsReader r(gsSliceOf(bytes));
    GsField f;
    while (r.next(f)) {
      if (fields) fields->push_back(f);
    }
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(WireReader, ByteTable) {
  // Nine bytes of seven bits fill bits 0 to 62, so the tenth byte can only add bit 63. With 0x01
  // there, all 64 bits are set; with 0x7f the six surplus bits are discarded and the value is the
  // same.
  const Bytes ten = {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  const Bytes tenHighBitsDropped = {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  // The last three members have defaults, so a row that expects an error gives only its name,
  // bytes and text.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
    uint32_t field = 0, wire = 0;
    uint64_t varint = 0;
  };
  // A tag is the field number shifted left by three, or'ed with the wire type: 0x08 is field 1
  // type 0, 0x12 field 2 type 2, 0x15 field 2 type 5. Varint 150 is 0x16 + (1 << 7) = 22 + 128. In
  // the last row the tag is 1 << 35, whose field number 2^32 becomes 0 in 32 bits. The wrapping
  // length is 2^64 - 1, which a check written as cursor + length would let through.
  const Case cases[] = {
      {"varint 150", {0x08, 0x96, 0x01}, "", 1, 0, 150},
      {"ten-byte varint", ten, "", 1, 0, std::numeric_limits<uint64_t>::max()},
      {"tenth byte keeps only its lowest bit", tenHighBitsDropped, "", 1, 0,
       std::numeric_limits<uint64_t>::max()},
      {"eleven-byte varint", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "onnx: bad varint"},
      {"tenth byte with the high bit", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00},
       "onnx: bad varint"},
      {"ends inside the tag", {0x80}, "onnx: bad varint"},
      {"ends inside a value", {0x08, 0x80}, "onnx: bad varint"},
      {"ends before a value", {0x08}, "onnx: bad varint"},
      {"ends inside a length", {0x12, 0x80}, "onnx: bad varint"},
      {"payload past the end", {0x12, 0x05, 'a', 'b'}, "onnx: truncated"},
      {"length that would wrap the cursor",
       {0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'a'}, "onnx: truncated"},
      {"short fixed32", {0x15, 1, 2, 3}, "onnx: truncated"},
      {"fixed32", {0x15, 1, 2, 3, 4}, "", 2, 5},
      {"short fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7}, "onnx: truncated"},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, "", 1, 1},
      {"start group", {0x0b}, "onnx: bad wire type"},
      {"end group", {0x0c}, "onnx: bad wire type"},
      {"wire type 6", {0x0e, 0x00}, "onnx: bad wire type"},
      {"wire type 7", {0x0f}, "onnx: bad wire type"},
      {"group after a good field", {0x08, 0x01, 0x1b}, "onnx: bad wire type"},
      {"field number kept modulo 2^32", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x07}, "", 0, 0, 7},
  };
  // Each row goes through readAll, so a row without an error also proves that the reader stops
  // cleanly at the last byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GsField> fields;
    EXPECT_EQ(readAll(c.bytes, &fields), c.error);
    // Error rows end here without a look at the field count, because good fields may come before
    // the bad one, as in the group row.
    if (!c.error.empty()) continue;
    // Must be fatal: the checks below index the first field.
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].field, c.field);
    EXPECT_EQ(fields[0].wire, c.wire);
    // The fixed32 and fixed64 rows carry no expected value, so the number is compared only for
    // wire type 0.
    if (c.wire == 0) {
      EXPECT_EQ(fields[0].varint, c.varint);
    }
    // The raw span starts at the tag and runs to the end of the value. A row holds a single field,
    // so the span must equal the whole input: 5 bytes for the fixed32 row, 1 of tag and 4 of
    // value.
    EXPECT_EQ(fields[0].raw, c.bytes.data());
    EXPECT_EQ(fields[0].rawLen, c.bytes.size());
  }
}

TEST(WireReader, FillsOnlyItsOwnWireTypeAndStopsAtTheEnd) {
  // Two fields: a 4-byte one (tag, length 2, "hi") and then varint 0x2a, which is 42.
  const Bytes b = {0x12, 0x02, 'h', 'i', 0x08, 0x2a};
  GsReader r(gsSliceOf(b));
  GsField f;
  // A marker that occurs nowhere in the input, so finding it again after the first read shows the
  // member was not written. Code that reuses a GsField must check the wire type before trusting a
  // member, since stale values survive.
  f.varint = 77;
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.varint, 77u);  // a length-delimited read leaves the varint alone
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.len), "hi");
  EXPECT_EQ(f.rawLen, 4u);
  ASSERT_TRUE(r.next(f));
  EXPECT_EQ(f.varint, 42u);
  EXPECT_EQ(f.len, 2u);  // and a varint read leaves the payload alone
  // Saved because the final call must return false and still leave the last field's raw pointer in
  // place.
  const GsField before = f;
  EXPECT_FALSE(r.next(f));
  EXPECT_EQ(f.raw, before.raw);
  // A default slice counts as a finished message: next returns false instead of throwing.
  EXPECT_FALSE(GsReader(GsSlice{}).next(f));
}

TEST(WireWriter, VarintsAndFields) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // The rows sit on the size boundaries: 127 is the largest one-byte value and 128 the first that
  // needs two. 300 splits into its low seven bits, 44, with the continuation bit (0xac), and then
  // 2. Minus one is sign-extended to 64 bits and so takes all ten bytes.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {static_cast<uint64_t>(int64_t{-1}), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    Bytes out;
    gsPutVarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    Bytes field;
    // The same value also goes out behind a tag and back through the reader, which ties writer and
    // reader to each other as well as to the bytes above.
    gsPutVarintField(field, 3, c.value);
    GsReader r(gsSliceOf(field));
    GsField f;
    ASSERT_TRUE(r.next(f));
    EXPECT_TRUE(f.is(3, 0));
    EXPECT_EQ(f.varint, c.value);
  }
  Bytes out;
  gsPutBytes(out, 1, "abc", 3);
  // A null pointer is accepted with length 0 and still writes tag and length, so the field is
  // present but empty: 0x12 0x00.
  gsPutBytes(out, 2, nullptr, 0);
  EXPECT_EQ(out, (Bytes{0x0a, 0x03, 'a', 'b', 'c', 0x12, 0x00}));
  Bytes copy;
  // gsPutRaw adds no tag or length of its own, which is what lets whole fields be copied through
  // unchanged.
  gsPutRaw(copy, gsSliceOf(out));
  EXPECT_EQ(copy, out);
}

TEST(WireQueries, FirstAllAndGraphOf) {
  Bytes msg;
  gsPutString(msg, 1, "first");
  gsPutVarintField(msg, 1, 9);  // same number, other wire type: passed over
  gsPutString(msg, 1, "");
  gsPutString(msg, 1, "second");
  EXPECT_EQ(gsFirstStr(gsSliceOf(msg), 1), "first");
  // A missing field also reads as an empty string, so gsFirstStr cannot tell absent from empty.
  EXPECT_EQ(gsFirstStr(gsSliceOf(msg), 2), "");
  // Starts non-empty to show that gsAllStr appends and does not clear. The empty string in the
  // middle must be kept, because a node's inputs are identified by position.
  std::vector<std::string> all{"kept"};
  gsAllStr(gsSliceOf(msg), 1, all);
  EXPECT_EQ(all, (std::vector<std::string>{"kept", "first", "", "second"}));

  // No graph field and a graph field of length 0 are different results: the first slice is absent,
  // the second is present with len 0.
  EXPECT_TRUE(gsGraphOf(Bytes{}).absent());
  Bytes emptyGraph;
  gsPutBytes(emptyGraph, 7, nullptr, 0);
  const GsSlice g = gsGraphOf(emptyGraph);
  EXPECT_FALSE(g.absent());
  EXPECT_EQ(g.len, 0u);
  // Old contents prove that gsRebuild replaces its output; rebuilding an empty model has to leave
  // nothing behind.
  Bytes out{1, 2, 3};
  gsRebuild(Bytes{}, GsGraphEdit{}, out);
  EXPECT_TRUE(out.empty());
}

TEST(WireGraph, ReadsNodesInitializersAndInputs) {
  const Bytes model = fixture(kFixtureModel);
  ASSERT_FALSE(model.empty());
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(gsGraphOf(model), nodes, inits, inputs);
  // Fatal because the checks below index up to nodes[5].
  ASSERT_EQ(nodes.size(), 6u);
  const char* ops[] = {"Constant", "Mul", "Concat", "Add", "Add", "Clip"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(nodes[i].op, ops[i]);
  // The empty name marks Clip's omitted minimum. If it were skipped, "mx" would move into second
  // place and turn from the upper bound into the lower one.
  EXPECT_EQ(nodes[5].ins, (std::vector<std::string>{"b2", "", "mx"}));
  EXPECT_EQ(nodes[2].outs, (std::vector<std::string>{"cat"}));
  EXPECT_TRUE(nodes[0].ins.empty());
  // Initializers and graph inputs come back in separate sets; "w" and "mx" are not listed as
  // inputs.
  EXPECT_EQ(inits, (std::unordered_set<std::string>{"w", "mx"}));
  EXPECT_EQ(inputs, (std::unordered_set<std::string>{"P_rgb", "kp"}));
  // The raw slice is the whole node field: copying it back reproduces the node.
  GsReader r(nodes[1].raw);
  // Reading the raw slice as a message must give exactly one field: graph field 1,
  // length-delimited, spanning the whole slice. The node's own members are one level down in its
  // payload, where field 3 is the name.
  GsField f;
  ASSERT_TRUE(r.next(f));
  EXPECT_TRUE(f.is(1, 2));
  EXPECT_EQ(f.rawLen, nodes[1].raw.len);
  EXPECT_EQ(gsFirstStr(f.payload(), 3), "mul");
}

TEST(WireRebuild, NoEditIsByteIdentical) {
  // The comparison is on bytes, not on parsed models, so field order and length encoding must
  // survive too. The second script adds If branches, whose nested graphs must pass through
  // untouched.
  for (const char* script : {kFixtureModel, kSubgraphModel}) {
    const Bytes model = fixture(script);
    ASSERT_FALSE(model.empty());
    Bytes out;
    gsRebuild(model, GsGraphEdit{}, out);
    EXPECT_EQ(out, model);
  }
  // Field 2 is written before field 1 on purpose: a re-emitter that sorted by field number would
  // fail here. With no graph field, everything is copied as it stands.
  Bytes noGraph;
  gsPutString(noGraph, 2, "producer");
  gsPutVarintField(noGraph, 1, 8);
  Bytes out;
  gsRebuild(noGraph, GsGraphEdit{}, out);
  EXPECT_EQ(out, noGraph);
}

// The two edits the source-cone split makes, checked by onnx's parser and run.
TEST(WireRebuild, PreparationEditParsesAndRuns) {
  const Bytes model = fixture(kFixtureModel);
  ASSERT_FALSE(model.empty());
  const std::vector<uint8_t> drop = {0, 0, 0, 1, 1, 1};  // keep Constant, Mul, Concat
  const std::string boundary = "cat";
  // The edit holds pointers to the mask and the name, so both locals must outlive the gsRebuild
  // call. addField 12 is the graph's output list and 11 its input list. addDims stays unset here,
  // which makes all four dimensions symbolic.
  GsGraphEdit e;
  e.drop = &drop;
  e.onlySourceInput = true;
  e.dropOutputs = true;
  e.addName = &boundary;
  e.addRank = 4;
  e.addField = 12;
  Bytes prep;
  gsRebuild(model, e, prep);
  // The Python checks also cover what the flags do not spell out: the value_info entry for "cat"
  // must go once "cat" is an output, while initializers, metadata and doc string stay.
  EXPECT_TRUE(test::pythonAccepts(prep, R"PY(
g = m.graph
assert [i.name for i in g.input] == ["P_rgb"], g.input
assert [o.name for o in g.output] == ["cat"], g.output
dims = g.output[0].type.tensor_type.shape.dim
assert [d.dim_param for d in dims] == ["zo_hoist_d0", "zo_hoist_d1", "zo_hoist_d2", "zo_hoist_d3"], dims
assert g.output[0].type.tensor_type.elem_type == 1
assert "cat" not in [v.name for v in g.value_info]
assert [n.op_type for n in g.node] == ["Constant", "Mul", "Concat"]
assert [t.name for t in g.initializer] == ["w", "mx"]
assert m.metadata_props[0].key == "k1" and g.doc_string == "graph doc"
)PY"));
  test::FloatTensor p{{1, 3, 4, 4}, std::vector<float>(48)};
  // The inputs run from -20 to 27. These and their halves are exact in float, so the results can
  // be compared with EXPECT_EQ.
  for (size_t i = 0; i < 48; ++i) p.values[i] = static_cast<float>(i) - 20.f;
  const auto out = test::runModel(prep, {"P_rgb"}, {p}, {"cat"});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].shape, (std::vector<int64_t>{1, 6, 4, 4}));
  // Concat on axis 1 puts the Mul result in the first 48 values and the untouched P_rgb in the
  // next 48.
  for (size_t i = 0; i < 48; ++i) {
    EXPECT_EQ(out[0].values[i], p.values[i] * 0.5f);
    EXPECT_EQ(out[0].values[48 + i], p.values[i]);
  }
}

TEST(WireRebuild, PerFrameEditParsesAndRuns) {
  const Bytes model = fixture(kFixtureModel);
  ASSERT_FALSE(model.empty());
  const std::vector<uint8_t> drop = {0, 1, 1};  // the cone; nodes past the mask stay
  const std::string boundary = "cat";
  const int64_t dims[4] = {1, 6, 4, 0};  // a dimension of 0 becomes symbolic
  // The counterpart of the preparation edit: the source input goes, and "cat" returns as an input
  // appended after "kp". Constant has mask value 0 because the second Add, which stays, reads it.
  GsGraphEdit e;
  e.drop = &drop;
  e.dropSourceInput = true;
  e.addName = &boundary;
  e.addDims = dims;
  e.addRank = 4;
  e.addField = 11;
  Bytes frame;
  gsRebuild(model, e, frame);
  EXPECT_TRUE(test::pythonAccepts(frame, R"PY(
g = m.graph
assert [i.name for i in g.input] == ["kp", "cat"], g.input
d = g.input[1].type.tensor_type.shape.dim
assert [x.dim_value for x in d[:3]] == [1, 6, 4] and d[3].dim_param == "zo_hoist_d3", d
assert [n.op_type for n in g.node] == ["Constant", "Add", "Add", "Clip"]
assert [o.name for o in g.output] == ["y"]
)PY"));
  test::FloatTensor cat{{1, 6, 4, 4}, std::vector<float>(96)}, kp{{1, 6, 4, 4}, std::vector<float>(96, 0.25f)};
  // Values step by 0.125 from -0.5 to 0.25. With 0.25 and 1.5 added, the sums run from 1.25 to
  // exactly 2.0, the upper bound of Clip. All of these are exact in float, hence the strict
  // comparison.
  for (size_t i = 0; i < 96; ++i) cat.values[i] = static_cast<float>(i % 7) * 0.125f - 0.5f;
  const auto out = test::runModel(frame, {"kp", "cat"}, {kp, cat}, {"y"});
  ASSERT_EQ(out.size(), 1u);
  for (size_t i = 0; i < 96; ++i)
    EXPECT_EQ(out[0].values[i], std::min(cat.values[i] + 0.25f + 1.5f, 2.0f)) << i;
}

TEST(WireRebuild, InputSelectionTable) {
  const Bytes model = fixture(kFixtureModel);
  ASSERT_FALSE(model.empty());
  struct Case {
    bool only, dropSource;
    std::unordered_set<std::string> inputs;
  };
  // The two flags act independently: one keeps only P_rgb, the other removes P_rgb, so both
  // together leave no input. No mask is set, so all six nodes must remain in each row.
  const Case cases[] = {{false, false, {"P_rgb", "kp"}},
                        {false, true, {"kp"}},
                        {true, false, {"P_rgb"}},
                        {true, true, {}}};
  for (const Case& c : cases) {
    GsGraphEdit e;
    e.onlySourceInput = c.only;
    e.dropSourceInput = c.dropSource;
    Bytes out;
    gsRebuild(model, e, out);
    std::vector<GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    gsReadGraph(gsGraphOf(out), nodes, inits, inputs);
    EXPECT_EQ(inputs, c.inputs) << c.only << c.dropSource;
    EXPECT_EQ(nodes.size(), 6u);
  }
}

TEST(WireGuards, RepeatedGraphAndExternalData) {
  const Bytes model = fixture(kFixtureModel);
  ASSERT_FALSE(model.empty());
  std::string reason;
  EXPECT_TRUE(gsRewritable(model, reason)) << reason;
  // Appending a copy of the graph gives field 7 twice. Protobuf parsers merge such repeats into
  // one message, so the guard has to refuse the model and state the count.
  Bytes doubled = model;
  const GsSlice g = gsGraphOf(model);
  gsPutBytes(doubled, 7, g.data, g.len);
  EXPECT_EQ(gsCountGraphs(gsSliceOf(doubled)), 2u);
  EXPECT_FALSE(gsRewritable(doubled, reason));
  EXPECT_EQ(reason, "the model carries 2 graph fields (one expected)");
  // `reason` still holds the previous text, so this also shows that a new refusal overwrites it.
  EXPECT_FALSE(gsRewritable(Bytes{}, reason));
  EXPECT_EQ(reason, "no graph");

  // The If branches are graphs too, but they sit inside node attributes and must not count as
  // extra model graphs.
  const Bytes sub = fixture(kSubgraphModel);
  EXPECT_TRUE(gsRewritable(sub, reason)) << reason;

  // The script sets size_threshold=0, so even this 256-byte tensor is stored outside the model.
  // Only part of the reason is matched, which leaves the rest of the wording free.
  const Bytes external = fixture(kExternalModel);
  ASSERT_FALSE(external.empty());
  EXPECT_EQ(gsTensorRefs(gsGraphOf(external)), GsTensorRefs::external);
  EXPECT_FALSE(gsRewritable(external, reason));
  EXPECT_NE(reason.find("external data"), std::string::npos);
}

TEST(WireWriter, TensorValueInfoShapes) {
  // Symbolic names from the position; rank 0 writes an empty but present shape.
  Bytes graph;
  // Only a positive size is written as a number. -1 and 0 both become a name built from the
  // position, so index 1 gives zo_hoist_d1. A null dims pointer makes every dimension of the given
  // rank symbolic.
  const int64_t dims[3] = {2, -1, 0};
  gsPutTensorValueInfo(graph, 11, "a", dims, 3);
  gsPutTensorValueInfo(graph, 11, "b", nullptr, 2);
  gsPutTensorValueInfo(graph, 12, "s", nullptr, 0);
  // The value infos are graph fields, so they need a model around them, as field 7, before onnx
  // can load them.
  Bytes model;
  gsPutVarintField(model, 1, 8);
  gsPutBytes(model, 7, graph.data(), graph.size());
  test::TempDir dir;
  test::writeFile(dir.file("vi.onnx"), model.data(), model.size());
  // HasField on the shape separates a scalar from a tensor of unknown rank; looking at the number
  // of dimensions alone would give 0 for both.
  EXPECT_TRUE(test::runPython(R"PY(
import sys, onnx
m = onnx.load(sys.argv[1])
a, b = m.graph.input
d = a.type.tensor_type.shape.dim
assert d[0].dim_value == 2 and d[1].dim_param == "zo_hoist_d1" and d[2].dim_param == "zo_hoist_d2", d
assert [x.dim_param for x in b.type.tensor_type.shape.dim] == ["zo_hoist_d0", "zo_hoist_d1"]
s = m.graph.output[0].type.tensor_type
assert s.HasField("shape") and len(s.shape.dim) == 0 and s.elem_type == 1
)PY",
                              {dir.file("vi.onnx")}));
}

}  // namespace
}  // namespace zo
