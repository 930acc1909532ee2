// Under ThreadSanitizer: FFmpeg's libraries are not instrumented, so the reference
// counts and frame-thread hand-offs inside them (C11 atomics) look like races.
// Reports whose stacks run through them are FFmpeg's own, not this library's.
extern "C" const char* __tsan_default_suppressions();

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n"
         "race:libavformat.so\n";
}
