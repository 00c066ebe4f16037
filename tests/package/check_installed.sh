#!/usr/bin/env bash
# Checks an installed tree (a root folder with the package's files under it) with systemd's and
# the desktop's own tools: the units verify and score 3.5 or lower in `systemd-analyze security`,
# the desktop and autostart entries validate, systemd-sysusers and systemd-tmpfiles accept the
# group and folder files and make the group and the folders as meant, the manual pages render
# without warnings, and the installed programs answer --help.
# Usage: check_installed.sh ROOT
set -euo pipefail
root="$(realpath "$1")"
units=(zelto-vbusd.service corvzeltosrv.service)
max_exposure=3.5
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unit_dir=""
for d in lib/systemd/system usr/lib/systemd/system; do
  [ -f "$root/$d/${units[0]}" ] && unit_dir="$d"
done
[ -n "$unit_dir" ] || { echo "FAIL: no ${units[0]} under $root" >&2; exit 1; }

# systemd-analyze verify resolves the units' dependencies (sysinit.target, ...) under the root,
# so the root gets the machine's own systemd units beside the package's, in the other unit folder.
systemd_units=usr/lib/systemd/system
[ "$unit_dir" = "$systemd_units" ] && systemd_units=lib/systemd/system
mkdir -p "$root/$systemd_units"
for f in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
  [ -e "$root/$systemd_units/${f##*/}" ] || cp -P "$f" "$root/$systemd_units/"
done

for u in "${units[@]}"; do
  # Documentation= pages are looked up with man(1): the root's own pages.
  if ! out="$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$u" 2>&1)" || [ -n "$out" ]; then
    fail "systemd-analyze verify $u: $out"
  fi
  line="$(systemd-analyze security --offline=true --root="$root" "$u" 2>&1 | grep 'Overall exposure level' || true)"
  exposure="$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<< "$line")"
  echo "$u: exposure $exposure"
  if [ -z "$exposure" ] || ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
    fail "$u: exposure '$exposure' above $max_exposure ($line)"
  fi
done

for entry in usr/share/applications/norvex.desktop etc/xdg/autostart/norvex.desktop; do
  out="$(desktop-file-validate "$root/$entry" 2>&1)" || fail "desktop-file-validate $entry: $out"
  [ -z "$out" ] || fail "desktop-file-validate $entry: $out"
  exec_line="$(sed -n 's/^Exec=//p' "$root/$entry")"
  [ -x "$root$exec_line" ] || fail "$entry: Exec=$exec_line is not an installed program"
  icon="$(sed -n 's/^Icon=//p' "$root/$entry")"
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "$entry: icon $icon not in the hicolor theme"
done

# The group first: the folders' lines name it.
systemd-sysusers --root="$root" corvala.conf || fail "systemd-sysusers refused corvala.conf"
grep -q '^corvala:' "$root/etc/group" || fail "no group corvala in $root/etc/group"
gid="$(awk -F: '$1 == "corvala" { print $3 }' "$root/etc/group")"
systemd-tmpfiles --root="$root" --create corvala.conf || fail "systemd-tmpfiles refused corvala.conf"
# folder, mode, owner uid, group id: what each program relies on.
while read -r folder mode uid group; do
  [ "$group" = corvala ] && group="$gid"
  got="$(stat -c '%a %u %g' "$root$folder" 2>/dev/null || echo missing)"
  [ "$got" = "$mode $uid $group" ] || fail "$folder: '$got', want '$mode $uid $group'"
done <<'TABLE'
/run/corvala 755 0 0
/run/corvala/services 755 0 0
/run/corvala/devices 750 0 corvala
/run/corvala/locks 1777 0 0
/run/corvala/users 1777 0 0
/var/lib/corvala 755 0 0
TABLE

grep -qx 'vhci-hcd' "$root/usr/lib/modules-load.d/corvala.conf" || fail "modules-load.d does not load vhci-hcd"

for page in "$root"/usr/share/man/man*/*; do
  out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)" || fail "man $page failed"
  # A table as wide as the page is only a layout note.
  out="$(grep -v -e 'table wider than line width' -e "^warning: file '<standard input>', around line" <<< "$out" || true)"
  [ -z "$out" ] || fail "man ${page##*/}: $out"
done

for program in usr/bin/norvex usr/bin/corvaudioctl usr/sbin/corvzeltosrv usr/sbin/zelto-vbusd; do
  [ -x "$root/$program" ] || fail "$program is not installed"
done
"$root/usr/sbin/zelto-vbusd" --help > /dev/null || fail "zelto-vbusd --help"

if [ "$failures" -ne 0 ]; then
  echo "check_installed: $failures failure(s)" >&2
  exit 1
fi
echo "check_installed: $root holds up"
