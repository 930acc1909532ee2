// The renderer's way into the native half-precision engine for the fixed "m4b"
// director graph. The renderer sees only this interface; the engine behind it
// lives in the zo_conv_* files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zo {

// One render at a time on an engine: it keeps per-call state (one job slot of its
// pool, the per-item buffers, the renderer's staging). A second caller while a call
// runs is refused at once, not left to deadlock on the pool or mix two calls.
class OneRenderAtATime {
 public:
  // Held for one call; throws std::runtime_error when another call holds it.
  class Hold {
   public:
    explicit Hold(OneRenderAtATime& gate) : gate_(gate) {
      if (gate_.busy_.exchange(true, std::memory_order_acquire)) {
        throw std::runtime_error(
            "zo_conv: render refused: another thread is rendering on this native engine, which renders one call "
            "at a time");
      }
    }
    ~Hold() { gate_.busy_.store(false, std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    OneRenderAtATime& gate_;
  };

 private:
  std::atomic<bool> busy_{false};
};

class ConvBackend {
 public:
  // Whether this build and processor can run the engine: true wherever a path with
  // the engine's exact half-precision arithmetic is compiled in, which is every build.
  static bool available();
  // Whether the ONNX model in the size bytes at data is the m4b topology, judged on
  // its initializers' names and shapes alone. Never throws: bytes it cannot read
  // answer false.
  static bool graphSupported(const uint8_t* data, size_t size);
  // The same for the file at path; a file that does not open, or holds more than a
  // model may (kMaxModelBytes), answers false.
  static bool graphSupported(const std::string& path);
  // A new engine for the model in `model` with that many workers (0 or less: the
  // library's pool size). Throws std::runtime_error on every refusal.
  static std::unique_ptr<ConvBackend> create(const std::vector<uint8_t>& model, int threads);
  // The same for the model file at path.
  static std::unique_ptr<ConvBackend> create(const std::string& path, int threads);

  virtual ~ConvBackend() = default;
  // Items per render call.
  virtual int batch() const = 0;
  // Renders n items: pooled64[i] points at the source frame's 64 x 32 x 32 binary16
  // features, P[i] at its 3 x 512 x 512 binary16 warp prior; kpSource and kpDriving
  // hold n x 63 floats; out receives n x 3 x 512 x 512 floats. All borrowed. One call
  // at a time: a call while another runs is refused (OneRenderAtATime).
  virtual void render(const uint16_t* const* pooled64, const uint16_t* const* P, const float* kpSource,
                      const float* kpDriving, int n, float* out) = 0;
};

}  // namespace zo
