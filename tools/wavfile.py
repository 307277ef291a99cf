"""Writes 16-bit PCM WAV files: the one WAV writer of the project's Python audio generators."""
import array
import os
import sys
import wave


def write_wav(path, samples, rate, channels):
    """Writes samples (ints from -32768 to 32767, channels interleaved) to path as a 16-bit PCM
    WAV. The file is written beside path and renamed in when complete."""
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    # Each writer its own, when several make one file: a pid alone repeats across the PID
    # namespaces of runs side by side.
    part = f"{path}.{os.getpid()}.{os.urandom(6).hex()}.part"
    with wave.open(part, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    os.replace(part, path)
