// How zo_bundle_resolve_handle unpacks a container: beneath descriptors it made
// itself, and once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bundle/zo_expand.h"
#include "bundle/zo_unpack_dir.h"
#include "capi/unpack_fixture.h"
#include "support/fixture.h"
#include "support/wqx_writer.h"

namespace zo::test {
namespace {

using unpackdir::Step;

class UnpackPlace : public ::testing::Test {
 protected:
  TempDir t;
  ScopedEnv noRoot{"ZO_WQX_UNWRAP_ROOT", nullptr};
};

// An honest container is unpacked once, and every later resolve reuses the same
// directory without writing.
TEST_F(UnpackPlace, AnHonestContainerIsUnpackedOnceAndReused) {
  const std::string spool = t.file("spool");
  ASSERT_EQ(::mkdir(spool.c_str(), 0755), 0);
  std::vector<std::string> containers = {spool + "/avatar.wqx"};
  for (const std::string& container : containers) {
    WqxWriter().add("manifest.json", "{}").add("drive/xs.f32", "1234").write(container);
    StderrCapture first;
    const Handle once = resolveHandle(container);
    ASSERT_EQ(once.rc, 1) << once.error;
    EXPECT_EQ(first.take(), "[zo] unwrapped " + container + " -> " + once.dir + "\n");
    EXPECT_EQ(slurp(once.dir + "/drive/xs.f32"), "1234");
    const uint64_t dirs = unpackdir::directoriesMade();
    struct stat made {};
    ASSERT_EQ(::stat(once.dir.c_str(), &made), 0);
    for (int i = 0; i < 3; ++i) {
      StderrCapture again;
      const Handle h = resolveHandle(container);
      EXPECT_EQ(h.rc, 1);
      EXPECT_EQ(h.dir, once.dir);
      EXPECT_EQ(again.take(), "") << container;
    }
    EXPECT_EQ(unpackdir::directoriesMade(), dirs);
    // The held directory is the one the unpack made and the path names.
    const file::Root root = resolveBundleRoot(container);
    struct stat held {};
    ASSERT_TRUE(root.fd.ok());
    ASSERT_EQ(::fstat(root.fd.get(), &held), 0);
    EXPECT_TRUE(unpackdir::sameFile(held, made));
    EXPECT_EQ(root.path, once.dir);
  }
}

// The container is read through the descriptor whose status the marker records: one
// put in its place while the unpack runs is neither read nor described.
TEST_F(UnpackPlace, TheMarkerDescribesTheContainerThatWasRead) {
  const std::string container = t.file("avatar.wqx");
  WqxWriter().add("m", "first").write(container);
  WqxWriter().add("m", "second").write(t.file("next.wqx"));
  struct stat first {};
  ASSERT_EQ(::stat(container.c_str(), &first), 0);
  bool swapped = false;
  const ScopedGate gate([&](Step step, const std::string&) {
    if (step != Step::workDirMade || swapped) return;
    swapped = true;
    ASSERT_EQ(::rename(t.file("next.wqx").c_str(), container.c_str()), 0);
  });
  const Handle h = resolveHandle(container);
  ASSERT_EQ(h.rc, 1) << h.error;
  EXPECT_TRUE(swapped);
  EXPECT_EQ(slurp(h.dir + "/m"), "first");
  const std::string marker = slurp(h.dir + ".wqx_unwrapped");
  EXPECT_EQ(marker.substr(marker.rfind(' ') + 1), std::to_string(first.st_ino));
  // The container now at the path is another: unpacked again.
  EXPECT_EQ(slurp(resolveHandle(container).dir + "/m"), "second");
}

// Someone who can rename names where the host unpacks (the host's own account,
// here) moves a directory the unpack works in for a link to the victim, at the step
// where it does: the unpack writes into the directory it made, or stops, and the
// victim keeps its files and its mode.
TEST_F(UnpackPlace, ADirectoryMovedForALinkMidUnpackLeadsNothingOutside) {
  const std::string root = t.file("unpacked");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const ScopedEnv unwrapRoot("ZO_WQX_UNWRAP_ROOT", root.c_str());
  const std::string dest = root + "/avatar.zobundle";
  struct Case {
    const char* what;
    Step step;
    const char* at;   // the member written, at memberWritten
    bool earlier;     // an earlier unpack is at the destination
    const char* moved;  // beneath the root: what is moved for a link ("" the work directory)
    std::string refusal;
  } cases[] = {
      {"the work directory", Step::workDirMade, "", false, "", "its work directory was moved meanwhile"},
      {"a member's directory", Step::memberWritten, "sub/a", false, "/sub", ""},
      {"the destination", Step::workDirMade, "", true, "DEST", "it was replaced meanwhile"},
  };
  for (const Case& c : cases) {
    TempDir v;
    const Victim victim(v.file("victim"));
    const std::string container = t.file("avatar.wqx");
    WqxWriter().add("sub/a", "a").add("sub/b", "b").add("top", "t").write(container);
    if (c.earlier) {
      ASSERT_EQ(resolveHandle(container).rc, 1);
    }
    setMtime(container, 1000);
    std::string work;
    bool acted = false;
    const ScopedGate gate([&](Step step, const std::string& name) {
      if (step == Step::workDirMade) work = root + "/" + name;
      if (acted || step != c.step || (step == Step::memberWritten && name != c.at)) return;
      acted = true;
      const std::string what = std::string(c.moved) == "DEST" ? dest : work + c.moved;
      ASSERT_EQ(::rename(what.c_str(), (what + ".moved").c_str()), 0);
      ASSERT_EQ(::symlink(victim.path().c_str(), what.c_str()), 0);
    });
    const Handle h = resolveHandle(container);
    EXPECT_TRUE(acted) << c.what;
    EXPECT_TRUE(victim.intact()) << c.what << ": " << victim.state();
    if (c.refusal.empty()) {
      EXPECT_EQ(h.rc, 1) << c.what << ": " << h.error;
      EXPECT_EQ(slurp(dest + "/sub.moved/b"), "b") << c.what << ": written into the directory the unpack made";
    } else {
      EXPECT_EQ(h.error, "zo_bundle_resolve_handle: cannot create unwrap dir " + dest + ": " + c.refusal) << c.what;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace zo::test
