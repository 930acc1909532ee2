/* Prints the marker that the onnxruntime headers it was compiled with define, if any,
 * and the interface version they serve. */
#include <stdio.h>

#include <onnxruntime_c_api.h>

#ifndef ZO_TEST_HEADERS_MARKER
#define ZO_TEST_HEADERS_MARKER "unmarked"
#endif

int main(void) {
  printf("onnxruntime headers: %s, API %d\n", ZO_TEST_HEADERS_MARKER, ORT_API_VERSION);
  return 0;
}
