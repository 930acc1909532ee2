// The motion engine families a session can drive, and the choice between them.
#include "base/zo_file.h"
#include "bundle/zo_bundle.h"
#include "session/zo_utt_settings.h"
#include "zo/zo_a2x.h"
#include "zo/zo_motion.h"

namespace zo::utt {
namespace {

const EngineFamily kA2x = {
    &a2xMotionSource(),
    [](void* h) { return zo_a2x_nt(static_cast<const zo_a2x*>(h)); },
};

const EngineFamily kMotion = {
    &motionMotionSource(),
    [](void* h) { return zo_motion_nt(static_cast<const zo_motion*>(h)); },
};

}  // namespace

const EngineFamily& a2xFamily() { return kA2x; }

const EngineFamily& familyFor(const std::string& motionDir) {
  const file::Root root = file::openRoot(motionDir);
  const bool a2x = file::openRegularBeneath(root, resolveMemberName(root, "a2x_enc_stream.onnx")).ok();
  return a2x ? kA2x : kMotion;
}

}  // namespace zo::utt
