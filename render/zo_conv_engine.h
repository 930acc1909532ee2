// The native half-precision engine for the fixed m4b director graph: its packed
// layers, the tensors it keeps, the half-precision basis, the resampling tables,
// the per-item result buffers, the per-worker scratch records and its worker pool.
// Built once from the graph's ONNX file; read-only afterwards except the per-item
// buffers and each worker's own scratch record.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "render/zo_conv.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_layer.h"
#include "render/zo_conv_onnx.h"
#include "render/zo_conv_pool.h"

namespace zo::conv {

// Bilinear resampling with half-pixel centres: per output position the first and
// second source index and the weight of the second sample.
struct LinTab {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<float> weight;
};

// n entries over a source of m samples, in single precision.
LinTab makeLinTab(int n, int m);

// One worker's activation buffers, NHWC unless noted; bordered images hold a zero
// ring of one pixel. Sized on the worker's first task, zero-filled once.
struct Scratch {
  // Phase A.
  std::vector<half> preIn, preOut, e0Out, e1In, e1Out, e2In, e2Out, d1In, d1Out, d0In, d0Out, refIn, refOut;
  std::vector<float> maskOccOut;
  // Full-resolution stage (occ512, warped and refined are planar).
  std::vector<half> occ512, warped, refined, corrIn, corrA, corrB, corrOut, tileIn, tileA, tileB, tileOut;
  bool sized = false;

  // Sizes every buffer for the engine's shapes, zero-filled, in field order, unless
  // that was done.
  void ensureSized();
  // Sizes every buffer for these shapes, zero-filled, in field order.
  void size(const PhaseAImages& a, const FullResShape& f);
};

struct PhaseANet;
struct FullResNet;

class Engine final : public ConvBackend {
 public:
  // Builds the engine from a read model with `threads` workers (0 or less:
  // zo::pool::threads()), never more than the batch. Throws std::runtime_error on
  // every refusal; no worker thread exists then.
  Engine(const OnnxModel& model, int threads);
  // The same from the ONNX file at path.
  Engine(const std::string& path, int threads) : Engine(loadOnnx(path), threads) {}
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int batch() const override { return batch_; }
  void render(const uint16_t* const* pooled64, const uint16_t* const* P, const float* kpSource,
              const float* kpDriving, int n, float* out) override;

  // The three stages of render, each a dispatch on the pool that returns when its
  // tasks are done: phase A for items 0 .. n - 1, the basis product of their
  // weights (the rows of items n .. up to a multiple of 4 set to zero), and the
  // full-resolution stage into out (n crops of 3 x 512 x 512 floats).
  void stagePhaseA(const uint16_t* const* pooled64, const float* kpSource, const float* kpDriving, int n);
  void stageBasis(int n);
  void stageFullResolution(const uint16_t* const* P, int n, float* out);

  // What the two per-item stages read of the engine (zo_conv_stages.h).
  PhaseANet phaseANet() const;
  FullResNet fullResNet() const;

  // Phase A of one item on record s (sized): its warp grid, occlusion map and basis
  // weights into the item's slots; stage dumps for item 0.
  void phaseA(Scratch& s, const half* pooled, const float* kpSource, const float* kpDriving, int item);
  // The full-resolution stage of one item on record s (sized): its crop from the
  // item's slots and warp prior P (3 x 512 x 512 halves) into out; dumps for item 0.
  void fullResolution(Scratch& s, const half* P, float* out, int item);

  // Stage 2: the basis-image columns of chunks c0 .. c1 - 1 for items 0 .. nItems - 1
  // (a multiple of 4) from basisWeightsHalf; only items below the batch are stored.
  void basisGemm(int c0, int c1, int nItems);

  // Dumps (only with dumpDir set): dumpDir + "/" + name + ".f32", raw floats, written
  // as zo::file::writePrivateFile does: a private file, never through a link; a name
  // held by anything but a plain file of the user's own is skipped, like a failure.
  void dumpRaw(const char* name, const float* values, size_t count) const;
  // An NHWC half image (rowStride and pitch in elements) as planar floats.
  void dumpNHWC(const char* name, const half* data, int rowStride, int H, int W, int pitch, int C) const;

  int batch_ = 0;  // items per render call: the leading dimension of "pooled64"
  int threads = 1;  // workers, the calling thread included
  std::string dumpDir;
  ConvLayer pre, e0, e1, e2, d1, d0, ref, maskocc, corr0, corr1, corr2, tile0, tile1, tile2, tile3;
  std::vector<float> grid32;   // 32 x 32 x (x, y)
  std::vector<float> grid64;   // 64 x 64 x (x, y)
  std::vector<float> feather;  // 256 rows of 208
  std::vector<float> wmlp0W, wmlp0B, wmlp2W, wmlp2B;
  std::vector<half> basis;     // 12288 chunks of 64 x 16
  LinTab lin64to512, lin256to512, lin32to64;
  std::vector<float> warpGrids;          // batch x 64 x 64 x 2
  std::vector<float> occMaps;            // batch x 64 x 64
  std::vector<float> basisWeights;       // batch x 64
  std::vector<half> basisWeightsHalf;    // (batch rounded up to 4) x 64
  std::vector<half> basisImages;         // batch x 196608
  std::vector<Scratch> scratch;          // one per worker
  std::unique_ptr<Pool> pool;
  OneRenderAtATime renderCalls;          // held by each render call
};

}  // namespace zo::conv
