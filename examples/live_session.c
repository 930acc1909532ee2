/* A live host of the utterance session (zo/zo_utt.h): speech arrives in 20 ms chunks
 * on one thread while another pulls a frame every 40 ms, as a video call would show
 * them; the frames go to the ffmpeg program as they come, into an MP4 with the speech
 * as its sound.
 *
 *   zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4
 *
 * BUNDLE is a bundle directory or packed .wqx; MOTION_DIR the motion directory's
 * name inside it; SPEECH 16 kHz mono 16-bit PCM (a WAV written to a pipe, whose data
 * size reads 0xFFFFFFFF, is read to its end). The MP4 opens on the idle frames just
 * before the first speech frame, its sound starts on that frame, and it ends on the
 * first idle frame after the speech. A render failure the session notes is shown
 * when it comes; after a fatal one (the engine or the director failed) the speaker
 * stops, the frames the session still hands out are pulled, and the run ends with
 * the failure and without an MP4. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zo/zo_utt.h"

extern char** environ;

enum {
  kRate = 16000,
  kChunk = kRate / 50,  /* 20 ms */
  kFrameMs = 40,
  kFps = 1000 / kFrameMs,
  kMaxSeconds = 600,    /* of speech read from the WAV */
  kSlackSeconds = 60,   /* beyond the speech: the engine's load and the end ramp */
  kLeadFrames = 10      /* idle frames kept in front of the first speech frame */
};

typedef struct {
  zo_utt* utt;
  const int16_t* pcm;
  long samples;
  atomic_int stop; /* the viewer gave up on the session */
} Speech;

static void tick(struct timespec* t, long ms) {
  t->tv_nsec += ms * 1000000L;
  while (t->tv_nsec >= 1000000000L) t->tv_nsec -= 1000000000L, t->tv_sec += 1;
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL);
}

/* The speaker: one 20 ms chunk every 20 ms, then the end of the utterance. */
static void* speak(void* arg) {
  Speech* s = arg;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long at = 0; at < s->samples && !atomic_load(&s->stop); at += kChunk) {
    const long n = s->samples - at < kChunk ? s->samples - at : kChunk;
    zo_utt_push_audio(s->utt, s->pcm + at, (int)n);
    tick(&t, 1000L * kChunk / kRate);
  }
  zo_utt_end_utterance(s->utt);
  return NULL;
}

static uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The samples of a "data" chunk: `size` bytes, or to the end of the file when the
 * writer could not know it (0xFFFFFFFF); at most kMaxSeconds. */
static int16_t* readData(FILE* f, uint32_t size, long* samples) {
  const long cap = (long)kRate * kMaxSeconds;
  const long want = size == 0xFFFFFFFFu ? cap : (long)(size / 2) < cap ? (long)(size / 2) : cap;
  long have = 0, room = want < kRate ? want : kRate;
  int16_t* pcm = malloc((size_t)room * 2 + 1);
  while (pcm && have < want) {
    if (have == room) {
      room = room * 2 < want ? room * 2 : want;
      int16_t* more = realloc(pcm, (size_t)room * 2 + 1);
      if (!more) break;
      pcm = more;
    }
    const size_t got = fread(pcm + have, 2, (size_t)(room - have), f);
    have += (long)got;
    if (got == 0) break;
  }
  if (pcm && have < want && size != 0xFFFFFFFFu) { /* cut short */
    free(pcm);
    return NULL;
  }
  if (have == cap && fgetc(f) != EOF) {
    fprintf(stderr, "zo_live_session: the speech is spoken up to %d s\n", kMaxSeconds);
  }
  *samples = have;
  return pcm;
}

/* 16 kHz mono 16-bit PCM from a WAV file: its "fmt " and "data" chunks (read as they
 * are: the WAV and this host are both little-endian). */
static int16_t* readWav(const char* path, long* samples) {
  FILE* f = fopen(path, "rb");
  unsigned char h[12], c[8], fmt[16] = {0};
  int16_t* pcm = NULL;
  if (!f || fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4)) goto done;
  while (fread(c, 1, 8, f) == 8) {
    const uint32_t size = le32(c + 4);
    if (!memcmp(c, "fmt ", 4) && size >= 16 && size < 0xFFFFFFFFu) {
      if (fread(fmt, 1, 16, f) != 16 || fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR)) break;
    } else if (!memcmp(c, "data", 4)) {
      /* PCM, one channel, 16000 Hz, 16 bits. */
      if (fmt[0] != 1 || fmt[1] || fmt[2] != 1 || fmt[3] || le32(fmt + 4) != kRate || fmt[14] != 16 || fmt[15]) break;
      pcm = readData(f, size, samples);
      break;
    } else if (size == 0xFFFFFFFFu || fseek(f, (long)size + (long)(size & 1), SEEK_CUR)) {
      break;
    }
  }
done:
  if (f) fclose(f);
  if (!pcm) fprintf(stderr, "zo_live_session: %s is no 16 kHz mono 16-bit WAV\n", path);
  return pcm;
}

/* ffmpeg reading the raw frames from a pipe as H.264, the speech as AAC delayed by
 * soundMs; the pipe's end to write them into, or NULL. */
static FILE* startMp4(pid_t* pid, int w, int h, const char* wav, long soundMs, const char* out) {
  char size[32], delay[64];
  snprintf(size, sizeof size, "%dx%d", w, h);
  snprintf(delay, sizeof delay, "adelay=delays=%ld:all=1", soundMs);
  char* argv[] = {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", size,
                  "-framerate", "25", "-i", "pipe:0", "-i", (char*)wav, "-af", delay, "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", (char*)out, NULL};
  int fds[2];
  if (pipe(fds) != 0) return NULL;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, fds[0], 0);
  posix_spawn_file_actions_addclose(&files, fds[0]);
  posix_spawn_file_actions_addclose(&files, fds[1]);
  const int spawned = posix_spawnp(pid, "ffmpeg", &files, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  close(fds[0]);
  FILE* video = spawned == 0 ? fdopen(fds[1], "wb") : NULL;
  if (!video) {
    close(fds[1]);
    if (spawned == 0) waitpid(*pid, NULL, 0);
    fprintf(stderr, "zo_live_session: cannot start ffmpeg\n");
  }
  return video;
}

/* Ends ffmpeg's input and waits for it: 1 when it wrote the MP4. */
static int finishMp4(FILE* video, pid_t pid) {
  int status = 0;
  const int closed = fclose(video) == 0;
  return waitpid(pid, &status, 0) == pid && closed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Shows the render status when it changed, a fatal failure only when `report`:
 * 1 while no fatal failure was noted. */
static int renderStatus(zo_utt* utt, int64_t* shown, int report) {
  char text[1024];
  int64_t failures = 0;
  const int fatal = zo_utt_render_status(utt, text, sizeof text, &failures) < 0;
  if (fatal ? report : failures != *shown) {
    fprintf(stderr, fatal ? "zo_live_session: the session failed (%lld render failures): %s\n"
                          : "zo_live_session: %lld render failures, the last: %s\n",
            (long long)failures, text);
  }
  *shown = failures;
  return !fatal;
}

/* After a fatal failure: 1 once the session hands out no more of the utterance. One
 * that spoke ends on an idle frame, as every utterance does; one that made no speech
 * frame has ended once the scheduler is idle; a render that keeps failing never ends
 * it (the session retries, noting each failure), so a failure noted again since the
 * last frame pulled, with none waiting, ends the run. */
static int failedOut(zo_utt* utt, int64_t failures, int64_t atLastFrame) {
  zo_utt_stats stats = {0};
  zo_utt_get_stats(utt, &stats);
  return (stats.state == 0 && stats.onsets == 0) || (failures > atLastFrame && zo_utt_frames_available(utt) == 0);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN); /* an ffmpeg that ended early fails the write instead */
  Speech speech = {.utt = NULL, .pcm = NULL, .samples = 0};
  atomic_init(&speech.stop, 0);
  int16_t* pcm = readWav(argv[4], &speech.samples);
  if (pcm && speech.samples == 0) {
    fprintf(stderr, "zo_live_session: %s holds no speech\n", argv[4]);
    free(pcm);
    return 1;
  }
  speech.pcm = pcm;
  zo_ctx* ctx = pcm ? zo_create(argv[1], argv[3], 0, NULL) : NULL;
  if (!ctx) {
    if (pcm) fprintf(stderr, "zo_live_session: %s\n", zo_last_error());
    free(pcm);
    return 1;
  }
  const int w = zo_width(ctx), h = zo_height(ctx);
  const size_t bytes = (size_t)w * (size_t)h * 3;
  uint8_t* lead = malloc(bytes * (kLeadFrames + 1)); /* the idle frames before speech, and the frame pulled */
  char dir[4096], motion[4200];

  /* The session on the bundle's motion directory: a path, so a packed bundle is
   * resolved to its unpacked directory first. */
  zo_utt_opts opts = {0};
  opts.motion_dir = motion;
  opts.silence_s = -1; /* the speaker ends the utterance itself */
  if (lead && zo_bundle_resolve_handle(argv[1], dir, sizeof dir) == 1) {
    snprintf(motion, sizeof motion, "%s/%s", dir, argv[2]);
    speech.utt = zo_utt_create(ctx, &opts);
    if (!speech.utt) fprintf(stderr, "zo_live_session: %s\n", zo_utt_last_error());
  } else {
    fprintf(stderr, "zo_live_session: %s\n", lead ? zo_last_error() : "out of memory");
  }

  /* The viewer, on this thread: a frame every 40 ms; the idle loop plays while the
   * engine loads. Speech flows once zo_utt_ready is 1 (earlier audio is dropped);
   * the utterance is over when its ramp has given way to an idle frame again. The
   * frames go to ffmpeg from the first speech frame on, behind the idle frames kept
   * in front of it. After a fatal failure the viewer pulls on until the session has
   * handed out the rest of the failed utterance. */
  pthread_t speaker;
  int speaking = 0, ready = 0, failed = 0;
  long frames = 0, speechFrames = 0, firstSpeech = -1, held = 0;
  int64_t shown = 0, atLastFrame = 0;
  FILE* video = NULL;
  pid_t ffmpeg = 0;
  zo_utt_stats stats = {0};
  const long maxTicks = kFps * (speech.samples / kRate + 1 + kSlackSeconds);
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long ticks = 0; speech.utt && ticks < maxTicks; ++ticks, tick(&t, kFrameMs)) {
    if (!speaking && (ready = zo_utt_ready(speech.utt)) != 0) {
      if (ready < 0) fprintf(stderr, "zo_live_session: the engine did not load: %s\n", zo_utt_last_error());
      if (ready < 0 || pthread_create(&speaker, NULL, speak, &speech) != 0) break;
      speaking = 1;
    }
    if (!renderStatus(speech.utt, &shown, 0) && !failed) {
      failed = 1;
      atLastFrame = shown;
      atomic_store(&speech.stop, 1); /* say no more into a failed session */
    }
    if (failed && failedOut(speech.utt, shown, atLastFrame)) break;
    uint8_t* frame = lead + (size_t)held * bytes;
    zo_utt_frame_info info;
    if (zo_utt_pull_frame(speech.utt, frame, bytes, &info) != 1) continue; /* none finished in time */
    atLastFrame = shown;
    if (info.kind == 0 && firstSpeech < 0) { /* before speech: the last kLeadFrames */
      if (held < kLeadFrames) held += 1;
      else memmove(lead, lead + bytes, bytes * kLeadFrames);
      continue;
    }
    if (firstSpeech < 0) {
      firstSpeech = held;
      video = startMp4(&ffmpeg, w, h, argv[4], firstSpeech * kFrameMs, argv[5]);
      if (!video || fwrite(lead, bytes, (size_t)held, video) != (size_t)held) break;
      frames = held;
    }
    if (fwrite(frame, 1, bytes, video) != bytes) break;
    speechFrames += info.kind == 1;
    frames += 1;
    if (info.kind == 0) break; /* the first idle frame after the speech */
  }
  atomic_store(&speech.stop, 1);
  if (speaking) pthread_join(speaker, NULL);
  if (failed) renderStatus(speech.utt, &shown, 1);
  zo_utt_get_stats(speech.utt, &stats);
  zo_utt_destroy(speech.utt); /* the session before its context */
  zo_destroy(ctx);
  free(lead);
  free(pcm);
  const int ok = video && finishMp4(video, ffmpeg) && !failed && speechFrames > 0;
  if (!ok) {
    if (video) remove(argv[5]);
    fprintf(stderr, "zo_live_session: no MP4 written (%ld speech frames)\n", speechFrames);
    return 1;
  }
  printf("zo_live_session: %s: %ld frames, %ld speech frames from frame %ld, onset latency %.0f ms\n", argv[5], frames,
         speechFrames, firstSpeech, stats.last_onset_latency_ms);
  return 0;
}
