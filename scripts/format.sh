#!/usr/bin/env bash
# Formats the C and C++ sources with .clang-format, or checks that they already are.
#   scripts/format.sh --check   lists the files that differ and exits 1 if any does
#   scripts/format.sh --apply   rewrites them in place
# One clang-format version is pinned, so that every machine agrees on the layout.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=clang-format-16
mode="${1:-}"
case "$mode" in
  --check|--apply) ;;
  *) echo "usage: scripts/format.sh --check | --apply" >&2; exit 2 ;;
esac
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Every C and C++ source the repository tracks (build folders are not tracked).
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')

if [ "$mode" = --apply ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$clang_format" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

# --dry-run names each line that would change; one line per file is enough to act on.
unformatted=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 -P "$(nproc)" "$clang_format" --dry-run --style=file 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "$unformatted"
  echo "format: $(echo "$unformatted" | wc -l) of ${#files[@]} files differ from .clang-format (scripts/format.sh --apply)" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
