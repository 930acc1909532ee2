// Grid sampling to GridSampleFast and the student blend to Gemm: before and after
// agree in onnxruntime on the same random inputs, and graphs that do not qualify
// come back as 0 with their bytes untouched.
#include <gtest/gtest.h>

#include "graph/gs_wire.h"
#include "rewrite_fixture.h"
#include "zo/zo_rewrites.hpp"

namespace {

using zo::test::Bytes;

// Each gs() call writes one single-sampler model under its own name, and the script runs after the
// shared prelude. The std attributes are the qualifying set, and most cases change one thing from
// it. 'linear' leaves align_corners out, which ONNX reads as 0, so it still qualifies. The output
// shape is x's first two dims plus the grid's next two. For 'grid_rank3' and 'input_rank5' that
// gives no real sampling result, which is acceptable because those models are only passed to the
// rewrite and never run.
const char* const kGridSamples = R"PY(
def gs(name, opsets=(), x=(1, 3, 8, 8), g=(1, 8, 8, 2), domain=None, **attrs):
    kw = dict(attrs)
    if domain is not None: kw['domain'] = domain
    n = h.make_node('GridSample', ['x', 'grid'], ['y'], name='/warp/gs', **kw)
    y = (x[0], x[1], g[1], g[2])
    save(name, [n], [vi('x', list(x)), vi('grid', list(g))], [vi('y', list(y))], opsets=opsets)
std = dict(mode='bilinear', padding_mode='border', align_corners=0)
gs('plain', **std)
gs('linear', mode='linear', padding_mode='border')
gs('onnx_domain', domain='ai.onnx', **std)
gs('imports_domain', opsets=[('com.zentrova', 3)], **std)
gs('zeros', mode='bilinear', padding_mode='zeros')
gs('nearest', mode='nearest', padding_mode='border')
gs('align1', mode='bilinear', padding_mode='border', align_corners=1)
gs('no_mode', padding_mode='border')
gs('no_padding', mode='bilinear')
gs('other_domain', domain='org.other', **std)
gs('smaller_grid', g=(1, 4, 4, 2), **std)
gs('grid_rank3', g=(1, 64, 2), **std)
gs('input_rank5', x=(1, 3, 2, 8, 8), **std)
n = h.make_node('GridSampleFast', ['x', 'grid'], ['y'], domain='com.zentrova')
save('baked', [n], [vi('x', [1, 3, 8, 8]), vi('grid', [1, 8, 8, 2])], [vi('y', [1, 3, 8, 8])],
     opsets=[('com.zentrova', 1)])
# Two qualifying samplers and one that stays, in one graph.
ns = [h.make_node('GridSample', ['x', 'grid'], ['a'], **std),
      h.make_node('GridSample', ['x', 'grid'], ['b'], mode='bilinear', padding_mode='zeros'),
      h.make_node('GridSample', ['x', 'grid'], ['c'], **std),
      h.make_node('Sum', ['a', 'b', 'c'], ['y'])]
save('mixed', ns, [vi('x', [1, 3, 8, 8]), vi('grid', [1, 8, 8, 2])], [vi('y', [1, 3, 8, 8])])
)PY";

// Walks the model's top-level fields and counts the opset_import entries (field 8) whose domain
// string (field 1) matches. It counts rather than stopping at the first match, so a rewrite that
// adds a second import for the same domain shows up as 2.
size_t opsetImportsOf(const Bytes& model, const std::string& domain) {
  size_t n = 0;
  zo::GsReader r(zo::gsSliceOf(model));
  zo::GsField f;
  while (r.next(f))
    if (f.is(8, zo::kWireBytes) && zo::gsFirstStr(f.payload(), 1) == domain) ++n;
  return n;
}

// The original runs on the standard kernels, the rewritten bytes run with the custom op
// registered, and the two outputs are compared. 'mixed' proves that samplers are judged one by
// one: 'a' and 'c' are replaced while the zero-padded 'b' stays, so the count is 2 and not 3.
TEST(GridSampleRewrite, QualifyingSamplersRunTheSameAsTheStandardOnes) {
  auto models = zo::test::modelsFromPython(kGridSamples);
  ASSERT_FALSE(models.empty());
  const auto x = zo::test::randomTensor({1, 3, 8, 8}, -1.0f, 1.0f, 1);
  // Past [-1, 1] as well, so the border padding is exercised.
  const auto grid = zo::test::randomTensor({1, 8, 8, 2}, -1.3f, 1.3f, 2);
  for (const char* name : {"plain", "mixed"}) {
    SCOPED_TRACE(name);
    Bytes model = models[name];
    // The rewrite edits the bytes in place, so the untouched copy is needed both for the reference
    // run and to show that the baked check tells the two apart.
    const Bytes original = model;
    const auto before = zo::test::run(original, {{"x", x}, {"grid", grid}}, {"y"});
    // Starting from a non-empty text proves that the rewrite clears the reason on success, not
    // merely that it leaves it unset.
    std::string reason = "stale";
    EXPECT_EQ(zo::rewriteGridSampleToFast(model, &reason), std::string(name) == "plain" ? 1u : 2u);
    EXPECT_EQ(reason, "");
    EXPECT_TRUE(zo::graphHasBakedGridSampleFast(model));
    EXPECT_FALSE(zo::graphHasBakedGridSampleFast(original));
    // One import must serve every inserted node. In 'mixed' two nodes go in and the count is still
    // 1.
    EXPECT_EQ(opsetImportsOf(model, "com.zentrova"), 1u);
    // The rewritten graph has nodes in com.zentrova, which onnxruntime can load only when that
    // domain is registered on the session.
    const auto after = zo::test::run(model, {{"x", x}, {"grid", grid}}, {"y"}, /*customOps=*/true);
    // The two kernels sum the same four taps in their own order.
    EXPECT_LT(zo::test::maxAbsDiff(before[0], after[0]), 1e-5);
    // GridSampleFast takes no attributes, so any mode, padding or alignment carried over from the
    // old node would fail here. The new import has to be the last one and at version 1.
    EXPECT_TRUE(zo::test::pythonAccepts(
        model,
        "n = [x for x in m.graph.node if x.op_type == 'GridSampleFast']\n"
        "assert all(x.domain == 'com.zentrova' and len(x.attribute) == 0 for x in n), n\n"
        "assert m.opset_import[-1].domain == 'com.zentrova' and m.opset_import[-1].version == 1\n"));
  }
}

// Attribute or domain mismatches are passed over silently with an empty reason. A sampler whose
// attributes qualify but whose declared shapes do not is reported by its input and grid names. For
// example, 'smaller_grid' samples an 8x8 input by a 4x4 grid, which GridSampleFast cannot express,
// so it counts 0 and says why. 'no_mode' and 'no_padding' show that both attributes must be
// written out for a node to qualify.
TEST(GridSampleRewrite, WhatQualifiesAndWhatStays) {
  auto models = zo::test::modelsFromPython(kGridSamples);
  ASSERT_FALSE(models.empty());
  const std::string sampler = "the GridSample of 'x' by 'grid' stays: ";
  const struct {
    const char* name;
    size_t count;
    std::string reason;
  } cases[] = {
      {"linear", 1, ""},
      {"onnx_domain", 1, ""},
      {"imports_domain", 1, ""},
      {"zeros", 0, ""},
      {"nearest", 0, ""},
      {"align1", 0, ""},
      {"no_mode", 0, ""},
      {"no_padding", 0, ""},
      {"other_domain", 0, ""},
      {"smaller_grid", 0, sampler + "the grid's spatial size differs from the input's, which GridSampleFast keeps"},
      {"grid_rank3", 0, sampler + "its grid is declared with rank 3, and GridSampleFast samples by [N, H, W, 2] grids only"},
      {"input_rank5", 0, sampler + "its input is declared with rank 5, and GridSampleFast samples 4-D inputs only"},
      {"baked", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes model = models[c.name];
    const Bytes original = model;
    std::string reason = "stale";
    EXPECT_EQ(zo::rewriteGridSampleToFast(model, &reason), c.count);
    EXPECT_EQ(reason, c.reason);
    if (c.count == 0) {
      // The comparison is on bytes, so even a harmless re-serialisation of an unchanged model
      // would fail.
      EXPECT_EQ(model, original);
      continue;
    }
    // A model that imports the domain already (at any version) keeps its one import.
    EXPECT_EQ(opsetImportsOf(model, "com.zentrova"), 1u);
    // The node keeps its name, inputs and outputs, so neighbouring nodes need no rewiring and only
    // the operator itself changes.
    EXPECT_TRUE(zo::test::pythonAccepts(
        model, "n = m.graph.node[0]\nassert (n.op_type, n.name, list(n.input), list(n.output)) == "
               "('GridSampleFast', '/warp/gs', ['x', 'grid'], ['y'])\n"));
  }
  // 'baked' counts 0 above because it holds no standard GridSample, yet the query must still
  // recognise the node it already has.
  EXPECT_TRUE(zo::graphHasBakedGridSampleFast(models["baked"]));
}

// 'plain' is rewritten once in the tests above, so the 0 here can only come from the variable. It
// has to be set before the rewrite is called. Unlike an attribute mismatch, this refusal must
// carry a reason.
TEST(GridSampleRewrite, SwitchedOffDomainInsertsNothingAndSaysWhy) {
  auto models = zo::test::modelsFromPython(kGridSamples);
  ASSERT_FALSE(models.empty());
  zo::test::ScopedEnv off("ZO_GS_FAST", "0");
  Bytes model = models["plain"];
  std::string reason;
  EXPECT_EQ(zo::rewriteGridSampleToFast(model, &reason), 0u);
  EXPECT_EQ(model, models["plain"]);
  EXPECT_EQ(reason, "ZO_GS_FAST=0 leaves the com.zentrova domain unregistered, so no GridSampleFast node is inserted");
}

// Having no graph is an ordinary result, 0 or false without an exception, whereas a graph cut
// short throws. The second model is a single varint field: tag 0x08 is field 1, and its value is
// 8. The same bytes pass through all the calls before the comparison, so a change by any one of
// them is caught.
TEST(GraphRewrites, ModelsWithoutAGraphAreLeftAlone) {
  for (Bytes model : {Bytes{}, Bytes{0x08, 0x08}}) {  // empty; ir_version only
    const Bytes original = model;
    EXPECT_EQ(zo::rewriteGridSampleToFast(model), 0u);
    EXPECT_EQ(zo::normaliseStudentBlend(model), 0u);
    EXPECT_EQ(zo::rewriteHeadCubicResize(model), 0u);
    EXPECT_FALSE(zo::graphHasBakedGridSampleFast(model));
    EXPECT_EQ(model, original);
  }
  // 0x3a is (7 << 3) | 2, that is field 7 with a length prefix.
  Bytes truncated{0x3a, 0x05, 0x0a};  // graph field claiming 5 bytes, holding 1
  EXPECT_THROW(zo::rewriteGridSampleToFast(truncated), std::runtime_error);
  // EXPECT_THROW checks the exception type only, so a second call is caught by hand to compare the
  // message. Without the ADD_FAILURE, a call that returned normally would pass unnoticed.
  try {
    zo::graphHasBakedGridSampleFast(truncated);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "onnx: truncated");
  }
}

TEST(GridSampleRewrite, HostileModelsAreLeftAlone) {
  auto models = zo::test::modelsFromPython(kGridSamples);
  // The helper expects a bool, so the count is turned into "something was rewritten". It first
  // requires the unaltered 'plain' to be rewritten, which ties each later refusal to the
  // alteration.
  zo::test::expectHostileVariantsRefused(models["plain"], [](Bytes& m, std::string& why) {
    return zo::rewriteGridSampleToFast(m, &why) != 0;
  });
}

// The default is a [4, 8] by [8, 5] product named '/s2/blend', giving [4, 5]. 'prefix_only'
// differs by one trailing character and so checks that the whole name is compared. 'undeclared'
// has an input without a shape, and 'batched' a rank-3 left operand, so neither can be shown to be
// a plain matrix product.
const char* const kBlends = R"PY(
def blend(name, a=(4, 8), b=(8, 5), extra_in=False, node_name='/s2/blend', domain=None, attr=False, declare=True):
    kw = {}
    if domain is not None: kw['domain'] = domain
    if attr: kw['transB'] = 0
    ins = ['a', 'b'] + (['c'] if extra_in else [])
    n = h.make_node('MatMul', ins, ['y'], name=node_name, **kw)
    inputs = [vi('a', list(a) if declare else None), vi('b', list(b))]
    if extra_in: inputs.append(vi('c', [5]))
    save(name, [n], inputs, [vi('y', [a[0], b[-1]] if len(a) == 2 else None)])
blend('blend')
blend('attribute', attr=True)
blend('third_input', extra_in=True)
blend('other_domain', domain='org.other')
blend('onnx_domain', domain='ai.onnx')
blend('prefix_only', node_name='/s2/blend2')
blend('batched', a=(2, 4, 8), b=(8, 5))
blend('undeclared', declare=False)
# The right operand as an initializer.
n = h.make_node('MatMul', ['a', 'w'], ['y'], name='/s2/blend')
save('weight', [n], [vi('a', [4, 8])], [vi('y', [4, 5])], inits=[init('w', np.random.RandomState(3).rand(8, 5))])
)PY";

// Covers the three accepted forms: both operands as inputs, the explicit 'ai.onnx' domain, and the
// right operand as an initializer, whose rank is not declared by any graph input. Gemm's third
// input is optional at the prelude's opset 17, hence the check for exactly two inputs.
TEST(StudentBlend, TheBlendMatMulBecomesAnEquivalentGemm) {
  auto models = zo::test::modelsFromPython(kBlends);
  ASSERT_FALSE(models.empty());
  const auto a = zo::test::randomTensor({4, 8}, -1.0f, 1.0f, 4);
  const auto b = zo::test::randomTensor({8, 5}, -1.0f, 1.0f, 5);
  for (const char* name : {"blend", "onnx_domain", "weight"}) {
    SCOPED_TRACE(name);
    Bytes model = models[name];
    std::vector<std::pair<std::string, zo::test::FloatTensor>> in{{"a", a}};
    // In 'weight' the right operand lives inside the model, and onnxruntime rejects a feed for a
    // name that is not an input.
    if (std::string(name) != "weight") in.push_back({"b", b});
    const auto before = zo::test::run(model, in, {"y"});
    EXPECT_EQ(zo::normaliseStudentBlend(model), 1u);
    const auto after = zo::test::run(model, in, {"y"});
    EXPECT_LT(zo::test::maxAbsDiff(before[0], after[0]), 1e-6);
    EXPECT_TRUE(zo::test::pythonAccepts(
        model, "n = m.graph.node[0]\nassert n.op_type == 'Gemm' and n.domain == '' and len(n.input) == 2\n"));
  }
}

// Only a node that matches in all but its operand ranks earns a reason. The first four cases are
// simply not the blend node, so the stale text must be cleared to an empty string.
TEST(StudentBlend, OtherNodesStayMatMul) {
  auto models = zo::test::modelsFromPython(kBlends);
  ASSERT_FALSE(models.empty());
  const std::string notMatrices =
      "the /s2/blend MatMul's operands are not both declared 2-D, and Gemm multiplies matrices only";
  const struct {
    const char* name;
    std::string reason;
  } cases[] = {{"attribute", ""},   {"third_input", ""},          {"other_domain", ""},
               {"prefix_only", ""}, {"batched", notMatrices}, {"undeclared", notMatrices}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes model = models[c.name];
    std::string reason = "stale";
    EXPECT_EQ(zo::normaliseStudentBlend(model, &reason), 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(model, models[c.name]);
  }
}

TEST(StudentBlend, HostileModelsAreLeftAlone) {
  auto models = zo::test::modelsFromPython(kBlends);
  // 'blend' is the base because the helper needs a model that is rewritten when left unaltered.
  zo::test::expectHostileVariantsRefused(models["blend"], [](Bytes& m, std::string& why) {
    return zo::normaliseStudentBlend(m, &why) != 0;
  });
}

}  // namespace
