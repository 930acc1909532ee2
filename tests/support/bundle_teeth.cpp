// Writes the synthetic bundle's teeth-borrow members.
#include "support/bundle_teeth.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "mouth/json_object.h"
#include "support/bundle_video.h"
#include "support/head_pt_writer.h"
#include "support/teeth_bank.h"

namespace zo::test {
namespace {

// Derives the teeth bank's video and sidecar, the head's weights and config, and the matching
// manifest texts from one TeethPlan. The stamp's integers set the patch size, the canonical centre
// and the geometry object, so the video and the JSON texts agree with each other. Donor pictures
// and measurements are plain arithmetic on the donor number, which lets a test recompute them. The
// plan's edits go in after the regular fields of the sidecar and the manifest block.
// writeTeethMembers hands the requested members to the caller's sink, which decides where they
// land.
constexpr const char* kDefaultNames[4] = {"zizidav_bank.v1.mp4", "zizidav_bank.v1.json", "zizidav_head.v1.pt",
                                          "zizidav_head.v1.json"};
// The slot index is shared with kDefaultNames and the plan's names and write flags, so all four
// must keep the same order.
constexpr const char* kSlotKeys[4] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
constexpr const char* kStampKeys[12] = {"canvas_w", "canvas_h", "window_x0", "window_y0", "window_w", "window_h",
                                        "pad",      "band_r0",  "band_r1",   "band_c0",   "band_c1",  "shift_margin"};
// Indexes into the stamp, in the order of kStampKeys. Index 1, canvas_h, has no name here, which
// is why kWindowX0 restarts at 2; the rest count on to kMargin at 11.
enum StampField { kCanvasW = 0, kWindowX0 = 2, kWindowY0, kWindowW, kWindowH, kPad, kBandR0, kBandR1, kBandC0, kBandC1, kMargin };

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 22.5 stays 22.5 and 10.0 becomes 10.
std::string number(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Nothing is escaped, so the text must hold no quotes, backslashes or control characters.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Here show must return finished JSON text for one item; an empty list gives [].
template <class T, class F>
std::string array(const std::vector<T>& items, F show) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + show(items[i]);
  return out + "]";
}

// The object of `fields` with every edit applied in turn.
std::string withEdits(JsonFields fields, const JsonFields& edits) {
  for (const auto& [key, value] : edits) {
    // A known key is replaced where it stands, and a new one goes to the end. Later edits see
    // earlier ones, so the last edit of a key wins. Values are raw JSON text, so a string brings
    // its own quotes.
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != fields.end()) it->second = value;
    else fields.emplace_back(key, value);
  }
  return jsonObjectWith(std::move(fields), "", "");
}

}  // namespace

std::string teethGeometryJson(const std::array<int32_t, 12>& stamp) {
  JsonFields f;
  for (size_t i = 0; i < stamp.size(); ++i) f.emplace_back(kStampKeys[i], std::to_string(stamp[i]));
  return jsonObjectWith(std::move(f), "", "");
}

// The margin is added on both sides: columns 10 to 50 with a margin of 4 store 48 columns.
int teethBandW(const TeethPlan& t) { return t.stamp[kBandC1] - t.stamp[kBandC0] + 2 * t.stamp[kMargin]; }
int teethBandH(const TeethPlan& t) { return t.stamp[kBandR1] - t.stamp[kBandR0] + 2 * t.stamp[kMargin]; }

std::vector<int> teethTrackOrder(const TeethPlan& t) {
  if (!t.trackOrder.empty()) return t.trackOrder;
  std::vector<int> order(static_cast<size_t>(std::max(0, t.donors)));
  // The default order is reversed, so three donors are stored as 2, 1, 0 and a reader that takes
  // the frame number for the donor number gets the wrong patch.
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(order.size() - 1 - i);
  return order;
}

Yuv teethDonorYuv(const TeethPlan& t, int donor) {
  Yuv f;
  // Chroma planes are as large as luma, as 4:4:4 requires.
  f.w = f.cw = teethBandW(t);
  f.h = f.ch = teethBandH(t);
  const size_t n = static_cast<size_t>(f.w) * f.h;
  f.y.resize(n);
  // Each plane's shade depends on the donor. Luma stays within 16..235 and chroma within 112..143;
  // for donor 1 the pixel at x 2, y 3 is 16 + (14 + 15 + 37) = 82.
  f.u.assign(n, static_cast<uint8_t>(112 + (donor * 13) % 32));
  f.v.assign(n, static_cast<uint8_t>(112 + (donor * 7) % 32));
  for (int y = 0; y < f.h; ++y) {
    for (int x = 0; x < f.w; ++x)
      f.y[static_cast<size_t>(y) * f.w + x] = static_cast<uint8_t>(16 + (x * 7 + y * 5 + donor * 37) % 220);
  }
  return f;
}

// Dividing by 2.0 keeps the half pixel of an odd window: start 10 and width 25 give 22.5.
double teethCanonX(const TeethPlan& t) { return t.stamp[kWindowX0] + t.stamp[kWindowW] / 2.0; }
double teethCanonY(const TeethPlan& t) { return t.stamp[kWindowY0] + t.stamp[kWindowH] / 2.0; }
// Mouths up to a pixel and a half off the canonical centre, in half pixels.
double teethCentX(const TeethPlan& t, int donor) { return teethCanonX(t) + (donor % 7 - 3) * 0.5; }
// The column offset follows donor % 7 and the row offset donor / 7, so 35 donors pass before a
// position repeats. Donor 0 lies at (-1.5, -1) from the centre and donor 17 exactly on it.
double teethCentY(const TeethPlan& t, int donor) { return teethCanonY(t) + ((donor / 7) % 5 - 2) * 0.5; }
double teethAperture(int donor) { return 10.0 + donor; }

std::string teethSidecarJson(const TeethPlan& t) {
  // The centres and apertures are listed by donor number, not by track frame; track_order links
  // the two.
  std::vector<int> donors(static_cast<size_t>(std::max(0, t.donors)));
  for (size_t i = 0; i < donors.size(); ++i) donors[i] = static_cast<int>(i);
  const JsonFields fields = {
      {"format", quoted("zizidav_bank.v1")},
      {"geometry", teethGeometryJson(t.stamp)},
      {"n_donors", std::to_string(t.donors)},
      {"track_order", array(teethTrackOrder(t), [](int v) { return std::to_string(v); })},
      {"cent", array(donors,
                     [&](int d) { return "[" + number(teethCentX(t, d)) + "," + number(teethCentY(t, d)) + "]"; })},
      {"aperture", array(donors, [](int d) { return number(teethAperture(d)); })},
      {"c_canon", "[" + number(teethCanonX(t)) + "," + number(teethCanonY(t)) + "]"},
      {"codec", t.rgbBank ? R"({"codec":"h264","pix_fmt":"gbrp"})" : R"({"codec":"h264","pix_fmt":"yuv444p"})"},
  };
  return withEdits(fields, t.sidecarEdits);
}

std::string teethBlockJson(const TeethPlan& t) {
  JsonFields members;
  // Only names that differ from the defaults are listed, and with none the block has no "members"
  // key at all.
  for (size_t s = 0; s < 4; ++s)
    if (t.names[s] != kDefaultNames[s]) members.emplace_back(kSlotKeys[s], quoted(t.names[s]));
  JsonFields fields = {{"planes", R"(["session","stream"])"}, {"geometry", teethGeometryJson(t.stamp)}};
  if (!members.empty()) fields.emplace_back("members", jsonObjectWith(std::move(members), "", ""));
  return withEdits(std::move(fields), t.blockEdits);
}

// The unified block's lip rows and geometry: the first corpus geometry's
// (pad_x, pad_y, down), a teeth gate half the lip's size, so it lies inside the lip
// ellipse and the mouth's centroid is the lip ellipse's centre.
constexpr int kLipRows[4] = {17, 18, 19, 20};
// Shared by the unified block and teethMouthKeypoints, which must use the same shift for the mouth
// to land on its target.
constexpr double kLipDown = 0.015;
// Half-extents of the lip landmarks, normalized units; the height opens the gate.
constexpr double kLipRx = 0.15, kLipRy = 0.08;

std::string teethUnifiedJson(const TeethPlan& t) {
  return R"({"pi":{"mode":"prop","prop_gate_scale":0.5,"lip_idx":[17,18,19,20],"lip_geom_params":[0.05,0.08,)" +
         number(kLipDown) + R"(]},"crop":{"canvas":)" + std::to_string(t.stamp[kCanvasW]) + "}}";
}

std::array<float, 63> teethMouthKeypoints(const TeethPlan& t, double row, double col) {
  // Pixel k of the mouth geometry's canvas sits at 2k / (canvas - 1) - 1.
  const double toUnit = 2.0 / (t.stamp[kCanvasW] - 1);
  // With a canvas of 101 pixels toUnit is 0.02, so pixel 50 maps to 0 and a col of 1 moves the
  // mouth by 0.02.
  const double cx = (teethCanonX(t) + col) * toUnit - 1.0;
  const double cy = (teethCanonY(t) + row) * toUnit - 1.0 - kLipDown;  // the lip ellipse sits `down` below its rows
  std::array<float, 63> kp{};
  // Left, top, right and bottom of the ellipse, for rows 17 to 20 in turn. Their offsets cancel
  // out, so the mean of the four points is (cx, cy); z and the other rows stay 0.
  const double dx[4] = {-kLipRx, 0.0, kLipRx, 0.0}, dy[4] = {0.0, -kLipRy, 0.0, kLipRy};
  for (int i = 0; i < 4; ++i) {
    kp[3 * kLipRows[i]] = static_cast<float>(cx + dx[i]);
    kp[3 * kLipRows[i] + 1] = static_cast<float>(cy + dy[i]);
  }
  return kp;
}

std::string teethHeadConfigJson() {
  return R"({"retrieval":{"kshort":8,"aperture_tol":0.35,"cut":6,"K":3},"temporal":{"hysteresis":2,"lookahead":2},)"
         R"("decode":{"envelope_clamp_255":12}})";
}

std::string teethHeadPt(const TeethPlan& t) { return headPtFile(blendHeadTensors(t.fullHead)); }

void writeTeethMembers(const BundlePlan& plan, const MemberSink& sink) {
  const TeethPlan& t = plan.teethPlan;
  if (t.write[0]) {
    const std::vector<int> order = teethTrackOrder(t);
    const int frames = static_cast<int>(order.size());
    // The encoder counts track frames, while the pictures are made by donor number.
    const auto donorAt = [&](int i) { return order[static_cast<size_t>(i)]; };
    if (t.rgbBank) {
      const VideoSpec v{"libx264rgb", "mp4", teethBandW(t), teethBandH(t), true, -1};
      encodeRgbVideo(sink.pathOf(t.names[0]), v, frames, [&](int i) { return teethDonorRgb(t, donorAt(i)); });
    } else {
      // The patch size may be odd, which encodeVideo accepts only for 4:4:4. The negative rate
      // factor selects lossless coding, so the stored patches can be compared exactly.
      const VideoSpec v{"libx264", "mp4", teethBandW(t), teethBandH(t), true, -1};
      encodeVideo(sink.pathOf(t.names[0]), v, frames, [&](int i) { return teethDonorYuv(t, donorAt(i)); });
    }
  }
  // Each member has its own flag, so a sidecar can be written without the track it describes.
  if (t.write[1]) sink.put(t.names[1], teethSidecarJson(t));
  if (t.write[2]) sink.put(t.names[2], teethHeadPt(t));
  if (t.write[3]) sink.put(t.names[3], teethHeadConfigJson());
}

}  // namespace zo::test
