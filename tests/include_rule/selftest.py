#!/usr/bin/env python3
"""Runs scripts/check_includes.py on the small tree beside this file, which breaks the rule in
each way the check knows (an include upwards, into tests or tools, without a module folder, an
operating-system header outside platform/, another module's namespace opened, a stale baseline
line) next to includes and namespaces that keep it, and expects exactly the errors listed in expected.txt and a failing exit status."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
fixture = os.path.join(here, "fixture")
check = os.path.join(here, "..", "..", "scripts", "check_includes.py")
run = subprocess.run(
    [sys.executable, check, "--root", ".", "--deps", "module_deps.txt", "--baseline", "baseline.txt"],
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
