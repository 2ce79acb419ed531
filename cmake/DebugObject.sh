#!/usr/bin/env bash
# DebugObject.sh OBJDUMP SHIPPED-OBJECT OUTPUT -- COMPILE-COMMAND...
#
# The object file of an image's debug twin. The twin must carry exactly the shipped code. clang
# 14 keeps a jump-table address it would otherwise drop (the ADR before a TBB) when a debug
# value still refers to the register the ADR takes over: the "value at entry" location of a
# parameter that lived there (MMCNotifyState's State). Those entry-value locations come with the
# debugger tuning; the SCE tuning has none, so its full debug information leaves the code as
# shipped. This still checks, instruction for instruction, and falls back to line tables only,
# then to the shipped object itself (that source then has no DWARF), should a compiler differ.
# COMPILE-COMMAND is the compiler and its arguments without -o and without debug flags.
set -euo pipefail
objdump="$1" shipped="$2" out="$3"
shift 4

code() {
  # Disassembly with encodings and relocations; the first lines name the file.
  "$objdump" -d -r "$1" | tail -n +4
}

reference="$(code "$shipped")"
for flags in "-gdwarf-4 -g -Xclang -debugger-tuning=sce" "-gdwarf-4 -gline-tables-only"; do
  # shellcheck disable=SC2086
  "$@" $flags -fdebug-compilation-dir=. -o "$out.tmp"
  if [ "$(code "$out.tmp")" = "$reference" ]; then
    mv "$out.tmp" "$out"
    exit 0
  fi
  echo "note: $(basename "$shipped"): '$flags' changes the code; trying less debug information" >&2
done
rm -f "$out.tmp"
cp "$shipped" "$out"
