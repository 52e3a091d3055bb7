#!/usr/bin/env bash
# Runs every fuzz target of the fuzz preset's build: first over its seed corpus
# in fuzz/corpus/<target>/ (each input once), then for a fixed time from that
# corpus. The targets run side by side, as many at once as there are cores
# (or KVRX_FUZZ_JOBS), so the whole run takes about the time of one target
# per round of jobs. New inputs and crash reproducers go under the build
# folder; the committed corpus is only read. Any crash, leak, time-out or
# missing target fails the script. At the end a table gives each target's
# runs and runs per second (summed over its workers).
#
#   scripts/fuzz.sh               every target for KVRX_FUZZ_SECONDS (60) seconds
#   scripts/fuzz.sh --long N      every target for N seconds; the generated
#                                 corpora are kept for the next long run
#   scripts/fuzz.sh --jobs J      at most J targets at once
#   scripts/fuzz.sh --workers W   W processes per target on one shared corpus
#                                 (each picks up what the others find, within 10 s)
#   scripts/fuzz.sh --runs R      a target stops once its workers made R runs
#   scripts/fuzz.sh NAME...       only these targets (e.g. frames_fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz/fuzz
seconds="${KVRX_FUZZ_SECONDS:-60}"
jobs="${KVRX_FUZZ_JOBS:-}"
workers=1
runs=-1
keep_work=0
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || { echo "--long needs a number of seconds"; exit 2; }
      seconds="$2"
      keep_work=1
      shift 2
      ;;
    --jobs)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || { echo "--jobs needs a positive number"; exit 2; }
      jobs="$2"
      shift 2
      ;;
    --workers)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || { echo "--workers needs a positive number"; exit 2; }
      workers="$2"
      shift 2
      ;;
    --runs)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || { echo "--runs needs a positive number"; exit 2; }
      runs="$2"
      shift 2
      ;;
    -h | --help)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "unknown option $1"
      exit 2
      ;;
    *)
      only+=("$1")
      shift
      ;;
  esac
done

shopt -s nullglob
targets=()
if [ ${#only[@]} -gt 0 ]; then
  for name in "${only[@]}"; do
    [ -f "fuzz/${name%.cpp}.cpp" ] || { echo "no fuzz target fuzz/$name.cpp"; exit 1; }
    targets+=("${name%.cpp}")
  done
else
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in fuzz/"; exit 1; }
# By default the cores are shared out: as many targets at once as there are
# cores for their workers.
if [ -z "$jobs" ]; then
  jobs=$(($(nproc) / workers))
  [ "$jobs" -gt 0 ] || jobs=1
fi
worker_runs=-1
[ "$runs" -lt 0 ] || worker_runs=$(((runs + workers - 1) / workers))

# Everything is checked before the first target starts, so a missing one
# fails at once rather than after minutes of fuzzing.
for name in "${targets[@]}"; do
  [ -x "$build/$name" ] || { echo "fuzz target $name was not built (cmake --build --preset fuzz)"; exit 1; }
  seeds=("fuzz/corpus/$name"/*)
  [ ${#seeds[@]} -gt 0 ] || { echo "fuzz target $name has no seed corpus in fuzz/corpus/$name"; exit 1; }
done

logs=build/fuzz/logs
mkdir -p "$logs"

run_target() {
  local name="$1" bin="$build/$1" corpus="fuzz/corpus/$1"
  local work="build/fuzz/corpus-work/$name" artifacts="build/fuzz/artifacts/$name/"
  local log="$logs/$name.log"
  [ "$keep_work" -eq 1 ] || rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  rm -f "$log" "$logs/$name".w*.log
  echo "== $name: seed inputs" >"$log"
  "$bin" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$artifacts" "$corpus" >>"$log" 2>&1 || return 1
  echo "== $name: fuzzing for ${seconds} s, ${workers} worker(s)" >>"$log"
  local k pid pids=() status=0
  # libFuzzer re-lists the whole work corpus every second to pick up other
  # workers' finds, calling stat on each file: a lone worker has none to pick
  # up, and several on a corpus of thousands lose a few per cent to it.
  local reload=0
  [ "$workers" -eq 1 ] || reload=10
  for ((k = 1; k <= workers; k++)); do
    "$bin" -max_total_time="$seconds" -runs="$worker_runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -reload="$reload" -artifact_prefix="$artifacts" "$work" "$corpus" >"$logs/$name.w$k.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for ((k = 1; k <= workers; k++)); do
    echo "== $name: worker $k" >>"$log"
    cat "$logs/$name.w$k.log" >>"$log"
    rm -f "$logs/$name.w$k.log"
  done
  return $status
}

echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at a time, ${workers} worker(s) each (logs in $logs)"
declare -A pids=()
failed=()
wait_one() {
  local done_pid name
  wait -n -p done_pid || true
  for name in "${!pids[@]}"; do
    if [ "${pids[$name]}" = "$done_pid" ]; then
      if wait "$done_pid"; then echo "   $name: passed"; else echo "   $name: FAILED"; failed+=("$name"); fi
      unset "pids[$name]"
      return
    fi
  done
}
for name in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do wait_one; done
  run_target "$name" &
  pids[$name]=$!
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done

printf '%-28s %14s %10s\n' target runs runs/s
for name in "${targets[@]}"; do
  log="$logs/$name.log"
  made=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{n += $1} END {if (NR) print n}')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | awk '{n += $1} END {if (NR) print n}')
  printf '%-28s %14s %10s\n' "$name" "${made:--}" "${rate:--}"
done
if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "== $name failed; the end of $logs/$name.log:"
    tail -n 40 "$logs/$name.log"
  done
  exit 1
fi
echo "== fuzz targets: all passed"
