# Sourced by the tools/ commands: the project's folders, set-up and build, Wine paths, the
# user's display and waiting for a child through signals.
#   needs: root (the project folder); gives: build, out, configure, build_targets,
#   build_is_current, build_stamp, build_stands, build_quietly, winpath, start_wine_env,
#   display_answers, vishost_wine_env, wait_for
build="$root/build"
out="$root/out"

# Installs what is missing and configures the build; CI's build turns warnings into errors.
configure() {
  "$root/tools/setup"
  local werror=OFF
  if [ -n "${CI:-}" ]; then werror=ON; fi
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw32.cmake" \
    -DQUADSPIN_WERROR="$werror" >/dev/null
}

# configure, then build the given targets (none: everything).
build_targets() {
  configure
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build" -j"$(nproc)" "${targets[@]}"
}

# True when the last build of these targets through build_quietly (its stamp, STAMP) is as new
# as the plug-in's and the host's sources, the build's files and the set-up script: nothing
# under them newer than the stamp (folders count, so that a file added, removed or renamed is
# seen), and the targets' files there.
build_is_current() { # build_is_current STAMP TARGET...
  local stamp=$1 t
  shift
  [ -f "$stamp" ] && [ -f "$build/CMakeCache.txt" ] || return 1
  for t in "$@"; do [ -f "$build/bin/$t.exe" ] || [ -f "$build/bin/$t.dll" ] || return 1; done
  [ -z "$(find "$root/src" "$root/host" "$root/res" "$root/cmake" "$root/CMakeLists.txt" \
    "$root/tools/setup" -newer "$stamp" -print -quit 2>/dev/null)" ]
}

# The stamp build_quietly keeps for the build of these targets.
build_stamp() {
  local stamp="$build/.built" t
  for t in "$@"; do stamp+="-$t"; done
  echo "$stamp"
}

# True when build_quietly of these targets has nothing to do: neither the set-up nor the build
# would run (a look at files alone, which uses nothing the set-up installs).
build_stands() {
  [ -n "${VISHOST_BUILT:-}" ] || build_is_current "$(build_stamp "$@")" "$@"
}

# build_targets, its output shown only when it fails; one build at a time in the build folder
# (two runs started at once would otherwise build the same files side by side). Where nothing
# changed since its last build, neither the set-up nor the build is run.
build_quietly() {
  # An album's exports run after the album's own build.
  if [ -n "${VISHOST_BUILT:-}" ]; then return 0; fi
  local stamp t
  stamp=$(build_stamp "$@")
  if build_is_current "$stamp" "$@"; then return 0; fi
  mkdir -p "$build"
  local log
  log=$(mktemp)
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  # A configured build folder reconfigures itself where the project's files changed. The
  # stamp's time is a second before the build's start, so that a file changed while it builds
  # is built next time, also one changed within the file system's clock tick of the start.
  if ! (flock 7 && touch -d '1 second ago' "$stamp.new" && if [ -f "$build/CMakeCache.txt" ]; then
    "$root/tools/setup" && cmake --build "$build" -j"$(nproc)" "${targets[@]}"
  else build_targets "$@"; fi && mv -f "$stamp.new" "$stamp") 7>"$build/.build.lock" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# True when DISPLAY names an X display that answers.
display_answers() { [ -n "${DISPLAY:-}" ] && timeout 5 xdpyinfo >/dev/null 2>&1; }

# The Wine environment vishost runs in, as tools/vishost and run-vis's environment choose it: its
# folder in env; on DISPLAY when it answers (WINE_ENV_DISPLAY), else on a private Xvfb.
vishost_wine_env() {
  unset WINE_ENV_DISPLAY WINE_ENV_UNMANAGED
  env="$build/wine-private"
  if display_answers; then
    export WINE_ENV_DISPLAY=$DISPLAY
    # A display with a window manager gets windows it manages; one without, as Xvfb, gets the
    # private Xvfb's kind of prefix, where Wine does not wait for a manager that never answers.
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      env="$build/wine-desktop"
    else
      export WINE_ENV_UNMANAGED=1
    fi
  fi
}

# A Linux path as Wine's Z: drive names it.
winpath() { echo "Z:${1//\//\\}"; }

# Starts the Wine environment in DIR, stopping it again when the calling script exits.
start_wine_env() {
  wine_env_dir=$1
  trap '"$root/tools/wine-env" stop "$wine_env_dir"' EXIT
  "$root/tools/wine-env" start "$wine_env_dir"
}

# Waits for the child PID and returns its status, through the traps that interrupt a wait (a
# trap that means to interrupt sets wait_interrupted=1).
wait_for() {
  local status=0 s seen=""
  while :; do
    wait_interrupted=0
    s=0
    wait "$1" 2>/dev/null || s=$?
    # 127: the status was taken by the wait before, which a trap's signal ended at that moment.
    if [ "$s" = 127 ] && [ -n "$seen" ] && [ "$wait_interrupted" = 0 ]; then break; fi
    status=$s
    seen=1
    if [ "$wait_interrupted" = 0 ] || [ "$s" -le 128 ]; then break; fi
  done
  return "$status"
}
