#!/usr/bin/env bash
# Catches a run that skips its build where a source, a folder of them, the build's files or the
# set-up script changed since its last build, or where the stamp, the configured build or a
# target is missing; and one that builds again when nothing changed. On a project of the
# check's own, laid out as this one.
#   check_build_stamp.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
work="$2/build-stamp-check"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A project whose every file is half a minute older than the stamp of its last build.
fresh() {
  rm -rf "$work"
  mkdir -p "$work"/{src/render,host/audio,res,cmake,tools,build/bin}
  touch "$work"/src/render/frame.cpp "$work"/host/audio/stream.cpp "$work"/res/icon.ico \
    "$work"/cmake/toolchain.cmake "$work"/CMakeLists.txt "$work"/tools/setup \
    "$work"/build/CMakeCache.txt "$work"/build/bin/quadspin.dll "$work"/build/bin/vishost.exe
  find "$work" -exec touch -d '1 minute ago' {} +
  touch -d '30 seconds ago' "$work/build/.built-quadspin-vishost"
}

root=$work
. "$source_dir/tools/common.sh"

# name | what changes | whether the last build still stands
cases=(
  "nothing changed|:|current"
  "a source edited|touch $work/src/render/frame.cpp|stale"
  "a source added|touch $work/host/audio/new.cpp|stale"
  "a source removed|rm $work/host/audio/stream.cpp|stale"
  "a resource edited|touch $work/res/icon.ico|stale"
  "the toolchain edited|touch $work/cmake/toolchain.cmake|stale"
  "the build's files edited|touch $work/CMakeLists.txt|stale"
  "the set-up script edited|touch $work/tools/setup|stale"
  "a target gone|rm $work/build/bin/vishost.exe|stale"
  "the build not configured|rm $work/build/CMakeCache.txt|stale"
  "no stamp|rm $work/build/.built-quadspin-vishost|stale"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name change want <<<"$c"
  fresh
  $change
  got=stale
  if build_is_current "$work/build/.built-quadspin-vishost" quadspin vishost; then got=current; fi
  [ "$got" = "$want" ] || fail "$name: the build is taken as $got, not $want"
done
rm -rf "$work"
[ "$failures" = 0 ] || exit 1
echo "build stamp: ${#cases[@]} cases pass"
