# Sourced by the shell scripts of set-up, tests, benchmarks and pictures: the project's folders,
# the build, Wine paths and the user's display. The rules themselves are the supervisor's
# (tools/runvis/): these functions call them.
#   needs: root (the project folder); gives: build, out, configure, build_targets,
#   build_quietly, winpath, start_wine_env, display_answers
# A script that sources this with no root (bash -c '. tools/common.sh; ...') gets this project's.
tools_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${root:-$(dirname "$tools_dir")}
build="$root/build"
out="$root/out"

# Installs what is missing (Python among it), then configures the build (runvis/build.py's rule).
configure() { "$root/tools/setup" && python3 -S "$tools_dir/runvis/build.py" "$root" configure; }

# configure, then build the given targets (none: everything).
build_targets() {
  configure
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$build" -j"$(nproc)" "${targets[@]}"
}

# Builds the TARGETs where they do not stand (runvis/build.py's stamp), quietly.
build_quietly() { python3 -S "$tools_dir/runvis/build.py" "$root" quietly "$@"; }

# True when DISPLAY names an X display that answers (runvis/wine.py's rule).
display_answers() {
  python3 -S -c 'import os, sys; sys.path.insert(0, sys.argv[1]); from runvis import wine
sys.exit(0 if wine.display_answers(os.environ.get("DISPLAY")) else 1)' "$tools_dir"
}

# A Linux path as Wine's Z: drive names it.
winpath() { echo "Z:${1//\//\\}"; }

# Starts the Wine environment in DIR, stopping it again when the calling script exits.
start_wine_env() {
  wine_env_dir=$1
  trap '"$root/tools/wine-env" stop "$wine_env_dir"' EXIT
  "$root/tools/wine-env" start "$wine_env_dir"
}
