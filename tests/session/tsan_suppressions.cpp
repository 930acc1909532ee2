// Under ThreadSanitizer: the same FFmpeg and encoder reports as the identity suite's
// (the bundles' videos are encoded and decoded here too).
#include "identity/tsan_suppressions.cpp"
