// The reference bank track decoder: lossless tracks decode to the donor-ordered
// bank byte for byte, and every track that breaks the sidecar's word, or is no MP4
// track at all, is refused with its text.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bank_fixture.h"
#include "teeth/zo_bankdec_ff.h"
#include "support/child_run.h"
#include "teeth_fixture.h"
#include "zo/zo_bankdec.hpp"
#include "zo/zo_moviedec.hpp"
#include "zo/zo_zizidav_members.hpp"

namespace {

using zo::tessera::decodeBankTrack;
using zo::test::BundlePlan;
using zo::test::donorSegment;
using zo::test::donorTrack;
using zo::test::errorOf;
using zo::test::greySegment;
using zo::test::order32;
using zo::test::TeethPlan;
using zo::test::TempDir;
using zo::test::trackBytes;
using Bytes = std::vector<uint8_t>;
namespace bankdec = zo::tessera::bankdec;

Bytes decode(const Bytes& track, const TeethPlan& t, const std::vector<int32_t>& order) {
  return decodeBankTrack(track.data(), static_cast<int64_t>(track.size()), t.donors, zo::test::teethBandH(t),
                         zo::test::teethBandW(t), order);
}

std::string decodeError(const Bytes& track, int n, int h, int w, const std::vector<int32_t>& order,
                        const bankdec::Options& options = {}) {
  return errorOf([&] { bankdec::decodeBankTrack(track.data(), static_cast<int64_t>(track.size()), n, h, w, order, options); });
}

std::string decodeError(const Bytes& track, const TeethPlan& t, const std::vector<int32_t>& order) {
  return decodeError(track, t.donors, zo::test::teethBandH(t), zo::test::teethBandW(t), order);
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }


// The host's road: load the members, read the track they name, decode it with
// their fields. Both lossless layouts give the bank the pass is tested on.
TEST(BankDecoder, MembersTrackDecodesToTheDonorOrderedBank) {
  for (const bool rgb : {false, true}) {
    for (const std::vector<int>& order : {std::vector<int>{}, std::vector<int>{2, 0, 1}}) {
      SCOPED_TRACE(std::string(rgb ? "libx264rgb" : "libx264 yuv444p") + (order.empty() ? ", reversed" : ", [2,0,1]"));
      BundlePlan plan = zo::test::teethOnlyPlan();
      plan.teethPlan.rgbBank = rgb;
      plan.teethPlan.trackOrder = order;
      const zo::test::TeethBundle b(plan);
      const zo::ZizidavAttachInputs in = zo::loadZizidavMembers(b.dir);
      EXPECT_EQ(in.bank_pix_fmt, rgb ? "gbrp" : "yuv444p");
      const Bytes track = zo::test::readFile(in.bank_track_path);
      const Bytes bank = decodeBankTrack(track.data(), static_cast<int64_t>(track.size()), in.n_donors, in.band_h,
                                         in.band_w, in.track_order);
      EXPECT_EQ(bank, zo::test::teethBankBytes(plan.teethPlan));
    }
  }
}

// Frame k of a lossless RGB track lands whole in donor slot trackOrder[k].
TEST(BankDecoder, LosslessRgbFramesLandInTheirDonorSlots) {
  TeethPlan t;
  t.donors = 5;
  t.trackOrder = {3, 0, 4, 1, 2};
  const Bytes bank = decode(donorTrack(t, true, t.donors), t, order32(t));
  const size_t patch = static_cast<size_t>(zo::test::teethBandW(t) * zo::test::teethBandH(t) * 3);
  ASSERT_EQ(bank.size(), patch * 5);
  for (int d = 0; d < t.donors; ++d) {
    const Bytes want = zo::test::teethDonorRgb(t, d);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bank.begin() + static_cast<ptrdiff_t>(d * patch))) << "donor " << d;
  }
  // Neighbouring donors differ, so a misplaced frame could not pass.
  EXPECT_NE(zo::test::teethDonorRgb(t, 0), zo::test::teethDonorRgb(t, 1));
}

TEST(BankDecoder, TracksThatBreakTheSidecarAreRefused) {
  TeethPlan t;  // 3 donors of 16 x 10
  const std::vector<int32_t> order = order32(t);
  const Bytes good = donorTrack(t, false, 3);
  const std::string more =
      "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve";
  TeethPlan tall = t;  // a 64 x 96 track where the stamp gives 96 x 64
  tall.stamp = {256, 256, 64, 64, 128, 96, 2, 0, 96, 0, 64, 0};
  struct Case {
    const char* what;
    Bytes track;
    int n, h, w;
    std::vector<int32_t> order;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no bytes", {}, 3, 10, 16, order, "reference bank track is empty — refusing to serve"},
      {"no height", good, 3, 0, 16, order, "reference bank geometry is not positive — refusing to serve"},
      {"no width", good, 3, 10, -1, order, "reference bank geometry is not positive — refusing to serve"},
      {"no donors", good, 0, 10, 16, {}, "reference bank geometry is not positive — refusing to serve"},
      {"over the cap", good, 1025, 10, 16, std::vector<int32_t>(1025, 0),
       "reference bank n_donors=1025 is over the bank format's cap of 1024 — refusing to serve"},
      {"short order", good, 3, 10, 16, {0, 1},
       "reference bank sidecar track_order has 2 entries, expected 3 — sidecar/track mismatch, refusing to serve"},
      {"order out of range", good, 3, 10, 16, {0, 3, 1}, "reference bank track_order is out of range — refusing to serve"},
      {"negative order", good, 3, 10, 16, {0, -1, 1}, "reference bank track_order is out of range — refusing to serve"},
      {"repeated order", good, 3, 10, 16, {1, 0, 1}, "reference bank track_order is not a permutation — refusing to serve"},
      {"one frame more", donorTrack(t, false, 4), 3, 10, 16, order, more},
      {"one frame more, rgb", donorTrack(t, true, 4), 3, 10, 16, order, more},
      {"one frame fewer", donorTrack(t, false, 2), 3, 10, 16, order,
       "bank track decoded to 2 frames, expected 3 — geometry/N mismatch, refusing to serve"},
      {"transposed", trackBytes({greySegment("libx264", AV_PIX_FMT_YUV444P, 64, 96, 1)}), 1, 64, 96, {0},
       "reference bank track is 64x96, the geometry stamp says 96x64 — geometry mismatch, refusing to serve"},
      {"hevc", trackBytes({greySegment("libx265", AV_PIX_FMT_YUV444P, 16, 16, 3)}), 3, 16, 16, order,
       "reference bank track is coded as hevc, not h264 — refusing to serve"},
      // 32 wide: a height within the same 16 rows the decoder would crop to the container's.
      {"size change", trackBytes({donorSegment(t, false, 0, 2), greySegment("libx264", AV_PIX_FMT_YUV444P, 32, 10, 1)}),
       3, 10, 16, order, "reference bank frame changed size mid-track — refusing to serve"},
      {"format change", trackBytes({donorSegment(t, false, 0, 2), greySegment("libx264", AV_PIX_FMT_YUV420P, 16, 10, 1)}),
       3, 10, 16, order, "reference bank frame changed pixel format mid-track — refusing to serve"},
      {"garbage", Bytes(4096, 'x'), 3, 10, 16, order, "reference bank track is not a readable container — refusing to serve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeError(c.track, c.n, c.h, c.w, c.order), c.text);
  }
  EXPECT_EQ(errorOf([&] { decodeBankTrack(nullptr, 100, 3, 10, 16, order); }),
            "reference bank track is empty — refusing to serve");
}

// The bank grows with the frames the track really yields: a short track that
// claims 1024 donors of the largest patch is refused at the frame count having
// held about one patch, and a whole track of the same patches decodes with memory
// of its own size. Measured in a child process each.
TEST(BankDecoder, MemoryFollowsTheDecodedFrames) {
  constexpr int kW = zo::tessera::bankdec::kMaxPatchSide, kH = 64;
  constexpr int64_t kPatchKiB = int64_t{kW} * kH * 3 / 1024;  // 192 KiB
  const Bytes one = trackBytes({greySegment("libx264", AV_PIX_FMT_YUV444P, kW, kH, 1)});
  std::vector<int32_t> order(1024);
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(order.size() - 1 - i);
  const auto claimed = zo::test::inChild([&] { return decodeError(one, 1024, kH, kW, order); });
  EXPECT_EQ(claimed.text, "bank track decoded to 1 frames, expected 1024 — geometry/N mismatch, refusing to serve");
  // The whole claimed bank is 192 MiB.
  EXPECT_GE(claimed.peakGrowthKiB, 0);
  EXPECT_LT(claimed.peakGrowthKiB, (32 << 10) * zo::test::kShadowFactor);

  constexpr int kFrames = 40;
  const Bytes whole = trackBytes({greySegment("libx264", AV_PIX_FMT_YUV444P, kW, kH, kFrames)});
  std::vector<int32_t> shuffled(kFrames);
  for (int i = 0; i < kFrames; ++i) shuffled[static_cast<size_t>(i)] = (i * 7 + 3) % kFrames;
  const auto control = zo::test::inChild([&] {
    const Bytes bank = decodeBankTrack(whole.data(), static_cast<int64_t>(whole.size()), kFrames, kH, kW, shuffled);
    const bool grey = std::all_of(bank.begin(), bank.end(), [&](uint8_t v) { return v == bank[0]; });
    return std::to_string(bank.size()) + (grey ? " grey" : " mixed");
  });
  EXPECT_EQ(control.text, std::to_string(kFrames * kPatchKiB * 1024) + " grey");
  EXPECT_GE(control.peakGrowthKiB, kFrames * kPatchKiB);
  EXPECT_LT(control.peakGrowthKiB, (3 * kFrames * kPatchKiB + (32 << 10)) * zo::test::kShadowFactor);
}

// A patch wider or taller than the cap is refused before the container is read.
TEST(BankDecoder, PatchesOverTheCapAreRefused) {
  const Bytes track(64, 'x');
  const std::string text = "reference bank patch of 1025x10 is larger than the 1024x1024 a stored patch may be — refusing to serve";
  EXPECT_EQ(decodeError(track, 3, 10, 1025, {0, 1, 2}), text);
  EXPECT_EQ(decodeError(track, 3, 1025, 10, {0, 1, 2}),
            "reference bank patch of 10x1025 is larger than the 1024x1024 a stored patch may be — refusing to serve");
  // At the cap the container is what is refused.
  EXPECT_EQ(decodeError(track, 3, 1024, 1024, {0, 1, 2}),
            "reference bank track is not a readable container — refusing to serve");
}

// A track that switches to 2048 x 2048 after its first donors: the packet that
// carries the larger size is refused before the decoder sees it, so the decode
// costs nothing of that size (a 4:4:4 frame takes 12 MiB, with the decoder's tables
// and references beside it).
TEST(BankDecoder, ATrackThatGrowsMidTrackIsRefusedBeforeItsFramesAreAllocated) {
  const TeethPlan t;
  const std::vector<int32_t> order = order32(t);
  const Bytes good = donorTrack(t, false, 3);
  const Bytes grown =
      trackBytes({donorSegment(t, false, 0, 2), greySegment("libx264", AV_PIX_FMT_YUV444P, 2048, 2048, 1)});
  const auto control = zo::test::inChild([&] { return decodeError(good, t, order); });
  EXPECT_EQ(control.text, "(no exception)");
  const auto run = zo::test::inChild([&] { return decodeError(grown, t, order); });
  EXPECT_EQ(run.text, "reference bank frame changed size mid-track — refusing to serve");
  EXPECT_GE(run.peakGrowthKiB, 0);
  EXPECT_LT(run.peakGrowthKiB, control.peakGrowthKiB + zo::test::kResidentPerReadByte * (4 << 10));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
int64_t vmSizeKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::strtoll(line.c_str() + 7, nullptr, 10);
  return -1;
}

// A bank of real frames that the process cannot hold is the decoder's refusal, not
// an allocation failure of the library's containers.
TEST(BankDecoder, ABankThatDoesNotFitIsARefusal) {
  ZO_SKIP_UNDER_EMULATION("the emulator's own mappings count against the address-space limit");
  constexpr int kW = zo::tessera::bankdec::kMaxPatchSide, kH = 256, kFrames = 48;  // 36 MiB of bank
  const Bytes whole = trackBytes({greySegment("libx264", AV_PIX_FMT_YUV444P, kW, kH, kFrames)});
  std::vector<int32_t> order(kFrames);
  for (int i = 0; i < kFrames; ++i) order[static_cast<size_t>(i)] = i;
  const auto run = zo::test::inChild([&] {
    // Decode the first frames with room to spare, then cap the address space a
    // little above what the process holds: the growing bank cannot fit.
    (void)decodeBankTrack(whole.data(), static_cast<int64_t>(whole.size()), kFrames, kH, kW, order);
    const rlimit cap{static_cast<rlim_t>((vmSizeKiB() + (16 << 10)) * 1024), RLIM_INFINITY};
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) return std::string("setrlimit failed");
    std::string text = decodeError(whole, kFrames, kH, kW, order);
    setrlimit(RLIMIT_AS, &none);
    return text;
  });
  EXPECT_EQ(run.text, "reference bank decode: out of memory — refusing to serve");
}
#endif

// A truncated member is refused, or decodes to the whole bank when only bytes no
// frame needs were lost: with the index at the end the container goes first, with
// it in front the frames do.
TEST(BankDecoder, TruncatedTracksAreRefused) {
  TeethPlan t;
  const std::vector<int32_t> order = order32(t);
  const Bytes bank = zo::test::teethBankBytes(t);
  for (const char* flags : {"", "movflags=+faststart"}) {
    const Bytes whole = donorTrack(t, false, 3, flags);
    ASSERT_EQ(decode(whole, t, order), bank);
    int refusals = 0;
    for (size_t keep = 1; keep < whole.size(); keep += 37) {
      SCOPED_TRACE(std::string(flags) + ", " + std::to_string(keep) + " of " + std::to_string(whole.size()) + " bytes");
      const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
      try {
        EXPECT_EQ(decode(cut, t, order), bank);
      } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.rfind("reference bank ", 0) == 0 || text.rfind("bank track decoded to ", 0) == 0) << text;
        ++refusals;
      }
    }
    EXPECT_GT(refusals, 0);
  }
  // Frames lost from the end of a track whose index comes first.
  const Bytes front = donorTrack(t, false, 3, "movflags=+faststart");
  EXPECT_EQ(decodeError(Bytes(front.begin(), front.end() - 200), t, order).rfind("bank track decoded to ", 0), 0u);
}

// Bytes that name other files are never followed: a playlist under the member's
// name is not a container the decoder reads; with the playlist demuxer allowed, the
// open it asks for is refused. The same playlist does reach the file when FFmpeg
// opens it on its own, so the refusal is what keeps it out.
TEST(BankDecoder, PlaylistsAndNestedOpensAreRefused) {
  TeethPlan t;
  const std::vector<int32_t> order = order32(t);
  TempDir tmp;
  const std::string segment = tmp.file("segment.ts");
  zo::test::encodeSegments(segment, "mpegts", {donorSegment(t, false, 0, 3)});
  const std::string playlistText = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                   "#EXTINF:1.0,\nfile:" + segment + "\n#EXT-X-ENDLIST\n";
  const Bytes playlist = bytesOf(playlistText);
  const std::string unreadable = "reference bank track is not a readable container — refusing to serve";
  EXPECT_EQ(decodeError(playlist, t, order), unreadable);
  const std::string playlistPath = tmp.file("bank.m3u8");
  zo::test::writeFile(playlistPath, playlistText);
  bankdec::Options withPlaylists;
  withPlaylists.formats = std::string(zo::ff::kMp4Family) + ",hls,mpegts";
  withPlaylists.url = playlistPath;
  EXPECT_EQ(decodeError(playlist, 3, 10, 16, order, withPlaylists), unreadable);

  AVFormatContext* open = nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  ASSERT_GE(avformat_open_input(&open, playlistPath.c_str(), nullptr, &opts), 0);
  av_dict_free(&opts);
  EXPECT_GE(avformat_find_stream_info(open, nullptr), 0);
  ASSERT_GE(open->nb_streams, 1u);
  EXPECT_EQ(open->streams[0]->codecpar->width, 16);  // the segment's video, reached through the playlist
  avformat_close_input(&open);
}

// Probing the streams opens no decoder but H.264's: the audio stream's is refused.
TEST(BankDecoder, AudioOnlyContainerHasNoVideoStream) {
  const std::string tool = zo::test::ffmpegTool();
  ASSERT_FALSE(tool.empty()) << "the ffmpeg tool was not found at configure time";
  TempDir tmp;
  const std::string audio = tmp.file("audio.m4a");
  std::string out;
  ASSERT_EQ(zo::test::runCommand(zo::test::shellQuote(tool) +
                                     " -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=440:duration=0.2 "
                                     "-c:a aac " + zo::test::shellQuote(audio) + " 2>&1",
                                 &out),
            0)
      << out;
  zo::test::StderrCapture log;
  EXPECT_EQ(decodeError(zo::test::readFile(audio), 3, 10, 16, {0, 1, 2}),
            "reference bank track has no video stream — refusing to serve");
  EXPECT_NE(log.take().find("Codec (aac) not on whitelist 'h264'"), std::string::npos);
}

TEST(BankDecoder, MemorySourceReadsAndSeeksWithinItsBytes) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  bankdec::MemorySource src{data, 10, 0};
  uint8_t buf[16] = {};
  EXPECT_EQ(bankdec::memRead(&src, buf, 4), 4);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(bankdec::memRead(&src, buf, 16), 6);  // the rest
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(bankdec::memRead(&src, buf, 16), AVERROR_EOF);
  EXPECT_EQ(bankdec::memSeek(&src, 0, AVSEEK_SIZE), 10);
  EXPECT_EQ(src.pos, 10);
  EXPECT_EQ(bankdec::memSeek(&src, 3, SEEK_SET), 3);
  EXPECT_EQ(bankdec::memSeek(&src, -4, SEEK_CUR), -1);  // below 0: refused, position kept
  EXPECT_EQ(src.pos, 3);
  EXPECT_EQ(bankdec::memSeek(&src, 2, SEEK_CUR), 5);
  EXPECT_EQ(bankdec::memSeek(&src, 0, SEEK_END), 10);  // exactly the end is allowed
  EXPECT_EQ(bankdec::memSeek(&src, 1, SEEK_END), -1);
  EXPECT_EQ(bankdec::memSeek(&src, 11, SEEK_SET), -1);
  EXPECT_EQ(bankdec::memSeek(&src, INT64_MAX, SEEK_CUR), -1);  // no wrap into range
  EXPECT_EQ(bankdec::memSeek(&src, 4, SEEK_SET | AVSEEK_FORCE), 4);
  EXPECT_EQ(bankdec::memSeek(&src, 1, 7), 1);  // an unknown mode seeks from the start
  EXPECT_EQ(src.pos, 1);
}

TEST(BankDecoder, BuildTextNamesTheDecoderLibrary) {
  const std::string build = zo::tessera::bankDecoderBuild();
  EXPECT_EQ(build.rfind("libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + ".", 0), 0u) << build;
  EXPECT_EQ(build, zo::movieDecoderBuild());
  EXPECT_NE(build.find(" / "), std::string::npos);
}

}  // namespace
