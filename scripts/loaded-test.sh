#!/usr/bin/env bash
# Runs the whole suite (./run test, the README's test command) several times while every core is
# busy, as on a CI machine shared with other builds or a laptop compiling something else: stress-ng
# keeps twice as many CPU hogs as there are cores running for the whole time.
#
#   scripts/loaded-test.sh [runs] [ctest options...]     (default: 3 runs)
#
# Prints each run's time and result and ends non-zero when any run failed. The load is not part of
# CI; this is how a change is shown to hold under it.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-3}"
shift || true
case "$runs" in
  ''|*[!0-9]*) echo "loaded-test: the number of runs is a positive number, not '$runs'" >&2; exit 2 ;;
esac

if ! command -v stress-ng >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "loaded-test: stress-ng is missing; run as root to install it" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends stress-ng
fi

# Built before the load starts: the build is not what is measured.
export ZELTO_SANITIZE="${ZELTO_SANITIZE:-address}"
./run build >/dev/null

hogs=$((2 * $(nproc)))
stress-ng --cpu "$hogs" --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null; wait "$stress_pid" 2>/dev/null || true' EXIT
echo "loaded-test: $hogs CPU hogs on $(nproc) cores (stress-ng pid $stress_pid)"

failed=0
for i in $(seq 1 "$runs"); do
  started=$SECONDS
  log="$(mktemp -t loaded-test-run$i.XXXXXX.log)"
  if ./run test "$@" >"$log" 2>&1; then result=passed; else result=FAILED; failed=$((failed + 1)); fi
  echo "loaded-test: run $i of $runs $result in $((SECONDS - started)) s, load average $(cut -d' ' -f1-3 /proc/loadavg); $(grep -E 'tests passed|tests failed' "$log" | tail -n 1) (log: $log)"
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess|Exception|SEGFAULT|Not Run)' "$log" || true
done
[ "$failed" -eq 0 ]
