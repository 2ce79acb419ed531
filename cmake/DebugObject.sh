#!/usr/bin/env bash
# DebugObject.sh OBJDUMP SHIPPED-OBJECT OUTPUT -- COMPILE-COMMAND...
#
# The object file of an image's debug twin. The twin must carry exactly the shipped code, and
# clang 14 does not always keep that promise under -g (a dead jump-table address survives in a
# switch when a debug value refers to it). So: compile with full debug information and keep it
# if the code is the shipped object's, instruction for instruction; else line tables only, on
# the same condition; else the shipped object itself (that source then has no DWARF).
# COMPILE-COMMAND is the compiler and its arguments without -o and without debug flags.
set -euo pipefail
objdump="$1" shipped="$2" out="$3"
shift 4

code() {
  # Disassembly with encodings and relocations; the first lines name the file.
  "$objdump" -d -r "$1" | tail -n +4
}

reference="$(code "$shipped")"
for flags in "-gdwarf-4 -g" "-gdwarf-4 -gline-tables-only"; do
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
