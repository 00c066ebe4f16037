#!/usr/bin/env bash
# Installs the built package into a clean root with dpkg --root (its maintainer scripts run
# outside the root with DPKG_ROOT set, as debhelper writes them for that), then checks: the
# package's file list against installed-files.txt, the conffiles, what the maintainer scripts did
# (the group, the folders, the units enabled), the installed system with check_installed.sh, and
# that removing and purging the package leaves none of its files.
# Usage: package_install_test.sh DEB
set -euo pipefail
deb="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(mktemp -d)"
log="$(mktemp)"
trap 'rm -rf "$root" "$log"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The file list: regular files and links, with the links' targets.
listed="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }' | sort)"
wanted="$(grep -v '^#' "$here/installed-files.txt" | sort)"
if [ "$listed" != "$wanted" ]; then
  fail "the package's files differ from installed-files.txt:"
  diff <(echo "$wanted") <(echo "$listed") >&2 || true
fi
conffiles="$(dpkg-deb -I "$deb" conffiles | sort)"
[ "$conffiles" = "$(printf '%s\n' /etc/corvala/machine.reg /etc/xdg/autostart/norvex.desktop)" ] ||
  fail "conffiles: $conffiles"

# A clean root: dpkg's own database, nothing installed. The package's dependencies are this
# machine's, so they are not looked for in the root.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
# dpkg's own lines (the dependencies it was told not to look for) are shown only when it fails.
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" > "$log" 2>&1 ||
    { cat "$log" >&2; return 1; }
  # Anything the maintainer scripts said, beside dpkg's notes on the skipped dependencies.
  grep -v -e '^dpkg: ' -e '^ norvex depends on' -e '^  Package .* is not installed' -e '^$' \
    -e '^(Reading database' -e '^Selecting previously' -e '^Preparing to unpack' -e '^Unpacking ' \
    -e '^Setting up ' -e '^Removing ' -e '^Purging ' "$log" >&2 || true
}
dpkg_root -i "$deb" || fail "dpkg -i into the clean root"

# What the maintainer scripts did.
grep -q '^corvala:' "$root/etc/group" 2>/dev/null || fail "postinst made no group corvala"
[ -d "$root/run/corvala/devices" ] || fail "postinst made no /run/corvala/devices"
for u in zelto-vbusd corvzeltosrv; do
  [ -L "$root/etc/systemd/system/multi-user.target.wants/$u.service" ] || fail "$u.service not enabled"
done

"$here/check_installed.sh" "$root" || fail "check_installed.sh"

dpkg_root -P norvex || fail "dpkg -P"
left=""
while read -r path; do
  path="${path%% -> *}"
  [ -e "$root$path" ] || [ -L "$root$path" ] && left+=" $path"
done < <(grep -v '^#' "$here/installed-files.txt")
[ -z "$left" ] || fail "files left after purge:$left"
for u in zelto-vbusd corvzeltosrv; do
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/$u.service" ] || fail "$u.service still enabled after purge"
done

if [ "$failures" -ne 0 ]; then
  echo "package_install_test: $failures failure(s)" >&2
  exit 1
fi
echo "package_install_test: ${deb##*/} installs, checks and purges cleanly"
