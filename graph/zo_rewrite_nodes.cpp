/*
 * Reads and writes ONNX protobuf messages at wire level, without building a parsed model. The
 * readers walk a slice field by field and skip what they don't ask for; several return slices into
 * the caller's bytes, so those bytes must outlive results such as the table of constants. The
 * writers build each nested message in a scratch vector and then append it to the caller's buffer,
 * because a protobuf length precedes its content. Attribute writers fill one buffer, which the
 * node writer splices into the node it adds to a graph.
 */
#include "graph/zo_rewrite_nodes.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/zo_text.h"

namespace zo {

using namespace onnxf;

namespace {

// Varints inside a packed payload, under the reader's own rules: at most ten bytes.
uint64_t packedVarint(const uint8_t*& p, const uint8_t* end) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // `shift` reaches 70 after ten bytes, so an eleventh throws, as does a payload that ends while
    // a continuation bit is still set.
    if (p >= end || shift >= 70) throw std::runtime_error("onnx: bad varint");
    const uint8_t b = *p++;
    // Each byte carries seven bits, lowest group first: ac 02 gives 0x2c | 2 << 7 = 300. The tenth
    // byte lands at shift 63, so only its lowest bit survives.
    if (shift < 64) value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return value;
  }
}

float floatAt(const uint8_t* p) {
  // Assembling the bytes by shifts makes the result independent of host byte order and needs no
  // alignment of `p`: 00 00 80 3f gives 0x3f800000, which is 1.0f.
  uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float v;
  // Copying the bits avoids the undefined behaviour of reading an integer through a float pointer.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The 4-byte payload of a wire-type-5 field: the last 4 bytes of its raw slice.
float fixed32Float(const GsField& f) { return floatAt(f.raw + f.rawLen - 4); }

// Bytes per element of the ONNX tensor data types (0: unknown).
uint64_t elementSize(uint64_t dataType) {
  switch (dataType) {
    case 1: case 6: case 12: return 4;           // FLOAT, INT32, UINT32
    case 2: case 3: case 9: return 1;            // UINT8, INT8, BOOL
    case 4: case 5: case 10: case 16: return 2;  // UINT16, INT16, FLOAT16, BFLOAT16
    case 7: case 11: case 13: return 8;          // INT64, DOUBLE, UINT64
    // Types such as STRING have no fixed width. Callers must test for 0 before dividing by the
    // result.
    default: return 0;
  }
}

// Appends every value of the repeated integer field `field`, one per field or packed.
void repeatedVarints(GsSlice message, uint32_t field, std::vector<int64_t>& out) {
  GsReader r(message);
  GsField f;
  while (r.next(f)) {
    if (f.field != field) continue;
    if (f.wire == kWireVarint) {
      // Negative values travel as 64-bit two's complement, so the cast restores the sign.
      out.push_back(static_cast<int64_t>(f.varint));
    } else if (f.wire == kWireBytes) {
      // A packed field is a bare run of varints without tags; `packedVarint` advances `p` by
      // reference until the run is used up.
      const uint8_t* p = f.data;
      const uint8_t* end = f.data + f.len;
      while (p < end) out.push_back(static_cast<int64_t>(packedVarint(p, end)));
    }
  }
}

// Counts the values in one occurrence of a repeated field. A nonzero `width` means fixed-size
// values, so 12 packed bytes at width 4 give 3. Width 0 means varints, whose sizes differ, so they
// have to be decoded one by one.
uint64_t packedCount(const GsField& f, uint64_t width) {
  if (f.wire == kWireBytes) {
    if (width) return f.len / width;
    uint64_t n = 0;
    const uint8_t* p = f.data;
    const uint8_t* end = f.data + f.len;
    while (p < end) {
      packedVarint(p, end);
      ++n;
    }
    return n;
  }
  // An unpacked occurrence holds exactly one value; the caller adds up the occurrences.
  return 1;
}

// Wraps a finished AttributeProto in the node's attribute tag, so that several can follow each
// other in one buffer and go into a node unchanged.
void putAttribute(std::vector<uint8_t>& buffer, const std::vector<uint8_t>& attribute) {
  gsPutBytes(buffer, kNodeAttribute, attribute.data(), attribute.size());
}

// Appends the declared dims; true when a shape is declared at all (a rank-0 shape
// declares a scalar, no shape declares nothing).
bool dimsOfShape(GsSlice valueInfo, std::vector<int64_t>& dims) {
  bool declared = false;
  GsReader r(valueInfo);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kValueInfoType, kWireBytes)) continue;
    GsReader tr(f.payload());
    GsField tf;
    while (tr.next(tf)) {
      if (!tf.is(1, kWireBytes)) continue;  // TypeProto.tensor_type
      GsReader sr(tf.payload());
      GsField sf;
      while (sr.next(sf)) {
        if (!sf.is(2, kWireBytes)) continue;  // Tensor.shape
        // Set before any dim is read, so that an empty shape message still counts as declared.
        declared = true;
        GsReader dr(sf.payload());
        GsField df;
        while (dr.next(df)) {
          if (!df.is(1, kWireBytes)) continue;  // TensorShapeProto.dim
          // Stays 0 when the dim carries a symbolic name or nothing, so [N, 3, 224, 224] becomes
          // {0, 3, 224, 224} and the rank is kept.
          int64_t value = 0;
          GsReader vr(df.payload());
          GsField vf;
          while (vr.next(vf)) {
            if (vf.is(1, kWireVarint)) value = static_cast<int64_t>(vf.varint);
          }
          dims.push_back(value);
        }
      }
    }
  }
  return declared;
}

}  // namespace

bool rewritableOrSay(const std::vector<uint8_t>& model, std::string* reason) {
  // A local string takes the reason because the caller's pointer may be null. On success `*reason`
  // is left as it was.
  std::string why;
  if (gsRewritable(model, why)) return true;
  if (reason) *reason = why;
  return false;
}

bool customDomainEnabled() {
  // The variable is read on each call, not cached. Unset, empty or starting with anything but '0'
  // leaves the domain on; "0" and "01" both turn it off.
  const char* v = std::getenv("ZO_GS_FAST");
  return !(v && v[0] == '0');
}

std::string customDomainOffReason(const char* op) {
  return std::string("ZO_GS_FAST=0 leaves the ") + kZentrovaDomain +
         " domain unregistered, so no " + op + " node is inserted";
}

std::string quoted(std::string_view name) { return zo::text::escapeControl(name); }

bool modelImportsDomain(GsSlice model, std::string_view domain) {
  GsReader r(model);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kModelOpset, kWireBytes)) continue;
    GsReader or_(f.payload());
    GsField of;
    while (or_.next(of)) {
      // An import without a domain field never matches, not even when `domain` is empty.
      if (of.is(kOpsetDomain, kWireBytes) && gsView(of.payload()) == domain) return true;
    }
  }
  return false;
}

void putOpsetImport(std::vector<uint8_t>& out, std::string_view domain) {
  // No search for an existing import happens here; a caller that wants no duplicate asks
  // `modelImportsDomain` first.
  std::vector<uint8_t> opset;
  gsPutBytes(opset, kOpsetDomain, domain.data(), domain.size());
  gsPutVarintField(opset, kOpsetVersion, 1);
  gsPutBytes(out, kModelOpset, opset.data(), opset.size());
}

GsSlice hcPayload(GsSlice field) {
  // Expects a slice that starts at a field's tag and strips the tag and length. Just the first
  // field is looked at; one that is not length-delimited gives an empty slice.
  GsReader r(field);
  GsField f;
  if (r.next(f) && f.wire == kWireBytes) return f.payload();
  return GsSlice{};
}

GsSlice hcConstValue(GsSlice node) {
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kNodeAttribute, kWireBytes)) continue;
    if (gsFirstStr(f.payload(), kAttrName) != "value") continue;
    GsReader ar(f.payload());
    GsField af;
    while (ar.next(af)) {
      // Only the tensor form of a Constant is recognised. Forms such as `value_float` or
      // `value_ints` have other attribute names and end in the empty slice below.
      if (af.is(kAttrT, kWireBytes)) return af.payload();
    }
  }
  return GsSlice{};
}

bool hcTensorFloats(GsSlice tensor, std::vector<float>& out) {
  out.clear();
  bool hasType = false;
  uint64_t dataType = 0;
  GsSlice raw;
  GsReader r(tensor);
  GsField f;
  // The type and raw_data are gathered first because protobuf fields may come in any order;
  // nothing can be decoded until the whole message has been seen.
  while (r.next(f)) {
    if (f.is(kTensorDataType, kWireVarint)) {
      hasType = true;
      dataType = f.varint;
    } else if (f.is(kTensorRawData, kWireBytes)) {
      raw = f.payload();
    }
  }
  // Only FLOAT is accepted. FLOAT16, DOUBLE or a missing type returns false with `out` empty.
  if (!hasType || dataType != 1) return false;
  if (!raw.absent()) {
    // Only whole groups of four bytes are decoded: 10 bytes give two floats.
    for (uint64_t i = 0; i + 4 <= raw.len; i += 4) out.push_back(floatAt(raw.data + i));
    return !out.empty();
  }
  // The first reader has run to the end, so the typed values need a new pass. Packed and single
  // occurrences may mix, and their order is kept.
  GsReader fr(tensor);
  while (fr.next(f)) {
    if (f.field != kTensorFloatData) continue;
    if (f.wire == kWireBytes) {
      for (uint64_t i = 0; i + 4 <= f.len; i += 4) out.push_back(floatAt(f.data + i));
    } else if (f.wire == kWireFixed32) {
      out.push_back(fixed32Float(f));
    }
  }
  return !out.empty();
}

bool hcTensorInts(GsSlice tensor, std::vector<int64_t>& out) {
  constexpr uint64_t kInt32 = 6, kInt64 = 7;
  out.clear();
  uint64_t dataType = 0;
  GsSlice raw;
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.is(kTensorDataType, kWireVarint)) dataType = f.varint;
    else if (f.is(kTensorRawData, kWireBytes)) raw = f.payload();
  }
  // `dataType` starts at 0, so a tensor without a type is refused here too.
  if (dataType != kInt32 && dataType != kInt64) return false;
  if (!raw.absent()) {
    const uint64_t width = dataType == kInt64 ? 8 : 4;
    for (uint64_t i = 0; i + width <= raw.len; i += width) {
      uint64_t v = 0;
      // raw_data is little-endian by the ONNX definition, so byte `b` goes to bit 8 * b on any
      // host.
      for (uint64_t b = 0; b < width; ++b) v |= static_cast<uint64_t>(raw.data[i + b]) << (8 * b);
      // INT32 values must pass through int32_t to be sign-extended: fe ff ff ff assembles to
      // 4294967294 and becomes -2.
      out.push_back(width == 8 ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<int32_t>(v)));
    }
    return !out.empty();
  }
  // int32_data carries INT32 values as varints; int64_data INT64 ones.
  repeatedVarints(tensor, dataType == kInt64 ? kTensorInt64Data : kTensorInt32Data, out);
  // A negative INT32 may arrive as a sign-extended ten-byte varint or as its bare 32-bit pattern;
  // narrowing turns both into the same negative number.
  if (dataType == kInt32)
    for (int64_t& v : out) v = static_cast<int32_t>(v);
  return !out.empty();
}

void hcTensorDims(GsSlice tensor, std::vector<int64_t>& out) {
  out.clear();
  repeatedVarints(tensor, kTensorDims, out);
}

uint64_t hcTensorElements(GsSlice tensor) {
  // Counts the stored data and never consults dims, so a tensor whose dims promise 1000 elements
  // but which holds no data gives 0.
  uint64_t dataType = 0;
  GsSlice raw;
  uint64_t typed = 0;
  GsReader r(tensor);
  GsField f;
  while (r.next(f)) {
    if (f.is(kTensorDataType, kWireVarint)) dataType = f.varint;
    else if (f.is(kTensorRawData, kWireBytes)) raw = f.payload();
    else if (f.field == kTensorFloatData) typed += packedCount(f, 4);
    else if (f.field == kTensorDoubleData) typed += packedCount(f, 8);
    else if (f.field == kTensorInt32Data || f.field == kTensorInt64Data) typed += packedCount(f, 0);
  }
  if (!raw.absent()) {
    const uint64_t size = elementSize(dataType);
    // Rounds down to whole elements, so 20 bytes of INT64 count as 2.
    return size ? raw.len / size : 0;
  }
  return typed;
}

uint64_t hcTensorBytes(GsSlice tensor) {
  GsReader r(tensor);
  GsField f;
  uint64_t dataType = 0;
  while (r.next(f))
    if (f.is(kTensorDataType, kWireVarint)) dataType = f.varint;
  // Uses the element type's width, not the encoded length: ten FLOAT16 values held as varints in
  // int32_data count as 20 bytes.
  return hcTensorElements(tensor) * elementSize(dataType);
}

HcAttrs hcReadAttrs(GsSlice node) {
  HcAttrs a;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kNodeAttribute, kWireBytes)) continue;
    // The parts are collected first and matched by name after the inner loop, since the name may
    // follow the value on the wire. Declaring them here resets them for each attribute.
    std::string name, str;
    bool hasStr = false, hasInt = false, hasFloat = false, hasInts = false;
    int64_t integer = 0;
    float value = 0.0f;
    GsReader ar(f.payload());
    GsField af;
    while (ar.next(af)) {
      if (af.is(kAttrName, kWireBytes)) {
        name.assign(gsView(af.payload()));
      } else if (af.is(kAttrS, kWireBytes)) {
        str.assign(gsView(af.payload()));
        hasStr = true;
      } else if (af.is(kAttrI, kWireVarint)) {
        integer = static_cast<int64_t>(af.varint);
        hasInt = true;
      } else if (af.is(kAttrF, kWireFixed32)) {
        value = fixed32Float(af);
        hasFloat = true;
      } else if (af.field == kAttrInts) {
        // Just the presence of integers is noted; their values are not kept.
        hasInts = true;
      }
    }
    // The `has` flags make sure that an attribute carrying the wrong kind of value leaves the
    // default in `HcAttrs` alone.
    if (name == "mode" && hasStr) a.mode = str;
    else if (name == "coordinate_transformation_mode" && hasStr) a.coordMode = str;
    else if (name == "keep_aspect_ratio_policy" && hasStr) a.keepAspect = str;
    else if (name == "cubic_coeff_a" && hasFloat) {
      // Lets a caller tell an explicit -0.75 from the default of the same value.
      a.hasCubicA = true;
      a.cubicA = value;
    } else if (name == "exclude_outside" && hasInt) a.excludeOutside = integer != 0;
    else if (name == "antialias" && hasInt) a.antialias = integer != 0;
    else if (name == "axes" && hasInts) a.hasAxes = true;
  }
  return a;
}

void hcTaps(double t, double a, double out[4]) {
  // Distances from the sample point to its four neighbours at offsets -1, 0, 1 and 2, for a
  // fraction `t` from 0 to 1.
  const double d[4] = {t + 1.0, t, 1.0 - t, 2.0 - t};
  double sum = 0.0;
  for (int k = 0; k < 4; ++k) {
    const double x = d[k];
    // The cubic convolution kernel: one polynomial up to distance 1, another from 1 to 2. With t =
    // 0.5 and a = -0.75 the distances 1.5, 0.5, 0.5, 1.5 give -0.09375, 0.59375, 0.59375,
    // -0.09375. With t = 0 the second tap is 1 and the others are 0.
    out[k] = x <= 1.0 ? ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0 : ((x - 5.0) * x + 8.0) * x * a - 4.0 * a;
    sum += out[k];
  }
  // The weights add up to 1 in exact arithmetic; dividing by the sum takes out rounding error, so
  // a constant signal keeps its level.
  for (int k = 0; k < 4; ++k) out[k] /= sum;
}

int64_t hcAttrInt(GsSlice node, std::string_view name, int64_t fallback) {
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (!f.is(kNodeAttribute, kWireBytes)) continue;
    if (gsFirstStr(f.payload(), kAttrName) != name) continue;
    GsReader ar(f.payload());
    GsField af;
    while (ar.next(af)) {
      if (af.is(kAttrI, kWireVarint)) return static_cast<int64_t>(af.varint);
    }
  }
  return fallback;
}

void hcNode(std::vector<uint8_t>& graph, const std::string& op, const std::vector<std::string>& inputs,
            const std::string& output, const std::string& name, const std::vector<uint8_t>& attributes) {
  std::vector<uint8_t> node;
  // Inputs are positional in ONNX, so their order in the vector is their meaning.
  for (const auto& in : inputs) gsPutString(node, kNodeInput, in);
  gsPutString(node, kNodeOutput, output);
  gsPutString(node, kNodeName, name);
  gsPutString(node, kNodeOpType, op);
  // Spliced in raw: `attributes` must already hold tagged attribute fields, as the `hcAttr`
  // writers produce. No domain field is written, which places the node in the default ONNX domain.
  node.insert(node.end(), attributes.begin(), attributes.end());
  gsPutBytes(graph, kGraphNode, node.data(), node.size());
}

void hcInit(std::vector<uint8_t>& graph, const std::string& name, int32_t dataType,
            const std::vector<int64_t>& dims, const void* data, size_t size) {
  std::vector<uint8_t> tensor;
  // Leaves room for dims, type, name and tags beside the data, to avoid regrowing around a large
  // weight. It is only a hint, and longer headers still fit.
  tensor.reserve(size + 64);
  for (int64_t d : dims) gsPutVarintField(tensor, kTensorDims, static_cast<uint64_t>(d));
  gsPutVarintField(tensor, kTensorDataType, static_cast<uint64_t>(dataType));
  gsPutString(tensor, kTensorName, name);
  // The bytes go in as they are, so they must be little-endian and `size` must agree with `dims`
  // and `dataType`; neither is checked here.
  gsPutBytes(tensor, kTensorRawData, data, size);
  gsPutBytes(graph, kGraphInitializer, tensor.data(), tensor.size());
}

void hcAttrI(std::vector<uint8_t>& buffer, const std::string& name, int64_t value) {
  std::vector<uint8_t> a;
  gsPutString(a, kAttrName, name);
  gsPutVarintField(a, kAttrI, static_cast<uint64_t>(value));
  gsPutVarintField(a, kAttrType, 2);  // INT
  putAttribute(buffer, a);
}

void hcAttrIs(std::vector<uint8_t>& buffer, const std::string& name, const int64_t* values, size_t n) {
  std::vector<uint8_t> a;
  gsPutString(a, kAttrName, name);
  // Written unpacked, one tagged field per value.
  for (size_t i = 0; i < n; ++i) gsPutVarintField(a, kAttrInts, static_cast<uint64_t>(values[i]));
  gsPutVarintField(a, kAttrType, 7);  // INTS
  putAttribute(buffer, a);
}

void hcAttrS(std::vector<uint8_t>& buffer, const std::string& value) {
  std::vector<uint8_t> a;
  // The attribute name is fixed; the caller chooses only its value.
  gsPutString(a, kAttrName, "mode");
  gsPutString(a, kAttrS, value);
  gsPutVarintField(a, kAttrType, 3);  // STRING
  putAttribute(buffer, a);
}

bool gsIsRewritableGridSample(GsSlice node) {
  // The starting values decide what a missing field means. Domain and align_corners may be left
  // out, since their defaults are acceptable, but the operator type, mode and padding_mode must be
  // present and match.
  bool opMatches = false, domainOk = true, modeOk = false, paddingOk = false, alignOk = true;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireBytes) continue;
    if (f.field == kNodeOpType) {
      opMatches = gsView(f.payload()) == "GridSample";
    } else if (f.field == kNodeDomain) {
      const std::string_view d = gsView(f.payload());
      // An empty domain means the default one. The `&&` keeps a foreign domain from being
      // overruled by a later field.
      if (!d.empty()) domainOk = domainOk && d == "ai.onnx";
    } else if (f.field == kNodeAttribute) {
      std::string_view name, str;
      bool hasInt = false;
      uint64_t integer = 0;
      GsReader ar(f.payload());
      GsField af;
      while (ar.next(af)) {
        if (af.is(kAttrName, kWireBytes)) name = gsView(af.payload());
        else if (af.is(kAttrS, kWireBytes)) str = gsView(af.payload());
        else if (af.is(kAttrI, kWireVarint)) {
          hasInt = true;
          integer = af.varint;
        }
      }
      // ONNX renamed this mode from "bilinear" to "linear" in a later operator set, so both
      // spellings are accepted.
      if (name == "mode") modeOk = str == "bilinear" || str == "linear";
      else if (name == "padding_mode") paddingOk = str == "border";
      else if (name == "align_corners") alignOk = !hasInt || integer == 0;
    }
  }
  return opMatches && domainOk && modeOk && paddingOk && alignOk;
}

bool gsIsStudentBlendMatMul(GsSlice node) {
  std::string_view name, op, domain;
  size_t inputs = 0, attributes = 0;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireBytes) continue;
    switch (f.field) {
      case kNodeInput: ++inputs; break;
      // A null data pointer marks a name not yet seen, so the first non-empty one wins; `gsView`
      // returns a null view for empty text. The domain below instead takes its last occurrence.
      case kNodeName: if (name.data() == nullptr) name = gsView(f.payload()); break;
      case kNodeOpType: if (op.data() == nullptr) op = gsView(f.payload()); break;
      case kNodeAttribute: ++attributes; break;
      case kNodeDomain: domain = gsView(f.payload()); break;
      default: break;
    }
  }
  // The match is on the exact node name as well as the shape of the node, so a renamed but
  // otherwise equal MatMul is not recognised.
  return name == "/s2/blend" && op == "MatMul" && inputs == 2 && attributes == 0 &&
         (domain.empty() || domain == "ai.onnx");
}

HcConstTable hcConstTable(GsSlice graph) {
  HcConstTable table;
  // Constant nodes are held back here because an initializer may follow them in the field order.
  std::vector<std::pair<std::string, GsSlice>> constants;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.is(kGraphInitializer, kWireBytes)) {
      // The table stores a slice, not a copy of the weights. Of two initializers with one name,
      // the later stays.
      table[gsFirstStr(f.payload(), kTensorName)] = f.payload();
    } else if (f.is(kGraphNode, kWireBytes)) {
      if (gsFirstStr(f.payload(), kNodeOpType) != "Constant") continue;
      std::vector<std::string> outs;
      gsAllStr(f.payload(), kNodeOutput, outs);
      if (outs.size() != 1) continue;
      const GsSlice value = hcConstValue(f.payload());
      if (!value.absent()) constants.emplace_back(outs[0], value);
    }
  }
  // Constants are entered after every initializer, so they override one of their name.
  for (auto& [name, value] : constants) table[name] = value;
  return table;
}

void ldInputDims(GsSlice graph, const std::string& name, int64_t* first, int64_t* last, size_t* rank) {
  *first = 0;
  *last = 0;
  *rank = 0;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    // Only graph inputs are searched; a value_info entry or an initializer of that name does not
    // count.
    if (!f.is(kGraphInput, kWireBytes) || gsFirstStr(f.payload(), kValueInfoName) != name) continue;
    std::vector<int64_t> dims;
    dimsOfShape(f.payload(), dims);
    *rank = dims.size();
    // `front` and `back` are undefined on an empty vector. A declared scalar therefore reports the
    // same zeros as an undeclared shape, and a rank-1 input reports its one extent as both first
    // and last.
    if (!dims.empty()) {
      *first = dims.front();
      *last = dims.back();
    }
    return;
  }
}

std::unordered_map<std::string, std::vector<int64_t>> declaredShapes(GsSlice graph) {
  std::unordered_map<std::string, std::vector<int64_t>> shapes;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.wire != kWireBytes ||
        (f.field != kGraphInput && f.field != kGraphOutput && f.field != kGraphValueInfo))
      continue;
    std::string name = gsFirstStr(f.payload(), kValueInfoName);
    // Only names already stored are skipped. An entry without a shape stores nothing, so a later
    // entry of the same name can still supply one.
    if (shapes.count(name)) continue;
    std::vector<int64_t> dims;
    // A declared scalar is stored as an empty vector, which differs from a name that is not in the
    // map.
    if (dimsOfShape(f.payload(), dims)) shapes.emplace(std::move(name), std::move(dims));
  }
  return shapes;
}

}  // namespace zo
