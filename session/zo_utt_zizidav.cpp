// The teeth borrow's session functions: the attach, checked and built step by step
// outside the session mutex and installed under it, and the stage's three reports.
#include "zo/zo_utt_zizidav.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/zo_text.h"
#include "mouth/zo_zizidav_pi.h"
#include "session/zo_utt_session.h"
#include "teeth/zo_bank_input.h"
#include "teeth/zo_teeth_capi.h"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_stream.hpp"

namespace {

using zo::tessera::GeometryStamp;
using zo::tessera::StreamBorrow;
using zo::zizidav::fill_err;

// The texts a caller gets for refusals that need no formatting; each already names the function,
// so none is prefixed again.
constexpr const char* kNullSession = "zo_utt_zizidav_attach: null session";
constexpr const char* kNullMember =
    "zo_utt_zizidav_attach: a required member is null — this ABI has no partial-attach state";
constexpr const char* kNoDonors = "zo_utt_zizidav_attach: n_donors <= 0";
constexpr const char* kAttachPrefix = "zo_utt_zizidav_attach: ";
constexpr const char* kUnknown = "zo_utt_zizidav_attach: unknown failure";
constexpr const char* kNoTarget = "zo_utt_zizidav_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry";

// A refusal of the attach's own, its text complete.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The exported function's arguments as they came. The pointers stay the caller's, and all are
// known non-null, with n_donors at least 1, before one of these is made.
struct AttachArgs {
  const uint8_t* bank;
  int n_donors;
  const double* cent;
  const double* c_canon;
  const double* aperture;
  const int32_t* stamp;
  const uint8_t* head_pt;
  int head_pt_len;
  const char* head_json;
  const char* manifest_json;
};

// A borrow checked and built, not yet installed.
struct Armed {
  std::shared_ptr<StreamBorrow> borrow;
  std::string geometry;
};

// The attach's checks and building, in their order: its own refusals throw a
// Refusal, the readers and builders of the members their own exceptions.
Armed build(const zo_utt& u, const AttachArgs& a) {
  // The stamp is validated first because the sizes below, such as the bytes read from the bank,
  // are worked out from it.
  const GeometryStamp stamp = GeometryStamp::fromFields(a.stamp);
  stamp.validate();
  const int32_t crop = u.ctx.manifest.crop;
  // The canvas must be square and as wide as the render crop: with a crop of 512, only 512x512
  // passes.
  if (stamp.canvas_w != crop || stamp.canvas_h != stamp.canvas_w) {
    throw Refusal(zo::text::format("zo_utt_zizidav_attach: bank canvas %dx%d != this bundle's render crop %d",
                                   stamp.canvas_w, stamp.canvas_h, crop));
  }
  const zo::tessera::BankData bank =
      zo::zizidav::bankFromArrays(stamp, a.bank, a.n_donors, a.cent, a.c_canon, a.aperture);
  const zo::tessera::ServeConfig cfg = zo::tessera::ServeConfig::fromHeadMemberJson(a.head_json);
  // Checked before the cast below, which would turn -1 into the largest size_t and put the end of
  // the copy far outside the buffer.
  if (a.head_pt_len < 0) throw std::runtime_error("head_pt_len " + std::to_string(a.head_pt_len) + " is negative");
  const zo::tessera::HeadWeights head =
      zo::tessera::loadHeadPt(std::vector<uint8_t>(a.head_pt, a.head_pt + static_cast<size_t>(a.head_pt_len)));
  const std::vector<float>& target = u.settings.target;
  const int32_t nt = u.ctx.manifest.NT;
  // The target must hold exactly kKp floats for each of nt frames; testing nt < 1 first keeps a
  // negative count out of the cast.
  if (nt < 1 || target.size() != static_cast<size_t>(nt) * zo::utt::kKp) {
    throw Refusal(kNoTarget);
  }
  Armed armed;
  const zo::tessera::UnifiedPi pi = zo::tessera::UnifiedPi::corpusFromManifestJson(
      a.manifest_json, stamp.canvas_w, target.data(), nt, a.c_canon, &armed.geometry);
  armed.borrow = std::make_shared<StreamBorrow>(bank, head, cfg, pi, u.ctx.manifest.lipTemplate);
  return armed;
}

// Installs the borrow and starts the stage afresh; the replaced borrow goes when
// the last stage call using it lets go of it.
void install(zo_utt& u, Armed armed) {
  // Declared before the lock, so it is destroyed after it: if this was the last reference, the old
  // borrow is torn down without holding up others on the mutex.
  std::shared_ptr<StreamBorrow> replaced;
  zo_utt::Lock lk(u.mu);
  const bool staged = u.settings.pipeline;
  // Started before any state changes, so if the thread can't be created the session keeps its
  // former borrow. The new thread waits for the mutex until the install is complete, and later
  // attaches find it joinable and reuse it.
  if (staged && !u.teethThread.joinable()) u.teethThread = std::thread([&u] { u.tessLoop(); });
  zo::utt::TeethShared& t = u.teeth;
  replaced = std::exchange(t.borrow, std::move(armed.borrow));
  u.teethStaged = staged;
  t.geometry = std::move(armed.geometry);
  t.attachGeneration = u.generation;
  ++t.attach;
  // The counts and the trip reason start anew, so the reports cover only the time since the latest
  // attach.
  t.composed = t.skipped = 0;
  t.reason.clear();
  // Clearing this lets tessLoop's takeable() accept current-generation jobs again; the queue
  // itself is left as it was.
  t.tripped = false;
  t.synthFrames = 0;
  t.synthMeanSum = t.synthMaxAll = 0;
  lk.unlock();
  u.stage.notify_all();  // a tripped stage takes its waiting jobs on
  u.work.notify_all();
}

}  // namespace

extern "C" {

// Returns 0 once the borrow is installed, or 1 with a message in err. A failed check or build
// leaves the session's former borrow in place, since install runs only after build returns. Every
// exception ends here, as none may cross the C boundary.
int zo_utt_zizidav_attach(zo_utt* u, const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                          const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                          const char* head_json, const char* manifest_json, char* err, int errlen) {
  if (u == nullptr) {
    fill_err(kNullSession, err, errlen);
    return 1;
  }
  if (!bank || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || !manifest_json) {
    fill_err(kNullMember, err, errlen);
    return 1;
  }
  if (n_donors < 1) {
    fill_err(kNoDonors, err, errlen);
    return 1;
  }
  try {
    install(*u, build(*u, AttachArgs{bank, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
                                     manifest_json}));
    return 0;
  } catch (const Refusal& e) {
    // Caught ahead of std::exception, its base, so that its complete text doesn't get the prefix a
    // second time.
    fill_err(e.what(), err, errlen);
  } catch (const std::exception& e) {
    try {
      // Joining the strings allocates and may itself throw; the bare message is then reported
      // instead.
      fill_err((kAttachPrefix + std::string(e.what())).c_str(), err, errlen);
    } catch (...) {
      fill_err(e.what(), err, errlen);
    }
  } catch (...) {
    fill_err(kUnknown, err, errlen);
  }
  return 1;
}

// Returns 0 without a borrow, 1 while one is working and -1 once it has tripped. The counts and
// reason are written even when the answer is 0 for want of a borrow; null count pointers are
// skipped.
int zo_utt_zizidav_stats(zo_utt* u, uint64_t* composed, uint64_t* skipped, char* reason, int cap) {
  if (u == nullptr) return 0;
  try {
    zo_utt::Lock lk(u->mu);
    const zo::utt::TeethShared& t = u->teeth;
    if (composed != nullptr) *composed = t.composed;
    if (skipped != nullptr) *skipped = t.skipped;
    fill_err(t.reason.c_str(), reason, cap);
    if (!t.borrow) return 0;
    return t.tripped ? -1 : 1;
  } catch (...) {  // the mutex refused
    return 0;
  }
}

// Returns 1 with the figures, or 0 with the outputs untouched when there is no borrow or no frame
// counted yet. The mean is taken per frame: a sum of 1.5 over 3 frames gives 0.5.
int zo_utt_zizidav_synth_w(zo_utt* u, double* mean, double* max, uint64_t* frames) {
  if (u == nullptr) return 0;
  try {
    zo_utt::Lock lk(u->mu);
    const zo::utt::TeethShared& t = u->teeth;
    if (!t.borrow || t.synthFrames <= 0) return 0;
    if (mean != nullptr) *mean = t.synthMeanSum / static_cast<double>(t.synthFrames);
    if (max != nullptr) *max = t.synthMaxAll;
    if (frames != nullptr) *frames = static_cast<uint64_t>(t.synthFrames);
    return 1;
  } catch (...) {
    return 0;
  }
}

// Copies out the text that build received from the manifest reader. The return value tells whether
// a borrow is installed, and the text is written either way.
int zo_utt_zizidav_geometry(zo_utt* u, char* text, int cap) {
  if (u == nullptr || text == nullptr || cap < 1) return 0;
  try {
    zo_utt::Lock lk(u->mu);
    fill_err(u->teeth.geometry.c_str(), text, cap);
    return u->teeth.borrow ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
