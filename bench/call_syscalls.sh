#!/usr/bin/env bash
# Per thread of norvex during a call on the main road (bench/call_cpu.sh's call, run unchanged):
# wake-ups per second (voluntary context switches from /proc/<pid>/task/<tid>/status) and system
# calls per second (perf stat counting the raw_syscalls:sys_enter tracepoint per thread: counted in
# the kernel, so the threads run undisturbed, where strace would stop each call twice and add
# wake-ups of its own). Each beside two measures of the least:
# - the work: one system call and one wake-up per bus request (counted as the link thread's
#   recvmsg calls, one per record) and per 10 ms packet each way;
# - the I/O floor: what the threads and events that are kept need per unit of that work:
#     link thread       per bus request a wait, its receive and its reply's send; per 10 ms tick of
#                       each paced thread a wait for its completion notice (taken by the wait
#                       itself: no read); wake-ups: one per request and per notice
#     render thread     per tick a wait, the timer read (a periodic timerfd starts its next period
#                       only when read), the packet's send and the completion notice's signal
#     capture pacing    per tick a wait, the timer read and the completion notice's signal
#     receive thread    per packet a wait (its stop event beside the socket) and the receive
#     interrupt thread  per 100 ms idle tick a wait and the notice of the report it makes
#   one wake-up per tick or packet for the others.
# Then norvex's CPU per minute of call beside the simulators' (vbus-host and the phone simulator),
# all over the same window.
#
# Usage: bench/call_syscalls.sh [--seconds N] [BIN_DIR]     (defaults: 60 s, build/bin; as root)
set -euo pipefail
seconds=60
if [ "${1:-}" = "--seconds" ]; then seconds="$2"; shift 2; fi
bin="$(cd "${1:-build/bin}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
ticks_per_second="$(getconf CLK_TCK)"
# /proc/<pid>/stat and /proc/<pid>/task/<tid>/stat: fields 14 and 15 are user and system time.
utime_field=14; stime_field=15
# The least work per second besides the bus requests: a 10 ms packet each way.
packets_per_second_each_way=100
# The interrupt thread's idle tick: one every 100 ms.
interrupt_ticks_per_second=10
target_ratio=1.3
# The link thread's name as the kernel keeps it (15 characters).
link_thread=zelto_th_link_s
command -v perf >/dev/null || { echo "call_syscalls: needs perf (Debian's linux-perf)" >&2; exit 1; }

out="$(mktemp -d /tmp/norvex-callsys-XXXXXX)"
trap 'rm -rf "$out"' EXIT

"$here/call_cpu.sh" --seconds "$seconds" --ids "$out/ids" "$bin" > "$out/call_cpu.out" 2>&1 & runner=$!
fail() { echo "call_syscalls: $1" >&2; kill -TERM "$runner" 2>/dev/null; wait "$runner" 2>/dev/null; exit 1; }

wait_for() { # file text limit_seconds
  for _ in $(seq 1 $(($3 * 10))); do grep -q -e "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# The call's own processes, by the ids call_cpu.sh started them with (another norvex on the
# machine is never taken for this one).
wait_for "$out/ids" '^work ' 60 || { cat "$out/call_cpu.out" >&2; fail "norvex did not start"; }
id_of() { awk -v n="$1" '$1 == n {print $2}' "$out/ids"; }
nv="$(id_of norvex)"
work="$(id_of work)"
[ -d "/proc/$nv/task" ] || fail "norvex ($nv) ended before the call"
wait_for "$work/phone.jsonl" '"event": "media_tx_started"' 60 || fail "the call's media did not start"
simulators="$(id_of vbus-host) $(id_of phone-sim)"

# One line per thread: tid name voluntary nonvoluntary cpu_ticks.
threads() {
  local t
  for t in /proc/"$nv"/task/*; do
    awk -v tid="${t##*/}" -v name="$(tr ' ' '_' < "$t/comm")" -v u=$utime_field -v s=$stime_field '
      FILENAME ~ /status$/ && /^voluntary_ctxt_switches/ { v = $2 }
      FILENAME ~ /status$/ && /^nonvoluntary_ctxt_switches/ { n = $2 }
      FILENAME ~ /stat$/ { c = $u + $s }
      END { print tid, name, v, n, c }' "$t/status" "$t/stat" 2>/dev/null || true
  done
}
cpu_ticks() { local sum=0 p; for p in "$@"; do sum=$((sum + $(awk -v u=$utime_field -v s=$stime_field '{print $u + $s}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo "$sum"; }
threads > "$out/threads0"; s0="$(cpu_ticks $simulators)"; t0="$(date +%s.%N)"
perf stat -e raw_syscalls:sys_enter -e syscalls:sys_enter_recvmsg --per-thread -x, -o "$out/perf" -p "$nv" -- sleep "$seconds" 2>/dev/null \
  || fail "perf stat cannot count system calls here"
threads > "$out/threads1"; s1="$(cpu_ticks $simulators)"; t1="$(date +%s.%N)"
# A process that ended inside the window would count as zeros.
for p in $nv $simulators; do [ -d "/proc/$p" ] || fail "process $p of the call ended inside the window"; done

rc=0; wait "$runner" || rc=$?
grep -q "norvex CPU" "$out/call_cpu.out" || { cat "$out/call_cpu.out" >&2; exit 1; }

awk -v t0="$t0" -v t1="$t1" -v link="$link_thread" -v s0="$s0" -v s1="$s1" -v hz="$ticks_per_second" \
    -v pps="$packets_per_second_each_way" -v ips="$interrupt_ticks_per_second" -v target="$target_ratio" -v perf="$out/perf" '
  # Per thread (the kernel keeps 15 characters of its name): the work it does in the least work
  # (system calls = wake-ups), its system call floor and its wake-up floor, per second.
  function least(n, what) {
    if (index(n, link) == 1) return what == "work" ? req : what == "sys" ? 3 * req + 2 * pps : req + 2 * pps
    if (index(n, "zelto_audio_ren") == 1) return what == "work" ? pps : what == "sys" ? 4 * pps : pps
    if (index(n, "zelto_audio_cap") == 1) return what == "work" ? 0 : what == "sys" ? 3 * pps : pps
    if (index(n, "zelto_th_sample") == 1) return what == "work" ? pps : what == "sys" ? 2 * pps : pps
    if (index(n, "zelto_th_interr") == 1) return what == "work" ? 0 : what == "sys" ? 2 * ips : ips
    return 0
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "-" }
  FILENAME ~ /threads0$/ { v0[$1] = $3; c0[$1] = $5; next }
  FILENAME ~ /threads1$/ { name[$1] = $2; v1[$1] = $3; c1[$1] = $5; order[++n] = $1; next }
  END {
    wall = t1 - t0
    # perf -x, lines: "<comm>-<tid>,<count>,,<event>,..."
    while ((getline line < perf) > 0) {
      split(line, f, ","); k = f[1]; sub(/.*-/, "", k)
      if (k !~ /^[0-9]+$/ || f[2] !~ /^[0-9]+$/) continue
      if (f[4] == "raw_syscalls:sys_enter") sys[k] = f[2]; else received[k] = f[2]
    }
    # Every bus request is one record, which the link thread takes with one recvmsg.
    for (i = 1; i <= n; i++) if (index(name[order[i]], link) == 1) requests += received[order[i]]
    req = requests / wall
    need = req + 2 * pps
    printf "call window      %.1f s; bus requests %.0f/s, packets %d/s each way: the work needs %.0f wake-ups and %.0f system calls a second\n", wall, req, pps, need, need
    printf "%-8s %-16s %10s %9s %7s %11s %9s %7s %9s %7s %9s\n", "tid", "thread", "wake-ups/s", "floor", "ratio", "syscalls/s", "work", "ratio", "floor", "ratio", "CPU ms/s"
    for (i = 1; i <= n; i++) {
      t = order[i]
      if (!(t in v0)) continue  # started inside the window
      w = (v1[t] - v0[t]) / wall; s = sys[t] / wall; c = (c1[t] - c0[t]) * 1000 / hz / wall
      if (w == 0 && s == 0 && c == 0) continue
      lw = least(name[t], "work"); ls = least(name[t], "sys"); lk = least(name[t], "wake")
      printf "%-8s %-16s %10.1f %9.0f %7s %11.1f %9.0f %7s %9.0f %7s %9.2f\n", t, name[t], w, lk, ratio(w, lk), s, lw, ratio(s, lw), ls, ratio(s, ls), c
      tw += w; ts += s; tc += c; fw += lk; fs += ls
    }
    printf "%-25s %10.1f %9.0f %7s %11.1f %9.0f %7s %9.0f %7s %9.2f\n", "all threads", tw, fw, ratio(tw, fw), ts, need, ratio(ts, need), fs, ratio(ts, fs), tc
    printf "ratio to the work     wake-ups %.2fx   system calls %.2fx (target <= %.1fx)\n", tw / need, ts / need, target
    printf "ratio to the I/O floor  wake-ups %.2fx   system calls %.2fx\n", tw / fw, ts / fs
    printf "CPU per minute     norvex %.2f s   simulators %.2f s (vbus-host and the phone simulator)\n", tc * 60 / 1000, (s1 - s0) / hz * 60 / wall
  }' "$out/threads0" "$out/threads1"
echo "call_cpu.sh over its own window (with perf counting):"
sed 's/^/  /' "$out/call_cpu.out"
exit "$rc"
