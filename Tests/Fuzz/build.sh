#!/usr/bin/env bash
# Builds every fuzz target into an output folder, as a continuous-fuzzing service that runs
# libFuzzer targets expects: $OUT/fuzz_NAME (one binary a target), $OUT/fuzz_NAME_seed_corpus.zip
# (the seeds of Tests/Fuzz/Corpus/NAME), and $OUT/board-images/ (the images the protocol
# targets boot, found beside the binaries at run time).
#
#   Tests/Fuzz/build.sh [OUT]        (OUT defaults to $OUT, then build-fuzz/out)
#
# The compilers are clang 14 (CXX and CC may name others); the sanitizers are ASan and UBSan
# with libFuzzer, from the project's own CMake option. The service's own flags (CFLAGS,
# CXXFLAGS) are passed on, so a coverage or another sanitizer setting reaches every object.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT_DIR="$(realpath -m "${1:-${OUT:-$ROOT/build-fuzz/out}}")"
WORK="$(realpath -m "${WORK:-$ROOT/build-fuzz-service}")"
CXX="${CXX:-clang++-14}"
CC="${CC:-clang-14}"
JOBS="${X_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# The ARM images first (the target compiler and linker of the project's own build), then the
# host code with the fuzzer's instrumentation.
cmake -S "$ROOT" -B "$WORK/arm" -G Ninja >&2
ninja -C "$WORK/arm" -j "$JOBS" board_images >&2
cmake -S "$ROOT" -B "$WORK/host" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" -DCMAKE_C_FLAGS="${CFLAGS:-}" \
  -DVB_SANITIZE=ON -DVB_FUZZ=ON "-DVB_ARM_IMAGES_FROM=$WORK/arm" >&2
ninja -C "$WORK/host" -j "$JOBS" board_fuzz >&2

mkdir -p "$OUT_DIR"
rm -rf "$OUT_DIR/board-images"
cp -r "$WORK/host/images" "$OUT_DIR/board-images"
for binary in "$WORK/host/fuzz"/fuzz_*; do
  name="$(basename "$binary")"
  cp -f "$binary" "$OUT_DIR/$name"
  seeds="$ROOT/Tests/Fuzz/Corpus/${name#fuzz_}"
  rm -f "$OUT_DIR/${name}_seed_corpus.zip"
  (cd "$seeds" && python3 -c '
import sys, zipfile, os
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for f in sorted(os.listdir(".")):
        z.write(f)
' "$OUT_DIR/${name}_seed_corpus.zip")
done
echo "fuzz targets in $OUT_DIR:" $(cd "$OUT_DIR" && ls fuzz_* | grep -v '\.zip$')
