#!/usr/bin/env bash
# Catches a video of the visualisation whose frames are missing, shifted by a frame, flipped or
# of the wrong size against vishost's own capture of the same frames, whose sound is not the
# track's, a picture and sound encoded together that wait on each other (frames larger than the
# pipe), a stopped split export whose video holds more than its pieces up to the one cut short,
# a split export whose sound is not the one-piece export's, packet for packet,
# a video whose sound kept as a WAV (--record) is lost or not AAC, an output failure (a full
# disk) that does not end in one error line, a Quit and the output code, a reader that goes
# away that does not end the run silently, with a Quit and a code of its own, a listing onto a
# full standard output that ends 0 or says nothing, run-vis's video on a full disk that is said
# to be written (or leaves its work there), a path ffmpeg takes for an option or a protocol, and
# a legal long video name that fails.
#   check_video.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
build=$2
. "$root/tools/common.sh"
work="$build/video-check"
rm -rf "$work"
mkdir -p "$work"
fix="$build/bin/fixtures"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- run-vis: the MP4 of a 5 s track, 40 frames a second, an odd size asked for ---
timeout -s TERM 120 "$root/tools/run-vis" "$fix/demo.wav" --video "$work/demo.mp4" --size 161x121 --quiet \
  --capture "$(winpath "$work/frames")" --every 35 >"$work/run-vis.log" 2>&1 ||
  { cat "$work/run-vis.log"; fail "run-vis --video failed"; }
probe() { ffprobe -v error -select_streams "$1" -count_frames -show_entries "$2" -of csv=p=0 "$work/demo.mp4"; }
video=$(probe v stream=codec_name,width,height,pix_fmt,nb_read_frames)
[ "$video" = "h264,162,122,yuv420p,200" ] || fail "video stream: $video (want h264,162,122,yuv420p,200)"
audio=$(probe a stream=codec_name,duration)
python3 - "$audio" <<'PY' || fail "audio stream: $audio (want aac, 5 s within a frame period)"
import sys
codec, duration = sys.argv[1].split(",")
sys.exit(0 if codec == "aac" and abs(float(duration) - 5.0) <= 0.025 else 1)
PY

# --- run-vis: frames larger than the pipe (1920 x 1080, 3 MB each), the picture and the sound
# of 2 s as one ffmpeg takes them: the picture never waits on the sound, nor the sound on the
# picture, and both streams are whole ---
timeout -s TERM 120 "$root/tools/run-vis" "$fix/demo.wav" --video "$work/large.mp4" --size 1920x1080 \
  --frames 80 --quiet >"$work/large.log" 2>&1 ||
  { cat "$work/large.log"; fail "run-vis --video at 1920x1080 failed or did not end"; }
large=$(ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames,duration \
  -of csv=p=0 "$work/large.mp4" 2>&1 | tr '\n' ' ')
python3 - "$large" <<'PY' || fail "the large video's streams: $large (want 80 frames, 2 s of each)"
import sys
(vc, vd, vn), (ac, ad, _) = (s.split(",") for s in sys.argv[1].split())
sys.exit(0 if (vc, vn, ac) == ("h264", "80", "aac") and abs(float(vd) - 2) <= 0.025
         and abs(float(ad) - 2) <= 0.025 else 1)
PY

# --- run-vis: the sound kept as a WAV too (--record): the video holds the same sound, joined ---
timeout -s TERM 120 "$root/tools/run-vis" "$fix/demo.wav" --video "$work/kept.mov" --record \
  "$work/kept.wav" --frames 80 --size 161x121 --quiet >"$work/kept.log" 2>&1 ||
  { cat "$work/kept.log"; fail "run-vis --video with --record failed"; }
kept=$(for f in kept.mov kept.wav; do
  ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 "$work/$f" 2>&1
done | tr '\n' ' ')
python3 - "$kept" <<'PY' || fail "--video with --record: streams $kept (want h264, aac, pcm of 2 s)"
import sys
streams = [s.split(",") for s in sys.argv[1].split()]
codecs = [c for c, _ in streams]
sys.exit(0 if codecs[:2] == ["h264", "aac"] and codecs[2].startswith("pcm")
         and all(abs(float(d) - 2) <= 0.025 for _, d in streams) else 1)
PY

# A decoded frame matches the PNG that vishost wrote of it; its neighbour and its mirror do not.
psnr() { # psnr FRAME PNG [FILTER] [VIDEO]: the PSNR in dB of decoded frame FRAME against PNG
  ffmpeg -hide_banner -nostdin -i "${4:-$work/demo.mp4}" -i "$2" -filter_complex \
    "[0:v]select=eq(n\,$1)${3:+,$3},format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" \
    -frames:v 1 -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}
for frame in 105 140; do
  png="$work/frames/frame$(printf %05d "$frame").png"
  [ -f "$png" ] || { fail "no capture $png"; continue; }
  same=$(psnr "$frame" "$png")
  next=$(psnr $((frame + 1)) "$png")
  flipped=$(psnr "$frame" "$png" vflip)
  python3 -c "import sys; s,n,f=[float(x.replace('inf','999')) for x in sys.argv[1:]]; sys.exit(0 if s>=35 and n<s-10 and f<s-10 else 1)" \
    "$same" "$next" "$flipped" || fail "frame $frame: PSNR $same dB, next frame $next dB, flipped $flipped dB"
done

# The same frames from a run that takes no stills, whose frames go to the video as GL gives them
# (bottom row first): a fresh process draws the same frames at the same times. The frames it
# reads from the back buffer agree with the screen where it checks them (or it would go over to
# the screen's, hiding a fault in the back buffer's).
env="$build/wine"
WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" --quiet --mute \
  --verbose --size 161x121 --frames 150 --video "$(winpath "$work/raw.y4m")" \
  --plugin "$build/bin/quadspin.dll" "$(winpath "$fix/demo.wav")" >"$work/raw.log" 2>&1 ||
  fail "the run without stills failed: $(cat "$work/raw.log")"
! grep "differs from the screen" "$work/raw.log" || fail "the back buffer's frames are not the screen's"
for frame in 105 140; do
  png="$work/frames/frame$(printf %05d "$frame").png"
  same=$(psnr "$frame" "$png" "" "$work/raw.y4m")
  flipped=$(psnr "$frame" "$png" vflip "$work/raw.y4m")
  python3 -c "import sys; s,f=[float(x.replace('inf','999')) for x in sys.argv[1:]]; sys.exit(0 if s>=35 and f<s-10 else 1)" \
    "$same" "$flipped" || fail "frame $frame without stills: PSNR $same dB, flipped $flipped dB"
done

# --- Output failures: one line, the plug-in's Quit, exit code 6 ---
run() { WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" --verbose --quiet \
  --frames 400 "$@" --plugin "$build/bin/quadspin.dll" "$(winpath "$fix/demo.wav")"; }
check() { # check NAME STATUS STDERR-FILE WANTED-TEXT
  local errors
  errors=$(grep -c '^vishost: error: ' "$3" || true)
  [ "$2" = 6 ] || fail "$1: exit $2, want 6"
  [ "$errors" = 1 ] || fail "$1: $errors error lines"
  grep -q "$4" "$3" || fail "$1: no '$4' in $(cat "$3")"
  grep -q '^call Quit' "$3" "$work/out.txt" 2>/dev/null || fail "$1: the plug-in got no Quit"
}
status=0
run --video 'Z:\dev\full' >"$work/out.txt" 2>"$work/err.txt" || status=$?
check "full disk" "$status" "$work/err.txt" "Disk full"
status=0
: >"$work/out.txt"
{ run --video - 2>"$work/err.txt" || echo $? >"$work/status"; } | head -c 100000 >/dev/null
# A reader that leaves ends the run as a closed window does, silently, with a code of its own.
status=$(cat "$work/status" 2>/dev/null || echo 0)
[ "$status" = 10 ] && ! grep -q '^vishost: error: \|ended:' "$work/err.txt" &&
  grep -q '^call Quit' "$work/err.txt" ||
  fail "reader went away: exit $status, want 10, no error or summary line, and Quit: $(cat "$work/err.txt")"

# --- The recording to a pipe: written straight, as a stream's WAV that says "to the end" ---
rm -f "$work/sound.fifo"
mkfifo "$work/sound.fifo"
cat "$work/sound.fifo" >"$work/from-fifo.wav" &
reader=$!
status=0
WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" --quiet --mute \
  --frames 40 --record "$(winpath "$work/sound.fifo")" --plugin "$build/bin/quadspin.dll" \
  "$(winpath "$fix/demo.wav")" >"$work/fifo.out" 2>&1 || status=$?
wait "$reader" || true
[ "$status" = 0 ] || fail "--record to a pipe: exit $status: $(cat "$work/fifo.out")"
# A pipe is its reader's to name, as standard output is: no "wrote" for it.
! grep -q "vishost: wrote" "$work/fifo.out" || fail "--record to a pipe: $(cat "$work/fifo.out")"
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/from-fifo.wav" 2>&1)
python3 -c "import sys; sys.exit(0 if abs(float(sys.argv[1]) - 1.0) < 0.01 else 1)" "$seconds" 2>/dev/null ||
  fail "--record to a pipe: $seconds s of sound, want 1.0"

# --- One export split over processes (--from-frame): the pieces' frames and sound, joined, are
# the one run's bit for bit; 200 frames split at frames no multiple of the pieces divides, a
# piece of one frame where only frame 0 is passed over (no resize), and one of the last frame ---
piece() { # piece NAME FROM COUNT|- : frames FROM on (COUNT of them) into NAME.y4m and NAME.wav
  local count=()
  [ "$3" = - ] || count=(--frames "$3")
  WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" --quiet --mute \
    --size 161x121 --fps 40 --from-frame "$2" "${count[@]}" --video "$(winpath "$work/$1.y4m")" \
    --record "$(winpath "$work/$1.wav")" --plugin "$build/bin/quadspin.dll" \
    "$(winpath "$fix/demo.wav")" >"$work/$1.log" 2>&1 || fail "piece $1: $(cat "$work/$1.log")"
}
piece whole 0 -
for split in "0 67 134" "0 1 199"; do
  read -r -a at <<<"$split"
  names=()
  for i in "${!at[@]}"; do
    next=${at[$((i + 1))]:-}
    count=-
    [ -z "$next" ] || count=$((next - at[i]))
    rm -f "$work/part$i.y4m" "$work/part$i.wav"
    piece "part$i" "${at[$i]}" "$count"
    names+=("$work/part$i")
  done
  python3 - "$work/whole" "${names[@]}" <<'PY' || fail "pieces from frames $split differ from the one run"
import sys
def body(path, mark):
    data = open(path, "rb").read()
    return data[data.index(mark) + len(mark):] if mark == b"\n" else data[44:]
whole, parts = sys.argv[1], sys.argv[2:]
for ext, mark in ((".y4m", b"\n"), (".wav", None)):
    one = body(whole + ext, mark)
    joined = b"".join(body(p + ext, mark) for p in parts)
    if one != joined or not one:
        sys.exit(f"{ext}: {len(joined)} bytes joined against {len(one)}, equal up to "
                 f"{next((i for i, (a, b) in enumerate(zip(one, joined)) if a != b), min(len(one), len(joined)))}")
PY
done

# --- A piece's frames at an export's size, where the window is made its smallest for the frames
# passed over and given its size back: a piece from frame N begins with the one run's frame N bit for bit,
# where N passes over frame 0 alone (no resize), two frames (the size given back before the
# only other one) and more; on a second of loud sound, whose every frame differs from the last
# (the demo track's first frames are all one colour, which would hide a frame too many); and
# drawn on the render thread alone (LP_NUM_THREADS=0), as run-vis draws the pieces that pass over
# many frames, against the whole run's llvmpipe threads ---
python3 "$root/tools/make_demo_track.py" "$work/long.wav" 31 >/dev/null
ffmpeg -hide_banner -loglevel error -nostdin -y -ss 10 -t 1 -i "$work/long.wav" "$work/loud.wav"
loud() { # loud NAME COUNT [FROM]: a piece's frames (a whole run's with no FROM), at 640 x 480
  WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" --quiet --mute \
    --size 640x480 --fps 40 ${3:+--from-frame "$3"} --frames "$2" --video "$(winpath "$work/$1.y4m")" \
    --plugin "$build/bin/quadspin.dll" "$(winpath "$work/loud.wav")" >"$work/$1.log" 2>&1 ||
    fail "piece $1: $(cat "$work/$1.log")"
}
loud big 7
for case in "1 -" "2 -" "3 -" "6 -" "6 0"; do
  read -r from threads <<<"$case"
  if [ "$threads" = - ]; then name=big$from; loud "$name" $((7 - from)) "$from"
  else name=big$from-$threads; LP_NUM_THREADS=$threads loud "$name" $((7 - from)) "$from"; fi
  python3 - "$work/big.y4m" "$work/$name.y4m" "$from" <<'PY' || fail "a piece from frame $from at 640x480 (LP_NUM_THREADS $threads) is not the one run's"
import sys
def frames(path):
    data = open(path, "rb").read()
    head = data[:data.index(b"\n")].split()
    width, height = (int(next(w[1:] for w in head if w[:1] == c)) for c in (b"W", b"H"))
    size = len(b"FRAME\n") + width * height * 3 // 2
    body = data[data.index(b"\n") + 1:]
    return [body[i:i + size] for i in range(0, len(body), size)]
whole, piece, n = frames(sys.argv[1]), frames(sys.argv[2]), int(sys.argv[3])
if any(a == b for a, b in zip(whole, whole[1:])):
    sys.exit("the one run's frames repeat: a frame too many or too few would not show")
if piece != whole[n:]:
    sys.exit(f"its frames {[i for i, (a, b) in enumerate(zip(piece, whole[n:])) if a != b]} "
             f"differ; {len(piece)} frames against {len(whole) - n}")
PY
done

# --- run-vis's split export: the same frames, duration and sound length as one piece; a stop
# ends it with 130 and a video of what was drawn ---
for pieces in 1 3; do
  RUN_VIS_PIECES=$pieces timeout -s TERM 120 "$root/tools/run-vis" "$work/long.wav" --size 161x121 \
    --fps 40 --video "$work/split$pieces.mp4" >"$work/split$pieces.log" 2>&1 ||
    fail "run-vis in $pieces pieces: $(cat "$work/split$pieces.log")"
done
grep -q "joining its 3 pieces, drawn at once" "$work/split3.log" || fail "no split: $(cat "$work/split3.log")"
streams() { ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames,duration \
  -of csv=p=0 "$1" | tr '\n' ' '; }
one=$(streams "$work/split1.mp4")
split=$(streams "$work/split3.mp4")
[ "$one" = "$split" ] && [ -n "$one" ] || fail "split export's streams: $split, one piece's: $one"
# The split export's sound (vishost --sound-only's, into an encoder of its own) is the one-piece
# export's (the piece's --record, encoded beside its picture), AAC packet for packet.
sound_md5() { ffmpeg -hide_banner -loglevel error -nostdin -i "$1" -map 0:a -c copy -f md5 -; }
one=$(sound_md5 "$work/split1.mp4")
split=$(sound_md5 "$work/split3.mp4")
[ "$one" = "$split" ] && [ -n "$one" ] || fail "split export's sound: $split, one piece's: $one"
# The stop comes while the first piece (a third of the frames at least, the largest) still draws:
# the video then holds that piece's frames, as many as its vishost says it drew, and none of the
# pieces after it, which were cut short too. 1280 x 720 keeps the first piece drawing for a second
# or more after its first progress line.
RUN_VIS_PIECES=3 "$root/tools/run-vis" "$work/long.wav" --size 1280x720 --fps 40 \
  --video "$work/stopped.mp4" >"$work/stopped.log" 2>&1 &
runvis=$!
for _ in $(seq 100); do grep -q "frame [0-9]" "$work/stopped.log" && break; sleep 0.1; done
kill -INT "$runvis"
status=0
timeout 60 tail --pid="$runvis" -f /dev/null || fail "the stopped split export did not end"
wait "$runvis" || status=$?
[ "$status" = 130 ] || fail "stopped split export: exit $status: $(cat "$work/stopped.log")"
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/stopped.mp4" 2>&1)
drawn=$(sed -n 's/^vishost: \([0-9]*\) frames in .*/\1/p' "$work/stopped.log")
python3 -c "import sys; n, d = sys.argv[1:]; sys.exit(0 if 0 < int(d) < 1240 // 3 and int(n) == int(d) else 1)" \
  "$frames" "$drawn" 2>/dev/null ||
  fail "stopped split export: $frames frames, its first piece's vishost drew ${drawn:-none}: $(cat "$work/stopped.log")"

# --- A listing onto a standard output that cannot be written (a full device): one line, 6; the
# track listing stops at its first line ---
mkdir -p "$work/odd"
cp "$fix/demo.wav" "$work/odd/song.wav"
# name | program (tools/...) | words
for c in "help|vishost|--help" "options|vishost|--list-options" \
  "tracks|vishost|--list-tracks song.wav song.wav" "run-vis-tracks|run-vis|--list-tracks song.wav song.wav"; do
  IFS='|' read -r name program words <<<"$c"
  read -ra args <<<"$words"
  status=0
  (cd "$work/odd" && DISPLAY="" timeout -k 5 100 "$root/tools/$program" "${args[@]}") >/dev/full \
    2>"$work/$name-full.err" || status=$?
  [ "$status" = 6 ] && [ "$(grep -c . "$work/$name-full.err")" = 1 ] &&
    grep -q '^vishost: error: writing the listing to standard output failed: ' "$work/$name-full.err" ||
    fail "$program $words >/dev/full: exit $status, want 6 and one line: $(head -c 600 "$work/$name-full.err")"
done

# --- A full disk under the video's place (a small tmpfs, in a mount namespace of its own): one
# line, 6, and nothing left there; in one piece (only the index, written last, fails to be
# written, which ffmpeg ends with 0) and split (the join fails) ---
if unshare --mount sh -c 'mount -t tmpfs -o size=64k tmpfs "$1"' _ "$work" 2>/dev/null; then
  mkdir -p "$work/full"
  # name | pieces | room | track
  for c in "full-one|1|64k|$fix/demo.wav" "full-split|3|2m|$work/long.wav"; do
    IFS='|' read -r name pieces room track <<<"$c"
    status=0
    rm -f "$work/full.left"
    RUN_VIS_PIECES=$pieces timeout -s TERM 200 unshare --mount sh -c \
      'mount -t tmpfs -o size="$2" tmpfs "$1" || exit 99; shift 2; status=0; "$@" || status=$?
       ls -A "$0" >"$0.left"; exit $status' "$work/full" "$work/full" "$room" \
      "$root/tools/run-vis" "$track" --size 161x121 --quiet --video "$work/full/x.mp4" \
      >"$work/$name.log" 2>&1 || status=$?
    [ "$status" = 6 ] && [ "$(grep -c 'error' "$work/$name.log")" = 1 ] &&
      grep -q '^run-vis: error: .*No space left on device' "$work/$name.log" &&
      [ ! -s "$work/full.left" ] ||
      fail "$name: exit $status, want 6, one error line and nothing left ($(cat "$work/full.left" 2>/dev/null)): $(cat "$work/$name.log")"
  done
else
  echo "skipped: the full-disk rows (a tmpfs cannot be mounted here)"
fi

# --- Paths that ffmpeg would take for an option or a protocol (a folder named -d, pipe:x or
# file:x, given relative): each is the file it names ---
mkdir -p "$work/odd/-d" "$work/odd/pipe:x" "$work/odd/file:x"
for folder in pipe:x file:x; do
  status=0
  (cd "$work/odd" && timeout -s TERM 120 "$root/tools/run-vis" --frames 40 --size 161x121 --quiet \
    --overwrite --video -d/x.mp4 --record "$folder/s.wav" -- song.wav) >"$work/odd.log" 2>&1 ||
    status=$?
  odd=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/odd/-d/x.mp4" 2>&1 |
    tr '\n' ' ' || true)
  [ "$status" = 0 ] && [ "$odd" = "h264 aac " ] ||
    fail "--video -d/x.mp4 --record $folder/s.wav: exit $status, streams $odd: $(cat "$work/odd.log")"
  rm -f "$work/odd/-d/x.mp4"
done

# --- A video's name of 248 bytes, legal, gets its video (its work folder's name, made of it,
# would pass the 255 bytes a name holds) ---
long=$(printf 'L%.0s' {1..240})
cp "$fix/demo.wav" "$work/odd/$long.wav"
status=0
(cd "$work/odd" && timeout -s TERM 120 "$root/tools/run-vis" --frames 40 --size 161x121 --quiet \
  --video "$long.wav.mp4" -- "$long.wav") >"$work/long-name.log" 2>&1 || status=$?
[ "$status" = 0 ] && [ -s "$work/odd/$long.wav.mp4" ] && [ -z "$(find "$work/odd" -name '*.tmp')" ] ||
  fail "a 248-byte video name: exit $status: $(cat "$work/long-name.log")"

if [ "$failures" -gt 0 ]; then
  echo "video checks: $failures failed"
  exit 1
fi
echo "video checks passed"
