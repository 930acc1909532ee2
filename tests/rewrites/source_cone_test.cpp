// A toy director whose source cone derives the warp planes from "P_rgb": the split
// into preparation and per-frame graphs, and the warp block as one WarpDirector
// node, each run against the original in onnxruntime; then mutated directors with
// the exact reasons they are refused for.
#include <gtest/gtest.h>

#include "graph/gs_wire.h"
#include "rewrite_fixture.h"
#include "zo/zo_rewrites.hpp"

namespace {

using zo::test::Bytes;
using zo::test::FloatTensor;

// One Python function builds the directors here, and each keyword changes one property of the
// graph, so a variant differs from the plain model only in the named place. The plain graph has 45
// nodes: 2 Constants, 6 in the cone from Pad to Concat, the grid's Mul, the GridSample with its 4
// Slices, 22 for the factors a and b, 7 that recombine, and 2 after 'warped'. The tests below rely
// on these numbers: a node added or removed can change the expected 11 and 40, and another accept_
// model changes the 35.
const char* const kDirectors = R"PY(
S = 8
def director(name, two_concats=False, escape=False, p_outside=False, cone_input=False, cone_leaf=None,
             no_p_input=False, padding='border', two_samplers=False, no_sampler=False, two_exits=False,
             grid_input=False, not_fixed=False, inner_factor=False, sampled_read=False, boundary_read=False, slice_order=(0, 1, 2, 3),
             flip=(0, 0, 0, 0, 0), axis=1, step=None, const_bounds=False, ab=('a', 'b')):
    nodes, inits, outs = [], [], [vi('img', [1, 3, S, S])]
    inputs = [vi('P_src' if no_p_input else 'P_rgb', [1, 3, S, S]), vi('kp', [1, S, S, 2])]
    N = lambda *a, **k: nodes.append(h.make_node(*a, **k))
    # The cone: P, Dxx, Dyy, Dxxyy of every channel over an edge-clamped neighbourhood.
    inits.append(init('pad1', [0, 0, 1, 1, 0, 0, 1, 1], np.int64))
    N('Pad', ['P_rgb', 'pad1'], ['padded'], mode='edge')
    kxx = np.array([[0, 0, 0], [1, -2, 1], [0, 0, 0]], np.float32)
    kxy = np.array([[1, -2, 1], [-2, 4, -2], [1, -2, 1]], np.float32)
    for nm, k in (('dxx_raw', kxx), ('dyy', kxx.T), ('dxxyy', kxy)):
        inits.append(init('k_' + nm, np.tile(k[None, None], (3, 1, 1, 1))))
        N('Conv', ['padded', 'k_' + nm], [nm], group=3)
    N('Constant', [], ['one'], value=init('one_v', [1.0]))   # read by the cone and the rest
    N('Constant', [], ['gain'], value=init('gain_v', [1.7]))  # unrelated to the cone
    factor = 'gain_in' if cone_input else (cone_leaf or 'one')
    if cone_input: inputs.append(vi('gain_in', [1]))
    N('Mul', ['dxx_raw', factor], ['dxx'])
    N('Concat', ['P_rgb', 'dxx', 'dyy', 'dxxyy'], ['planes'], axis=1)
    if two_concats:
        N('Concat', ['P_rgb', 'P_rgb'], ['twice'], axis=1); outs.append(vi('twice', [1, 6, S, S]))
    if escape:
        N('Identity', ['dxx'], ['leak']); outs.append(vi('leak', [1, 3, S, S]))
    if p_outside:
        N('Identity', ['P_rgb'], ['p_copy']); outs.append(vi('p_copy', [1, 3, S, S]))
    if boundary_read:
        N('ReduceMean', ['planes'], ['planes_mean'], keepdims=0); outs.append(vi('planes_mean', []))
    # The grid and the sampler.
    N('Mul', ['kp', 'one'], ['grid'])
    grid = 'kp' if grid_input else 'grid'
    src = 'planes'
    if no_sampler:
        N('Identity', ['planes'], ['planes2']); src = 'planes2'
    N('GridSample', [src, grid], ['sampled'], mode='bilinear', padding_mode=padding, align_corners=0)
    if two_samplers:
        N('GridSample', ['planes', grid], ['sampled2'], mode='bilinear', padding_mode='border')
        outs.append(vi('sampled2', [1, 12, S, S]))
    if sampled_read:
        N('Identity', ['sampled'], ['sampled_copy']); outs.append(vi('sampled_copy', [1, 12, S, S]))
    inits.append(init('ax1', [axis], np.int64))
    if step is not None: inits.append(init('sp1', [step], np.int64))
    names = ['sP', 'sXX', 'sYY', 'sXY']
    for i in range(4):
        bounds = [('st%d' % i, [3 * slice_order[i]]), ('en%d' % i, [3 * slice_order[i] + 3])]
        for nm, v in bounds:
            if const_bounds: nodes.append(const(nm, v, np.int64))
            else: inits.append(init(nm, v, np.int64))
        N('Slice', ['sampled', 'st%d' % i, 'en%d' % i, 'ax1'] + (['sp1'] if step is not None else []), [names[i]])
    # The correction factors from the unclamped sampling position, outside the block.
    inits += [init('c_half', [0.5]), init('c_size', [float(S)]), init('c_one', [1.0]), init('gax', [3], np.int64)]
    for axis, f in ((0, 'a'), (1, 'b')):
        inits += [init('gs%d' % axis, [axis], np.int64), init('ge%d' % axis, [axis + 1], np.int64)]
        N('Slice', ['grid', 'gs%d' % axis, 'ge%d' % axis, 'gax'], ['g%d' % axis])
        N('Transpose', ['g%d' % axis], ['t%d' % axis], perm=[0, 3, 1, 2])
        N('Add', ['t%d' % axis, 'c_one'], ['u%d' % axis])
        N('Mul', ['u%d' % axis, 'c_size'], ['v%d' % axis])
        N('Sub', ['v%d' % axis, 'c_one'], ['w%d' % axis])
        N('Mul', ['w%d' % axis, 'c_half'], ['pos%d' % axis])
        N('Floor', ['pos%d' % axis], ['fl%d' % axis])
        N('Sub', ['pos%d' % axis, 'fl%d' % axis], ['fr%d' % axis])
        N('Sub', ['c_one', 'fr%d' % axis], ['om%d' % axis])
        N('Mul', ['om%d' % axis, 'fr%d' % axis], ['q%d' % axis])
        N('Mul', ['q%d' % axis, 'c_half'], [f])
    # The fixed recombination, each commutative operand pair in the order flip says,
    # then arithmetic downstream of the warped image.
    F = lambda k, x, y: [y, x] if flip[k] else [x, y]
    N('Mul', F(0, 'm2' if inner_factor else 'a', 'sXX'), ['m1'])
    if inner_factor: N('Mul', F(1, 'sYY', 'b'), ['m2'])
    N('Sub', ['sP', 'm1'], ['s1'])
    if not inner_factor: N('Mul', F(1, 'sYY', 'b'), ['m2'])
    N('Add' if not_fixed else 'Sub', ['s1', 'm2'], ['s2'])
    N('Mul', F(2, *ab), ['ab'])
    N('Mul', F(3, 'ab', 'sXY'), ['m3'])
    N('Add', F(4, 's2', 'm3'), ['warped'])
    if two_exits: outs.append(vi('s1', [1, 3, S, S]))
    inits.append(init('bias', [0.3]))
    N('Mul', ['warped', 'gain'], ['scaled'])
    N('Add', ['scaled', 'bias'], ['img'])
    save(name, nodes, inputs, outs, inits=inits)
director('director')
for flag in ('two_concats', 'escape', 'p_outside', 'cone_input', 'no_p_input', 'two_samplers', 'no_sampler',
             'two_exits', 'grid_input', 'not_fixed', 'inner_factor', 'sampled_read', 'boundary_read'):
    director(flag, **{flag: True})
director('cone_leaf', cone_leaf='gh\nost')
director('zeros', padding='zeros')
# Variants the match accepts: every operand order, the channel axis from the end, a
# unit step, bounds from Constant nodes.
import itertools
for f in itertools.product((0, 1), repeat=5):
    director('accept_%d%d%d%d%d' % f, flip=f)
director('accept_axis_from_end', axis=-3)
director('accept_unit_step', step=1)
director('accept_constant_bounds', const_bounds=True)
# Slices in another role, and factors that are not the formula's.
director('swapped_slices', slice_order=(1, 0, 2, 3))
director('swapped_derivatives', slice_order=(0, 2, 1, 3))
director('rotated_slices', slice_order=(1, 2, 3, 0))
director('other_axis', axis=2)
director('step_two', step=2)
director('square_factor', ab=('a', 'a'))
save('bare', [], [vi('P_rgb', [1, 3, S, S])], [vi('P_rgb', [1, 3, S, S])])
)PY";

// Both tensors come from fixed seeds, so each run sees the same values, and their sizes follow S =
// 8 in the script. A kp value of -1.2 puts the sampling position at ((-1.2 + 1) * 8 - 1) / 2 =
// -1.3, outside the image. Its floor is -2, its fraction 0.7, and the factor 0.3 * 0.7 * 0.5 =
// 0.105. Clamping the position to 0 first would give a factor of 0, and the images would differ.
struct Inputs {
  FloatTensor p = zo::test::randomTensor({1, 3, 8, 8}, 0.0f, 1.0f, 21);
  // Past [-1, 1] too, where the gather clamps and the correction does not.
  FloatTensor kp = zo::test::randomTensor({1, 8, 8, 2}, -1.2f, 1.2f, 22);
};

// The script runs once, on the first call, and the tests of this process share the result. The map
// is returned mutable because the tests index it with operator[], which adds an empty model for an
// unknown name; hence their checks for empty bytes. Copy a model before an in-place rewrite, or
// later tests get the rewritten bytes.
std::map<std::string, Bytes>& directors() {
  static std::map<std::string, Bytes> models = zo::test::modelsFromPython(kDirectors);
  return models;
}

// Cuts the director at 'planes' and joins the halves by hand: the output of the first graph is fed
// to the second as an input, and the image must match the uncut model's.
TEST(SourceCone, PrepFollowedByPerFrameIsTheOriginal) {
  const Bytes& model = directors()["director"];
  ASSERT_FALSE(model.empty());
  // The old text shows that the search itself writes the name; an untouched string would fail the
  // next comparison.
  std::string boundary = "stale";
  ASSERT_EQ(zo::findSourceConeBoundary(model, boundary), 1u);
  EXPECT_EQ(boundary, "planes");
  Bytes prep, perFrame;
  std::string err = "stale";
  ASSERT_EQ(zo::buildSourceConePrep(model, boundary, prep, err), 1u) << err;
  // A successful build clears the reason, so the text of an earlier failure does not linger.
  EXPECT_EQ(err, "");
  // The preparation graph leaves its output's dimensions symbolic, so the caller supplies the
  // shape of the per-frame input. Its 12 channels are 3 colour channels for each of the planes P,
  // Dxx, Dyy and Dxxyy.
  const int64_t dims[4] = {1, 12, 8, 8};
  ASSERT_EQ(zo::buildSourceConePerFrame(model, boundary, dims, 4, perFrame, err), 1u) << err;

  const Inputs in;
  const auto original = zo::test::run(model, {{"P_rgb", in.p}, {"kp", in.kp}}, {"img"});
  const auto planes = zo::test::run(prep, {{"P_rgb", in.p}}, {"planes"});
  ASSERT_EQ(planes[0].shape, (std::vector<int64_t>{1, 12, 8, 8}));
  const auto split = zo::test::run(perFrame, {{"planes", planes[0]}, {"kp", in.kp}}, {"img"});
  // Exact equality is expected because the split only moves nodes into two graphs; the same
  // operators see the same floats.
  EXPECT_EQ(zo::test::maxAbsDiff(original[0], split[0]), 0.0);

  // Both Constants are expected in this half although the cone reads only 'one': the preparation
  // graph keeps 'gain' too, which it does not use.
  EXPECT_TRUE(zo::test::pythonAccepts(
      prep, "ops = [n.op_type for n in m.graph.node]\n"
            "assert ops.count('Constant') == 2 and 'GridSample' not in ops and ops.count('Conv') == 3, ops\n"
            "assert [i.name for i in m.graph.input] == ['P_rgb']\n"
            "o = m.graph.output\n"
            "assert [x.name for x in o] == ['planes']\n"
            "assert [d.dim_param for d in o[0].type.tensor_type.shape.dim] == ['zo_hoist_d%d' % i for i in range(4)]\n"));
  // P_rgb is gone from the inputs because only the cone read it. 'planes' comes after the inputs
  // that remain and carries the sizes passed in dims.
  EXPECT_TRUE(zo::test::pythonAccepts(
      perFrame, "ops = [n.op_type for n in m.graph.node]\n"
                "assert 'Concat' not in ops and 'Pad' not in ops and ops.count('Constant') == 2, ops\n"
                "i = m.graph.input\n"
                "assert [x.name for x in i] == ['kp', 'planes'], i\n"
                "assert [d.dim_value for d in i[1].type.tensor_type.shape.dim] == [1, 12, 8, 8]\n"));
}

TEST(WarpBlock, OneWarpDirectorNodeComputesTheSameImage) {
  const Bytes& model = directors()["director"];
  ASSERT_FALSE(model.empty());
  zo::WarpBlock block;
  std::string err;
  // The Mul that forms 'ab' is not among the 11, although the script writes it between the
  // recombination nodes. It belongs to the nodes that only compute factors: 11 for each axis make
  // 22, and this one makes the 23 counted below.
  ASSERT_EQ(zo::findWarpBlock(model, &block, err), 11u) << err;  // sampler, 4 Slices, 6 recombination nodes
  EXPECT_EQ(block.boundary, "planes");
  EXPECT_EQ(block.grid, "grid");
  // The recombination's own Add, not the arithmetic downstream of it.
  EXPECT_EQ(block.exit, "warped");

  const Inputs in;
  const auto original = zo::test::run(model, {{"P_rgb", in.p}, {"kp", in.kp}}, {"img"});
  // The block must be found with either form of sampler, since the grid-sampling rewrite may
  // already have replaced the GridSample.
  for (bool bakedFirst : {false, true}) {
    SCOPED_TRACE(bakedFirst ? "after the grid-sampling rewrite" : "standard GridSample");
    Bytes rewritten = model;
    if (bakedFirst) {
      ASSERT_EQ(zo::rewriteGridSampleToFast(rewritten), 1u);
    }
    const size_t before = zo::findWarpBlock(rewritten, &block, err);
    ASSERT_EQ(before, 11u) << err;
    const size_t removed = zo::rewriteWarpBlockToCustomOp(rewritten, err);
    // The cone (6), the block (11) and the 23 nodes that only computed its factors.
    EXPECT_EQ(removed, 40u) << err;
    // The rewritten model holds a node from a custom domain, so this run needs the operators
    // registered; the original's run does not.
    const auto warped = zo::test::run(rewritten, {{"P_rgb", in.p}, {"kp", in.kp}}, {"img"}, /*customOps=*/true);
    // One node now does the arithmetic of many separate operators, so rounding may differ. That is
    // why this check has a small tolerance where the split demands zero.
    EXPECT_LT(zo::test::maxAbsDiff(original[0], warped[0]), 1e-5);
    // 45 nodes less 40, plus the new one, leave 6. The grid's Mul survives because the new node
    // reads 'grid', and 'one' survives because that Mul reads it. The domain must be imported
    // exactly once, also when the grid-sampling rewrite ran first.
    EXPECT_TRUE(zo::test::pythonAccepts(
        rewritten,
        "ops = [n.op_type for n in m.graph.node]\n"
        "assert ops == ['Constant', 'Constant', 'Mul', 'WarpDirector', 'Mul', 'Add'], ops\n"
        "w = m.graph.node[3]\n"
        "assert (list(w.input), list(w.output), w.name, w.domain) == (['P_rgb', 'grid'], ['warped'], "
        "'zo_warp_director', 'com.zentrova')\n"
        "assert [i.name for i in m.graph.input] == ['P_rgb', 'kp']\n"
        "assert [o.domain for o in m.opset_import].count('com.zentrova') == 1\n"));
  }
}

// Puts each broken director through two functions with different demands. The rewrite needs the
// cone, the sampler and the recombination to fit, while the preparation graph depends on the cone
// and its input, so a fault further down refuses only the rewrite.
TEST(WarpBlock, MutatedDirectorsAreRefusedWithTheirReasons) {
  auto& models = directors();
  ASSERT_FALSE(models.empty());
  const std::string notFixed =
      "the sampled planes are not recombined as (a*b)*Dxxyy + ((P - a*Dxx) - b*Dyy) over four Slices of the GridSample";
  // An empty reason means that the call must succeed. Only no_p_input is rewritten but gets no
  // preparation graph: its input is named P_src while the nodes still read P_rgb. In cone_leaf,
  // Python turns \n into a line break inside the name, and the expected text shows it as a
  // backslash and an n, which keeps the reason on one line.
  const struct {
    const char* model;
    std::string reason;  // of the warp-block rewrite
    std::string coneReason;  // of the preparation graph, "" when it builds
  } cases[] = {
      {"two_concats", "not one Concat consuming P_rgb", "P_rgb is also read outside the cone by Concat"},
      {"escape", "cone value 'dxx' escapes to Identity", "cone value 'dxx' escapes to Identity"},
      {"p_outside", "P_rgb is also read outside the cone by Identity", "P_rgb is also read outside the cone by Identity"},
      {"cone_input", "cone reads graph input 'gain_in'", "cone reads graph input 'gain_in'"},
      {"cone_leaf", "cone leaf 'gh\\nost' has no producer", "cone leaf 'gh\\nost' has no producer"},
      {"no_p_input", "", "no P_rgb input"},
      {"zeros", "the fused GridSample is not bilinear/border/align_corners=0", ""},
      {"two_samplers", "two GridSamples on the cone's tip", ""},
      {"no_sampler", "no GridSample consuming 'planes'", ""},
      {"two_exits", "the recombination has 2 exits, not 1", ""},
      {"grid_input", "the grid has no producer", ""},
      {"not_fixed", notFixed, ""},
      {"inner_factor", notFixed, ""},
      {"sampled_read", "the GridSample's output 'sampled' is also read by Identity outside the warp block", ""},
      {"boundary_read", "the boundary 'planes' is also read by ReduceMean, which would lose its input with the cone",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const Bytes& original = models[c.model];
    ASSERT_FALSE(original.empty());
    Bytes model = original;
    std::string err = "stale";
    const size_t removed = zo::rewriteWarpBlockToCustomOp(model, err);
    if (c.reason.empty()) {
      EXPECT_GT(removed, 0u) << err;
    } else {
      // A refusal returns 0, gives its exact reason and leaves the model byte for byte as it was,
      // so the caller can go on with it.
      EXPECT_EQ(removed, 0u);
      EXPECT_EQ(err, c.reason);
      EXPECT_EQ(model, original);
    }
    // Marker bytes: a refused build must leave its output alone, so they have to be there
    // afterwards.
    Bytes prep{1, 2, 3};
    // The boundary is named here instead of searched for, because two_concats has two candidates
    // and the search would give no name. The build then has to find its own reason to refuse.
    const size_t built = zo::buildSourceConePrep(original, "planes", prep, err);
    if (c.coneReason.empty()) {
      EXPECT_EQ(built, 1u) << err;
    } else {
      EXPECT_EQ(built, 0u);
      EXPECT_EQ(err, c.coneReason);
      EXPECT_EQ(prep, (Bytes{1, 2, 3}));
    }
  }
}

TEST(WarpBlock, EdgeRefusals) {
  auto& models = directors();
  ASSERT_FALSE(models.empty());
  std::string boundary = "stale", err;
  // The search returns the number of candidates and gives a name only when there is one. Here the
  // Concats writing 'planes' and 'twice' both read P_rgb, so it returns 2 and clears the old name.
  EXPECT_EQ(zo::findSourceConeBoundary(models["two_concats"], boundary), 2u);
  EXPECT_EQ(boundary, "");
  zo::WarpBlock block;
  // A refused search must reset the block, so that no part of an earlier match is taken for a
  // result.
  block.exit = "stale";
  EXPECT_EQ(zo::findWarpBlock(models["director"], nullptr, err), 0u);
  EXPECT_EQ(err, "no out param");
  EXPECT_EQ(zo::findWarpBlock(models["two_exits"], &block, err), 0u);
  EXPECT_EQ(block.exit, "");
  EXPECT_EQ(block.count, 0u);
  const Bytes empty;
  EXPECT_EQ(zo::findWarpBlock(empty, &block, err), 0u);
  EXPECT_EQ(err, "no graph");
  Bytes out;
  EXPECT_EQ(zo::buildSourceConePrep(empty, "planes", out, err), 0u);
  EXPECT_EQ(err, "no graph");
  EXPECT_EQ(zo::buildSourceConePerFrame(models["no_p_input"], "planes", nullptr, 4, out, err), 0u);
  EXPECT_EQ(err, "no P_rgb input");
  // This model has no nodes, and its input P_rgb is also its output. With P_rgb as the boundary
  // there is no producer to walk back to, so the cone stays empty.
  EXPECT_EQ(zo::buildSourceConePrep(models["bare"], "P_rgb", out, err), 0u);
  EXPECT_EQ(err, "empty cone");
}

// Runs graphs that are written differently but mean the same: swapped operands in five commutative
// steps, axis -3 for channel axis 1 of 4 dimensions, a step of 1 spelled out, and slice bounds
// from Constant nodes instead of initializers.
TEST(WarpBlock, EveryAcceptedVariantComputesTheSameImage) {
  auto& models = directors();
  ASSERT_FALSE(models.empty());
  const Inputs in;
  size_t variants = 0;
  for (const auto& [name, model] : models) {
    if (name.rfind("accept_", 0) != 0) continue;
    SCOPED_TRACE(name);
    ++variants;
    const auto original = zo::test::run(model, {{"P_rgb", in.p}, {"kp", in.kp}}, {"img"});
    Bytes rewritten = model;
    std::string err;
    ASSERT_GT(zo::rewriteWarpBlockToCustomOp(rewritten, err), 0u) << err;
    const auto warped = zo::test::run(rewritten, {{"P_rgb", in.p}, {"kp", in.kp}}, {"img"}, /*customOps=*/true);
    EXPECT_LT(zo::test::maxAbsDiff(original[0], warped[0]), 1e-5);
  }
  // 2 to the power 5 operand orders give 32, and the other 3 variants make 35. Without this count,
  // a changed prefix would let the loop pass with nothing tested.
  EXPECT_EQ(variants, 35u);
}

// The operators here sit where the match expects them, and only the slice ranges, the axis, the
// step or the operands of 'ab' are off. A match on the graph's form alone would accept them and
// compute another image.
TEST(WarpBlock, SlicesInAnotherRoleAndForeignFactorsAreRefused) {
  auto& models = directors();
  ASSERT_FALSE(models.empty());
  // A slice_order entry i gives the bounds 3 * i and 3 * i + 3. The order (1, 0, 2, 3) therefore
  // makes 'sP' read channels 3 to 5, which hold Dxx.
  const std::string p = "channels [0, 3) (P)", dxx = "channels [3, 6) (Dxx)";
  // Where several Slices are wrong, the text names just one, so the order of the checks is part of
  // what is tested. rotated_slices displaces all four and must report 'sXY'; swapped_derivatives
  // exchanges two and must report 'sYY'. In step_two, 'sXY' takes channels 9 and 11 of [9, 12),
  // which is not a whole plane.
  const struct {
    const char* model;
    std::string reason;
  } cases[] = {
      {"swapped_slices", "the Slice writing 'sP' takes " + dxx + " where the formula reads P from channels [0, 3)"},
      {"swapped_derivatives", "the Slice writing 'sYY' takes " + dxx + " where the formula reads Dyy from channels [6, 9)"},
      {"rotated_slices", "the Slice writing 'sXY' takes " + p + " where the formula reads Dxxyy from channels [9, 12)"},
      {"other_axis", "the Slice writing 'sXY' takes no one plane of the GridSample's output where the formula reads "
                     "Dxxyy from channels [9, 12)"},
      {"step_two", "the Slice writing 'sXY' takes no one plane of the GridSample's output where the formula reads "
                   "Dxxyy from channels [9, 12)"},
      {"square_factor", "the Dxxyy term's factor 'ab' is not the product of the Dxx and Dyy terms' factors 'a' and 'b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Bytes model = models[c.model];
    ASSERT_FALSE(model.empty());
    std::string err;
    EXPECT_EQ(zo::rewriteWarpBlockToCustomOp(model, err), 0u);
    EXPECT_EQ(err, c.reason);
    EXPECT_EQ(model, models[c.model]);
  }
}

// Uses the same director that is rewritten above with the variable left alone, so the refusal
// comes from the switch and not from the graph.
TEST(WarpBlock, SwitchedOffDomainLeavesTheBlock) {
  Bytes model = directors()["director"];
  ASSERT_FALSE(model.empty());
  zo::test::ScopedEnv off("ZO_GS_FAST", "0");
  std::string err;
  EXPECT_EQ(zo::rewriteWarpBlockToCustomOp(model, err), 0u);
  EXPECT_EQ(err, "ZO_GS_FAST=0 leaves the com.zentrova domain unregistered, so no WarpDirector node is inserted");
  EXPECT_EQ(model, directors()["director"]);
}

TEST(WarpBlock, HostileModelsAreLeftAlone) {
  const Bytes& model = directors()["director"];
  // The helper also expects the plain model to be rewritten, so the callback must return true on
  // success and not merely pass the reason on.
  zo::test::expectHostileVariantsRefused(model, [](Bytes& m, std::string& why) {
    return zo::rewriteWarpBlockToCustomOp(m, why) != 0;
  });
  // The split writes new models; the original is never rewritten in place.
  for (bool prep : {true, false}) {
    // Here m is only read. The result goes to a local that is dropped, since the helper compares
    // just the verdict, the reason and the model's bytes. Both builders return 1 on success, so
    // one comparison serves either.
    zo::test::expectHostileVariantsRefused(model, [prep](Bytes& m, std::string& why) {
      Bytes out;
      const int64_t dims[4] = {1, 12, 8, 8};
      return (prep ? zo::buildSourceConePrep(m, "planes", out, why)
                   : zo::buildSourceConePerFrame(m, "planes", dims, 4, out, why)) == 1;
    });
  }
}

}  // namespace
