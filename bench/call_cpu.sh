#!/usr/bin/env bash
# Norvex's CPU cost during a call on the main road: in a network namespace of its own the bus
# simulator plays the UC client (heartbeats, a 440 Hz tone into the speaker, the microphone
# recorded), the phone simulator serves TLS on 127.0.0.2 with SRTP both ways and a 1 kHz tone, and
# norvex pairs, is enumerated and carries a call of N seconds. Norvex's user+system time is read
# from /proc/<pid>/stat when the call's media has started and N seconds later, so the figure
# covers the call only (both media directions, SRTP, G.722, pacing, the control link).
#
# Usage: bench/call_cpu.sh [--seconds N] [--ids FILE] [BIN_DIR]     (defaults: 60 s, build/bin)
#   --ids FILE: once the call's processes run, FILE holds one line "<name> <pid>" for norvex,
#   vbus-host and the phone simulator and "work <folder>" for the run's files (for a benchmark
#   that watches this call: the processes this run started, by their ids)
set -euo pipefail
seconds=60
ids=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --ids) ids="$(realpath -m "$2")"; shift 2 ;;
    *) break ;;
  esac
done
bin="$(cd "${1:-build/bin}" && pwd)"
src="$(cd "$(dirname "$0")/.." && pwd)"
ticks_per_second="$(getconf CLK_TCK)"
# /proc/<pid>/stat: fields 14 and 15 are user and system time in clock ticks.
utime_field=14; stime_field=15
# The phone hangs up this long after the measured window, so the window lies inside the call.
hangup_margin=2

work="$(mktemp -d /tmp/norvex-callcpu-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export ZELTO_ROOT="$work/machine" HOME="$work/home"
export LOCALAPPDATA="$HOME/AppData/Local" ZELTO_UI_TRACE="$work/ui.trace"
mkdir -p "$LOCALAPPDATA" "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala" "$work/install/caCerts" "$work/pki"
(
  cd "$work/pki"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA"
  openssl req -newkey rsa:2048 -nodes -keyout phone.key -out phone.csr -subj "/CN=Bench Phone"
  openssl x509 -req -in phone.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out phone.pem -days 2
) >/dev/null 2>&1
cp "$work/pki/ca.pem" "$work/install/caCerts/corvZeltoCaCerts.pem"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"Path"="%s/"\n"LOG_LEVEL"=dword:00000002\n"PLAYBACK_MODE_EN"=dword:00000001\n' \
  "$work/install" > "$ZELTO_ROOT/etc/corvala/machine.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"PairMode"="Auto"\n' \
  > "$HOME/.config/corvala/user.reg"

cat > "$work/phone-script.txt" <<SCRIPT
expect WebServerConfig 30
expect Notify 15
expect GruuRequest 15
key AnswerCall
expect MICstart 10
srtp_key $(openssl rand -base64 30)
sleep $((seconds + hangup_margin))
key EndCall
expect LCEndCall 10
SCRIPT

cat > "$work/run.sh" <<RUN
ip link set lo up
"$bin/vbus-host" --root "\$ZELTO_ROOT" --events "$work/vbus.jsonl" --uc-client --heartbeat 1000 \\
    --call-audio --tone-hz 440 --tone-dbfs -12 --record "$work/microphone.wav" > "$work/vbus.out" 2>&1 & vb=\$!
python3 "$src/tools/phone-sim/phone_sim.py" --transport tls --cert "$work/pki/phone.pem" \\
    --key "$work/pki/phone.key" --listen 127.0.0.2 --announce --announce-from 127.0.0.2 --announce-interval 0.5 \\
    --passcode-check none --keepalive-interval 2 --gruu "sip:bench@example.test;gr=x" --srtp-encryption TRUE \\
    --media-record "$work/speaker.wav" --media-send tone:1000:-12 \\
    --script "$work/phone-script.txt" --record "$work/phone.jsonl" > "$work/phone-sim.out" 2>&1 & ps=\$!
"$bin/norvex" > "$work/norvex.out" 2>&1 & nv=\$!
printf 'norvex %s\\nvbus-host %s\\nphone-sim %s\\nwork %s\\n' \$nv \$vb \$ps "$work" > "$work/ids.new"
mv "$work/ids.new" "$work/ids"
for _ in \$(seq 1 \$(( ($seconds + 60) * 10 ))); do
  grep -q -e '"event": "script-end"' -e '"event": "expect-timeout"' "$work/phone.jsonl" 2>/dev/null && break
  sleep 0.1
done
kill -INT \$nv; wait \$nv; rc=\$?
kill -TERM \$vb \$ps 2>/dev/null; wait \$vb \$ps
exit \$rc
RUN

cpu_ticks() { awk -v u=$utime_field -v s=$stime_field '{print $u + $s}' "/proc/$1/stat"; }
wait_for() { # file text limit_seconds
  for _ in $(seq 1 $(($3 * 10))); do grep -q -e "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

unshare --net -- /bin/sh "$work/run.sh" & runner=$!
if [ -n "$ids" ]; then
  wait_for "$work/ids" '^work ' 60 || { echo "call_cpu: the call's processes did not start" >&2; exit 1; }
  cp "$work/ids" "$ids.new" && mv "$ids.new" "$ids"
fi
fail() { echo "call_cpu: $1" >&2; kill -TERM "$runner" 2>/dev/null; wait "$runner" 2>/dev/null; exit 1; }
wait_for "$work/phone.jsonl" '"event": "media_tx_started"' 60 || fail "the call's media did not start"
nv="$(awk '$1 == "norvex" {print $2}' "$work/ids")"
t0="$(date +%s.%N)"; c0="$(cpu_ticks "$nv")"
sleep "$seconds"
t1="$(date +%s.%N)"; c1="$(cpu_ticks "$nv")"
grep -q '"event": "media_rx_stopped"' "$work/phone.jsonl" && fail "the call ended before the window did"
rc=0; wait "$runner" || rc=$?
[ "$rc" -eq 0 ] || echo "call_cpu: norvex exited with code $rc" >&2

packets="$(python3 -c 'import json,sys
for l in open(sys.argv[1]):
    e = json.loads(l)
    if e["event"] == "media_rx_stopped": print(e.get("packets", "?"))' "$work/phone.jsonl" | tail -1)"
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks_per_second" -v p="$packets" '
  BEGIN {
    cpu = (c1 - c0) / hz; wall = t1 - t0
    printf "call window      %.1f s of wall time (the whole call carried %s packets to the phone)\n", wall, p
    printf "norvex CPU       %.2f s (user+system)\n", cpu
    printf "per minute       %.2f s of CPU per minute of call\n", cpu * 60 / wall
    printf "per second       %.1f ms of CPU per second of wall time (%.2f %% of one core)\n", cpu * 1000 / wall, cpu * 100 / wall
  }'
exit "$rc"
