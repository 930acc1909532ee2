/* A live host of the utterance session (zo/zo_utt.h): speech arrives in 20 ms chunks
 * on one thread while another pulls a frame every 40 ms, as a video call would show
 * them; the frames go to the ffmpeg program as they come, into an MP4 with the speech
 * as its sound.
 *
 *   zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4
 *
 * BUNDLE is a bundle directory or packed .wqx; MOTION_DIR the motion directory's
 * name inside it; SPEECH 16 kHz mono 16-bit PCM, read once from its start to its end,
 * so a pipe serves (/dev/stdin, <(...); a WAV written to a pipe, whose data size reads
 * 0xFFFFFFFF, is read to its end). OUT is a new name or a regular file, which is
 * replaced only by a complete MP4: the MP4 is written into a new file of this
 * program's own beside it, renamed to OUT at the end, and that file alone is removed
 * when the run fails. ffmpeg is handed no name of the caller's: it writes into that
 * file and reads the sound from a copy of the speech, both as open files.
 *
 * The speaker starts once the engine is ready and kLeadFrames idle frames have been
 * pulled: the MP4 opens on those idle frames, its sound starts on the first speech
 * frame, and it ends on the first idle frame after the speech. A render failure the
 * session notes is shown when it comes; after a fatal one (the engine or the
 * director failed) the speaker stops, the frames the session still hands out are
 * pulled, and the run ends with the failure and without an MP4. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
  kLeadFrames = 10      /* idle frames in front of the first speech frame */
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

/* Passes over n bytes by reading them: a pipe cannot seek. */
static int skip(FILE* f, uint64_t n) {
  unsigned char b[4096];
  while (n > 0) {
    const size_t k = n < sizeof b ? (size_t)n : sizeof b;
    if (fread(b, 1, k, f) != k) return 0;
    n -= k;
  }
  return 1;
}

/* 16 kHz mono 16-bit PCM from a WAV file, read in one pass: its "fmt " and "data"
 * chunks (read as they are: the WAV and this host are both little-endian). `st`
 * receives what the path named. */
static int16_t* readWav(const char* path, long* samples, struct stat* st) {
  FILE* f = fopen(path, "rb");
  unsigned char h[12], c[8], fmt[16] = {0};
  int16_t* pcm = NULL;
  if (!f || fstat(fileno(f), st) != 0 || fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) || memcmp(h + 8, "WAVE", 4))
    goto done;
  while (fread(c, 1, 8, f) == 8) {
    const uint32_t size = le32(c + 4);
    if (!memcmp(c, "fmt ", 4) && size >= 16 && size < 0xFFFFFFFFu) {
      if (fread(fmt, 1, 16, f) != 16 || !skip(f, size - 16 + (size & 1))) break;
    } else if (!memcmp(c, "data", 4)) {
      /* PCM, one channel, 16000 Hz, 16 bits. */
      if (fmt[0] != 1 || fmt[1] || fmt[2] != 1 || fmt[3] || le32(fmt + 4) != kRate || fmt[14] != 16 || fmt[15]) break;
      pcm = readData(f, size, samples);
      break;
    } else if (size == 0xFFFFFFFFu || !skip(f, (uint64_t)size + (size & 1))) {
      break;
    }
  }
done:
  if (f) fclose(f);
  if (!pcm) fprintf(stderr, "zo_live_session: %s is no 16 kHz mono 16-bit WAV\n", path);
  return pcm;
}

/* Where the MP4 goes: OUT's folder, held open, and the new file made in it. */
typedef struct {
  int dir;
  const char* name;        /* OUT's last component */
  char part[NAME_MAX + 1]; /* the file written into, renamed to `name` once complete */
  int fd;
  int existed;             /* `name` was a regular file, this one */
  struct stat was;
} Output;

static const char* kindOf(mode_t m) {
  return S_ISDIR(m) ? "a folder" : S_ISFIFO(m) ? "a FIFO" : S_ISLNK(m) ? "a symbolic link"
       : S_ISCHR(m) || S_ISBLK(m) ? "a device" : S_ISSOCK(m) ? "a socket" : "no regular file";
}

static int same(const struct stat* a, const struct stat* b) { return a->st_dev == b->st_dev && a->st_ino == b->st_ino; }

/* Takes OUT if it is a new name or a regular file other than the speech, looking at
 * it without opening it (a FIFO nobody reads would block an open), and makes the
 * file to write into beside it: 1, or 0 with the reason said. */
static int openOutput(const char* path, const struct stat* wav, Output* o) {
  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  o->name = slash ? slash + 1 : path;
  const size_t dirLen = !slash ? 1 : slash == path ? 1 : (size_t)(slash - path);
  if (dirLen >= sizeof dir || !*o->name || !strcmp(o->name, ".") || !strcmp(o->name, "..")) {
    fprintf(stderr, "zo_live_session: %s names no file\n", path);
    return 0;
  }
  memcpy(dir, slash ? path : ".", dirLen);
  dir[dirLen] = 0;
  o->dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  o->fd = -1;
  struct stat st = {0};
  const int found = o->dir >= 0 && fstatat(o->dir, o->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const char* error = o->dir < 0 || (!found && errno != ENOENT) ? strerror(errno) : NULL;
  const char* kind = error || !found ? NULL : !S_ISREG(st.st_mode) ? kindOf(st.st_mode)
                     : same(&st, wav) ? "the speech WAV" : NULL;
  o->existed = found;
  o->was = st;
  for (int k = 0; !error && !kind && o->fd < 0; ++k) {
    /* O_EXCL: a name already taken, by anyone, is never written into. */
    if (snprintf(o->part, sizeof o->part, ".%s.%ld-%d.part", o->name, (long)getpid(), k) >= (int)sizeof o->part)
      error = strerror(ENAMETOOLONG);
    else if ((o->fd = openat(o->dir, o->part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) < 0 &&
             (errno != EEXIST || k == 99))
      error = strerror(errno);
  }
  if (kind) fprintf(stderr, "zo_live_session: %s is %s: the MP4 goes to a new name or a regular file\n", path, kind);
  if (error) fprintf(stderr, "zo_live_session: cannot write the MP4 beside %s: %s\n", path, error);
  if ((kind || error) && o->dir >= 0) close(o->dir);
  return !kind && !error;
}

/* The complete MP4 takes OUT's name: over the file seen at the start, or as a new
 * name that nothing took meanwhile. 1 when it did. */
static int keepOutput(Output* o) {
  struct stat now;
  int kept = 0;
  if (fstatat(o->dir, o->name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    kept = errno == ENOENT && linkat(o->dir, o->part, o->dir, o->name, 0) == 0;
    /* A folder without hard links (FAT) takes a plain rename. */
    if (!kept && (errno == EPERM || errno == EOPNOTSUPP)) kept = renameat(o->dir, o->part, o->dir, o->name) == 0;
  } else if (o->existed && same(&now, &o->was)) {
    kept = renameat(o->dir, o->part, o->dir, o->name) == 0;
  } else {
    errno = EEXIST;
  }
  if (!kept) fprintf(stderr, "zo_live_session: the MP4 cannot take the name %s: %s\n", o->name, strerror(errno));
  return kept;
}

/* Removes the file this program made, if the name still holds it, and lets go. */
static void closeOutput(Output* o) {
  struct stat mine, there;
  if (fstat(o->fd, &mine) == 0 && fstatat(o->dir, o->part, &there, AT_SYMLINK_NOFOLLOW) == 0 && same(&mine, &there))
    unlinkat(o->dir, o->part, 0);
  close(o->fd);
  close(o->dir);
}

/* The speech as raw samples in an unnamed temporary file, for ffmpeg to read: the
 * WAV itself may have been a pipe. */
static FILE* soundFile(const int16_t* pcm, long samples) {
  FILE* f = tmpfile();
  if (f && (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) != 0 || fwrite(pcm, 2, (size_t)samples, f) != (size_t)samples ||
            fflush(f) != 0)) {
    fclose(f);
    f = NULL;
  }
  if (!f) fprintf(stderr, "zo_live_session: cannot hold the sound for ffmpeg: %s\n", strerror(errno));
  return f;
}

/* A copy of fd numbered 10 or above, closed on exec: the child's 0, 3 and 4 are made
 * from such copies, so none is overwritten before it is copied. */
static int high(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

/* ffmpeg reading the raw frames from a pipe as H.264 and the speech's samples as AAC
 * delayed by soundMs, writing the MP4 into the output's file, each an open file
 * (fd 0, 4 and 3); the pipe's end to write the frames into, or NULL. */
static FILE* startMp4(pid_t* pid, int w, int h, FILE* sound, long soundMs, const Output* out) {
  char size[32], delay[64];
  snprintf(size, sizeof size, "%dx%d", w, h);
  snprintf(delay, sizeof delay, "adelay=delays=%ld:all=1", soundMs);
  char* argv[] = {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", size,
                  "-framerate", "25", "-i", "pipe:0", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  "file:/dev/fd/4", "-af", delay, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                  "-movflags", "+faststart", "-f", "mp4", "file:/dev/fd/3", NULL};
  int fds[2];
  if (pipe(fds) != 0) return NULL;
  const int from[3] = {high(fds[0]), high(out->fd), high(fileno(sound))};
  close(fds[0]);
  int spawned = -1;
  if (from[0] >= 0 && from[1] >= 0 && from[2] >= 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, from[0], 0);
    posix_spawn_file_actions_adddup2(&files, from[1], 3);
    posix_spawn_file_actions_adddup2(&files, from[2], 4);
    spawned = posix_spawnp(pid, "ffmpeg", &files, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&files);
  }
  for (int k = 0; k < 3; ++k)
    if (from[k] >= 0) close(from[k]);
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
  struct stat wav;
  int16_t* pcm = readWav(argv[4], &speech.samples, &wav);
  if (pcm && speech.samples == 0) fprintf(stderr, "zo_live_session: %s holds no speech\n", argv[4]);
  Output out;
  if (!pcm || speech.samples == 0 || !openOutput(argv[5], &wav, &out)) {
    free(pcm);
    return 1;
  }
  speech.pcm = pcm;
  FILE* sound = soundFile(pcm, speech.samples);
  zo_ctx* ctx = sound ? zo_create(argv[1], argv[3], 0, NULL) : NULL;
  if (!ctx) {
    if (sound) fprintf(stderr, "zo_live_session: %s\n", zo_last_error());
    if (sound) fclose(sound);
    closeOutput(&out);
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
   * the speaker starts then, once kLeadFrames idle frames are held; the utterance is over when its ramp has given way to an idle frame again. The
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
    if (!speaking && (ready = zo_utt_ready(speech.utt)) != 0 && (ready < 0 || held == kLeadFrames)) {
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
      video = startMp4(&ffmpeg, w, h, sound, firstSpeech * kFrameMs, &out);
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
  fclose(sound);
  const int ok = video && finishMp4(video, ffmpeg) && !failed && speechFrames > 0 && keepOutput(&out);
  closeOutput(&out); /* the file made for the MP4, unless it took OUT's name */
  if (!ok) {
    fprintf(stderr, "zo_live_session: no MP4 written (%ld speech frames)\n", speechFrames);
    return 1;
  }
  printf("zo_live_session: %s: %ld frames, %ld speech frames from frame %ld, onset latency %.0f ms\n", argv[5], frames,
         speechFrames, firstSpeech, stats.last_onset_latency_ms);
  return 0;
}
