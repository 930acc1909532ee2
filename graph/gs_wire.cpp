// Protocol-buffers wire format: the field reader and the writers.
#include "graph/gs_wire.h"

#include <cstdio>
#include <stdexcept>

namespace zo {

namespace {

// Being noreturn, it lets the checks below carry on as if their condition held, with no return
// value to invent.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// After a tenth byte that still asks for more, the shift reaches 70 and the read fails, so an
// eleventh byte is never consumed.
constexpr uint32_t kMaxVarintShift = 70;  // ten 7-bit groups cover 64 bits

}  // namespace

// Groups arrive lowest first: bytes AC 02 give 44, then 2 << 7 = 256, together 300.
uint64_t GsReader::readVarint() {
  uint64_t value = 0;
  uint32_t shift = 0;
  for (;;) {
    if (cur_ >= end_) fail("onnx: bad varint");
    const uint8_t byte = *cur_++;
    // The tenth byte contributes only its lowest bit; the rest lies past bit 63.
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
    shift += 7;
    if (shift >= kMaxVarintShift) fail("onnx: bad varint");
  }
}

// A failed read throws before it assigns anything to f, and the end of the message leaves f alone
// too. On success, members of other wire types keep values from earlier fields, so check the wire
// type before using them.
bool GsReader::next(GsField& f) {
  if (cur_ >= end_) return false;
  const uint8_t* start = cur_;
  const uint64_t tag = readVarint();
  // For example, tag byte 3A is 58: 58 & 7 gives wire type 2 and 58 >> 3 gives field 7.
  const uint32_t wire = static_cast<uint32_t>(tag & 7);
  // Remaining counts are compared, never pointers advanced first, so no length wraps.
  const auto remaining = [this] { return static_cast<uint64_t>(end_ - cur_); };
  switch (wire) {
    case kWireVarint:
      f.varint = readVarint();
      break;
    case kWireFixed64:
      if (remaining() < 8) fail("onnx: truncated");
      cur_ += 8;
      break;
    case kWireBytes: {
      const uint64_t len = readVarint();
      if (len > remaining()) fail("onnx: truncated");
      f.data = cur_;
      f.len = len;
      cur_ += len;
      break;
    }
    case kWireFixed32:
      if (remaining() < 4) fail("onnx: truncated");
      cur_ += 4;
      break;
    default:
      // Groups (3 and 4) and the undefined types 6 and 7 end here, as no length is known by which
      // to skip them.
      fail("onnx: bad wire type");
  }
  f.field = static_cast<uint32_t>(tag >> 3);
  f.wire = wire;
  f.raw = start;
  f.rawLen = static_cast<uint64_t>(cur_ - start);
  return true;
}

// The cast keeps the low eight bits: 300 writes AC, then 300 >> 7 = 2 writes 02. Zero still takes
// one byte.
void gsPutVarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void gsPutVarintField(std::vector<uint8_t>& out, uint32_t field, uint64_t value) {
  gsPutVarint(out, static_cast<uint64_t>(field) << 3 | kWireVarint);
  gsPutVarint(out, value);
}

// Length 0 still writes the tag and a zero length, so the field is present but empty, and data may
// then be null. The data must not lie inside out, which may reallocate while growing.
void gsPutBytes(std::vector<uint8_t>& out, uint32_t field, const void* data, size_t len) {
  gsPutVarint(out, static_cast<uint64_t>(field) << 3 | kWireBytes);
  gsPutVarint(out, len);
  const auto* p = static_cast<const uint8_t*>(data);
  if (len) out.insert(out.end(), p, p + len);
}

void gsPutRaw(std::vector<uint8_t>& out, GsSlice slice) {
  if (slice.len) out.insert(out.end(), slice.data, slice.data + slice.len);
}

// Built from the innermost message outwards, because each length precedes its payload and must be
// known first. Rank 0 writes an empty shape, which declares a scalar, not an unknown shape.
void gsPutTensorValueInfo(std::vector<uint8_t>& out, uint32_t field, const std::string& name,
                          const int64_t* dims, size_t rank) {
  std::vector<uint8_t> shape;
  for (size_t i = 0; i < rank; ++i) {
    std::vector<uint8_t> dim;
    if (dims && dims[i] > 0) {
      gsPutVarintField(dim, 1, static_cast<uint64_t>(dims[i]));
    } else {
      char param[32];
      // The axis index makes each name distinct within the tensor, so two unknown dimensions are
      // not declared equal; axis 2 becomes zo_hoist_d2.
      std::snprintf(param, sizeof param, "zo_hoist_d%u", static_cast<unsigned>(i));
      gsPutString(dim, 2, param);
    }
    gsPutBytes(shape, 1, dim.data(), dim.size());
  }
  std::vector<uint8_t> tensor;
  gsPutVarintField(tensor, 1, 1);  // elem_type FLOAT
  gsPutBytes(tensor, 2, shape.data(), shape.size());
  std::vector<uint8_t> type;
  gsPutBytes(type, 1, tensor.data(), tensor.size());
  std::vector<uint8_t> info;
  gsPutString(info, 1, name);
  gsPutBytes(info, 2, type.data(), type.size());
  gsPutBytes(out, field, info.data(), info.size());
}

}  // namespace zo
