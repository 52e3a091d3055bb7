#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset's build: first over its seed corpus
# in fuzz/corpus/<target>/ (each input once), then for a fixed time from that
# corpus (KVRX_FUZZ_SECONDS, default 30). New inputs and crash reproducers go
# under the build folder; the committed corpus is only read. Any crash, leak or
# missing target fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz/fuzz
seconds="${KVRX_FUZZ_SECONDS:-30}"
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in fuzz/"; exit 1; }
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  bin="$build/$name"
  corpus="fuzz/corpus/$name"
  [ -x "$bin" ] || { echo "fuzz target $name was not built (cmake --build --preset fuzz)"; exit 1; }
  seeds=("$corpus"/*)
  [ ${#seeds[@]} -gt 0 ] || { echo "fuzz target $name has no seed corpus in $corpus"; exit 1; }
  work="build/fuzz/corpus-work/$name"
  artifacts="build/fuzz/artifacts/$name/"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  echo "== $name: ${#seeds[@]} seed inputs"
  "$bin" -runs=0 "$corpus"
  echo "== $name: fuzzing for ${seconds} s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$corpus"
done
echo "== fuzz targets: all passed"
