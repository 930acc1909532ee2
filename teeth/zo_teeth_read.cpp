/*
 * Loads bundle members into memory and turns loosely typed JSON into values, reporting failures as
 * runtime errors whose text starts with "teeth: ". File reads go through slurpBytes, which opens,
 * measures and reads one descriptor; the manifest lookup instead hands its refusal back through a
 * string, so its caller must look at that string when the name is empty.
 */
#include "teeth/zo_teeth_read.h"

#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "base/zo_file.h"
#include "base/zo_text.h"
#include "mouth/zo_saturate.h"
#include "zo/zo_zizidav_members.hpp"

namespace zo::zizidav {

using tessera::json::JVal;

std::string shown(const std::string& s) { return text::escapeControl(s); }

std::string outsideRefusal(const std::string& what, const std::string& dir) {
  return "teeth: " + what + " leads out of the bundle directory " + shown(dir) + " through a link — refusing to read it";
}

std::vector<uint8_t> slurpBytes(const file::Root& root, const std::string& name, uint64_t cap) {
  // Opened beneath the bundle, and then measured and read from that descriptor
  // alone, so the cap holds for the bytes actually read.
  const std::string path = root.pathOf(name);
  file::Failure why;
  const file::Fd fd = file::openRegularBeneath(root, name, &why);
  // Tested before the general open failure, because an escaping link also leaves fd not ok and
  // would otherwise be reported as a file that cannot be opened.
  if (!fd.ok() && why.outside) throw std::runtime_error(outsideRefusal(shown(path), root.path));
  const long long size = fd.ok() ? file::regularFileSize(fd) : -1;
  if (size < 0) throw std::runtime_error("teeth: cannot open " + shown(path));
  // The cast is sound because negative sizes were refused just above. A file of exactly cap bytes
  // is still accepted.
  if (static_cast<uint64_t>(size) > cap) {
    throw std::runtime_error(text::format("teeth: %s holds %lld bytes, over the %llu MiB a teeth member of its kind may hold — refusing to read it",
                                          shown(path).c_str(), size, static_cast<unsigned long long>(cap >> 20)));
  }
  std::vector<uint8_t> out;
  if (!file::readExact(fd, static_cast<uint64_t>(size), out, &why)) throw std::runtime_error("teeth: short read " + shown(path));
  return out;
}

std::string slurpText(const file::Root& root, const std::string& name, uint64_t cap) {
  const std::vector<uint8_t> bytes = slurpBytes(root, name, cap);
  return std::string(bytes.begin(), bytes.end());
}

std::string manifestName(const file::Root& root, std::string* outside) {
  outside->clear();
  for (const char* name : kManifestNames) {
    file::Failure why;
    if (file::locateBeneath(root, name, &why).ok()) return name;
    if (why.outside) {
      // Not passed over for the next name: that would read another descriptor.
      *outside = outsideRefusal(name, root.path);
      return {};
    }
  }
  return {};
}

JVal parseJson(const std::string& text, const std::string& what) {
  try {
    return tessera::json::parseDocument(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("teeth: " + what + " is not readable JSON: " + e.what());
  }
}

std::string optStr(const JVal& obj, const char* key, const std::string& fallback) {
  const JVal* v = obj.find(key);
  // A member of another type is treated like a missing one, without an error.
  return v && v->isString() ? v->str : fallback;
}

double reqNum(const JVal& obj, const char* key, const std::string& what) {
  const JVal* v = obj.find(key);
  if (!v || !v->isNumber()) throw std::runtime_error("teeth: " + what + " lacks numeric '" + key + "'");
  return v->num;
}

int32_t toInt32(double v) {
  int32_t out = 0;
  if (tessera::truncToInt32(v, &out)) return out;
  // NaN has to be caught before the sign test: v > 0 is false for it, so it would come out as the
  // int32 minimum. A value such as 3e9 goes on to give 2147483647.
  if (std::isnan(v)) return 0;
  return v > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

// Lets callers refuse by value: an envelope given as a string reads as 0, which fails the
// comparison with 12.
double numberOr0(const JVal& v) { return v.isNumber() ? v.num : 0.0; }

}  // namespace zo::zizidav
