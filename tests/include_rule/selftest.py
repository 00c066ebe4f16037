#!/usr/bin/env python3
"""Runs scripts/check_includes.py on the small tree beside this file, which breaks the rule in
each way the check knows (an include upwards, into tests or tools, without a module folder, an
operating-system header outside platform/, another module's namespace opened, a stale baseline
line, an include nothing uses) next to includes and namespaces that keep it, and expects exactly
the errors listed in expected.txt and a failing exit status. The unused include is found by
include-what-you-use reading the one source a compile database beside the run names."""
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
fixture = os.path.join(here, "fixture")
check = os.path.join(here, "..", "..", "scripts", "check_includes.py")
with tempfile.TemporaryDirectory() as build:
    with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump([{"directory": fixture, "file": "common/unused.cpp",
                    "arguments": ["c++", "-std=c++20", "-I.", "-c", "common/unused.cpp"]}], f)
    run = subprocess.run(
        [sys.executable, check, "--root", ".", "--deps", "module_deps.txt", "--baseline", "baseline.txt",
         "--build", build, "--jobs", "1"],
        cwd=fixture, capture_output=True, text=True)
reported = [line for line in run.stdout.splitlines() if not line.startswith("include rule:")]
with open(os.path.join(fixture, "expected.txt"), encoding="utf-8") as f:
    expected = f.read().splitlines()
ok = True
if run.returncode != 1:
    print(f"exit status {run.returncode}, expected 1\n{run.stderr}")
    ok = False
for line in sorted(set(expected) - set(reported)):
    print(f"missing: {line}")
    ok = False
for line in sorted(set(reported) - set(expected)):
    print(f"unexpected: {line}")
    ok = False
print("include rule self-test: " + ("passed" if ok else "FAILED"))
sys.exit(0 if ok else 1)
