// An fca model whose network is a file of a directory the caller holds open (a
// stream's bundle): that file is opened beneath the directory, a link out of it
// refused.
#pragma once

#include <cstdint>
#include <string>

#include "base/zo_file.h"
#include "zo/zo_fca.h"

namespace zo::fca {

// As zo_fca_create, the fca network `name` opened beneath root; the 8 s encoder
// stays the host's own path. A failure stores its text as zo_fca_create's and
// gives nullptr.
zo_fca* createWithin(const char* w2vOnnx, const file::Root& root, const std::string& name, int32_t threads);

}  // namespace zo::fca
