// The motion-pipeline engine behind zo_motion: the tables of its directory, its three
// networks, the utterance state of the front end, the generator and the frame walk,
// and the scratch of one block and one window.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "audio/zo_motion_net.h"
#include "audio/zo_motion_logmel.h"
#include "base/zo_capi.h"
#include "zo/zo_motion.h"

namespace zo::motion {

constexpr int kKp = 63;            // 21 keypoints x (x, y, z)
constexpr int kRecord = 265;       // one motion record
constexpr int kPose = 202;         // channels 0 to 201: scale, pitch, yaw, roll, translation
constexpr int kExpression = 202;   // channels 202 to 264: the expression offsets
constexpr int kSource = 328;       // one source record
constexpr int kFeatures = 1024;    // speech features of a conditioning row
constexpr int kCondRow = 1103;     // features, emotion 8, eye openness 2, eye ball 6, character 63
constexpr int kEncRows = 20;       // encoder rows of one block
constexpr int kBlockFrames = 5;    // output frames of one front-end block
constexpr int kFrameSamples = 640;  // 16000 / 25
constexpr int kBlockLead = 2000;    // samples of a block window before the block
constexpr int kBlockReach = 4480;   // samples of a block window from the block's start: 3200 + 1280
constexpr int kWindowRows = 80;     // rows of a generator window
constexpr int kWindowHop = 70;      // frames between generator windows
constexpr int kCarry = kWindowRows - kWindowHop;  // 10 cross-faded records

// Source record layout.
constexpr int kSrcCanonical = 63;
constexpr int kSrcPitch = 126;
constexpr int kSrcRoll = 192;
constexpr int kSrcScale = 258;
constexpr int kSrcTranslation = 259;
constexpr int kSrcYaw = 262;

// The keypoint rows the generated expression moves (lips), of 21.
constexpr int kLipRows[] = {6, 12, 14, 17, 19, 20};

// Degrees of an angle from its 66 bin logits: a softmax-weighted mean of bins 3
// degrees wide centred from -97.5 to +97.5.
float bin66(const float* logits);

// The row-major 3 x 3 matrix that a row-vector keypoint is multiplied by to rotate
// it by Rz(roll) Ry(yaw) Rx(pitch); angles in degrees.
void poseToR(float pitch, float yaw, float roll, float R[3][3]);

// One step of the driver-frame walk from *idx in direction *dir: mode 0 back and
// forth over 0 .. nt - 1, any other mode around.
void stepWalk(int32_t nt, int32_t mode, int32_t* idx, int32_t* dir);

// The 3-frame mean of the pose channels (0 to 201) of records from .. to - 1 of
// `rows` records, each from the records around it as they were before the pass
// (two at either end).
void smoothPose(float* records, int32_t rows, int32_t from, int32_t to);

// The family's per-thread last-error text.
capi::ErrorText& g_err();

// Milliseconds of the steady clock (nanoseconds / 1e6).
double steadyMs();

// The real work of an utterance as zo_motion_finish found it (speculation dropped):
// enough to undo what finishing runs on audio that is not all there.
struct RealWork {
  int32_t next_block = 0, chunks = 0, motion_rows = 0;
  std::array<float, kRecord> prev_motion{};
  std::array<float, kCarry * kRecord> carry{};  // the last 10 records, when there are 10
};

}  // namespace zo::motion

struct zo_motion {
  // Read at construction, never changed.
  std::string dir;
  std::string dump_dir;  // ZO_MOTION_DUMP, empty when unset
  int32_t nt = 0, n_src = 0, n_emo = 0;
  float s_bridge = 1.0f, delta_pitch = 0.0f;
  float scale_ratio = 1.0f;  // character scale over the first driver frame's
  std::vector<float> stft_window;  // 512
  std::vector<float> mel_basis;    // 257 bins x 80 bands
  std::vector<float> feat_mean, feat_std;  // 1024 each
  std::vector<float> emo;          // n_emo rows of 8
  std::vector<float> ch_xs_info;   // 328
  std::vector<float> ch_sc;        // 63
  std::vector<float> ch_eye_open;  // 2
  std::vector<float> ch_eye_ball;  // 6
  std::array<float, zo::motion::kRecord> v_min{}, v_max{};
  std::vector<float> src_xs_info;  // n_src records
  std::vector<float> xs_target;    // nt x 63
  std::array<float, zo::motion::kRecord> init_motion{};
  Ort::Env* env = nullptr;  // the process's runtime environment (one per process)
  zo::motion::Net hubert, lmdm, stitch;
  int32_t nfft = zo::motion::kNfft;
  std::array<float, zo::motion::kNfft> twiddle{};

  // Utterance state, cleared by reset (eager and eager_cost_ms survive it).
  std::vector<float> pcm;
  bool finished = false;
  int32_t total = -1;
  int32_t next_block = 0;
  std::vector<float> cond;  // cond_rows rows of 1103
  int32_t cond_rows = 0;
  std::vector<float> motion;  // motion_rows records
  int32_t motion_rows = 0;
  int32_t chunks = 0;
  std::array<float, zo::motion::kRecord> prev_motion{};
  bool final_ready = false;
  std::vector<float> final_motion;
  int32_t emitted = 0;
  bool have_ref_exp = false;
  std::array<float, zo::motion::kKp> ref_exp{};
  int32_t walk_idx = 0, walk_dir = 1, walk_mode = 0;
  int32_t eager = 0;
  int32_t pending_rows = 0;
  bool restore_pending = false;
  int32_t saved_rows = 0;
  std::array<float, zo::motion::kCarry * zo::motion::kRecord> saved_carry{};
  int32_t eager_frames = 0;
  int32_t eager_limit = 0;
  bool chunk_ran = false;
  double eager_cost_ms = 0.0;
  // What finishing found, for audio pushed after it.
  zo::motion::RealWork before_finish;
  // The clock that times speculative advances (a seam for tests).
  double (*now_ms)() = zo::motion::steadyMs;

  // Scratch, sized at construction.
  std::vector<float> window, mel, feat, lmdm_out, cond_window;

  // Construction in its ordered steps; throws the failure's text.
  zo_motion(const std::string& dir, int threads, const std::string& ep);

  void reset(int32_t start, int32_t dir, int32_t mode);
  // zo_motion_finish: the utterance's audio is complete, its real work noted.
  void finish();
  // Audio pushed after finish: the total is unknown again, and the work finishing
  // ran on audio that was not all there (blocks on zero-padded samples, windows on
  // the rows there were, the final motion) is dropped, so that the utterance goes on
  // as if it had never been finished. Frames already pulled stay pulled.
  void reopen();

  // Front end: the conditioning rows of frames w .. w + 4 appended to cond.
  void processWindow(int32_t w);

  // Generator (zo_motion_generator.cpp).
  void runChunk(int32_t start, int32_t end, float* prev);
  void smooth(int32_t from, int32_t to);
  void buildFinal();
  void eagerAdvance();
  // The catch-up step: due blocks, the cut at the total, due windows, the final
  // motion, and with speculate the eager advance.
  void catchUp(bool speculate);
  int32_t readyCount() const;
  // The record frame e is emitted from.
  void frameRecord(int32_t e, float* record) const;
  int32_t audioFrames() const;
  // New audio frames between automatic speculative advances (1 to 8 when chosen).
  int32_t eagerNeed() const;

  // Frames (zo_motion_frames.cpp). pull returns the frames written; when a frame
  // fails after others were written, its exception goes to *failed and the count
  // so far is returned (with none written it is thrown).
  int32_t pull(int32_t* idx, float* xs, float* xd, int32_t max, std::exception_ptr* failed);
  void emitFrame(const float* record, int32_t i, float* xs, float* xd);

  // Writes dump_dir + name ("/mel0.bin", ...) when dumps are on.
  void dump(const char* name, const float* values, size_t n, bool append) const;

 private:
  bool blockDue(int32_t w) const;
  bool windowDue(int32_t k) const;
  void dropPendingRows();
  void restoreSpeculation();
};
