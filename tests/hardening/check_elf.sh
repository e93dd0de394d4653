#!/bin/sh
# Reads a built program's ELF headers and code for the hardening the build
# asks for, and fails on any that is missing:
#   PIE    an ELF of type DYN whose dynamic section's FLAGS_1 says PIE (a
#          shared library is DYN too, but without that flag);
#   RELRO  a PT_GNU_RELRO segment, and relocations bound at start (BIND_NOW),
#          so the whole segment is read-only once the program runs;
#   canary functions of the program's own namespaces that call
#          __stack_chk_fail. A static program carries glibc's copy of that
#          function whatever the program was compiled with, so its presence
#          in the symbol table proves nothing; the calls from our own code do.
#   check_elf.sh PROGRAM NAMESPACE...   (the program's C++ namespaces)
set -eu
[ $# -ge 2 ] || { echo "usage: $0 PROGRAM NAMESPACE..." >&2; exit 2; }
program=$1
shift
for tool in readelf objdump; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool missing (binutils; scripts/setup.sh)"; exit 1; }
done
export LC_ALL=C
failed=0
check() {  # check NAME CONDITION-RESULT DETAIL
  if [ "$2" = yes ]; then echo "ok    $1: $3"; else echo "FAIL  $1: $3"; failed=$((failed + 1)); fi
}
yes_if() { if "$@"; then echo yes; else echo no; fi; }

type=$(readelf -hW "$program" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
dynamic=$(readelf -dW "$program")
flags1=$(printf '%s\n' "$dynamic" | sed -n 's/.*(FLAGS_1) *Flags: *//p')
check PIE "$(yes_if test "$type" = DYN -a -n "$(printf '%s\n' "$flags1" | grep -w PIE)")" \
  "type $type, FLAGS_1 '${flags1:-none}'"

relro=$(readelf -lW "$program" | grep -c GNU_RELRO || true)
bind_now=$(printf '%s\n' "$dynamic" | grep -cE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' || true)
check RELRO "$(yes_if test "$relro" -gt 0 -a "$bind_now" -gt 0)" \
  "$relro PT_GNU_RELRO segment(s), BIND_NOW $([ "$bind_now" -gt 0 ] && echo set || echo missing)"

# Mangled names of the program's functions start with _ZN (or _ZNK for a
# const member) and the length-prefixed namespace: _ZN5frame...
prefixes=""
for ns in "$@"; do prefixes="$prefixes${prefixes:+|}${#ns}$ns"; done
canaries=$(objdump -d --no-show-raw-insn "$program" | awk -v own="^_ZNK?($prefixes)" '
  /^[0-9a-f]+ <.*>:$/ { name = $2; gsub(/[<>:]/, "", name); mine = name ~ own
                        if (mine) total++; next }
  mine && /call.*<__stack_chk_fail(@plt)?>/ { if (!(name in seen)) { seen[name] = 1; guarded++ } }
  END { printf "%d %d\n", guarded, total }')
guarded=${canaries% *}
total=${canaries#* }
check canary "$(yes_if test "$guarded" -gt 0)" \
  "$guarded of the program's $total functions check a stack canary"

[ "$failed" -eq 0 ]
