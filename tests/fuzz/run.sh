#!/usr/bin/env bash
# One bounded fuzz run: run.sh FUZZER HARNESS MODE SECONDS OUTDIR
#   MODE search: searches for SECONDS from the harness's seed corpus;
#   MODE replay: runs each seed once.
# Seeds named in known_bad.txt are left out.  Inputs found go to
# OUTDIR/corpus; a crash leaves its input in OUTDIR/ (crash-*, leak-*,
# timeout-*), and the run fails.
set -euo pipefail
fuzzer=$1 harness=$2 mode=$3 seconds=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$harness

rm -rf "$out"
mkdir -p "$out/corpus"
for f in "$seeds"/*; do
  [ -f "$f" ] || continue
  name=$harness/$(basename "$f")
  if grep -qx -- "$name" <(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' "$here/known_bad.txt"); then
    echo "left out (known bad): $name"
    continue
  fi
  cp "$f" "$out/corpus/"
done
[ -n "$(ls -A "$out/corpus")" ] || { echo "no seeds for $harness"; exit 1; }

# Leaks are findings here; a slow input is one past 10 s.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
opts=(-artifact_prefix="$out/" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
[ -f "$here/$harness.dict" ] && opts+=(-dict="$here/$harness.dict")
if [ -f "$here/$harness.options" ]; then
  read -r -a extra < "$here/$harness.options" || true
  opts+=("${extra[@]}")
fi

if [ "$mode" = replay ]; then
  exec "$fuzzer" "${opts[@]}" -runs=0 "$out/corpus"
fi
exec "$fuzzer" "${opts[@]}" -max_total_time="$seconds" "$out/corpus"
