#!/usr/bin/env python3
"""Checks that each module's CMakeLists.txt lists exactly the sources in its folder.

The modules list their sources by name (zelto_module(<module> SOURCES ...)) so that what a library
holds is visible where it is declared; this check keeps those lists from drifting: a source file a
list lacks would be left out of the build without a word until something needs it, and a listed
file that is gone fails the configure step late. A module's program entry (main.cpp) is named by its
add_executable instead, and a library the folder keeps apart from its module by its add_library.

Exit status: 0 when every list matches its folder, 1 when one does not, 2 on bad arguments.
"""
import argparse
import os
import re
import sys

MODULES = ("platform", "common", "softdev", "media", "link", "shell", "service")
SOURCE_SUFFIXES = (".cpp", ".c")
BLOCK = re.compile(r"zelto_module\(\s*(\w+)\s+SOURCES\s+([^)]*)\)", re.S)
EXECUTABLE = re.compile(r"add_executable\(\s*[\w-]+\s+([^)]*)\)", re.S)
# A library of the folder besides the module's own (one that must stay out of the module, as the
# desktop backend out of the platform library): add_library(<name> <TYPE> <file>...).
LIBRARY = re.compile(r"add_library\(\s*[\w-]+\s+(?:STATIC|OBJECT|SHARED)\s+([^)]*)\)", re.S)


def listed(cmake_text, module):
    names, entries = set(), set()
    for m in BLOCK.finditer(cmake_text):
        if m.group(1) == module:
            names.update(m.group(2).split())
    for m in EXECUTABLE.finditer(cmake_text):
        entries.update(m.group(1).split())
    for m in LIBRARY.finditer(cmake_text):
        entries.update(m.group(1).split())
    return names, entries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    errors = []
    for module in MODULES:
        folder = os.path.join(root, module)
        cmake = os.path.join(folder, "CMakeLists.txt")
        if not os.path.exists(cmake):
            errors.append(f"{module}/CMakeLists.txt is missing")
            continue
        with open(cmake, encoding="utf-8") as f:
            names, entries = listed(f.read(), module)
        if not names:
            errors.append(f"{module}/CMakeLists.txt: no zelto_module({module} SOURCES ...)")
        present = set()
        for dirpath, _, files in os.walk(folder):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    present.add(os.path.relpath(os.path.join(dirpath, name), folder))
        for rel in sorted(present - names - entries):
            errors.append(f"{module}/{rel}: not listed in {module}/CMakeLists.txt")
        for rel in sorted(names - present):
            errors.append(f"{module}/CMakeLists.txt lists {rel}, which does not exist")
    for e in errors:
        print(e)
    if errors:
        print(f"check_module_sources: {len(errors)} difference(s)")
        return 1
    print("check_module_sources: every module lists its sources")
    return 0


if __name__ == "__main__":
    sys.exit(main())
