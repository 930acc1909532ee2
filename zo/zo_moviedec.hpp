// The FFmpeg build the library decodes video with, for a host's logs.
#ifndef ZO_MOVIEDEC_HPP
#define ZO_MOVIEDEC_HPP

#include <string>

#include "zo/zo_export.h"

namespace zo {

// "libavcodec " + major.minor.micro of the libavcodec the library is built against
// + " / " + that library's configuration text.
ZO_API std::string movieDecoderBuild();

}  // namespace zo

#endif  // ZO_MOVIEDEC_HPP
