// Engine construction: the m4b graph's weights packed into the engine's layers,
// the kept tensors, the chunked half basis, the tables, the per-item buffers and
// the worker pool, which starts last so that no refusal leaves a thread behind.
#include "render/zo_conv_engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/zo_text.h"
#include "render/zo_conv_images.h"
#include "render/zo_conv_m4b.h"
#include "render/zo_conv_onnx.h"
#include "zo/zo_pool.hpp"
#include "zo/zo_simd.hpp"

namespace zo::conv {

namespace {

// Assign overwrites every element, so a buffer holds nothing but zeros afterwards, even if it was
// filled before. Bordered images depend on this for their zero ring.
template <class T>
void zeroed(std::vector<T>& v, size_t n) {
  v.assign(n, T{});
}

// One row of the layer table.
struct LayerSpec {
  // Name, then H, W, Cin, CinPad, Cout, k and relu: the constructor fills these rows by position,
  // so the field order must not change.
  const char* name;
  // CinPad is the channel count a pixel occupies in the input buffer, Cin the count the weights
  // cover. For pre that is 88 against 85.
  int H, W, Cin, CinPad, Cout;
  int k;
  bool relu;
};

// Must run before packConv, which receives the weights and their counts but no separate shape. The
// kernel is square, so k sets both sides.
void setGeometry(ConvLayer& L, const LayerSpec& s) {
  L.name = s.name;
  L.H = s.H;
  L.W = s.W;
  L.Cin = s.Cin;
  L.CinPad = s.CinPad;
  L.Cout = s.Cout;
  L.kh = L.kw = s.k;
  L.relu = s.relu;
}

// The values of a tensor the engine keeps, fetched by name and held to exactly the
// count its shape in the m4b graph gives, so no later read runs past what was read.
const std::vector<float>& kept(const OnnxModel& model, const std::string& name, size_t count) {
  // The reference returned below points into the model, which may be a temporary of the caller, so
  // whatever the engine keeps has to be copied out.
  const RawTensor& t = model.get(name);
  if (t.data.size() != count) {
    throw std::runtime_error("zo_conv: initializer " + zo::text::escapeControl(name) + " holds " +
                             std::to_string(t.data.size()) + " values where the m4b graph needs " +
                             std::to_string(count) + " — refusing it");
  }
  return t.data;
}

// Both tensors are looked up by name and handed over with their element counts, so packConv can
// compare them with the geometry set just before.
void loadLayer(const OnnxModel& model, ConvLayer& L, const LayerSpec& s, const std::string& weight,
               const std::string& bias) {
  setGeometry(L, s);
  const RawTensor& w = model.get(weight);
  const RawTensor& b = model.get(bias);
  packConv(L, w.data.data(), w.data.size(), b.data.data(), b.data.size());
}

// The two parallel heads over the ref output as one convolution: 22 mask logits,
// the occlusion logit, one packing channel.
void loadMaskOcc(const OnnxModel& model, ConvLayer& L) {
  // kTaps is the 3 x 3 kernel. The mask weights are 22 * 48 * 9 = 9504 values and the occlusion
  // weights 48 * 9 = 432, together the 9936 that 23 output channels need.
  constexpr size_t kMasks = 22, kIn = 48, kTaps = 9;
  const std::vector<float>& maskW = kept(model, "s.mask.weight", kMasks * kIn * kTaps);
  const std::vector<float>& maskB = kept(model, "s.mask.bias", kMasks);
  const std::vector<float>& occW = kept(model, "s.occ.weight", kIn * kTaps);
  const std::vector<float>& occB = kept(model, "s.occ.bias", 1);
  std::vector<float> w(maskW);
  // Weights are stored output channel first, so appending the occlusion filter makes it channel
  // 22, after mask channels 0 to 21. The bias must be appended in the same order.
  w.insert(w.end(), occW.begin(), occW.end());
  std::vector<float> b(maskB);
  b.push_back(occB[0]);
  // No relu, because both heads yield logits, which may be negative.
  setGeometry(L, {"maskocc", 64, 64, 48, 48, 23, 3, false});
  packConv(L, w.data(), w.size(), b.data(), b.size());
}

// The basis B (64 rows of 196608, row-major) as half in chunks of 16 columns:
// (r, 16c + j) at 1024c + 16r + j.
std::vector<half> chunkedBasis(const std::vector<float>& B) {
  std::vector<half> chunks(static_cast<size_t>(kBasisRows) * kBasisCols);
  std::vector<half> row(kBasisCols);
  for (int r = 0; r < kBasisRows; ++r) {
    zo::simd::f32ToF16(B.data() + static_cast<size_t>(r) * kBasisCols, row.data(), row.size());
    // Each pass copies 16 neighbouring columns of row r. Row 2, column 53 has c = 3 and j = 5, so
    // it lands at 1024 * 3 + 16 * 2 + 5 = 3109.
    for (int c = 0; c < kBasisChunks; ++c)
      std::memcpy(chunks.data() + static_cast<size_t>(c) * kBasisRows * kBasisChunkCols +
                      static_cast<size_t>(r) * kBasisChunkCols,
                  row.data() + static_cast<size_t>(c) * kBasisChunkCols, kBasisChunkCols * sizeof(half));
  }
  return chunks;
}

// A request of 8 with a batch of 3 gives 3 workers. A batch of zero or less still gives 1.
int workerCount(int requested, int batch) {
  int t = requested > 0 ? requested : zo::pool::threads();
  if (batch < t) t = batch > 0 ? batch : 1;
  return t;
}

}  // namespace

// For n = 512 and m = 64 the scale is 0.125. Position 4 maps to 4.5 * 0.125 - 0.5 = 0.0625, so it
// blends samples 0 and 1 with weight 0.0625 on the second.
LinTab makeLinTab(int n, int m) {
  LinTab t;
  t.first.resize(static_cast<size_t>(n));
  t.second.resize(static_cast<size_t>(n));
  t.weight.resize(static_cast<size_t>(n));
  const float scale = static_cast<float>(m) / static_cast<float>(n);
  for (int i = 0; i < n; ++i) {
    const float src = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    // Floor, not a plain cast: position 0 of that table maps to -0.4375, which a cast would
    // truncate to 0, leaving a negative weight.
    const float f = std::floor(src);
    const int fi = static_cast<int>(f);
    t.weight[static_cast<size_t>(i)] = src - f;
    if (fi > m - 1) {
      t.first[static_cast<size_t>(i)] = t.second[static_cast<size_t>(i)] = m - 1;
    } else {
      // At the edges both indices clamp to the same sample, so the weight no longer matters.
      // Position 0 has fi = -1 and gets 0 and 0; position 511 has fi = 63 and gets 63 and 63.
      t.second[static_cast<size_t>(i)] = std::max(std::min(fi + 1, m - 1), 0);
      t.first[static_cast<size_t>(i)] = std::max(fi, 0);
    }
  }
  return t;
}

void Scratch::ensureSized() {
  if (!sized) size(kPhaseA, kFullRes);
}

// Unlike ensureSized, this ignores the flag and resizes and clears everything, so a record can be
// given other shapes.
void Scratch::size(const PhaseAImages& a, const FullResShape& f) {
  const size_t plane = f.plane();
  zeroed(preIn, a.preIn.elements());
  zeroed(preOut, a.preOut.elements());
  zeroed(e0Out, a.e0Out.elements());
  zeroed(e1In, a.e1In.elements());
  zeroed(e1Out, a.e1Out.elements());
  zeroed(e2In, a.e2In.elements());
  zeroed(e2Out, a.e2Out.elements());
  zeroed(d1In, a.d1In.elements());
  zeroed(d1Out, a.d1Out.elements());
  zeroed(d0In, a.d0In.elements());
  zeroed(d0Out, a.d0Out.elements());
  zeroed(refIn, a.refIn.elements());
  zeroed(refOut, a.refOut.elements());
  zeroed(maskOccOut, a.maskOccOut.elements());
  zeroed(occ512, plane);
  zeroed(warped, 3 * plane);
  zeroed(refined, 3 * plane);
  zeroed(corrIn, f.corrIn().elements());
  zeroed(corrA, f.corrA().elements());
  zeroed(corrB, f.corrB().elements());
  zeroed(corrOut, f.corrOut().elements());
  zeroed(tileIn, f.tileIn().elements());
  zeroed(tileA, f.tileA().elements());
  zeroed(tileB, f.tileB().elements());
  zeroed(tileOut, f.tileOut().elements());
  // Set last: if an allocation throws, the record still counts as unsized and the next ensureSized
  // starts again.
  sized = true;
}

Engine::Engine(const OnnxModel& model, int threadsWanted) {
  batch_ = model.batch;
  M4bNames names;
  std::string reason;
  // Resolving comes before any weight is fetched, because it supplies the names of pre's tensors,
  // grid32 and the basis, which are not fixed strings here.
  if (!m4bResolve(shapesOf(model), names, reason)) {
    throw std::runtime_error("zo_conv: this graph is not the fused m4b topology this kernel implements (" + reason +
                             ") — use ORT for it");
  }
  // The 85 inputs are 64 pooled channels and 21 heat maps; three zero channels fill the pixel to
  // 88.
  loadLayer(model, pre, {"pre", 32, 32, 85, 88, 96, 1, true}, names.preW, names.preB);
  loadLayer(model, e0, {"e0", 32, 32, 96, 96, 96, 3, true}, "s.e0.conv.weight", "s.e0.conv.bias");
  loadLayer(model, e1, {"e1", 16, 16, 96, 96, 144, 3, true}, "s.e1.conv.weight", "s.e1.conv.bias");
  loadLayer(model, e2, {"e2", 8, 8, 144, 144, 192, 3, true}, "s.e2.conv.weight", "s.e2.conv.bias");
  // The decoder inputs are concatenations: 336 is e2's 192 plus e1's 144, and d0's 240 is d1's 144
  // plus e0's 96.
  loadLayer(model, d1, {"d1", 16, 16, 336, 336, 144, 3, true}, "s.d1.conv.weight", "s.d1.conv.bias");
  loadLayer(model, d0, {"d0", 32, 32, 240, 240, 96, 3, true}, "s.d0.conv.weight", "s.d0.conv.bias");
  loadLayer(model, ref, {"ref", 64, 64, 96, 96, 48, 3, true}, "s.ref.conv.weight", "s.ref.conv.bias");
  loadMaskOcc(model, maskocc);
  // Seven inputs: the means of three warped planes and the occlusion, then three basis planes.
  loadLayer(model, corr0, {"corr0", 256, 256, 7, 8, 24, 3, true}, "s.corr.0.conv.weight", "s.corr.0.conv.bias");
  loadLayer(model, corr1, {"corr1", 256, 256, 24, 24, 24, 3, true}, "s.corr.1.conv.weight", "s.corr.1.conv.bias");
  // Twelve outputs are 3 colours times 2 x 2 subpixels, which depthToSpace spreads over the crop.
  // They are signed corrections, hence no relu.
  loadLayer(model, corr2, {"corr2", 256, 256, 24, 24, 12, 3, false}, "s.corr.2.weight", "s.corr.2.bias");
  loadLayer(model, tile0, {"tile0", 256, 208, 7, 8, 32, 3, true}, "s.tile.0.conv.weight", "s.tile.0.conv.bias");
  loadLayer(model, tile1, {"tile1", 256, 208, 32, 32, 32, 3, true}, "s.tile.1.conv.weight", "s.tile.1.conv.bias");
  loadLayer(model, tile2, {"tile2", 256, 208, 32, 32, 32, 3, true}, "s.tile.2.conv.weight", "s.tile.2.conv.bias");
  loadLayer(model, tile3, {"tile3", 256, 208, 32, 32, 3, 3, false}, "s.tile.3.weight", "s.tile.3.bias");
  grid32 = kept(model, names.grid32, 32 * 32 * 2);
  grid64 = kept(model, "s.grid64", 64 * 64 * 2);
  feather = kept(model, "s.feather", static_cast<size_t>(kTileRows) * kTileCols);
  wmlp0W = kept(model, "s.wmlp.0.weight", 128 * 255);  // 192 means and 63 keypoint deltas in
  wmlp0B = kept(model, "s.wmlp.0.bias", 128);
  wmlp2W = kept(model, "s.wmlp.2.weight", 64 * 128);
  wmlp2B = kept(model, "s.wmlp.2.bias", 64);
  basis = chunkedBasis(kept(model, names.basis, static_cast<size_t>(kBasisRows) * kBasisCols));
  lin64to512 = makeLinTab(512, 64);
  lin256to512 = makeLinTab(512, 256);
  lin32to64 = makeLinTab(64, 32);
  const size_t items = static_cast<size_t>(batch_);
  zeroed(warpGrids, items * 64 * 64 * 2);
  zeroed(occMaps, items * 64 * 64);
  zeroed(basisWeights, items * kBasisRows);
  // Rounded up to whole groups of four, since the basis product takes items in fours: a batch of 5
  // gets 8 rows. The images below need no such padding, as only real items are stored.
  zeroed(basisWeightsHalf, (items + 3) / 4 * 4 * kBasisRows);
  zeroed(basisImages, items * kBasisCols);
  threads = workerCount(threadsWanted, batch_);
  // These records are still empty; each is sized when first used.
  scratch.resize(static_cast<size_t>(threads));
  pool = std::make_unique<Pool>(threads);
  // Unset or empty leaves dumpDir empty, which turns the dumps off.
  if (const char* dir = std::getenv("ZO_CONV_DUMP")) dumpDir = dir;
}

// The pool's threads are joined before any buffer they might touch goes away.
Engine::~Engine() { pool.reset(); }

// Passing batch_ as well as nItems keeps the padding items from being written past the end of
// basisImages.
void Engine::basisGemm(int c0, int c1, int nItems) {
  basisProduct(basis.data(), basisWeightsHalf.data(), basisImages.data(), c0, c1, nItems, batch_);
}

}  // namespace zo::conv

namespace zo {

// The parsed model lives only until the constructor returns, which is enough because the engine
// holds its own packed or copied tensors.
std::unique_ptr<ConvBackend> ConvBackend::create(const std::vector<uint8_t>& model, int threads) {
  if (!available()) throw std::runtime_error("zo_conv: fp16 NEON not supported on this CPU");
  return std::make_unique<conv::Engine>(conv::parseOnnx(model.data(), model.size()), threads);
}

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string& path, int threads) {
  if (!available()) throw std::runtime_error("zo_conv: fp16 NEON not supported on this CPU");
  return std::make_unique<conv::Engine>(path, threads);
}

}  // namespace zo
