// Under ThreadSanitizer: FFmpeg's libraries and the encoders they load are not
// instrumented, so their own thread hand-offs (C11 atomics) look like races (the
// bundles of the host-facing tests are encoded and decoded here); neither is
// onnxruntime, whose environment thread reads memory that onnxruntime's own static
// destructors free at exit. The same reports as the render suite's.
#include "render/tsan_suppressions.cpp"
