// Stream tests: small synthetic bundles with a director "render" and the fca
// networks, streams opened on them, the frames a run delivers, and the reference
// each frame is checked against (the same render and paste through a context).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_builder.h"
#include "support/fixture.h"
#include "zo/zo.h"
#include "zo/zo_stream.h"

namespace zo::test {

// nt source frames on a 48 x 32 canvas with crop 32, a probe director "render"
// without compose (its crop carries the prior and both keypoint frames) and the
// fca networks.
BundlePlan streamPlan(int nt);

struct StreamBundle {
  explicit StreamBundle(BundlePlan p);
  TempDir tmp;
  BundlePlan plan;
  std::string dir() const { return tmp.path() + "/bundle"; }
  std::string encoder() const { return dir() + "/" + plan.fca.encoder; }
};

using StreamPtr = std::unique_ptr<zo_stream, decltype(&zo_stream_destroy)>;
// zo_stream_create on path with the bundle's encoder, on one thread.
StreamPtr openStream(const std::string& path, const StreamBundle& b, int skip = 0, float scale = 1.0f);

// What a run handed to the callback, in call order.
struct Delivered {
  std::vector<int> index;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int> widths, heights;
  std::vector<std::thread::id> threads;
  // Called after each frame is kept (e.g. to slow the host down).
  void (*after)(int index) = nullptr;
};
void collect(void* user, int index, const uint8_t* frame, int w, int h);

// A clip of `samples` samples: tone bursts of seeded loudness with pauses between.
std::vector<float> testClip(int samples, uint32_t seed = 5);

// The fca deltas of a clip through the bundle's own networks (T x 63).
std::vector<float> fcaDeltas(const StreamBundle& b, const std::vector<float>& pcm);

// Frame j of a run as a host would make it by hand: driver frame si rendered from
// xs = the target keypoints of si and xd = scale x delta + xs, then pasted.
std::vector<uint8_t> referenceFrame(zo_ctx* ctx, const BundlePlan& plan, int si, const float* delta, float scale);

}  // namespace zo::test
