/*
 * Builds saved-head archives, sound or altered, and checks the weights the head loader returns or
 * the exact text with which it refuses. Helpers alter a file at one of three levels: the tensors
 * before writing, the pickle program alone, or the zip members; loadError then turns the outcome
 * into a string that the tables compare. The order of the ten tensors ties these levels together,
 * since tensor i is storage i and member 1 + i. The last three tests turn the check round: Python
 * reads what the writer produced, and they are skipped when there is no fixture interpreter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/head_pt_writer.h"
#include "teeth_fixture.h"
#include "zo/zo_zizidav_head.hpp"
#include "zo/zo_zizidav_members.hpp"

namespace {

using namespace std::string_literals;
using zo::tessera::HeadWeights;
using zo::tessera::loadHeadPt;
using zo::test::blendHeadTensors;
using zo::test::errorOf;
using zo::test::HeadTensor;
using zo::test::kHeadReadForm;
using zo::test::PickleWriter;
using zo::test::ZipWriter;

std::vector<uint8_t> pickleBytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs the loader on a whole file and reduces the outcome to text: the message of the refusal, or
// "(no exception)" when the file loads. The weights are dropped, so a test that cares about values
// calls loadHeadPt itself.
std::string loadError(const std::string& file) {
  return errorOf([&] { loadHeadPt(pickleBytesOf(file)); });
}

// Keeps the members in the order given, which some tests rely on: two programs, or two storages
// with similar names, are told apart by where they stand in the list.
std::string zipOf(std::vector<ZipWriter::Member> members) {
  ZipWriter z;
  for (ZipWriter::Member& x : members) z.add(std::move(x));
  return z.bytes();
}

// The full head's members ([0] data.pkl, [1 + i] storage i, last the version), changed.
std::string withMembers(const std::function<void(std::vector<ZipWriter::Member>&)>& change) {
  // The program is already written when the change runs, so the two can disagree: a storage can be
  // cut short or erased while data.pkl still asks for it. Inserting or erasing a member shifts the
  // indices after it.
  std::vector<ZipWriter::Member> m = zo::test::headPtMembers(blendHeadTensors(true));
  change(m);
  return zipOf(std::move(m));
}

// The full head's storages with `program` as data.pkl.
std::string withProgram(const std::string& program) {
  return withMembers([&](std::vector<ZipWriter::Member>& m) { m[0].data = program; });
}

// Changes the tensors before anything is written, so the program and the storages are both made
// from the changed list and agree with each other. What the loader then refuses is the content of
// the state dictionary, not a damaged archive.
std::string withTensors(const std::function<void(std::vector<HeadTensor>&)>& change) {
  std::vector<HeadTensor> t = blendHeadTensors(true);
  change(t);
  return zo::test::headPtFile(t);
}

void expectValues(const HeadWeights& w, const std::vector<HeadTensor>& t) {
  // The fields must stand in the order of blendHeadTensors, because they are matched by position
  // and not by key. A head without the syn tensors has a shorter list, and the fields beyond its
  // end must come back empty.
  const std::vector<const std::vector<float>*> fields = {&w.cand0_w, &w.cand0_b, &w.cand2_w, &w.cand2_b, &w.cand4_w,
                                                        &w.cand4_b, &w.syn0_w,  &w.syn0_b,  &w.syn2_w,  &w.syn2_b};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < t.size()) EXPECT_EQ(*fields[i], t[i].values) << t[i].key;
    else EXPECT_TRUE(fields[i]->empty()) << i;
  }
}

TEST(HeadPt, ReadsBothVariants) {
  for (const bool full : {true, false}) {
    const std::vector<HeadTensor> t = blendHeadTensors(full, 7);
    const HeadWeights w = loadHeadPt(pickleBytesOf(zo::test::headPtFile(t)));
    // cand.0 has 16 x 7 x 3 x 3 + 16 = 1024 parameters and cand.2 has 16 x 16 x 3 x 3 + 16 = 2320;
    // cand.4 brings the sum to 3489. The syn tensors add the remaining 593 of the full head's
    // 4082.
    EXPECT_EQ(w.params(), full ? 4082 : 3489);
    expectValues(w, t);
  }
  // The bundle fixture's head and configuration load as the pass will load them.
  zo::test::TeethBundle b;
  const zo::ZizidavAttachInputs in = zo::loadZizidavMembers(b.dir);
  EXPECT_EQ(loadHeadPt(in.head_pt).params(), 4082);
  EXPECT_EQ(zo::tessera::ServeConfig::fromHeadMemberJson(in.head_json).K, 3);
}

// A head saved as views (transposed, channels-last, strided slices sharing a
// storage, expanded, size-1 dimensions with any stride) reads as the same head
// saved contiguously, every tensor row-major over its shape, syn tensors too.
TEST(HeadPt, ReadsTensorsSavedAsViews) {
  for (const bool full : {true, false}) {
    for (const zo::test::SavedHeadLayout& l : zo::test::savedHeadLayouts(full, 3)) {
      SCOPED_TRACE(l.name);
      const std::string file = zo::test::headPtFile(l.tensors, l.views);
      // Guards the test itself: if the views left the file unchanged, the loader would be reading
      // the plain contiguous form, and the comparison below would prove nothing about strides.
      ASSERT_NE(file, zo::test::headPtFile(l.tensors));
      expectValues(loadHeadPt(pickleBytesOf(file)), l.tensors);
    }
  }
}

TEST(HeadPt, StateDictionaryRules) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // empty: loads
  };
  // The indices follow the fixed tensor order. Erasing from 7 on keeps syn.0.weight at 6, and that
  // one key makes syn.0.bias, the next in order, the first one missed. Among the members, m[4] is
  // storage 3: its 16 floats take 64 bytes, and 4 fewer leave 60, which hold floats 0 to 14, so
  // the tensor's last float, 15, cannot be read.
  const Case cases[] = {
      {"no STOP: read to the end",
       withProgram(zo::test::stateDictPickle(blendHeadTensors(true)).substr(
           0, zo::test::stateDictPickle(blendHeadTensors(true)).size() - 1)),
       ""},
      {"tensors under other keys are ignored",
       withTensors([](std::vector<HeadTensor>& t) { t.push_back({"extra.weight", {2, 2}, {1, 2, 3, 4}}); }), ""},
      {"one syn key asks for all four",
       withTensors([](std::vector<HeadTensor>& t) { t.erase(t.begin() + 7, t.end()); }),
       "teeth: head .pt lacks 'syn.0.bias'"},
      {"a candidate missing", withTensors([](std::vector<HeadTensor>& t) { t.erase(t.begin() + 2); }),
       "teeth: head .pt lacks 'cand.2.weight'"},
      {"the same key twice", withTensors([](std::vector<HeadTensor>& t) { t.push_back(t[1]); }),
       "teeth: head .pt names 'cand.0.bias' 2 times — ambiguous"},
      {"a 1 x 1 kernel",
       withTensors([](std::vector<HeadTensor>& t) { t[0] = {t[0].key, {16, 7, 1, 1}, std::vector<float>(112)}; }),
       "teeth: head 'cand.0.weight' has shape [16,7,1,1,] — not the BlendHead(16) arch"},
      {"a bias of two dimensions",
       withTensors([](std::vector<HeadTensor>& t) { t[9] = {"syn.2.bias", {1, 1}, {0.5f}}; }),
       "teeth: head 'syn.2.bias' has shape [1,1,] — not the BlendHead(16) arch"},
      {"a storage short by one float",
       withMembers([](std::vector<ZipWriter::Member>& m) { m[4].data.resize(m[4].data.size() - 4); }),
       "teeth: head storage 3 too small: 'cand.2.bias' (sizes [16], strides [1], offset 0) reads float 15 of "
       "archive/data/3, which holds 15 (60 bytes); " + kHeadReadForm},
      {"a storage missing", withMembers([](std::vector<ZipWriter::Member>& m) { m.erase(m.begin() + 6); }),
       "teeth: head storage 5 missing"},
      {"no tensor at all", withProgram(PickleWriter().proto().emptyDict().stop().bytes()),
       "teeth: head .pt state_dict is empty"},
      {"an empty program", withProgram(""), "teeth: head .pt state_dict is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadError(c.file), c.want.empty() ? "(no exception)" : c.want) << c.name;
}

TEST(HeadPt, StorageOffsetsAndExactStorageNames) {
  // cand.0.bias read from storage "1" at an offset of 3 floats.
  std::vector<HeadTensor> t = blendHeadTensors(true);
  PickleWriter w;
  // The program is written step by step because tensor 1 needs an offset of its own. It makes the
  // dictionary by calling OrderedDict with an empty tuple, then sets a mark, so that one SETITEMS
  // can store the key and tensor pairs pushed above it.
  w.proto().global("collections", "OrderedDict").memo().emptyTuple().reduce().memo().mark();
  for (size_t i = 0; i < t.size(); ++i) w.str(t[i].key).memo().tensor(std::to_string(i), t[i].sizes, i == 1 ? 3 : 0);
  const std::string program = w.setitems().stop().bytes();
  // Three filler floats come first, so storage 1 holds 3 + 16 = 19 floats. A reader that ignored
  // the offset would return 9, 9, 9 and the first 13 true values, which the comparison with
  // t[1].values catches.
  std::vector<float> shifted = {9, 9, 9};
  shifted.insert(shifted.end(), t[1].values.begin(), t[1].values.end());
  const auto file = [&](bool withOne) {
    std::vector<ZipWriter::Member> m = zo::test::headPtMembers(t);
    m[0].data = program;
    m[2].data.assign(reinterpret_cast<const char*>(shifted.data()), shifted.size() * 4);
    // "/data/11" listed before "/data/1": a prefix match would take it.
    m.insert(m.begin() + 1, ZipWriter::Member{"archive/data/11", std::string(400, '\x7f')});
    // The insertion moved "archive/data/1" from index 2 to 3. Once it is erased, "archive/data/11"
    // is still there, and its 400 bytes are more than the 76 that the tensor reaches, so a loose
    // name match would load wrong values instead of reporting storage 1 as missing.
    if (!withOne) m.erase(m.begin() + 3);
    return zipOf(std::move(m));
  };
  const HeadWeights h = loadHeadPt(pickleBytesOf(file(true)));
  EXPECT_EQ(h.cand0_b, t[1].values);
  EXPECT_EQ(loadError(file(false)), "teeth: head storage 1 missing");

  // An offset that puts the tensor past its storage.
  PickleWriter far;
  far.proto().emptyDict().mark();
  // The last element of a contiguous 16 x 7 x 3 x 3 tensor lies at 15 x 63 + 6 x 9 + 2 x 3 + 2 =
  // 1007. An offset of 1 moves it to 1008, one past the last float of a storage that holds 1008.
  for (size_t i = 0; i < t.size(); ++i) far.str(t[i].key).tensor(std::to_string(i), t[i].sizes, i == 0 ? 1 : 0);
  const std::string pastItsStorage = "teeth: head storage 0 too small: 'cand.0.weight' (sizes [16,7,3,3], strides "
                                     "[63,9,3,1], offset ";
  EXPECT_EQ(loadError(withProgram(far.setitems().stop().bytes())),
            pastItsStorage + "1) reads float 1008 of archive/data/0, which holds 1008 (4032 bytes); " + kHeadReadForm);
  PickleWriter huge;
  // The offset is the largest signed 32-bit integer, and 2147483647 + 1007 = 2147484654 is beyond
  // that range, so the reach has to be summed in a wider type. The expected text is about this
  // tensor although the other nine keys are missing as well.
  huge.proto().emptyDict().mark().str("cand.0.weight").tensor("0", {16, 7, 3, 3}, 0x7fffffff, "FloatStorage", 1008);
  huge.setitems();
  EXPECT_EQ(loadError(withProgram(huge.bytes())), pastItsStorage + "2147483647) reads float 2147484654 of "
                                                  "archive/data/0, which holds 1008 (4032 bytes); " + kHeadReadForm);
}

TEST(HeadPt, ArchiveRules) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // empty: loads
  };
  const std::string good = zo::test::headPtFile(blendHeadTensors(true));
  // Overwrites bytes in place and keeps the file's length, so the offsets stored elsewhere in the
  // archive stay true and the patched field is the one thing that changes.
  const auto patched = [&](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  const std::string compressed =
      "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess at a compressed member: ";
  // A zip end record without a comment takes 22 bytes and is the last thing in the file.
  const size_t eocd = good.size() - 22;
  // Bytes 16 to 19 of the end record hold the offset of the central directory, low byte first.
  // Three of them are enough below 16 MiB, and a head of 4082 floats stays far under that. The
  // casts through uint8_t keep bytes of 0x80 and above from being sign-extended.
  const size_t central = static_cast<size_t>(static_cast<uint8_t>(good[eocd + 16])) |
                         static_cast<size_t>(static_cast<uint8_t>(good[eocd + 17])) << 8 |
                         static_cast<size_t>(static_cast<uint8_t>(good[eocd + 18])) << 16;
  // The patches aim at fixed fields of the first directory entry: the uncompressed size at 24, the
  // name length at 28 and the local header's offset at 42. The bytes 00 00 00 10, low byte first,
  // read as 268435456, far past the end of this file. They need std::string with a length, since a
  // plain literal would end at its first zero.
  const Case cases[] = {
      {"shorter than a record", "PK\x05\x06", "teeth: head .pt is not a zip"},
      {"no end record", std::string(64, '\0'), "teeth: head .pt has no zip EOCD"},
      {"an empty archive", ZipWriter().bytes(), "teeth: head .pt has no data.pkl"},
      {"directory offset past the end", patched(eocd + 16, std::string("\xff\xff\xff\x00", 4)),
       "teeth: head .pt central directory is malformed"},
      {"directory signature broken", patched(central, "QQ"), "teeth: head .pt central directory is malformed"},
      {"name running past the end", patched(central + 28, "\xff\xff"), "teeth: head .pt central directory is malformed"},
      {"local header past the end", patched(central + 42, std::string("\x00\x00\x00\x10", 4)),
       "teeth: head .pt local header out of range"},
      {"data running past the end", patched(central + 24, std::string("\x00\x00\x00\x10", 4)),
       "teeth: head .pt entry out of range"},
      {"a DEFLATEd member never read",
       withMembers([](std::vector<ZipWriter::Member>& m) { m.back().method = 8; }),
       compressed + "'archive/version' is compressed by method 8 (DEFLATE); " + kHeadReadForm},
      {"any other method", withMembers([](std::vector<ZipWriter::Member>& m) { m[3].method = 99; }),
       compressed + "'archive/data/2' is compressed by method 99; " + kHeadReadForm},
      {"a TorchScript archive's code",
       withMembers([](std::vector<ZipWriter::Member>& m) {
         // The 8 is the compression method. The expected text goes on to name TorchScript here,
         // which it does not for the version member marked with the same method.
         m.insert(m.begin() + 1, ZipWriter::Member{"archive/code/__torch__/head.py", "def forward(self, x):", 8});
       }),
       compressed + "'archive/code/__torch__/head.py' is compressed by method 8 (DEFLATE), as the code of a "
                    "TorchScript archive from torch.jit.save is; " + kHeadReadForm},
      {"uncompressed size 0: the compressed size counts",
       withMembers([](std::vector<ZipWriter::Member>& m) {
         for (ZipWriter::Member& x : m) x.zeroUncompressed = true;
       }),
       ""},
      {"any folder name", withMembers([](std::vector<ZipWriter::Member>& m) {
         // Position 8 is just past "archive/", so "archive/data/3" becomes "my head/data/3".
         for (ZipWriter::Member& x : m) x.name = "my head/" + x.name.substr(8);
       }),
       ""},
      {"a name of exactly /data.pkl", withMembers([](std::vector<ZipWriter::Member>& m) {
         // Position 7 keeps the slash, so "archive/data.pkl" becomes "/data.pkl", with an empty
         // folder name. The next row drops the slash as well, and then the program is not found.
         for (ZipWriter::Member& x : m) x.name = x.name.substr(7);
       }),
       ""},
      {"a bare data.pkl", withMembers([](std::vector<ZipWriter::Member>& m) { m[0].name = "data.pkl"; }),
       "teeth: head .pt has no data.pkl"},
      {"two programs: the later one runs",
       withMembers([](std::vector<ZipWriter::Member>& m) { m.insert(m.begin(), ZipWriter::Member{"a/data.pkl", "I1\n."}); }), ""},
      {"two programs: the later one refused",
       withMembers([](std::vector<ZipWriter::Member>& m) { m.push_back(ZipWriter::Member{"z/data.pkl", "I1\n."}); }),
       "teeth: unsupported pickle opcode 0x49 in head .pt"},
      {"unaligned members", withMembers([](std::vector<ZipWriter::Member>& m) {
         for (ZipWriter::Member& x : m) x.align = 0;
       }),
       ""},
  };
  // The end record is the first signature found going down: a comment after it
  // is passed over, unless the comment holds the signature itself.
  ZipWriter commented;
  for (ZipWriter::Member& x : zo::test::headPtMembers(blendHeadTensors(true))) commented.add(std::move(x));
  EXPECT_EQ(loadError(commented.comment("a comment of 34 bytes after the end").bytes()), "(no exception)");
  // Going down from the end, the scan meets the comment's signature before the true record. Bytes
  // 16 to 19 counted from there are the letters "t of", which read as a directory offset give over
  // 1.7 billion, past the end of the file.
  EXPECT_EQ(loadError(commented.comment("PK\x05\x06 at the start of a longer comment").bytes()), "teeth: head .pt central directory is malformed");
  for (const Case& c : cases) EXPECT_EQ(loadError(c.file), c.want.empty() ? "(no exception)" : c.want) << c.name;

  // Every cut of a valid file is refused with one of the reader's texts.
  for (size_t n = 0; n < good.size(); n += 7) {
    // The end record closes the file, so a cut loses at least part of it; n = 0 is the empty file.
    // rfind with position 0 asks whether the text starts with the prefix, and "(no exception)"
    // does not, so a cut file that loaded would fail here too.
    const std::string e = loadError(good.substr(0, n));
    EXPECT_EQ(e.rfind("teeth: ", 0), 0u) << n << ": " << e;
  }
}

TEST(HeadPt, PickleMachineRefusals) {
  struct Case {
    const char* name;
    std::string program;
    std::string want;
  };
  // A program that runs through without leaving a tensor in a dictionary ends in this text, so in
  // the table below it marks what the pickle machine accepts.
  const std::string empty = "teeth: head .pt state_dict is empty";
  std::string chain = "N";
  // The chain passes 64 levels within its first hundred bytes, long before 8192 values are pushed,
  // so the expected refusal is the one about nesting and not the one about the value cap.
  for (int i = 0; i < 100000; ++i) chain += '\x85';  // TUPLE1 around the top, 100000 deep
  PickleWriter doubling;
  doubling.str("a").put(0);
  // Slot 0 is read twice, paired and stored back, so a round adds one level and doubles the
  // leaves. Sixty rounds stay within the 64 levels and need about 180 pushes, well under the cap;
  // a reader that copied values instead of sharing them could not finish.
  for (int i = 0; i < 60; ++i) doubling.get(0).get(0).tupleN(2).put(0);  // 2^60 leaves, 60 levels
  PickleWriter sparse;
  sparse.none();
  // Storing into slot 1999 makes the slots below it too, and slot 1000, into which nothing was
  // stored, must read as None. The 2000 padding values make the program long enough for that memo
  // number to be accepted, unlike the 6-byte program in the table. Pushes and slots together come
  // to about 4000, below the cap.
  sparse.raw(std::string(2000, 'N')).longPut(1999).longGet(1000).stop();
  // The value cap counts pushes, marks and new memo slots; storing into a slot
  // again is free.
  constexpr int kMaxValues = 8192;
  const std::string capped = "teeth: pickle makes more than 8192 values in head .pt";
  // One value and n new slots count as 1 + n, so slots(8191) lands exactly on the cap of 8192 and
  // slots(8192) is one over it. The numbers rise from 0, so a store opens one new slot at a time.
  const auto slots = [](int n) {
    PickleWriter w;
    w.none();
    for (int i = 0; i < n; ++i) w.longPut(static_cast<uint32_t>(i));
    return w.bytes();
  };
  std::string reput = "N";
  // 16384 stores, twice the cap, still count as one value and one slot. The s suffix keeps the
  // zero byte, at which a plain literal would end.
  for (int i = 0; i < 2 * kMaxValues; ++i) reput += "q\x00"s;
  // In these literals the s suffix keeps zero bytes in the program, and a literal is split where
  // the letter after a hex escape would be read as one more digit. In "NN(st" the mark is set at
  // height 2 and SETITEM then takes both values away, so TUPLE finds the mark above what is left.
  // The row of values and marks pushes 4096 marks and 4097 empty tuples, 8193 in all.
  const Case cases[] = {
      {"INT", PickleWriter().proto().raw("I1\n").bytes(), "teeth: unsupported pickle opcode 0x49 in head .pt"},
      {"SHORT_BINUNICODE", PickleWriter().raw("\x8c\x01" "a").bytes(), "teeth: unsupported pickle opcode 0x8c in head .pt"},
      {"FRAME", PickleWriter().proto(4).raw("\x95").bytes(), "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {"NEWOBJ", PickleWriter().op(0x81).bytes(), "teeth: unsupported pickle opcode 0x81 in head .pt"},
      {"truncated PROTO", "\x80", "teeth: pickle truncated"},
      {"truncated BININT", "J\x01\x02", "teeth: pickle truncated"},
      {"truncated BININT2", "M\x01", "teeth: pickle truncated"},
      {"BINUNICODE longer than the program", "X\x05\x00\x00\x00" "ab"s, "teeth: pickle truncated"},
      {"BINUNICODE of 4 GiB", "X\xff\xff\xff\xff", "teeth: pickle truncated"},
      {"BINPUT without its number", "Nq", "teeth: pickle truncated"},
      {"LONG_BINGET cut", "j\x00\x00"s, "teeth: pickle truncated"},
      {"BINGET of an empty memo", "h\x00"s, "teeth: pickle BINGET out of range"},
      {"BINGET past the memo", "Nq\x00h\x01"s, "teeth: pickle BINGET out of range"},
      {"BINPUT on an empty stack stores nothing", "q\x00h\x00"s, "teeth: pickle BINGET out of range"},
      {"LONG_BINGET past the memo", "Nr\x02\x00\x00\x00j\x03\x00\x00\x00"s, "teeth: pickle LONG_BINGET out of range"},
      {"memo number of 4 billion", "Nr\xff\xff\xff\xff",
       "teeth: pickle memo number 4294967295 lies beyond what a program of 6 bytes can fill in head .pt"},
      {"sparse memo slots read as None", sparse.bytes(), empty},
      {"shared values double without copies", doubling.stop().bytes(), empty},
      {"as many values as the cap", std::string(kMaxValues, 'N'), empty},
      {"one value more", std::string(kMaxValues + 1, 'N'), capped},
      {"values and marks", std::string(kMaxValues / 2, '(') + std::string(kMaxValues / 2 + 1, ')'), capped},
      {"memo slots", slots(kMaxValues - 1), empty},
      {"one memo slot more", slots(kMaxValues), capped},
      {"a slot stored into again", reput, empty},
      {"a chain of one-tuples", chain, "teeth: pickle nests values deeper than 64 levels in head .pt"},
      {"persistent id of four items",
       PickleWriter().mark().str("storage").global("torch", "FloatStorage").str("0").str("cpu").tuple().persid().bytes(),
       "teeth: unexpected persistent id in head .pt"},
      {"persistent id of another kind",
       PickleWriter().mark().str("blob").global("torch", "FloatStorage").str("0").str("cpu").integer(1).tuple().persid().bytes(),
       "teeth: unexpected persistent id in head .pt"},
      {"persistent id that is no tuple", PickleWriter().str("storage").persid().bytes(),
       "teeth: unexpected persistent id in head .pt"},
      {"half storage", PickleWriter().str("k").tensor("0", {16}, 0, "HalfStorage").bytes(),
       "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage — refusing to reinterpret it: found "
       "storage '0' of 16 elements of the tensor under key 'k'; " + kHeadReadForm},
      {"rebuild with three arguments",
       PickleWriter().global("torch._utils", "_rebuild_tensor_v2").mark().str("x").integer(0).intTuple({16}).tuple().reduce().bytes(),
       "teeth: malformed _rebuild_tensor_v2"},
      {"rebuild over a text instead of a storage",
       PickleWriter().global("torch._utils", "_rebuild_tensor_v2").mark().str("0").integer(0).intTuple({16}).emptyTuple().tuple().reduce().bytes(),
       "teeth: malformed _rebuild_tensor_v2"},
      {"negative storage offset",
       PickleWriter().str("cand.0.bias").tensor("0", {16}, -1).setitem().bytes(),
       "teeth: head .pt tensor has a negative storage offset"},
      {"a callable it does not model", PickleWriter().global("os", "system").str("id").tupleN(1).reduce().bytes(),
       "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"a name that is only looked up", PickleWriter().global("os", "system").stop().bytes(), empty},
      {"GLOBAL cut at the end of the program", "cos\nsys", empty},
      {"REDUCE on one value", PickleWriter().global("collections", "OrderedDict").reduce().bytes(),
       "teeth: pickle REDUCE finds an empty stack in head .pt"},
      {"BINPERSID on nothing", "Q", "teeth: pickle BINPERSID finds an empty stack in head .pt"},
      {"SETITEM on one value", "Ns", "teeth: pickle SETITEM finds an empty stack in head .pt"},
      {"TUPLE2 on one value", "N\x86", "teeth: pickle TUPLE2 finds fewer than 2 values in head .pt"},
      {"TUPLE3 on nothing", "\x87", "teeth: pickle TUPLE3 finds fewer than 3 values in head .pt"},
      {"TUPLE without MARK", "Nt", "teeth: pickle TUPLE has no MARK in head .pt"},
      {"SETITEMS without MARK", "NNu", "teeth: pickle SETITEMS has no MARK in head .pt"},
      {"MARK above the stack", "NN(st", "teeth: pickle TUPLE finds its MARK above the stack in head .pt"},
      {"SETITEMS with an odd value out", "}(N\x88N" "u.", empty},
      {"SETITEMS pairs from the bottom: a text left over after (text, tensor)",
       PickleWriter().proto().emptyDict().mark().str("cand.0.bias").tensor("1", {16}).str("left over").setitems()
           .bytes(),
       "teeth: head .pt lacks 'cand.0.weight'"},
  };
  for (const Case& c : cases) {
    const std::string got = loadError(withProgram(c.program));
    EXPECT_EQ(got, c.want.empty() ? empty : c.want) << c.name;
  }
}

// A file saved in a form the reader does not take is refused with what was found,
// for which key, and the form it takes: integers of 2^31 or more (LONG1) in a
// tensor's storage id, offset, sizes or strides, and a tensor of another type.
TEST(HeadPt, RefusalsSayWhatWasFoundUnderWhichKey) {
  // Wraps what the callback pushes in one dictionary. SETITEMS pairs the values above the mark, so
  // the callback has to push a key and then its tensor, unless the row expects a refusal before
  // SETITEMS is reached.
  const auto program = [](const std::function<void(PickleWriter&)>& tensors) {
    PickleWriter w;
    w.proto().emptyDict().mark();
    tensors(w);
    return w.setitems().stop().bytes();
  };
  const auto one = [&](const char* key, const std::vector<int64_t>& sizes, int64_t offset, int64_t numel,
                       const std::vector<int64_t>& strides = {}) {
    return program([&](PickleWriter& w) { w.str(key).tensor("1", sizes, offset, "FloatStorage", numel, strides); });
  };
  const std::string long1 = "teeth: unsupported pickle opcode 0x8a in head .pt: found LONG1";
  // A tensor whose offset is 2^32, after what `below` pushes in place of its key.
  const auto keyed = [&](const std::function<void(PickleWriter&)>& below) {
    // The callback leaves nothing, or something other than a text, where the key would be.
    // SETITEMS does not get to pair it, because the LONG1 of the offset stops the program first.
    return program([&](PickleWriter& w) {
      below(w);
      w.tensor("1", {16}, int64_t{1} << 32, "FloatStorage", 16);
    });
  };
  const std::string noKey =
      long1 + ", the integer 4294967296 in 5 bytes, as the storage offset in a tensor without a key";
  const std::string other = "teeth: head .pt storage is torch LongStorage, not torch FloatStorage — refusing to "
                            "reinterpret it: found storage ";
  // The whole head with one int64 tensor more, under a key the head does not use.
  const std::vector<HeadTensor> head = blendHeadTensors(true);
  // The head uses storages 0 to 9, and the archive has no member for storage 10. The refusal names
  // the storage's type and not a missing member, so it has to come before the storages are looked
  // up. A float tensor under an unused key is ignored instead, as the state dictionary test shows.
  const std::string withIndex = program([&](PickleWriter& w) {
    for (size_t i = 0; i < head.size(); ++i) w.str(head[i].key).tensor(std::to_string(i), head[i].sizes);
    w.str("extra.index").tensor("10", {4}, 0, "LongStorage");
  });
  // LONG1 is a length byte and then a two's complement number, low byte first. 2^31 needs a fifth
  // byte because the top bit of four would read as a minus sign, and 2^40 needs six. Nine bytes do
  // not fit 64 bits, so that text gives the width and leaves out the value; a number cut short is
  // treated the same way.
  const struct {
    const char* name;
    std::string program;
    std::string want;
  } cases[] = {
      {"a storage offset of 2^32", one("cand.0.bias", {16}, int64_t{1} << 32, 16),
       long1 + ", the integer 4294967296 in 5 bytes, as the storage offset of the tensor under key 'cand.0.bias'"},
      {"a stride of 2^32, four dimensions", one("cand.0.weight", {16, 7, 3, 3}, 0, 1008, {int64_t{1} << 32, 9, 3, 1}),
       long1 + ", the integer 4294967296 in 5 bytes, as a stride of the tensor under key 'cand.0.weight'"},
      {"a stride of 2^31, one dimension", one("cand.0.bias", {16}, 0, 16, {int64_t{1} << 31}),
       long1 + ", the integer 2147483648 in 5 bytes, as a stride of the tensor under key 'cand.0.bias'"},
      {"a size of 2^40", one("cand.4.bias", {int64_t{1} << 40}, 0, 1, {1}),
       long1 + ", the integer 1099511627776 in 6 bytes, as a size of the tensor under key 'cand.4.bias'"},
      {"a storage of 2^32 elements", one("cand.0.bias", {16}, 0, int64_t{1} << 32),
       long1 + ", the integer 4294967296 in 5 bytes, in the storage id of the tensor under key 'cand.0.bias'"},
      {"an offset below -2^31", one("cand.0.bias", {16}, -(int64_t{1} << 31) - 1, 16),
       long1 + ", the integer -2147483649 in 5 bytes, as the storage offset of the tensor under key 'cand.0.bias'"},
      {"the widest", one("cand.0.bias", {16}, INT64_MAX, 16),
       long1 + ", the integer 9223372036854775807 in 8 bytes, as the storage offset of the tensor under key "
               "'cand.0.bias'"},
      {"outside any tensor", PickleWriter().proto().integer(int64_t{1} << 40).stop().bytes(),
       long1 + ", the integer 1099511627776 in 6 bytes, outside any tensor"},
      {"a tensor without a key", PickleWriter().tensor("0", {16}, int64_t{1} << 32, "FloatStorage", 16).bytes(),
       long1 + ", the integer 4294967296 in 5 bytes, as the storage offset in a tensor without a key"},
      // What lies below a tensor's callable and is not a text is no key.
      {"the dictionary below, no key", keyed([](PickleWriter&) {}), noKey},
      {"a key that is a number", keyed([](PickleWriter& w) { w.integer(7); }), noKey},
      {"a key that is a name", keyed([](PickleWriter& w) { w.global("builtins", "str"); }), noKey},
      // Sizes and strides of up to three are pushed bare: the values before the
      // LONG1 are no tuples, so they do not move it on to the next argument.
      {"the second of two sizes", one("cand.0.bias", {16, int64_t{1} << 40}, 0, 16, {1, 1}),
       long1 + ", the integer 1099511627776 in 6 bytes, as a size of the tensor under key 'cand.0.bias'"},
      {"the third of three sizes", one("cand.0.bias", {1, 1, int64_t{1} << 40}, 0, 16, {1, 1, 1}),
       long1 + ", the integer 1099511627776 in 6 bytes, as a size of the tensor under key 'cand.0.bias'"},
      {"the second of two strides", one("cand.0.bias", {4, 4}, 0, 16, {1, int64_t{1} << 31}),
       long1 + ", the integer 2147483648 in 5 bytes, as a stride of the tensor under key 'cand.0.bias'"},
      {"cut short", "\x8a\x05\x00\x00"s, long1 + " of 5 bytes outside any tensor"},
      {"cut short by its last byte", "\x8a\x05\x00\x00\x00\x00"s, long1 + " of 5 bytes outside any tensor"},
      {"whole at the program's end", "\x8a\x05\x00\x00\x00\x00\x01"s,
       long1 + ", the integer 4294967296 in 5 bytes, outside any tensor"},
      {"without its byte count", "\x8a"s, long1 + " outside any tensor"},
      {"wider than 64 bits", "\x8a\x09"s + std::string(9, '\x01'), long1 + " of 9 bytes outside any tensor"},
      {"an int64 tensor beside the head", withIndex,
       other + "'10' of 4 elements of the tensor under key 'extra.index'"},
      {"an int64 tensor without a key", PickleWriter().tensor("0", {16}, 0, "LongStorage").bytes(),
       other + "'0' of 16 elements in a tensor without a key"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(withProgram(c.program)), c.want + "; " + kHeadReadForm) << c.name;
}

// The writer's integers are those Python's pickler writes (protocol 2), LONG1 included.
TEST(HeadPt, WriterIntegersArePythonsPickle) {
  if (zo::test::fixturePython().empty()) GTEST_SKIP() << "no fixture python";
  std::vector<std::string> args;
  // The values lie on both sides of the points where the encoding changes: one byte up to 255, two
  // up to 65535, four signed bytes up to the int32 limits, then LONG1. 2^39 - 1 and -2^39 are the
  // ends of what five bytes hold, where a needless sixth byte would show.
  for (const int64_t v : {int64_t{0}, int64_t{255}, int64_t{256}, int64_t{65535}, int64_t{65536}, int64_t{-1},
                          int64_t{INT32_MAX}, int64_t{INT32_MIN}, int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1,
                          int64_t{1} << 40, -(int64_t{1} << 40), int64_t{0x7fffffffff}, -(int64_t{0x8000000000}),
                          INT64_MAX, INT64_MIN}) {
    const std::string bytes = PickleWriter().integer(v).bytes();
    std::string hex;
    for (const unsigned char b : bytes) {
      hex += "0123456789abcdef"[b >> 4];
      hex += "0123456789abcdef"[b & 15];
    }
    // 255 is passed as "255:4bff". The script cuts the two bytes of PROTO from the front of
    // Python's pickle and STOP from its end, because the writer was asked for the bare integer.
    args.push_back(std::to_string(v) + ":" + hex);
  }
  EXPECT_TRUE(zo::test::runPython(R"(
import pickle, sys
for arg in sys.argv[1:]:
    value, hex = arg.split(":")
    assert pickle.dumps(int(value), protocol=2)[2:-1].hex() == hex, arg
)",
                                  args));
}

// Python's own zipfile and pickle reading a head file, torch's two constructors
// stood in for: load(path) gives the archive and the state dictionary, each
// tensor as (persistent id, offset, size, stride).
const char kPythonHeadLoader[] = R"(
import collections, io, pickle, struct, sys, zipfile
class FloatStorage: pass
class U(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) == ("torch._utils", "_rebuild_tensor_v2"):
            return lambda storage, offset, size, stride, grad, hooks: (storage, offset, size, stride)
        if (module, name) == ("torch", "FloatStorage"):
            return FloatStorage
        if (module, name) == ("collections", "OrderedDict"):
            return collections.OrderedDict
        raise pickle.UnpicklingError(module + "." + name)
    def persistent_load(self, pid):
        assert pid[0] == "storage" and pid[1] is FloatStorage and pid[3] == "cpu", pid
        return pid
def load(path):
    z = zipfile.ZipFile(path)
    assert z.testzip() is None
    return z, U(io.BytesIO(z.read("archive/data.pkl"))).load()
)";

// The writer's files are what Python's own zipfile and pickle read as a saved
// state dictionary: the fixtures follow the real format, not only this reader.
TEST(HeadPt, FixtureReadsBackInPython) {
  if (zo::test::fixturePython().empty()) GTEST_SKIP() << "no fixture python";
  zo::test::TempDir t;
  const std::string path = t.file("head.pt");
  zo::test::writeFile(path, zo::test::headPtFile(blendHeadTensors(true)));
  // The row-major strides of cand.2.weight are 16 x 3 x 3 = 144, 3 x 3 = 9, 3 and 1. The loop over
  // the entries works out where the data begins: 30 bytes of fixed local header, then the name and
  // the extra field, whose lengths stand at bytes 26 and 28. That position must be a multiple of
  // 64.
  const std::string script = std::string(kPythonHeadLoader) + R"(
z, sd = load(sys.argv[1])
assert list(sd.keys())[0] == "cand.0.weight" and len(sd) == 10, list(sd.keys())
storage, offset, size, stride = sd["cand.2.weight"]
assert size == (16, 16, 3, 3) and stride == (144, 9, 3, 1) and offset == 0, (size, stride)
data = z.read("archive/data/" + storage[2])
assert len(data) == storage[4] * 4
assert sd._metadata[""] == {"version": 1}, sd._metadata
raw = open(sys.argv[1], "rb").read()
for info in z.infolist():
    assert info.compress_type == 0
    n, e = struct.unpack_from("<HH", raw, info.header_offset + 26)
    assert (info.header_offset + 30 + n + e) % 64 == 0, info
)";
  EXPECT_TRUE(zo::test::runPython(script, {path}));
}

// Each view layout, read the way torch rebuilds a tensor (element at offset +
// sum(index x stride) of its storage), holds the head's values row-major; each
// storage is saved whole under the number it was first met with.
TEST(HeadPt, ViewFixturesReadBackInPython) {
  if (zo::test::fixturePython().empty()) GTEST_SKIP() << "no fixture python";
  zo::test::TempDir t;
  std::vector<std::string> args;
  for (const zo::test::SavedHeadLayout& l : zo::test::savedHeadLayouts(true)) {
    // A layout adds two arguments, so the count before them names the files 0, 2, 4 and so on,
    // without a clash in the shared folder.
    const std::string n = std::to_string(args.size());
    zo::test::writeFile(t.file(n + ".pt"), zo::test::headPtFile(l.tensors, l.views));
    std::vector<float> values;
    // Joins the tensors in list order, and the script walks the dictionary in its saved order
    // without comparing keys, so the two orders have to agree. The floats are written in the
    // machine's own byte order and unpacked as little-endian, so the test needs a little-endian
    // host.
    for (const HeadTensor& h : l.tensors) values.insert(values.end(), h.values.begin(), h.values.end());
    zo::test::writeFile(t.file(n + ".f32"), values.data(), values.size() * sizeof(float));
    args.push_back(t.file(n + ".pt"));
    args.push_back(t.file(n + ".f32"));
  }
  // The script turns a running number k into an index with the last dimension fastest, taking the
  // remainder by each size from the back: for size (2, 3), k = 5 gives 5 % 3 = 2 and then 1, so
  // index (1, 2), which lies at offset + 1 x the first stride + 2 x the second. The slices from 1
  // and from 2 take apart the pairs of paths in the order they were pushed above.
  const std::string script = std::string(kPythonHeadLoader) + R"(
for path, want in zip(sys.argv[1::2], sys.argv[2::2]):
    z, sd = load(path)
    raw = open(want, "rb").read()
    expected = struct.unpack("<%df" % (len(raw) // 4), raw)
    got, keys = [], []
    for key, (storage, offset, size, stride) in sd.items():
        data = z.read("archive/data/" + storage[2])
        assert len(data) == storage[4] * 4, (path, key)
        if storage[2] not in keys:
            keys.append(storage[2])
        count = 1
        for n in size:
            count *= n
        for k in range(count):
            at, rest = offset, k
            for n, step in reversed(list(zip(size, stride))):
                at += (rest % n) * step
                rest //= n
            got.append(struct.unpack_from("<f", data, at * 4)[0])
    assert keys == [str(i) for i in range(len(keys))], (path, keys)
    assert tuple(got) == expected, path
)";
  EXPECT_TRUE(zo::test::runPython(script, args));
}

}  // namespace
