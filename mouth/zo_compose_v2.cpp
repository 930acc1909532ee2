/*
 * Turns one graph's entry in a lip template into raw structure bytes plus the digests stored
 * beside them. The template text is parsed into a JVal tree, then walked from compose_v2 through
 * graphs to the entry, with each level's form checked before the next is read. Base64 decoding
 * comes last, so the digest outputs are filled only once everything else has passed.
 */
#include "mouth/zo_compose_v2.h"

#include <stdexcept>

#include "base/zo_text.h"
#include "mouth/zo_json.h"

namespace zo::tessera {
namespace {

using json::JVal;

constexpr const char* kFile = "lip_template.v1.json";

// Maps a base64 character to its 6-bit value, or -1 for anything else, '=' included; padding must
// therefore be handled before this call.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Packs each group of four characters into 24 bits and emits up to three bytes. Empty text
// succeeds with empty output, and err is left untouched on success.
bool decodeCanonicalBase64(const std::string& text, std::vector<uint8_t>& out, std::string& err) {
  out.clear();
  if (text.size() % 4 != 0) {
    err = "base64 length " + std::to_string(text.size()) + " is not a multiple of 4";
    return false;
  }
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    uint32_t v = 0;
    int pads = 0;
    for (size_t i = g; i < g + 4; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Padding counts only in the last two places of the final group, so "A===" fails in sextet
      // instead.
      if (last && i - g >= 2 && c == '=') {
        ++pads;
        v <<= 6;
        continue;
      }
      if (pads > 0) {
        err = "base64 padding is not at the end";
        out.clear();
        return false;
      }
      const int s = sextet(c);
      if (s < 0) {
        err = "base64 carries a byte outside the standard alphabet at " + std::to_string(i);
        out.clear();
        return false;
      }
      v = (v << 6) | static_cast<uint32_t>(s);
    }
    // These are the low bits that padding leaves without an output byte. "QQ==" gives v = 0x410000
    // and decodes to 0x41; "QR==" gives 0x411000, whose leftover 0x1000 is refused, so two
    // spellings cannot yield the same bytes.
    const uint32_t spare = pads == 2 ? 0xffffu : pads == 1 ? 0xffu : 0u;
    if (v & spare) {
      err = "base64 tail carries non-zero padding bits (not canonical)";
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>((v >> 8) & 255));
    if (pads < 1) out.push_back(static_cast<uint8_t>(v & 255));
  }
  return true;
}

int composeV2StructureFromTemplate(const std::string& jsonText, const std::string& graphName,
                                   std::vector<uint8_t>& structure, std::string& sourceSha256, std::string& err,
                                   std::string* structureSha256) {
  structure.clear();
  sourceSha256.clear();
  err.clear();
  if (structureSha256) structureSha256->clear();
  const std::string file = kFile;
  auto refuse = [&](const std::string& why) {
    structure.clear();
    err = why;
    return -1;
  };

  // The JVal pointers below point into this tree, so it must outlive them and stay unmodified.
  JVal top;
  try {
    top = json::parseDocument(jsonText);
  } catch (const std::runtime_error& e) {
    return refuse(file + " is not parseable JSON (" + e.what() + ")");
  }
  if (!top.isObject()) return refuse(file + " is not a JSON object");
  const JVal* block = top.find("compose_v2");
  if (!block) return 0;
  if (!block->isObject()) return refuse(file + " compose_v2 is not a JSON object");
  const JVal* schema = block->find("schema");
  if (!schema || !schema->isString() || schema->str != "compose-v2-structure-v1") {
    const std::string shown = schema && schema->isString() ? "'" + text::escapeControl(schema->str) + "'" : "(absent)";
    return refuse(file + " compose_v2 schema " + shown + " is not 'compose-v2-structure-v1'");
  }
  const JVal* graphs = block->find("graphs");
  if (!graphs || !graphs->isObject()) return refuse(file + " compose_v2 carries no `graphs` object");
  const JVal* entry = graphs->find(graphName);
  // The schema is checked before this lookup, so a wrong schema is refused even for a graph that
  // has no entry.
  if (!entry) return 0;

  const std::string where = file + " compose_v2.graphs." + text::escapeControl(graphName);
  if (!entry->isObject()) return refuse(where + " is not a JSON object");
  const JVal* source = entry->find("source_sha256");
  const JVal* body = entry->find("structure");
  if (!source || !source->isString() || !isLowerHex64(source->str)) {
    return refuse(where + ".source_sha256 is not 64 lowercase hex");
  }
  if (!body || !body->isString() || body->str.empty()) return refuse(where + ".structure is not a non-empty string");
  const JVal* digest = entry->find("structure_sha256");
  // A null or empty digest counts as not given; a value of another type, such as a number, is
  // refused below.
  const bool digestGiven = digest && !digest->isNull() && !(digest->isString() && digest->str.empty());
  if (digestGiven && !(digest->isString() && isLowerHex64(digest->str))) {
    return refuse(where + ".structure_sha256 is not 64 lowercase hex");
  }

  std::string why;
  if (!decodeCanonicalBase64(body->str, structure, why)) return refuse(where + ".structure: " + why);
  sourceSha256 = source->str;
  // A malformed digest is refused above even when the caller passes no pointer to receive it.
  if (structureSha256 && digestGiven) *structureSha256 = digest->str;
  return 1;
}

}  // namespace zo::tessera
