/* A live host of the utterance session (zo/zo_utt.h): speech arrives in 20 ms chunks
 * on one thread while another pulls a frame every 40 ms, as a video call would show
 * them; the frames go to the ffmpeg program as they come, into an MP4 with the speech
 * as its sound.
 *
 *   zo_live_session BUNDLE MOTION_DIR MODEL_KEY SPEECH.wav OUT.mp4
 *
 * BUNDLE is a bundle directory or packed .wqx; MOTION_DIR the motion directory's
 * name inside it; SPEECH 16 kHz mono 16-bit PCM (a plain WAV or one in the extensible
 * layout), read once from its start to its end, so a pipe serves (/dev/stdin, <(...);
 * a WAV written to a pipe, whose data size reads 0xFFFFFFFF, is read to its end). OUT
 * is a new name or a regular file, which is replaced only by a complete MP4: the MP4
 * is written into a new file of this program's own beside it
 * (.zo_live_session-PID-N.part), renamed to OUT once ffmpeg has ended well and the
 * file is whole (its boxes reach its last byte and hold the movie box), and that file
 * alone is removed when the run fails, or when SIGHUP, SIGINT, SIGQUIT or SIGTERM ends
 * it (the program then ends by that signal; SIGKILL leaves the file). ffmpeg is handed
 * no name of the caller's: it writes into that file and reads the sound from a copy of
 * the speech, both as open files. An ffmpeg that takes nothing of the frames for
 * kStallSeconds (or ZO_LIVE_STALL_SECONDS, a whole number of seconds), or has not
 * ended that long after the last one, is stopped or stuck: it is killed and the run
 * fails.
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
#include <poll.h>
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
  kLeadFrames = 10,     /* idle frames in front of the first speech frame */
  kStallSeconds = 30    /* ffmpeg's longest pause in taking the frames, or in ending after them */
};

typedef struct {
  zo_utt* utt;
  const int16_t* pcm;
  long samples;
  atomic_int stop; /* the viewer gave up on the session */
} Speech;

/* The stall bound: kStallSeconds unless ZO_LIVE_STALL_SECONDS names 1 to 86400. */
static int stallSeconds(void) {
  const char* v = getenv("ZO_LIVE_STALL_SECONDS");
  char* end = NULL;
  const long s = v != NULL ? strtol(v, &end, 10) : 0;
  return v != NULL && *v != '\0' && *end == '\0' && s >= 1 && s <= 86400 ? (int)s : kStallSeconds;
}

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

static unsigned le16(const unsigned char* p) { return (unsigned)p[0] | (unsigned)p[1] << 8; }
static uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The samples of a "data" chunk: `size` bytes, or to the end of the file when the
 * writer could not know it (0xFFFFFFFF); at most kMaxSeconds. NULL with the reason in
 * `why` when they are cut short. */
static int16_t* readData(FILE* f, uint32_t size, long* samples, char* why, size_t whyRoom) {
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
  if (!pcm || (have < want && have == room)) {
    snprintf(why, whyRoom, "cannot be held: out of memory");
  } else if (have < want && size != 0xFFFFFFFFu) {
    snprintf(why, whyRoom, "is cut short: its data chunk holds %ld of %lu bytes", have * 2, (unsigned long)size);
  } else {
    if (have == cap && fgetc(f) != EOF) {
      fprintf(stderr, "zo_live_session: the speech is spoken up to %d s\n", kMaxSeconds);
    }
    *samples = have;
    return pcm;
  }
  free(pcm);
  return NULL;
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

/* The tail of the PCM subformat's GUID (00000001-0000-0010-8000-00aa00389b71), after
 * its first two bytes, the format tag. */
static const unsigned char kPcmGuidTail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};

/* Whether a "fmt " chunk of `size` bytes (its first 40 in fmt) is 16 kHz mono 16-bit
 * PCM: format tag 1, or the extensible layout (0xFFFE) whose subformat is PCM.
 * Otherwise `why` says what it is. */
static int isSpeechFormat(const unsigned char* fmt, uint32_t size, char* why, size_t room) {
  const int extensible = le16(fmt) == 0xFFFE && size >= 40;
  const int known = !extensible || !memcmp(fmt + 26, kPcmGuidTail, sizeof kPcmGuidTail);
  const unsigned tag = extensible ? le16(fmt + 24) : le16(fmt), channels = le16(fmt + 2), bits = le16(fmt + 14);
  if (tag == 1 && known && channels == 1 && le32(fmt + 4) == kRate && bits == 16) return 1;
  snprintf(why, room, "is no 16 kHz mono 16-bit PCM WAV: format 0x%04x%s, %u channel%s, %lu Hz, %u bits", tag,
           !extensible ? "" : known ? " (extensible)" : " (extensible, a GUID of its own)", channels,
           channels == 1 ? "" : "s", (unsigned long)le32(fmt + 4), bits);
  return 0;
}

/* 16 kHz mono 16-bit PCM from a WAV file, read in one pass: its "fmt " and "data"
 * chunks (read as they are: the WAV and this host are both little-endian). `st`
 * receives what the path named. NULL with the reason said. */
static int16_t* readWav(const char* path, long* samples, struct stat* st) {
  FILE* f = fopen(path, "rb");
  if (!f || fstat(fileno(f), st) != 0) {
    fprintf(stderr, "zo_live_session: cannot read %s: %s\n", path, strerror(errno));
    if (f) fclose(f);
    return NULL;
  }
  unsigned char h[12], c[8], fmt[40] = {0};
  uint32_t fmtSize = 0;
  char why[160] = "is cut short: it ends before its data chunk";
  int16_t* pcm = NULL;
  const size_t got = S_ISDIR(st->st_mode) ? 0 : fread(h, 1, 12, f);
  if (S_ISDIR(st->st_mode)) {
    snprintf(why, sizeof why, "is a folder, not a WAV");
  } else if (got == 0 && !ferror(f)) {
    snprintf(why, sizeof why, "is empty, not a WAV");
  } else if (got == 12 && !memcmp(h, "RIFF", 4) && !memcmp(h + 8, "WAVE", 4)) {
    while (fread(c, 1, 8, f) == 8) {
      const uint32_t size = le32(c + 4);
      if (!memcmp(c, "fmt ", 4) && size >= 16 && size < 0xFFFFFFFFu) {
        fmtSize = size;
        const uint32_t kept = size < sizeof fmt ? size : (uint32_t)sizeof fmt;
        if (fread(fmt, 1, kept, f) != kept || !skip(f, size - kept + (size & 1))) break;
      } else if (!memcmp(c, "data", 4)) {
        if (!fmtSize) snprintf(why, sizeof why, "has no fmt chunk before its data");
        else if (isSpeechFormat(fmt, fmtSize, why, sizeof why)) pcm = readData(f, size, samples, why, sizeof why);
        break;
      } else if (size == 0xFFFFFFFFu || !skip(f, (uint64_t)size + (size & 1))) {
        break;
      }
    }
  } else if (!ferror(f)) {
    snprintf(why, sizeof why, "is no WAV: it does not begin with a RIFF WAVE header");
  }
  if (!pcm && ferror(f)) snprintf(why, sizeof why, "cannot be read: %s", strerror(errno));
  fclose(f);
  if (!pcm) fprintf(stderr, "zo_live_session: %s %s\n", path, why);
  return pcm;
}

/* Where the MP4 goes: OUT's folder, held open, and the new file made in it. */
typedef struct {
  int dir;
  const char* name;        /* OUT's last component */
  char part[64];           /* the file written into, renamed to `name` once complete */
  int fd;                  /* that file, open for ffmpeg to write and this program to check */
  int existed;             /* `name` was a regular file, this one */
  struct stat was;
} Output;

/* The output whose file is this run's to remove, for the signal watcher; under partLock. */
static pthread_mutex_t partLock = PTHREAD_MUTEX_INITIALIZER;
static Output* partOwner;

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
  /* A name of its own, whatever OUT's length; the signal watcher finds the file made
   * as soon as it exists. O_EXCL: a name already taken, by anyone, is never written into. */
  pthread_mutex_lock(&partLock);
  for (int k = 0; !error && !kind && o->fd < 0; ++k) {
    snprintf(o->part, sizeof o->part, ".zo_live_session-%ld-%d.part", (long)getpid(), k);
    if ((o->fd = openat(o->dir, o->part, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) < 0 &&
        (errno != EEXIST || k == 99))
      error = strerror(errno);
  }
  if (o->fd >= 0) partOwner = o;
  pthread_mutex_unlock(&partLock);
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

/* Removes the file this program made, if the name still holds it. */
static void removePart(const Output* o) {
  struct stat mine, there;
  if (fstat(o->fd, &mine) == 0 && fstatat(o->dir, o->part, &there, AT_SYMLINK_NOFOLLOW) == 0 && same(&mine, &there))
    unlinkat(o->dir, o->part, 0);
}

/* removePart, and lets go. */
static void closeOutput(Output* o) {
  pthread_mutex_lock(&partLock);
  removePart(o);
  partOwner = NULL;
  close(o->fd);
  close(o->dir);
  pthread_mutex_unlock(&partLock);
}

/* The signals that end a run: from a terminal (hang-up, ^C, ^\) and from kill or
 * timeout. Every thread blocks them but one, which waits for them, removes the run's
 * file and lets the signal end the program as it would have. */
static void endSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGTERM);
}

static void* watchSignals(void* arg) {
  (void)arg;
  sigset_t ends, one;
  int sig = 0;
  endSignals(&ends);
  if (sigwait(&ends, &sig) != 0) return NULL;
  pthread_mutex_lock(&partLock); /* kept: the output changes no more */
  if (partOwner) removePart(partOwner);
  signal(sig, SIG_DFL);
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, NULL);
  raise(sig);
  return NULL;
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

/* ffmpeg at work: its process and the pipe's end the frames go into. */
typedef struct {
  pid_t pid;
  int frames;  /* non-blocking: a write waits in poll, for the stall bound at most */
  int lost;    /* a frame did not reach it: it had ended, or it stalled */
  int stalled; /* it took nothing for the stall bound */
} Ffmpeg;

/* ffmpeg reading the raw frames from a pipe as H.264 and the speech's samples as AAC
 * delayed by soundMs, writing the MP4 into the output's file, each an open file
 * (fd 0, 4 and 3); -xerror: a write that fails fails ffmpeg. 1 when it started. */
static int startMp4(Ffmpeg* f, int w, int h, FILE* sound, long soundMs, const Output* out) {
  char size[32], delay[64];
  snprintf(size, sizeof size, "%dx%d", w, h);
  snprintf(delay, sizeof delay, "adelay=delays=%ld:all=1", soundMs);
  char* argv[] = {"ffmpeg", "-loglevel", "error", "-xerror", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                  "-video_size", size, "-framerate", "25", "-i", "pipe:0", "-f", "s16le", "-ar", "16000", "-ac", "1",
                  "-i", "file:/dev/fd/4", "-af", delay, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                  "-movflags", "+faststart", "-f", "mp4", "file:/dev/fd/3", NULL};
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const int from[3] = {high(fds[0]), high(out->fd), high(fileno(sound))};
  close(fds[0]);
  int spawned = -1; /* posix_spawnp's error; -1 before it, errno saying why */
  if (from[0] >= 0 && from[1] >= 0 && from[2] >= 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0 &&
      fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, from[0], 0);
    posix_spawn_file_actions_adddup2(&files, from[1], 3);
    posix_spawn_file_actions_adddup2(&files, from[2], 4);
    /* ffmpeg takes signals as a program does: none blocked, SIGPIPE at its default. */
    posix_spawnattr_t attr;
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipeSignal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawned = posix_spawnp(&f->pid, "ffmpeg", &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
  }
  const int error = spawned > 0 ? spawned : errno;
  for (int k = 0; k < 3; ++k)
    if (from[k] >= 0) close(from[k]);
  if (spawned != 0) {
    close(fds[1]);
    fprintf(stderr, "zo_live_session: cannot start ffmpeg: %s\n", strerror(error));
    return 0;
  }
  f->frames = fds[1];
  f->lost = f->stalled = 0;
  return 1;
}

/* Writes n bytes into ffmpeg's pipe, waiting up to the stall bound each time for it to
 * take more: 1, or 0 with the frames noted lost (an ffmpeg that ended makes the write
 * fail; one that stalled is said). */
static int toMp4(Ffmpeg* f, const void* data, size_t n) {
  const unsigned char* p = data;
  while (n > 0) {
    struct pollfd room = {.fd = f->frames, .events = POLLOUT};
    const int ready = poll(&room, 1, stallSeconds() * 1000);
    if (ready == 0) {
      fprintf(stderr, "zo_live_session: ffmpeg has taken nothing for %d s: it is stopped or stuck\n", stallSeconds());
      f->lost = f->stalled = 1;
      return 0;
    }
    const ssize_t k = ready > 0 ? write(f->frames, p, n) : -1;
    if (k > 0) p += k, n -= (size_t)k;
    else if (errno != EINTR && errno != EAGAIN) {
      f->lost = 1;
      return 0;
    }
  }
  return 1;
}

static uint64_t be32(const unsigned char* p) {
  return (uint64_t)p[0] << 24 | (uint64_t)p[1] << 16 | (uint64_t)p[2] << 8 | p[3];
}

/* What keeps the file at fd from being a whole MP4, or NULL: its top-level boxes must
 * follow one another to its last byte, and one of them be the movie box ("moov") a
 * player reads first. A write that failed leaves a file cut short or without it. */
static const char* mp4Fault(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return strerror(errno);
  const uint64_t end = (uint64_t)st.st_size;
  int movie = 0;
  for (uint64_t at = 0; at < end;) {
    unsigned char b[16];
    const ssize_t got = pread(fd, b, sizeof b, (off_t)at);
    if (got < 8) return "it ends inside a box's header";
    uint64_t size = be32(b);
    if (size == 0) size = end - at;                                              /* the last box */
    else if (size == 1) size = got == 16 ? be32(b + 8) << 32 | be32(b + 12) : 0; /* a 64-bit size */
    if (size < 8 || size > end - at) return "it ends inside a box";
    movie |= !memcmp(b + 4, "moov", 4);
    at += size;
  }
  return end == 0 ? "it is empty" : movie ? NULL : "it holds no movie box (moov)";
}

/* Waits for ffmpeg to end, the stall bound at most: 1 once it ended, with its status. */
static int ended(pid_t pid, int* status) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (long k = 0; k < stallSeconds() * 100L; ++k, tick(&t, 10))
    if (waitpid(pid, status, WNOHANG) == pid) return 1;
  return 0;
}

/* Ends ffmpeg's input, waits for it (killed once it stalled) and looks at the file it
 * wrote: 1 when ffmpeg ended well and the MP4 is whole, else 0 with the reason said. */
static int finishMp4(Ffmpeg* f, const Output* out) {
  int status = 0;
  close(f->frames);
  if (!f->stalled && !ended(f->pid, &status)) {
    fprintf(stderr, "zo_live_session: ffmpeg has not ended %d s after the last frame: it is stopped or stuck\n",
            stallSeconds());
    f->stalled = 1;
  }
  if (f->stalled) {
    kill(f->pid, SIGKILL);
    waitpid(f->pid, &status, 0);
    return 0;
  }
  const char* fault = NULL;
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "zo_live_session: ffmpeg was killed by signal %d (%s)\n", WTERMSIG(status),
            strsignal(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    fprintf(stderr, "zo_live_session: ffmpeg failed (exit status %d)\n", WEXITSTATUS(status));
  } else if (f->lost) {
    fprintf(stderr, "zo_live_session: ffmpeg ended before it took every frame\n");
  } else if ((fault = mp4Fault(out->fd)) != NULL) {
    fprintf(stderr, "zo_live_session: the MP4 ffmpeg wrote is not whole: %s\n", fault);
  } else if (fsync(out->fd) != 0) { /* on the disk before it takes OUT's name */
    fprintf(stderr, "zo_live_session: the MP4 cannot be written: %s\n", strerror(errno));
  } else {
    return 1;
  }
  return 0;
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
  /* Before any thread starts, so that every thread blocks them but the watcher. */
  sigset_t ends;
  pthread_t watcher;
  endSignals(&ends);
  if (pthread_sigmask(SIG_BLOCK, &ends, NULL) != 0 || pthread_create(&watcher, NULL, watchSignals, NULL) != 0) {
    fprintf(stderr, "zo_live_session: cannot watch for signals\n");
    return 1;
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
   * the speaker starts then, once kLeadFrames idle frames are held; the utterance is
   * over when its ramp has given way to an idle frame again. The frames go to ffmpeg
   * from the first speech frame on, behind the idle frames kept in front of it. After
   * a fatal failure the viewer pulls on until the session has handed out the rest of
   * the failed utterance. */
  pthread_t speaker;
  int speaking = 0, ready = 0, failed = 0;
  long frames = 0, speechFrames = 0, firstSpeech = -1, held = 0;
  int64_t shown = 0, atLastFrame = 0;
  Ffmpeg ffmpeg = {0};
  int video = 0; /* ffmpeg was started */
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
      if (!video || !toMp4(&ffmpeg, lead, bytes * (size_t)held)) break;
      frames = held;
    }
    if (!toMp4(&ffmpeg, frame, bytes)) break;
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
  const int ok = video && finishMp4(&ffmpeg, &out) && !failed && speechFrames > 0 && keepOutput(&out);
  closeOutput(&out); /* the file made for the MP4, unless it took OUT's name */
  if (!ok) {
    fprintf(stderr, "zo_live_session: no MP4 written (%ld speech frames)\n", speechFrames);
    return 1;
  }
  printf("zo_live_session: %s: %ld frames, %ld speech frames from frame %ld, onset latency %.0f ms\n", argv[5], frames,
         speechFrames, firstSpeech, stats.last_onset_latency_ms);
  return 0;
}
