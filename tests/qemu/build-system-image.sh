#!/usr/bin/env bash
# Builds the guest that runs the installed package: a Debian 12 root made by mmdebstrap from
# Debian's archive (through apt's configured sources) with systemd as process 1, the package's
# run-time dependencies installed but not the package itself (the test installs it with dpkg),
# iproute2 and alsa-utils, Debian's kernel, and our guest agent as a systemd service. The root is
# one uncompressed cpio archive the kernel unpacks as its root file system (no disk, no boot loader).
#
#   build-system-image.sh --cache DIR --agent PATH --deb PATH
#
# Prints the folder that holds `vmlinuz` and `initramfs.cpio`. The folder's name is a hash of the
# versions of every package named (the package's own dependencies included), the agent binary and
# this script, so a root is built once and reused until one of them changes; concurrent callers
# wait for one build. ZELTO_QEMU_CACHE, when set, names the cache folder instead of --cache.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=""
agent=""
deb=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) cache=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --deb) deb=$2; shift 2 ;;
    *) echo "build-system-image: unknown argument $1" >&2; exit 2 ;;
  esac
done
cache=${ZELTO_QEMU_CACHE:-$cache}
[ -n "$cache" ] && [ -n "$agent" ] && [ -n "$deb" ] ||
  { echo "usage: build-system-image.sh --cache DIR --agent PATH --deb PATH" >&2; exit 2; }
[ -x "$agent" ] || { echo "build-system-image: no agent at $agent" >&2; exit 1; }
[ -f "$deb" ] || { echo "build-system-image: no package at $deb" >&2; exit 1; }
command -v mmdebstrap > /dev/null || { echo "build-system-image: needs mmdebstrap" >&2; exit 1; }
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)

# What the guest runs beside the package: systemd as init (with udev, which gives the sound card
# its nodes and loads drivers for new devices), the network and ALSA's programs.
system_packages=(systemd systemd-sysv udev dbus kmod iproute2 alsa-utils procps)
# The kernel's modules the test needs; their dependencies are added from modules.dep. The rest of
# the kernel package's modules would only make the root bigger.
wanted_modules=(usbip-core vhci-hcd snd-usb-audio usbhid hid-generic virtio_pci virtio_console virtio_net)

# The package's own dependencies, each the first of its alternatives, without versions.
mapfile -t package_deps < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' |
                            sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$')

kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$kernel_package" ] || { echo "build-system-image: apt does not know linux-image-amd64 (run apt-get update)" >&2; exit 1; }
named=("$kernel_package" "${system_packages[@]}" "${package_deps[@]}")
manifest=$(apt-cache policy "${named[@]}" 2>/dev/null |
           awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) } /Candidate:/ { print name "=" $2 }' | sort)
if grep -q '=(none)$' <<< "$manifest" || [ "$(wc -l <<< "$manifest")" -lt "${#named[@]}" ]; then
  echo "build-system-image: no candidate version for some of: ${named[*]}" >&2
  echo "$manifest" >&2
  exit 1
fi
manifest+=$'\n'"agent=$(sha256sum < "$agent" | cut -c1-64)"
manifest+=$'\n'"build-system-image.sh=$(sha256sum < "$here/build-system-image.sh" | cut -c1-64)"$'\n'
key=$(printf '%s' "$manifest" | sha256sum | cut -c1-16)
out="$cache/system-$key"

exec 9>"$cache/.system-lock"
flock 9
if [ -f "$out/initramfs.cpio" ] && [ -f "$out/vmlinuz" ]; then
  touch "$out"
  echo "$out"
  exit 0
fi

started=$(date +%s)
scratch=$(mktemp -d "$cache/system-scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"

# Debian's own sources as apt here has them; documentation, manual pages and translations are
# left out of the root.
sources=""
for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  [ -s "$f" ] && { sources=$f; break; }
done
[ -n "$sources" ] || { echo "build-system-image: apt has no sources" >&2; exit 1; }
include=$(IFS=,; echo "${system_packages[*]},${package_deps[*]}")
mmdebstrap --mode=root --variant=minbase --include="$include" \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-include=/usr/share/doc/norvex/*' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
  --dpkgopt='path-exclude=/usr/share/info/*' \
  --aptopt='Apt::Install-Recommends "false"' \
  --skip=cleanup/apt/lists \
  bookworm "$root" "$sources" > "$scratch/mmdebstrap.log" 2>&1 || {
  tail -n 30 "$scratch/mmdebstrap.log" >&2
  echo "build-system-image: mmdebstrap failed" >&2
  exit 1
}
rm -rf "$root/var/cache/apt/archives"/*.deb "$root/var/lib/apt/lists"/*_Packages

# The kernel: unpacked, not installed (its package would build an initramfs of its own).
kernel_deb=$(ls "$cache/debs/${kernel_package}_"*.deb 2>/dev/null | head -n1 || true)
kernel_version=$(grep "^$kernel_package=" <<< "$manifest" | cut -d= -f2)
if [ -z "$kernel_deb" ] || [ "$(dpkg-deb -f "$kernel_deb" Version)" != "$kernel_version" ]; then
  rm -f "$cache/debs/${kernel_package}_"*.deb
  (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$kernel_package=$kernel_version" >&2)
  kernel_deb=$(ls "$cache/debs/${kernel_package}_"*.deb | head -n1)
fi
dpkg-deb -x "$kernel_deb" "$scratch/kernel"
kver=$(ls "$scratch/kernel/lib/modules" | head -n1)
modules="$root/lib/modules/$kver"
mkdir -p "$root/lib/modules"
mv "$scratch/kernel/lib/modules/$kver" "$modules"
# The root's own depmod (kmod), so the machine building it needs none.
chroot "$root" depmod "$kver"
declare -A needed=()
for m in "${wanted_modules[@]}"; do
  line=$(grep -E "^[^:]*/$(sed 's/[-_]/[-_]/g' <<< "$m")\.ko[^:]*:" "$modules/modules.dep" || true)
  [ -n "$line" ] || { echo "build-system-image: module $m is not in $kver" >&2; exit 1; }
  for path in ${line/:/}; do needed[$path]=1; done
done
while IFS= read -r -d '' path; do
  path=${path#"$modules/"}
  [ -n "${needed[$path]:-}" ] || rm -f "$modules/$path"
done < <(find "$modules/kernel" -name '*.ko*' -print0)
find "$modules/kernel" -type d -empty -delete
chroot "$root" depmod "$kver"

# The agent, started by systemd once the virtio-serial ports exist (it waits for them itself).
strip -o "$root/usr/sbin/zelto-guest-agent" "$agent" 2>/dev/null || cp "$agent" "$root/usr/sbin/zelto-guest-agent"
chmod 755 "$root/usr/sbin/zelto-guest-agent"
cat > "$root/etc/systemd/system/zelto-guest-agent.service" <<'UNIT'
[Unit]
Description=Test harness agent on the virtio-serial ports
DefaultDependencies=no
After=systemd-udevd.service systemd-modules-load.service

[Service]
ExecStartPre=/usr/sbin/modprobe -a virtio_pci virtio_console
ExecStart=/usr/sbin/zelto-guest-agent
Restart=on-failure

[Install]
WantedBy=sysinit.target
UNIT
ln -sf ../zelto-guest-agent.service "$root/etc/systemd/system/sysinit.target.wants/zelto-guest-agent.service" 2>/dev/null ||
  { mkdir -p "$root/etc/systemd/system/sysinit.target.wants" &&
    ln -sf ../zelto-guest-agent.service "$root/etc/systemd/system/sysinit.target.wants/zelto-guest-agent.service"; }
# Nothing waits for a network configuration or a console login in the test.
rm -f "$root/etc/systemd/system/getty.target.wants/"* "$root/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"
echo zelto-guest > "$root/etc/hostname"
: > "$root/etc/machine-id"
# The kernel starts /init of its initramfs: here that is systemd.
ln -sf /lib/systemd/systemd "$root/init"
printf '%s' "$manifest" > "$root/etc/zelto-image"

mkdir -p "$scratch/out"
(cd "$root" && find . -print0 | sort -z | cpio --null -o -H newc --quiet) > "$scratch/out/initramfs.cpio"
cp "$scratch/kernel/boot/vmlinuz-$kver" "$scratch/out/vmlinuz"
printf '%s' "$manifest" > "$scratch/out/manifest.txt"
rm -rf "$out"
mv "$scratch/out" "$out"
# Other build folders may share the cache: the two newest roots are kept.
ls -dt "$cache"/system-[0-9a-f]* | tail -n +3 | xargs -r rm -rf
echo "build-system-image: built $out ($(du -sh "$out" | cut -f1)) in $(( $(date +%s) - started )) s" >&2
echo "$out"
