// The libavcodec version text shared by the decoder names and the build text.
#pragma once

#include <string>

namespace zo::driver {

// major.minor.micro of the libavcodec headers the library is built with.
std::string libavcodecVersion();

}  // namespace zo::driver
