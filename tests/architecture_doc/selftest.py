#!/usr/bin/env python3
"""Runs scripts/check_architecture.py on small trees made here: one whose documents match it, and
copies that drift from it in each way the check knows. Each drift must fail with the line that
names its row and its reason; a row that only matches the code's text by chance (a local variable,
a parameter, a word in a comment or a string, a name declared in a file other than the row's) is a
drift too. --suggest must print the row as the moved code has it."""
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
"""
NAMES = """# Names

### Topic

| name | declared in |
|---|---|
| `parse_document` | `link/xml/parser.cpp`, `link/xml/parser.h` |
| `Parser` | `link/xml/parser.h` |
| `Parser::depth` | `link/xml/parser.h` |
| `kMaxDepth` | `link/xml/parser.h` |
{declared}
| library name | called in |
|---|---|
| `strtol` | `link/xml/parser.cpp` |
{called}"""
THREADS = """# Threads

| thread | entry function | file | owner | waits on | how it stops |
|---|---|---|---|---|---|
| "reader" | `read_loop` | `link/reader.cpp` | the session | its socket | its stop event |
"""
PARSER_H = """#pragma once
// The parser keeps a buffer_in_comment; "a_string_word" is not code either.
constexpr int kMaxDepth = 8;
struct Parser {
  int depth = 0;
};
struct Other {
  int depth = 0;
  int width = 0;
};
int parse_document(const char* text, int len);
"""
PARSER_CPP = """#include "link/xml/parser.h"
#include <cstdlib>
// strtol_in_comment: a word here is no call.
const char* kText = "atoi";
int parse_document(const char* text, int len) {
  int scratch = len;
  return static_cast<int>(std::strtol(text, nullptr, 10)) + scratch;
}
"""
FILES = {
    "ARCHITECTURE.md": ARCHITECTURE,
    "NAMES.md": NAMES.format(declared="", called=""),
    "THREADS.md": THREADS,
    "common/log.cpp": "int log_line() { return 0; }\nstruct Line { int width = 0; };\n",
    "link/reader.cpp": "void read_loop() {}\nstruct Reader { int width = 0; };\n",
    "link/xml/parser.cpp": PARSER_CPP,
    "link/xml/parser.h": PARSER_H,
}


def names(declared="", called=""):
    return {"NAMES.md": NAMES.format(declared=declared, called=called)}


def make(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def change(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        if text is None and os.path.isdir(path):
            shutil.rmtree(path)
        elif text is None:
            os.remove(path)
        else:
            make(root, {rel: text})


def run(root, *extra):
    r = subprocess.run([sys.executable, check, "--root", root, *extra], capture_output=True, text=True,
                       timeout=60)
    return r.returncode, r.stdout + r.stderr


MOVED_H = PARSER_H.replace("int parse_document(const char* text, int len);\n", "")
# (case, change to the matching tree: files to write (None removes a file or folder), text expected)
CASES = [
    ("mapped folder gone", {"link/xml": None}, "ARCHITECTURE.md:7: folder link/xml/ does not exist"),
    ("source folder not in the map", {"media/g722/coder.cpp": "void code() {}\n"},
     "the folder map lacks media/g722/"),
    ("name row left in the architecture", {"ARCHITECTURE.md": ARCHITECTURE + "| `Parser` | `link/xml/parser.h` |\n"},
     "ARCHITECTURE.md:8: a name row; the name index is NAMES.md"),
    ("name moved to another file",
     {"link/xml/parser.h": MOVED_H, "link/xml/document.h": "int parse_document(const char* text, int len);\n"},
     "NAMES.md:7: `parse_document`: not declared in link/xml/parser.h; declared in link/xml/document.h, "
     "link/xml/parser.cpp"),
    ("name in the wrong file", names("| `kMaxDepth` | `link/xml/parser.cpp` |\n"),
     "NAMES.md:11: `kMaxDepth`: not declared in link/xml/parser.cpp; declared in link/xml/parser.h"),
    ("local variable", names("| `scratch` | `link/xml/parser.cpp` |\n"),
     "`scratch`: not declared in link/xml/parser.cpp: the code declares it nowhere; there it is only a local"),
    ("parameter", names("| `len` | `link/xml/parser.cpp` |\n"),
     "`len`: not declared in link/xml/parser.cpp: the code declares it nowhere; there it is only a parameter"),
    ("word only in a comment", names("| `buffer_in_comment` | `link/xml/parser.h` |\n"),
     "`buffer_in_comment`: not declared in link/xml/parser.h: the code declares it nowhere; the name is in "
     "no code there"),
    ("word only in a string", names("| `a_string_word` | `link/xml/parser.h` |\n"),
     "`a_string_word`: not declared in link/xml/parser.h: the code declares it nowhere; the name is in no code"),
    ("name that does not exist", names("| `parse_everything` | `link/xml/parser.h` |\n"),
     "`parse_everything`: not declared in link/xml/parser.h: the code declares it nowhere"),
    ("library name under declared", names("| `strtol` | `link/xml/parser.cpp` |\n"),
     "`strtol`: not declared in link/xml/parser.cpp: the code declares it nowhere; the file uses it but the "
     "project declares it nowhere"),
    ("member of another type", names("| `Parser::width` | `link/xml/parser.h` |\n"),
     "`Parser::width`: not declared in link/xml/parser.h: no Parser declares width; Line, Other, Reader do"),
    ("common name without its owner", names("| `width` | `link/xml/parser.h` |\n"),
     "`width`: a common name, declared in 3 types or namespaces (Line, Other, Reader); write the row "
     "as Owner::width"),
    ("indexed file gone", {"link/xml/parser.h": None}, "`Parser`: link/xml/parser.h does not exist"),
    ("library name only in a comment", names(called="| `strtol_in_comment` | `link/xml/parser.cpp` |\n"),
     "`strtol_in_comment`: not used in the code of link/xml/parser.cpp (at most in a comment or a string)"),
    ("library name only in a string", names(called="| `atoi` | `link/xml/parser.cpp` |\n"),
     "`atoi`: not used in the code of link/xml/parser.cpp"),
    ("project name under called", names(called="| `parse_document` | `link/xml/parser.cpp` |\n"),
     "`parse_document`: under `called in` but the project declares it in link/xml/parser.cpp, "
     "link/xml/parser.h; it belongs under `declared in`"),
    ("row the check cannot read", names("| `kMaxDepth` | link/xml/parser.h |\n"),
     "NAMES.md:11: a row the check cannot read"),
    ("row outside a table", {"NAMES.md": "# Names\n\n| `Parser` | `link/xml/parser.h` |\n"},
     "NAMES.md:3: a name row outside a `name | declared in` or `library name | called in` table"),
    ("entry function moved", {"link/reader.cpp": "void read_all() {}\n"},
     "THREADS.md:5: entry `read_loop`: not in the code of link/reader.cpp"),
    ("entry function in another file", {"link/reader.cpp": "void read_all() {}\n",
                                        "link/xml/loop.cpp": "void read_loop() {}\n"},
     "THREADS.md:5: entry `read_loop`: not declared in link/reader.cpp; declared in link/xml/loop.cpp"),
    ("threads document missing", {"THREADS.md": None}, "THREADS.md is missing"),
]
# (case, change, --suggest arguments, text expected): the rows offered after code moves.
SUGGESTIONS = [
    ("moved name", {"link/xml/parser.h": MOVED_H,
                    "link/xml/document.h": "int parse_document(const char* text, int len);\n"}, [],
     "NAMES.md:7: | `parse_document` | `link/xml/document.h`, `link/xml/parser.cpp` |"),
    ("local variable", names("| `scratch` | `link/xml/parser.cpp` |\n"), [],
     "`scratch` is only a local variable or parameter: it leaves the index"),
    ("common name", {}, ["width"], "| `Other::width` | `link/xml/parser.h` |"),
    ("library name", {}, ["strtol"], "| `strtol` | `link/xml/parser.cpp` |    (under `| library name | called in |`)"),
]
# (case, change, text --fix prints, exit status of the check afterwards): --fix writes the rows the
# code gives over the ones that moved and leaves the rest, said, for a person.
FIXES = [
    ("moved name", {"link/xml/parser.h": MOVED_H,
                    "link/xml/document.h": "int parse_document(const char* text, int len);\n"},
     "NAMES.md:7: | `parse_document` | `link/xml/document.h`, `link/xml/parser.cpp` |", 0),
    ("local variable", names("| `scratch` | `link/xml/parser.cpp` |\n"),
     "1 row(s) left for a person:\nNAMES.md:11: `scratch` is only a local variable", 1),
]


def outcome(good, folder, files, args, want_status, expected):
    """Runs the check on a copy of the matching tree with `files` changed; True when it exits with
    `want_status` and prints `expected`."""
    root = os.path.join(os.path.dirname(good), folder)
    shutil.copytree(good, root)
    change(root, files)
    status, out = run(root, *args)
    if status == want_status and expected in out:
        return True
    print(f"{folder}: exit status {status}, expected {want_status} and \"{expected}\"\n{out}")
    return False


ok = True
with tempfile.TemporaryDirectory() as scratch:
    good = os.path.join(scratch, "good")
    make(good, FILES)
    status, out = run(good)
    if status != 0:
        print(f"matching tree: exit status {status}\n{out}")
        ok = False
    for name, files, expected in CASES:
        ok = outcome(good, name.replace(" ", "_"), files, [], 1, expected) and ok
    for name, files, extra, expected in SUGGESTIONS:
        ok = outcome(good, "suggest_" + name.replace(" ", "_"), files, ["--suggest", *extra], 0, expected) and ok
    for name, files, expected, after in FIXES:
        folder = "fix_" + name.replace(" ", "_")
        if outcome(good, folder, files, ["--fix"], after, expected):
            status, out = run(os.path.join(scratch, folder))
            if status != after:
                print(f"{folder}: after --fix the check exits {status}, expected {after}\n{out}")
                ok = False
        else:
            ok = False
print("architecture document self-test: " + ("passed" if ok else "FAILED"))
sys.exit(0 if ok else 1)
