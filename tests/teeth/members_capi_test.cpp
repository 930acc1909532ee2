/*
 * Exercises the C functions that open a teeth bundle, mostly against a bundle written to a
 * temporary directory by TeethBundle from a BundlePlan. Two handles are covered: the carriage,
 * which reports which members are present and declared, and the members handle, which carries the
 * loaded contents. The C++ loader loadZizidavMembers supplies reference values and the reference
 * message for a missing member. Error text goes through caller-owned buffers whose extra byte
 * exposes a write past the capacity. Later tests change the files on disk, with oversized JSON,
 * links out of the bundle and names swapped during an open, and then open the same bundle again.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/name_swapper.h"
#include "support/wqx_writer.h"
#include "teeth/zo_teeth_capi.h"
#include "teeth_fixture.h"
#include "zo/zo_zizidav.h"
#include "zo/zo_zizidav_members.hpp"

namespace {

using zo::test::BundlePlan;
using zo::test::TeethBundle;
using zo::test::teethOnlyPlan;

// A buffer of `cap` bytes filled with 'x', with a guard byte after it.
struct Buffer {
  // One byte more than the capacity handed to the function under test, so bytes[cap] still reads
  // 'x' unless something wrote too far.
  explicit Buffer(int cap) : bytes(static_cast<size_t>(cap) + 1, 'x') {}
  char* data() { return bytes.data(); }
  // Stops at the first NUL. The fill has none, so call this only after a message has been written
  // into the buffer.
  std::string text() const { return std::string(bytes.data()); }
  std::vector<char> bytes;
};

// The slot order matters beyond this test: teethPlan.write is indexed the same way, so write[0]
// drops bank_track and write[3] drops head_config. An index on either side of 0..3 gives null.
TEST(TeethCapi, Slots) {
  EXPECT_EQ(zo_zizidav_slot_count(), 4);
  const char* want[] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(zo_zizidav_slot_key(i), want[i]);
  EXPECT_EQ(zo_zizidav_slot_key(-1), nullptr);
  EXPECT_EQ(zo_zizidav_slot_key(4), nullptr);
}

TEST(TeethCapi, Carriage) {
  EXPECT_EQ(zo_zizidav_carriage_open(nullptr), nullptr);
  BundlePlan plan = teethOnlyPlan();
  // Leaves out the head_config file while the manifest still declares the teeth, which separates
  // "declared" (1) from "complete" (0) below.
  plan.teethPlan.write[3] = false;
  TeethBundle b(plan);
  zo_zizidav_carriage* c = zo_zizidav_carriage_open(b.dir.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zo_zizidav_carriage_complete(c), 0);
  EXPECT_EQ(zo_zizidav_carriage_declared(c), 1);
  EXPECT_EQ(zo_zizidav_carriage_missing_count(c), 1);
  EXPECT_STREQ(zo_zizidav_carriage_missing(c, 0), "head_config");
  EXPECT_EQ(zo_zizidav_carriage_missing(c, 1), nullptr);
  EXPECT_EQ(zo_zizidav_carriage_missing(c, -1), nullptr);
  // "bank" is only a prefix of two slot keys; keys match whole, and an unknown one gives an empty
  // string instead of null.
  EXPECT_STREQ(zo_zizidav_carriage_path(c, "bank"), "");
  // A missing member still has a path, the place in the bundle where it would be.
  EXPECT_EQ(std::string(zo_zizidav_carriage_path(c, "head_config")), b.member("zizidav_head.v1.json"));
  EXPECT_STREQ(zo_zizidav_carriage_path(c, nullptr), "");
  zo_zizidav_carriage_close(c);

  // A bundle that cannot be resolved: a handle that says nothing is usable.
  const std::string container = b.tmp.file("bad.wqx");
  zo::test::WqxWriter().raw("manifest.json", 1u << 20, 10).write(container);
  c = zo_zizidav_carriage_open(container.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zo_zizidav_carriage_complete(c), 0);
  EXPECT_EQ(zo_zizidav_carriage_declared(c), 0);
  // Asserted, not expected, because the loop below indexes the missing list with 0..3 and relies
  // on it matching the slot order.
  ASSERT_EQ(zo_zizidav_carriage_missing_count(c), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(zo_zizidav_carriage_missing(c, i), zo_zizidav_slot_key(i));
    EXPECT_STREQ(zo_zizidav_carriage_path(c, zo_zizidav_slot_key(i)), "");
  }
  zo_zizidav_carriage_close(c);

  EXPECT_EQ(zo_zizidav_carriage_complete(nullptr), 0);
  EXPECT_EQ(zo_zizidav_carriage_declared(nullptr), 0);
  EXPECT_EQ(zo_zizidav_carriage_missing_count(nullptr), 0);
  EXPECT_EQ(zo_zizidav_carriage_missing(nullptr, 0), nullptr);
  EXPECT_STREQ(zo_zizidav_carriage_path(nullptr, "bank_track"), "");
  zo_zizidav_carriage_close(nullptr);
}

TEST(TeethCapi, MembersAccessorsMatchTheLoader) {
  TeethBundle b;
  // The same bundle is read once through the C++ loader and once through the C handle, so each
  // accessor is compared with the field it exposes.
  const zo::ZizidavAttachInputs in = zo::loadZizidavMembers(b.dir);
  Buffer err(64);
  zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), err.data(), 64);
  ASSERT_NE(m, nullptr);
  // Compares all 65 bytes, the 64 of capacity and the guard, because a successful open must leave
  // the caller's buffer alone, without even a terminator.
  EXPECT_EQ(std::string(err.bytes.begin(), err.bytes.end()), std::string(65, 'x')) << "err touched on success";
  EXPECT_EQ(zo_zizidav_members_n_donors(m), 3);
  // Two doubles for each of the 3 donors, hence 6 values behind the pointer; the aperture below
  // has one per donor.
  EXPECT_EQ(std::vector<double>(zo_zizidav_members_cent(m), zo_zizidav_members_cent(m) + 6), in.cent);
  EXPECT_EQ(zo_zizidav_members_c_canon(m)[0], in.c_canon[0]);
  EXPECT_EQ(zo_zizidav_members_c_canon(m)[1], in.c_canon[1]);
  EXPECT_EQ(std::vector<double>(zo_zizidav_members_aperture(m), zo_zizidav_members_aperture(m) + 3), in.aperture);
  const std::array<int32_t, 12> stamp = in.stamp.fields();
  // The stamp is compared as raw memory: 12 values of int32_t, 48 bytes, in the order fields()
  // gives them.
  EXPECT_EQ(0, std::memcmp(zo_zizidav_members_stamp(m), stamp.data(), sizeof stamp));
  ASSERT_EQ(zo_zizidav_members_head_pt_len(m), static_cast<int>(in.head_pt.size()));
  EXPECT_EQ(0, std::memcmp(zo_zizidav_members_head_pt(m), in.head_pt.data(), in.head_pt.size()));
  EXPECT_EQ(zo_zizidav_members_head_json(m), in.head_json);
  EXPECT_EQ(zo_zizidav_members_manifest_json(m), in.manifest_json);
  EXPECT_EQ(zo_zizidav_members_bank_track_path(m), in.bank_track_path);
  EXPECT_STREQ(zo_zizidav_members_bank_container(m), "mp4");
  EXPECT_STREQ(zo_zizidav_members_bank_codec(m), "h264");
  EXPECT_STREQ(zo_zizidav_members_bank_pix_fmt(m), "yuv444p");
  EXPECT_STREQ(zo_zizidav_members_bank_packing(m), "rgb24_frames");
  EXPECT_EQ(zo_zizidav_members_band_w(m), 16);
  EXPECT_EQ(zo_zizidav_members_band_h(m), 10);
  // Donors x width x height x 3 bytes per pixel: 3 * 16 * 10 * 3 = 1440.
  EXPECT_EQ(zo_zizidav_members_band_bytes(m), 3 * 16 * 10 * 3);

  // Track frame i is donor track_order[i] = 2 - i.
  const size_t patch = 16 * 10 * 3;
  std::vector<uint8_t> track(3 * patch), donor(3 * patch, 0);
  // Each 480-byte frame is filled with its own index, so a byte in the output names the track
  // frame it came from. Donor 0 comes from frame 2 and so starts with 2; donor 2 comes from frame
  // 0.
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<uint8_t>(i / patch);
  EXPECT_EQ(zo_zizidav_members_reorder(m, track.data(), donor.data(), err.data(), 64), 0);
  EXPECT_EQ(donor[0], 2);
  EXPECT_EQ(donor[2 * patch], 0);
  // Failure is status 1 plus a message, unlike the open functions, which return null. A null
  // handle gives the same status.
  EXPECT_EQ(zo_zizidav_members_reorder(m, nullptr, donor.data(), err.data(), 64), 1);
  EXPECT_EQ(err.text(), "zo_zizidav_members_reorder: null argument");
  EXPECT_EQ(zo_zizidav_members_reorder(nullptr, track.data(), donor.data(), err.data(), 64), 1);
  zo_zizidav_members_close(m);
}

// Pointers to data come back null and counts come back 0, so a caller's length agrees with its
// pointer. Text accessors differ: they give an empty string, which can be read without a null
// check.
TEST(TeethCapi, NullHandlesGiveNullResults) {
  const zo_zizidav_members* m = nullptr;
  EXPECT_EQ(zo_zizidav_members_n_donors(m), 0);
  EXPECT_EQ(zo_zizidav_members_cent(m), nullptr);
  EXPECT_EQ(zo_zizidav_members_c_canon(m), nullptr);
  EXPECT_EQ(zo_zizidav_members_aperture(m), nullptr);
  EXPECT_EQ(zo_zizidav_members_stamp(m), nullptr);
  EXPECT_EQ(zo_zizidav_members_head_pt(m), nullptr);
  EXPECT_EQ(zo_zizidav_members_head_pt_len(m), 0);
  EXPECT_EQ(zo_zizidav_members_band_bytes(m), 0);
  EXPECT_EQ(zo_zizidav_members_band_w(m), 0);
  EXPECT_EQ(zo_zizidav_members_band_h(m), 0);
  for (const char* t : {zo_zizidav_members_head_json(m), zo_zizidav_members_manifest_json(m),
                        zo_zizidav_members_bank_track_path(m), zo_zizidav_members_bank_container(m),
                        zo_zizidav_members_bank_codec(m), zo_zizidav_members_bank_pix_fmt(m),
                        zo_zizidav_members_bank_packing(m)}) {
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
  }
  zo_zizidav_members_close(nullptr);
}

TEST(TeethCapi, MessagesFillTheBufferToItsExactCapacity) {
  Buffer err(64);
  EXPECT_EQ(zo_zizidav_members_open(nullptr, err.data(), 64), nullptr);
  EXPECT_EQ(err.text(), "zo_zizidav_members_open: null bundle_dir");

  BundlePlan plan = teethOnlyPlan();
  plan.teethPlan.write[0] = false;
  TeethBundle b(plan);
  // The loader's own exception text is the reference; the C function must deliver the same text,
  // cut to fit.
  const std::string full = zo::test::errorOf([&] { zo::loadZizidavMembers(b.dir); });
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left free.
  ASSERT_EQ(full.rfind("missing teeth member(s): bank_track (zizidav_bank.v1.mp4) — carries 3 of 4", 0), 0u) << full;
  const int n = static_cast<int>(full.size());
  struct Case {
    int cap;
    std::string want;
  };
  // For a message of n bytes, capacity n + 1 holds all of it and its terminator, and capacity n
  // loses the last byte. Capacity 10 keeps 9 bytes, "missing t", and capacity 1 holds the
  // terminator alone.
  for (const Case& c : {Case{n + 1, full}, Case{n, full.substr(0, full.size() - 1)}, Case{10, full.substr(0, 9)},
                        Case{1, ""}}) {
    Buffer buf(c.cap);
    EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), buf.data(), c.cap), nullptr);
    // strnlen keeps the scan inside the capacity, so an unterminated result fails the comparison
    // instead of reading on.
    EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(c.cap))), c.want) << c.cap;
    for (size_t i = c.want.size(); i < static_cast<size_t>(c.cap); ++i) EXPECT_EQ(buf.bytes[i], '\0') << c.cap;
    EXPECT_EQ(buf.bytes[static_cast<size_t>(c.cap)], 'x') << c.cap << ": written past the capacity";
  }
  for (int cap : {0, -1}) {
    // With a capacity of 0 or less there is no room even for a terminator, so all 5 bytes must
    // stay 'x'. The buffer has its own size because cap cannot serve as one here.
    Buffer buf(4);
    EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), buf.data(), cap), nullptr);
    EXPECT_EQ(std::string(buf.bytes.begin(), buf.bytes.end()), "xxxxx");
  }
  EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), nullptr, 64), nullptr);
}

// intoErr runs the callable and returns its result, or the given fallback (-1 here) when it
// throws. An exception that is not a std::exception, or whose text is empty, is reported under the
// function name; a non-empty text is passed on without that prefix.
TEST(TeethCapi, ThrowsWithoutAMessageNameTheFunction) {
  Buffer buf(64);
  EXPECT_EQ(zo::zizidav::intoErr("zo_x", buf.data(), 64, -1, []() -> int { throw 5; }), -1);
  EXPECT_EQ(buf.text(), "zo_x: unknown failure");
  EXPECT_EQ(zo::zizidav::intoErr("zo_y", buf.data(), 64, -1, []() -> int { throw std::runtime_error(""); }), -1);
  EXPECT_EQ(buf.text(), "zo_y: unknown failure");
  EXPECT_EQ(zo::zizidav::intoErr("zo_z", buf.data(), 64, -1, []() -> int { throw std::runtime_error("why"); }), -1);
  EXPECT_EQ(buf.text(), "why");
  EXPECT_EQ(zo::zizidav::intoErr("zo_z", buf.data(), 64, -1, [] { return 7; }), 7);
}

TEST(TeethCapi, BandBytesAreCountedIn64Bits) {
  BundlePlan plan = teethOnlyPlan();
  zo::test::TeethPlan& t = plan.teethPlan;
  t.donors = 1024;
  // 1024 * 1000 * 1000 * 3 is 3,072,000,000, above the int32_t limit of 2,147,483,647, so a 32-bit
  // product would not give the expected count.
  t.stamp = {1000, 1000, 0, 0, 1000, 1000, 1, 0, 1000, 0, 1000, 0};  // stored patch 1000 x 1000
  t.write[0] = false;
  // An empty file takes the place of the track. Opening needs the member to be there but does not
  // decode it, so no huge video has to be written.
  plan.extraMembers = {{"zizidav_bank.v1.mp4", ""}};
  TeethBundle b(plan);
  zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), nullptr, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zo_zizidav_members_band_bytes(m), int64_t{1024} * 1000 * 1000 * 3);
  zo_zizidav_members_close(m);
}

// prefix + an array of zeros + suffix, exactly `bytes` long: at the member cap it
// holds two million values in two bytes each.
std::string zerosJson(const std::string& prefix, const std::string& suffix, size_t bytes) {
  std::string text = prefix + "[0";
  // Leaves room for "]" and the suffix. With an empty prefix, suffix "}" and bytes = 9, end is 7:
  // "[0,0,0" reaches 6, one space pads it to 7, and "]}" makes 9. bytes must be at least prefix +
  // suffix + 3, or the unsigned subtraction below wraps.
  const size_t end = bytes - suffix.size() - 1;
  while (text.size() + 2 <= end) text += ",0";
  text.append(end - text.size(), ' ');
  return text + "]" + suffix;
}

// A sidecar or manifest at the 4 MiB member cap made of a two-million-element
// array is refused by the JSON reader's value cap, in memory of a few times its
// size, through the members and the carriage functions. Measured in a child each.
TEST(TeethCapi, AJsonMemberOfMillionsOfValuesIsRefusedInBoundedMemory) {
  constexpr size_t kCap = size_t{4} << 20;
  TeethBundle b;
  const std::vector<uint8_t> wellFormed = zo::test::readFile(b.member("zizidav_bank.v1.json"));
  const std::string sidecar = zerosJson(R"({"format": "zizidav_bank.v1", "aperture": )", "}", kCap);
  ASSERT_EQ(sidecar.size(), kCap);
  zo::test::writeFile(b.member("zizidav_bank.v1.json"), sidecar);
  // The handle exists only in the child, so the outcome travels back as text: "opened" or the
  // error message. Closing a null handle is allowed, and m is only tested, not followed, after the
  // close.
  const auto members = zo::test::inChild([&] {
    char err[512] = {};
    zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), err, sizeof err);
    zo_zizidav_members_close(m);
    return std::string(m ? "opened" : err);
  });
  EXPECT_EQ(members.text, "teeth: zizidav_bank.v1.json is not readable JSON: teeth: JSON holds more than 131072 values");
  EXPECT_GE(members.peakGrowthKiB, 0);
  // 40 << 10 KiB is 40 MiB, ten times the 4 MiB file, before scaling by kShadowFactor.
  EXPECT_LT(members.peakGrowthKiB, (40 << 10) * zo::test::kShadowFactor);

  // The manifest is read by the carriage (which then declares nothing) and by the
  // loader (which refuses it).
  const std::string manifest = zerosJson(R"({"zizidav": {"members": {}}, "other": )", "}", kCap);
  zo::test::writeFile(b.member("manifest.json"), manifest);
  const auto carriage = zo::test::inChild([&] {
    zo_zizidav_carriage* c = zo_zizidav_carriage_open(b.dir.c_str());
    const std::string text = c ? std::to_string(zo_zizidav_carriage_complete(c)) + " complete, " +
                                     std::to_string(zo_zizidav_carriage_declared(c)) + " declared"
                               : "no handle";
    zo_zizidav_carriage_close(c);
    return text;
  });
  // Complete although the sidecar on disk is still the oversized one: the carriage goes by the
  // members being there, not by their contents.
  EXPECT_EQ(carriage.text, "1 complete, 0 declared");
  EXPECT_GE(carriage.peakGrowthKiB, 0);
  EXPECT_LT(carriage.peakGrowthKiB, (40 << 10) * zo::test::kShadowFactor);
  // Puts the good sidecar back so that the manifest is the only thing left for the loader to
  // refuse.
  zo::test::writeFile(b.member("zizidav_bank.v1.json"), wellFormed.data(), wellFormed.size());
  Buffer err(512);
  EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), err.data(), 512), nullptr);
  EXPECT_EQ(zo::test::withDir(err.text(), b.dir),
            "teeth: DIR/manifest.json is not readable JSON: teeth: JSON holds more than 131072 values");
}

// manifest.json follows the members' rule: a link out of the bundle is not read
// (the carriage declares nothing, the members refuse it, meta.json does not stand
// in for it), a link that stays inside is followed.
TEST(TeethCapi, AManifestLinkedFromOutsideTheBundleIsNotRead) {
  TeethBundle b;
  const std::vector<uint8_t> text = zo::test::readFile(b.member("manifest.json"));
  const std::string outside = b.tmp.file("outside.json");
  zo::test::writeFile(outside, text.data(), text.size());
  // A valid copy under the fallback name, so falling back to meta.json would show up as declared =
  // 1 below.
  zo::test::writeFile(b.member("meta.json"), text.data(), text.size());
  ::unlink(b.member("manifest.json").c_str());
  ASSERT_EQ(::symlink(outside.c_str(), b.member("manifest.json").c_str()), 0);

  zo_zizidav_carriage* c = zo_zizidav_carriage_open(b.dir.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zo_zizidav_carriage_declared(c), 0);
  // The four members themselves are untouched, so completeness does not depend on the manifest
  // being readable.
  EXPECT_EQ(zo_zizidav_carriage_complete(c), 1);
  zo_zizidav_carriage_close(c);
  Buffer err(512);
  EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), err.data(), 512), nullptr);
  EXPECT_EQ(zo::test::withDir(err.text(), b.dir),
            "teeth: manifest.json leads out of the bundle directory DIR through a link — refusing to read it");

  ::unlink(b.member("manifest.json").c_str());
  ::mkdir(b.member("inner").c_str(), 0755);
  zo::test::writeFile(b.member("inner/manifest.json"), text.data(), text.size());
  // The target is relative to the bundle directory and contains "..", yet it ends inside. What
  // counts is where the link leads, not how it is spelled.
  ASSERT_EQ(::symlink("inner/../inner/manifest.json", b.member("manifest.json").c_str()), 0);
  c = zo_zizidav_carriage_open(b.dir.c_str());
  EXPECT_EQ(zo_zizidav_carriage_declared(c), 1);
  zo_zizidav_carriage_close(c);
  zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), err.data(), 512);
  ASSERT_NE(m, nullptr) << err.text();
  EXPECT_EQ(std::string(zo_zizidav_members_manifest_json(m)), std::string(text.begin(), text.end()));
  zo_zizidav_members_close(m);
}

// The head weights trade places with a link to a decoy of the same size outside the
// bundle while the host opens the members: the bytes handed over are the member's
// or the open is refused, never the decoy's.
TEST(TeethCapi, AMemberSwappedForALinkOutNeverHandsOverTheBytesOutside) {
  constexpr int kRounds = 2000;
  TeethBundle b;
  const std::string member = b.member("zizidav_head.v1.pt");
  const std::vector<uint8_t> inside = zo::test::readFile(member);
  std::vector<uint8_t> decoy = inside;
  // XOR with a non-zero constant changes every byte and keeps the length, so a size check cannot
  // tell the two files apart but the comparison below can.
  for (uint8_t& v : decoy) v ^= 0x5a;
  zo::test::writeFile(b.tmp.file("decoy.pt"), decoy.data(), decoy.size());
  // The same decoy by absolute and by relative path; the relative form counts on the bundle
  // directory sitting directly in the temporary one.
  for (const std::string& link : {b.tmp.file("decoy.pt"), std::string("../decoy.pt")}) {
    SCOPED_TRACE(link);
    ::unlink(b.member("swap").c_str());
    ASSERT_EQ(::symlink(link.c_str(), b.member("swap").c_str()), 0);
    const zo::test::NameSwapper swapper(member, b.member("swap"));
    for (int i = 0; i < kRounds; ++i) {
      Buffer err(512);
      zo_zizidav_members* m = zo_zizidav_members_open(b.dir.c_str(), err.data(), 512);
      // A refusal is a valid outcome when the open meets the link; only bytes that were handed
      // over are judged.
      if (!m) continue;
      const uint8_t* got = zo_zizidav_members_head_pt(m);
      // Copied before the close, since the pointer belongs to the handle.
      const std::vector<uint8_t> bytes(got, got + zo_zizidav_members_head_pt_len(m));
      zo_zizidav_members_close(m);
      ASSERT_EQ(bytes, inside) << "round " << i;
    }
  }
}

// A member linked from outside is refused from where the link leads: the carriage
// and the members never open the file outside, not even to learn that it is there.
TEST(TeethCapi, AMemberLinkedFromOutsideIsNeverOpened) {
  TeethBundle b;
  const std::string outside = b.tmp.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  for (const char* name : {"zizidav_head.v1.pt", "zizidav_head.v1.json"}) {
    ASSERT_EQ(::rename(b.member(name).c_str(), (outside + "/" + name).c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/" + name).c_str(), b.member(name).c_str()), 0);
  }
  // Non-blocking, so that reading an empty queue returns at once with EAGAIN instead of hanging
  // the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watching the directory also reports opens of the files in it. The watch starts after the files
  // have been moved and linked, so only what the two opens below do is recorded.
  ASSERT_GE(::inotify_add_watch(watch, outside.c_str(), IN_OPEN), 0);
  zo_zizidav_carriage* c = zo_zizidav_carriage_open(b.dir.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(zo_zizidav_carriage_complete(c), 0);
  zo_zizidav_carriage_close(c);
  Buffer err(512);
  EXPECT_EQ(zo_zizidav_members_open(b.dir.c_str(), err.data(), 512), nullptr);
  EXPECT_NE(err.text().find("leads out of the bundle directory"), std::string::npos) << err.text();
  char events[4096];
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "a file outside the bundle was opened";
  // -1 alone could be some other read error; EAGAIN says that the queue was empty.
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
}

}  // namespace
