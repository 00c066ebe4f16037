#!/usr/bin/env bash
# Installs, from Debian's archive, every package that the build, the tests and the demo need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  clang libclang-rt-14-dev
  # ./run check: the layout, static analysis and unused includes (scripts/check.sh).
  clang-format-16 clang-tidy-16 iwyu
  libxml2-utils
  # The architecture check reads where the code declares each name from universal-ctags' index.
  universal-ctags
  putty-tools openssh-server openssh-client
  procps util-linux iproute2 psmisc
  libsrtp2-dev libspandsp-dev ffmpeg tshark sox
  libpulse-dev pulseaudio pulseaudio-utils libsystemd-dev systemd
  # The sound tests also run on a private PipeWire: the graph, its session manager, its pulse
  # server, its tools (pw-link, pw-metadata) and its client library (the tone generator); dbus for
  # its own session bus.
  pipewire pipewire-bin pipewire-pulse wireplumber libpipewire-0.3-dev
  # The kernel tests boot Debian's kernel under qemu; the guest's packages (kernel, busybox-static,
  # alsa-utils and their libraries) are only downloaded and unpacked by tests/qemu/build-image.sh.
  qemu-system-x86 cpio
  # The installed package's run in a Debian 12 guest with systemd: its root is made by mmdebstrap
  # (tests/qemu/build-system-image.sh).
  mmdebstrap
  # The host's own USB/IP tool, a real client of USB/IP servers.
  usbip
  # bench/call_syscalls.sh counts each thread's system calls with perf stat.
  linux-perf
  # The desktop front end (GTK 3, a StatusNotifierItem, notifications) and its tests on a private
  # X server and session bus: stand-ins of a panel and a notification server, boxes answered over AT-SPI.
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus dbus-x11 python3-dbus python3-gi gir1.2-gtk-3.0 python3-pyatspi at-spi2-core
  python3-dbusmock
  # The Debian package: its build (debhelper), lintian, and the installed system's checks.
  debhelper lintian desktop-file-utils man-db
  # A real panel and a real notification daemon for the tray's tests: xfce4-panel (its status
  # tray hosts StatusNotifierItems), dunst, and xdotool to click as a user does.
  xfce4-panel dunst xdotool x11-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
