// Members planted as links: a link that leads out of the bundle is refused by every
// reader, through the function the host calls, while a link to another file or
// directory inside the bundle is followed.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capi/capi_fixture.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

std::string leadsOut(const std::string& dir, const std::string& path) {
  return path + " leads out of the bundle directory " + dir + " through a link — refusing to read it";
}

// Where plantOutside moves member `name` to in directory outside.
std::string outsideOf(const std::string& name, const std::string& outside) {
  std::string flat = name;
  for (char& c : flat) c = c == '/' ? '_' : c;
  return outside + "/" + flat;
}

// Moves member `name` of the bundle (a file or a directory) out of it and leaves an
// absolute link to it in its place.
void plantOutside(const CapiBundle& b, const std::string& name, const std::string& outside) {
  const std::string target = outsideOf(name, outside);
  fs::rename(b.path(name), target);
  ASSERT_EQ(::symlink(target.c_str(), b.path(name).c_str()), 0) << name;
}

// Moves member `name` to `to` inside the bundle and links it from its place with
// the relative text `link`.
void plantInside(const CapiBundle& b, const std::string& name, const std::string& to, const std::string& link) {
  fs::create_directories(fs::path(b.path(to)).parent_path());
  fs::rename(b.path(name), b.path(to));
  ASSERT_EQ(::symlink(link.c_str(), b.path(name).c_str()), 0) << name;
}

BundlePlan framesPlan() {
  BundlePlan p = capiPlan();
  p.driverVideo = false;
  p.frameDir = true;
  p.frameFiles = FrameFiles::png;
  return p;
}

BundlePlan canonicalPlan() {
  BundlePlan p = capiPlan();
  p.names = MemberNames::canonical;
  return p;
}

// What the host sees of a bundle: the call that reads the member, and its text.
std::string createError(const CapiBundle& b) {
  zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
  if (ctx) {
    zo_destroy(ctx);
    return "(created)";
  }
  return zo_last_error();
}

std::string priorError(const CapiBundle& b) {
  zo_prior* p = zo_prior_open(b.dir().c_str(), 2, 0);
  if (!p) return zo_last_error();
  std::vector<uint8_t> row(zo_prior_row_bytes(p));
  const int ok = zo_prior_row(p, 1, row.data(), row.size());
  zo_prior_close(p);
  return ok ? "(opened)" : zo_last_error();
}

// The context opens, and reading driver frame 2 is what fails.
std::string frameError(const CapiBundle& b) {
  zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
  if (!ctx) return zo_last_error();
  const uint8_t* frame = zo_target_frame(ctx, 2);
  const std::string error = zo_last_error();
  zo_destroy(ctx);
  return frame ? "(read)" : error;
}

TEST(MemberLinks, EveryMemberThatLeadsOutOfTheBundleIsRefused) {
  enum class Via { create, prior, frame };
  struct Case {
    const char* member;     // planted as a link leading out
    std::string resolveAs;  // the member name asked of zo_bundle_resolve_member
    std::string readPath;   // the path the refusal names, relative to the bundle
    Via via;
    std::string prefix;     // the calling function's and the reader's prefixes
    std::function<BundlePlan()> plan = capiPlan;
  };
  const std::vector<Case> cases = {
      {"manifest.json", "manifest.json", "manifest.json", Via::create, "zo_create: "},
      {"lip_template.v1.json", "lip_template.v1.json", "lip_template.v1.json", Via::create, "zo_create: "},
      {"pooled64.f16", "pooled64.f16", "pooled64.f16", Via::create, "zo_create: "},
      {"P.f16", "P.f16", "P.f16", Via::create, "zo_create: "},
      {"M.f32", "M.f32", "M.f32", Via::create, "zo_create: "},
      {"drive/xs.f32", "drive/xs.f32", "drive/xs.f32", Via::create, "zo_create: "},
      {"drive/xd.f32", "drive/xd.f32", "drive/xd.f32", Via::create, "zo_create: "},
      {"drive/si.i32", "drive/si.i32", "drive/si.i32", Via::create, "zo_create: "},
      {"drive", "drive/xs.f32", "drive/xs.f32", Via::create, "zo_create: "},  // the directory
      {"mask_512.u8", "mask_512.u8", "mask_512.u8", Via::create, "zo_create: "},
      {"target_frames.mp4", "target_frames.mp4", "target_frames.mp4", Via::create, "zo_create: zo_driver: "},
      {"P_hevc.mov", "P_hevc.mov", "P_hevc.mov", Via::prior, "zo_prior_open: zo_driver: "},
      {"paste_mask.u8", "mask_512.u8", "paste_mask.u8", Via::create, "zo_create: ", canonicalPlan},
      {"source_frames.hevc", "P_hevc.mov", "source_frames.hevc", Via::prior, "zo_prior_open: zo_driver: ",
       canonicalPlan},
      {"target_frames", "target_frames/frame_000000.jpg", "target_frames", Via::create, "zo_create: zo_driver: ",
       framesPlan},
      {"target_frames/frame_000002.jpg", "target_frames/frame_000002.jpg", "target_frames/frame_000002.jpg",
       Via::frame, "zo_target_frame: zo_driver: ", framesPlan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    TempDir outside;
    CapiBundle b(c.plan());
    if (std::string(c.member) == "lip_template.v1.json") writeFile(b.path(c.member), "{}");
    plantOutside(b, c.member, outside.path());
    const std::string want = leadsOut(b.dir(), b.path(c.readPath));
    switch (c.via) {
      case Via::create: EXPECT_EQ(createError(b), c.prefix + want); break;
      case Via::prior: EXPECT_EQ(priorError(b), c.prefix + want); break;
      case Via::frame: EXPECT_EQ(frameError(b), c.prefix + want); break;
    }
    char out[4096];
    out[0] = 'x';
    EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), c.resolveAs.c_str(), out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
    // The path the name resolves to is the one refused: under a linked directory
    // that is the member's own path.
    const std::string resolved = fs::path(c.resolveAs).parent_path() == c.member ? c.resolveAs : c.readPath;
    EXPECT_EQ(std::string(zo_last_error()), "zo_bundle_resolve_member: " + leadsOut(b.dir(), b.path(resolved)));
  }
}

// A choice between members (the identity's warp prior, the driver's frame
// directory or video) follows the readers' one rule: a member that leads out
// counts as there and its reader refuses it, whether or not anything lies where it
// points, so what the host sees never tells what the file system holds outside.
TEST(MemberLinks, AChoiceBetweenMembersDoesNotDependOnWhatLiesOutside) {
  struct Case {
    const char* member;  // planted as a link leading out
    std::function<BundlePlan()> plan;
    std::function<std::string(const CapiBundle&)> read;
    std::string prefix;
  };
  const auto priorOnly = [] {
    BundlePlan p = capiPlan();
    p.streamedPrior = false;  // P.f16 alone: without it the bundle has no warp prior
    return p;
  };
  const auto framesAndVideo = [] {
    BundlePlan p = framesPlan();
    p.driverVideo = true;  // the video is the driver when the frame directory is not populated
    return p;
  };
  const auto lastFrameError = [](const CapiBundle& b) {
    zo_ctx* ctx = zo_create(b.dir().c_str(), "probe", 1, nullptr);
    if (!ctx) return std::string(zo_last_error());
    const uint8_t* frame = zo_target_frame(ctx, b.plan.nt - 1);
    const std::string error = zo_last_error();
    zo_destroy(ctx);
    return frame ? std::string("(read)") : error;
  };
  const std::vector<Case> cases = {
      {"P.f16", priorOnly, createError, "zo_create: "},
      {"target_frames/frame_000003.jpg", framesAndVideo, lastFrameError, "zo_target_frame: zo_driver: "},
  };
  for (const Case& c : cases) {
    for (const bool there : {true, false}) {
      SCOPED_TRACE(std::string(c.member) + (there ? ", its target there" : ", its target missing"));
      TempDir outside;
      const CapiBundle b(c.plan());
      plantOutside(b, c.member, outside.path());
      if (!there) fs::remove(outsideOf(c.member, outside.path()));
      EXPECT_EQ(c.read(b), c.prefix + leadsOut(b.dir(), b.path(c.member)));
    }
  }
}

// Refusing a link is decided from where it leads: the file outside is never opened
// (opening a device can act), not even to learn that it is there.
TEST(MemberLinks, AFileOutsideTheBundleIsNeverOpened) {
  TempDir outside;
  const CapiBundle b;
  for (const char* member : {"mask_512.u8", "P.f16", "pooled64.f16", "target_frames.mp4", "P_hevc.mov"})
    plantOutside(b, member, outside.path());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, outside.path().c_str(), IN_OPEN), 0);
  EXPECT_NE(createError(b), "(created)");
  EXPECT_NE(priorError(b), "(opened)");
  char out[4096];
  for (const char* member : {"mask_512.u8", "P.f16", "pooled64.f16", "target_frames.mp4", "P_hevc.mov"})
    EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), member, out, sizeof out), -1) << member;
  char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  const int readError = errno;
  ::close(watch);
  EXPECT_EQ(got, -1) << "a file outside the bundle was opened";
  EXPECT_EQ(readError, EAGAIN);
}

// A link to the root of the file system gives no way out either, nor does a way out
// that comes back in, nor an absolute link even to a member: names are resolved
// beneath the bundle, and whatever passes above it has left it.
TEST(MemberLinks, ALinkedDirectoryCannotReachTheRestOfTheSystem) {
  const CapiBundle b;
  writeFile(b.tmp.file("secret"), "beside the bundle");
  ASSERT_EQ(::symlink("/", b.path("rootlink").c_str()), 0);
  ASSERT_EQ(::symlink("..", b.path("up").c_str()), 0);
  ASSERT_EQ(::symlink(b.path("manifest.json").c_str(), b.path("absolute").c_str()), 0);
  for (const std::string member : {"rootlink/etc/passwd", "up/secret", "rootlink/etc", "up/bundle/manifest.json",
                                   "rootlink/no/such/file", "absolute"}) {
    SCOPED_TRACE(member);
    char out[4096];
    EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), member.c_str(), out, sizeof out), -1);
    EXPECT_EQ(std::string(zo_last_error()), "zo_bundle_resolve_member: " + leadsOut(b.dir(), b.path(member)));
  }
}

// Links that stay inside the bundle, to files and to directories, are followed by
// every reader, and a bundle reached through a link of its own opens as well.
TEST(MemberLinks, LinksThatStayInsideTheBundleAreFollowed) {
  TempDir tmp;
  const CapiBundle b;
  plantInside(b, "mask_512.u8", "real/mask.bin", "real/mask.bin");
  plantInside(b, "manifest.json", "real/manifest.json", "./real/../real/manifest.json");
  plantInside(b, "drive", "real/idle", "real/idle");
  plantInside(b, "target_frames.mp4", "media/loop.mp4", "media/loop.mp4");
  plantInside(b, "P_hevc.mov", "media/prior.mov", "media/../media/prior.mov");
  const CapiBundle plain;

  const std::string linkedDir = tmp.file("linked");
  ASSERT_EQ(::symlink(b.dir().c_str(), linkedDir.c_str()), 0);
  for (const std::string& dir : {b.dir(), linkedDir}) {
    SCOPED_TRACE(dir);
    Ctx ctx = openCtx(dir);
    ASSERT_TRUE(ctx);
    Ctx reference = openCtx(plain.dir());
    ASSERT_TRUE(reference);
    const size_t bytes = rgbBytes(ctx.get());
    const std::vector<float> grey(3 * 32 * 32, 0.25f);
    std::vector<uint8_t> got(bytes), want(bytes);
    for (int si = 0; si < b.plan.nt; ++si) {
      ASSERT_EQ(zo_paste_crop(ctx.get(), si, grey.data(), got.data(), bytes), 1) << zo_last_error();
      ASSERT_EQ(zo_paste_crop(reference.get(), si, grey.data(), want.data(), bytes), 1) << zo_last_error();
      EXPECT_EQ(got, want) << "source frame " << si;
    }
    EXPECT_EQ(priorError(b), "(opened)");
    char out[4096];
    for (const char* member : {"mask_512.u8", "manifest.json", "drive/si.i32", "target_frames.mp4", "P_hevc.mov"}) {
      EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), member, out, sizeof out), 1) << member << ": " << zo_last_error();
    }
  }
}

}  // namespace
}  // namespace zo::test
