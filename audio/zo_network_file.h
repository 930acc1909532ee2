// Sessions of the audio networks that a motion directory or a caller names by path.
#pragma once

#include <memory>
#include <string>

#include "base/zo_ort.h"

namespace zo::audio {

// A session of the network file at path. Something other than a regular file (a
// FIFO would block the runtime's open) is refused with "cannot open " + path; a
// missing or unreadable file is left to the runtime, whose text says why.
std::unique_ptr<Ort::Session> openNetworkFile(Ort::Env& env, const std::string& path,
                                              const Ort::SessionOptions& options);

}  // namespace zo::audio
