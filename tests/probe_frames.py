#!/usr/bin/env python3
"""Reads back the frames the probe plug-in (fake_record.dll) recorded in its frames.bin, one
line a frame: the frame's time (Unix seconds), the first channel's loudest spectrum bin, that
bin's byte, the waveform's swing (its highest less its lowest signed byte) and the sum of the
spectrum's bytes. A missing file has no frames.

usage: probe_frames.py FRAMES.bin

The record's layout is the C++ side's ProbeRecord (tests/fixtures/probe_record.h): keep the two
in step.
"""
import os
import sys

TIME_BYTES = 8  # FILETIME: 100 ns units since 1601, little-endian
SPECTRUM_BYTES = 576
WAVEFORM_BYTES = 576
RECORD_BYTES = TIME_BYTES + SPECTRUM_BYTES + WAVEFORM_BYTES
FILETIME_UNIX_EPOCH = 11644473600  # seconds from 1601 to 1970


def read_frames(path):
    """Yields (time in Unix seconds, spectrum bytes, signed waveform values) for each whole
    record in the file at path."""
    data = open(path, "rb").read() if os.path.exists(path) else b""
    for at in range(0, len(data) - RECORD_BYTES + 1, RECORD_BYTES):
        filetime = int.from_bytes(data[at:at + TIME_BYTES], "little")
        spectrum = data[at + TIME_BYTES:at + TIME_BYTES + SPECTRUM_BYTES]
        wave = [b - 256 if b > 127 else b for b in data[at + TIME_BYTES + SPECTRUM_BYTES:at + RECORD_BYTES]]
        yield filetime / 1e7 - FILETIME_UNIX_EPOCH, spectrum, wave


def main():
    for t, spectrum, wave in read_frames(sys.argv[1]):
        peak = max(range(SPECTRUM_BYTES), key=lambda i: spectrum[i])
        print(f"{t:.6f} {peak} {spectrum[peak]} {max(wave) - min(wave)} {sum(spectrum)}")


if __name__ == "__main__":
    main()
