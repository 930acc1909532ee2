// The context behind the frame functions of zo/zo.h, for the library's own code.
//
// The utterance session and the offline stream runner work on a context and read
// its fields directly: the session reads manifest, identity, paste, cursor,
// threads, ep, threadsChosen and model_key, and builds renderer with
// ensureDirector when it is absent. The fields are declared in construction order,
// so they are destroyed in reverse: frame, cursor, model_key, ep, paste, renderer
// (its prefetch thread and inference sessions), drive, identity, manifest.
//
// One thread at a time calls the frame functions, except that zo_render_kp_crop
// (renderer, lastCrop) and zo_paste_crop (cursor, paste, the identity's paste
// matrices) may overlap on two threads: neither writes what the other reads. The
// director is built once, under directorBuild, whichever call needs it first, and
// renders one frame call at a time: a render that meets another is refused.
// Each frame function that renders, pastes or reads frames runs as a FrameCall; a
// session holds a SessionMark from its creation to its destruction, taken only
// once no FrameCall is in flight, and meanwhile the FrameCalls refuse: a host's
// call never races the session's threads over the director, the paste or the
// cursor. The host's handle and each SessionMark hold the context; the last to let
// go deletes it. frame/zo_capi_events.h names the points where these callers meet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/zo_capi.h"
#include "bundle/zo_bundle.h"
#include "zo/zo.h"
#include "zo/zo_driver.hpp"
#include "zo/zo_export.h"
#include "zo/zo_identity.hpp"
#include "zo/zo_paste.hpp"
#include "zo/zo_renderer.hpp"

struct ZO_API zo_ctx {
  // Builds every field but the director, in field order (manifest of bundleDir,
  // unpacked first when packed; identity; idle-loop data; the paste on the feather
  // mask; the driver cursor, decoding from now on). threads is taken as given.
  // Throws std::runtime_error; what was built is destroyed in reverse order.
  zo_ctx(const std::string& bundleDir, const std::string& modelKey, int threads, const std::string& ep,
         bool threadsChosen);
  zo_ctx(const zo_ctx&) = delete;
  zo_ctx& operator=(const zo_ctx&) = delete;

  zo::Manifest manifest;
  zo::Identity identity;
  zo::Drive drive;                          // idle loop: xs, xd (frames x 63), si, frames
  std::unique_ptr<zo::Renderer> renderer;   // the director; null until zo::capi::ensureDirector
  std::unique_ptr<zo::Paste> paste;
  int32_t threads;                          // director intra-op threads: the caller's, else the pool's
  std::string ep;                           // execution-provider text; "" for the automatic choice
  bool threadsChosen;                       // the caller passed threads above 0
  std::string model_key;                    // director member "model_" + model_key + ".onnx"
  std::unique_ptr<zo::DriverCursor> cursor;  // the driver video: look-ahead 2, history 11
  std::vector<uint8_t> frame;               // W x H x 3, the frame zo_paste_last returns
  // The crop of the last successful zo_render_kp_crop: the director's output, or
  // keptCrop once a session took the context (its renders write that output).
  // Atomic: two renders may run one after the other on two threads, the director
  // refusing an overlap (DirectorTurn).
  std::atomic<const float*> lastCrop{nullptr};
  std::vector<float> keptCrop;  // lastCrop copied when a session's mark was taken

  std::mutex directorBuild;  // held while renderer is looked at or built
  std::atomic<bool> directorBusy{false};  // a frame call renders on the director (DirectorTurn)

  // Who uses the context, under useMu (FrameCall, SessionMark, zo_destroy).
  std::mutex useMu;
  std::condition_variable callsEnded;  // callsInFlight fell to 0
  int32_t callsInFlight = 0;           // FrameCalls admitted and not yet ended
  int32_t sessions = 0;                // SessionMarks held
  bool hostHolds = true;               // zo_destroy not yet called
};

namespace zo::capi {

// The last-error text of the frame, bundle and prior functions (zo_last_error).
ErrorText& g_err();

// The context's director, built now when there is none: intra-op threads are the
// context's when the caller chose them or named a provider, else min(threads, 2)
// with a "[zo] director intra-op" line on stderr. Built once: a call that meets a
// build in progress waits for it and gets its director. A failed build leaves the
// context without director (the next call tries again) and throws.
Renderer& ensureDirector(zo_ctx& ctx);

// One frame call's render on the context's director, which ensureDirector's rule
// builds first when there is none: held from the director's lookup to the end of the
// render. Not taken while another frame call holds one (its render would share the
// director's buffers): the caller then refuses in the name of the function called.
// Throws std::runtime_error when the build fails.
class DirectorTurn {
 public:
  explicit DirectorTurn(zo_ctx& ctx);
  ~DirectorTurn();
  DirectorTurn(const DirectorTurn&) = delete;
  DirectorTurn& operator=(const DirectorTurn&) = delete;
  bool taken() const { return taken_; }
  Renderer& director() const { return *director_; }  // once taken

 private:
  zo_ctx& ctx_;
  Renderer* director_ = nullptr;
  bool taken_ = false;
};

// One frame function's use of the context: admitted unless a session runs on it,
// and counted in flight until it ends, so that a session starts only after it.
class FrameCall {
 public:
  explicit FrameCall(zo_ctx& ctx);
  ~FrameCall();
  FrameCall(const FrameCall&) = delete;
  FrameCall& operator=(const FrameCall&) = delete;
  bool admitted() const { return admitted_; }

 private:
  zo_ctx& ctx_;
  bool admitted_;
};

// Held by a session for its whole life: the context's frame functions refuse
// while any is held. Taking it waits for the frame calls in flight to end, then
// (for the only session) copies the last crop into keptCrop. It
// holds the context too: when the host has called zo_destroy, the last mark
// released deletes the context, so the mark must be the last of the session's
// members to go.
class SessionMark {
 public:
  explicit SessionMark(zo_ctx& ctx);
  ~SessionMark();
  SessionMark(const SessionMark&) = delete;
  SessionMark& operator=(const SessionMark&) = delete;
  // No other session held a mark on the context when this one was taken.
  bool alone() const { return alone_; }

 private:
  zo_ctx& ctx_;
  bool alone_;
};

}  // namespace zo::capi
