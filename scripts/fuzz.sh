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
# Slowness and bloat are faults like a crash: each input gets 5 s
# (-timeout), the process 256 MB resident (-rss_limit_mb, which is also the
# largest single allocation allowed), and inputs may grow to 1 MiB
# (-max_len), so work that grows with the square of the input shows: on a
# megabyte it runs for minutes, where the parsers' linear work takes 0.1 to
# 2 s under the sanitizers (a megabyte of one-letter lines, the heaviest
# shape, 5 to 7 s on a loaded machine). A DNS message is at most 64 KiB.
# AddressSanitizer's quarantine of freed memory is cut from 256 MB to 32 MB,
# or it alone would pass the limit; the targets themselves peak at 100 to
# 150 MB.
max_len() { case $1 in dns) echo 65536 ;; *) echo 1048576 ;; esac; }
export ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
status=0
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  log="$build/artifacts/$t/last-run.log"
  if "$build/fuzz/${t}_fuzz" -max_total_time="$2" -timeout=5 -rss_limit_mb=256 \
      -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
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
