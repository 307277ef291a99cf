#!/usr/bin/env bash
# Catches a run-vis that starts or probes what the set-up installs (Xvfb, Wine, ffmpeg, the
# build's tools) before the set-up has finished, as on a fresh machine where none of it is there
# yet; and one that runs the set-up, or leaves its Wine environment unstarted, where the last
# build still stands. On a copy of the project's tools/ whose set-up is a stand-in, with
# stand-ins for those programs first on PATH; each records its start, the set-up its end too.
#   check_first_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
work="$2/first-run-check"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

standins=(Xvfb xauth xdpyinfo xprop wine wineserver wineboot ffmpeg ffprobe cmake
  i686-w64-mingw32-g++ pulseaudio pactl oggenc flac lame clang-format)

# A project of its own: the tools as they are, a set-up that takes a moment, the stand-ins.
fresh() {
  rm -rf "$work"
  mkdir -p "$work/bin"
  cp -a "$source_dir/tools" "$work/tools"
  cat >"$work/tools/setup" <<'EOF'
#!/usr/bin/env bash
echo "setup start" >>"$RECORD"
sleep 0.5
echo "setup end" >>"$RECORD"
EOF
  cat >"$work/bin/standin" <<'EOF'
#!/usr/bin/env bash
echo "${0##*/}" >>"$RECORD"
# The build's tool succeeds, so that the run goes on to start its Wine; the rest fail at once.
[ "${0##*/}" = cmake ]
EOF
  chmod +x "$work/tools/setup" "$work/bin/standin"
  for s in "${standins[@]}"; do ln -s standin "$work/bin/$s"; done
  : >"$work/record"
}

# A build that still stands: configured, both targets there, its stamp newer than every file.
built() {
  mkdir -p "$work/build/bin"
  touch "$work/build/CMakeCache.txt" "$work/build/bin/quadspin.dll" "$work/build/bin/vishost.exe"
  find "$work" -exec touch -h -d '1 minute ago' {} +
  touch -d '30 seconds ago' "$work/build/.built-quadspin-vishost"
}

# The run: it fails once the stand-ins do, soon after its start; bounded all the same.
run() {
  (cd "$work" && env -u DISPLAY -u WINE_ENV_RUN -u VISHOST_BUILT -u WINE_ENV_DISPLAY \
    RECORD="$work/record" PATH="$work/bin:$PATH" timeout -k 5 60 tools/run-vis "$@" \
    </dev/null >"$work/output" 2>&1) || true
}

# What the record shows: the set-up's lines, and which stand-ins started before its end.
check() { # check NAME WANT: WANT is "setup first" (a fresh machine) or "no setup"
  local name=$1 want=$2 before=() after=() ended="" line had=$failures
  while IFS= read -r line; do
    case $line in
    "setup start") ;;
    "setup end") ended=1 ;;
    *) if [ -n "$ended" ]; then after+=("$line"); else before+=("$line"); fi ;;
    esac
  done <"$work/record"
  if [ "$want" = "setup first" ]; then
    head -n 1 "$work/record" | grep -qx "setup start" || fail "$name: the set-up did not run first"
    [ -n "$ended" ] || fail "$name: the set-up did not finish"
    [ ${#before[@]} = 0 ] || fail "$name: started before the set-up had finished: ${before[*]}"
  else
    ! grep -q "^setup" "$work/record" || fail "$name: the set-up ran, though the build stands"
    ! grep -qx cmake "$work/record" || fail "$name: the build ran, though it stands"
    after+=("${before[@]}")
  fi
  # The stand-ins are reached at all: the run went on to start its Wine environment.
  printf '%s\n' "${after[@]}" | grep -qx Xvfb ||
    fail "$name: its Wine environment's Xvfb never started (record: $(tr '\n' ' ' <"$work/record"))"
  if [ "$failures" != "$had" ]; then
    echo "--- $name: run-vis said:" >&2
    cat "$work/output" >&2
  fi
}

# name | how the project stands | run-vis's words | what the record must show
cases=(
  "a fresh machine|:||setup first"
  "the build stands|built||no setup"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name state words want <<<"$c"
  fresh
  $state
  # shellcheck disable=SC2086
  run $words
  check "$name" "$want"
done
rm -rf "$work"
[ "$failures" = 0 ] || exit 1
echo "first run: ${#cases[@]} cases pass"
