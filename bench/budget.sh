#!/bin/sh
# bench/budget.sh: the budget table (tests/budget/budget_test.cc) at larger
# bodies, for the figures in docs/reliability.md. Runs the table once per
# size with QUORVEL_BUDGET_MIB and prints, per entry point and shape, the
# answer's status, the program's CPU time (user + system, from wait4) and
# its peak resident memory (ru_maxrss), each size's ratio to the ordinary
# body of the same entry point beside it. A row past the table's margins is
# marked "over" (the test's own verdict, which the run does not stop for).
#
# Environment: BUDGET_BUILD_DIR (default build: a release tree, configured
# when missing), BUDGET_SIZES (MiB, default "8 64"), BUDGET_FILTER (a
# gtest filter, default all entry points).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUDGET_BUILD_DIR:-$top/build}
sizes=${BUDGET_SIZES:-8 64}
filter=${BUDGET_FILTER:-*}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 2 --target quorvel.cgi budget_test >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-budget.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $machine, $(uname -sr)"
echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg)"
reports=""
for mib in $sizes; do
  started=$(date +%s)
  QUORVEL_BUDGET_MIB=$mib "$build/tests/budget/budget_test" --gtest_filter="$filter" \
    --gtest_output="xml:$work/$mib.xml" >"$work/$mib.log" 2>&1 || true
  echo "   $mib MiB: $(grep -c '^\[       OK' "$work/$mib.log" || true) entry points within" \
    "the margins, $(grep -c '^\[  FAILED  \] EntryPoints' "$work/$mib.log" || true) over" \
    "($(($(date +%s) - started)) s)"
  sed -n 's/^\[  FAILED  \] EntryPoints\/Budget\.[A-Za-z]*\/\([A-Za-z]*\).*/     over: \1/p' \
    "$work/$mib.log" | sort -u
  reports="$reports $mib:$work/$mib.xml:$work/$mib.log"
done
echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# One markdown row per shape: status, CPU s (x ordinary), peak MiB (x the
# body) per size.
python3 - $reports <<'PY'
import re
import sys
import xml.etree.ElementTree as ET

sizes = []      # (mib, {(entry, shape): (status, cpu, kib)}, set of shapes over)
order = []      # (entry, shape) in the table's order
for arg in sys.argv[1:]:
    mib, xml_path, log_path = arg.split(":", 2)
    figures = {}
    for case in ET.parse(xml_path).getroot().iter("testcase"):
        entry = case.get("name").split("/")[-1]
        for prop in case.iter("property"):
            status, cpu, _, kib = [p.strip() for p in prop.get("value").split(",")]
            key = (entry, prop.get("name"))
            figures[key] = (status, float(cpu.split()[0]), int(kib.split()[0]))
            if key not in order:
                order.append(key)
    # The failure messages name the shape in the trace line that follows.
    over = set()
    entry = None
    for line in open(log_path, errors="replace"):
        m = re.match(r"\[ RUN      \] EntryPoints/Budget\.\w+/(\w+)", line)
        if m:
            entry = m.group(1)
        m = re.match(r".*budget_test\.cc:\d+: (.+)$", line)
        if m and entry and "Failure" not in m.group(1):
            over.add((entry, m.group(1).strip()))
    sizes.append((int(mib), figures, over))

head = "| Entry point | Shape |"
rule = "|---|---|"
for mib, _, _ in sizes:
    head += f" {mib} MiB: status, CPU s (x ordinary), peak MiB (x body) |"
    rule += "---|"
print(head)
print(rule)
for entry, shape in order:
    row = f"| {entry} | {shape} |"
    for mib, figures, over in sizes:
        if (entry, shape) not in figures:
            row += " |"
            continue
        status, cpu, kib = figures[(entry, shape)]
        base = figures.get((entry, "ordinary"), (None, cpu, kib))[1]
        body_mib = 0.1171875 if entry == "LongQueryString" else mib
        mark = " **over**" if (entry, shape) in over else ""
        row += (f" {status}, {cpu:.3f} s ({cpu / max(base, 1e-3):.1f}),"
                f" {kib / 1024:.1f} ({kib / 1024 / body_mib:.1f}){mark} |")
    print(row)
PY
