// Under ThreadSanitizer: FFmpeg's libraries and the encoders they load are not
// instrumented, so their own thread hand-offs (C11 atomics) look like races.
extern "C" const char* __tsan_default_suppressions();

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n"
         "race:libavformat.so\n"
         "race:libx264.so\n"
         "race:libx265.so\n";
}
