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

Known violations sit in a baseline file, one `file -> header` line each; they are tolerated
while the code still has them. A baseline line that matches no include any more is an error too,
so the baseline only ever shrinks.

Exit status: 0 when the tree keeps the rule, 1 when it does not, 2 on bad arguments.
"""
import argparse
import os
import re
import sys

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
    args = parser.parse_args()

    deps = read_table(args.deps)
    baseline = read_baseline(args.baseline)
    seen = set()
    errors = []
    for source, number, header, reason in violations(args.root, deps):
        key = (source, header)
        seen.add(key)
        if key not in baseline:
            verb = "opens" if header.startswith("namespace ") else \
                "defines" if header.startswith("variable ") else "includes"
            errors.append(f"{source}:{number}: {verb} {header} ({reason})")
    for key, number in sorted(baseline.items(), key=lambda item: item[1]):
        if key not in seen:
            errors.append(f"{args.baseline}:{number}: {key[0]} -> {key[1]} no longer holds: "
                          "remove the line")
    for error in errors:
        print(error)
    print(f"include rule: {len(errors)} errors, {len(baseline)} tolerated lines in the baseline")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
