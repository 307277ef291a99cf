"""The encoder's settings, the one place they are given: the picture as H.264, the sound as AAC."""

# No B-frames: the picture's tint changes every frame, so x264's B-frames cost it time (38-44 %
# of its run) for no gain in quality or size (bench/bench export prints both). The fast AAC coder
# takes half the default's time, and its sound is nearer the track's (bench/bench export).
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-bf", "0", "-pix_fmt", "yuv420p"]
AAC = ["-c:a", "aac", "-aac_coder", "fast", "-b:a", "192k"]
# The containers --video may name (by extension), each holding H.264 and AAC as they are.
CONTAINERS = {".mp4": "mp4", ".mov": "mov", ".mkv": "matroska"}
# Containers whose index is moved before the streams, so that a player starts at once.
INDEX_FIRST = ("mp4", "mov")
