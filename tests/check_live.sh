#!/usr/bin/env bash
# Catches live input that misses what the system plays (a tone must show in its spectrum bins and
# the waveform within a bounded time), that is not silent at silence, that does not list the
# monitor endpoint, or that meets a missing or vanishing device with a hang, a crash, no Quit,
# another exit code than the capture one or no word of the missing sound server; and a live
# recording by run-vis that Ctrl+C leaves unfinished, or a --verbose run that does not name its
# endpoint and period. Real PulseAudio, real Wine, real vishost.
#   check_live.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root=$1
build=$2
. "$root/tools/common.sh"
work="$build/live-check"
pulse="$build/pulse"
rm -rf "$work"
mkdir -p "$work"
trap '"$root/tools/pulse-env" stop "$pulse"' EXIT
"$root/tools/pulse-env" start "$pulse"
export PULSE_SERVER="unix:$pulse/socket"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
env="$build/wine"
vishost() { WINE_RUN_TIMEOUT=60 "$root/tools/wine-env" run "$env" "$build/bin/vishost.exe" "$@"; }
cp "$build/bin/fake_record.dll" "$work/probe.dll"
probe=(--plugin "$(winpath "$work/probe.dll")")
python3 "$root/tests/fixtures/make_tone.py" "$work/tone.wav" 1000 10

# What each recorded frame held: time, the peak spectrum bin and its byte, the waveform's swing.
frames() { python3 "$root/tests/probe_frames.py" "$work/frames.bin"; }

# --- The device list shows the null sink's monitor ---
list=$(vishost --list-devices 2>/dev/null) || fail "--list-devices failed"
grep -q '^input  Monitor of Null Output' <<<"$list" || fail "no monitor in the list: $list"

# --- A 1 kHz tone shows in its bins (1000 / 22050 * 576 = bin 26) and in the waveform ---
paplay --device=vis_null "$work/tone.wav" &
player=$!
sleep 0.3
vishost --live --quiet --seconds 5 "${probe[@]}" >"$work/tone.out" 2>&1 || fail "tone run failed: $(cat "$work/tone.out")"
kill "$player" 2>/dev/null || true
frames >"$work/tone.txt"
python3 - "$work/tone.txt" <<'PY' || fail "the tone did not show: $(head -c 2000 "$work/tone.txt")"
import sys
rows = [l.split() for l in open(sys.argv[1])]
first = float(rows[0][0])
# Within 2.5 s of the first frame (the capture's start takes up to a second under Wine) the tone
# is there, and it stays there.
late = [r for r in rows if float(r[0]) - first >= 2.5]
ok = len(rows) >= 80 and late and all(abs(int(r[1]) - 26) <= 1 and int(r[2]) > 150 and int(r[3]) > 100 for r in late)
sys.exit(0 if ok else 1)
PY

# --- Silence gives a silent spectrum, and frames still come ---
rm -f "$work/frames.bin"
vishost --live --quiet --seconds 2 "${probe[@]}" >"$work/silence.out" 2>&1 || fail "silent run failed"
frames >"$work/silence.txt"
python3 - "$work/silence.txt" <<'PY' || fail "silence was not silent: $(head -c 1000 "$work/silence.txt")"
import sys
rows = [l.split() for l in open(sys.argv[1])]
sys.exit(0 if len(rows) >= 40 and all(r[4] == "0" and r[3] == "0" for r in rows) else 1)
PY

# --- A track played in real time: its sound reaches the output, and frames follow its clock ---
parec --device=vis_null.monitor --raw --format=s16le --channels=2 --rate=44100 >"$work/played.raw" &
recorder=$!
sleep 0.3
vishost --verbose --quiet "${probe[@]}" "$(winpath "$build/bin/fixtures/demo.wav")" >"$work/play.out" 2>&1 ||
  fail "playing failed: $(cat "$work/play.out")"
sleep 0.3
kill "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
grep -q "^clock: the sound device's played position" "$work/play.out" ||
  fail "the run did not keep time by the device: $(cat "$work/play.out")"
python3 - "$work/played.raw" "$work/play.out" <<'PY' || fail "playback: $(grep frames "$work/play.out")"
import array, math, re, sys
samples = array.array("h", open(sys.argv[1], "rb").read())
loud = math.sqrt(sum(s * s for s in samples) / max(1, len(samples))) / 32768
frames = int(re.search(r"vishost: (\d+) frames", open(sys.argv[2]).read()).group(1))
# The demo track's 5 s at one frame every 25 ms, and its sound in the output's monitor.
print(f"played level {20 * math.log10(loud + 1e-9):.1f} dB, {frames} frames")
sys.exit(0 if loud > 0.01 and 185 <= frames <= 205 else 1)
PY

# --- run-vis records a live session until Ctrl+C: a video whose picture and sound are of one
# length within a frame, and in step: each burst of tone after silence darkens the picture
# within a frame of where it starts in the video's own sound ---
python3 "$root/tests/fixtures/make_tone.py" "$work/burst.wav" 1000 0.3
(for _ in $(seq 20); do paplay --device=vis_null "$work/burst.wav"; sleep 0.6; done) &
player=$!
(cd "$work" && python3 "$root/tests/pty_run.py" --after "frame" --wait 3 --signal ctrl-c --limit 100 -- \
  "$root/tools/run-vis" --live --video "$work/live.mp4") >"$work/run-vis.out" 2>&1 || true
kill "$player" 2>/dev/null || true
grep -aq '^pty_run: status -2 ' "$work/run-vis.out" || fail "run-vis --live --video: $(tail -c 1500 "$work/run-vis.out")"
python3 - "$work/live.mp4" <<'PY' || fail "run-vis --live --video: the streams differ: $(ffprobe -v error -show_entries stream=codec_type,duration,r_frame_rate -of csv=p=0 "$work/live.mp4" 2>&1)"
import subprocess, sys
def probe(kind, field):
    return subprocess.run(["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                           f"stream={field}", "-of", "csv=p=0", sys.argv[1]],
                          capture_output=True, text=True).stdout.strip()
try:
    num, den = probe("v", "r_frame_rate").split("/")
    video, sound = float(probe("v", "duration")), float(probe("a", "duration"))
except ValueError:
    sys.exit(1)
print(f"live video {video:.3f} s, sound {sound:.3f} s")
sys.exit(0 if video >= 2 and abs(video - sound) <= float(den) / float(num) + 1e-6 else 1)
PY
python3 - "$work/live.mp4" <<'PY' || fail "run-vis --live --video: picture and sound out of step"
import array, subprocess, sys
def decode(*args):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", sys.argv[1], *args, "-"],
                          capture_output=True).stdout
rate, fps, width, height = 8000, 40, 160, 120
sound = array.array("f", decode("-map", "0:a", "-ac", "1", "-ar", str(rate), "-f", "f32le"))
pixels = decode("-map", "0:v", "-vf", f"scale={width}:{height}", "-pix_fmt", "gray", "-f",
                "rawvideo")
size = width * height
means = [sum(pixels[i:i + size]) / size for i in range(0, len(pixels) - size + 1, size)]
# Where sound starts after 0.3 s of silence, and where the picture first leaves white: a burst
# that starts at the end of a frame's period darkens that frame only a little, so any departure
# from white counts, not only a dark frame.
heard, quiet = [], 0
for i, v in enumerate(sound):
    if abs(v) > 0.05 and quiet >= 0.3 * rate:
        heard.append(i / rate)
    quiet = quiet + 1 if abs(v) <= 0.05 else 0
white = 245
seen = [k / fps for k in range(1, len(means)) if means[k] < white <= means[k - 1]]
late = [t for t in heard if not any(abs(s - t) <= 1 / fps + 0.002 for s in seen)]
print(f"bursts heard at {[round(t, 3) for t in heard]}, seen at {[round(t, 3) for t in seen]}")
for t in late:
    k = int(t * fps)
    print(f"the picture's brightness from {max(0, k - 3) / fps:.3f} s:",
          [round(m) for m in means[max(0, k - 3):k + 5]])
sys.exit(0 if len(heard) >= 2 and not late else 1)
PY

# --- Faults: one error line, the capture code 8, Quit where Init ran, no hang ---
check() { # check NAME STATUS OUTPUT WANTED QUIT
  local errors
  errors=$(grep -c '^vishost: error: ' "$3" || true)
  [ "$2" = 8 ] || fail "$1: exit $2, want 8: $(cat "$3")"
  [ "$errors" = 1 ] || fail "$1: $errors error lines: $(cat "$3")"
  grep -q "$4" "$3" || fail "$1: no '$4' in $(cat "$3")"
  if [ "$5" = quit ] && ! grep -q '^call Quit' "$3"; then fail "$1: the plug-in got no Quit"; fi
}
status=0
vishost --live --verbose "no such device" "${probe[@]}" >"$work/f1.out" 2>&1 || status=$?
check "a device that matches nothing" "$status" "$work/f1.out" "the endpoints are: .*Monitor of Null Output" no
status=0
PULSE_SERVER="unix:$work/no-server" vishost --live --verbose "${probe[@]}" >"$work/f2.out" 2>&1 || status=$?
check "no server" "$status" "$work/f2.out" "no capture device: no sound server: start PulseAudio" no
! grep -qi "alsa" "$work/f2.out" || fail "no server: ALSA's lines in the output: $(cat "$work/f2.out")"
status=0
{ sleep 2; "$root/tools/pulse-env" stop "$pulse"; } &
vishost --live --verbose --quiet --seconds 30 "${probe[@]}" >"$work/f3.out" 2>&1 || status=$?
wait
check "the server stopped mid-run" "$status" "$work/f3.out" "went away" quit
grep -q '^live: "Monitor of Null Output" (.*, a period of [0-9]* ms)' "$work/f3.out" ||
  fail "--verbose: no line naming the live endpoint and its period: $(cat "$work/f3.out")"

if [ "$failures" -gt 0 ]; then
  echo "live checks: $failures failed"
  exit 1
fi
echo "live checks passed"
