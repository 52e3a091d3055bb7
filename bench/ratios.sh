#!/usr/bin/env bash
# Runs the benchmarks of the bench preset's build (all, or those named) and
# prints each ratio line with its verdict against the goal beside it:
#   bench/ratios.sh [program ...]   (extra benchmark flags in KVRX_BENCH_FLAGS)
# Every program prints its ratios as
#   RATIO <measure> <value> goal <goal> reference <reference>
# with the goal ">=x", "<=x" or "x..y". The exit status is 1 when a goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench/bench
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for src in bench/*_bench.cpp; do programs+=("$(basename "$src" .cpp)"); done
fi
missed=0
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in "${programs[@]}"; do
  bin="$build/$name"
  [ -x "$bin" ] || { echo "$name: not built (cmake --build --preset bench)"; missed=1; continue; }
  wrapper=()
  [[ "$name" == libusb_* ]] && wrapper=(umockdev-wrapper)
  # shellcheck disable=SC2086
  out=$("${wrapper[@]}" "$bin" ${KVRX_BENCH_FLAGS:-} 2>&1) || { echo "$name: failed"; missed=1; continue; }
  # The console table's colour codes may run into the next line.
  lines=$(sed 's/\x1b\[[0-9;]*m//g' <<<"$out" | grep '^RATIO ' || true)
  [ -n "$lines" ] || { echo "$name: no ratio line"; missed=1; continue; }
  while read -r _ measure value _ goal _ reference; do
    verdict=$(awk -v v="$value" -v g="$goal" 'BEGIN {
      if (g ~ /^>=/) ok = v >= substr(g, 3) + 0;
      else if (g ~ /^<=/) ok = v <= substr(g, 3) + 0;
      else { split(g, r, /\.\./); ok = v >= r[1] + 0 && v <= r[2] + 0 }
      print ok ? "met" : "MISSED" }')
    [ "$verdict" = met ] || missed=1
    printf '%-22s %-48s %8s  goal %-11s %-6s  reference %s\n' "$name" "$measure" "$value" "$goal" "$verdict" "$reference"
  done <<<"$lines"
done
exit "$missed"
