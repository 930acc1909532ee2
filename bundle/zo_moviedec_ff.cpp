/*
 * Builds the decoder's build text from the libavcodec version fixed by the headers at compile time
 * and the configuration reported by the library linked at run time.
 */
#include "bundle/zo_moviedec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/zo_text.h"
#include "zo/zo_moviedec.hpp"

namespace zo {

namespace driver {

std::string libavcodecVersion() {
  return text::format("%d.%d.%d", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
}

}  // namespace driver

std::string movieDecoderBuild() {
  const char* configuration = avcodec_configuration();
  return "libavcodec " + driver::libavcodecVersion() + " / " + (configuration ? configuration : "");
}

}  // namespace zo
