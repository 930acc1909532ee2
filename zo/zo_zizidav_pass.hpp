// The teeth pass: takes rendered face crops one at a time and rebuilds each crop's
// mouth window from a bank of donor mouths. Retrieval picks up to K donors per
// frame (a pooled binary16 index over all donors, then an exact distance over a
// shortlist); the pass holds every frame back by one so that the next frame's
// candidates and the previous frame's best donors join the list; a small blend
// head weighs the donors pixel by pixel, and the result is mixed into the frame
// through the delivered mask.
//
// A pass is used by one thread at a time; its inner loops run on that thread's
// worker pool (zo::pool). Retrieval gives the same bits on every instruction set
// and thread count, and so does the blend head (its convolution is the dispatched
// kernel with a fixed summation order, its exponential is computed in plain
// double arithmetic rather than by the C library).
#ifndef ZO_ZIZIDAV_PASS_HPP
#define ZO_ZIZIDAV_PASS_HPP

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zo/zo_export.h"
#include "zo/zo_geometry_stamp.hpp"
#include "zo/zo_zizidav_head.hpp"

namespace zo::tessera {

// The input of a pass: the donor-ordered bank and what the sidecar says of it.
struct ZO_API BankData {
  std::vector<uint8_t> bands;       // n_donors patches of stored_h x stored_w x 3 bytes (RGB), donor 0 first
  std::vector<double> cent;         // donor i's mouth centre on its canvas: x at 2i, y at 2i + 1
  std::array<double, 2> c_canon{};  // canonical mouth centre, x then y
  std::vector<double> aperture;     // per donor
  GeometryStamp stamp;
  int32_t n_donors = 0;
};

// One emitted frame.
struct ZO_API FrameResult {
  std::vector<uint8_t> window;  // window_h x window_w x 3 bytes, RGB, at the stamp's window; empty when skipped
  bool skipped = false;         // the frame got no teeth
  std::string reason;           // why: "empty-pi" or "shift-out-of-range"
  int32_t donors = 0;           // donor patches blended into the frame
  float synthMean = -1.0f;      // mean and largest synthesis weight over the cover mask;
  float synthMax = -1.0f;       // -1: no statistics taken (kept as the caller set them when skipped)
};

class ZO_API TeethPass {
 public:
  // A frame waiting for its successor.
  struct Pending {
    int32_t index = 0;
    std::vector<uint8_t> canvas;       // canvas_w x canvas_h x 3
    std::vector<uint8_t> mask;         // canvas_w x canvas_h, the delivered mask
    std::vector<int32_t> candidates;   // its retrieved donors
    int32_t row = 0, col = 0;          // its mouth shift
    bool ok = false;                   // the shift was found
    std::string reason;                // why not
  };

  // Scratch of one retrieval.
  struct RetrieveWork {
    std::vector<float> queryMask;       // H x W
    std::vector<uint16_t> pooledQuery;  // binary16, 3 x Hq x Wq
    std::vector<uint16_t> pooledW;      // binary16, Hq x Wq
    float maskSum = 1.0f;
    float pooledWSum = 0.0001f;
    int32_t spanR0 = 0, spanR1 = 0;     // window rows the query mask reaches
    int32_t row0 = 0, col0 = 0;         // canvas origin of the query window
  };

  // Builds the pass, or throws std::runtime_error: the stamp's refusal, then the
  // bank's size, the sidecar arrays, and what the pass cannot run on (no donors,
  // kshort or K below 1, head weights of another shape, a window the head cannot
  // halve, a window that a shift of pad would move off the canvas, a donor centre
  // whose offset from c_canon is not a finite number).
  TeethPass(const BankData& bank, const HeadWeights& head, const ServeConfig& cfg);
  ~TeethPass();

  // ---- retrieval

  // The frame's mouth shift: the explicit (row, col) pair when shift is given,
  // else the rounded centroid of the mask bytes of 128 or more, minus c_canon.
  // False with *reason "empty-pi" or "shift-out-of-range" when there is none or
  // it exceeds pad.
  bool deriveShift(const uint8_t* mask, const int* shift, int* row, int* col, std::string* reason) const;

  // The frame's candidate donors (exactly K entries, repeats allowed, the
  // exact-best first) for a canvas and delivered mask whose mouth shift is
  // (row, col), each within pad (std::out_of_range otherwise). Updates prevMask.
  std::vector<int32_t> retrieve(const uint8_t* frame, const uint8_t* mask, int row, int col);
  // Its steps: the query (updates prevMask), the pooled distance of every donor,
  // the exact distance of the coarse shortlist (other entries 0), the selection.
  void retrievePrepare(const uint8_t* frame, const uint8_t* mask, int row, int col, RetrieveWork* work);
  std::vector<float> coarseDistances(const RetrieveWork& work) const;
  std::vector<float> exactDistances(const std::vector<float>& coarse, const uint8_t* frame,
                                    const RetrieveWork& work) const;
  // Sum over window rows [r0, r1) of the masked per-pixel distance between the
  // frame window at canvas (row0, col0) (stride pixels per canvas row) and the
  // donor's canonical window.
  float exactTermFromBand(int donor, const uint8_t* frame, int row0, int col0, int stride, const float* mask, int r0,
                          int r1) const;
  std::vector<int32_t> retrieveSelect(const std::vector<float>& coarse, const std::vector<float>& exact) const;

  // ---- donor windows

  // Fills `index` (the constructor calls it).
  void buildIndex();
  // The donor's own mouth on the canonical centre, three binary16 planes of H x W
  // (black outside its patch); the Rows form writes window rows [r0, r1) only.
  void canonicalWindowF16(int donor, uint16_t* out) const;
  void canonicalWindowF16Rows(int donor, uint16_t* out, int r0, int r1) const;
  // Each listed donor's H x W window moved onto a mouth at shift (row, col),
  // interleaved RGB, donor after donor.
  std::vector<uint8_t> gatherWindowsU8(const std::vector<int32_t>& donors, int row, int col) const;
  // |h(b / 255) - h(a / 255)| rounded to binary16, at [a * 256 + b]; built once.
  static const float* dTable();

  // ---- temporal selection, blend head and composition

  // Takes frame frameIndex (canvas and delivered mask, canvas_w x canvas_h; an
  // optional (row, col) shift) and emits the frame pushed before it into *out:
  // true when it did, false (out untouched) for the first frame.
  bool push(int frameIndex, const uint8_t* frame, const uint8_t* mask, const int* shift, FrameResult* out);
  // Emits the held frame without look-ahead; false (out untouched) when none is held.
  bool flush(FrameResult* out);
  void emit(const Pending& held, const std::vector<int32_t>* next, FrameResult* out);
  // The donors of a frame: the retained donors of the frame before it, the next
  // frame's look-ahead and its own candidates, at most K.
  std::vector<int32_t> temporalList(const Pending& held, const std::vector<int32_t>* next) const;
  // n donors' planar windows (n x 3 x H x W, 0..1) and the frame's target planes
  // (3 x H x W) to the blend (3 x H x W) and the weights ((n + 1) x H x W: n donor
  // maps, then the synthesis map). Vectors shorter than that throw
  // std::invalid_argument.
  void headForward(const std::vector<float>& cand, int n, const std::vector<float>& target,
                   const std::vector<uint8_t>& cover, std::vector<float>* blend, std::vector<float>* weights) const;

  // ---- state. Read by the stream borrow, the session stage and tests; only the
  // pass writes it.
  GeometryStamp stamp;
  ServeConfig cfg;
  HeadWeights head;
  int32_t nDonors = 0;
  std::vector<uint8_t> bank;             // nDonors x stored_h x stored_w x 3
  std::vector<int32_t> rowOff, colOff;   // donor mouth offset from the canonical centre (saturated)
  std::vector<double> aperture;
  std::array<double, 2> c_canon{};
  int32_t H = 0, W = 0, Hq = 0, Wq = 0;  // window, and a quarter of it per axis
  std::vector<uint16_t> index;           // binary16, nDonors x 3 x Hq x Wq
  std::vector<uint8_t> bandMask;         // H x W: 1 inside the band
  std::vector<float> prevMask;           // H x W: the previous frame's query mask
  bool prevMaskSet = false;
  std::vector<int32_t> retained;         // best donors of the frame retainedFrame
  int32_t retainedFrame = -2;
  Pending held;
  bool hasHeld = false;
  int64_t synthFrames = 0;               // frames whose synthesis statistics were taken
  double synthMeanSum = 0.0;             // the sum of their synthMean
  double synthMaxAll = 0.0;              // the largest of their synthMax

 private:
  // Working buffers of one frame, kept from frame to frame so that a steady stream
  // of frames allocates nothing; their contents are valid only inside one call.
  struct Scratch {
    Pending incoming;                   // the frame being pushed, then swapped with held
    RetrieveWork work;                  // the retrieval's query
    std::vector<float> query;           // 3 x H x W query planes
    std::vector<float> pooled;          // pooled query planes and weights
    std::vector<float> cand;            // n x 3 x H x W donor planes
    std::vector<float> target;          // 3 x H x W planes of the held frame's window
    std::vector<uint8_t> cover;         // H x W
    std::vector<float> blend, weights;  // the head's results
    std::vector<float> totals;          // per donor
    std::vector<float> pooledTarget;    // 3 x H/2 x W/2
    std::vector<float> input;           // n x 7 x H/2 x W/2, the head's input
    std::vector<float> hidden0, hidden1, logits;
  };

  ZO_LOCAL void checkDonor(int donor) const;
  // Donor d's H x W window moved onto a mouth at shift (row, col), as three planes
  // of byte / 255 (0 where black).
  ZO_LOCAL void donorPlanes(int donor, int row, int col, float* out) const;
  // One donor's seven half-resolution head input channels from its planes and the
  // pooled target.
  ZO_LOCAL void headImage(const float* cand, const float* pooledTarget, float* image) const;
  // The head from its input in scratch_.input on: the candidate branch, the
  // upsampled logits, the softmax and the blend.
  ZO_LOCAL void headFromInput(const std::vector<float>& cand, int n, const std::vector<float>& target,
                     const std::vector<uint8_t>& cover, std::vector<float>* blend, std::vector<float>* weights) const;

  mutable Scratch scratch_;
};

}  // namespace zo::tessera

#endif
