// Under ThreadSanitizer: onnxruntime is not instrumented, and the thread its
// environment keeps for the process reads memory that onnxruntime's own static
// destructors free at exit; the report's stacks run through onnxruntime alone.
extern "C" const char* __tsan_default_suppressions();

extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libonnxruntime.so\n";
}
