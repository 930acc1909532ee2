// Writes a synthetic bundle member by member.
#include "support/bundle_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "bundle/zo_bundle.h"
#include "support/bundle_teeth.h"
#include "support/bundle_m4b.h"
#include "support/bundle_rest_face.h"
#include "support/bundle_video.h"
#include "support/wqx_writer.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace zo::test {
namespace {

namespace fs = std::filesystem;

// Members are raw little-endian arrays; the hosts this runs on are little-endian.
static_assert(std::endian::native == std::endian::little);

// Writes one bundle from a plan. The plan is held by reference and must outlive the writer, while
// the names of the written members gather in built_, so an instance is meant for a single run.
class Writer {
 public:
  Writer(const BundlePlan& plan, const std::string& dir) : plan_(plan), content_(plan), dir_(dir) {}

  BuiltBundle run() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) throw std::runtime_error("bundle builder: cannot create " + dir_ + " (" + ec.message() + ")");
    writeManifest();
    // The director models are built before anything needs them but written to disk later by
    // writeDirectors, because the driver video may have to draw the face of one of them at rest.
    const std::vector<ProbeMember> directors = writeProbeDirectors(plan_.directors, plan_.crop);
    if (plan_.pooled) perFrame("pooled64.f16", plan_.nt, [&](int i) { return bytesOf(content_.pooled64(i)); });
    if (plan_.rawPrior) perFrame("P.f16", plan_.nt, [&](int i) { return bytesOf(content_.priorHalf(i)); });
    if (plan_.streamedPrior) writePriorVideo();
    if (plan_.fsRed) perFrame("fs_red.f16", plan_.nt, [&](int i) { return bytesOf(content_.fsRed(i)); });
    if (plan_.pasteMatrices) perFrame("M.f32", plan_.nt, [&](int i) { return bytesOf(content_.pasteMatrix(i)); });
    if (plan_.mask) put(memberName(plan_, "mask_512.u8"), bytesOf(content_.mask()));
    if (plan_.driverVideo) writeDriverVideo(directors);
    if (plan_.frameDir) writeFrameDir();
    if (plan_.drive) writeDrive();
    if (plan_.targetKeypoints) {
      perFrame("xs_target.bin", plan_.nt, [&](int i) { return bytesOf(content_.targetKeypoints(i)); });
    }
    if (plan_.teeth) {
      // The teeth writer gets two callbacks: the first writes bytes it already holds, the second
      // only records a name and returns the path for a file produced elsewhere.
      writeTeethMembers(plan_, {[&](const std::string& n, const std::string& b) { put(n, b); },
                                [&](const std::string& n) { return pathOf(n); }});
    }
    if (plan_.motionA2x.write) writeMotionA2x(plan_.motionA2x, dir_, targetRows(), built_.members);
    if (plan_.motionPipeline.write) writeMotionPipeline(plan_.motionPipeline, dir_, targetRows(), built_.members);
    if (plan_.fca.write) writeFca(plan_.fca, dir_, built_.members);
    writeDirectors(directors);
    if (!plan_.m4bKey.empty()) writeM4bMember(plan_, pathOf(m4bMemberName(plan_)));
    // Extra members come last, so one that reuses an earlier name replaces that file's content and
    // appears twice in the member list. Replacing manifest.json this way leaves built_.manifest
    // with the generated text.
    for (const auto& [name, bytes] : plan_.extraMembers) put(name, bytes);
    return built_;
  }

 private:
  std::vector<std::array<float, 63>> targetRows() const {
    std::vector<std::array<float, 63>> rows;
    for (int i = 0; i < plan_.nt; ++i) rows.push_back(content_.targetKeypoints(i));
    return rows;
  }

  template <class C>
  static std::string bytesOf(const C& values) {
    // Copies the contiguous storage byte for byte. sizeof does not evaluate values[0], so an empty
    // container simply gives an empty string.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(values[0]));
  }

  // Turns a member name into a path, creating parent directories so that names such as
  // "drive/xs.f32" work. It also records the name before the file exists, so call it once per
  // member.
  std::string pathOf(const std::string& name) {
    const fs::path p = fs::path(dir_) / name;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) throw std::runtime_error("bundle builder: cannot create " + p.parent_path().string());
    built_.members.push_back(name);
    return p.string();
  }

  void put(const std::string& name, const std::string& bytes) {
    const std::string path = pathOf(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the buffer, so a write that fails only at the flush is
    // still reported.
    out.close();
    if (!out) throw std::runtime_error("bundle builder: cannot write " + path);
  }

  // One member of `count` rows, row i from rowAt(i), under the plan's naming.
  template <class F>
  void perFrame(const std::string& legacyName, int count, F rowAt) {
    std::string bytes;
    // Rows are joined without header or padding, so row i starts at i times the row size as long
    // as rowAt returns equal lengths. For 63 floats a row is 252 bytes, and 8 rows make 2016. A
    // count of 0 writes an empty member.
    for (int i = 0; i < count; ++i) bytes += rowAt(i);
    put(memberName(plan_, legacyName), bytes);
  }

  // to_chars gives the shortest text that reads back as the same double, independent of the
  // locale. A float is widened first, so 0.5f prints as 0.5 but 0.1f as 0.10000000149011612.
  static std::string number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }

  void writeManifest() {
    const int stampW = plan_.stampW > 0 ? plan_.stampW : plan_.width;
    const int stampH = plan_.stampH > 0 ? plan_.stampH : plan_.height;
    std::string m = "{\n";
    // The value is raw JSON text, so strings bring their own quotes. Each field ends in a comma,
    // which is why M_src_h is appended by hand at the end to close the object without one.
    auto field = [&](const std::string& key, const std::string& value) {
      m += "  \"" + key + "\": " + value + ",\n";
    };
    field("format", "\"zo-bundle-v0\"");
    field("agent", "\"" + plan_.agent + "\"");
    field("NT", std::to_string(plan_.nt));
    field("H", std::to_string(plan_.height));
    field("W", std::to_string(plan_.width));
    field("crop", std::to_string(plan_.crop));
    field("amount", number(plan_.amount));
    field("sigma", number(plan_.sigma));
    field("ksize", std::to_string(plan_.ksize));
    field("frames", std::to_string(plan_.frames));
    field("M_src_w", std::to_string(stampW));
    if (plan_.priorKey) field("P_hevc", "\"" + plan_.priorVideoName + "\"");
    if (plan_.teeth && plan_.teethPlan.declare) field("zizidav", teethBlockJson(plan_.teethPlan));
    if (plan_.teeth && plan_.teethPlan.unified) field("unified", teethUnifiedJson(plan_.teethPlan));
    for (const std::string& f : plan_.manifestFields) m += "  " + f + ",\n";
    m += "  \"M_src_h\": " + std::to_string(stampH) + "\n}\n";
    built_.manifest = m;
    put("manifest.json", m);
  }

  void writePriorVideo() {
    VideoSpec v{"libx265", "mov", plan_.crop, plan_.crop, true, plan_.crf};
    encodeVideo(pathOf(memberName(plan_, plan_.priorVideoName)), v, plan_.nt, [&](int i) { return content_.priorYuv(i); });
  }

  void writeDriverVideo(const std::vector<ProbeMember>& directors) {
    VideoSpec v{"libx264", "mp4", plan_.width, plan_.height, false, plan_.crf};
    // Without a rest-face director the video shows the plain moving pattern; otherwise each frame
    // is drawn from that director's model bytes.
    if (plan_.restFaceDirector.empty()) {
      encodeVideo(pathOf("target_frames.mp4"), v, plan_.nt, [&](int i) { return content_.driverYuv(i); });
      return;
    }
    const std::vector<uint8_t> face = restFaceModel(directors);
    encodeVideo(pathOf("target_frames.mp4"), v, plan_.nt, [&](int i) { return restFaceFrame(content_, face, i); });
  }

  std::vector<uint8_t> restFaceModel(const std::vector<ProbeMember>& directors) const {
    // directors[i] is the built form of plan_.directors[i], so the two lists must keep the same
    // order. The first entry with the wanted key decides: if it is not a face director of batch 1,
    // the search stops and the throw below is reached, even if a later entry would fit.
    for (size_t i = 0; i < directors.size(); ++i) {
      const ProbeDirector& d = plan_.directors[i];
      if (d.key != plan_.restFaceDirector) continue;
      if (d.kind != DirectorKind::face || d.batch != 1) break;
      return std::vector<uint8_t>(directors[i].model.begin(), directors[i].model.end());
    }
    throw std::runtime_error("bundle builder: the driver's face at rest needs a face director '" +
                             plan_.restFaceDirector + "' of batch 1");
  }

  // The image encoder may deliver one file in several pieces, so each call appends to the string
  // passed as ctx.
  static void appendBytes(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  }

  void writeFrameDir() {
    constexpr int kJpegQuality = 95;
    for (int i = 0; i < plan_.nt; ++i) {
      const std::vector<uint8_t> rgb = content_.driverRgb(i);
      std::string bytes;
      // The last argument differs by format: PNG takes the row stride in bytes, JPEG the quality.
      // The file name is the same for both.
      const int ok = plan_.frameFiles == FrameFiles::png
                         ? stbi_write_png_to_func(appendBytes, &bytes, plan_.width, plan_.height, 3, rgb.data(),
                                                  plan_.width * 3)
                         : stbi_write_jpg_to_func(appendBytes, &bytes, plan_.width, plan_.height, 3, rgb.data(),
                                                  kJpegQuality);
      if (!ok) throw std::runtime_error("bundle builder: cannot encode driver frame " + std::to_string(i));
      char name[64];
      std::snprintf(name, sizeof name, "target_frames/frame_%06d.jpg", i);
      put(name, bytes);
    }
  }

  void writeDrive() {
    perFrame("drive/xs.f32", plan_.frames, [&](int f) { return bytesOf(content_.driveXs(f)); });
    perFrame("drive/xd.f32", plan_.frames, [&](int f) { return bytesOf(content_.driveXd(f)); });
    // The index is stored as a four-byte integer per row, copied into the string before the local
    // goes out of scope.
    perFrame("drive/si.i32", plan_.frames, [&](int f) {
      const int32_t si = content_.driveSi(f);
      return std::string(reinterpret_cast<const char*>(&si), sizeof si);
    });
  }

  void writeDirectors(const std::vector<ProbeMember>& probes) {
    std::vector<std::pair<std::string, std::string>> composeV2;
    for (size_t i = 0; i < probes.size(); ++i) {
      const std::string name = probeMemberName(plan_.directors[i]);
      put(name, probes[i].model);
      // Only directors with a compose text are passed on to the lip template, paired with their
      // member file name.
      if (!probes[i].composeV2.empty()) composeV2.emplace_back(name, probes[i].composeV2);
    }
    if (plan_.lipTemplate) put("lip_template.v1.json", lipTemplateJson(plan_.crop, composeV2));
  }

  const BundlePlan& plan_;
  BundleContent content_;
  std::string dir_;
  BuiltBundle built_;
};

}  // namespace

// Under legacy naming the name passes through unchanged; callers give the legacy name in both
// cases.
std::string memberName(const BundlePlan& plan, const std::string& legacyName) {
  return plan.names == MemberNames::canonical ? canonicalMember(legacyName) : legacyName;
}

BundlePlan keypointsOnlyPlan(int nt) {
  BundlePlan plan;
  plan.nt = nt;
  // Zero idle-loop frames pass writeBundle's check. The target keypoints remain because their flag
  // is on by default, so a new member that defaults to on must be switched off here too.
  plan.frames = 0;
  plan.drive = false;
  plan.driverVideo = false;
  plan.rawPrior = false;
  plan.pooled = false;
  plan.mask = false;
  plan.pasteMatrices = false;
  return plan;
}

// The plan is checked before anything is created. A directory that already exists is not emptied,
// so files from an earlier write stay there and packBundle would include them; a throw midway also
// leaves the members written so far.
BuiltBundle writeBundle(const BundlePlan& plan, const std::string& dir) {
  if (plan.nt < 1 || plan.crop < 1 || plan.width < 1 || plan.height < 1 || plan.frames < 0) {
    throw std::runtime_error("bundle builder: nt, crop, width and height must be at least 1, frames at least 0");
  }
  // Frame files are made from the moving pattern, so with a face at rest they would disagree with
  // the video; without a driver video there is nothing to draw the face into.
  if (!plan.restFaceDirector.empty() && (plan.frameDir || !plan.driverVideo)) {
    throw std::runtime_error("bundle builder: the face at rest is drawn into the driver video alone");
  }
  BuiltBundle b = Writer(plan, dir).run();
  b.dir = dir;
  return b;
}

void packBundle(const std::string& dir, const std::string& path) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).generic_string());
  }
  // Directory iteration has no defined order, so sorting gives the same member order for the same
  // set of files. The names use forward slashes, as in "drive/xs.f32".
  std::sort(names.begin(), names.end());
  WqxWriter w;
  for (const std::string& name : names) {
    std::ifstream in(fs::path(dir) / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets the fail state without end-of-file, so it throws here
    // instead of being packed as an empty member.
    if (!in && !in.eof()) throw std::runtime_error("bundle builder: cannot read " + name);
    w.add(name, bytes);
  }
  w.write(path);
}

}  // namespace zo::test
