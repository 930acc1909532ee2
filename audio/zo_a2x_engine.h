// The a2x engine object and the internal steps its exported functions share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/zo_a2x_shared.h"
#include "base/zo_capi.h"
#include "zo/zo_a2x.h"

struct zo_a2x {
  Ort::Env* env = nullptr;  // the process's runtime environment (one per process)
  Ort::SessionOptions opts{nullptr};  // of enc and dec: never CUDA
  Ort::Session* w2v = nullptr;        // the shared 8 s encoder, bound on first use
  std::string w2v_path;               // $W2V_ONNX at creation
  int32_t threads = 0;
  std::unique_ptr<Ort::Session> enc;  // a2x_enc_stream.onnx
  std::unique_ptr<Ort::Session> dec;  // a2x_dec.onnx
  Ort::MemoryInfo mem{nullptr};
  Ort::RunOptions run_opts{nullptr};  // the runtime's defaults
  int32_t h = 0;
  int32_t window = 0;
  int32_t left = 0;
  int32_t nt = 0;
  int32_t left_reach = 0;    // left x layers
  int32_t window_reach = 0;  // window x layers
  int32_t right = 0;         // right-context frames of the features (8 more with the pair)
  bool short_win = false;
  const zo::a2x::WinPair* w2v_win = nullptr;  // the short-window pair this engine found, when short_win
  int32_t right_win = 12;  // right context of one trunk window
  std::vector<float> pos;  // rows of h floats
  std::array<float, 63> norm_mean{};
  std::array<float, 63> norm_std{};
  std::vector<float> xs_target;  // nt rows of 63
  std::string enc_out;
  std::string enc_out_wn;
  bool has_wn = false;
  std::vector<float> deltas_wn;  // the last offline clip's wn values

  // Streaming state of the current utterance; row 0 of each array is the frame (or
  // sample) its base names.
  std::vector<float> pcm;
  bool finished = false;
  int32_t pulled = 0;
  int32_t walk_start = 0;
  int32_t walk_dir = 1;
  int32_t walk_mode = 1;
  int32_t eager = -1;
  std::vector<float> feat;  // 9216 floats per frame
  int32_t feat_next = 0;
  int32_t feat_ready = 0;
  std::vector<float> enc_buf;  // h floats per frame
  std::vector<float> wn;       // one value per frame, base enc_base
  int32_t encoded = 0;
  std::vector<float> deltas;  // 63 floats per frame
  std::array<float, 63> ar_prev{};
  std::vector<float> ar_h;
  int32_t decoded = 0;
  int64_t pcm_base = 0;
  int32_t feat_base = 0;
  int32_t enc_base = 0;
  int32_t delta_base = 0;
  std::vector<float> primed_prev;  // the silence-primed decoder state, or empty
  std::vector<float> primed_h;
};

namespace zo::a2x {

constexpr int kKp = 63;  // 21 keypoints x (x, y, z)

// The family's per-thread last-error text.
capi::ErrorText& g_err();

// Driver frame of pull number k since a reset: p = start + k * dir in 64 bits; 0
// when nt < 2; mode != 0 wraps p into 0 .. nt - 1, mode 0 walks back and forth.
int32_t walk_index(int32_t nt, int32_t start, int32_t dir, int32_t mode, int64_t k);

// Begins an utterance (zo_a2x_reset's body): empties the streaming state and
// restores the primed decoder state; start < 0 continues the walk.
void reset(zo_a2x& a, int32_t start, int32_t dir, int32_t mode);

// Rows P of the positional table and the row that frame j uses: row j inside the
// table, past its end the second half repeated.
int64_t pos_rows(const zo_a2x& a);
int64_t pos_row_of(int64_t P, int64_t j);

// One run of the streaming encoder over the n frames k0 .. k0 + n - 1 whose feature
// rows start at `feat` (n x 9216 floats): the banded mask and positional rows are
// built here. Writes n rows of h floats to encRows and, when the encoder has a wn
// output and wnOut is given, n values to wnOut.
void run_encoder_band(zo_a2x& a, const float* feat, int64_t k0, int64_t n, std::vector<float>& encRows,
                      std::vector<float>* wnOut);

// One decoder step: ctx (h floats), prev (63, replaced by "m") and state (h,
// replaced by "h_out"). Nothing changes when the run fails.
void run_decoder_step(zo_a2x& a, const float* ctx, float* prev, float* state);

// The window normalisation: (x - mean) / sqrt(variance + 1e-7) over all n values.
void normalise_window(float* x, size_t n);

// Stores feature values rounded to binary16 precision.
void store_feature_row(float* dst, const float* src, size_t n);

// The streaming decode's lazy step: brings `decoded` up to min(upto, decodable).
// Never throws: a failure becomes the last error "zo_a2x extend: ..." and the
// result false; the frames decoded before it stay, and the next call tries again.
bool extend(zo_a2x& a, int32_t upto);

// The feature stages; they raise errors to extend.
void fill_feat(zo_a2x& a, int32_t need);
void fill_feat_win(zo_a2x& a, int32_t upto);

// Counts of the streaming state: S pushed samples, U usable, A available frames.
int64_t pushed_samples(const zo_a2x& a);
int64_t usable_samples(const zo_a2x& a);
int32_t available_frames(const zo_a2x& a);

// Frames whose features can be final with the audio at hand (before the finish):
// A - right on the 8 s path, whole blocks within the usable audio on the short one.
int32_t feature_frontier(const zo_a2x& a);

// Trunk position of frame f in the short-window block whose 2 s window starts at
// sample `start` (fractional steps of 80 samples).
double trunk_position(int64_t f, int64_t start);
// Sample where the 2 s trunk window of the block starting at frame f0 begins.
int64_t trunk_window_start(int64_t f0, int32_t rightWin);

// The lowest and highest trunk step (floor of the position) that the frames of any
// short-window block take with this right context; a block reads steps lowest ..
// highest + 1, the last clamped to the output.
struct TrunkSteps {
  int64_t lowest = 0;
  int64_t highest = 0;
};
TrunkSteps short_window_steps(int32_t rightWin);

// Runs the pair's trunk once on a silent window and records the time steps it
// returns (WinPair::recordLt); returns the recorded count.
int32_t run_trunk_on_silence(const WinPair& pair);

// The 8 s encoder of the engine, bound on first use.
Ort::Session& w2v8(zo_a2x& a);

}  // namespace zo::a2x
