// The face renderer (the director): builds and runs the network that draws a face
// crop from source and driven keypoints.
#ifndef ZO_RENDERER_HPP
#define ZO_RENDERER_HPP

#include <memory>
#include <string>

#include "zo/zo.h"
#include "zo/zo_export.h"
#include "zo/zo_manifest.hpp"

namespace zo {

class Identity;

// zo::kHostKpRows (zo/zo.h): the keypoint rows of every frame fed to a director.

// dir + "/.coreml_cache/ort" + the runtime's version text ("unknown" when it
// reports none). Only builds the text: nothing is created on disk.
ZO_API std::string coremlCacheDir(const std::string& dir);

// The director of one bundle: "model_" + model key + ".onnx", rewritten at load and
// run on onnxruntime (or on the native half-precision engine when it is asked for
// and can take the graph). Owns its inference sessions and, when the per-source-frame
// part of the graph is split off, the thread that prepares it one frame ahead.
class ZO_API Renderer {
 public:
  // ep: "" (the CPU provider; the native engine when ZO_CONV_BACKEND is "neon"),
  // "neon", "coreml" or "coreml:" + a unit set (cpu, gpu, ane); a refused CoreML
  // session falls back to the CPU provider. threads < 1 means zo::pool::threads().
  // The manifest is read only here; the identity is borrowed and must outlive the
  // renderer. Throws std::runtime_error saying why the director cannot be built.
  Renderer(const Manifest& manifest, const Identity& identity, const std::string& modelKey, int threads,
           const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders n items (1 <= n <= batch()): srcIdx holds n source frames in [0, NT),
  // kpSource and kpDriving n keypoint frames of 63 floats each (all borrowed for the
  // call). Returns batch() channel-planar crops of 3 x crop x crop floats, valid
  // until the next call or destruction; on onnxruntime items n and above repeat item
  // n - 1. One calling thread at a time. Throws std::runtime_error.
  const float* render(const int* srcIdx, const float* kpSource, const float* kpDriving, int n);

  int batch() const;                  // items per call
  const char* ep() const;             // "cpu", "neon" or the CoreML text in use
  const char* backend() const;        // "neon" (native engine) or "ort"
  const char* directorNote() const;   // empty: no backend writes one

  struct ZO_LOCAL Impl;  // the renderer's state (internal)

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zo

#endif
