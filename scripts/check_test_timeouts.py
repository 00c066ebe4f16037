#!/usr/bin/env python3
"""Fails when a test of the build tree has no TIMEOUT of its own.

ctest lists the tests it knows with their properties (--show-only=json-v1); a test added without a
TIMEOUT would otherwise run until ctest's default limit when it hangs.
"""
import argparse
import json
import subprocess
import sys


def tests_without_timeout(listing):
    missing = []
    for test in listing.get("tests", []):
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        timeout = props.get("TIMEOUT")
        if timeout is None or float(timeout) <= 0:
            missing.append(test["name"])
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ctest", default="ctest", help="the ctest program")
    parser.add_argument("--build", required=True, help="the build folder whose tests are checked")
    args = parser.parse_args()
    out = subprocess.run([args.ctest, "--test-dir", args.build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    listing = json.loads(out)
    if not listing.get("tests"):
        print(f"check_test_timeouts: ctest lists no tests in {args.build}", file=sys.stderr)
        return 1
    missing = tests_without_timeout(listing)
    for name in missing:
        print(f"check_test_timeouts: test '{name}' has no TIMEOUT", file=sys.stderr)
    print(f"check_test_timeouts: {len(listing['tests']) - len(missing)} of {len(listing['tests'])} tests have a TIMEOUT")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
