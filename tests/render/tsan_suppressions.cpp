// Under ThreadSanitizer: the same FFmpeg and encoder reports as the identity suite's
// (the prior video is encoded and decoded here too).
#include "identity/tsan_suppressions.cpp"
