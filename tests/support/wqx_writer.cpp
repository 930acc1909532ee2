/*
 * Collects members in call order and serialises them in two passes. The first settles every offset
 * and size, the second emits the header, the table and the payloads; the offsets hold only because
 * both walk the items in the same order. Aliases and explicit entries take a place in the table
 * but add no payload.
 */
#include "support/wqx_writer.h"

#include <cstdio>
#include <stdexcept>

namespace zo::test {
namespace {

// Low byte first: 0x1234 is written as 34 12.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

WqxWriter& WqxWriter::add(const std::string& name, const std::string& bytes) {
  Item it;
  it.name = name;
  it.bytes = bytes;
  it.placed = true;
  items_.push_back(std::move(it));
  return *this;
}

WqxWriter& WqxWriter::alias(const std::string& name, const std::string& ofMember) {
  // Only members given through add can be reused, and the first of that name wins. The target
  // always sits earlier in the list, which build relies on.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].placed && items_[i].name == ofMember) {
      Item it;
      it.name = name;
      it.aliasOf = static_cast<int>(i);
      items_.push_back(std::move(it));
      return *this;
    }
  }
  throw std::invalid_argument("WqxWriter::alias: no placed member " + ofMember);
}

WqxWriter& WqxWriter::raw(const std::string& name, uint64_t offset, uint64_t size) {
  Item it;
  it.name = name;
  it.offset = offset;
  it.size = size;
  items_.push_back(std::move(it));
  return *this;
}

WqxWriter& WqxWriter::version(uint16_t v) {
  version_ = v;
  return *this;
}

size_t WqxWriter::tableBytes() const {
  // The fixed 8 bytes are the magic (4), the version (2) and the count (2). An entry takes a
  // 2-byte name length, the name, and two 8-byte numbers, so a single member "ab" gives 8 + 20 =
  // 28.
  size_t n = 8;
  for (const Item& it : items_) n += 2 + it.name.size() + 16;
  return n;
}

std::vector<uint8_t> WqxWriter::build() const {
  if (items_.size() > 0xFFFF) throw std::invalid_argument("WqxWriter: more than 65535 members");
  std::vector<uint64_t> offsets(items_.size()), sizes(items_.size());
  // With members "a" of 3 bytes and "b" of 5, the table ends at 8 + 19 + 19 = 46, so the payloads
  // start at 46 and 49.
  uint64_t at = tableBytes();
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& it = items_[i];
    if (it.placed) {
      offsets[i] = at;
      sizes[i] = it.bytes.size();
      at += it.bytes.size();
    } else if (it.aliasOf >= 0) {
      // The target's index is lower than i, so its offset and size are already filled in.
      offsets[i] = offsets[static_cast<size_t>(it.aliasOf)];
      sizes[i] = sizes[static_cast<size_t>(it.aliasOf)];
    } else {
      offsets[i] = it.offset;
      sizes[i] = it.size;
    }
  }
  std::vector<uint8_t> out = {'W', 'Q', 'X', 0};
  put16(out, version_);
  put16(out, static_cast<uint16_t>(items_.size()));
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].name.size() > 0xFFFF) throw std::invalid_argument("WqxWriter: name too long");
    put16(out, static_cast<uint16_t>(items_[i].name.size()));
    out.insert(out.end(), items_[i].name.begin(), items_[i].name.end());
    put64(out, offsets[i]);
    put64(out, sizes[i]);
  }
  for (const Item& it : items_)
    if (it.placed) out.insert(out.end(), it.bytes.begin(), it.bytes.end());
  return out;
}

void WqxWriter::write(const std::string& path) const {
  const std::vector<uint8_t> bytes = build();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("WqxWriter: cannot write " + path);
  const size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // fclose comes first in the condition so that the file is closed even after a short write; its
  // result also shows a failed flush.
  const bool ok = std::fclose(f) == 0 && n == bytes.size();
  if (!ok) throw std::runtime_error("WqxWriter: short write on " + path);
}

}  // namespace zo::test
