// Exact-size access to raw bundle members: checked size products, read-only maps
// and whole reads that refuse a file one byte too short or too long. Every member is
// named below the bundle's root, the directory opened once (file::Root), and opened
// beneath it; texts show it as root.pathOf(name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/zo_file.h"

namespace zo::member {

// One read-only private map of a whole member; an absent map holds no memory.
using MappedFile = file::Mapping;

// The byte size factors[0] x factors[1] x ... of member `path`. A negative factor,
// or a product that does not fit in a size_t or a file offset, is refused with
// "size out of range " + path, never wrapped into a small size.
uint64_t sizeProduct(const std::string& path, std::initializer_list<int64_t> factors);

// True when member name is there beneath root, of any kind (located, not opened),
// or when it leads out of root (so that its reader, opening it with openMember,
// refuses it rather than take it for absent). Nothing is opened to decide: every
// choice between members (the identity's, the driver's) is made by this one rule.
bool present(const file::Root& root, const std::string& name);

// Opens member name of the bundle at root for reading: a regular file beneath root
// (file::openRegularBeneath; a link to another file of the bundle is followed).
// Refusals: "cannot open " + path, "size mismatch " + path for a file that is no
// regular file, and the one of a member that leads out of the bundle
// (outsideRefusal). Every reader of a member opens it here.
file::Fd openMember(const file::Root& root, const std::string& name);

// path + " leads out of the bundle directory " + dir + " through a link — ...".
std::string outsideRefusal(const std::string& dir, const std::string& path);
// The same for member name of root.
std::string outsideRefusal(const file::Root& root, const std::string& name);

// Maps member name of root whole; its size must be exactly `bytes`. Refusals: those
// of openMember, "size mismatch " + path, "mmap failed " + path. A member of 0 bytes maps
// to no memory (empty()).
MappedFile mapFile(const file::Root& root, const std::string& name, uint64_t bytes);

// The whole member as bytes of exactly `bytes`; the refusals of openMember or
// "size mismatch " + path.
std::vector<uint8_t> readExact(const file::Root& root, const std::string& name, uint64_t bytes);

// Opens member name of root (openMember's refusals) and refuses one that does not hold
// exactly `bytes` ("size mismatch " + path) from the descriptor, before anything is
// allocated for it.
file::Fd openExact(const file::Root& root, const std::string& name, uint64_t bytes);
// Reads exactly `bytes` of an opened member into out: "size mismatch " + path when
// it holds more or fewer.
void readInto(const file::Fd& fd, const std::string& path, void* out, uint64_t bytes);

// n little-endian values of T, the member holding exactly those bytes, read once
// into the array returned.
template <class T>
std::vector<T> readRaw(const file::Root& root, const std::string& name, int64_t n) {
  const std::string path = root.pathOf(name);
  const uint64_t bytes = sizeProduct(path, {n, static_cast<int64_t>(sizeof(T))});
  const file::Fd fd = openExact(root, name, bytes);
  std::vector<T> out(static_cast<size_t>(n));
  readInto(fd, path, out.data(), bytes);
  return out;
}

// Text members (the manifest, the lip template) are read whole: a few KiB of keys,
// blocks and contour points. 64 MiB is far beyond any of them and still harmless to
// hold.
inline constexpr long long kMaxTextBytes = 64ll << 20;

// A text member whole, or nothing when it cannot be opened (absent, unreadable, not
// a regular file). Refused: a member that leads out of the bundle, one larger than
// kMaxTextBytes, and "short read " + path when fewer bytes arrive than it held.
std::optional<std::string> readTextIfOpenable(const file::Root& root, const std::string& name);
// The same, "cannot open " + path when it cannot be opened.
std::string readText(const file::Root& root, const std::string& name);

}  // namespace zo::member
