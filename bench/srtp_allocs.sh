#!/usr/bin/env bash
# Heap allocations per SRTP packet during a call on the main road: bench/call_cpu.sh's call with
# srtp_allocs.so preloaded, which counts the allocations made inside libsrtp2's srtp_protect
# (each packet to the phone) and srtp_unprotect (each packet from it) and says from where
# (the allocating function and three callers above it).
#
# Usage: bench/srtp_allocs.sh [--seconds N] [BIN_DIR]     (defaults: 10 s, build/bin; as root)
set -euo pipefail
seconds=10
if [ "${1:-}" = "--seconds" ]; then seconds="$2"; shift 2; fi
bin="$(cd "${1:-build/bin}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
[ -f "$bin/srtp_allocs.so" ] || { echo "srtp_allocs: $bin/srtp_allocs.so is not built" >&2; exit 1; }
out="$(mktemp -d /tmp/norvex-srtpallocs-XXXXXX)"
trap 'rm -rf "$out"' EXIT
# Every process of the call loads it; only a process whose calls of the two functions go through
# its dynamic links (norvex's do) writes counts, one file per process.
LD_PRELOAD="$bin/srtp_allocs.so" SRTP_ALLOCS_OUT="$out/counts" "$here/call_cpu.sh" --seconds "$seconds" "$bin" > "$out/call_cpu.out" 2>&1 \
  || { cat "$out/call_cpu.out" >&2; exit 1; }
found=0
for f in "$out"/counts.*; do
  [ -f "$f" ] || continue
  found=1
  cat "$f"
done
[ "$found" = 1 ] || { echo "srtp_allocs: no process called libsrtp2 (an SRTP call?)" >&2; exit 1; }
