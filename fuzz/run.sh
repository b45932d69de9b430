#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each: run.sh <build dir> <seconds> <target>...
# New corpus entries go to <build dir>/corpus/<target> (the repository's seeds
# are only read); crashes are written to <build dir>/artifacts/ and fail the run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="$2"
shift 2
mkdir -p "$build/artifacts"
# The LeakSanitizer check at exit must stay quiet for the OpenGL-free targets too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
total_start=$(date +%s)
summary=""
for target in "$@"; do
  seeds="$here/corpus/$target"
  work="$build/corpus/$target"
  mkdir -p "$work"
  dict=()
  [ -f "$here/$target.dict" ] && dict=(-dict="$here/$target.dict")
  log="$build/$target.log"
  start=$(date +%s)
  status=0
  "$build/$target" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  elapsed=$(( $(date +%s) - start ))
  summary+="$(printf '%-20s %10s runs  %4d s' "$target" "${runs:-?}" "$elapsed")"$'\n'
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    printf '%s' "$summary"
    echo "fuzz target $target failed (status $status); reproducer in $build/artifacts/" >&2
    exit "$status"
  fi
done
printf '%s' "$summary"
echo "fuzzing took $(( $(date +%s) - total_start )) s"
