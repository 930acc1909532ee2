// The head's cubic x2 Resize against its Pad + depthwise Conv + DepthToSpace
// replacement: the same upsampling in onnxruntime, the filter's weights, and the
// graphs the rewrite must leave alone.
#include <gtest/gtest.h>

#include "graph/zo_rewrite_nodes.h"
#include "rewrite_fixture.h"
#include "zo/zo_rewrites.hpp"

namespace {

using zo::test::Bytes;

// head() builds an optional Mul, the cubic Resize and the Conv reading it, and each argument
// spoils one condition. A Conv weight's second dim times group gives the input channels, so a
// large group claims many channels from few bytes. The replacement needs four 5x5 float filters
// per channel, 400 bytes, so 2^18 channels come to 100 MiB. 'name_taken' adds an initializer
// called 'rz0_padout', the very name the replacement would give its Pad output when the Resize is
// node 0.
const char* const kHeads = R"PY(
rs = np.random.RandomState(7)
def head(name, C=3, scales='init', scale_c=None, resize_name='/head/Resize', roi='', second_reader=False,
         two=False, group=None, wdims=None, domain=None, extra_init=None, wtype=np.float32, wshort=False):
    nodes, inits = [], []
    x = 'x'
    if scale_c is not None:
        inits.append(init('chan', rs.rand(scale_c, 1, 1) + 0.5))
        nodes.append(h.make_node('Mul', ['x', 'chan'], ['xs'])); x = 'xs'
    if scales == 'init': inits.append(init('scales', [1, 1, 2, 2]))
    elif scales == 'const': nodes.append(const('scales', [1, 1, 2, 2]))
    elif scales == 'float_data': inits.append(h.make_tensor('scales', T.FLOAT, [4], [1, 1, 2, 2]))
    elif scales == 'double': inits.append(nh.from_array(np.array([1, 1, 2, 2], dtype=np.float64), 'scales'))
    if roi: inits.append(init(roi, np.zeros([0])))
    kw = dict(mode='cubic', coordinate_transformation_mode='half_pixel', cubic_coeff_a=-0.75)
    if domain is not None: kw['domain'] = domain
    if resize_name: kw['name'] = resize_name
    nodes.append(h.make_node('Resize', [x, roi, 'scales'], ['y'], **kw))
    if two: nodes.append(h.make_node('Resize', [x, roi, 'scales'], ['y2'], mode='cubic', coordinate_transformation_mode='half_pixel'))
    wd = wdims or [4, C, 3, 3]
    w = init('w', rs.rand(*wd) - 0.5, wtype)
    if wshort: w.raw_data = w.raw_data[:-4]  # declares more elements than it carries
    inits.append(w)
    ckw = dict(pads=[1, 1, 1, 1])
    if group is not None: ckw['group'] = group
    nodes.append(h.make_node('Conv', ['y', 'w'], ['out'], **ckw))
    outs = [vi('out', [1, 4, 12, 14])]
    if second_reader:
        nodes.append(h.make_node('Relu', ['y'], ['r'])); outs.append(vi('r', [1, C, 12, 14]))
    if two: outs.append(vi('y2', [1, C, 12, 14]))
    if extra_init: inits.append(init(extra_init, [0.0]))
    save(name, nodes, [vi('x', [1, C, 6, 7])], outs, inits=inits)
head('c1', C=1)
head('c3', C=3, scale_c=3)
head('const_scales', scales='const')
head('float_data', scales='float_data')
head('unnamed', resize_name='')
head('double_scales', scales='double')
head('wrong_channel_scale', scale_c=4)
head('two_candidates', two=True)
head('two_readers', second_reader=True)
head('named_roi', roi='roi')
head('group0', group=0)
head('group_negative', group=-2)
head('crafted_group', C=1, group=1 << 19, wdims=[1, 1, 3, 3])
head('too_many_channels', C=1, group=1 << 21, wdims=[1 << 21, 1, 1, 1])
head('name_taken', extra_init='rz0_padout')
head('short_weight', wshort=True)
# A few bytes of weight standing for many channels: 64 KiB of uint8, or 1 MiB of
# float32 for 2^18 channels (100 MiB of added weights).
head('byte_weight_bomb', C=1, group=1 << 16, wdims=[1 << 16, 1, 1, 1], wtype=np.uint8)
head('float_weight_bomb', C=1, group=1 << 18, wdims=[1 << 18, 1, 1, 1])
head('onnx_domain', domain='ai.onnx')
)PY";

// 'out' is taken after the head's own Conv, so the whole chain is compared. The border pixels
// count too, which means the Pad must reproduce how Resize treats positions outside the input. The
// scales may come from raw bytes, a Constant node or float_data, and all three must be read alike.
TEST(HeadResize, TheReplacementUpsamplesLikeTheCubicResize) {
  auto models = zo::test::modelsFromPython(kHeads);
  ASSERT_FALSE(models.empty());
  for (const char* name : {"c1", "c3", "const_scales", "float_data"}) {
    SCOPED_TRACE(name);
    Bytes model = models[name];
    // The channel count sets both the input shape and the expected weight dims. Each channel gets
    // four filters, one per pixel of its 2x2 output block, so three channels give [12, 1, 5, 5].
    const int64_t c = std::string(name) == "c1" ? 1 : 3;
    const auto x = zo::test::randomTensor({1, c, 6, 7}, -1.0f, 1.0f, 11);
    const auto before = zo::test::run(model, {{"x", x}}, {"out"});
    ASSERT_EQ(zo::rewriteHeadCubicResize(model), 1u);
    const auto after = zo::test::run(model, {{"x", x}}, {"out"});
    // Float round-off of two different summation orders over 36 products.
    EXPECT_LT(zo::test::maxAbsDiff(before[0], after[0]), 2e-5);
    EXPECT_TRUE(zo::test::pythonAccepts(
        model, "ops = [n.op_type for n in m.graph.node]\n"
               "assert 'Resize' not in ops and ops.count('DepthToSpace') == 1, ops\n"
               "w = [i for i in m.graph.initializer if i.name.endswith('_dw_w')][0]\n"
               "assert list(w.dims) == [4 * " + std::to_string(c) + ", 1, 5, 5], w.dims\n"));
  }
}

// With half_pixel and a scale of 2, output 2i falls at i - 0.25 and output 2i + 1 at i + 0.25. The
// four cubic taps then lie 0.25, 0.75, 1.25 and 1.75 away. With coefficient -0.75 the nearest
// weighs 1.25 * 0.25^3 - 2.25 * 0.25^2 + 1 = 0.87890625. Each row sums to 1, so a flat image keeps
// its level.
TEST(HeadResize, TheDepthwiseWeightsCarryTheCubicFilter) {
  auto models = zo::test::modelsFromPython(kHeads);
  ASSERT_FALSE(models.empty());
  Bytes model = models["c1"];
  ASSERT_EQ(zo::rewriteHeadCubicResize(model), 1u);
  const auto consts = zo::hcConstTable(zo::gsGraphOf(model));
  ASSERT_TRUE(consts.count("rz0_dw_w"));
  std::vector<float> w;
  ASSERT_TRUE(zo::hcTensorFloats(consts.at("rz0_dw_w"), w));
  // Four filters of 25 taps for the single channel.
  ASSERT_EQ(w.size(), 100u);
  // The five entries stand for input offsets -2 to 2. An even output leans left and never touches
  // offset 2, and an odd one is its mirror image, so five taps cover both.
  const double even[5] = {-0.03515625, 0.26171875, 0.87890625, -0.10546875, 0};
  const double odd[5] = {0, -0.10546875, 0.87890625, 0.26171875, -0.03515625};
  for (int ky = 0; ky < 5; ++ky) {
    for (int kx = 0; kx < 5; ++kx) {
      // A filter is the outer product of its row and column taps. Filter 0 is even by even, 1 is
      // even row by odd column, and 3 is odd by odd, matching the order in which DepthToSpace
      // fills the block. The product is taken in double and rounded once, which is what makes
      // exact equality possible.
      EXPECT_EQ(w[0 * 25 + ky * 5 + kx], static_cast<float>(even[ky] * even[kx])) << ky << "," << kx;
      EXPECT_EQ(w[3 * 25 + ky * 5 + kx], static_cast<float>(odd[ky] * odd[kx])) << ky << "," << kx;
      EXPECT_EQ(w[1 * 25 + ky * 5 + kx], static_cast<float>(even[ky] * odd[kx])) << ky << "," << kx;
    }
  }
  std::vector<int64_t> pads;
  zo::hcTensorDims(consts.at("rz0_pads"), pads);
  // Pad wants a begin and an end for each of the four axes, so the pads tensor is one-dimensional
  // with 8 entries.
  EXPECT_EQ(pads, (std::vector<int64_t>{8}));
}

// Node names are built from the Resize's name, with '/Resize' standing in when it has none, while
// tensor names use its node index. In 'c3' the Mul is node 0, so the Resize is node 1, its tensors
// start with 'rz1' and the Pad reads 'xs'.
TEST(HeadResize, NodeNamesFollowTheResize) {
  auto models = zo::test::modelsFromPython(kHeads);
  ASSERT_FALSE(models.empty());
  const struct {
    const char* model;
    const char* base;
    int index;
  } cases[] = {{"unnamed", "/Resize", 0}, {"c3", "/head/Resize", 1}};
  for (const auto& c : cases) {
    Bytes model = models[c.model];
    ASSERT_EQ(zo::rewriteHeadCubicResize(model), 1u) << c.model;
    const std::string b = c.base, p = "rz" + std::to_string(c.index);
    // The slice to three drops the head's own Conv, which follows the new nodes. DepthToSpace
    // still writes 'y', so that Conv needs no change. CRD mode matters because the depthwise Conv
    // puts a channel's four outputs next to each other: with three channels, outputs 0 to 3 belong
    // to channel 0, whereas DCR would gather 0, 3, 6 and 9.
    EXPECT_TRUE(zo::test::pythonAccepts(
        model, "got = [(n.op_type, n.name, list(n.input), list(n.output)) for n in m.graph.node if n.op_type in "
               "('Pad', 'Conv', 'DepthToSpace')][:3]\n"
               "want = [('Pad', '" + b + "/pad', ['" + (c.index ? "xs" : "x") + "', '" + p + "_pads'], ['" + p +
               "_padout']), ('Conv', '" + b + "/dwconv', ['" + p + "_padout', '" + p + "_dw_w'], ['" + p +
               "_convout']), ('DepthToSpace', '" + b + "/d2s', ['" + p + "_convout'], ['y'])]\n"
               "assert got == want, got\n"
               "d2s = m.graph.node[" + std::to_string(c.index + 2) + "]\n"
               "assert [(a.name, a.i, a.s) for a in d2s.attribute] == [('blocksize', 2, b''), ('mode', 0, b'CRD')]\n"));
  }
}

// Each model must come back byte for byte. An 'ai.onnx' Resize stays here, although the sampler
// and blend rewrites accept that spelling. 'short_weight' lacks its last four bytes, one float, so
// its dims promise more than the data holds. In 'two_readers' a Relu also consumes the upsampled
// tensor.
TEST(HeadResize, GraphsThatDoNotQualifyStayAsTheyWere) {
  auto models = zo::test::modelsFromPython(kHeads);
  ASSERT_FALSE(models.empty());
  for (const char* name : {"double_scales", "wrong_channel_scale", "two_candidates", "two_readers", "named_roi",
                           "group0", "group_negative", "crafted_group", "too_many_channels", "name_taken",
                           "onnx_domain", "short_weight", "byte_weight_bomb", "float_weight_bomb"}) {
    Bytes model = models[name];
    EXPECT_EQ(zo::rewriteHeadCubicResize(model), 0u) << name;
    EXPECT_EQ(model, models[name]) << name;
  }
}

TEST(HeadResize, HostileModelsAreLeftAlone) {
  auto models = zo::test::modelsFromPython(kHeads);
  // 'c1' is the smallest head that is rewritten, so a refusal of its variants comes from what was
  // added to it.
  zo::test::expectHostileVariantsRefused(models["c1"], [](Bytes& m, std::string& why) {
    return zo::rewriteHeadCubicResize(m, &why) != 0;
  });
}

}  // namespace
