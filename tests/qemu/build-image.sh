#!/usr/bin/env bash
# Builds the guest image the kernel tests boot under qemu: Debian's own kernel and an initramfs
# made of Debian's packages (unpacked, never installed) plus our guest agent.
#
#   build-image.sh --cache DIR --agent PATH
#
# Prints the folder that holds `vmlinuz` and `initramfs.cpio.gz`. The folder's name is a hash of
# the package versions, the agent binary, this script and the guest's init, so an image is built once and
# reused until one of them changes; concurrent callers wait for one build. ZELTO_QEMU_CACHE, when
# set, names the cache folder instead of --cache (one download for several build folders).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=""
agent=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cache) cache=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    *) echo "build-image: unknown argument $1" >&2; exit 2 ;;
  esac
done
cache=${ZELTO_QEMU_CACHE:-$cache}
[ -n "$cache" ] && [ -n "$agent" ] || { echo "usage: build-image.sh --cache DIR --agent PATH" >&2; exit 2; }
[ -x "$agent" ] || { echo "build-image: no agent at $agent" >&2; exit 1; }
mkdir -p "$cache/debs"
cache=$(cd "$cache" && pwd)

# The kernel modules the tests need; their dependencies are added from modules.dep.
wanted_modules=(usbip-core vhci-hcd snd-usb-audio usbhid hid-generic virtio_pci virtio_console)
# Programs of alsa-utils copied into the guest.
alsa_programs=(aplay arecord amixer)
# Shared libraries the programs above load (from the packages below, same Debian release).
guest_libraries=(ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libasound.so.2)


kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
if [ -z "$kernel_package" ]; then
  echo "build-image: apt does not know linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
packages=("$kernel_package" busybox-static alsa-utils libasound2 libasound2-data libc6)
# One apt-cache call for all: "name=version" lines.
declare -A version=()
while IFS='=' read -r p v; do
  version[$p]=$v
done < <(apt-cache policy "${packages[@]}" 2>/dev/null |
         awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) } /Candidate:/ { print name "=" $2 }')
manifest=""
for p in "${packages[@]}"; do
  v=${version[$p]:-}
  if [ -z "$v" ] || [ "$v" = "(none)" ]; then
    echo "build-image: no candidate version of $p" >&2
    exit 1
  fi
  manifest+="$p=$v"$'\n'
done
manifest+="agent=$(sha256sum < "$agent" | cut -c1-64)"$'\n'
for f in "$here/build-image.sh" "$here/init"; do
  manifest+="$(basename "$f")=$(sha256sum < "$f" | cut -c1-64)"$'\n'
done
key=$(printf '%s' "$manifest" | sha256sum | cut -c1-16)
out="$cache/image-$key"

exec 9>"$cache/.lock"
flock 9
if [ -f "$out/initramfs.cpio.gz" ] && [ -f "$out/vmlinuz" ]; then
  touch "$out"
  echo "$out"
  exit 0
fi

started=$(date +%s)
scratch=$(mktemp -d "$cache/scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Debian's archive names files with the epoch's colon escaped; find each by package and version.
debs=()
for p in "${packages[@]}"; do
  v=${version[$p]}
  v_file=${v/:/%3a}
  f=$(ls "$cache/debs/${p}_${v_file}"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$f" ]; then
    (cd "$cache/debs" && apt-get download -q -o APT::Sandbox::User=root "$p=$v" >&2)
    f=$(ls "$cache/debs/${p}_${v_file}"_*.deb | head -n1)
  fi
  debs+=("$f")
done
# Older downloads of the same packages are no longer wanted.
for f in "$cache/debs"/*.deb; do
  keep=0
  for d in "${debs[@]}"; do [ "$f" = "$d" ] && keep=1; done
  [ $keep -eq 1 ] || rm -f "$f"
done

unpacked="$scratch/unpacked"
mkdir -p "$unpacked"
for f in "${debs[@]}"; do
  dpkg-deb -x "$f" "$unpacked"
done
# Debian 12's packages keep libraries under /lib and /usr/lib both; look in all of them.
kver=$(ls "$unpacked/lib/modules" | head -n1)
busybox="$unpacked/bin/busybox"
"$busybox" depmod -b "$unpacked" "$kver"

root="$scratch/root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib64,lib,proc,sys,dev,tmp,run,etc,usr/share}
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
done
for applet in modprobe insmod rmmod lsmod depmod poweroff reboot halt; do
  ln -sf ../bin/busybox "$root/sbin/$applet"
done

# Modules: the wanted ones and everything modules.dep says they need, in the same tree layout.
depfile="$unpacked/lib/modules/$kver/modules.dep"
declare -A needed=()
for m in "${wanted_modules[@]}"; do
  pattern="/$(echo "$m" | sed 's/[-_]/[-_]/g')\.ko"
  line=$(grep -E "^[^:]*${pattern}:" "$depfile" || true)
  if [ -z "$line" ]; then
    echo "build-image: module $m is not in $kver" >&2
    exit 1
  fi
  for path in ${line/:/}; do needed[$path]=1; done
done
for path in "${!needed[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "$path")"
  cp "$unpacked/lib/modules/$kver/$path" "$root/lib/modules/$kver/$path"
done
cp "$unpacked/lib/modules/$kver/modules.builtin" "$unpacked/lib/modules/$kver/modules.order" \
   "$root/lib/modules/$kver/"
"$busybox" depmod -b "$root" "$kver"

for prog in "${alsa_programs[@]}"; do
  cp "$unpacked/usr/bin/$prog" "$root/usr/bin/$prog"
done
for lib in "${guest_libraries[@]}"; do
  src=$(find "$unpacked/lib" "$unpacked/usr/lib" "$unpacked/lib64" -name "$lib" 2>/dev/null | head -n1)
  [ -n "$src" ] || { echo "build-image: $lib not found in the packages" >&2; exit 1; }
  cp -L "$src" "$root/lib/$lib"
done
ln -sf ../lib/ld-linux-x86-64.so.2 "$root/lib64/ld-linux-x86-64.so.2"
# alsa-lib reads its configuration (the card and device names) from here.
cp -r "$unpacked/usr/share/alsa" "$root/usr/share/alsa"

# Debug information of the agent only makes the image bigger.
strip -o "$root/sbin/zelto-guest-agent" "$agent" 2>/dev/null || cp "$agent" "$root/sbin/zelto-guest-agent"
cp "$here/init" "$root/init"
chmod 755 "$root/init" "$root/sbin/zelto-guest-agent"
printf 'root:x:0:0:root:/:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\naudio:x:29:\n' > "$root/etc/group"
printf '%s' "$manifest" > "$root/etc/zelto-image"

mkdir -p "$scratch/out"
(cd "$root" && find . -print0 | sort -z | cpio --null -o -H newc --quiet) | gzip -6 > "$scratch/out/initramfs.cpio.gz"
cp "$unpacked/boot/vmlinuz-$kver" "$scratch/out/vmlinuz"
printf '%s' "$manifest" > "$scratch/out/manifest.txt"
rm -rf "$out"
mv "$scratch/out" "$out"
# Build folders of other configurations may share the cache: the three newest images are kept.
ls -dt "$cache"/image-* | tail -n +4 | xargs -r rm -rf
echo "build-image: built $out ($(du -sh "$out" | cut -f1)) in $(( $(date +%s) - started )) s" >&2
echo "$out"
