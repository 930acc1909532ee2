// The state of a zo::Renderer and the steps of its construction, shared by the
// files that build and run it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/zo_ort.h"
#include "mouth/zo_lip_contour.h"
#include "render/zo_profile_stage.h"
#include "render/zo_renderer_native.h"
#include "render/zo_source_cone_ring.h"
#include "zo/zo_renderer.hpp"

namespace zo {

// The boundary tensor of one source frame, over floats of its own.
struct SourceConeSlot {
  std::vector<float> floats;
  Ort::Value tensor{nullptr};
};

struct Renderer::Impl {
  Impl(const Identity& identity, const std::string& modelKey, int threads, int crop);
  // Stops the prefetch thread first; prints the profile lines when profiling.
  ~Impl();

  // First, so it outlives the session that writes the profile into it.
  std::unique_ptr<ProfileStage> profileStage;
  std::string ep;  // "cpu", "neon" or the CoreML text in use
  Ort::Env env;
  Ort::SessionOptions options;
  Ort::Session session{nullptr};  // the per-frame session when the cone is split off
  Ort::IoBinding binding{nullptr};
  Ort::RunOptions runOptions;
  bool profiling = false;
  double runMs = 0.0;
  int64_t runs = 0;

  const Identity* identity;
  std::string modelKey;
  std::string modelPath;  // the member the session was read from
  int threads;
  int batch = 0;
  int crop;
  size_t pooledItem = 0;  // floats per item: 64 x 32 x 32
  size_t pItem = 0;       // 3 x crop x crop, also the output's
  size_t fsItem = 0;      // 64 x 64 x 64
  bool featSynth = false;

  std::vector<float> pooledBuf, pRgbBuf, fsRedBuf, kpDrivingBuf, kpSourceBuf, rgbBuf;
  std::vector<Ort::Value> boundValues;  // tensors over the buffers, bound to `binding`
  std::unique_ptr<tessera::LipContour> lip;
  std::vector<float> lipBuf;
  bool lipBound = false;  // the session's graph takes "lip_delivery"

  std::unique_ptr<NativeDirector> native;  // set exactly when the native engine runs
  std::string note;                        // no backend writes it

  // The split-off source cone: its preparation session, and the boundary it yields.
  Ort::Session prepSession{nullptr};
  Ort::IoBinding prepBinding{nullptr};
  Ort::Value prepInput{nullptr};
  Ort::RunOptions prepRunOptions;  // the defaults
  std::string boundaryName;
  std::array<int64_t, 4> boundaryDims{};
  size_t boundaryFloats = 0;
  std::array<SourceConeSlot, SourceConeRing::kSlots> slots;
  std::unique_ptr<SourceConeRing> ring;  // owns the prefetch thread
  SourcePredictor predictor;

  // Runs the preparation session for source frame si into the slot's tensor.
  void prepare(int si, int slot);
};

struct DirectorEp;

// A declared input or output of a session: its name, and its dims when it is a
// tensor (-1 for a symbolic dimension).
struct DeclaredValue {
  std::string name;
  bool tensor = false;
  std::vector<int64_t> dims;
};
std::vector<DeclaredValue> declaredInputs(const Ort::Session& session);
DeclaredValue declaredOutput(const Ort::Session& session, size_t index);

// Options of the renderer's sessions: intra-op threads as given, one inter-op
// thread, every graph optimisation, spinning only when asked for, and no KleidiAI.
Ort::SessionOptions rendererSessionOptions(int intraOpThreads, bool spin);

// Splits the source cone off the director's bytes into a preparation session and
// creates the per-frame director session; false (after its note, when it has one)
// leaves the cone in the graph and no session created.
bool hoistSourceCone(Renderer::Impl& d, const std::vector<uint8_t>& bytes, const DirectorEp& ep, bool warpMoved);

// Creates the director session (and a preparation session when the source cone is
// split off) from the model member, with the provider of `ep`; sets ep, lipBound and
// the cone fields. Throws std::runtime_error or Ort::Exception.
void buildSession(Renderer::Impl& d, const Manifest& manifest, const std::string& ep);

// Checks the session's inputs against the keypoint contract and the bundle's priors,
// sizes the host buffers and binds them; starts the prefetch thread when the cone is
// split off.
void bindInputs(Renderer::Impl& d);

// Element count of a tensor of these dims; throws when one is not positive or the
// count does not fit in memory.
size_t tensorElements(const int64_t* dims, size_t rank);

}  // namespace zo
