#!/usr/bin/env bash
# The repository's own checks, each in turn, without building: the layout (.clang-format), static
# analysis (.clang-tidy) of the product code, the include rule (module rule and unused includes),
# the architecture documents and the modules' source lists. The checks
# that read the compiler's view take it from a configured (not built) folder, build-check.
# Every step runs; the exit status is 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

build_dir="${ZELTO_CHECK_BUILD_DIR:-build-check}"
jobs="$(nproc)"
# The product code: the modules, the bus driver and the tools (tests are not held to it).
product_dirs=(common media softdev link shell service platform busdriver tools)
failed=()

step() {
  local name="$1"; shift
  local started=$SECONDS
  echo "--- check $name"
  if "$@"; then
    echo "--- check $name: passed in $((SECONDS - started)) s"
  else
    echo "--- check $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

# Until the tree has been formatted once (the commit that does so adds the marker), only say so.
format() {
  if [ ! -e .clang-format-applied ]; then
    echo "format: skipped: the tree is not formatted yet; the commit that runs" \
      "scripts/format.sh --apply adds .clang-format-applied, which turns this step on"
    return 0
  fi
  scripts/format.sh --check
}

configure() {
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= >/dev/null
}

tidy() {
  local pattern
  pattern="^$PWD/($(IFS='|'; echo "${product_dirs[*]}"))/.*\.(c|cc|cpp)\$"
  # .clang-tidy makes every finding an error, so the run fails on any.
  run-clang-tidy-16 -p "$build_dir" -j "$jobs" -quiet "$pattern" >"$build_dir/tidy.log" 2>&1
  local rc=$?
  # The findings only: not each command line nor the counts of warnings in system headers.
  grep -v -E '^clang-tidy-16 |^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^Running clang-tidy|^Enabled checks:|^ +[a-z]+-' \
    "$build_dir/tidy.log" || true
  return "$rc"
}

includes() { python3 scripts/check_includes.py --build "$build_dir" --jobs "$jobs"; }

step configure configure || true
step format format
if [ -e "$build_dir/compile_commands.json" ]; then
  step tidy tidy
  step includes includes
else
  failed+=("configure")
fi
step architecture python3 scripts/check_architecture.py
step module-sources python3 scripts/check_module_sources.py
# check_test_timeouts.py needs the built tree (gtest's tests are listed once their programs exist):
# the suite runs it as its test_timeouts test.

if [ "${#failed[@]}" -ne 0 ]; then
  echo "check: failed: ${failed[*]}"
  exit 1
fi
echo "check: all passed"
