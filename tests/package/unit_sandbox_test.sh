#!/usr/bin/env bash
# Runs a daemon under its unit's sandbox, applied without systemd (which is not PID 1 on the
# machines that run the tests): in a mount namespace of its own where every file system is
# read-only but the unit's ReadWritePaths= and StateDirectory= (fresh, empty folders), the home
# folders are empty and read-only or hidden as ProtectHome= says, /tmp is private, and with
# PrivateNetwork= a network namespace of its own; the process starts with no new privileges and
# only the capabilities of CapabilityBoundingSet=. Then it checks the daemon's work as a user of
# it sees it, and that it stops on SIGTERM.
# Not applied here (systemd alone does): SystemCallFilter=, RestrictAddressFamilies=,
# MemoryDenyWriteExecute=, the Protect*= of the kernel, ProtectProc=, IPAddressDeny=.
# Usage: unit_sandbox_test.sh UNIT_FILE PROGRAM GROUP
#   GROUP: an existing group the daemon is told to give its endpoints (the setting USERS_GROUP).
set -euo pipefail
unit="$(realpath "$1")"
program="$(realpath "$2")"
group="$3"
name="${unit##*/}"
name="${name%.service}"
# How long the daemon may take to show its work: generous, for a machine with every core busy.
ready_bound_s=60

if [ "${ZELTO_SANDBOX_INSIDE:-}" != 1 ]; then
  network=()
  grep -qx 'PrivateNetwork=yes' "$unit" && network=(--net)
  exec env ZELTO_SANDBOX_INSIDE=1 unshare --mount --propagation private "${network[@]}" "$0" "$@"
fi

# Read now: the unit may lie below a folder the sandbox hides (/tmp).
unit_text="$(cat "$unit")"
setting() { sed -n "s/^$1=//p" <<< "$unit_text" | tail -n 1; }
gid="$(getent group "$group" | cut -d: -f3)"
[ -n "$gid" ] || { echo "no group $group" >&2; exit 1; }

# The machine settings the daemon reads, and the folders tmpfiles.d would make, on fresh tmpfs
# mounts made before the rest goes read-only.
scratch="$(mktemp -d)"
mount -t tmpfs -o mode=0755 none /etc/corvala 2>/dev/null || { mkdir -p /etc/corvala && mount -t tmpfs -o mode=0755 none /etc/corvala; }
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\r\n"USERS_GROUP"="%s"\r\n' "$group" > /etc/corvala/machine.reg
mkdir -p /run/corvala
mount -t tmpfs -o mode=0755 none /run/corvala
install -d -m 0755 /run/corvala/services
install -d -m 0750 -g "$gid" /run/corvala/devices
state="$(setting StateDirectory)"
[ -z "$state" ] || { mkdir -p "/var/lib/$state"; mount -t tmpfs -o mode=0755 none "/var/lib/$state"; }

# ProtectSystem=strict: every mount read-only but the kernel's own; ReadWritePaths= and the state
# folder stay writable.
writable=()
read -r -a writable <<< "$(setting ReadWritePaths)"
[ -z "$state" ] || writable+=("/var/lib/$state")
if [ "$(setting ProtectSystem)" = strict ]; then
  while read -r mnt; do
    case "$mnt" in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
    keep=0
    for w in "${writable[@]}"; do [ "$mnt" = "$w" ] && keep=1; done
    [ "$keep" = 1 ] && continue
    mount -o remount,bind,ro "$mnt" 2>/dev/null || mount --bind -o ro "$mnt" "$mnt" 2>/dev/null || true
  done < <(awk '{ print $5 }' /proc/self/mountinfo | sort -u)
  for w in "${writable[@]}"; do
    [ -d "$w" ] && mount --bind "$w" "$w" && mount -o remount,bind,rw "$w"
  done
fi
case "$(setting ProtectHome)" in
  yes) for h in /home /root /run/user; do [ -d "$h" ] && mount -t tmpfs -o ro,mode=0755 none "$h"; done ;;
  read-only) for h in /home /root /run/user; do [ -d "$h" ] && mount --bind "$h" "$h" && mount -o remount,bind,ro "$h"; done ;;
esac
[ "$(setting PrivateTmp)" = yes ] && mount -t tmpfs -o mode=1777 none /tmp
[ "$(setting PrivateNetwork)" = yes ] && ip link set lo up

# Its own proof that the rest is read-only, or the test would prove nothing.
if touch /etc/corvala-sandbox-probe 2>/dev/null; then
  echo "FAIL: the sandbox left /etc writable" >&2
  exit 1
fi

caps="-all"
for c in $(setting CapabilityBoundingSet); do caps+=",+$(tr 'A-Z' 'a-z' <<< "${c#CAP_}")"; done
nnp=()
[ "$(setting NoNewPrivileges)" = yes ] && nnp=(--no-new-privs)
umask "$(setting UMask)"
out="$(mktemp -p /dev/shm "$name.XXXXXX")"  # /dev stays writable in the sandbox
setpriv "${nnp[@]}" --bounding-set "$caps" --inh-caps=-all -- "$program" > "$out" 2>&1 &
pid=$!

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# The daemon's work as its users see it: path, kind, mode and group ("-": any).
case "$name" in
  corvzeltosrv) expect=("/run/corvala/zelto-service.sock socket 660 $gid") ;;
  zelto-vbusd) expect=("/run/corvala/devices/vbus0/node regular_file - -") ;;
  *) echo "no checks for $name" >&2; exit 1 ;;
esac
for e in "${expect[@]}"; do
  read -r path kind mode want_gid <<< "$e"
  deadline=$((SECONDS + ready_bound_s))
  until [ -e "$path" ] || [ $SECONDS -ge $deadline ] || ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
  done
  got="$(stat -c '%F %a %g' "$path" 2>/dev/null | sed 's/regular empty file/regular_file/; s/regular file/regular_file/' || echo missing)"
  read -r got_kind got_mode got_gid <<< "$got"
  [ "$mode" = - ] && got_mode=-
  [ "$want_gid" = - ] && got_gid=-
  case "$got_kind $got_mode $got_gid" in
    "$kind $mode $want_gid") ;;
    *) fail "$name: $path is '$got', want '$kind $mode $want_gid'" ;;
  esac
done
kill -TERM "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?
[ "$rc" = 0 ] || fail "$name exited $rc on SIGTERM"
if [ "$failures" -ne 0 ]; then
  cat "$out" >&2
  exit 1
fi
rm -f "$out"
echo "$name works in its unit's sandbox (capabilities: $caps)"
