"""The encoder's settings, the one place they are given: the picture as H.264, the sound as AAC."""

X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"]
AAC = ["-c:a", "aac", "-b:a", "192k"]
# The containers --video may name (by extension), each holding H.264 and AAC as they are.
CONTAINERS = {".mp4": "mp4", ".mov": "mov", ".mkv": "matroska"}
# Containers whose index is moved before the streams, so that a player starts at once.
INDEX_FIRST = ("mp4", "mov")
