#include "audio/zo_motion_meta.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "audio/zo_a2x_meta.h"
#include "base/zo_file.h"
#include "base/zo_text.h"

namespace zo::motion {
namespace {

// Toward zero, saturating; NaN gives 0.
int32_t truncated(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

std::vector<uint8_t> readBytes(const std::string& path, long long size) {
  std::vector<uint8_t> bytes;
  file::Failure why;
  if (!file::readExact(path, static_cast<uint64_t>(size), bytes, &why)) {
    const std::string shown = text::escapeControl(path);
    const bool opened = why.step != file::Failure::Step::open && !why.notRegular;
    throw std::runtime_error((opened ? "short read " : "cannot open ") + shown);
  }
  return bytes;
}

long long sizeOf(const std::string& path) {
  const long long size = file::regularFileSize(path);
  if (size < 0) throw std::runtime_error("cannot open " + text::escapeControl(path));
  return size;
}

}  // namespace

double jsonNum(std::string_view text, const char* key, double fallback, bool required) {
  bool found = false;
  const std::optional<std::string_view> value = a2x::json_value_text(text, key, &found);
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
  if (m.n_src != m.nt) throw std::runtime_error("zo_motion: n_src != nt unsupported");
  if (m.nt < 1) throw std::runtime_error(text::format("zo_motion: nt=%d leaves the driver-frame walk no frame", m.nt));
  if (m.n_emo < 1) {
    throw std::runtime_error(text::format("zo_motion: n_emo=%d leaves the conditioning rows no emotion row", m.n_emo));
  }
  return m;
}

std::vector<float> readFloats(const std::string& path, uint64_t expected) {
  const long long size = sizeOf(path);
  const uint64_t n = static_cast<uint64_t>(size) / sizeof(float);
  if (expected != 0 && n != expected) {
    throw std::runtime_error(text::format("%s: %llu floats, expected %llu", text::escapeControl(path).c_str(),
                                          static_cast<unsigned long long>(n), static_cast<unsigned long long>(expected)));
  }
  const std::vector<uint8_t> bytes = readBytes(path, size);
  std::vector<float> v(static_cast<size_t>(n));
  if (n > 0) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

std::string readTextFile(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path, sizeOf(path));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zo::motion
