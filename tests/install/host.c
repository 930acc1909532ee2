/* A host that knows libzo_core only through zo/zo.h: it opens a bundle, renders
 * and pastes every idle-loop frame, drives one frame with keypoints of its own,
 * reads driver frames and prior rows, and resolves the bundle's members.
 *
 *   zo_host BUNDLE MODEL_KEY
 *
 * Prints the onnxruntime files it mapped, then "zo_host: ok", and exits 0 when every
 * check holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zo/zo.h"

static int failures = 0;

#define CHECK(cond, ...)                    \
  do {                                      \
    if (!(cond)) {                          \
      fprintf(stderr, "zo_host: ");         \
      fprintf(stderr, __VA_ARGS__);         \
      fprintf(stderr, " (%s)\n", zo_last_error()); \
      failures += 1;                        \
    }                                       \
  } while (0)

/* The idle loop, then frame 0 again from keypoints of the host's own. */
static void renderLoop(zo_ctx* ctx, unsigned char* rgba, unsigned char* rgb, size_t pixels) {
  for (int f = 0; f < zo_drive_frames(ctx); ++f) {
    CHECK(zo_render_drive_rgba(ctx, f, rgba, pixels * 4) == 1, "idle-loop frame %d", f);
    size_t opaque = 0;
    for (size_t p = 0; p < pixels; ++p) opaque += rgba[4 * p + 3] == 255;
    CHECK(opaque == pixels, "idle-loop frame %d: alpha not 255", f);
  }

  float xs[3 * ZO_HOST_KP_ROWS], xd[3 * ZO_HOST_KP_ROWS];
  for (int i = 0; i < 3 * ZO_HOST_KP_ROWS; ++i) {
    xs[i] = (float)(i % 7) * 0.1f - 0.3f;
    xd[i] = xs[i] + ((i % 3) == 1 ? 0.05f : 0.0f); /* the whole face a little lower */
  }
  const float* crop = zo_render_kp_crop(ctx, 0, xs, xd);
  CHECK(crop != NULL, "render from host keypoints");
  if (crop) {
    CHECK(zo_paste_crop(ctx, 0, crop, rgb, pixels * 3) == 1, "paste");
    const unsigned char* last = zo_paste_last(ctx, 0);
    CHECK(last && memcmp(last, rgb, pixels * 3) == 0, "zo_paste_last differs from zo_paste_crop");
    const unsigned char* bare = zo_target_frame(ctx, 0);
    CHECK(bare && memcmp(bare, rgb, pixels * 3) != 0, "the paste changed nothing");
  }
  CHECK(zo_render_kp_crop(ctx, zo_nt(ctx), xs, xd) == NULL &&
            strcmp(zo_last_error(), "zo_render_kp_crop: bad args") == 0,
        "a source index of NT is refused");
}

static void renderFrames(zo_ctx* ctx) {
  const size_t pixels = (size_t)zo_width(ctx) * (size_t)zo_height(ctx);
  unsigned char* rgba = malloc(pixels * 4);
  unsigned char* rgb = malloc(pixels * 3);
  CHECK(rgba && rgb, "out of memory");
  if (rgba && rgb) {
    renderLoop(ctx, rgba, rgb, pixels);
  }
  free(rgba);
  free(rgb);
}

static void readPrior(const char* bundle, int nt) {
  zo_prior* p = zo_prior_open(bundle, 0, 0);
  CHECK(p != NULL, "prior open");
  if (!p) return;
  const size_t n = zo_prior_row_bytes(p);
  unsigned char* row = malloc(n);
  CHECK(n > 0 && row, "prior row bytes");
  for (int si = 0; row && si < nt; ++si) CHECK(zo_prior_row(p, si, row, n) == 1, "prior row %d", si);
  CHECK(strlen(zo_prior_backend(p)) > 0, "prior backend");
  free(row);
  zo_prior_close(p);
}

static void resolve(const char* bundle) {
  char dir[4096], path[4096];
  CHECK(zo_bundle_resolve_handle(bundle, dir, sizeof dir) == 1, "resolve handle");
  CHECK(zo_bundle_resolve_member(dir, "manifest.json", path, sizeof path) == 1, "resolve manifest.json");
  CHECK(zo_bundle_resolve_member(dir, "../manifest.json", path, sizeof path) == -1, "a member outside is refused");
}

/* Each onnxruntime file the process has mapped, once, as /proc/self/maps names it:
 * the test holds it to the library's own runtime. */
static void printMappedRuntimes(void) {
  char line[4352], seen[8][4096];
  int n = 0;
  FILE* maps = fopen("/proc/self/maps", "r");
  CHECK(maps != NULL, "/proc/self/maps");
  if (!maps) return;
  while (fgets(line, sizeof line, maps)) {
    char* path = strchr(line, '/');
    if (!path || !strstr(path, "/libonnxruntime")) continue;
    path[strcspn(path, "\n")] = 0;
    int known = 0;
    for (int i = 0; i < n; ++i) known |= !strcmp(seen[i], path);
    if (known || n == 8) continue;
    snprintf(seen[n++], sizeof seen[0], "%s", path);
    printf("zo_host: onnxruntime mapped: %s\n", path);
  }
  fclose(maps);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: zo_host BUNDLE MODEL_KEY\n");
    return 2;
  }
  CHECK(zo_host_kp_rows() == ZO_HOST_KP_ROWS, "keypoint rows");
  zo_ctx* ctx = zo_create(argv[1], argv[2], 1, NULL);
  CHECK(ctx != NULL, "create");
  if (!ctx) return 1;
  printf("zo_host: %d source frames, %dx%d canvas, crop %d, %d idle-loop frames\n", zo_nt(ctx), zo_width(ctx),
         zo_height(ctx), zo_crop(ctx), zo_drive_frames(ctx));
  renderFrames(ctx);
  readPrior(argv[1], zo_nt(ctx));
  resolve(argv[1]);
  zo_destroy(ctx);
  zo_destroy(NULL);
  printMappedRuntimes();
  if (failures) return 1;
  printf("zo_host: ok\n");
  return 0;
}
