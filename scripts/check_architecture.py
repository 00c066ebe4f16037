#!/usr/bin/env python3
"""Holds ARCHITECTURE.md and THREADS.md to the code.

ARCHITECTURE.md: every folder the folder map names exists, every product folder (a folder under a
module that holds sources) is in the map, and every row of the name index (`| `name` | `file`, ... |`)
names files that exist and contain the name as a word. THREADS.md: every thread row names an entry
function that its file defines.

A document that has drifted from the code is worse than none: this runs as a test so that moving a
function or a folder fails the build until the document follows.

Exit status: 0 when the documents match the code, 1 when they do not, 2 on bad arguments.
"""
import argparse
import os
import re
import sys

MODULES = ("platform", "common", "softdev", "media", "link", "shell", "service", "busdriver")
SOURCE_SUFFIXES = (".h", ".cpp", ".c")
MAP_ROW = re.compile(r"^\|\s*`([a-z0-9_/\-]+)/`\s*\|")
INDEX_ROW = re.compile(r"^\|\s*`([A-Za-z_][A-Za-z0-9_:~]*)`\s*\|\s*((?:`[^`]+`(?:,\s*)?)+)\s*\|\s*$")
THREAD_ROW = re.compile(r"^\|\s*[^|]+\|\s*`([A-Za-z_][A-Za-z0-9_:]*)`\s*\|\s*`([^`]+)`\s*\|")


def source_folders(root):
    for module in MODULES:
        for folder, _, files in os.walk(os.path.join(root, module)):
            if any(f.endswith(SOURCE_SUFFIXES) for f in files):
                yield os.path.relpath(folder, root)


def word_in(root, rel, name, cache):
    if rel not in cache:
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                cache[rel] = f.read()
        except OSError:
            cache[rel] = None
    text = cache[rel]
    if text is None:
        return None
    bare = name.split("::")[-1]
    return re.search(r"\b" + re.escape(bare) + r"\b", text) is not None


def check_architecture(root, errors):
    path = os.path.join(root, "ARCHITECTURE.md")
    mapped, cache = set(), {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        m = MAP_ROW.match(line)
        if m:
            folder = m.group(1)
            mapped.add(folder)
            if not os.path.isdir(os.path.join(root, folder)):
                errors.append(f"ARCHITECTURE.md:{number}: folder {folder}/ does not exist")
            continue
        m = INDEX_ROW.match(line)
        if not m:
            continue
        name = m.group(1)
        for rel in re.findall(r"`([^`]+)`", m.group(2)):
            found = word_in(root, rel, name, cache)
            if found is None:
                errors.append(f"ARCHITECTURE.md:{number}: {rel} (for {name}) does not exist")
            elif not found:
                errors.append(f"ARCHITECTURE.md:{number}: {name} is not in {rel}")
    for folder in source_folders(root):
        if folder not in mapped:
            errors.append(f"ARCHITECTURE.md: the folder map lacks {folder}/")


def check_threads(root, errors):
    path = os.path.join(root, "THREADS.md")
    if not os.path.exists(path):
        errors.append("THREADS.md is missing")
        return
    cache, rows = {}, 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            m = THREAD_ROW.match(line)
            if not m:
                continue
            rows += 1
            entry, rel = m.group(1), m.group(2)
            found = word_in(root, rel, entry, cache)
            if found is None:
                errors.append(f"THREADS.md:{number}: {rel} does not exist")
            elif not found:
                errors.append(f"THREADS.md:{number}: {entry} is not in {rel}")
    if rows == 0:
        errors.append("THREADS.md: no thread rows")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--no-threads", action="store_true", help="check ARCHITECTURE.md only")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if not os.path.exists(os.path.join(root, "ARCHITECTURE.md")):
        print(f"check_architecture: no ARCHITECTURE.md in {root}", file=sys.stderr)
        return 2
    errors = []
    check_architecture(root, errors)
    if not args.no_threads:
        check_threads(root, errors)
    for e in errors:
        print(e)
    if errors:
        print(f"check_architecture: {len(errors)} difference(s) between the documents and the code")
        return 1
    print("check_architecture: the documents match the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
