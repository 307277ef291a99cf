# Sourced by the tools/ commands: the project's folders, set-up and build, and Wine paths.
#   needs: root (the project folder); gives: build, out, configure, build_targets, winpath,
#   start_wine_env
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

# A Linux path as Wine's Z: drive names it.
winpath() { echo "Z:${1//\//\\}"; }

# Starts the Wine environment in DIR, stopping it again when the calling script exits.
start_wine_env() {
  wine_env_dir=$1
  trap '"$root/tools/wine-env" stop "$wine_env_dir"' EXIT
  "$root/tools/wine-env" start "$wine_env_dir"
}
