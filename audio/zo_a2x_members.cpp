#include "audio/zo_a2x_members.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "audio/zo_network_file.h"
#include "base/zo_text.h"

namespace zo::a2x {
namespace {

// The file opened beneath root; nothing when it does not open, a refusal when it
// leads out of the directory.
std::optional<audio::OpenedFile> openIn(const file::Root& root, const std::string& name) {
  file::Failure why;
  std::optional<audio::OpenedFile> f = audio::openMeasuredBeneath(root, name, &why);
  if (!f && why.outside) {
    throw std::runtime_error(text::escapeControl(name) +
                             " leads out of the a2x directory through a link — refusing to read it");
  }
  return f;
}

// The opened file when it holds at most maxBytes; nothing when it does not open.
std::optional<audio::OpenedFile> openAtMost(const file::Root& root, const std::string& name, uint64_t maxBytes,
                                            const char* what) {
  std::optional<audio::OpenedFile> f = openIn(root, name);
  if (f && f->bytes > maxBytes) {
    throw std::runtime_error(text::format("%s holds %llu bytes, more than the %llu %s",
                                          text::escapeControl(name).c_str(),
                                          static_cast<unsigned long long>(f->bytes),
                                          static_cast<unsigned long long>(maxBytes), what));
  }
  return f;
}

// The first min(n, f.bytes) bytes of f into dst; false when fewer arrive than the
// file's size promised (it shrank, or a read failed): a member that reads short
// counts as empty.
bool readFrontWhole(const audio::OpenedFile& f, void* dst, uint64_t n, const std::string& path) {
  try {
    return audio::readFrontInto(f, dst, n, path) == std::min(n, f.bytes);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The whole floats among the first min(maxFloats, all) of f, read straight into them.
std::vector<float> floatsFront(const audio::OpenedFile& f, uint64_t maxFloats, const std::string& path) {
  std::vector<float> v(static_cast<size_t>(std::min<uint64_t>(maxFloats, f.bytes / sizeof(float))));
  if (!readFrontWhole(f, v.data(), v.size() * sizeof(float), path)) return {};
  return v;
}

}  // namespace

std::string readMetaText(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  const std::optional<audio::OpenedFile> f = openAtMost(root, name, kMaxMetaBytes, "an a2x meta may hold");
  if (!f) return {};
  std::string text(static_cast<size_t>(f->bytes), '\0');
  if (!readFrontWhole(*f, text.data(), f->bytes, path)) return {};
  return text;
}

std::vector<float> readPositionTable(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  const std::optional<audio::OpenedFile> f = openAtMost(root, name, kMaxPosBytes, "a positional table may hold");
  if (!f) return {};
  return floatsFront(*f, UINT64_MAX, path);
}

std::vector<float> readNorm(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  const std::optional<audio::OpenedFile> f = openIn(root, name);
  if (!f) return {};
  return floatsFront(*f, kNormValues, path);
}

std::vector<float> readTargetKeypoints(const file::Root& root, const std::string& name) {
  const std::string path = root.pathOf(name);
  const std::string what = text::format("of %llu driver frames", static_cast<unsigned long long>(kMaxTargetFrames));
  const std::optional<audio::OpenedFile> f = openAtMost(root, name, kMaxTargetBytes, what.c_str());
  if (!f) return {};
  return floatsFront(*f, UINT64_MAX, path);
}

}  // namespace zo::a2x
