/*
 * Opens members beneath a held bundle root and returns them as mappings, byte vectors, descriptors
 * or text, turning file-layer failures into exceptions that name the escaped path. Binary members
 * need an exact byte count, which sizeProduct can compute from a shape and mapFile, readExact, or
 * openExact followed by readInto then enforce. Text members have no expected size, only an upper
 * bound, and one that cannot be opened can come back as nothing. On both routes a member that
 * leads out of the root throws its own refusal.
 */
#include "bundle/zo_member_io.h"

#include <sys/types.h>

#include <limits>
#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::member {
namespace {

// The refusal for a failed open, kind check, size check, map or read of path.
[[noreturn]] void refuse(const file::Failure& why, const std::string& path) {
  // Inspect and read failures share the size mismatch text, so that message can also stand for a
  // read that failed. The throw after the switch covers every remaining step, as [[noreturn]]
  // requires.
  switch (why.step) {
    case file::Failure::Step::open: throw std::runtime_error("cannot open " + text::escapeControl(path));
    case file::Failure::Step::map: throw std::runtime_error("mmap failed " + text::escapeControl(path));
    case file::Failure::Step::inspect:
    case file::Failure::Step::read: break;
  }
  throw std::runtime_error("size mismatch " + text::escapeControl(path));
}

}  // namespace

uint64_t sizeProduct(const std::string& path, std::initializer_list<int64_t> factors) {
  // Bounded by what a file offset and an allocation can both hold.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<off_t>::max()) <
                                      static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())
                                  ? static_cast<uint64_t>(std::numeric_limits<off_t>::max())
                                  : static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
  uint64_t product = 1;
  bool bad = false;
  std::string shownFactors;
  for (const int64_t f : factors) {
    shownFactors += (shownFactors.empty() ? "" : " x ") + std::to_string(f);
    // The sign is tested before the cast, which would turn -1 into 2^64 - 1. Once set, bad stays
    // set: 2^62 x 4 x 0 is refused although product ends as 0. The loop runs on so that the
    // message lists every factor.
    if (f < 0 || __builtin_mul_overflow(product, static_cast<uint64_t>(f), &product) || product > kLimit) bad = true;
  }
  if (bad) throw std::runtime_error("size out of range " + text::escapeControl(path) + " (" + shownFactors + ")");
  return product;
}

bool present(const file::Root& root, const std::string& name) {
  file::Failure why;
  return file::locateBeneath(root, name, &why).ok() || why.outside;
}

std::string outsideRefusal(const std::string& dir, const std::string& path) {
  return text::escapeControl(path) + " leads out of the bundle directory " + text::escapeControl(dir) + " through a link — refusing to read it";
}

std::string outsideRefusal(const file::Root& root, const std::string& name) {
  return outsideRefusal(root.path, root.pathOf(name));
}

file::Fd openMember(const file::Root& root, const std::string& name) {
  file::Failure why;
  file::Fd fd = file::openRegularBeneath(root, name, &why);
  if (!fd.ok()) {
    // Tested before refuse, which looks only at the step and would lose the link refusal.
    if (why.outside) throw std::runtime_error(outsideRefusal(root, name));
    refuse(why, root.pathOf(name));
  }
  return fd;
}

MappedFile mapFile(const file::Root& root, const std::string& name, uint64_t bytes) {
  const file::Fd fd = openMember(root, name);
  file::Mapping m;
  file::Failure why;
  if (!m.openExact(fd, bytes, &why)) refuse(why, root.pathOf(name));
  return m;
}

std::vector<uint8_t> readExact(const file::Root& root, const std::string& name, uint64_t bytes) {
  const file::Fd fd = openMember(root, name);
  std::vector<uint8_t> out;
  file::Failure why;
  if (!file::readExact(fd, bytes, out, &why)) refuse(why, root.pathOf(name));
  return out;
}

file::Fd openExact(const file::Root& root, const std::string& name, uint64_t bytes) {
  file::Fd fd = openMember(root, name);
  const long long size = file::regularFileSize(fd);
  // A negative size must be caught before the cast, which would make it a huge count.
  if (size < 0 || static_cast<uint64_t>(size) != bytes)
    throw std::runtime_error("size mismatch " + text::escapeControl(root.pathOf(name)));
  return fd;
}

void readInto(const file::Fd& fd, const std::string& path, void* out, uint64_t bytes) {
  file::Failure why;
  if (!file::readExact(fd, bytes, out, &why)) refuse(why, path);
}

std::optional<std::string> readTextIfOpenable(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  file::Failure why;
  const file::Fd fd = file::openRegularBeneath(root, name, &why);
  if (!fd.ok()) {
    if (why.outside) throw std::runtime_error(outsideRefusal(root, name));
    return std::nullopt;
  }
  const long long size = file::regularFileSize(fd);
  // The bound itself passes: 67108864 bytes are accepted, 67108865 refused. A negative size gets
  // past this test and is caught below without a read.
  if (size > kMaxTextBytes) {
    throw std::runtime_error(text::format("%s holds %lld bytes, more than the %lld MiB a text member may hold — refusing to read it",
                                          text::escapeControl(path).c_str(), size, kMaxTextBytes >> 20));
  }
  std::vector<uint8_t> bytes;
  // Only a wrong size throws here; any other failure looks to the caller like a failed open.
  if (size < 0 || !file::readOpened(fd, static_cast<uint64_t>(kMaxTextBytes), bytes, &why)) {
    if (why.wrongSize) throw std::runtime_error("short read " + text::escapeControl(path));
    return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

std::string readText(const file::Root& root, const std::string& name) {
  std::optional<std::string> text = readTextIfOpenable(root, name);
  // The local text does not hide the namespace here, since a name before :: is looked up only
  // among namespaces and types. An empty text still counts as a value and is returned.
  if (!text) throw std::runtime_error("cannot open " + text::escapeControl(root.pathOf(name)));
  return std::move(*text);
}

}  // namespace zo::member
