#!/usr/bin/env bash
# Catches a fresh-machine check that, on a machine that cannot make its root (no root rights, no
# namespaces), passes, goes on, or says more than its one line, instead of exit code 7: CI would
# then pass without having run the README's commands. With stand-ins for id and unshare.
#   check_fresh_machine_refuses.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
work="$2/fresh-machine-refusals"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# name | stand-in | what it does | the line's words
cases=(
  "no root rights|id|echo 1000|it needs root rights"
  "no namespaces|unshare|echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1|no mount and process namespaces here (unshare: Operation not permitted)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name standin does want <<<"$c"
  rm -rf "$work"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\n%s\n' "$does" >"$work/bin/$standin"
  chmod +x "$work/bin/$standin"
  status=0
  PATH="$work/bin:$PATH" timeout -k 5 30 "$source_dir/tools/check-fresh-machine" \
    </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 7 ] || fail "$name: exit $status, want 7"
  [ ! -s "$work/out" ] || fail "$name: printed on stdout: $(head -c 300 "$work/out")"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "$name: not one line on stderr: $(head -c 600 "$work/err")"
  grep -qF "check-fresh-machine: this machine cannot make a fresh root: $want" "$work/err" ||
    fail "$name: its line does not say why: $(head -c 300 "$work/err")"
done
rm -rf "$work"
[ "$failures" = 0 ] || exit 1
echo "fresh-machine refusals: ${#cases[@]} cases pass"
