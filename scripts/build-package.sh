#!/usr/bin/env bash
# Builds the Debian package from this tree as a packager would (dpkg-buildpackage, binary only,
# unsigned) on a copy of the tracked and new files, so no build folder of the tree goes in, and
# checks it with lintian. Usage: scripts/build-package.sh [OUT]; the .deb files land in OUT
# (default build-package/).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build-package}")"
mkdir -p "$out"
# A fixed folder, not a fresh temporary one: the compiler's file-prefix map names it, so ccache
# (used when it is installed) finds the previous build's objects.
work="$out/tree"
rm -rf "$work"
mkdir -p "$work"
if command -v ccache >/dev/null; then
  export ZELTO_CMAKE_OPTIONS="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi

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
rm -rf "$work"

# lintian: errors fail the build; warnings are printed.
lintian --fail-on error --info "$out"/*.changes | tee "$out/lintian.log"
echo "build-package: $(cd "$out" && ls ./*.deb)"
