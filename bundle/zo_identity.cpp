// The identity's members: checks, read-only maps, paste matrices and the lazily
// opened streamed warp prior.
#include "zo/zo_identity.hpp"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "base/zo_text.h"
#include "bundle/zo_bundle.h"
#include "bundle/zo_member_io.h"
#include "zo/zo_driver.hpp"

namespace zo {
namespace {

constexpr const char* kPooled = "pooled64.f16";
constexpr const char* kPrior = "P.f16";
constexpr const char* kFsRed = "fs_red.f16";
constexpr const char* kPaste = "M.f32";
constexpr const char* kPriorVideo = "P_hevc.mov";

constexpr int64_t kPooledBytes = 65536 * 2;   // 65536 binary16 values per frame
constexpr int64_t kFsRedBytes = 262144 * 2;   // 262144 binary16 values per frame
constexpr int64_t kPriorPlanes = 3;           // R, G, B planes of crop x crop
constexpr int64_t kHalfBytes = 2;
constexpr int64_t kPasteFloats = 6;           // a 2 x 3 matrix per frame
// The cursor of the streamed prior: two frames decoded ahead, eleven kept behind.
constexpr int kPriorLookAhead = 2;
constexpr int kPriorHistory = 11;


// Stores the member name held by an optional key into out; true when it is not
// empty. A name that is not one plain file name is refused.
bool optStr(const std::string& text, const char* key, std::string& out) {
  out = manifestMemberName(text, key, "");
  return !out.empty();
}

}  // namespace

namespace {

// The identity's choice of warp prior made beneath the bundle's root: a member is
// there when member::present finds it (a link out counts as there, for its reader
// to refuse).
void ensureMembersIn(const file::Root& root) {
  const std::string manifest = member::readText(root, "manifest.json");
  std::string rawName;
  if (!optStr(manifest, "P_rgb", rawName)) rawName = kPrior;
  const bool havePrior = member::present(root, resolveMemberName(root, kPrior));
  const bool haveFsRed = member::present(root, resolveMemberName(root, kFsRed));
  if (havePrior || haveFsRed) return;
  if (rawName != kPrior && member::present(root, resolveMemberName(root, rawName))) {
    throw std::runtime_error("this bundle's manifest names its raw warp prior '" + text::escapeControl(rawName) +
                             "' (P_rgb) but zo::Identity maps the welded name P.f16 and would find nothing — it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering off a prior nothing will read.");
  }
  std::string name;
  if (!optStr(manifest, "P_hevc", name)) {
    throw std::runtime_error("this bundle carries neither " + text::escapeControl(rawName) +
                             " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the renderer has no warp prior and zo::Identity would hand it a null pointer. REFUSING to create a session.");
  }
  const std::string video = resolveMemberName(root, name);
  if (!member::present(root, video)) {
    throw std::runtime_error("this bundle's manifest names P_hevc '" + text::escapeControl(name) + "' and the file is not there (" +
                             text::escapeControl(root.pathOf(video)) + ") — the renderer has no warp prior. REFUSING to create a session.");
  }
}

}  // namespace

void ensureIdentityMembers(const Manifest& man) { ensureMembersIn(*bundleRootOf(man)); }

struct Identity::Impl {
  explicit Impl(const Manifest& m) : manifest(m) {}

  Manifest manifest;
  member::MappedFile pooledMap;
  member::MappedFile priorMap;
  member::MappedFile fsRedMap;
  std::vector<float> pasteRows;
  std::string priorPath;
  size_t priorFrameValues = 0;  // 3 x crop x crop

  // Guards the one opening of the prior cursor; a failed open leaves it null, so
  // the next caller tries again (a once flag would not allow that).
  std::mutex priorOnce;
  std::unique_ptr<DriverCursor> priorCursor;

  // Streamed prior frames handed out by P: one copy per calling thread, taken under
  // the cursor's lock, so another thread walking the cursor cannot overwrite it.
  std::mutex copiesMutex;
  std::unordered_map<std::thread::id, std::unique_ptr<uint16_t[]>> copies;

  uint16_t* copyFor(std::thread::id id) {
    std::lock_guard<std::mutex> lock(copiesMutex);
    std::unique_ptr<uint16_t[]>& slot = copies[id];
    if (!slot) slot = std::make_unique<uint16_t[]>(priorFrameValues);
    return slot.get();
  }
};

Identity::Identity(const Manifest& man)
    : impl_(std::make_unique<Impl>(man)), nt(man.NT), crop(man.crop) {
  Impl& d = *impl_;
  // The streamed prior, opened later, comes from the directory mapped now.
  d.manifest.root = bundleRootOf(man);
  const file::Root& root = *d.manifest.root;
  ensureMembersIn(root);

  const std::string pooled = resolveMemberName(root, kPooled);
  d.pooledMap = member::mapFile(root, pooled, member::sizeProduct(root.pathOf(pooled), {man.NT, kPooledBytes}));

  const std::string prior = resolveMemberName(root, kPrior);
  const std::string fsRed = resolveMemberName(root, kFsRed);
  const std::string priorPath = root.pathOf(prior);
  d.priorFrameValues = static_cast<size_t>(member::sizeProduct(priorPath, {kPriorPlanes, man.crop, man.crop}));
  if (member::present(root, prior)) {
    d.priorMap = member::mapFile(
        root, prior, member::sizeProduct(priorPath, {man.NT, man.crop, man.crop, kPriorPlanes * kHalfBytes}));
  } else if (!member::present(root, fsRed)) {
    const std::string manifest = member::readText(root, "manifest.json");
    std::string name;
    if (!optStr(manifest, "P_hevc", name)) name = kPriorVideo;
    const std::string video = resolveMemberName(root, name);
    if (member::present(root, video)) d.priorPath = root.pathOf(video);
  }
  if (member::present(root, fsRed)) {
    d.fsRedMap = member::mapFile(root, fsRed, member::sizeProduct(root.pathOf(fsRed), {man.NT, kFsRedBytes}));
  }

  const std::string paste = resolveMemberName(root, kPaste);
  d.pasteRows = member::readRaw<float>(
      root, paste, static_cast<int64_t>(member::sizeProduct(root.pathOf(paste), {man.NT, kPasteFloats})));
  rescaleM(man);
}

Identity::~Identity() = default;

const uint16_t* Identity::pooled64(int si) const {
  return reinterpret_cast<const uint16_t*>(impl_->pooledMap.data()) + static_cast<size_t>(si) * 65536u;
}

const uint16_t* Identity::P(int si) const {
  if (!impl_->priorMap.empty()) {
    return reinterpret_cast<const uint16_t*>(impl_->priorMap.data()) + static_cast<size_t>(si) * impl_->priorFrameValues;
  }
  DriverCursor* cursor = prior();
  uint16_t* copy = impl_->copyFor(std::this_thread::get_id());
  // The copying pull holds the cursor's lock until the frame is in our buffer.
  cursor->pullAt(si, reinterpret_cast<uint8_t*>(copy));
  return copy;
}

void Identity::copyP(int si, uint16_t* dst) const {
  if (!impl_->priorMap.empty()) {
    std::memcpy(dst, P(si), impl_->priorFrameValues * sizeof(uint16_t));
    return;
  }
  prior()->pullAt(si, reinterpret_cast<uint8_t*>(dst));
}

const uint16_t* Identity::fsRed(int si) const {
  return reinterpret_cast<const uint16_t*>(impl_->fsRedMap.data()) + static_cast<size_t>(si) * 262144u;
}

const float* Identity::M(int si) const {
  return impl_->pasteRows.data() + static_cast<size_t>(si) * static_cast<size_t>(kPasteFloats);
}

void Identity::walkP(int si) const {
  if (!impl_->priorMap.empty() || impl_->priorPath.empty()) return;
  int got = -1;
  prior()->pullAt(si, &got);
}

DriverCursor* Identity::prior() const {
  std::lock_guard<std::mutex> lock(impl_->priorOnce);
  if (!impl_->priorCursor) {
    std::unique_ptr<DriverCursor> cursor = DriverCursor::openPrior(impl_->manifest, kPriorLookAhead, kPriorHistory);
    // P copies whole cursor frames into buffers of one prior frame.
    if (cursor->frameBytes != impl_->priorFrameValues * sizeof(uint16_t)) {
      throw std::runtime_error(text::format("zo::Identity: the prior cursor delivers %zu-byte frames, not the %zu of "
                                            "3 x %d x %d binary16 values — refusing",
                                            cursor->frameBytes, impl_->priorFrameValues * sizeof(uint16_t), crop,
                                            crop));
    }
    impl_->priorCursor = std::move(cursor);
  }
  return impl_->priorCursor.get();
}

std::string Identity::priorBackend() const {
  if (!impl_->priorMap.empty()) return "mmap P.f16";
  if (!impl_->priorPath.empty()) return prior()->name;
  return "none";
}

size_t Identity::priorResidentBytes() const {
  if (!impl_->priorMap.empty() || impl_->priorPath.empty()) return 0;
  return prior()->residentBytes();
}

int64_t Identity::priorSeeks() const {
  if (!impl_->priorMap.empty() || impl_->priorPath.empty()) return 0;
  return prior()->seeks();
}

void Identity::rescaleM(const Manifest& man) {
  if (man.M_src_w < 1 || man.M_src_h < 1) {
    throw std::runtime_error(
        "zo::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without knowing the space it was authored in");
  }
  if (man.M_src_w == man.W && man.M_src_h == man.H) return;
  const double sx = static_cast<double>(man.W) / static_cast<double>(man.M_src_w);
  const double sy = static_cast<double>(man.H) / static_cast<double>(man.M_src_h);
  std::vector<float>& rows = impl_->pasteRows;
  for (size_t at = 0; at + 6 <= rows.size(); at += 6) {
    for (size_t k = 0; k < 3; ++k) rows[at + k] = static_cast<float>(static_cast<double>(rows[at + k]) * sx);
    for (size_t k = 3; k < 6; ++k) rows[at + k] = static_cast<float>(static_cast<double>(rows[at + k]) * sy);
  }
}

bool Identity::hasPriorMap() const { return !impl_->priorMap.empty(); }
bool Identity::hasFsRed() const { return !impl_->fsRedMap.empty(); }
const std::string& Identity::priorPath() const { return impl_->priorPath; }
const std::vector<float>& Identity::pasteRows() const { return impl_->pasteRows; }
const Manifest& Identity::manifest() const { return impl_->manifest; }

}  // namespace zo
