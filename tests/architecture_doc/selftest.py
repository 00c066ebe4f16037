#!/usr/bin/env python3
"""Runs scripts/check_architecture.py on small trees made here: one whose documents match it, and
copies that drift from it in each way the check knows (a mapped folder that is gone, a source folder
the map lacks, a name moved out of its file, an indexed file that is gone, a thread's entry function
that is not in its file, THREADS.md missing). Each must give its own line and a failing status."""
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
check = os.path.join(here, "..", "..", "scripts", "check_architecture.py")

ARCHITECTURE = """# Architecture

| folder | what it holds |
|---|---|
| `common/` | shared pieces |
| `link/` | the phone |
| `link/xml/` | documents |

### Topic

| name | files |
|---|---|
| `parse_document` | `link/xml/parser.cpp`, `link/xml/parser.h` |
"""
THREADS = """# Threads

| thread | entry function | file | owner | waits on | how it stops |
|---|---|---|---|---|---|
| "reader" | `read_loop` | `link/reader.cpp` | the session | its socket | its stop event |
"""
FILES = {
    "ARCHITECTURE.md": ARCHITECTURE,
    "THREADS.md": THREADS,
    "common/log.cpp": "int log_line() { return 0; }\n",
    "link/reader.cpp": "void read_loop() {}\n",
    "link/xml/parser.cpp": "int parse_document() { return 1; }\n",
    "link/xml/parser.h": "int parse_document();\n",
}


def make(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(root):
    r = subprocess.run([sys.executable, check, "--root", root], capture_output=True, text=True)
    return r.returncode, r.stdout


# (case, change to the matching tree: files to write (None removes a file or folder), text expected)
CASES = [
    ("mapped folder gone", {"link/xml": None},
     "folder link/xml/ does not exist"),
    ("source folder not in the map", {"media/g722/coder.cpp": "void code() {}\n"},
     "the folder map lacks media/g722/"),
    ("name moved out of its file", {"link/xml/parser.h": "int parse_text();\n"},
     "parse_document is not in link/xml/parser.h"),
    ("indexed file gone", {"link/xml/parser.h": None}, "link/xml/parser.h (for parse_document) does not exist"),
    ("entry function moved", {"link/reader.cpp": "void read_all() {}\n"}, "read_loop is not in link/reader.cpp"),
    ("threads document missing", {"THREADS.md": None}, "THREADS.md is missing"),
]

ok = True
with tempfile.TemporaryDirectory() as scratch:
    good = os.path.join(scratch, "good")
    make(good, FILES)
    status, out = run(good)
    if status != 0:
        print(f"matching tree: exit status {status}\n{out}")
        ok = False
    for name, change, expected in CASES:
        root = os.path.join(scratch, name.replace(" ", "_"))
        shutil.copytree(good, root)
        for rel, text in change.items():
            path = os.path.join(root, rel)
            if text is None and os.path.isdir(path):
                shutil.rmtree(path)
            elif text is None:
                os.remove(path)
            else:
                make(root, {rel: text})
        status, out = run(root)
        if status != 1 or expected not in out:
            print(f"{name}: exit status {status}, expected 1 and \"{expected}\"\n{out}")
            ok = False
print("architecture document self-test: " + ("passed" if ok else "FAILED"))
sys.exit(0 if ok else 1)
