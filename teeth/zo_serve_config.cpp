// The blend head's serve configuration, read from its JSON member.
#include <cmath>
#include <stdexcept>

#include "mouth/zo_json.h"
#include "teeth/zo_teeth_read.h"
#include "zo/zo_zizidav_head.hpp"

namespace zo::tessera {
namespace {

using json::JVal;

// The envelope the head was trained with, on the 0 to 255 scale (12/255 on 0 to 1).
constexpr double kEnvelopeOfRecord = 12.0;
constexpr double kEnvelopeTolerance = 1e-6;

const JVal* objectMember(const JVal& root, const char* key) {
  const JVal* v = root.find(key);
  return v && v->isObject() ? v : nullptr;
}

int32_t intOf(const JVal& block, const char* key) { return zizidav::toInt32(zizidav::numberOr0(block.req(key))); }

}  // namespace

ServeConfig ServeConfig::fromHeadMemberJson(const std::string& text) {
  const JVal root = json::parseDocument(text);
  const JVal* retrieval = objectMember(root, "retrieval");
  const JVal* temporal = objectMember(root, "temporal");
  if (!retrieval || !temporal) {
    throw std::runtime_error(
        "teeth: zizidav_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve defaults (W3-01)");
  }
  ServeConfig c;
  c.kshort = intOf(*retrieval, "kshort");
  c.aperture_tol = zizidav::numberOr0(retrieval->req("aperture_tol"));
  c.cut = intOf(*retrieval, "cut");
  c.K = intOf(*retrieval, "K");
  c.hysteresis = intOf(*temporal, "hysteresis");
  c.lookahead = intOf(*temporal, "lookahead");
  if (const JVal* decode = objectMember(root, "decode")) {
    if (const JVal* envelope = decode->find("envelope_clamp_255")) {
      // A NaN or a value of another type fails the comparison too.
      if (!(std::fabs(zizidav::numberOr0(*envelope) - kEnvelopeOfRecord) <= kEnvelopeTolerance)) {
        throw std::runtime_error(
            "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity");
      }
    }
  }
  return c;
}

}  // namespace zo::tessera
