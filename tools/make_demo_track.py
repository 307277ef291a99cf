#!/usr/bin/env python3
"""Synthesises the demo track: a short beat with bass and chords whose loudness swings from
silence to loud, as a 16-bit stereo WAV. Pure Python, no packages.

usage: make_demo_track.py OUT.wav [SECONDS]
"""
import array
import math
import random
import sys

from wavfile import write_wav

RATE = 44100
BPM = 120


def note(semitones_from_a4):
    return 440.0 * 2 ** (semitones_from_a4 / 12)


# A minor, F major, C major, G major: root notes for the bass, triads for the chords.
PROGRESSION = [(-24, [0, 3, 7]), (-28, [-4, 0, 3]), (-33, [3, 7, 10]), (-26, [-2, 2, 5])]


def loudness(t, length):
    """0 for the first two seconds, then swells and ebbs, louder each time, and fades out."""
    if t < 2.0 or t > length - 1.0:
        return 0.0
    phase = (t - 2.0) / 6.0  # one swell every 6 s
    swell = 0.5 - 0.5 * math.cos(2 * math.pi * phase)
    growth = min(1.0, 0.35 + 0.65 * (t - 2.0) / max(1.0, length - 4.0))
    fade = min(1.0, (length - 1.0 - t) / 2.0)
    return swell * growth * max(0.0, fade)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "demo.wav"
    length = float(sys.argv[2]) if len(sys.argv) > 2 else 26.0
    beat = 60.0 / BPM
    rng = random.Random(2)
    frames = int(length * RATE)
    samples = array.array("h")
    for i in range(frames):
        t = i / RATE
        bar = int(t / (4 * beat)) % len(PROGRESSION)
        root, chord = PROGRESSION[bar]
        in_beat = t % beat
        # Kick on every beat, hi-hat noise on the off-beats.
        kick = math.sin(2 * math.pi * (50 + 90 * math.exp(-in_beat * 30)) * in_beat) * math.exp(-in_beat * 9)
        off = (t + beat / 2) % beat
        hat = (rng.random() * 2 - 1) * math.exp(-off * 60) * 0.3
        bass = math.sin(2 * math.pi * note(root) * t) * (0.6 + 0.4 * math.exp(-in_beat * 4))
        pad = sum(math.sin(2 * math.pi * note(s) * t + k) for k, s in enumerate(chord)) / 3
        mix = (0.5 * kick + 0.35 * bass + 0.3 * pad + hat) * loudness(t, length)
        left = mix + 0.05 * pad * loudness(t, length)
        right = mix - 0.05 * pad * loudness(t, length)
        samples.extend((int(max(-1, min(1, left)) * 32000), int(max(-1, min(1, right)) * 32000)))
    write_wav(out, samples, RATE, 2)


if __name__ == "__main__":
    main()
