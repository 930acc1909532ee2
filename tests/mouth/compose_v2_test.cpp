/*
 * Checks how the compose-v2 structure of one named graph is read out of a lip template's JSON
 * text. The helpers build that text from raw JSON pieces, so a test can put a wrong type at one
 * level and leave the rest valid. Most cases go through a wrapper that fills the outputs with
 * stale values first, then compare the return code, decoded bytes, digests and error text. The
 * code is 1 for a structure found, 0 for none present and -1 for a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mouth/zo_compose_v2.h"

namespace {

using zo::tessera::composeV2StructureFromTemplate;

const std::string kHex(64, 'a');
// Valid in form but different from kHex, so a mix-up of the source and structure digests shows.
const std::string kHex2 = std::string(63, '0') + "f";

// `extra` is pasted in raw after the structure, so it must bring its own leading comma.
// `structure` is not escaped either: a backslash and n in it reach the parser as a JSON newline
// escape.
std::string graphEntry(const std::string& structure, const std::string& extra = "") {
  return "{\"source_sha256\":\"" + kHex + "\",\"structure\":\"" + structure + "\"" + extra + "}";
}

// `schema` is raw JSON and carries its own quotes, which lets a caller pass the number 2 in place
// of a string.
std::string templ(const std::string& graphs, const std::string& schema = "\"compose-v2-structure-v1\"") {
  return "{\"format\":\"lip-template-v1\",\"compose_v2\":{\"schema\":" + schema + ",\"graphs\":" + graphs + "}}";
}

struct Result {
  int rc;
  std::vector<uint8_t> structure;
  std::string source, err, digest;
};

Result run(const std::string& json, const std::string& graph = "model_m.onnx") {
  Result r;
  r.structure = {1, 2};
  // Without these leftovers, an output the call forgot to clear would still look empty and pass.
  r.source = r.err = r.digest = "stale";
  r.rc = composeV2StructureFromTemplate(json, graph, r.structure, r.source, r.err, &r.digest);
  return r;
}

TEST(ComposeV2, AbsentBlockOrGraphIsNotAnError) {
  // The first text has no compose_v2 block; the second has one, but only for another graph.
  for (const std::string& json : {std::string("{\"format\":\"lip-template-v1\"}"),
                                  templ("{\"model_other.onnx\":" + graphEntry("QUJD") + "}")}) {
    const Result r = run(json);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.structure.empty());
    EXPECT_TRUE(r.source.empty() && r.err.empty() && r.digest.empty());
  }
}

TEST(ComposeV2, DecodesTheStructureAndItsDigests) {
  // Worked example: "QUI=" gives the six-bit values 16, 20 and 8, or 010000 010100 001000, which
  // regroup to 0x41, 0x42 and two spare zero bits. "+/+/" covers the last two letters of the
  // alphabet, and "AAAAQUJD" shows that leading zero bytes are kept.
  struct Case {
    std::string b64;
    std::vector<uint8_t> bytes;
  } cases[] = {{"QQ==", {0x41}}, {"QUI=", {0x41, 0x42}}, {"QUJD", {0x41, 0x42, 0x43}},
               {"+/+/", {0xfb, 0xff, 0xbf}}, {"AAAAQUJD", {0, 0, 0, 0x41, 0x42, 0x43}}};
  for (const Case& c : cases) {
    const Result r = run(templ("{\"model_m.onnx\":" + graphEntry(c.b64) + "}"));
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(r.structure, c.bytes) << c.b64;
    EXPECT_EQ(r.source, kHex);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.digest, "");
  }
  // kHex2 is not the SHA-256 of the byte 0x41, yet the call succeeds: the digest is returned as
  // declared, not compared with the decoded bytes.
  Result r = run(templ("{\"model_m.onnx\":" + graphEntry("QQ==", ",\"structure_sha256\":\"" + kHex2 + "\"") + "}"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.digest, kHex2);
  // A null digest counts as absent, while the number 7 is refused in the table below.
  r = run(templ("{\"model_m.onnx\":" + graphEntry("QQ==", ",\"structure_sha256\":null") + "}"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.digest, "");
  // The first of two same-named graphs is used; the digest pointer may be null.
  std::vector<uint8_t> s;
  std::string src, err;
  EXPECT_EQ(composeV2StructureFromTemplate(
                templ("{\"g\":" + graphEntry("QUI=") + ",\"g\":" + graphEntry("QUJD") + "}"), "g", s, src, err, nullptr),
            1);
  EXPECT_EQ(s, (std::vector<uint8_t>{0x41, 0x42}));
}

TEST(ComposeV2, RefusalsInCheckOrder) {
  const std::string G = "lip_template.v1.json compose_v2.graphs.model_m.onnx";
  auto one = [](const std::string& entry) { return templ("{\"model_m.onnx\":" + entry + "}"); };
  // In "QR==" the second letter is 17, or 010001, whose low four bits 0001 are left over and must
  // be zero. Offsets count from the start of the decoded JSON string: in "QUJDQ===" the first '='
  // stands at 5, where a letter is still required.
  struct Case {
    std::string json;
    std::string err;
  } cases[] = {
      {"{\"compose_v2\":", "lip_template.v1.json is not parseable JSON (teeth: JSON truncated)"},
      {"\"x\"", "lip_template.v1.json is not a JSON object"},
      {"{\"compose_v2\":[]}", "lip_template.v1.json compose_v2 is not a JSON object"},
      {templ("{}", "\"v0\""), "lip_template.v1.json compose_v2 schema 'v0' is not 'compose-v2-structure-v1'"},
      {templ("{}", "2"), "lip_template.v1.json compose_v2 schema (absent) is not 'compose-v2-structure-v1'"},
      {"{\"compose_v2\":{}}", "lip_template.v1.json compose_v2 schema (absent) is not 'compose-v2-structure-v1'"},
      {"{\"compose_v2\":{\"schema\":\"compose-v2-structure-v1\"}}", "lip_template.v1.json compose_v2 carries no `graphs` object"},
      {templ("[]"), "lip_template.v1.json compose_v2 carries no `graphs` object"},
      {one("\"QUJD\""), G + " is not a JSON object"},
      {one("{\"structure\":\"QUJD\"}"), G + ".source_sha256 is not 64 lowercase hex"},
      {one("{\"source_sha256\":\"" + std::string(64, 'A') + "\",\"structure\":\"QUJD\"}"), G + ".source_sha256 is not 64 lowercase hex"},
      {one("{\"source_sha256\":\"" + std::string(63, 'a') + "\",\"structure\":\"QUJD\"}"), G + ".source_sha256 is not 64 lowercase hex"},
      {one("{\"source_sha256\":\"" + kHex + "\"}"), G + ".structure is not a non-empty string"},
      {one(graphEntry("")), G + ".structure is not a non-empty string"},
      {one(graphEntry("QUJD", ",\"structure_sha256\":\"" + std::string(64, 'F') + "\"")), G + ".structure_sha256 is not 64 lowercase hex"},
      {one(graphEntry("QUJD", ",\"structure_sha256\":7")), G + ".structure_sha256 is not 64 lowercase hex"},
      {one(graphEntry("QUJ")), G + ".structure: base64 length 3 is not a multiple of 4"},
      {one(graphEntry("QR==")), G + ".structure: base64 tail carries non-zero padding bits (not canonical)"},
      {one(graphEntry("QUJ=")), G + ".structure: base64 tail carries non-zero padding bits (not canonical)"},
      {one(graphEntry("QQ=A")), G + ".structure: base64 padding is not at the end"},
      {one(graphEntry("QQ==QUJD")), G + ".structure: base64 carries a byte outside the standard alphabet at 2"},
      {one(graphEntry("=QQQ")), G + ".structure: base64 carries a byte outside the standard alphabet at 0"},
      {one(graphEntry("Q===")), G + ".structure: base64 carries a byte outside the standard alphabet at 1"},
      {one(graphEntry("QUJDQ===")), G + ".structure: base64 carries a byte outside the standard alphabet at 5"},
      {one(graphEntry("QU\\nJ")), G + ".structure: base64 carries a byte outside the standard alphabet at 2"},
      {one(graphEntry("QUJD-_AA")), G + ".structure: base64 carries a byte outside the standard alphabet at 4"},
      // The structure is checked before its digest's absence matters, and the
      // source digest before the structure.
      {one("{\"source_sha256\":1,\"structure\":\"\"}"), G + ".source_sha256 is not 64 lowercase hex"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.json);
    EXPECT_EQ(r.rc, -1) << c.json;
    EXPECT_EQ(r.err, c.err) << c.json;
    EXPECT_TRUE(r.structure.empty()) << c.json;
    // The base64 rows carry a valid source digest, so this also shows that a late refusal hands
    // back no partial result.
    EXPECT_EQ(r.source, "") << c.json;
    EXPECT_EQ(r.digest, "") << c.json;
  }
}

TEST(ComposeV2, GraphNameIsQuotedSafely) {
  const std::string name = "bad\nname";
  std::vector<uint8_t> s;
  std::string src, err;
  // The JSON escape decodes to the same newline byte as in `name`, so the entry is found, and its
  // value 7 forces an error that must quote the name. The newline comes back as a backslash and n,
  // keeping the message on one line.
  EXPECT_EQ(composeV2StructureFromTemplate(templ("{\"bad\\nname\":7}"), name, s, src, err), -1);
  EXPECT_EQ(err, "lip_template.v1.json compose_v2.graphs.bad\\nname is not a JSON object");
}

}  // namespace
