# Reads an MP4 of the demo's face as a viewer sees it and checks that the mouth follows
# the sound: per video frame, the mouth's open area against the loudness (RMS) of the
# 40 ms of sound that frame shows, over the speech frames; and that the frames outside
# the speech show the same face, at rest.
#
#   mouth_follows_sound.py FFMPEG MP4 WIDTH HEIGHT FIRST COUNT MIN_R
#
# FIRST and COUNT: the MP4's speech frames. Exits 1 with the figures when r < MIN_R or
# an idle frame is not the face at rest. The face's colours are the face director's own.
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
from face_director import LIPS, MOUTH, SHADE, SKIN  # noqa: E402

ffmpeg, mp4 = sys.argv[1], sys.argv[2]
width, height, first, count = (int(v) for v in sys.argv[3:7])
min_r = float(sys.argv[7])
RATE, FPS = 16000, 25
SAMPLES = RATE // FPS


def decoded(args):
    return subprocess.run([ffmpeg, '-nostdin', '-loglevel', 'error', '-i', mp4] + args + ['-'],
                          check=True, stdout=subprocess.PIPE).stdout


frames = np.frombuffer(decoded(['-map', '0:v:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24']), np.uint8)
frames = frames.reshape(-1, height, width, 3).astype(np.float64) / 255.0
# The sound as played: edit lists applied, a late start filled with silence.
sound = np.frombuffer(decoded(['-map', '0:a:0', '-af', 'aresample=async=1:first_pts=0', '-ac', '1',
                               '-ar', str(RATE), '-f', 's16le']), np.int16).astype(np.float64) / 32768.0


def luma(rgb):
    return rgb @ np.array([0.299, 0.587, 0.114])


def redness(rgb):
    return rgb[..., 0] - rgb[..., 1]


# A pixel is lip or mouth where it is redder than the nose's shade (the reddest of the
# skin) by half the way to the mouth; among those, its luma between the lips' and the
# mouth's says how much of it is mouth, so the area counts partly covered edge pixels
# in part.
red_gate = (redness(np.array(SHADE)) + redness(np.array(MOUTH))) / 2
lips_y, mouth_y = luma(np.array(LIPS)), luma(np.array(MOUTH))


def mouth_area(rgb):
    share = np.clip((lips_y - luma(rgb)) / (lips_y - mouth_y), 0.0, 1.0)
    return float(np.sum(np.where(redness(rgb) > red_gate, share, 0.0)))


def skin_area(rgb):
    return int(np.sum(np.all(np.abs(rgb - np.array(SKIN)) < 0.08, axis=-1)))


def loudness(j):
    part = sound[j * SAMPLES:(j + 1) * SAMPLES]
    return float(np.sqrt(np.mean(part ** 2))) if part.size else 0.0


speech = range(first, first + count)
if count < 2 or first + count > len(frames):
    sys.exit('%s: %d frames, no %d speech frames from frame %d' % (mp4, len(frames), count, first))
mouth = np.array([mouth_area(frames[j]) for j in speech])
loud = np.array([loudness(j) for j in speech])
r = float(np.corrcoef(mouth, loud)[0, 1]) if mouth.std() > 0 and loud.std() > 0 else 0.0
print('%s: mouth area %.0f to %.0f pixels over %d speech frames, r = %.3f against the loudness' %
      (mp4, mouth.min(), mouth.max(), count, r))
failed = not r >= min_r

# The idle frames before the speech and the one that ends the MP4 are the driver's own
# frames: the same face, with its mouth as closed as in the speech's silences.
skin = np.median([skin_area(frames[j]) for j in speech])
closed = np.percentile(mouth, 5)
for j in list(range(first)) + [len(frames) - 1]:
    s, m = skin_area(frames[j]), mouth_area(frames[j])
    print('  idle frame %d: %d skin and %.0f mouth pixels (speech: %d skin, closed %.0f)' % (j, s, m, skin, closed))
    if not abs(s - skin) <= 0.1 * skin or not m <= closed + 0.1 * (mouth.max() - closed):
        print('%s: idle frame %d shows %d skin and %.0f mouth pixels where the speech frames show %d and from %.0f' %
              (mp4, j, s, m, skin, closed))
        failed = True
sys.exit(1 if failed else 0)
