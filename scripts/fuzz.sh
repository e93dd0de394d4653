#!/bin/sh
# Runs one libFuzzer target (fuzz/<TARGET>_fuzz.cc) for SECONDS, from the
# seed corpus fuzz/corpus/<TARGET>/. New inputs go to build-fuzz/corpus/,
# a crashing input to build-fuzz/artifacts/ (keep it in the seed corpus
# once the fault is fixed, with a test named after the fault).
#   scripts/fuzz.sh TARGET SECONDS     e.g. scripts/fuzz.sh dns 600
#   scripts/fuzz.sh all SECONDS        every target in turn
set -eu
[ $# -eq 2 ] || { echo "usage: $0 TARGET|all SECONDS" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
targets=$1
[ "$targets" = all ] && targets=$(sed -n 's/^set(QUORVEL_FUZZ_TARGETS \(.*\))$/\1/p' "$top/fuzz/CMakeLists.txt")
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_FUZZ=ON -DBUILD_TESTS=OFF -DBUILD_TOOLS=OFF >/dev/null
fi
for t in $targets; do
  cmake --build "$build" -j "$(nproc)" --target "${t}_fuzz" >/dev/null
done
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
status=0
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  log="$build/artifacts/$t/last-run.log"
  if "$build/fuzz/${t}_fuzz" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "$build/corpus/$t" "$top/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ${runs:-?} executions in $2 s, no fault"
  else
    echo "fuzz $t: FAULT (see $log)"
    grep -E "ERROR|runtime error|SUMMARY" "$log" | head -5
    status=1
  fi
done
exit $status
