// The bundle and prior functions: bundle paths and member names resolved for the
// host (member names that would leave the bundle refused), and prior rows read
// through the handle's own cursor.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle/zo_expand.h"
#include "capi/capi_fixture.h"
#include "support/bytes_written.h"
#include "support/child_run.h"
#include "support/wqx_writer.h"

namespace zo::test {
namespace {

namespace fs = std::filesystem;

using Prior = std::unique_ptr<zo_prior, void (*)(zo_prior*)>;

Prior openPrior(const std::string& dir, int lookAhead = 0, int history = 0) {
  Prior p(zo_prior_open(dir.c_str(), lookAhead, history), zo_prior_close);
  EXPECT_TRUE(p) << zo_last_error();
  return p;
}

TEST(BundleResolve, HandleOfADirectoryAndOfAPackedBundle) {
  const CapiBundle& b = directorBundle();
  std::vector<char> out(4096, 'x');
  EXPECT_EQ(zo_bundle_resolve_handle(b.dir().c_str(), out.data(), out.size()), 1);
  EXPECT_EQ(std::string(out.data()), b.dir());

  TempDir tmp;
  const std::string container = tmp.file("b.wqx");
  packBundle(b.dir(), container);
  ASSERT_EQ(zo_bundle_resolve_handle(container.c_str(), out.data(), out.size()), 1) << zo_last_error();
  const std::string unpacked = out.data();
  EXPECT_EQ(unpacked, zo::resolveBundlePath(container));
  EXPECT_NE(unpacked, container);
  EXPECT_TRUE(fs::is_regular_file(unpacked + "/manifest.json"));
}

TEST(BundleResolve, HandleNeedsRoomForTheTerminatingZero) {
  const std::string dir = directorBundle().dir();
  std::vector<char> out(dir.size() + 1, 'x');
  EXPECT_EQ(zo_bundle_resolve_handle(dir.c_str(), out.data(), dir.size() + 1), 1);
  EXPECT_EQ(std::string(out.data()), dir);
  EXPECT_STREQ(zo_last_error(), "");
  EXPECT_EQ(zo_bundle_resolve_handle(dir.c_str(), out.data(), dir.size()), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_STREQ(zo_last_error(), "zo_bundle_resolve_handle: buffer too small");
}

TEST(BundleResolve, AContainerThatCannotBeUnpackedIsReported) {
  TempDir tmp;
  const std::string container = tmp.file("cut.wqx");
  // The version-2 header of nine members, then a table that ends at once.
  const char header[] = {'W', 'Q', 'X', '\0', 2, 0, 9, 0};
  writeFile(container, header, sizeof header);
  char out[4096];
  out[0] = 'x';
  EXPECT_EQ(zo_bundle_resolve_handle(container.c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  const std::string error = zo_last_error();
  EXPECT_EQ(error.rfind("zo_bundle_resolve_handle: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::strlen("zo_bundle_resolve_handle: "));

  out[0] = 'x';
  EXPECT_EQ(zo_bundle_resolve_member(container.c_str(), "manifest.json", out, sizeof out), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(std::string(zo_last_error()).rfind("zo_bundle_resolve_member: ", 0), 0u) << zo_last_error();
}

// One payload of 64 KiB named by 64 members would be written out 64 times: the
// container is refused before any member is written. Measured in a child process,
// whose writes are its own (a sanitizer's runtime may write a few bytes of its own).
TEST(BundleResolve, AContainerWhoseMembersShareAPayloadWritesNothing) {
  TempDir tmp;
  const std::string container = tmp.file("shared.wqx");
  WqxWriter w;
  w.add("m0", std::string(64 << 10, 'p'));
  for (int i = 1; i < 64; ++i) w.alias("m" + std::to_string(i), "m0");
  w.write(container);
  const ChildRun run = inChild([&] {
    char out[4096];
    const std::optional<uint64_t> before = bytesWritten();
    const int r = zo_bundle_resolve_handle(container.c_str(), out, sizeof out);
    const std::optional<uint64_t> after = bytesWritten();
    if (!before || !after) return std::string("no write count in /proc/self/io");
    std::string text = std::to_string(r) + " " + zo_last_error();
    // The child's directory lies elsewhere: it is named DIR, and what is left in it
    // counted (the container and the destination's lock file).
    for (size_t at; (at = text.find(tmp.path())) != std::string::npos;) text.replace(at, tmp.path().size(), "DIR");
    const auto left = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    return std::to_string(*after - *before) + "\n" + text + ", " + std::to_string(left) + " left";
  });
  const size_t cut = run.text.find('\n');
  ASSERT_NE(cut, std::string::npos) << run.text;
  EXPECT_LT(std::stoull(run.text.substr(0, cut)), 4096u) << "bytes written";
  EXPECT_EQ(run.text.substr(cut + 1), "-1 zo_bundle_resolve_handle: DIR/shared.wqx: members claim more than the container's " +
                                         std::to_string(fs::file_size(container)) + " bytes, 2 left");
}

TEST(BundleResolve, MemberPathsPresentAbsentAndCanonical) {
  BundlePlan plan = capiPlan();
  plan.names = MemberNames::canonical;
  const CapiBundle b(plan);
  char out[4096];
  struct Case {
    const char* member;
    std::string path;
    int result;
  };
  const std::vector<Case> cases = {
      {"manifest.json", b.dir() + "/manifest.json", 1},
      {"mask_512.u8", b.dir() + "/paste_mask.u8", 1},  // a legacy name finds its canonical file
      {"paste_mask.u8", b.dir() + "/paste_mask.u8", 1},
      {"drive/xs.f32", b.dir() + "/idle_loop/source_keypoints.f32", 1},
      {"idle_loop/source_keypoints.f32", b.dir() + "/idle_loop/source_keypoints.f32", 1},
      {"absent.bin", b.dir() + "/absent.bin", 0},
      {"fs_red.f16", b.dir() + "/fs_red.f16", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), c.member, out, sizeof out), c.result);
    EXPECT_EQ(std::string(out), c.path);
  }
  const std::string path = b.dir() + "/manifest.json";
  std::vector<char> exact(path.size() + 1);
  EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), "manifest.json", exact.data(), exact.size()), 1);
  zo_create(nullptr, nullptr, 0, nullptr);  // a text the too small buffer must leave
  exact[0] = 'x';
  EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), "manifest.json", exact.data(), path.size()), -1);
  EXPECT_EQ(exact[0], '\0');
  EXPECT_STREQ(zo_last_error(), "zo_create: NULL bundle_dir/model_key");
}

// A member is a regular file: a FIFO, a directory or a device node of a member's name
// is reported as not there, and none of them is opened to find that out (a device
// acts on open, a FIFO gains a reader).
TEST(BundleResolve, OnlyARegularFileIsAMemberAndNoOtherKindIsOpened) {
  const CapiBundle b;
  ASSERT_EQ(::mkfifo(b.path("fifo.bin").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(b.path("dir.bin").c_str(), 0755), 0);
  std::vector<std::pair<std::string, int>> cases = {{"fifo.bin", 0}, {"dir.bin", 0}, {"manifest.json", 1}};
  // A device node can be made only with the right to; without it the row is left out.
  if (::mknod(b.path("null.bin").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) cases.emplace_back("null.bin", 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const auto& [member, result] : cases) {
    if (result == 0) {
      ASSERT_GE(::inotify_add_watch(watch, b.path(member).c_str(), IN_OPEN), 0) << member;
    }
  }
  for (const auto& [member, result] : cases) {
    SCOPED_TRACE(member);
    char out[4096];
    EXPECT_EQ(zo_bundle_resolve_member(b.dir().c_str(), member.c_str(), out, sizeof out), result);
    EXPECT_EQ(std::string(out), b.path(member));
  }
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a FIFO, a directory or a device was opened";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

// Each of these names reaches an existing file outside the bundle (or folds onto one
// inside it) when joined to the bundle directory.
TEST(BundleResolve, MemberNamesThatLeaveTheBundleAreRefused) {
  TempDir tmp;
  BundlePlan plan = capiPlan();
  const std::string dir = tmp.file("b");
  writeBundle(plan, dir);
  writeFile(tmp.file("secret"), "outside");
  const std::string self = dir.substr(1);  // the bundle path without its leading "/"
  const std::vector<std::string> names = {
      "",
      "/etc/passwd",
      "../secret",
      "drive/../../secret",
      "drive/../manifest.json",
      "./manifest.json",
      "drive//xs.f32",
      "drive/./xs.f32",
      "drive/",
      "drive\\xs.f32",
      "..",
      ".",
      "/" + self + "/manifest.json",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    char out[4096];
    out[0] = 'x';
    EXPECT_EQ(zo_bundle_resolve_member(dir.c_str(), name.c_str(), out, sizeof out), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_STREQ(zo_last_error(),
                 "zo_bundle_resolve_member: the member name must be a relative path inside the bundle");
  }
}

TEST(PriorRows, RowsAreThePriorFramesAsBinary16Planes) {
  const CapiBundle& b = directorBundle();
  Prior p = openPrior(b.dir(), 0, -5);
  ASSERT_TRUE(p);
  const size_t bytes = 3 * static_cast<size_t>(b.plan.crop) * static_cast<size_t>(b.plan.crop) * 2;
  EXPECT_EQ(zo_prior_row_bytes(p.get()), bytes);
  const std::string backend = zo_prior_backend(p.get());
  EXPECT_FALSE(backend.empty());
  const BundleContent content(b.plan);
  std::vector<uint8_t> row(bytes);
  for (const int si : {0, 3, 1, 1, 2}) {
    SCOPED_TRACE(si);
    ASSERT_EQ(zo_prior_row(p.get(), si, row.data(), row.size()), 1) << zo_last_error();
    EXPECT_STREQ(zo_last_error(), "");
    const std::vector<uint16_t> want = content.priorHalf(si);
    ASSERT_EQ(want.size() * 2, bytes);
    EXPECT_EQ(std::memcmp(row.data(), want.data(), bytes), 0);
  }
  EXPECT_EQ(std::string(zo_prior_backend(p.get())), backend);
}

TEST(PriorRows, RowRefusesAShortBufferAndASourceIndexOutsideTheFrames) {
  const CapiBundle& b = directorBundle();
  Prior p = openPrior(b.dir(), 3, 2);
  ASSERT_TRUE(p);
  const size_t n = zo_prior_row_bytes(p.get());
  std::vector<uint8_t> row(n);
  EXPECT_EQ(zo_prior_row(p.get(), 0, row.data(), n - 1), 0);
  EXPECT_EQ(std::string(zo_last_error()),
            "zo_prior_row: cap " + std::to_string(n - 1) + " < row bytes " + std::to_string(n));
  EXPECT_EQ(zo_prior_row(p.get(), 0, nullptr, n), 0);
  EXPECT_STREQ(zo_last_error(), "zo_prior_row: NULL prior/out");
  for (const int si : {b.plan.nt, -1, 1 << 30}) {
    SCOPED_TRACE(si);
    EXPECT_EQ(zo_prior_row(p.get(), si, row.data(), n), 0);
    EXPECT_STREQ(zo_last_error(), "zo_prior_row: si outside [0, NT)");
  }
  EXPECT_EQ(zo_prior_row(p.get(), b.plan.nt - 1, row.data(), n), 1) << "the handle stays usable";
}

TEST(PriorRows, OpenReportsABundleWithoutAStreamedPrior) {
  BundlePlan plan = capiPlan();
  plan.streamedPrior = false;
  const CapiBundle b(plan);
  EXPECT_EQ(zo_prior_open(b.dir().c_str(), 0, 0), nullptr);
  const std::string error = zo_last_error();
  EXPECT_EQ(error.rfind("zo_prior_open: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::strlen("zo_prior_open: "));
  EXPECT_EQ(zo_prior_open("/nonexistent/bundle", 0, 0), nullptr);
  EXPECT_EQ(std::string(zo_last_error()).rfind("zo_prior_open: ", 0), 0u);
}

// A bundle whose prior video holds `frames` frames of a 64 x 64 crop (24 KiB a
// frame), fragmented so that its header declares no frame count, under a manifest
// that claims `claimedNT` frames.
struct ShortPrior {
  explicit ShortPrior(int frames, int claimedNT, int crop = 64) : b(plan(frames, crop)) {
    fragmentVideo(b.path("P_hevc.mov"));
    setManifestValue(b.dir(), "NT", std::to_string(claimedNT));
  }
  static BundlePlan plan(int frames, int crop) {
    BundlePlan p = capiPlan();
    p.nt = frames;
    p.frames = frames;
    p.crop = crop;
    return p;
  }
  CapiBundle b;
};

// Whether every frame of the prior reads back as the content's, as a text.
std::string readsEveryRow(zo_prior* p, const BundlePlan& plan) {
  const BundleContent content(plan);
  std::vector<uint8_t> row(zo_prior_row_bytes(p));
  for (const int si : {0, plan.nt - 1, 1, 0}) {
    if (zo_prior_row(p, si, row.data(), row.size()) != 1) return zo_last_error();
    const std::vector<uint16_t> want = content.priorHalf(si);
    if (std::memcmp(row.data(), want.data(), row.size()) != 0) return "row " + std::to_string(si) + " differs";
  }
  return "ok";
}

// The cursor's ring holds look-ahead + history + 1 frames: each is bounded by the
// prior's frame count, so a host's huge value costs a loop of frames at most, never
// gigabytes, an overflow or std::bad_alloc.
TEST(PriorRows, LookAheadAndHistoryAreBoundedByThePriorsFrameCount) {
  BundlePlan plan = capiPlan();
  plan.nt = 6;
  plan.crop = 64;
  const CapiBundle b(plan);  // built again in each child
  struct Case {
    int lookAhead, history;
  };
  for (const Case& c : {Case{2, 20000}, Case{2, 1000000}, Case{INT_MAX, INT_MAX}, Case{INT_MAX, 0}, Case{0, INT_MAX}}) {
    SCOPED_TRACE(::testing::Message() << "look-ahead " << c.lookAhead << ", history " << c.history);
    const ChildRun run = inChild([&] {
      Prior p(zo_prior_open(b.dir().c_str(), c.lookAhead, c.history), zo_prior_close);
      return p ? readsEveryRow(p.get(), b.plan) : std::string(zo_last_error());
    });
    EXPECT_EQ(run.text, "ok");
    // The decoder's own buffers take some 7 MiB (75 under ThreadSanitizer); a ring
    // of 20,003 frames alone would take 480 MiB.
    EXPECT_LT(run.peakGrowthKiB, 192 << 10);
  }
}

// A manifest may claim far more frames than the video holds (the fragmented member
// declares no count): the ring such a claim asks for is refused before anything is
// allocated.
TEST(PriorRows, ARingLargerThanACursorMayHoldIsRefused) {
  const ShortPrior s(2, 65536, 128);
  const ChildRun run = inChild([&] {
    Prior p(zo_prior_open(s.b.dir().c_str(), 2, INT_MAX), zo_prior_close);
    return p ? std::string("opened") : std::string(zo_last_error());
  });
  const std::string start = "zo_prior_open: zo_driver: a ring of 65539 frames of 98304 bytes (look-ahead 2, "
                            "history 65536) for hevc444/libavcodec ";
  EXPECT_EQ(run.text.rfind(start, 0), 0u) << run.text;
  EXPECT_NE(run.text.find(" is more than the 4 GiB a cursor may hold — refusing"), std::string::npos) << run.text;
  EXPECT_LT(run.peakGrowthKiB, 192 << 10) << "the ring asked for is 6 GB";
}

// Left open (0 or less), the look-ahead is 2: after row 0 is taken the producer
// decodes two frames ahead, so on a member of 2 frames that claims 3 it meets the
// early end by itself (a look-ahead of 1 would stop after frame 1 and never fail).
TEST(PriorRows, ALookAheadLeftOpenDecodesTwoFramesAhead) {
  const ShortPrior s(2, 3);
  for (const int lookAhead : {0, -5}) {
    SCOPED_TRACE(lookAhead);
    Prior p = openPrior(s.b.dir(), lookAhead, 0);
    ASSERT_TRUE(p);
    std::vector<uint8_t> row(zo_prior_row_bytes(p.get()));
    ASSERT_EQ(zo_prior_row(p.get(), 0, row.data(), row.size()), 1) << zo_last_error();
    // Waits for the producer's state; the deadline only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (zo_prior_row(p.get(), 0, row.data(), row.size()) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string error = zo_last_error();
    EXPECT_EQ(error.rfind("zo_prior_row: zo_driver: hevc444/libavcodec ", 0), 0u) << error;
    EXPECT_NE(error.find(" ended after 2 frames, the manifest says NT=3"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zo::test
