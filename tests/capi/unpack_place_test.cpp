// How zo_bundle_resolve_handle unpacks a container: beneath descriptors it made
// itself, within what the container's size allows it to make on disk, and once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/zo_text.h"
#include "bundle/zo_expand.h"
#include "bundle/zo_unpack_dir.h"
#include "bundle/zo_wqx.h"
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

// The directories a member lies in are bounded, in depth and in number against the
// container's size, before anything is made.
TEST_F(UnpackPlace, WhatMembersMakeOnDiskIsBoundedByTheContainersSize) {
  auto path = [](size_t depth, const std::string& tag) {
    std::string p;
    for (size_t i = 0; i < depth; ++i) p += tag + "/";
    return p + "f";
  };
  const size_t depth = wqx::kMaxMemberDepth;
  // The container of the report: members of 1,900 directories each.
  WqxWriter deep;
  for (int i = 0; i < 20; ++i) deep.add(path(1900, "x" + std::to_string(i)), "");
  struct Case {
    std::string what;
    WqxWriter w;
    std::string refusal;  // "C" for the container; empty: unpacked
    uint64_t dirs;        // directories made, the work directory included
  };
  std::vector<Case> cases = {
      {"as deep as allowed", WqxWriter().add(path(depth, "x"), "1"), "", depth + 1},
      {"one deeper", WqxWriter().add("a", "1").add(path(depth + 1, "x"), "1"),
       "C: member " + text::escapeControl(path(depth + 1, "x")) + " lies more than " + std::to_string(depth) +
           " directories deep",
       0},
      {"the report's", deep, "C: member " + text::escapeControl(path(1900, "x0")) + " lies more than 16 directories deep", 0},
  };
  // Members one directory each, beside a payload that makes the container larger:
  // 64 directories and one for every 4096 bytes of the container.
  for (const auto& [dirs, pad] : {std::pair<int, size_t>{64, 0}, {65, 0}, {65, 4096}, {67, 3 * 4096}, {68, 3 * 4096}}) {
    WqxWriter w;
    for (int i = 0; i < dirs; ++i) w.add("d" + std::to_string(i) + "/f", "");
    if (pad) w.add("pad", std::string(pad, 'p'));
    const uint64_t size = w.build().size();
    const uint64_t cap = 64 + size / 4096;
    const bool fits = static_cast<uint64_t>(dirs) <= cap;
    cases.push_back({std::to_string(dirs) + " directories in " + std::to_string(size) + " bytes", w,
                     fits ? "" : "C: members make more than the " + std::to_string(cap) + " directories a container of " +
                                     std::to_string(size) + " bytes may make",
                     fits ? static_cast<uint64_t>(dirs) + 1 : 0});
  }
  for (const Case& c : cases) {
    TempDir d;
    const std::string container = d.file("c.wqx");
    c.w.write(container);
    const uint64_t before = unpackdir::directoriesMade();
    const Handle h = resolveHandle(container);
    EXPECT_EQ(unpackdir::directoriesMade() - before, c.dirs) << c.what;
    if (c.refusal.empty()) {
      EXPECT_EQ(h.rc, 1) << c.what << ": " << h.error;
      continue;
    }
    std::string expected = "zo_bundle_resolve_handle: " + c.refusal;
    expected.replace(expected.find("C: "), 1, container);
    EXPECT_EQ(h.error, expected) << c.what;
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{"c.wqx"}) << c.what;
  }
}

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
