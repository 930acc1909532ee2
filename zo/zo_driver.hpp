// Frame sources and the looping, random-access driver cursor.
//
// A Source delivers the frames of one bundle member strictly in order; a
// DriverCursor decodes a few frames ahead on its own thread into a ring that also
// keeps the most recently taken frames, so re-reading a recent frame or taking the
// next one costs no decode, and only a jump outside the ring seeks the source.
#ifndef ZO_DRIVER_HPP
#define ZO_DRIVER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zo/zo_export.h"
#include "zo/zo_manifest.hpp"

namespace zo {

namespace driver {

// One member played as a numbered frame sequence. NT, W, H, frameBytes and name are
// fixed for the source's life. next, rewind and seek are called from one thread at
// a time; residentBytes may be called from any thread at any time. Failures are
// exceptions derived from std::exception.
class ZO_API Source {
 public:
  virtual ~Source();
  virtual int NT() const = 0;
  virtual int W() const = 0;
  virtual int H() const = 0;
  // Bytes of one delivered frame; packed RGB24 unless a source says otherwise.
  virtual size_t frameBytes() const;
  // Writes the next frame (frameBytes() bytes) into dst; false when the member ended.
  virtual bool next(uint8_t* dst) = 0;
  // The next `next` delivers frame 0.
  virtual void rewind() = 0;
  // The next `next` delivers frame i (0 <= i < NT()).
  virtual void seek(int i) = 0;
  // A short text naming the backend, for logs.
  virtual std::string name() const = 0;
  // Memory the source holds besides the cursor's ring.
  virtual size_t residentBytes() const = 0;
};

}  // namespace driver

// A looping, random-access cursor over a source, with a producer thread decoding
// lookAhead frames ahead and a ring that keeps `history` frames behind the last one
// taken. A pointer returned by a pull is borrowed until the caller's next call on
// the same cursor. The first producer failure is thrown to every later caller.
class ZO_API DriverCursor {
 public:
  DriverCursor(std::unique_ptr<driver::Source> src, int lookAhead, int history);
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> src, int lookAhead,
                                            int history);
  // The bundle's driver: its JPEG frame directory, else its driver video.
  static std::unique_ptr<DriverCursor> open(const Manifest& man, int lookAhead, int history);
  // The bundle's streamed warp prior video.
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& man, int lookAhead, int history);

  // The next frame in loop order: copied into dst (returns its index), or borrowed.
  int pull(uint8_t* dst);
  const uint8_t* pull(int* got);
  // As pull, but the caller may overwrite the frame; it is never served again.
  uint8_t* pullMut(int* got);

  // Frame si: copied into dst (returns si), or borrowed.
  int pullAt(int si, uint8_t* dst);
  const uint8_t* pullAt(int si, int* got);
  uint8_t* pullMutAt(int si, int* got);

  // The next sequential pull returns si.
  void seek(int si);
  int position() const;
  size_t residentBytes() const;
  int64_t seeks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;

 public:
  const int NT;
  const int W;
  const int H;
  const size_t frameBytes;
  const std::string name;
};

}  // namespace zo

#endif  // ZO_DRIVER_HPP
