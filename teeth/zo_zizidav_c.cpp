// The one-shot teeth run: the pass over a whole clip of canvases, without a session.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "teeth/zo_bank_input.h"
#include "teeth/zo_teeth_capi.h"
#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_zizidav.h"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_pass.hpp"

namespace {

using zo::tessera::FrameResult;

constexpr const char* kRunFn = "zo_zizidav_run_shift";
// The prefix of a failure that carries no text of its own.
constexpr const char* kUnknownFn = "teeth";
// A shift pair whose row is this asks for the shift to be derived from the mask.
constexpr int32_t kDeriveShift = -10000;

// The exception thrown here is caught by intoErr, which copies its text into err and makes the run
// return 1.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(std::string(kRunFn) + ": " + what); }

// The name of the first argument that is null although the run would read or write
// through it, or null.
const char* nullArgument(const uint8_t* bank, const double* cent, const double* c_canon, const double* aperture,
                         const int32_t* stamp, const uint8_t* head_pt, int head_pt_len, const char* head_json,
                         const uint8_t* frames, const uint8_t* masks, int n, const uint8_t* out_windows,
                         const int32_t* out_flags) {
  // These are needed even when there are no donors or frames. The order decides which name is
  // reported when several are null, with stamp first.
  const std::pair<const void*, const char*> required[] = {
      {stamp, "stamp"}, {bank, "bank"}, {cent, "cent"}, {c_canon, "c_canon"}, {aperture, "aperture"},
      {head_json, "head_json"}};
  for (const auto& [p, name] : required)
    if (!p) return name;
  // A negative length passes this test and gets its own refusal later in the run.
  if (!head_pt && head_pt_len > 0) return "head_pt";
  const std::pair<const void*, const char*> perFrame[] = {
      {frames, "frames"}, {masks, "masks"}, {out_windows, "out_windows"}, {out_flags, "out_flags"}};
  // With no frames these buffers are not touched, so null is accepted. The shifts array is absent
  // from both lists because null is a valid value there.
  for (const auto& [p, name] : perFrame)
    if (!p && n > 0) return name;
  return nullptr;
}

// Collects the results in frame order: result k belongs to frame k, because the
// pass emits each frame one push late.
struct Collector {
  // Both output arrays belong to the caller and need room for n results; take does no bounds check
  // of its own.
  uint8_t* windows;
  int32_t* flags;
  size_t windowBytes;
  int collected = 0;

  void take(const FrameResult& r) {
    if (r.skipped) {
      // The window slot of a skipped frame is left as the caller passed it, so the flag must be
      // read before the window.
      flags[collected] = 1;
    } else {
      // The index is widened before the multiplication so that the offset of a late frame does not
      // overflow int.
      std::memcpy(windows + static_cast<size_t>(collected) * windowBytes, r.window.data(), windowBytes);
      flags[collected] = 0;
    }
    // Advances for skipped frames too, otherwise every later window would land in the slot of an
    // earlier frame.
    ++collected;
  }
};

}  // namespace

extern "C" {

// Checks the arguments, builds the bank, configuration and head, then pushes the frames in order
// through one pass. Returns 0 on success and 1 on failure with the reason in err. Results are
// written as they are emitted, so a failure midway leaves the earlier windows and flags filled in.
int zo_zizidav_run_shift(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon,
                         const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                         const char* head_json, const uint8_t* frames, const uint8_t* masks, const int32_t* shifts,
                         int n, uint8_t* out_windows, int32_t* out_flags, char* err, int errlen) {
  return zo::zizidav::intoErr(kUnknownFn, err, errlen, 1, [&]() -> int {
    // Runs before the stamp fields are read, since the code below passes these pointers on without
    // further null checks.
    if (const char* name = nullArgument(bank, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames,
                                        masks, n, out_windows, out_flags)) {
      refuse(std::string("null ") + name);
    }
    const zo::tessera::GeometryStamp stamped = zo::tessera::GeometryStamp::fromFields(stamp);
    stamped.validate();
    if (n_donors < 0) refuse("n_donors " + std::to_string(n_donors) + " is negative");
    // Must precede the cast to size_t below, where -1 would become an enormous length.
    if (head_pt_len < 0) refuse("head_pt_len " + std::to_string(head_pt_len) + " is negative");
    zo::tessera::BankData b;
    try {
      b = zo::zizidav::bankFromArrays(stamped, bank, n_donors, cent, c_canon, aperture);
    } catch (const std::runtime_error& e) {
      // Rethrown to put the run's name in front of the message; exceptions of other types go
      // straight to intoErr without that prefix.
      refuse(e.what());
    }

    const zo::tessera::ServeConfig cfg = zo::tessera::ServeConfig::fromHeadMemberJson(head_json);
    const zo::tessera::HeadWeights head =
        zo::tessera::loadHeadPt(std::vector<uint8_t>(head_pt, head_pt + static_cast<size_t>(head_pt_len)));
    zo::tessera::TeethPass pass(b, head, cfg);

    const zo::tessera::GeometryStamp& s = pass.stamp;
    const size_t canvasPixels = static_cast<size_t>(s.canvas_w) * static_cast<size_t>(s.canvas_h);
    Collector out{out_windows, out_flags, static_cast<size_t>(s.window_w) * static_cast<size_t>(s.window_h) * 3};
    FrameResult r;
    for (int i = 0; i < n; ++i) {
      // Pairs are row then column, so frame 3 reads entries 6 and 7.
      const int32_t* pair = shifts ? shifts + 2 * static_cast<size_t>(i) : nullptr;
      const int shift[2] = {pair ? pair[0] : 0, pair ? pair[1] : 0};
      // Only the row is compared, so the column of a pair such as (-10000, 5) is ignored.
      const bool derive = !pair || pair[0] == kDeriveShift;
      // Passing i as the index keeps frames consecutive, which the pass requires before it carries
      // retained donors over. With n = 3 the pushes emit nothing, frame 0 and frame 1.
      if (pass.push(i, frames + static_cast<size_t>(i) * canvasPixels * 3, masks + static_cast<size_t>(i) * canvasPixels,
                    derive ? nullptr : shift, &r)) {
        out.take(r);
      }
    }
    // Emits the last held frame, which has no successor and so gets no look-ahead candidates.
    if (pass.flush(&r)) out.take(r);
    // A negative n also fails here, as the count never drops below 0.
    if (out.collected != n) {
      throw std::runtime_error("teeth: emitted " + std::to_string(out.collected) + " of " + std::to_string(n) + " frames");
    }
    return 0;
  });
}

// Passing null shifts has the shift of every frame derived from its mask. Refusals still carry the
// name of zo_zizidav_run_shift.
int zo_zizidav_run(const uint8_t* bank, int n_donors, const double* cent, const double* c_canon, const double* aperture,
                   const int32_t* stamp, const uint8_t* head_pt, int head_pt_len, const char* head_json,
                   const uint8_t* frames, const uint8_t* masks, int n, uint8_t* out_windows, int32_t* out_flags,
                   char* err, int errlen) {
  return zo_zizidav_run_shift(bank, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames,
                              masks, nullptr, n, out_windows, out_flags, err, errlen);
}

}  // extern "C"
