// The compose-v2 splice: a structure built in Python, bound by hashlib digests to
// the member, is read from a lip template, spliced and run; every refusal is a row
// of a table, and the member's bytes stay as they were on each.
#include <gtest/gtest.h>

#include "graph/gs_wire.h"
#include "mouth/zo_compose_v2.h"
#include "rewrite_fixture.h"
#include "zo/zo_graph.hpp"
#include "zo/zo_rewrites.hpp"

namespace {

using zo::test::Bytes;
using zo::test::FloatTensor;

// The member has four nodes, 0 Conv, 1 Relu, 2 Mul and 3 Split, and `ph(k, outs)` stands for node
// k of it. A placeholder must list that node's outputs in the same order; its own input, `junk`,
// is dropped, and the spliced Conv reads X and W again. Initializer U is read by no node, so a
// splice that carried over every member tensor would show up. `k` exists on both sides, so a
// duplicate would show up too. Each later `structure(...)` call changes one thing about `good`.
const char* const kSplice = R"PY(
rs = np.random.RandomState(9)
W = rs.rand(4, 3, 3, 3) - 0.5
member = model(
    [h.make_node('Conv', ['X', 'W'], ['c'], pads=[1, 1, 1, 1]), h.make_node('Relu', ['c'], ['r']),
     h.make_node('Mul', ['r', 'k'], ['out']), h.make_node('Split', ['out'], ['s0', 's1'], axis=1)],
    [vi('X', [1, 3, 8, 8])], [vi('out', [1, 4, 8, 8]), vi('s0', [1, 2, 8, 8]), vi('s1', [1, 2, 8, 8])],
    inits=[init('W', W), init('k', [1.5]), init('U', [7.0])], meta={'origin': 'member'})
member_bytes = save('member', member).SerializeToString()
digest = hashlib.sha256(member_bytes).hexdigest()
def ph(k, outs, ins=('junk',), with_k=True):
    kw = {'k': k} if with_k else {}
    return h.make_node('MemberNode', list(ins), outs, domain='ai.zentrova.compose_v2', **kw)
def structure(name, nodes=None, inits=None, lip=(1, 1, 8, 8), lip_input=True, meta=True, extra=()):
    if nodes is None:
        nodes = [ph(0, ['c']), ph(1, ['r']), ph(2, ['out'])]
    nodes = list(nodes) + list(extra) + [h.make_node('Mul', ['out', 'lip_delivery'], ['rl']),
                                          h.make_node('Add', ['rl', 'bias_s'], ['final'])]
    inputs = [vi('X', [1, 3, 8, 8])] + ([vi('lip_delivery', list(lip))] if lip_input else [])
    if inits is None: inits = [init('bias_s', [0.25]), init('k', [1.5])]
    if not lip_input: inits = inits + [init('lip_delivery', np.ones([1, 1, 8, 8]))]
    md = {'compose_v2.source_sha256': digest, 'origin': 'structure'} if meta else {'origin': 'structure'}
    return save(name, model(nodes, inputs, [vi('final', [1, 4, 8, 8])], inits=inits, meta=md)).SerializeToString()
good = structure('good')
structure('no_k', nodes=[ph(0, ['c'], with_k=False), ph(1, ['r']), ph(2, ['out'])])
structure('k_negative', nodes=[ph(-1, ['c']), ph(1, ['r']), ph(2, ['out'])])
structure('k_past_end', nodes=[ph(0, ['c']), ph(1, ['r']), ph(2, ['out']), ph(4, ['s0', 's1'])])
structure('outs_swapped', nodes=[ph(0, ['c']), ph(1, ['r']), ph(2, ['out']), ph(3, ['s1', 's0'])])
structure('five_missing', extra=[h.make_node('Sum', ['zz', 'yy', 'xx', 'ww', 'vv', ''], ['unused'])])
structure('lip_rank3', lip=(1, 8, 8))
structure('lip_undeclared', lip_input=False)
structure('no_binding', meta=False)
structure('no_initializers', inits=[], nodes=[ph(0, ['c']), ph(1, ['r']), ph(2, ['out']),
                                              const('bias_s', [0.25])])
structure('symbolic_batch', lip=('B', 1, 8, 8))
empty = onnx.ModelProto(); empty.ir_version = 8
e = empty.metadata_props.add(); e.key = 'compose_v2.source_sha256'; e.value = digest
save('no_graph', empty)
tmpl = {'format': 'lip-template-v1', 'compose_v2': {'schema': 'compose-v2-structure-v1', 'graphs': {
    'model_x.onnx': {'source_sha256': digest, 'structure': base64.b64encode(good).decode(),
                     'structure_sha256': hashlib.sha256(good).hexdigest()}}}}
open(os.path.join(OUT, 'template.json'), 'w').write(json.dumps(tmpl))
)PY";

// Everything the script saved, keyed by file name. The subscript adds `.onnx`, so `template.json`
// has to be read through `files`. A name the script never saved gives empty bytes instead of an
// error, because the map inserts a missing key; hence the emptiness assertions in the tests.
struct Fixture {
  std::map<std::string, Bytes> files = zo::test::filesFromPython(kSplice);
  const Bytes& operator[](const std::string& name) { return files[name + ".onnx"]; }
};

// The script runs once per process, on first use, and every test shares the result. Tests must
// therefore splice into a copy: the splice rewrites its first argument in place, and a changed
// `member` would no longer match the digest that the structures carry.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Has to give the same text as Python's `hexdigest()`, since the expected messages compare digests
// from both sides.
std::string sha(const Bytes& b) { return zo::sha256Hex(b.data(), b.size()); }

TEST(ComposeSplice, TheTemplatesStructureIsSplicedAndRuns) {
  Fixture& f = fixture();
  const Bytes json = f.files["template.json"];
  ASSERT_FALSE(json.empty());
  Bytes structure;
  std::string source, err, structureSha;
  // A return of 1 means that the template has an entry for this model. The call also fills the
  // source digest and the structure digest, which the splice below takes as its two outside
  // checks.
  ASSERT_EQ(zo::tessera::composeV2StructureFromTemplate(std::string(json.begin(), json.end()), "model_x.onnx",
                                                        structure, source, err, &structureSha),
            1)
      << err;
  // The structure has to survive base64 byte for byte, or its own digest would no longer match.
  EXPECT_EQ(structure, f["good"]);
  Bytes member = f["member"];
  // Preset to junk so that the check for an empty reason proves that a successful splice clears
  // it.
  std::string reason = "stale";
  // Neither -1 is a possible result, so the 8 and the 1 expected below must have been written by
  // the call.
  int canvas = -1, batch = -1;
  ASSERT_TRUE(zo::spliceComposeV2(member, structure, reason, source, &canvas, &batch, structureSha)) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(canvas, 8);
  EXPECT_EQ(batch, 1);

  const FloatTensor x = zo::test::randomTensor({1, 3, 8, 8}, -1.0f, 1.0f, 41);
  const FloatTensor lip = zo::test::randomTensor({1, 1, 8, 8}, 0.0f, 1.0f, 42);
  const FloatTensor out = zo::test::run(f["member"], {{"X", x}}, {"out"})[0];
  // `member` is now the spliced model, while `f["member"]` in the run above is still the original,
  // so one input goes through both graphs.
  const FloatTensor spliced = zo::test::run(member, {{"X", x}, {"lip_delivery", lip}}, {"final"})[0];
  FloatTensor expected = out;
  // The output is 4 channels of 8x8, 256 values, and the lip has one channel of 64, so `i % 64`
  // repeats it over the channels. Value 70 is channel 1, position 6, and takes lip value 6. The
  // 0.25 is `bias_s`.
  for (size_t i = 0; i < expected.values.size(); ++i)
    expected.values[i] = out.values[i] * lip.values[i % 64] + 0.25f;
  EXPECT_LT(zo::test::maxAbsDiff(spliced, expected), 1e-6);
  // The structure's model fields, the member's nodes and only the initializers the
  // result reads that the structure lacks.
  EXPECT_TRUE(zo::test::pythonAccepts(
      member, "assert [(p.key, p.value) for p in m.metadata_props][1] == ('origin', 'structure')\n"
              "assert [i.name for i in m.graph.initializer] == ['bias_s', 'k', 'W'], m.graph.initializer\n"
              "assert [n.op_type for n in m.graph.node] == ['Conv', 'Relu', 'Mul', 'Mul', 'Add']\n"
              "assert list(m.graph.node[0].input) == ['X', 'W']\n"));
}

// Graph field numbers in stored order.
std::vector<uint32_t> graphFieldOrder(const Bytes& model) {
  // A repeated field gives one entry per occurrence, so counting 5 counts initializers and 11
  // marks a graph input.
  std::vector<uint32_t> order;
  zo::GsReader r(zo::gsGraphOf(model));
  zo::GsField f;
  while (r.next(f)) order.push_back(f.field);
  return order;
}

// This structure has no initializer of its own to insert next to, as `bias_s` comes from a
// Constant node. The member's tensors must then go where field 5 belongs, ahead of the inputs in
// field 11, to keep the field numbers ascending.
TEST(ComposeSplice, NeededInitializersGoBeforeTheFirstLaterField) {
  Fixture& f = fixture();
  Bytes member = f["member"];
  std::string reason;
  ASSERT_TRUE(zo::spliceComposeV2(member, f["no_initializers"], reason, "", nullptr, nullptr, "")) << reason;
  const auto order = graphFieldOrder(member);
  const auto firstInput = std::find(order.begin(), order.end(), 11u);
  // The checks below step back from this position and would be meaningless if no input had been
  // found.
  ASSERT_NE(firstInput, order.end());
  EXPECT_EQ(std::count(order.begin(), order.end(), 5u), 2);  // W and k from the member
  // With exactly two initializers counted, finding both right before the first input leaves none
  // anywhere else.
  EXPECT_EQ(*(firstInput - 1), 5u);
  EXPECT_EQ(*(firstInput - 2), 5u);
  // The member's order is kept, and its unread U stays out.
  EXPECT_TRUE(zo::test::pythonAccepts(member, "assert [i.name for i in m.graph.initializer] == ['W', 'k']\n"));
  int canvas = 0, batch = -1;
  // Start again from the original: the spliced bytes have another digest and would be refused as
  // stale.
  member = f["member"];
  ASSERT_TRUE(zo::spliceComposeV2(member, f["symbolic_batch"], reason, "", &canvas, &batch, "")) << reason;
  EXPECT_EQ(canvas, 8);
  // A symbolic batch dimension is reported as 0, where a fixed one gives its size; the preset -1
  // shows that the 0 was written.
  EXPECT_EQ(batch, 0);
}

TEST(ComposeSplice, EveryRefusalLeavesTheMember) {
  Fixture& f = fixture();
  const Bytes member = f["member"];
  const Bytes good = f["good"];
  ASSERT_FALSE(member.empty());
  // The messages quote only the first 12 hex digits of a digest.
  const std::string m12 = sha(member).substr(0, 12);
  // As long as a SHA-256 in hex, but not the digest of either model.
  const std::string other(64, 'e');
  Bytes stale = member;
  stale[stale.size() / 2] ^= 1;  // inside W's raw data
  // Appends a second copy of the graph field, tag and length included. The reader walks `good`,
  // not the growing copy, so reallocation cannot invalidate `fd.raw`.
  Bytes twoGraphs = good;
  {
    zo::GsReader r(zo::gsSliceOf(good));
    zo::GsField fd;
    while (r.next(fd))
      if (fd.is(7, zo::kWireBytes)) twoGraphs.insert(twoGraphs.end(), fd.raw, fd.raw + fd.rawLen);
  }
  Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  const std::string dash = " — ";
  // `source` and `structureSha` are what a template would supply; `reason` is the full expected
  // text. Placeholder 4 is one past the last member node, and placeholder 3 names a real node but
  // swaps its outputs. Of the five missing tensors only the first three in sorted order are named,
  // and the empty input name, ONNX's mark for an omitted input, is not counted.
  const struct {
    const char* what;
    Bytes member, structure;
    std::string source, structureSha, reason;
  } cases[] = {
      {"structure digest", member, good, "", other,
       "compose v2 structure bytes hash to " + sha(good).substr(0, 12) + ", not the eeeeeeeeeeee the template names" +
           dash + "refusing a structure whose own bytes moved"},
      {"no graph", member, f["no_graph"], "", "", "compose v2 splice: the structure carries 0 graph fields (one expected)"},
      {"two graphs", member, twoGraphs, "", "", "compose v2 splice: the structure carries 2 graph fields (one expected)"},
      {"no binding", member, f["no_binding"], sha(member), "",
       "compose v2 splice: the structure names no source member (compose_v2.source_sha256)"},
      {"bindings disagree", member, good, other, "",
       "compose v2 splice: the template says the structure is for member eeeeeeeeeeee and the structure itself says " +
           m12 + dash + "refusing a structure whose two bindings disagree"},
      {"stale member", stale, good, "", "",
       "compose v2 structure was built for member " + m12 + ", not " + sha(stale).substr(0, 12) + dash +
           "refusing to splice a stale structure"},
      {"no k", member, f["no_k"], "", "", "compose v2 splice: a MemberNode placeholder carries no `k`"},
      {"k = -1", member, f["k_negative"], "", "", "compose v2 splice: placeholder -1 does not name member node -1"},
      {"k past the end", member, f["k_past_end"], "", "", "compose v2 splice: placeholder 4 does not name member node 4"},
      {"outputs reordered", member, f["outs_swapped"], "", "",
       "compose v2 splice: placeholder 3 does not name member node 3"},
      {"five missing", member, f["five_missing"], "", "",
       "compose v2 splice: 'vv', 'ww', 'xx' are read but neither member nor structure carries them"},
      {"lip rank 3", member, f["lip_rank3"], "", "",
       "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input" + dash +
           "not a compose v2 graph"},
      {"lip undeclared", member, f["lip_undeclared"], "", "",
       "compose v2 splice self-check: the spliced graph declares no rank-4 lip_delivery input" + dash +
           "not a compose v2 graph"},
      {"truncated", member, truncated, "", "", "compose v2 splice: unreadable protobuf (onnx: truncated)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per row, so that a partial rewrite shows up in the comparison below and cannot
    // leak into the next row.
    Bytes bytes = c.member;
    std::string reason;
    int canvas = -1, batch = -1;
    EXPECT_FALSE(zo::spliceComposeV2(bytes, c.structure, reason, c.source, &canvas, &batch, c.structureSha));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(bytes, c.member);
    // A refusal resets both values from -1 to 0, so a caller never reads leftovers.
    EXPECT_EQ(canvas, 0);
    EXPECT_EQ(batch, 0);
  }
}

// The structure with its source binding replaced by `digest`.
Bytes reboundTo(const Bytes& structure, const std::string& digest) {
  // A metadata entry is a small message with the key in field 1 and the value in field 2. Only the
  // matching entry is swapped; every other field is copied verbatim in its stored order. A
  // structure without the binding comes back unchanged.
  Bytes out, entry;
  zo::gsPutString(entry, 1, "compose_v2.source_sha256");
  zo::gsPutString(entry, 2, digest);
  zo::GsReader r(zo::gsSliceOf(structure));
  zo::GsField f;
  while (r.next(f)) {
    if (f.is(14, zo::kWireBytes) && zo::gsFirstStr(f.payload(), 1) == "compose_v2.source_sha256")
      zo::gsPutBytes(out, 14, entry.data(), entry.size());
    else
      zo::gsPutRaw(out, f.whole());
  }
  return out;
}

// Altering the member changes its digest, so an unadjusted structure would be refused as stale
// before the member's content was judged. Rebinding gets each variant past that check, and the
// expected prefix proves which refusal fired.
TEST(ComposeSplice, HostileMembersAndStructuresAreRefused) {
  Fixture& f = fixture();
  const Bytes good = f["good"];
  // Each structure is bound to the very member it is spliced into.
  zo::test::expectHostileVariantsRefused(
      f["member"], [&](Bytes& m, std::string& why) {
        // The digest is taken while the arguments are evaluated, before the splice can touch `m`.
        return zo::spliceComposeV2(m, reboundTo(good, sha(m)), why, "", nullptr, nullptr, "");
      },
      "compose v2 splice: the member is refused: ");
  // The structure's own tensors land in the model the runtime loads.
  const Bytes member = f["member"];
  // One absolute path and one that climbs out of the model's directory; both must give the same
  // message.
  for (const char* path : {"/etc/hostname", "../../../../etc/passwd"}) {
    SCOPED_TRACE(path);
    // No node reads `bias_x`, yet its presence alone must cause the refusal. The source binding is
    // still that of `good`, so the digest check passes first.
    const Bytes structure = zo::test::withGraphFields(good, zo::test::externalInitializer("bias_x", path));
    Bytes bytes = member;
    std::string reason;
    EXPECT_FALSE(zo::spliceComposeV2(bytes, structure, reason, "", nullptr, nullptr, ""));
    EXPECT_EQ(reason, "compose v2 splice: the structure is refused: a tensor of the graph points at external data, "
                      "which a rewritten model may not carry");
    EXPECT_EQ(bytes, member);
  }
}

}  // namespace
