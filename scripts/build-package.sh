#!/usr/bin/env bash
# Builds the Debian package from this tree as a packager would (dpkg-buildpackage, binary only,
# unsigned) on a copy of the tracked and new files, so no build folder of the tree goes in, and
# checks it with lintian. Usage: scripts/build-package.sh [OUT]; the .deb files land in OUT
# (default build-package/).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build-package}")"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The tree as git sees it (committed or not, ignored files left out).
mkdir "$work/norvex"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - -f - | tar -x -C "$work/norvex"

(cd "$work/norvex" && dpkg-buildpackage -us -uc -b -j"${ZELTO_PACKAGE_JOBS:-$(nproc)}") > "$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log" >&2
  echo "build-package: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
}
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"

# lintian: errors fail the build; warnings are printed.
lintian --fail-on error --info "$out"/*.changes | tee "$out/lintian.log"
echo "build-package: $(cd "$out" && ls ./*.deb)"
