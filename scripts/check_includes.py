#!/usr/bin/env python3
"""Checks the include rule between the product's modules.

Every quoted include in a module's folder names the module it comes from ("link/x.h"); a module
may include itself and the modules it declares as dependencies, nothing else (no tests, tools or
bare file names either). Operating-system headers belong to the platform layer only. The
dependency table has one line per module, `module: dep dep ...`.

Each module has a namespace of its own (platform, service and busdriver their names, Norvex's
other modules zelto::<module>); a file may open its own module's namespace only, never another's,
so that a module's names are declared where its files are.

A product header holds no mutable program-wide variable (an `inline` or `extern` one that is not
const): such state is a member of the object that owns it, reached through that object.

With --build (a folder holding the build's compile_commands.json), each source of the modules
and of tools/ is also read by include-what-you-use: an include that nothing in the file uses is
against the rule as well. Its other advice (what to add, forward declarations) is not the rule,
and only the product's own (quoted) headers are judged: which internal header of the standard or
system libraries provides a name changes between their versions, and the tool's tables for them
lag behind this toolchain's (it would call <chrono>, <mutex> or <cstdint> unused where they are not).
A module's namespace header (`<module>_namespace.h`) brings names in by using-directives, which
the tool does not see as use, so it is kept whatever the tool says.

Known violations sit in a baseline file, one `file -> header` line each; they are tolerated
while the code still has them. A baseline line that matches no include any more is an error too,
so the baseline only ever shrinks.

Exit status: 0 when the tree keeps the rule, 1 when it does not, 2 on bad arguments.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# Operating-system interfaces (POSIX, Linux, the sound server, systemd): platform/ wraps them.
SYSTEM_HEADERS = re.compile(
    r"^(unistd|poll|fcntl|dlfcn|pthread|signal|strings|semaphore|sched|pwd|grp|dirent|netdb|"
    r"ifaddrs|termios|spawn|syslog|libgen|glob|fnmatch|mqueue|aio)\.h$"
    r"|^(sys|arpa|netinet|net|linux|pulse|systemd)/")
SYSTEM_HEADER_OWNERS = {"platform"}
# A namespace opened at a line's start: `namespace a::b {`.
NAMESPACE = re.compile(r"^\s*namespace\s+([A-Za-z_][\w:]*)\s*\{")
TOP_LEVEL_NAMESPACES = {"platform", "service", "busdriver"}
# A mutable variable at namespace scope in a header: `inline T name{...};` or `extern T name;`
# (functions, constants and C linkage blocks aside).
INLINE_VARIABLE = re.compile(r"^\s*inline\s+(?!constexpr\b|const\b)[^(]*?([A-Za-z_]\w*)\s*(?:\{[^}]*\}|=[^(]*)?\s*;")
EXTERN_VARIABLE = re.compile(r'^\s*extern\s+(?!const\b|"C")[^(]*?([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;')


# Folders whose sources are read for unused includes besides the modules: programs that are not
# modules but are product code all the same.
UNUSED_ALSO = ("tools",)
# Headers the tool cannot see used (see above).
KEPT_WHATEVER_TOOL_SAYS = re.compile(r"_namespace\.h$")
IWYU = "include-what-you-use"
REMOVE_START = re.compile(r"^(.*) should remove these lines:$")
REMOVE_LINE = re.compile(r'^- #include "([^"]+)".*// lines (\d+)-\d+')


def iwyu_command(entry):
    """The compile command of a database entry, run by include-what-you-use instead."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # The object file is not made; the tool only reads.
    kept, skip = [], False
    for w in words[1:]:
        if skip:
            skip = False
            continue
        if w == "-o":
            skip = True
            continue
        kept.append(w)
    return [IWYU, "-Xiwyu", "--no_fwd_decls"] + kept


def read_unused(root, build, folders, jobs):
    """Yields (file, line, header) for every include include-what-you-use finds unused in the
    sources of `folders`; exits when the tool cannot read one."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        database = json.load(f)
    root = os.path.abspath(root)
    entries = []
    for entry in database:
        source = os.path.normpath(os.path.join(entry.get("directory", ""), entry["file"]))
        relative = os.path.relpath(source, root).replace(os.sep, "/")
        if relative.split("/", 1)[0] in folders:
            entries.append((entry, source))

    def run(item):
        entry, source = item
        done = subprocess.run(iwyu_command(entry), cwd=entry.get("directory", root),
                              capture_output=True, text=True)
        return source, done.stderr + done.stdout

    found = set()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, text in pool.map(run, sorted(entries, key=lambda e: e[1])):
            if re.search(r"\b(error|fatal error):", text):
                sys.exit(f"{IWYU} could not read {source}:\n{text}")
            current = None
            for line in text.splitlines():
                start = REMOVE_START.match(line)
                if start:
                    current = os.path.relpath(os.path.abspath(start.group(1)), root).replace(os.sep, "/")
                    continue
                if not line.strip():
                    current = None
                    continue
                unused = REMOVE_LINE.match(line)
                if current and unused:
                    header = unused.group(1)
                    if not KEPT_WHATEVER_TOOL_SAYS.search(header):
                        found.add((current, int(unused.group(2)), header))
    yield from sorted(found)


def module_namespace(module):
    return module if module in TOP_LEVEL_NAMESPACES else f"zelto::{module}"


def namespace_owner(name, modules):
    """The module whose namespace `name` is or lies in; "zelto" alone counts as no module's."""
    for module in modules:
        own = module_namespace(module)
        if name == own or name.startswith(own + "::"):
            return module
    return "zelto" if name == "zelto" or name.startswith("zelto::") else None


def split_lines(path, separator, form):
    """Yields (line number, left, right) for each `left<separator>right` line; # starts a comment."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            left, sep, right = line.partition(separator)
            if not sep or not left.strip():
                sys.exit(f"{path}:{number}: expected `{form}`")
            yield number, left.strip(), right.strip()


def read_table(path):
    return {module: set(rest.split()) | {module}
            for _, module, rest in split_lines(path, ":", "module: dep dep ...")}


def read_baseline(path):
    return {(source, header): number
            for number, source, header in split_lines(path, " -> ", "file -> header")}


def violations(root, deps):
    """Yields (file, line, header, reason) for every include against the rule."""
    for module in sorted(deps):
        top = os.path.join(root, module)
        for folder, subfolders, files in os.walk(top):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        opened = NAMESPACE.match(text)
                        if opened:
                            owner = namespace_owner(opened.group(1), deps)
                            if owner is not None and owner != module:
                                yield (relative, number, f"namespace {opened.group(1)}",
                                       f"{module}'s files open {module_namespace(module)} only")
                            continue
                        variable = (INLINE_VARIABLE.match(text) or EXTERN_VARIABLE.match(text)) \
                            if name.endswith((".h", ".hpp")) else None
                        if variable:
                            yield (relative, number, f"variable {variable.group(1)}",
                                   "mutable program-wide state is a member of the object that owns it")
                            continue
                        quoted = QUOTED.match(text)
                        if quoted:
                            header = quoted.group(1)
                            origin = header.split("/", 1)[0] if "/" in header else None
                            if origin is None:
                                yield relative, number, header, "names no module folder"
                            elif origin not in deps[module]:
                                allowed = " ".join(sorted(deps[module]))
                                yield (relative, number, header,
                                       f"{module} may include: {allowed}")
                            continue
                        angled = ANGLED.match(text)
                        if angled and module not in SYSTEM_HEADER_OWNERS and \
                                SYSTEM_HEADERS.search(angled.group(1)):
                            yield (relative, number, f"<{angled.group(1)}>",
                                   "operating-system headers belong to platform/")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here), help="source tree")
    parser.add_argument("--deps", default=os.path.join(here, "module_deps.txt"),
                        help="module dependency table")
    parser.add_argument("--baseline", default=os.path.join(here, "include_baseline.txt"),
                        help="tolerated violations, `file -> header` per line")
    parser.add_argument("--build", help="build folder with compile_commands.json: also find unused includes")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="sources read at once")
    args = parser.parse_args()

    deps = read_table(args.deps)
    baseline = read_baseline(args.baseline)
    seen = set()
    errors = []
    found = list(violations(args.root, deps))
    if args.build:
        found += [(source, number, f"unused {header}", "nothing in the file uses it")
                  for source, number, header in
                  read_unused(args.root, args.build, set(deps) | set(UNUSED_ALSO), args.jobs)]
    for source, number, header, reason in found:
        key = (source, header)
        seen.add(key)
        if key not in baseline:
            verb = "opens" if header.startswith("namespace ") else \
                "defines" if header.startswith("variable ") else \
                "keeps" if header.startswith("unused ") else "includes"
            errors.append(f"{source}:{number}: {verb} {header} ({reason})")
    for key, number in sorted(baseline.items(), key=lambda item: item[1]):
        # Unused includes are only looked for with --build.
        if key not in seen and (args.build or not key[1].startswith("unused ")):
            errors.append(f"{args.baseline}:{number}: {key[0]} -> {key[1]} no longer holds: "
                          "remove the line")
    for error in errors:
        print(error)
    print(f"include rule: {len(errors)} errors, {len(baseline)} tolerated lines in the baseline")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
