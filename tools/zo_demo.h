// The demo's parts: what the library sees on this machine, the idle loop as a host
// reads it from a bundle, the synthetic motion that drives its keypoints, the speech
// it streams, and the images and video it writes. The demo reaches the library
// through libzo_core.so alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zo::demo {

// Prints the inference runtime, the video libraries, the kernels' instruction sets
// and the pool size; false when the runtime does not serve the interface version.
bool printPlatform();

// One frame to render: its source frame and its source and driven keypoints.
struct MotionFrame {
  int si = 0;
  std::array<float, 63> xs{};
  std::array<float, 63> xd{};
};

// The bundle's idle loop of `frames` frames, read from its members drive/si.i32,
// drive/xs.f32 and drive/xd.f32 as zo_bundle_resolve_member names them. Throws
// std::runtime_error.
std::vector<MotionFrame> readIdleLoop(const std::string& bundleDir, int frames);

// Moves each frame's driven keypoints over one loop: the head sways, the mouth
// (the lip anchors, rows 17 to 20) opens and closes twice.
void applySyntheticMotion(std::vector<MotionFrame>& frames);

// A crop's planes (floats on the 0..1 scale) as packed RGB8.
std::vector<uint8_t> cropToRgb(const float* crop, int side);

// Equally sized RGB frames side by side on a grid, written as one PNG. With a
// gauge height, each frame has a bar of that height below it, filled to the level
// that gauge() gives it.
class ContactSheet {
 public:
  ContactSheet(int frameW, int frameH, int count, int columns, int gaugeH = 0);
  void place(int index, const uint8_t* rgb);
  void gauge(int index, float level);  // level in 0..1
  void write(const std::string& path) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  uint8_t* at(int x, int y) { return rgb_.data() + (static_cast<size_t>(y) * static_cast<size_t>(width_) + x) * 3; }
  int originX(int index) const;
  int originY(int index) const;
  int frameW_, frameH_, columns_, gaugeH_, width_, height_;
  std::vector<uint8_t> rgb_;
};

// A 16 kHz mono speech file (WAV or any format libavformat reads) as float
// samples in -1..1. Throws std::runtime_error naming the file and the refusal.
std::vector<float> readSpeech(const std::string& path);

// The root mean square of each 640-sample frame (the last one zero-padded).
std::vector<float> frameLoudness(const std::vector<float>& pcm);

// Writes RGB24 frames as H.264 (yuv420p) in an MP4 file, one frame at a time, and
// the 16 kHz mono speech (when not empty) as its AAC sound, starting with frame 0.
// Throws std::runtime_error naming the step that failed.
class Mp4Writer {
 public:
  Mp4Writer(const std::string& path, int width, int height, int fps, const std::vector<float>& speech);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;
  void write(const uint8_t* rgb);
  // Flushes the encoder and writes the file's index; call once, after the last frame.
  void finish();
  int frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the speech part of the demo is given and where it writes.
struct SpeechRun {
  std::string bundle;   // directory or packed .wqx
  std::string speech;   // 16 kHz mono WAV
  std::string encoder;  // the fca audio encoder
  std::string out;      // directory for speech.mp4 and speech_sheet.png
};

// Streams the speech through an offline stream on the bundle: every frame into
// speech.mp4, a selection with its loudness gauge into speech_sheet.png, and a
// progress line. Throws std::runtime_error with the library's text.
void streamSpeech(const SpeechRun& run);

}  // namespace zo::demo
