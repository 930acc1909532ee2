/* The link-time stand-in of onnxruntime (cmake/ZoDependencies.cmake): its one entry,
 * exported without a symbol version. Never loaded: programs run on the real runtime. */
__attribute__((visibility("default"))) const void* OrtGetApiBase(void) { return 0; }
