#!/usr/bin/env bash
# Installs a build folder's install rules into a fresh root (cmake --install with DESTDIR) and
# checks the result as an installed system (check_installed.sh). Usage: install_tree_test.sh BUILD
set -euo pipefail
build="$1"
here="$(dirname "$0")"
root="$(mktemp -d)"
log="$(mktemp)"
trap 'rm -rf "$root" "$log"' EXIT
DESTDIR="$root" cmake --install "$build" > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
"$here/check_installed.sh" "$root"
