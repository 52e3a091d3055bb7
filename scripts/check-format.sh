#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from .clang-format and names the
# files. Fix with: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp')
# One clang-format call per batch of files; each differing file is named in
# its "code should be clang-formatted" warnings.
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run 2>&1 || true)
mapfile -t bad < <(grep -o '^[^:]*:[0-9]*:[0-9]*: \(warning\|error\)' <<<"$report" | cut -d: -f1 | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "== style: ${#bad[@]} file(s) differ from .clang-format (clang-format -i <file>):"
  printf '   %s\n' "${bad[@]}"
  exit 1
fi
echo "== style: ${#files[@]} files follow .clang-format"
