// Deterministic mutations of a real model (bit flips, truncation, inflated lengths,
// a duplicated graph field): every reader either succeeds or throws one of the three
// wire texts. Run under the address and undefined sanitizers, this is the proof
// that no crafted length reads past the bytes.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/gs_wire.h"
#include "graph_fixture.h"

namespace zo {
namespace {

using Bytes = std::vector<uint8_t>;

const char* kModel = R"PY(
import sys, onnx, numpy as np
from onnx import helper, TensorProto, numpy_helper
F = TensorProto.FLOAT
P = helper.make_tensor_value_info("P_rgb", F, [1, 3, 2, 2])
y = helper.make_tensor_value_info("y", F, [1, 6, 2, 2])
w = numpy_helper.from_array(np.arange(12, dtype=np.float32).reshape(1, 3, 2, 2), "w")
then_o = helper.make_tensor_value_info("t_o", F, [1])
then_g = helper.make_graph([helper.make_node("Constant", [], ["t_o"], value_float=1.0)], "t", [], [then_o])
nodes = [helper.make_node("Mul", ["P_rgb", "w"], ["a"], name="mul"),
         helper.make_node("Concat", ["a", "P_rgb"], ["y"], name="cat", axis=1),
         helper.make_node("If", ["c"], ["unused"], then_branch=then_g, else_branch=then_g)]
g = helper.make_graph(nodes, "m", [P], [y], initializer=[w])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
onnx.save(m, sys.argv[1])
)PY";

const std::set<std::string>& wireTexts() {
  static const std::set<std::string> t = {"onnx: bad varint", "onnx: truncated", "onnx: bad wire type"};
  return t;
}

// Reads every length-delimited payload as a message, a few levels deep.
void deepWalk(GsSlice s, int depth) {
  GsReader r(s);
  GsField f;
  while (r.next(f)) {
    if (f.wire == kWireBytes && depth < 4) {
      try {
        deepWalk(f.payload(), depth + 1);
      } catch (const std::runtime_error&) {
        // Strings and raw data are not messages; only the outer walk's fate counts.
      }
    }
  }
}

// Runs every reader over the bytes; returns the first thrown text, "" for none.
std::string exercise(const Bytes& model) {
  std::string thrown;
  const auto attempt = [&](auto&& fn) {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      if (thrown.empty()) thrown = e.what();
      if (!wireTexts().count(e.what())) ADD_FAILURE() << "unexpected text: " << e.what();
    }
  };
  attempt([&] { deepWalk(gsSliceOf(model), 0); });
  attempt([&] {
    std::vector<GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    gsReadGraph(gsGraphOf(model), nodes, inits, inputs);
    for (const auto& n : nodes) gsFirstStr(n.raw, 1);
  });
  attempt([&] {
    const std::vector<uint8_t> drop = {1, 0, 1};
    const std::string name = "a";
    GsGraphEdit e;
    e.drop = &drop;
    e.onlySourceInput = true;
    e.dropOutputs = true;
    e.addName = &name;
    e.addRank = 4;
    e.addField = 12;
    Bytes out;
    gsRebuild(model, e, out);
  });
  attempt([&] {
    std::string reason;
    gsRewritable(model, reason);
  });
  return thrown;
}

struct LengthField {
  size_t at;     // offset of the length varint
  size_t bytes;  // its encoded size
  uint64_t len;
};

size_t varintSize(uint64_t v) {
  Bytes b;
  gsPutVarint(b, v);
  return b.size();
}

void collectLengths(const Bytes& model, GsSlice s, int depth, std::vector<LengthField>& out) {
  GsReader r(s);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireBytes) continue;
    const size_t n = varintSize(f.len);
    out.push_back({static_cast<size_t>(f.data - model.data()) - n, n, f.len});
    if (depth < 3) {
      try {
        collectLengths(model, f.payload(), depth + 1, out);
      } catch (const std::runtime_error&) {
      }
    }
  }
}

Bytes withLength(const Bytes& model, const LengthField& lf, uint64_t len) {
  Bytes m(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(lf.at));
  gsPutVarint(m, len);
  m.insert(m.end(), model.begin() + static_cast<std::ptrdiff_t>(lf.at + lf.bytes), model.end());
  return m;
}

class WireMutation : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = test::modelFromPython(kModel);
    ASSERT_FALSE(model_.empty());
    ASSERT_EQ(exercise(model_), "");
  }
  Bytes model_;
};

TEST_F(WireMutation, EveryBitFlip) {
  size_t failures = 0;
  for (size_t i = 0; i < model_.size(); ++i)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes m(model_);
      m[i] ^= static_cast<uint8_t>(1u << bit);
      failures += !exercise(m).empty();
    }
  EXPECT_GT(failures, 0u);  // the table of texts was reached, not only clean reads
}

TEST_F(WireMutation, EveryTruncation) {
  size_t failures = 0;
  for (size_t n = 0; n < model_.size(); ++n) failures += !exercise(Bytes(model_.begin(), model_.begin() + n)).empty();
  EXPECT_GT(failures, model_.size() / 2);
}

TEST_F(WireMutation, InflatedLengths) {
  std::vector<LengthField> lengths;
  collectLengths(model_, gsSliceOf(model_), 0, lengths);
  ASSERT_GT(lengths.size(), 10u);
  for (const LengthField& lf : lengths)
    for (uint64_t len : {lf.len + 1, lf.len + 1000, uint64_t{1} << 40, ~uint64_t{0}, ~uint64_t{0} - lf.len}) {
      SCOPED_TRACE(::testing::Message() << "length at " << lf.at << " -> " << len);
      exercise(withLength(model_, lf, len));
    }
  // The outermost graph length inflated past the end is always a truncation.
  const LengthField& graph = lengths.front();
  EXPECT_EQ(exercise(withLength(model_, graph, graph.len + 1)).empty(), false);
}

TEST_F(WireMutation, DuplicatedGraphField) {
  Bytes doubled(model_);
  const GsSlice g = gsGraphOf(model_);
  gsPutBytes(doubled, 7, g.data, g.len);
  EXPECT_EQ(exercise(doubled), "");
  std::string reason;
  EXPECT_FALSE(gsRewritable(doubled, reason));
  // The re-emitter keeps both graph fields rather than silently dropping one.
  Bytes out;
  gsRebuild(doubled, GsGraphEdit{}, out);
  EXPECT_EQ(out, doubled);
  EXPECT_EQ(gsCountGraphs(gsSliceOf(out)), 2u);
}

}  // namespace
}  // namespace zo
