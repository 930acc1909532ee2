// Under ThreadSanitizer: FFmpeg's libraries and the encoders they load are not
// instrumented, so their own thread hand-offs (C11 atomics) look like races (the
// prior video is encoded and decoded here, as in the identity suite); neither is
// onnxruntime, whose environment thread reads memory that onnxruntime's own static
// destructors free at exit.
extern "C" const char* __tsan_default_suppressions();

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n"
         "race:libavformat.so\n"
         "race:libx264.so\n"
         "race:libx265.so\n"
         "race:libonnxruntime.so\n";
}
