#!/usr/bin/env bash
# Catches a tools/run-vis that a user or a script cannot stop (Ctrl+C, SIGINT to a script's
# group or SIGTERM that is ignored, kills a part of the run, loses the sheet or leaves a video
# unplayable), that leaves vishost, Wine, Xvfb or ffmpeg running however it ends (SIGKILL
# included, of it or of tools/vishost), that writes a video over an input of its run or removes
# anything on a typo, writes another container than the name says, puts its own words into the
# stream on standard output, or goes on long after a full disk; that misreads its words (a track
# taken for an option's value, an order that matters), whose video's sound is not the sound of
# its frames (a playlist's odd lines, a bad track, --seconds), whose runs side by side break
# each other, whose exit codes are not vishost's, that cannot reach a name Linux allows and
# Windows cannot say, waits for ever at a high --fps, writes anything when refused, or fails
# with a line where its reader of standard output leaves (not ended silently by SIGPIPE, as cat
# is; but for a Ctrl+C, which stops it), or does other than list, check or refuse where a
# listing, a dry run or Config is asked for beside a video (Config once waited for ever); and an
# album (--video-dir) that misnames, loses or destroys a track's video, hides an entry it did not
# make, leaves a cut-short video under a final name, cannot be run again after a stop, lets a name's
# control characters reach the terminal, does not stop (also while it reads its list or starts its
# Wine), leaves anything running when it or a run's Wine environment is killed, starts an export it
# was told not to, closes one export's descriptors for another's, breaks the videos of another album
# into its folder at once or cannot write into a folder whose name starts with a dash; and a usage
# that cannot be written ends without its one line; a run that a shell's loop goes on past after a
# Ctrl+C (it ends by SIGINT, as cat does), or that fails when started with its standard
# descriptors closed. Runs as a user does: in a pseudo-terminal (or,
# as a script runs it, with none), on a display of the check's own.
#   check_run.sh SOURCE_DIR BUILD_DIR stop|stop_early|outputs|words|album
set -euo pipefail
root=$1
build=$2
part=$3
. "$root/tools/common.sh"
work="$build/run-check-$part"
rm -rf "$work"
mkdir -p "$work"
fix="$build/bin/fixtures"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The user's display: an Xvfb of this check's own, in its own session.
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/displayfd" \
  >"$work/xvfb.log" 2>&1 </dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/displayfd")"

# Short fixtures: the 5 s demo track, and a playlist of it 2000 times (an hour in a window, minutes
# headless) for runs that are stopped halfway.
cp "$fix/demo.wav" "$work/song.wav"
for _ in $(seq 2000); do echo song.wav; done >"$work/long.m3u"

# run NAME [pty_run options] -- RUN-VIS WORDS: run-vis in a pseudo-terminal, its output in
# NAME.out; sets status and took (seconds from the stop to the end). Every process the run
# starts carries the mark NAME, by which leftovers are found once it has ended.
run() {
  local name=$1 line
  shift
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  (cd "$work" && RUN_CHECK_MARK="$name.$$" python3 "$root/tests/pty_run.py" "${opts[@]}" -- \
    "${RUN_PROGRAM:-$root/tools/run-vis}" "$@") >"$work/$name.out" 2>&1 || true
  line=$(grep -a '^pty_run: status' "$work/$name.out" | tail -n 1 || true)
  status=$(sed 's/pty_run: status \(-\{0,1\}[0-9]*\).*/\1/' <<<"$line")
  took=$(sed 's/.* after \([0-9.]*\) s/\1/' <<<"$line")
  [ -n "$status" ] || status=none
}

# The status a run stopped by HOW (a pty_run --signal) ends with: death by SIGINT (-2) for a
# Ctrl+C or SIGINT, as cat's, so that a shell ends its loop or script too; 130 for SIGTERM or a
# hang-up.
stopped() {
  case $1 in
  ctrl-c | int-group) echo -2 ;;
  *) echo 130 ;;
  esac
}

# Processes still running with the mark of run NAME 20 s after its end (none: at once). The
# bound tells a process left behind from one still ending on a busy machine: a Wine program that
# was starting when its run was stopped is given wine-env's 10 s of grace before it is killed.
leftovers() {
  local pids p
  for _ in $(seq 200); do
    pids=()
    for p in /proc/[0-9]*; do
      if grep -qa "RUN_CHECK_MARK=$1.$$" "$p/environ" 2>/dev/null; then
        pids+=("$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)")
      fi
    done
    [ "${#pids[@]}" -gt 0 ] || return 0
    sleep 0.1
  done
  printf '%s\n' "${pids[@]}"
}

# The MP4's streams as "video-seconds audio-seconds frames".
streams() {
  local v a n
  v=$(ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 "$1")
  n=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1")
  a=$(ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 "$1")
  echo "${v:-none} ${a:-none} ${n:-0}"
}

# A playable MP4 whose two streams are of one length within a frame (1/40 s), and of LENGTH
# seconds within a frame when given.
check_mp4() { # check_mp4 NAME FILE [LENGTH]
  local s
  [ -f "$2" ] || { fail "$1: no $2"; return; }
  s=$(streams "$2")
  python3 - "$s" "${3:-}" <<'PY' || fail "$1: streams (video s, audio s, frames) $s, want equal${3:+ and $3 s}"
import sys
v, a, n = sys.argv[1].split()
if "none" in (v, a):
    sys.exit(1)
v, a, n = float(v), float(a), int(n)
ok = n > 0 and abs(v - a) <= 0.025 + 1e-6
if sys.argv[2]:
    ok = ok and abs(v - float(sys.argv[2])) <= 0.025 + 1e-6
sys.exit(0 if ok else 1)
PY
}

if [ "$part" = stop ]; then
  # --- Every way a run is ended, in each mode: Ctrl+C in the terminal, SIGINT to the group of a
  # run started by a script (no terminal, SIGINT ignored as a script's background job has it),
  # SIGTERM to run-vis alone, each with the outputs finished (the first two end by SIGINT, as
  # cat does, the third with 130); and SIGKILL of
  # run-vis started by a script. Each is sent once the run has written its first frame or begun
  # its video. After each, nothing of the run is left within 20 s ---
  # name | signal | terminal | display | run-vis words (SHEET, FRAMES, VIDEO: this case's outputs)
  cases=()
  for how in ctrl-c int-group term kill; do
    terminal=yes
    [ "$how" != int-group ] && [ "$how" != kill ] || terminal=no
    cases+=(
      "window-$how|$how|$terminal|yes|long.m3u --sheet SHEET --capture FRAMES --every 10"
      "headless-$how|$how|$terminal|no|long.m3u --sheet SHEET --capture FRAMES --every 50"
      "video-$how|$how|$terminal|no|long.m3u --video VIDEO"
    )
  done
  for c in "${cases[@]}"; do
    IFS='|' read -r name how terminal display words <<<"$c"
    sheet="$work/$name.png" frames="$work/$name-frames" video="$work/$name.mp4"
    words=${words//SHEET/$sheet}
    words=${words//FRAMES/$frames}
    words=${words//VIDEO/$video}
    read -ra args <<<"$words"
    drawn="$frames/*.png"
    [ "${words#*--video}" = "$words" ] || drawn="$work/.$name.mp4.*.tmp/picture.mp4"
    opts=(--after-file "$drawn" --wait 1 --signal "$how" --limit 100)
    [ "$terminal" = yes ] || opts+=(--no-terminal)
    if [ "$display" = yes ]; then
      run "$name" "${opts[@]}" -- "${args[@]}"
    else
      DISPLAY="" run "$name" "${opts[@]}" -- "${args[@]}"
    fi
    gone=$(date +%s%N)
    left=$(leftovers "$name")
    # A figure, not a bound: the run's own PID namespace ends with it, all of it at once.
    [ "$how" != kill ] || echo "$name: nothing of it running $((($(date +%s%N) - gone) / 1000000)) ms after its end"
    [ -z "$left" ] || fail "$name: still running 20 s after the run: $left"
    ! compgen -G "$work/.$name.mp4.*.tmp" >/dev/null || fail "$name: its temporary folder was left"
    if [ "$how" = kill ]; then
      # Killed, not ended at the limit by the group's SIGTERM.
      [ "$status" = -9 ] || fail "$name: exit $status, want -9 (killed)"
      continue
    fi
    [ "$status" = "$(stopped "$how")" ] ||
      fail "$name: exit $status, want $(stopped "$how"): $(tail -c 1500 "$work/$name.out")"
    # Wine's output reaches the terminal as the bytes themselves, not as drawing commands.
    ! grep -qa $'\e\[?25l' "$work/$name.out" || fail "$name: terminal drawing commands in the output"
    case "$words" in
    *--video*) check_mp4 "$name" "$video" ;;
    *)
      [ -s "$sheet" ] || fail "$name: no contact sheet $sheet"
      ls "$frames"/*.png >/dev/null 2>&1 || fail "$name: no frames in $frames"
      ;;
    esac
  done

  # --- A Ctrl+C during the first run of a shell's loop ends the loop: the next run never
  # starts, and what follows the loop is not run ---
  RUN_PROGRAM=bash DISPLAY="" run loop-ctrl-c --after-file "$work/.loop1.mp4.*.tmp/picture.mp4" \
    --wait 1 --signal ctrl-c --limit 100 -- -c 'for f in long.m3u song.wav; do
      "$0" "$f" --video "loop$((++n)).mp4"; done; echo after' "$root/tools/run-vis"
  [ "$status" = -2 ] && [ ! -e "$work/loop2.mp4" ] && ! grep -qa '^after' "$work/loop-ctrl-c.out" ||
    fail "loop-ctrl-c: exit $status, want -2 and the loop ended: $(tail -c 1500 "$work/loop-ctrl-c.out")"
  check_mp4 loop-ctrl-c "$work/loop1.mp4"
  left=$(leftovers loop-ctrl-c)
  [ -z "$left" ] || fail "loop-ctrl-c: still running 20 s after the run: $left"

  # --- A Ctrl+C that ends the stream's reader too (`run-vis --video - | cat`) stops the run:
  # death by SIGINT (the reader says 99 for it), not the reader's leaving (141) nor a failure ---
  reader='import os, signal, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
fd = p.stdout.fileno()
signal.signal(signal.SIGINT, lambda *_: os.close(fd))  # the reader leaves at once
try:
    while os.read(fd, 1 << 16):
        pass
except OSError:
    pass
code = p.wait()
sys.exit(99 if code == -signal.SIGINT else 128 - code if code < 0 else code)'
  for program in run-vis vishost; do
    RUN_PROGRAM=python3 DISPLAY="" run "reader-ctrl-c-$program" --wait 5 --signal ctrl-c \
      --limit 100 -- -c "$reader" "$root/tools/$program" long.m3u --video - --frames 1000000000
    [ "$status" = 99 ] ||
      fail "reader-ctrl-c-$program: exit $status, want 99 (death by SIGINT): $(tail -c 800 "$work/reader-ctrl-c-$program.out")"
  done

  # --- SIGKILL of tools/vishost run alone by a script: nothing of it is left within 20 s ---
  RUN_PROGRAM="$root/tools/vishost" DISPLAY="" run vishost-kill --after-file "$work/vk/*.png" \
    --wait 1 --signal kill --no-terminal --limit 100 -- long.m3u --capture "$work/vk" \
    --frames 1000000000 --fps 40 --mute
  left=$(leftovers vishost-kill)
  [ -z "$left" ] || fail "vishost-kill: still running 20 s after the run: $left"
  [ "$status" = -9 ] || fail "vishost-kill: exit $status, want -9 (killed)"

  # --- SIGKILL of the run's Wine environment (wine-env serve) while vishost runs in it: the run
  # ends, as failed, long before its playlist would, and nothing of it is left within 20 s ---
  DISPLAY="" run env-kill --no-terminal --limit 100 -- long.m3u --video "$work/env-kill.mp4" &
  running=$!
  serve=""
  for _ in $(seq 600); do
    if compgen -G "$work/.env-kill.mp4.*.tmp/picture.mp4" >/dev/null; then
      for p in /proc/[0-9]*; do
        if grep -qa "RUN_CHECK_MARK=env-kill.$$" "$p/environ" 2>/dev/null &&
          tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q 'tools/wine-env serve '; then
          serve=${p#/proc/}
        fi
      done
      [ -z "$serve" ] || break
    fi
    sleep 0.1
  done
  [ -n "$serve" ] && kill -KILL "$serve" || fail "env-kill: no environment found to kill"
  wait "$running" || true
  status=$(grep -a '^pty_run: status' "$work/env-kill.out" | tail -n 1 |
    sed 's/pty_run: status \(-\{0,1\}[0-9]*\).*/\1/' || true)
  case ${status:-none} in
  0 | none | -*) fail "env-kill: exit $status, want a failure: $(tail -c 800 "$work/env-kill.out")" ;;
  esac
  left=$(leftovers env-kill)
  [ -z "$left" ] || fail "env-kill: still running 20 s after the run: $left"

  # --- A child that does not end after a stop (an encoder that hangs once its input has ended)
  # is ended at the stop's grace deadline: the run ends with one line, long before the child's
  # own end, and nothing of it is left ---
  mkdir -p "$work/hangs"
  # It makes its output (the last word) as it starts, on the stream's first frame.
  printf '#!/bin/sh\nfor a; do out=${a#file:}; done\n: >"$out"\ncat >/dev/null\nexec sleep 600\n' \
    >"$work/hangs/ffmpeg"
  chmod +x "$work/hangs/ffmpeg"
  PATH="$work/hangs:$PATH" DISPLAY="" run encoder-hangs \
    --after-file "$work/.encoder-hangs.mp4.*.tmp/picture.mp4" \
    --wait 1 --signal ctrl-c --limit 100 -- long.m3u --video "$work/encoder-hangs.mp4"
  [ "$status" = 6 ] && [ "$(grep -ac 'error' "$work/encoder-hangs.out")" = 1 ] &&
    grep -qa "when its time was up" "$work/encoder-hangs.out" ||
    fail "encoder-hangs: exit $status, want 6 and one line: $(tail -c 800 "$work/encoder-hangs.out")"
  # The grace is 15 s; the bound tells it from a run that waits for its child's own end.
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 60.0 else 1)" "${took:-99}" ||
    fail "encoder-hangs: took $took s to stop"
  left=$(leftovers encoder-hangs)
  [ -z "$left" ] || fail "encoder-hangs: still running 20 s after the run: $left"
  [ ! -e "$work/encoder-hangs.mp4" ] || fail "encoder-hangs: a video was written"
fi

if [ "$part" = stop_early ]; then
  # --- Ctrl+C at any moment of a video's start (run-vis building, Wine starting vishost, the
  # plug-in's Init) ends 130, with the video of what was drawn or, before the first frame, a
  # line that says no video was written (and not, before it, that the video was finishing);
  # never another code, never success, and never a traceback or the shell's word of a job it
  # killed ---
  # seconds after the start (or after a text shown) | signal | terminal (the first ones while
  # the run's Wine starts; the last as the plug-in starts, before vishost's first frame)
  cases=(
    "0.3|ctrl-c|yes" "0.4|ctrl-c|yes" "0.5|term|no" "0.8|int-group|no" "1.0|ctrl-c|yes" "1.4|ctrl-c|yes"
    "1.8|ctrl-c|yes" "2.2|ctrl-c|yes" "3.0|ctrl-c|yes" "0|ctrl-c|yes|call Init"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r wait how terminal after <<<"$c"
    name="early-$wait-$how${after:+-at-init}" video="$work/$name.mp4"
    opts=(--wait "$wait" --signal "$how" --limit 100)
    [ "$terminal" = yes ] || opts+=(--no-terminal)
    loud=()
    [ -z "$after" ] || { opts+=(--after "$after"); loud=(--verbose); }
    DISPLAY="" run "$name" "${opts[@]}" -- long.m3u --video "$video" "${loud[@]}"
    [ "$status" = "$(stopped "$how")" ] ||
      fail "$name: exit $status, want $(stopped "$how"): $(tail -c 1500 "$work/$name.out")"
    ! grep -qaE 'Traceback|Killed|: line [0-9]+: ' "$work/$name.out" ||
      fail "$name: a traceback or a job line reached the terminal: $(tail -c 1500 "$work/$name.out")"
    if [ -e "$video" ]; then
      check_mp4 "$name" "$video"
    else
      grep -qa "run-vis: stopped before the first frame; no video written" "$work/$name.out" ||
        fail "$name: no video and no word why: $(tail -c 1500 "$work/$name.out")"
      ! grep -qa "run-vis: finishing" "$work/$name.out" ||
        fail "$name: said it was finishing a video it then did not write"
    fi
    left=$(leftovers "$name")
    [ -z "$left" ] || fail "$name: still running 20 s after the run: $left"
  done

  # --- Ctrl+C or SIGTERM to an album, while its exports run or while it still reads a long
  # list, ends it at once with exit 130 and nothing of it left running; the exports it
  # stopped leave nothing under a final name, nor their partial files, and are counted
  # stopped, never failed ---
  python3 "$root/tests/fixtures/make_tone.py" "$work/tone.wav" 440 60
  ffmpeg -v error -i "$work/tone.wav" -y "$work/tone.flac"
  # Long enough that its lengths, read from the headers, take many seconds.
  for _ in $(seq 20000); do echo tone.flac; done >"$work/many.m3u"
  # name | signal | shown before the stop | seconds after it | run-vis words
  cases=(
    "album-ctrl-c|ctrl-c| s of |1|--jobs 2 tone.wav tone.wav tone.wav"
    "album-listing|term|reading the list|1|--jobs 2 --size 64x64 many.m3u"
    "album-hup|hup| s of |1|--jobs 2 tone.wav tone.wav tone.wav"
    "album-starting|term|  starting|0.3|--jobs 2 tone.wav tone.wav tone.wav"
    "album-wine-starts|term|reading the list|0|--jobs 2 tone.wav tone.wav tone.wav"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name how after wait words <<<"$c"
    read -ra args <<<"$words"
    opts=(--wait "$wait" --signal "$how" --limit 100)
    [ -z "$after" ] || opts+=(--after "$after")
    run "$name" "${opts[@]}" -- --video-dir "$work/$name" "${args[@]}"
    [ "$status" = "$(stopped "$how")" ] ||
      fail "$name: exit $status, want $(stopped "$how"): $(tail -c 1500 "$work/$name.out")"
    # Stopping takes about a second; the bound only tells it from an album that goes on (a
    # listing not told went on for half a minute), and holds on a busy machine.
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 10.0 else 1)" "${took:-99}" ||
      fail "$name: took $took s to stop"
    left=$(leftovers "$name")
    [ -z "$left" ] || fail "$name: still running after the run: $left"
    made=$(find "$work/$name" -type f 2>/dev/null || true)
    [ -z "$made" ] || fail "$name: files left by exports it stopped: $made"
    ! grep -qa "failed" "$work/$name.out" ||
      fail "$name: counted an export it stopped as failed: $(tail -c 1500 "$work/$name.out")"
  done
  grep -qa "the list was not read to its end" "$work/album-listing.out" ||
    fail "album-listing: stopped after its list was read: $(tail -c 800 "$work/album-listing.out")"

  # --- SIGKILL of an album while its exports run (each in its lane's Wine environment): nothing
  # of it is left within 20 s ---
  run album-kill --after "run-vis: track 1: " --wait 1.5 --signal kill --no-terminal --limit 100 -- \
    --video-dir "$work/album-kill" --jobs 2 tone.wav tone.wav tone.wav
  [ "$status" = -9 ] || fail "album-kill: exit $status, want -9 (killed)"
  gone=$(date +%s%N)
  left=$(leftovers album-kill)
  echo "album-kill: nothing of it running $((($(date +%s%N) - gone) / 1000000)) ms after its end"
  [ -z "$left" ] || fail "album-kill: still running 20 s after the run: $left"
fi

if [ "$part" = album ]; then
  # --- An album: a video per playable entry of the list, named after it (a name met twice
  # gets a number), each of its track's length with its sound; every entry accounted for, the
  # ones not made named again at the end with their reasons, in words safe for the terminal,
  # and the exit code of the first one not made ---
  mkdir -p "$work/one" "$work/two"
  cp "$fix/demo.wav" "$work/one/song.wav"
  cp "$fix/demo.wav" "$work/two/song.wav"
  python3 "$root/tests/fixtures/make_tone.py" "$work/two/Short One.wav" 440 2
  python3 "$root/tests/fixtures/make_tone.py" "$work/two/left"$'\xe2\x80\xae'"right.wav" 440 1
  echo "not a track" >"$work/two/bad.mp3"
  printf 'one/song.wav\r\nmissing.wav\r\ntwo\\song.wav\r\ntwo/bad.mp3\r\n' >"$work/album.m3u"
  DISPLAY="" run album --limit 200 -- --video-dir "$work/made" --jobs 2 album.m3u \
    "two/Short One.wav" "two/left"$'\xe2\x80\xae'"right.wav"
  [ "$status" = 3 ] || fail "album: exit $status, want 3: $(tail -c 1500 "$work/album.out")"
  check_mp4 album "$work/made/song.mp4" 5
  check_mp4 album "$work/made/song (2).mp4" 5
  check_mp4 album "$work/made/Short One.mp4" 2
  check_mp4 album "$work/made/left"$'\xe2\x80\xae'"right.mp4" 1
  summary=$(sed -n '/run-vis: album of /,$p' "$work/album.out")
  grep -qa "run-vis: album of 6 entries: 4 made, 2 failed" <<<"$summary" &&
    grep -qa "not made: entry 2: .*missing.wav" <<<"$summary" &&
    grep -qa "not made: entry 4: .*bad.mp3" <<<"$summary" ||
    fail "album: want the counts, then entries 2 and 4 named: $(tail -c 1500 "$work/album.out")"
  ! grep -qa $'\xe2\x80\xae' "$work/album.out" && grep -qa 'left\\u202eright' "$work/album.out" ||
    fail "album: a name's bidirectional control reached the terminal as it is"

  # --- Many short exports, four at once, each ending while others start (an ended export's
  # descriptors, their numbers soon another's, are left alone): all made, no traceback ---
  for _ in $(seq 40); do echo one/song.wav; done >"$work/many.m3u"
  DISPLAY="" run album-many --limit 200 -- --video-dir "$work/many" --jobs 4 many.m3u --seconds 0.5
  [ "$status" = 0 ] && grep -qa "run-vis: album of 40 entries: 40 made" "$work/album-many.out" ||
    fail "album-many: exit $status, want 0 and 40 made: $(tail -c 1500 "$work/album-many.out")"

  # --- An album stopped part-way and run again: the stop leaves under a final name only
  # videos complete to their track's end, and the run again keeps those as they are (same
  # bytes) and makes the rest ---
  mkdir -p "$work/resume"
  python3 "$root/tests/fixtures/make_tone.py" "$work/resume/first.wav" 440 2
  python3 "$root/tests/fixtures/make_tone.py" "$work/resume/second.wav" 660 2
  python3 "$root/tests/fixtures/make_tone.py" "$work/resume/long.wav" 330 20
  resume=(--video-dir "$work/resumed" --jobs 2 resume/first.wav resume/second.wav resume/long.wav)
  DISPLAY="" run resume-stop --after "run-vis: wrote" --wait 1.5 --signal ctrl-c --limit 200 -- \
    "${resume[@]}"
  [ "$status" = -2 ] || fail "resume-stop: exit $status, want -2: $(tail -c 1500 "$work/resume-stop.out")"
  [ ! -e "$work/resumed/long.mp4" ] || fail "resume-stop: the stopped export's video is under its name"
  kept=$(cd "$work/resumed" && ls)
  [ -n "$kept" ] && ! grep -qv -e '^first\.mp4$' -e '^second\.mp4$' <<<"$kept" ||
    fail "resume-stop: want only the short tracks' complete videos, have: $kept"
  sums=$(cd "$work/resumed" && md5sum ./*.mp4)
  DISPLAY="" run resume-again --limit 200 -- "${resume[@]}"
  [ "$status" = 0 ] || fail "resume-again: exit $status: $(tail -c 1500 "$work/resume-again.out")"
  [ "$(cd "$work/resumed" && md5sum $(awk '{print $2}' <<<"$sums"))" = "$sums" ] ||
    fail "resume-again: a complete video was made again"
  grep -qa "already made (kept as they were)" "$work/resume-again.out" ||
    fail "resume-again: no word of the videos kept: $(tail -c 800 "$work/resume-again.out")"
  check_mp4 resume "$work/resumed/first.mp4" 2
  check_mp4 resume "$work/resumed/second.mp4" 2
  check_mp4 resume "$work/resumed/long.mp4" 20

  # --- "Already made" is a video made from that entry: an album run again with its two tracks
  # of one name swapped makes both again, each under its own entry's name; run once more, it
  # keeps them. A file under an entry's name that is none of the album's is left as it was,
  # and that entry not made ---
  mkdir -p "$work/swap/a" "$work/swap/b" "$work/foreign"
  python3 "$root/tests/fixtures/make_tone.py" "$work/swap/a/song.wav" 440 1
  python3 "$root/tests/fixtures/make_tone.py" "$work/swap/b/song.wav" 660 2
  # name | tracks in order | exit | in the summary | seconds of song.mp4, of song (2).mp4
  cases=(
    "swap-first|swap/a/song.wav swap/b/song.wav|0|album of 2 entries: 2 made|1 2"
    "swap-again|swap/b/song.wav swap/a/song.wav|0|album of 2 entries: 2 made,|2 1"
    "swap-kept|swap/b/song.wav swap/a/song.wav|0|0 made, 2 already made|2 1"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name tracks code says seconds <<<"$c"
    read -ra args <<<"$tracks"
    read -r first second <<<"$seconds"
    DISPLAY="" run "$name" --limit 200 -- --video-dir "$work/swapped" --jobs 2 "${args[@]}"
    [ "$status" = "$code" ] && grep -qa "$says" "$work/$name.out" ||
      fail "$name: exit $status, want $code and '$says': $(tail -c 1500 "$work/$name.out")"
    check_mp4 "$name" "$work/swapped/song.mp4" "$first"
    check_mp4 "$name" "$work/swapped/song (2).mp4" "$second"
  done
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -c:a aac -y "$work/foreign/song.mp4"
  sum=$(md5sum <"$work/foreign/song.mp4")
  DISPLAY="" run foreign --limit 100 -- --video-dir "$work/foreign" swap/a/song.wav
  [ "$status" = 2 ] && [ "$(grep -ac 'error: ' "$work/foreign.out")" = 2 ] &&
    grep -qa "is no video of this album's" "$work/foreign.out" ||
    fail "foreign: exit $status, want 2 and why (said, then named again): $(tail -c 1500 "$work/foreign.out")"
  [ "$(md5sum <"$work/foreign/song.mp4")" = "$sum" ] || fail "foreign: the file was replaced"

  # --- An album onto a folder it cannot write (read-only, or one it cannot make there) ends
  # with one line and 6, before any export; onto a disk that fills, it ends at once with 6,
  # the entries not yet made not started, nothing left but whole videos ---
  mkdir -p "$work/ro" "$work/filled"
  if mount -t tmpfs -o size=1m,ro tmpfs "$work/ro" 2>/dev/null &&
    mount -t tmpfs -o size=300k tmpfs "$work/filled" 2>/dev/null; then
    for c in "ro|$work/ro|cannot write into the folder" "ro-sub|$work/ro/sub|cannot make the folder"; do
      IFS='|' read -r name folder says <<<"$c"
      DISPLAY="" run "$name" --limit 100 -- --video-dir "$folder" swap/a/song.wav
      [ "$status" = 6 ] && [ "$(grep -ac 'error' "$work/$name.out")" = 1 ] &&
        grep -qa "$says" "$work/$name.out" && ! grep -qa Traceback "$work/$name.out" ||
        fail "$name: exit $status, want 6 and one line '$says': $(tail -c 1500 "$work/$name.out")"
    done
    DISPLAY="" run filled --limit 200 -- --video-dir "$work/filled" --jobs 2 song.wav song.wav \
      song.wav song.wav song.wav song.wav song.wav song.wav
    [ "$status" = 6 ] && grep -qa "is full: the album ends here" "$work/filled.out" &&
      grep -qa "not started" "$work/filled.out" ||
      fail "filled: exit $status, want 6, the full disk said and the rest not started: $(tail -c 1500 "$work/filled.out")"
    [ "$(grep -ac 'is full: the album ends here' "$work/filled.out")" = 1 ] ||
      fail "filled: the full disk said more than once"
    left=$(find "$work/filled" -name '*.partial.*' -o -name '*.tmp')
    [ -z "$left" ] || fail "filled: left $left"
    umount "$work/ro" "$work/filled"
  else
    echo "ro, filled: not checked: no tmpfs can be mounted here (it needs root)"
  fi

  # --- Without --jobs, as many exports at once as the CPUs the album may use: on one, one at
  # a time; off a terminal, a line as each starts and ends ---
  python3 "$root/tests/fixtures/make_tone.py" "$work/cpu-a.wav" 440 1
  python3 "$root/tests/fixtures/make_tone.py" "$work/cpu-b.wav" 660 1
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  (cd "$work" && DISPLAY="" timeout -k 5 200 taskset -c "$cpu" "$root/tools/run-vis" --video-dir \
    "$work/one-cpu" cpu-a.wav cpu-b.wav) >"$work/one-cpu.out" 2>&1 || true
  order=$(grep -ao '^run-vis: \(track [0-9]*\|wrote\)' "$work/one-cpu.out" | tr '\n' ,)
  [ "$order" = "run-vis: track 1,run-vis: wrote,run-vis: track 2,run-vis: wrote," ] ||
    fail "one-cpu: want one export at a time, saw: $order"

  # --- What an album may not do: replace a track of its own, even with --overwrite (that
  # entry is not made, with a line why), or take an output of its own per track (one line,
  # before anything runs) ---
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -c:a aac -y "$work/made/clip.mp4"
  sum=$(md5sum <"$work/made/clip.mp4")
  DISPLAY="" run album-input --limit 100 -- --video-dir made --overwrite made/clip.mp4
  [ "$status" = 2 ] && grep -qa "an output never replaces an input" "$work/album-input.out" ||
    fail "album-input: exit $status, want 2 and why: $(tail -c 800 "$work/album-input.out")"
  [ "$(md5sum <"$work/made/clip.mp4")" = "$sum" ] || fail "album-input: the track was changed"
  # name | run-vis words | what its one error line says
  cases=(
    "album-sheet|--video-dir made2 --sheet x.png one/song.wav|--sheet is not for an album"
    "album-jobs|--video-dir made2 --jobs many one/song.wav|--jobs needs a whole number"
    "album-no-track|--video-dir made2 --jobs 2|name the tracks or playlists"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name words says <<<"$c"
    read -ra args <<<"$words"
    DISPLAY="" run "$name" --limit 100 -- "${args[@]}"
    [ "$status" = 2 ] || fail "$name: exit $status, want 2: $(tail -c 800 "$work/$name.out")"
    [ "$(grep -ac 'error: ' "$work/$name.out")" = 1 ] && grep -qa -- "$says" "$work/$name.out" ||
      fail "$name: want one error line saying '$says': $(tail -c 800 "$work/$name.out")"
  done
  [ ! -e "$work/made2" ] || fail "album: a refused album made its folder"

  # --- Two albums of one list into one folder at once: each video is made by one of them and
  # kept by the other (no export writes over another's), both end 0, every video whole; and
  # a folder whose name starts with a dash is a folder ---
  mkdir -p "$work/both"
  both=()
  for i in 1 2 3 4 5 6; do
    cp "$work/one/song.wav" "$work/both/s$i.wav"
    both+=("both/s$i.wav")
  done
  DISPLAY="" run both-a --no-terminal --limit 200 -- --video-dir both-made --jobs 3 "${both[@]}" &
  first=$!
  DISPLAY="" run both-b --no-terminal --limit 200 -- --video-dir both-made --jobs 3 "${both[@]}"
  wait "$first"
  for name in both-a both-b; do
    grep -qa '^pty_run: status 0 ' "$work/$name.out" && ! grep -qa 'failed\|error' "$work/$name.out" ||
      fail "$name: want exit 0 and nothing failed: $(tail -c 1500 "$work/$name.out")"
  done
  for i in 1 2 3 4 5 6; do check_mp4 both "$work/both-made/s$i.mp4" 5; done
  # Each video made once, by one of them: the other kept it.
  made=$(grep -aho 'entries: [0-9]* made' "$work"/both-[ab].out | awk '{s += $2} END {print s + 0}')
  [ "$made" = 6 ] || fail "both: $made videos made by the two albums, want 6: $(tail -c 600 "$work/both-b.out")"
  DISPLAY="" run album-dash --limit 100 -- --video-dir -dash one/song.wav
  [ "$status" = 0 ] || fail "album-dash: exit $status: $(tail -c 800 "$work/album-dash.out")"
  check_mp4 album-dash "$work/-dash/song.mp4" 5

  # --- The Wine prefix's slots that the album's runs took share its unchanging files: each
  # costs a few MB of its own (du counts a file linked from the prefix with the prefix) ---
  wine="$build/wine-private"
  checked=0
  for slot in "$wine"/slots/*; do
    [ -f "$slot/linked" ] || continue # left by an older checkout, made again when next taken
    checked=$((checked + 1))
    own=$(du -sk "$wine/prefix" "$slot" | sed -n 2p | cut -f1)
    [ "$own" -lt 51200 ] || fail "slots: $slot takes $((own / 1024)) MB of its own, want a few"
  done
  [ "$checked" -gt 0 ] || fail "slots: no slot of the album's runs was measured"
  [ "$(find "$work/made" -type f ! -name '.*' | wc -l)" = 5 ] || fail "album: a refused album wrote: $(ls "$work/made")"
fi

if [ "$part" = outputs ]; then
  # --- A video never replaces an input of its run (a track, a playlist, the plug-in), with
  # --overwrite or without: one line, exit 2, the input as it was; nor does a typo remove or
  # make anything ---
  cp "$fix/clip.mp4" "$work/clip.mp4"
  cp "$build/bin/quadspin.dll" "$work/plugin.dll"
  echo song.wav >"$work/list.m3u"
  # name | run-vis words | the input that must stay as it was
  cases=()
  for o in "" --overwrite; do
    cases+=(
      "over-track$o|song.wav --video song.wav $o|song.wav"
      "over-video-track$o|clip.mp4 --video=clip.mp4 $o|clip.mp4"
      "over-playlist$o|list.m3u --video list.m3u $o|list.m3u"
      "over-plugin$o|song.wav --plugin plugin.dll --video plugin.dll $o|plugin.dll"
    )
  done
  for c in "${cases[@]}"; do
    IFS='|' read -r name words input <<<"$c"
    read -ra args <<<"$words"
    sum=$(md5sum <"$work/$input")
    DISPLAY="" run "$name" --limit 100 -- "${args[@]}"
    [ "$status" = 2 ] && [ "$(grep -ac 'error' "$work/$name.out")" = 1 ] ||
      fail "$name: exit $status, want 2 and one error line: $(tail -c 800 "$work/$name.out")"
    [ "$(md5sum <"$work/$input")" = "$sum" ] || fail "$name: $input was changed"
  done
  before=$(ls -a "$root/out")
  DISPLAY="" run typo --limit 100 -- --version
  [ "$status" = 2 ] || fail "typo: exit $status, want 2: $(tail -c 800 "$work/typo.out")"
  [ "$(ls -a "$root/out")" = "$before" ] || fail "typo: out/ changed: $(ls -a "$root/out")"
  [ -z "$(find "$work" -name '.*.tmp')" ] || fail "over-*: a temporary folder was left"

  # --- Started with its standard descriptors closed (as a daemon or `>&- 2>&-` starts it), a
  # run goes as with them open: 0 and a whole video ---
  # name | the descriptors closed | run-vis words | the video made
  cases=(
    "closed-video|>&- 2>&-|song.wav --video closed.mp4|closed.mp4"
    "closed-album|<&- >&- 2>&-|--video-dir closed-album song.wav|closed-album/song.mp4"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name closed words video <<<"$c"
    DISPLAY="" RUN_PROGRAM=bash run "$name" --limit 100 -- -c "\"\$0\" $words $closed" \
      "$root/tools/run-vis"
    [ "$status" = 0 ] || fail "$name: exit $status, want 0: $(tail -c 800 "$work/$name.out")"
    check_mp4 "$name" "$work/$video" 5
  done

  # --- The container the name says where H.264 and AAC fit it, one line where not ---
  # name | --video's file | ffprobe's format name and brand, or "refused"
  cases=(
    "as-mp4|out.mp4|mov,mp4,m4a,3gp,3g2,mj2/isom/"
    "as-mkv|out.mkv|matroska,webm/"
    "as-mov|out.MOV|mov,mp4,m4a,3gp,3g2,mj2/qt  /"
    "as-webm|out.webm|refused"
    "as-none|out|refused"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name file want <<<"$c"
    DISPLAY="" run "$name" --limit 100 -- song.wav --seconds 1 --video "$work/$name-$file"
    if [ "$want" = refused ]; then
      [ "$status" = 2 ] && [ "$(grep -ac 'error' "$work/$name.out")" = 1 ] &&
        [ ! -e "$work/$name-$file" ] ||
        fail "$name: exit $status, want 2, one line and no file: $(tail -c 800 "$work/$name.out")"
      continue
    fi
    [ "$status" = 0 ] || fail "$name: exit $status: $(tail -c 800 "$work/$name.out")"
    got=$(ffprobe -v error -show_entries format=format_name:format_tags=major_brand \
      -of default=nw=1:nk=1 "$work/$name-$file" | tr '\n' / || true)
    [ "$got" = "$want" ] || fail "$name: format $got, want $want"
    [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/$name-$file" |
      tr '\n' ' ')" = "h264 aac " ] || fail "$name: streams are not H.264 and AAC"
  done

  # --- --video - carries the stream alone on standard output, every message on stderr ---
  status=0
  DISPLAY="" timeout -k 5 100 "$root/tools/run-vis" "$work/song.wav" --seconds 1 --video - \
    2>"$work/stream.err" >"$work/stream.y4m" || status=$?
  [ "$status" = 0 ] || fail "stream: exit $status: $(head -c 300 "$work/stream.err")"
  ! grep -qa 'run-vis:\|vishost:' "$work/stream.y4m" || fail "stream: messages in the stream"
  ffprobe -v error "$work/stream.y4m" 2>"$work/probe.err" ||
    fail "stream: ffprobe cannot read it: $(head -c 300 "$work/stream.err") $(cat "$work/probe.err")"
  [ "$(head -c 9 "$work/stream.y4m")" = YUV4MPEG2 ] ||
    fail "stream: it starts with $(head -c 80 "$work/stream.y4m" | tr -cd '[:print:]')"

  # --- A reader of standard output that leaves (head, ffprobe once it has the header) ends
  # the writer as it ends cat or yes: silently, by SIGPIPE (141), with nothing of it left; a
  # listing is on standard output alone ---
  # name | program (tools/...) | reader | words
  for _ in $(seq 30000); do echo song.wav; done >"$work/many.m3u"  # more than a pipe holds
  for c in "reader-head|run-vis|head -c 1000|song.wav --video -" \
    "reader-probe|run-vis|ffprobe -v quiet -|song.wav --video -" \
    "reader-vishost|vishost|head -c 1000|song.wav --video - --frames 400" \
    "reader-list|run-vis|head -n 1|--list-tracks many.m3u" \
    "reader-list-vishost|vishost|head -n 1|--list-tracks many.m3u" \
    "reader-help|run-vis|true|--help"; do
    IFS='|' read -r name program reader words <<<"$c"
    read -ra args <<<"$words"
    read -ra take <<<"$reader"
    (set +e +o pipefail; cd "$work" && RUN_CHECK_MARK="$name.$$" DISPLAY="" timeout -k 5 100 \
      "$root/tools/$program" "${args[@]}" 2>"$work/$name.err" | "${take[@]}" >/dev/null
      echo "${PIPESTATUS[0]}" >"$work/$name.status")
    status=$(cat "$work/$name.status")
    [ "$status" = 141 ] && ! grep -qa $'error\\|Error\\|Traceback\\|ended:\\|\t' "$work/$name.err" ||
      fail "$name: exit $status, want 141 (SIGPIPE) and no line of it: $(head -c 600 "$work/$name.err")"
    left=$(leftovers "$name")
    [ -z "$left" ] || fail "$name: still running 20 s after the run: $left"
  done

  # --- A standard output that cannot be written (a full disk) ends --help with one line, 6 ---
  status=0
  "$root/tools/run-vis" --help >/dev/full 2>"$work/help-full.err" || status=$?
  [ "$status" = 6 ] && [ "$(wc -l <"$work/help-full.err")" = 1 ] &&
    grep -qa '^run-vis: error: ' "$work/help-full.err" ||
    fail "help-full: exit $status, want 6 and one line: $(head -c 600 "$work/help-full.err")"

  # --- Two plain runs at once, with no output named: both end 0, each with its own frames and
  # sheet, the one's not touching the other's ---
  DISPLAY="" run plain-a --limit 100 -- song.wav &
  first=$!
  DISPLAY="" run plain-b --limit 100 -- song.wav
  status_b=$status
  wait "$first"
  [ "$status_b" = 0 ] || fail "plain-b: exit $status_b: $(tail -c 1500 "$work/plain-b.out")"
  grep -qa '^pty_run: status 0 ' "$work/plain-a.out" || fail "plain-a: $(tail -c 1500 "$work/plain-a.out")"
  sheets=()
  for n in a b; do
    s=$(grep -ao 'vishost: wrote [^ ]*sheet.png' "$work/plain-$n.out" | sed 's/vishost: wrote //' || true)
    [ -s "$s" ] || { fail "plain-$n: no sheet written: $(tail -c 800 "$work/plain-$n.out")"; continue; }
    sheets+=("$s")
    rm -r -- "$(dirname -- "$s")"
  done
  [ "${#sheets[@]}" != 2 ] || [ "${sheets[0]}" != "${sheets[1]}" ] || fail "plain: both runs wrote ${sheets[0]}"

  # --- A write that fails (a full disk) ends an export at once (long before its hour of
  # playlist would), with one line and exit 6, and leaves nothing there ---
  mkdir -p "$work/full"
  if mount -t tmpfs -o size=5m tmpfs "$work/full" 2>/dev/null; then
    DISPLAY="" run full --limit 100 -- long.m3u --video "$work/full/video.mp4"
    [ "$status" = 6 ] && [ "$(grep -ac 'error' "$work/full.out")" = 1 ] ||
      fail "full: exit $status, want 6 and one error line: $(tail -c 800 "$work/full.out")"
    [ -z "$(ls -A "$work/full")" ] || fail "full: left $(ls -A "$work/full")"
    umount "$work/full"
  else
    echo "full: not checked: no tmpfs can be mounted here (it needs root)"
  fi
fi

if [ "$part" = words ]; then
  # --- The words in any order: the track is the track, --every and --video are run-vis's or
  # vishost's whichever side of it they stand, and the user's words win over run-vis's
  # defaults (5 s of track: 200 frames at 40 a second) ---
  # name | run-vis words | frames captured, or the video's length
  cases=(
    "every-first|--every 5 song.wav --sheet SHEET --capture FRAMES|40"
    "every-last|song.wav --every 5 --capture FRAMES --sheet SHEET|40"
    "every-twice|--every 50 --capture FRAMES song.wav --every 5 --sheet SHEET|40"
    "frames-given|song.wav --frames 20 --capture FRAMES --sheet SHEET|20"
    "video-first|--video VIDEO song.wav|5"
    "video-last|song.wav --video VIDEO|5"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name words want <<<"$c"
    sheet="$work/$name.png" frames="$work/$name-frames" video="$work/$name.mp4"
    words=${words//SHEET/$sheet}
    words=${words//FRAMES/$frames}
    words=${words//VIDEO/$video}
    read -ra args <<<"$words"
    DISPLAY="" run "$name" --limit 100 -- "${args[@]}"
    [ "$status" = 0 ] || fail "$name: exit $status: $(tail -c 1500 "$work/$name.out")"
    case "$words" in
    *--video*)
      check_mp4 "$name" "$video" "$want"
      grep -qa "run-vis: wrote $video" "$work/$name.out" || fail "$name: no 'wrote $video' line"
      ;;
    *)
      n=$(find "$frames" -name '*.png' 2>/dev/null | wc -l)
      [ "$n" = "$want" ] || fail "$name: $n frames captured, want $want"
      [ -s "$sheet" ] || fail "$name: no contact sheet"
      ;;
    esac
  done

  # --- A playlist as users' tools write them: a byte-order mark, CRLF line ends, backslashes,
  # a nested list and a track that is not there; its video's sound is what was played ---
  mkdir -p "$work/lists/sub"
  cp "$fix/demo.wav" "$work/lists/sub/first.wav"
  cp "$fix/demo.wav" "$work/lists/sub/second.wav"
  printf '#EXTM3U\r\nsecond.wav\r\n' >"$work/lists/sub/inner.m3u"
  printf '\xef\xbb\xbf#EXTM3U\r\n#EXTINF:5,First\r\nsub\\first.wav\r\nmissing.wav\r\nsub\\inner.m3u\r\n' \
    >"$work/lists/odd.m3u8"
  for seconds in "" 5; do
    name="playlist${seconds:+-seconds}"
    DISPLAY="" run "$name" --limit 100 -- "$work/lists/odd.m3u8" --video "$work/$name.mp4" \
      ${seconds:+--seconds "$seconds"}
    [ "$status" = 0 ] || fail "$name: exit $status: $(tail -c 1500 "$work/$name.out")"
    check_mp4 "$name" "$work/$name.mp4" "${seconds:-10}"
    grep -qa "missing.wav" "$work/$name.out" || fail "$name: no word about the missing track"
  done

  # --- Two exports at once both finish, each with its own correct file ---
  DISPLAY="" run both-a --limit 100 -- song.wav --video "$work/both-a.mp4" &
  first=$!
  sleep 1
  DISPLAY="" run both-b --limit 100 -- song.wav song.wav --video "$work/both-b.mp4"
  status_b=$status
  wait "$first"
  [ "$status_b" = 0 ] || fail "both-b: exit $status_b: $(tail -c 1500 "$work/both-b.out")"
  grep -qa '^pty_run: status 0 ' "$work/both-a.out" || fail "both-a: $(tail -c 1500 "$work/both-a.out")"
  check_mp4 both-a "$work/both-a.mp4" 5
  check_mp4 both-b "$work/both-b.mp4" 10

  # --- Names Linux allows and Windows cannot say: bytes that are no UTF-8 (also beside a
  # character Windows forbids) and a backslash of the name's own. Each plays, is listed back as
  # its own bytes, shows a byte that is no UTF-8 as \xHH, and an export over one that stands is
  # refused before it starts; a new file cannot be given such a name, which says so ---
  mkdir -p "$work/names"
  names=($'a\x9bb.wav' $'a\x1b\x9bb.wav' $'a?\xffb.wav' 'back\slash.wav')
  for n in "${names[@]}"; do cp "$fix/demo.wav" "$work/names/$n"; done
  echo "my video" >"$work/names/"$'v?\x9b.mp4'
  status=0
  (cd "$work/names" && DISPLAY="" timeout -k 5 100 "$root/tools/vishost" --list-tracks \
    --encoded-paths "${names[@]}" >"$work/names.list" 2>"$work/names.err") || status=$?
  want=$'1\t5.000\ta%9Bb.wav\n2\t5.000\ta%1B%9Bb.wav\n3\t5.000\ta?%FFb.wav\n4\t5.000\tback\\slash.wav'
  [ "$status" = 0 ] && [ "$(cat "$work/names.list")" = "$want" ] ||
    fail "names: exit $status, listed $(cat -v "$work/names.list") $(cat "$work/names.err")"
  status=0
  (cd "$work/names" && DISPLAY="" timeout -k 5 100 "$root/tools/vishost" --mute --quiet \
    --frames 3 --fps 30 "${names[@]}" >"$work/names-play.out" 2>&1) || status=$?
  [ "$status" = 0 ] && ! grep -qa error "$work/names-play.out" ||
    fail "names, played: exit $status: $(cat -v "$work/names-play.out")"
  # name | vishost words | exit status | the one line's text
  cases=(
    "gone-byte|--dry-run "$'gone\x9b.wav'"|3|cannot open gone\\x9b.wav: "
    "new-byte|--dry-run --record "$'new\x9b.wav'" song.wav|6|a file cannot be made under a name"
    "long-words|$(printf 'x%.0s' $(seq 35000))|2|too long for a Windows command line"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name words code text <<<"$c"
    read -ra args <<<"$words"
    status=0
    (cd "$work" && DISPLAY="" timeout -k 5 100 "$root/tools/vishost" "${args[@]}" \
      >"$work/$name.out" 2>&1) || status=$?
    [ "$status" = "$code" ] && [ "$(grep -ac error "$work/$name.out")" = 1 ] &&
      grep -qaF -- "$text" "$work/$name.out" ||
      fail "$name: exit $status, want $code and one line with '$text': $(cat -v "$work/$name.out" | head -c 600)"
  done
  DISPLAY="" run byte-video --limit 100 -- song.wav --video "$work/names/"$'v?\x9b.mp4'
  [ "$status" = 2 ] && [ "$(grep -ac 'error' "$work/byte-video.out")" = 1 ] &&
    grep -qa 'already stands there' "$work/byte-video.out" ||
    fail "byte-video: exit $status, want 2 and one line: $(tail -c 800 "$work/byte-video.out")"
  [ "$(cat "$work/names/"$'v?\x9b.mp4')" = "my video" ] || fail "byte-video: the file was changed"

  # --- Every --fps the option takes makes its video (at 500 and more ffmpeg once waited for
  # sound that vishost, waiting on the picture, never sent) ---
  for fps in 500 1000; do
    DISPLAY="" run "fps-$fps" --limit 100 -- song.wav --fps "$fps" --seconds 1 \
      --video "$work/fps-$fps.mp4"
    [ "$status" = 0 ] || fail "fps-$fps: exit $status: $(tail -c 800 "$work/fps-$fps.out")"
    check_mp4 "fps-$fps" "$work/fps-$fps.mp4" 1
  done

  # --- A run refused once the plug-in's window is known (--size below its smallest) writes
  # nothing: the recording it was to replace stays, and no video appears ---
  cp "$fix/demo.wav" "$work/keep.wav"
  sum=$(md5sum <"$work/keep.wav")
  DISPLAY="" run size-refused --limit 100 -- song.wav --video "$work/size-refused.mp4" \
    --size 64x64 --overwrite --record "$work/keep.wav"
  [ "$status" = 2 ] || fail "size-refused: exit $status, want 2: $(tail -c 800 "$work/size-refused.out")"
  [ "$(md5sum <"$work/keep.wav")" = "$sum" ] || fail "size-refused: keep.wav was replaced"
  [ ! -e "$work/size-refused.mp4" ] || fail "size-refused: a video was written"

  # --- --every without --capture would write no frame: one line, exit 2 ---
  DISPLAY="" run every-alone --limit 100 -- song.wav --every 5 --sheet "$work/every-alone.png"
  [ "$status" = 2 ] && [ "$(grep -ac 'error' "$work/every-alone.out")" = 1 ] &&
    grep -qa -- '--every is for --capture' "$work/every-alone.out" ||
    fail "every-alone: exit $status, want 2 and one line: $(tail -c 800 "$work/every-alone.out")"

  # --- Exit codes: vishost's, and an encoder that fails is an output failure with one line ---
  DISPLAY="" run bad-track --limit 100 -- "$work/missing.wav" --sheet "$work/bad.png" \
    --capture "$work/bad-frames"
  [ "$status" = 3 ] || fail "bad track: exit $status, want 3: $(cat "$work/bad-track.out")"
  DISPLAY="" run bad-track-video --limit 100 -- "$work/missing.wav" --video "$work/bad.mp4"
  [ "$status" = 3 ] || fail "bad track, video: exit $status, want 3: $(cat "$work/bad-track-video.out")"
  [ ! -e "$work/bad.mp4" ] || fail "bad track, video: a video was written"
  mkdir -p "$work/broken"
  printf '#!/bin/sh\necho "x264: something went wrong" >&2\nexit 1\n' >"$work/broken/ffmpeg"
  chmod +x "$work/broken/ffmpeg"
  PATH="$work/broken:$PATH" DISPLAY="" run encoder-fails --limit 100 -- song.wav --video "$work/broken.mp4"
  [ "$status" = 6 ] || fail "encoder fails: exit $status, want 6: $(cat "$work/encoder-fails.out")"
  errors=$(grep -ac 'error' "$work/encoder-fails.out" || true)
  grep -qa '^run-vis: error: ' "$work/encoder-fails.out" && [ "$errors" = 1 ] ||
    fail "encoder fails: want one 'run-vis: error:' line: $(cat "$work/encoder-fails.out")"
  [ ! -e "$work/broken.mp4" ] || fail "encoder fails: a video was written"
  DISPLAY="" run no-folder --limit 100 -- song.wav --video "$work/no/such/folder.mp4"
  [ "$status" = 6 ] && [ "$(grep -ac 'error' "$work/no-folder.out")" = 1 ] &&
    grep -qa '^run-vis: error: cannot write .*: there is no folder ' "$work/no-folder.out" ||
    fail "no folder: exit $status, want 6 and one line naming the folder: $(cat "$work/no-folder.out")"
  DISPLAY="" run usage --limit 100 -- --fps nonsense song.wav --capture "$work/usage-frames" \
    --sheet "$work/usage.png"
  [ "$status" = 2 ] || fail "usage: exit $status, want 2"

  # --- Modes that make no video keep to their own job beside --video, as vishost's do: a
  # listing lists, a dry run checks (0 and silent, or the real run's code), nothing written;
  # Config, whose About box no one could close on a private display, is refused there, not
  # waited on for ever ---
  # name | run-vis words (VIDEO: this case's) | exit | what its output holds, - for nothing
  cases=(
    "list-video|--list-tracks song.wav --video VIDEO|0|^1.*song.wav"
    "dry-video|--dry-run song.wav --video VIDEO|0|-"
    "dry-video-input|--dry-run song.wav --video song.wav|2|an output never replaces an input"
    "config-video|--config --video VIDEO|2|About box for a person to close"
    "config-headless|--config song.wav|2|no display answers here"
    "config-live|--config --live|2|no display answers here"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name words code says <<<"$c"
    read -ra args <<<"${words//VIDEO/$work/$name.mp4}"
    DISPLAY="" run "$name" --limit 100 -- "${args[@]}"
    said=$(grep -av '^pty_run: ' "$work/$name.out" || true)
    [ "$status" = "$code" ] && if [ "$says" = - ]; then [ -z "$said" ]; else
      [ "$(wc -l <<<"$said")" = 1 ] && grep -qa -- "$says" <<<"$said"; fi ||
      fail "$name: exit $status, want $code and ${says/#-/nothing}: $(tail -c 800 "$work/$name.out")"
    [ ! -e "$work/$name.mp4" ] || fail "$name: a video was written"
  done
fi

if [ "$failures" -gt 0 ]; then
  echo "run-vis checks ($part): $failures failed"
  exit 1
fi
echo "run-vis checks ($part) passed"
