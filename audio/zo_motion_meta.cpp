/*
 * Loads a motion directory's number file and its float tables, refusing unusable input with an
 * exception. readMetaText and readFloats share one path: openFile yields a descriptor with its
 * measured size, that size is checked, a buffer is made for it, and readInto fills it. readMeta
 * works on text alone, drawing each number through jsonNum, narrowing the counts with truncated
 * and then checking their ranges.
 */
#include "audio/zo_motion_meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "audio/zo_a2x_meta.h"
#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::motion {
namespace {

// Toward zero, saturating; NaN gives 0.
int32_t truncated(double v) {
  // A NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(v)) return 0;
  // Casting an out-of-range double to int32_t is undefined, hence the clamps: 1e12 becomes
  // 2147483647, which readMeta then refuses as over its bound, while 2.9 simply becomes 2.
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

std::runtime_error cannotOpen(const std::string& path) {
  return std::runtime_error("cannot open " + text::escapeControl(path));
}

// A regular file opened once, with the size that fstat gives for that descriptor:
// the bounds are checked on the file that is then read, not on a path whose file
// may be swapped in between.
struct Opened {
  file::Fd fd;
  uint64_t bytes = 0;
};

// Opened beneath the motion directory: a link that leads out of it is refused.
Opened openFile(const file::Root& root, const std::string& name, const std::string& path) {
  file::Failure why;
  Opened f{file::openRegularBeneath(root, name, &why)};
  // Only the link case gets its reason spelled out; other failures to open fall through to the
  // plain text below.
  if (!f.fd.ok() && why.outside)
    throw std::runtime_error("cannot open " + text::escapeControl(path) + " (" + why.what() + ")");
  struct stat st {};
  // The descriptor is tested first, so fstat runs only on a file that did open. A negative size
  // would turn huge in the unsigned field.
  if (!f.fd.ok() || ::fstat(f.fd.get(), &st) != 0 || st.st_size < 0) throw cannotOpen(path);
  f.bytes = static_cast<uint64_t>(st.st_size);
  return f;
}

// Reads exactly n bytes of f into dst; a file that shrank reads short.
void readInto(const Opened& f, void* dst, size_t n, const std::string& path) {
  auto* p = static_cast<char*>(dst);
  size_t got = 0;
  // read may deliver less than asked, so each pass continues after what has arrived. An
  // interrupted call is retried, while 0 means the file ended early and counts as an error. With n
  // equal to 0 nothing is read.
  while (got < n) {
    const ssize_t r = ::read(f.fd.get(), p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("short read " + text::escapeControl(path));
    got += static_cast<size_t>(r);
  }
}

void expectCount(const std::string& path, uint64_t n, uint64_t expected) {
  // An expected count of 0 turns the check off and accepts whatever the file holds.
  if (expected == 0 || n == expected) return;
  throw std::runtime_error(text::format("%s: %llu floats, expected %llu", text::escapeControl(path).c_str(),
                                        static_cast<unsigned long long>(n), static_cast<unsigned long long>(expected)));
}

}  // namespace

double jsonNum(std::string_view text, const char* key, double fallback, bool required) {
  bool found = false;
  const std::optional<std::string_view> value = a2x::json_value_text(text, key, &found);
  // found separates a missing key from one without a value. The fallback covers only the first, so
  // an optional key that is present but malformed still throws.
  if (!found) {
    if (required) throw std::runtime_error(std::string("meta.json: missing ") + key);
    return fallback;
  }
  if (!value) throw std::runtime_error(std::string("meta.json: bad ") + key);
  size_t used = 0;
  return text::parseDouble(*value, &used);  // no number: 0
}

MotionMeta readMeta(std::string_view text) {
  MotionMeta m;
  m.nt = truncated(jsonNum(text, "nt", 0, true));
  m.n_src = truncated(jsonNum(text, "n_src", 0, true));
  m.n_emo = truncated(jsonNum(text, "n_emo", 0, true));
  m.s_bridge = static_cast<float>(jsonNum(text, "s_bridge", 0, true));
  m.delta_pitch = static_cast<float>(jsonNum(text, "delta_pitch", 0, false));
  // Compared after truncation, so an nt of 250.7 matches an n_src of 250. Equality also lets the
  // range checks on nt below cover n_src.
  if (m.n_src != m.nt) throw std::runtime_error("zo_motion: n_src != nt unsupported");
  // A value that holds no number arrives as 0, as does NaN, so both are refused here.
  if (m.nt < 1) throw std::runtime_error(text::format("zo_motion: nt=%d leaves the driver-frame walk no frame", m.nt));
  if (m.nt > kMaxDriverFrames) {
    throw std::runtime_error(text::format(
        "zo_motion: meta.json nt=%d is more than the %d driver frames (an hour at 25 fps) a motion directory may hold",
        m.nt, kMaxDriverFrames));
  }
  if (m.n_emo < 1) {
    throw std::runtime_error(text::format("zo_motion: n_emo=%d leaves the conditioning rows no emotion row", m.n_emo));
  }
  if (m.n_emo > kMaxEmotionRows) {
    throw std::runtime_error(text::format(
        "zo_motion: meta.json n_emo=%d is more than the %d emotion rows (an hour of frames) a motion directory "
        "may hold",
        m.n_emo, kMaxEmotionRows));
  }
  return m;
}

std::vector<float> readFloats(const file::Root& root, const std::string& name, uint64_t expected) {
  const std::string path = root.pathOf(name);
  const Opened f = openFile(root, name, path);
  // The division drops a partial float: 6723 bytes give 1680 floats, and the last 3 bytes are not
  // read.
  const uint64_t n = f.bytes / sizeof(float);
  expectCount(path, n, expected);
  std::vector<float> v(static_cast<size_t>(n));
  readInto(f, v.data(), v.size() * sizeof(float), path);
  return v;
}

std::string readMetaText(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  const Opened f = openFile(root, name, path);
  if (f.bytes > kMaxMetaBytes) {
    throw std::runtime_error(text::format("%s: %llu bytes, more than the %llu a meta.json may hold",
                                          text::escapeControl(path).c_str(), static_cast<unsigned long long>(f.bytes),
                                          static_cast<unsigned long long>(kMaxMetaBytes)));
  }
  // Sized from the descriptor's measurement, so a file that grows afterwards is read only up to
  // that size.
  std::string text(static_cast<size_t>(f.bytes), '\0');
  readInto(f, text.data(), text.size(), path);
  return text;
}

}  // namespace zo::motion
