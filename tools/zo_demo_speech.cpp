// Speech through an offline stream, as a host renders a clip: the whole sentence
// in one run, every delivered frame into an MP4, a selection with the loudness of
// its audio into a contact sheet, and a progress line while it runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

#include "tools/zo_demo.h"
#include "zo/zo_stream.h"

namespace zo::demo {
namespace {

constexpr int kFps = 25;
constexpr int kSheetFrames = 24;  // at most this many frames on the sheet
constexpr int kSheetColumns = 6;
constexpr int kGaugeHeight = 10;
constexpr int kLogEvery = 50;     // frames between progress lines when not on a terminal

using Stream = std::unique_ptr<zo_stream, decltype(&zo_stream_destroy)>;

// Rewrites one line on a terminal; elsewhere prints a line every kLogEvery frames.
class Progress {
 public:
  explicit Progress(int total) : total_(total), terminal_(isatty(STDOUT_FILENO) == 1) {}
  void update(int done) {
    if (!terminal_ && done % kLogEvery != 0 && done != total_) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::printf("%sstream       %d/%d frames, %.1f frames/s%s", terminal_ ? "\r" : "", done, total_,
                seconds > 0 ? done / seconds : 0.0, terminal_ ? "" : "\n");
    std::fflush(stdout);
  }
  void end() const {
    if (terminal_) std::printf("\n");
  }

 private:
  int total_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What the frame callback writes to; a failure is kept for after the run, since
// nothing may be thrown through the library.
struct Delivery {
  Mp4Writer& video;
  ContactSheet& sheet;
  const std::vector<float>& loudness;
  float loudest;
  int stride;
  Progress progress;
  std::exception_ptr error;
};

void onFrame(void* user, int index, const uint8_t* frame, int, int) {
  Delivery& d = *static_cast<Delivery*>(user);
  if (d.error) return;
  try {
    d.video.write(frame);
    if (index % d.stride == 0 && index / d.stride < kSheetFrames) {
      d.sheet.place(index / d.stride, frame);
      d.sheet.gauge(index / d.stride, d.loudness[static_cast<size_t>(index)] / d.loudest);
    }
    d.progress.update(index + 1);
  } catch (...) {
    d.error = std::current_exception();
  }
}

}  // namespace

void streamSpeech(const SpeechRun& run) {
  const std::vector<float> pcm = readSpeech(run.speech);
  const std::vector<float> loudness = frameLoudness(pcm);
  if (pcm.size() > static_cast<size_t>(INT_MAX)) throw std::runtime_error(run.speech + ": too long for one run");
  const int frames = static_cast<int>(loudness.size());
  std::printf("speech       %s: %zu samples, %.2f s, %d frames\n", run.speech.c_str(), pcm.size(),
              static_cast<double>(pcm.size()) / 16000.0, frames);

  Stream stream(zo_stream_create(run.bundle.c_str(), run.encoder.c_str(), 0, 0, 1.0f), zo_stream_destroy);
  if (!stream) throw std::runtime_error(std::string("zo_stream_create: ") + zo_stream_last_error());
  const int W = zo_stream_width(stream.get()), H = zo_stream_height(stream.get());

  const std::string videoPath = run.out + "/speech.mp4", sheetPath = run.out + "/speech_sheet.png";
  Mp4Writer video(videoPath, W, H, kFps, pcm);
  const int stride = (frames + kSheetFrames - 1) / kSheetFrames;
  ContactSheet sheet(W, H, std::min(frames, kSheetFrames), kSheetColumns, kGaugeHeight);
  const float loudest = std::max(*std::max_element(loudness.begin(), loudness.end()), 1e-6f);
  Delivery delivery{video, sheet, loudness, loudest, std::max(stride, 1), Progress(frames), nullptr};

  const int delivered = zo_stream_run(stream.get(), pcm.data(), static_cast<int>(pcm.size()), onFrame, &delivery);
  delivery.progress.end();
  if (delivery.error) std::rethrow_exception(delivery.error);
  if (delivered < 0) throw std::runtime_error(zo_stream_last_error());
  video.finish();
  sheet.write(sheetPath);
  std::printf("wrote        %s (%d frames of %dx%d, H.264 at %d fps, the speech as AAC sound)\n", videoPath.c_str(),
              video.frames(), W, H, kFps);
  std::printf("wrote        %s (%dx%d: one frame in %d, the loudness of its audio in the bar below it)\n",
              sheetPath.c_str(), sheet.width(), sheet.height(), delivery.stride);
}

}  // namespace zo::demo
