#!/usr/bin/env bash
# The end-to-end demo: Norvex starts on a machine folder of its own (a virtual bus node present, a
# fresh per-user folder), runs its session loop, and is stopped with SIGINT; the log is shown.
set -euo pipefail
bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"

work="$(mktemp -d /tmp/norvex-demo-XXXXXX)"
trap 'rm -rf "$work"' EXIT
export ZELTO_ROOT="$work/machine"
export HOME="$work/home"
export LOCALAPPDATA="$HOME/AppData/Local"
export ZELTO_UI_TRACE="$work/ui.trace"
mkdir -p "$LOCALAPPDATA"

# The virtual USB bus driver's device node.
node="$ZELTO_ROOT/run/corvala/devices/ROOT_SYSTEM_0001"
mkdir -p "$node"
cat > "$node/node" <<'NODE'
InterfaceClass={D35F7840-6A0C-11D2-B841-00C04FAD5171}
HardwareID=root\usbipenum
NODE

# Machine settings as the installer writes them, and the user's key.
mkdir -p "$ZELTO_ROOT/etc/corvala" "$HOME/.config/corvala"
cat > "$ZELTO_ROOT/etc/corvala/machine.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]
"Path"="$bin"
"ERR_MSGBOX_EN"=dword:00000001
"WRN_MSGBOX_EN"=dword:00000001
"NOTIFY_MSG_EN"=dword:00000001
"SHOW_EXIT"=dword:00000001
"NOTIFY_ICON_EN"=dword:00000001
"LOG_LEVEL"=dword:00000003
"LOG_FLUSH_LIMIT_IN_MB"=dword:00000014
"PLAYBACK_MODE_EN"=dword:00000001
"IP_PAIRING_EN"=dword:00000000
"PASSCODE_CACHE_EN"=dword:00000001
"VDI_SESSION_CONTROL_EN"=dword:00000000
REG
cat > "$HOME/.config/corvala/user.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\SOFTWARE\Corvala\Corvala Zelto Vevivuzir]
"PairMode"="Auto"
REG
chmod 600 "$HOME/.config/corvala/user.reg"

echo "== starting norvex in console mode (ZELTO_ROOT=$ZELTO_ROOT)"
"$bin/norvex" enable-console > "$work/console.log" 2>&1 &
pid=$!

# Wait until the session loop runs, then stop the program as a user would with Ctrl-C.
for _ in $(seq 1 100); do
  grep -q "SESSION SEQUENCE 1" "$work/console.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2
echo "== sending SIGINT to norvex ($pid)"
kill -INT "$pid"
rc=0
wait "$pid" || rc=$?

echo "== console log"
cat "$work/console.log"
echo
echo "== what the user saw (UI trace)"
cat "$ZELTO_UI_TRACE" 2>/dev/null || echo "(nothing)"
echo "== norvex exited with code $rc"
grep -q "SESSION SEQUENCE 1" "$work/console.log" && grep -q "Norvex Exited" "$work/console.log" && [ "$rc" -eq 0 ]
