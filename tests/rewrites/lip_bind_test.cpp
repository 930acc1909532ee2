// The lip contour bound into the compose: with lip_delivery = 1 the bound graph
// renders the original, with 0 it renders the clipped branch; every operand order
// of the compose binds, and the graphs that do not carry it keep their bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "graph/zo_rewrite_nodes.h"
#include "rewrite_fixture.h"
#include "zo/zo_rewrites.hpp"

namespace {

using zo::test::Bytes;
using zo::test::FloatTensor;

// The graph computes (1 - alpha) * clip(y, 0, 1) + alpha * x, with alpha made from P_rgb. The four
// order bits swap the operands of the first Mul, the second Mul and the Add, and choose whether
// the tail ends in Identity and Cast or Identity alone. The other arguments break one part of the
// pattern or hide a shape. The script is a raw string, so the \t in 'al\tpha' reaches Python and
// becomes a real tab in the tensor name.
const char* const kComposes = R"PY(
S = 16
rs = np.random.RandomState(5)
def lip(name, order=(0, 0, 0, 0), one='init', clip_op='Clip', alpha_init=False, p_dims=(1, 3, S, S),
        other='alpha_x', third_reader=False, declare_lip=False, unordered=False, pooled=None, kp=None,
        alpha_input=False, alpha='alpha'):
    nodes, inits = [], []
    inputs = [vi('P_rgb', list(p_dims)), vi('x', [1, 3, S, S]), vi('y', [1, 3, S, S])]
    outs = [vi('out', [1, 3, S, S])]
    if declare_lip: inputs.append(vi('lip_delivery', [1, 1, S, S]))
    if pooled is not None: inputs.append(vi('pooled64', pooled))
    if kp is not None: inputs.append(vi('kp_driving', kp))
    N = lambda *a, **k: h.make_node(*a, **k)
    producer = []
    if alpha_input:
        inputs.append(vi(alpha, [1, 1, S, S]))
    elif alpha_init:
        inits.append(init('amask', rs.rand(1, 1, S, S)))
        producer = [N('ReduceMean', ['P_rgb'], ['r'], axes=[1], keepdims=1), N('Mul', ['r', 'amask'], [alpha])]
    else:
        producer = [N('ReduceMean', ['P_rgb'], ['r'], axes=[1], keepdims=1), N('Sigmoid', ['r'], [alpha])]
    if one == 'const': nodes.append(const('one', [1.0]))
    else: inits.append(init('one', {'init': [1.0], 'two': [1.0, 1.0], 'almost': [0.999]}[one]))
    inits += [init('lo', 0.0), init('hi', 1.0)]
    sub = N('Sub', ['one', alpha], ['inv'])
    clip = N('Clip', ['y', 'lo', 'hi'], ['clipped']) if clip_op == 'Clip' else N('Relu', ['y'], ['clipped'])
    m0 = ['inv', 'clipped'] if order[0] == 0 else ['clipped', 'inv']
    m1 = {'alpha_x': [alpha, 'x'], 'twice': [alpha, alpha], 'none': ['x', 'x']}[other]
    if order[1]: m1 = m1[::-1]
    adds = ['m0', 'm1'] if order[2] == 0 else ['m1', 'm0']
    tail = [N('Mul', m0, ['m0']), N('Mul', m1, ['m1']), N('Add', adds, ['comp'])]
    tail += [N('Identity', ['comp'], ['c1']), N('Cast', ['c1'], ['out'], to=T.FLOAT)] if order[3] == 0 else \
            [N('Identity', ['comp'], ['out'])]
    if third_reader:
        tail.append(N('Neg', [alpha], ['alpha_neg'])); outs.append(vi('alpha_neg', [1, 1, S, S]))
    if unordered: nodes += producer[:1] + [sub] + producer[1:] + [clip] + tail
    else: nodes += producer + [sub, clip] + tail
    save(name, nodes, inputs, outs, inits=inits)
import itertools
for o in itertools.product((0, 1), repeat=4):
    lip('order_%d%d%d%d' % o, order=o)
lip('const_one', one='const')
lip('two_ones', one='two')
lip('almost_one', one='almost')
lip('relu', clip_op='Relu')
lip('other_twice', other='twice')
lip('other_none', other='none')
lip('declared', declare_lip=True)
lip('no_canvas', p_dims=('N', 3, S, 'W'))
lip('alpha_input', alpha_input=True, alpha='al\tpha')
lip('unordered', unordered=True)
lip('init_canvas', alpha_init=True, p_dims=('N', 3, S, 'W'), pooled=['B', 64], kp=[4, 63])
lip('third_reader', third_reader=True)
)PY";

// The script runs once, on first use, and the tests share the result, so each copies a model
// before rewriting it. Looking up an unknown name with operator[] would insert empty bytes, hence
// the emptiness checks on single models.
std::map<std::string, Bytes>& composes() {
  static std::map<std::string, Bytes> models = zo::test::modelsFromPython(kComposes);
  return models;
}

// Holds one fixed set of inputs, so the original and bound graphs see identical data. y runs from
// -0.5 to 1.5 so that the Clip has work to do at both ends.
struct ComposeRun {
  FloatTensor p = zo::test::randomTensor({1, 3, 16, 16}, -2.0f, 2.0f, 31);
  FloatTensor x = zo::test::randomTensor({1, 3, 16, 16}, -1.0f, 1.0f, 32);
  FloatTensor y = zo::test::randomTensor({1, 3, 16, 16}, -0.5f, 1.5f, 33);

  FloatTensor original(const Bytes& model) const {
    return zo::test::run(model, {{"P_rgb", p}, {"x", x}, {"y", y}}, {"out"})[0];
  }
  // The bound graph has one more required input. A constant map makes the expected result simple:
  // 1 leaves alpha as it was, 0 removes it.
  FloatTensor bound(const Bytes& model, float delivery) const {
    return zo::test::run(
        model, {{"P_rgb", p}, {"x", x}, {"y", y}, {"lip_delivery", zo::test::filledTensor({1, 1, 16, 16}, delivery)}},
        {"out"})[0];
  }
  // Works out the clipped branch in C++ instead of reading it from the graph, giving a reference
  // that does not depend on the rewrite.
  FloatTensor clipped() const {
    FloatTensor t = y;
    for (float& v : t.values) v = std::min(1.0f, std::max(0.0f, v));
    return t;
  }
};

// Counts nodes by parsing the bytes, so a test can show that binding adds exactly one.
size_t nodeCount(const Bytes& model) {
  std::vector<zo::GsNodeInfo> nodes;
  std::unordered_set<std::string> a, b;
  zo::gsReadGraph(zo::gsGraphOf(model), nodes, a, b);
  return nodes.size();
}

TEST(LipBind, EveryOperandOrderBindsAndTheDeliveryGatesTheAlpha) {
  auto& models = composes();
  ASSERT_FALSE(models.empty());
  const ComposeRun run;
  std::vector<std::string> names{"const_one", "third_reader"};
  for (const auto& [name, bytes] : models)
    if (name.rfind("order_", 0) == 0) names.push_back(name);
  // Four order bits give 16 models, plus the two named ones. The count guards against the prefix
  // filter quietly matching fewer.
  ASSERT_EQ(names.size(), 18u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Bytes model = models[name];
    const FloatTensor before = run.original(model);
    std::string reason = "stale";
    int canvas = -1, batch = -1;
    ASSERT_TRUE(zo::rewriteBindLipContour(model, reason, &canvas, &batch)) << reason;
    EXPECT_EQ(reason, "");
    EXPECT_EQ(canvas, 16);  // the last dim of P_rgb
    EXPECT_EQ(batch, 0);    // neither pooled64 nor kp_driving is declared
    EXPECT_EQ(nodeCount(model), nodeCount(models[name]) + 1);
    // Sigmoid never exceeds 1, so min(alpha, 1) is alpha itself and the output must match exactly.
    EXPECT_EQ(zo::test::maxAbsDiff(run.bound(model, 1.0f), before), 0.0);
    // min(alpha, 0) is 0, which leaves 1 * clipped + 0 * x.
    EXPECT_LT(zo::test::maxAbsDiff(run.bound(model, 0.0f), run.clipped()), 1e-6);
    // The Min must come straight after the node that produces alpha, so that every rewired reader
    // follows it. The Sub and the Mul now read the Min's output, but an unrelated reader, the Neg
    // in 'third_reader', must go on seeing the raw alpha. With no batch size known, the new
    // input's first dim is symbolic.
    EXPECT_TRUE(zo::test::pythonAccepts(
        model, "n = list(m.graph.node)\n"
               "i = [k for k, x in enumerate(n) if x.name == 'zizidav_lipdel_min'][0]\n"
               "assert n[i].op_type == 'Min' and list(n[i].input) == ['alpha', 'lip_delivery']\n"
               "assert list(n[i - 1].output) == ['alpha'], n[i - 1]\n"
               "li = m.graph.input[-1]\n"
               "assert li.name == 'lip_delivery'\n"
               "d = li.type.tensor_type.shape.dim\n"
               "assert d[0].dim_param == 'zo_hoist_d0' and [x.dim_value for x in d[1:]] == [1, 16, 16]\n"
               "readers = [x for x in n if 'alpha' in x.input and x.op_type != 'Min']\n"
               "assert [x.op_type for x in readers] == (['Neg'] if len(m.graph.output) == 2 else []), readers\n"));
  }
}

// When P_rgb has no fixed width the canvas is taken from the initializer that alpha is multiplied
// by, and a symbolic pooled64 batch falls through to kp_driving. The batch found is written into
// the new input as the number 4 instead of a symbolic name.
TEST(LipBind, CanvasFromTheAlphaAndBatchFromTheInputs) {
  Bytes model = composes()["init_canvas"];
  ASSERT_FALSE(model.empty());
  std::string reason;
  int canvas = 0, batch = 0;
  ASSERT_TRUE(zo::rewriteBindLipContour(model, reason, &canvas, &batch)) << reason;
  EXPECT_EQ(canvas, 16);  // the alpha's [1, 1, 16, 16] initializer; P_rgb is symbolic
  EXPECT_EQ(batch, 4);    // pooled64's batch is symbolic, kp_driving's is 4
  EXPECT_TRUE(zo::test::pythonAccepts(
      model, "d = m.graph.input[-1].type.tensor_type.shape.dim\n"
             "assert [x.dim_value for x in d] == [4, 1, 16, 16], d\n"));
  // Both output pointers may be null. The assignment loads a fresh, not yet bound model into the
  // same variable before the call.
  EXPECT_TRUE(zo::rewriteBindLipContour(model = composes()["order_0000"], reason, nullptr, nullptr)) << reason;
}

// On refusal canvas and batch are reset to 0, even though both start at -1. 'unordered' goes
// furthest: its nodes are ReduceMean, Sub, Sigmoid, then the new Min at 3, so the Sub at 1 reads a
// value made later. That is found only in the rewritten graph, and the caller's bytes must still
// be unchanged. A tab in a tensor name is printed escaped in the reason.
TEST(LipBind, RefusalsKeepTheBytes) {
  auto& models = composes();
  ASSERT_FALSE(models.empty());
  const std::string noTail = "the graph does not carry the unified compose tail";
  const struct {
    const char* model;
    std::string reason;
  } cases[] = {
      {"two_ones", noTail},
      {"almost_one", noTail},
      {"relu", noTail},
      {"other_twice", noTail},
      {"other_none", noTail},
      {"declared", "the graph already carries an input named lip_delivery"},
      {"no_canvas", "cannot read the compose canvas off the graph"},
      {"alpha_input", "the compose alpha 'al\\tpha' has no producer node"},
      {"unordered",
       "self-check: node 1 reads 'zizidav_lipdel_alpha' produced at 3 — the rewritten graph is not "
       "topologically ordered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Bytes model = models[c.model];
    ASSERT_FALSE(model.empty());
    std::string reason;
    int canvas = -1, batch = -1;
    EXPECT_FALSE(zo::rewriteBindLipContour(model, reason, &canvas, &batch));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(canvas, 0);
    EXPECT_EQ(batch, 0);
    EXPECT_EQ(model, models[c.model]);
  }
  Bytes empty;
  std::string reason;
  EXPECT_FALSE(zo::rewriteBindLipContour(empty, reason, nullptr, nullptr));
  EXPECT_EQ(reason, "no graph");
}

// A symbolic dim reads as 0, so 'b' gives 0 for its first dim and 32 for its last. A scalar and an
// undeclared input both give zeros and rank 0, so callers cannot tell them apart by these values.
// The odd starting values prove that all three outputs are written even when the name is not
// found.
TEST(LipBind, DeclaredInputDims) {
  auto models = zo::test::modelsFromPython(R"PY(
save('dims', [h.make_node('Identity', ['a'], ['o'])],
     [vi('a', [1, 3, 512, 512]), vi('b', ['N', 64, 32, 32]), vi('c', [])], [vi('o', [1, 3, 512, 512])])
)PY");
  ASSERT_FALSE(models.empty());
  const zo::GsSlice graph = zo::gsGraphOf(models["dims"]);
  const struct {
    const char* name;
    int64_t first, last;
    size_t rank;
  } cases[] = {{"a", 1, 512, 4}, {"b", 0, 32, 4}, {"c", 0, 0, 0}, {"undeclared", 0, 0, 0}};
  for (const auto& c : cases) {
    int64_t first = -1, last = -1;
    size_t rank = 99;
    zo::ldInputDims(graph, c.name, &first, &last, &rank);
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(rank, c.rank) << c.name;
  }
}

TEST(LipBind, HostileModelsAreLeftAlone) {
  // This rewrite already returns a bool and takes the reason by reference, so the adapter only
  // fills in null for the optional outputs.
  zo::test::expectHostileVariantsRefused(composes()["order_0000"], [](Bytes& m, std::string& why) {
    return zo::rewriteBindLipContour(m, why, nullptr, nullptr);
  });
}

}  // namespace
