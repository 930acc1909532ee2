// Registration of libzo_core's custom onnxruntime operators on session options:
// GridSampleFast and WarpDirector in the domain "com.zentrova", Int8ConvVNNI in
// "com.zentrova.int8". Each call adds the process-wide domain to the options; the
// domain outlives every session.
#pragma once

#include <onnxruntime_cxx_api.h>

#include "zo/zo_export.h"

namespace zo {

ZO_API void registerGridSampleFast(Ort::SessionOptions& options);
// The same domain as registerGridSampleFast: it always carries both operators.
ZO_API void registerWarpDirector(Ort::SessionOptions& options);
ZO_API void registerInt8ConvVNNI(Ort::SessionOptions& options);

}  // namespace zo
