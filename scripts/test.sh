#!/bin/sh
# The whole test suite: installs what is missing, builds, runs every test;
# then the same unit and integration tests in a sanitizer tree (build-asan;
# SANITIZER_TESTS=0 leaves it out), then each fuzz target briefly
# (FUZZ_SECONDS each, default 15; 0 skips).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh"
(cd "${BUILD_DIR:-$top/build}" && ctest --output-on-failure -j "$(nproc)")

# AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer: any
# report fails the test that caused it. The end-to-end and browser tests
# (through lighttpd) stay in the release tree: the web server runs the program
# outside ctest, where a report would go to its error log unseen.
asan=${ASAN_BUILD_DIR:-$top/build-asan}
if [ "${SANITIZER_TESTS:-1}" = 1 ]; then
cmake -S "$top" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON >/dev/null
cmake --build "$asan" -j "$(nproc)"
(cd "$asan" &&
  ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$(nproc)" -E 'e2e|^browser_demo$')
fi

seconds=${FUZZ_SECONDS:-15}
[ "$seconds" -gt 0 ] || exit 0
targets=$(sed -n 's/^set(QUORVEL_FUZZ_TARGETS \(.*\))$/\1/p' "$top/fuzz/CMakeLists.txt")
passed=0 failed=0
for t in $targets; do
  if "$top/scripts/fuzz.sh" "$t" "$seconds"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
