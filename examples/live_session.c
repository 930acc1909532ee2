/* A live host of the utterance session (zo/zo_utt.h): speech arrives in 20 ms chunks
 * on one thread while another pulls a frame every 40 ms, as a video call would show
 * them; the frames go into an MP4 with the speech as its sound.
 *
 *   zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4
 *
 * BUNDLE is a bundle directory or packed .wqx; MOTION_DIR the motion directory's
 * name inside it; SPEECH 16 kHz mono 16-bit PCM. The MP4 is written by the ffmpeg
 * program once the utterance has ended: the sound starts on the first speech frame. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "zo/zo_utt.h"

extern char** environ;

enum { kRate = 16000, kChunk = kRate / 50, kFrameMs = 40, kMaxSeconds = 600 };

typedef struct {
  zo_utt* utt;
  const int16_t* pcm;
  long samples;
} Speech;

static void tick(struct timespec* t, long ms) {
  t->tv_nsec += ms * 1000000L;
  while (t->tv_nsec >= 1000000000L) t->tv_nsec -= 1000000000L, t->tv_sec += 1;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL);
}

/* The speaker: one 20 ms chunk every 20 ms, then the end of the utterance. */
static void* speak(void* arg) {
  const Speech* s = arg;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long at = 0; at < s->samples; at += kChunk) {
    const long n = s->samples - at < kChunk ? s->samples - at : kChunk;
    zo_utt_push_audio(s->utt, s->pcm + at, (int)n);
    tick(&t, 1000L * kChunk / kRate);
  }
  zo_utt_end_utterance(s->utt);
  return NULL;
}

/* 16 kHz mono 16-bit PCM from a WAV file: its "fmt " and "data" chunks (read as they
 * are: the WAV and this host are both little-endian). */
static int16_t* readWav(const char* path, long* samples) {
  FILE* f = fopen(path, "rb");
  unsigned char h[12], c[8], fmt[16] = {0};
  int16_t* pcm = NULL;
  if (!f || fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) goto done;
  while (fread(c, 1, 8, f) == 8) {
    const long size = (long)((uint32_t)c[4] | (uint32_t)c[5] << 8 | (uint32_t)c[6] << 16 | (uint32_t)c[7] << 24);
    if (!memcmp(c, "fmt ", 4) && size >= 16) {
      if (fread(fmt, 1, 16, f) != 16 || fseek(f, size - 16 + (size & 1), SEEK_CUR)) break;
    } else if (!memcmp(c, "data", 4)) {
      /* PCM, one channel, 16000 Hz, 16 bits; at most kMaxSeconds. */
      const uint32_t rate = (uint32_t)fmt[4] | (uint32_t)fmt[5] << 8 | (uint32_t)fmt[6] << 16 | (uint32_t)fmt[7] << 24;
      if (fmt[0] != 1 || fmt[1] || fmt[2] != 1 || fmt[3] || rate != kRate || fmt[14] != 16 || fmt[15]) break;
      *samples = size / 2 < (long)kRate * kMaxSeconds ? size / 2 : (long)kRate * kMaxSeconds;
      pcm = malloc((size_t)*samples * 2 + 1);
      if (pcm && fread(pcm, 2, (size_t)*samples, f) != (size_t)*samples) free(pcm), pcm = NULL;
      break;
    } else if (fseek(f, size + (size & 1), SEEK_CUR)) {
      break;
    }
  }
done:
  if (f) fclose(f);
  if (!pcm) fprintf(stderr, "zo_live_session: %s is no 16 kHz mono 16-bit WAV\n", path);
  return pcm;
}

/* ffmpeg: the raw frames as H.264, the speech as AAC, delayed to its first frame. */
static int writeMp4(const char* raw, int w, int h, const char* wav, long soundMs, const char* out) {
  char size[32], delay[64];
  snprintf(size, sizeof size, "%dx%d", w, h);
  snprintf(delay, sizeof delay, "adelay=delays=%ld:all=1", soundMs);
  char* argv[] = {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", size,
                  "-framerate", "25", "-i", (char*)raw, "-i", (char*)wav, "-af", delay, "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", (char*)out, NULL};
  pid_t pid;
  int status = 0;
  if (posix_spawnp(&pid, "ffmpeg", NULL, NULL, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) return 0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4\n");
    return 2;
  }
  Speech speech = {NULL, NULL, 0};
  int16_t* pcm = readWav(argv[4], &speech.samples);
  speech.pcm = pcm;
  zo_ctx* ctx = pcm ? zo_create(argv[1], argv[3], 0, NULL) : NULL;
  if (!ctx) {
    if (pcm) fprintf(stderr, "zo_live_session: %s\n", zo_last_error());
    free(pcm);
    return 1;
  }
  const int w = zo_width(ctx), h = zo_height(ctx);
  const size_t bytes = (size_t)w * (size_t)h * 3;
  uint8_t* frame = malloc(bytes);
  char raw[4200], dir[4096], motion[4200];
  snprintf(raw, sizeof raw, "%s.rgb", argv[5]);
  FILE* video = frame ? fopen(raw, "wb") : NULL;

  /* The session on the bundle's motion directory: a path, so a packed bundle is
   * resolved to its unpacked directory first. */
  zo_utt_opts opts = {0};
  opts.motion_dir = motion;
  opts.silence_s = -1; /* the speaker ends the utterance itself */
  if (video && zo_bundle_resolve_handle(argv[1], dir, sizeof dir) == 1) {
    snprintf(motion, sizeof motion, "%s/%s", dir, argv[2]);
    speech.utt = zo_utt_create(ctx, &opts);
    if (!speech.utt) fprintf(stderr, "zo_live_session: %s\n", zo_utt_last_error());
  } else {
    fprintf(stderr, "zo_live_session: %s\n", video ? zo_last_error() : "cannot write the frames");
  }

  /* The viewer, on this thread: a frame every 40 ms; the idle loop plays while the
   * engine loads. Speech flows once zo_utt_ready is 1 (earlier audio is dropped);
   * the utterance is over when its ramp has given way to an idle frame again. */
  pthread_t speaker;
  int speaking = 0, ready = 0;
  long frames = 0, speechFrames = 0, firstSpeech = -1;
  zo_utt_stats stats = {0};
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long ticks = 0; speech.utt && ticks < 25L * (kMaxSeconds + 60); ++ticks, tick(&t, kFrameMs)) {
    if (!speaking && (ready = zo_utt_ready(speech.utt)) != 0) {
      if (ready < 0) fprintf(stderr, "zo_live_session: the engine did not load: %s\n", zo_utt_last_error());
      if (ready < 0 || pthread_create(&speaker, NULL, speak, &speech) != 0) break;
      speaking = 1;
    }
    zo_utt_frame_info info;
    if (zo_utt_pull_frame(speech.utt, frame, bytes, &info) != 1) continue; /* none finished in time */
    if (fwrite(frame, 1, bytes, video) != bytes) break;
    if (info.kind == 1 && firstSpeech < 0) firstSpeech = frames;
    speechFrames += info.kind == 1;
    frames += 1;
    if (info.kind == 0 && speechFrames > 0) break;
  }
  if (speaking) pthread_join(speaker, NULL);
  zo_utt_get_stats(speech.utt, &stats);
  zo_utt_destroy(speech.utt); /* the session before its context */
  zo_destroy(ctx);
  if (video) fclose(video);
  free(frame);
  free(pcm);
  const int ok = speechFrames > 0 && writeMp4(raw, w, h, argv[4], firstSpeech * kFrameMs, argv[5]);
  if (video) remove(raw);
  if (!ok) {
    fprintf(stderr, "zo_live_session: no MP4 written (%ld speech frames)\n", speechFrames);
    return 1;
  }
  printf("zo_live_session: %s: %ld frames, %ld speech frames from frame %ld, onset latency %.0f ms\n", argv[5], frames,
         speechFrames, firstSpeech, stats.last_onset_latency_ms);
  return 0;
}
