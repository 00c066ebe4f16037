#!/usr/bin/env python3
"""Holds ARCHITECTURE.md, NAMES.md and THREADS.md to the code.

ARCHITECTURE.md: every folder the folder map names exists, and every product folder (a folder under
a module that holds sources) is in the map.

NAMES.md, the name index, has two kinds of table. Under `| name | declared in |` each row's name is
declared or defined in every file the row names, as universal-ctags indexes the code: a type,
function, member, enumerator, constant, variable, namespace or macro. A parameter, a local variable
or a word in a comment or a string is not a declaration. A name written `Owner::name` must sit in
`Owner`. Under `| library name | called in |` each name belongs to a library (the project declares it
nowhere) and every file named uses it in its code, not only in a comment or a string.

THREADS.md: every thread row's entry function is declared in its file, or, for a routine a library
runs, used in its file's code.

A document that has drifted from the code is worse than none: this runs as a test so that moving a
function or a folder fails the build until the document follows. `--suggest` prints the row as the
code now has it for each row that fails (or for the names given), to paste over the old one;
`--fix` writes it over the old row where there is exactly one, and lists the rest.

Exit status: 0 when the documents match the code, 1 when they do not, 2 on bad arguments or when
universal-ctags is missing.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import code_index  # noqa: E402

MODULES = ("platform", "common", "softdev", "media", "link", "shell", "service", "busdriver")
MAP_ROW = re.compile(r"^\|\s*`([a-z0-9_/\-]+)/`\s*\|")
NAME_ROW = re.compile(r"^\|\s*`([A-Za-z_][A-Za-z0-9_:~]*)`\s*\|\s*((?:`[^`]+`(?:,\s*)?)+)\s*\|\s*$")
DECLARED_HEADER = re.compile(r"^\|\s*name\s*\|\s*declared in\s*\|\s*$")
CALLED_HEADER = re.compile(r"^\|\s*library name\s*\|\s*called in\s*\|\s*$")
THREAD_ROW = re.compile(r"^\|\s*[^|]+\|\s*`([A-Za-z_][A-Za-z0-9_:]*)`\s*\|\s*`([^`]+)`\s*\|")
DECLARED, CALLED = "| name | declared in |", "| library name | called in |"
# A name that more types or namespaces than this declare is a common word: a row that leaves its
# owner out would pass on whichever of them happens to sit in the file.
MOST_OWNERS_UNQUALIFIED = 2


class Row:
    """One name row of NAMES.md: its line, table kind ("declared" or "called"), name and files."""

    def __init__(self, doc, line, kind, name, files):
        self.doc, self.line, self.kind, self.name, self.files = doc, line, kind, name, files
        self.owner, _, self.bare = name.rpartition("::")

    def where(self):
        return f"{self.doc}:{self.line}: `{self.name}`"


def read_lines(root, doc):
    with open(os.path.join(root, doc), encoding="utf-8") as f:
        return f.read().splitlines()


def read_names(root, doc, errors):
    rows, kind = [], None
    for number, line in enumerate(read_lines(root, doc), 1):
        if DECLARED_HEADER.match(line):
            kind = "declared"
            continue
        if CALLED_HEADER.match(line):
            kind = "called"
            continue
        if not line.startswith("|"):
            kind = None if not line.strip() or line.startswith("#") else kind
            continue
        m = NAME_ROW.match(line)
        if not m:
            if line.startswith("| `"):
                errors.append(f"{doc}:{number}: a row the check cannot read; a name row is "
                              f"| `name` | `file`, `file` |")
            continue
        if kind is None:
            errors.append(f"{doc}:{number}: a name row outside a `name | declared in` or "
                          f"`library name | called in` table")
            continue
        rows.append(Row(doc, number, kind, m.group(1), re.findall(r"`([^`]+)`", m.group(2))))
    return rows


def local_note(index, name, rel):
    found = index.locals_in(name, rel)
    if not found:
        return ""
    t = found[0]
    return f"; there it is only a {t.kind} (line {t.line}), and locals and parameters are not indexed"


def too_common(index, row):
    """The owners of an unqualified name declared in more types or namespaces than a row may leave
    to chance, or an empty list."""
    owners = [] if row.owner else index.owners(row.bare)
    return owners if len(owners) > MOST_OWNERS_UNQUALIFIED else []


def check_files(where, files, root, errors, problem):
    """Adds `where: <problem>` for each file that is gone or in which problem(file) finds a fault."""
    for rel in files:
        why = f"{rel} does not exist" if not os.path.isfile(os.path.join(root, rel)) else problem(rel)
        if why:
            errors.append(f"{where}: {why}")


def names_list(owners):
    return ", ".join(o or "(global)" for o in owners)


def check_declared(row, index, root, errors):
    declared = index.declared_in(row.bare, row.owner)
    owners = too_common(index, row)
    if owners:
        errors.append(f"{row.where()}: a common name, declared in {len(owners)} types or namespaces "
                      f"({names_list(owners)}); write the row as Owner::{row.bare}")

    def problem(rel):
        if rel in declared:
            return None
        if declared:
            return f"not declared in {rel}{local_note(index, row.bare, rel)}; declared in {', '.join(declared)}"
        if row.owner and index.owners(row.bare):
            return (f"not declared in {rel}: no {row.owner} declares {row.bare}; "
                    f"{names_list(index.owners(row.bare))} do")
        why = local_note(index, row.bare, rel)
        if not why and index.in_code(row.bare, rel):
            why = "; the file uses it but the project declares it nowhere (a library's name goes under " \
                  "`library name | called in`)"
        elif not why:
            why = "; the name is in no code there (at most a comment or a string)"
        return f"not declared in {rel}: the code declares it nowhere{why}"
    check_files(row.where(), row.files, root, errors, problem)


def check_called(row, index, root, errors):
    declared = index.declared_in(row.bare, row.owner)
    if declared:
        errors.append(f"{row.where()}: under `called in` but the project declares it in "
                      f"{', '.join(declared)}; it belongs under `declared in`")
    check_files(row.where(), row.files, root, errors, lambda rel: None if index.in_code(row.bare, rel) else
                f"not used in the code of {rel} (at most in a comment or a string)")


def check_map(root, errors):
    mapped = set()
    for number, line in enumerate(read_lines(root, "ARCHITECTURE.md"), 1):
        m = MAP_ROW.match(line)
        if m:
            folder = m.group(1)
            mapped.add(folder)
            if not os.path.isdir(os.path.join(root, folder)):
                errors.append(f"ARCHITECTURE.md:{number}: folder {folder}/ does not exist")
        elif NAME_ROW.match(line):
            errors.append(f"ARCHITECTURE.md:{number}: a name row; the name index is NAMES.md")
    for module in MODULES:
        for folder, _, files in os.walk(os.path.join(root, module)):
            rel = os.path.relpath(folder, root)
            if any(f.endswith(code_index.SOURCE_SUFFIXES) for f in files) and rel not in mapped:
                errors.append(f"ARCHITECTURE.md: the folder map lacks {rel}/")


def read_threads(root, errors):
    if not os.path.exists(os.path.join(root, "THREADS.md")):
        errors.append("THREADS.md is missing")
        return []
    rows = [(n, m.group(1), m.group(2)) for n, line in enumerate(read_lines(root, "THREADS.md"), 1)
            for m in [THREAD_ROW.match(line)] if m]
    if not rows:
        errors.append("THREADS.md: no thread rows")
    return rows


def check_threads(rows, index, root, errors):
    for number, entry, rel in rows:
        owner, _, bare = entry.rpartition("::")
        declared = index.declared_in(bare, owner)

        def problem(rel):
            if rel in declared:
                return None
            if declared:
                return f"not declared in {rel}; declared in {', '.join(declared)}"
            # A routine a library runs (its thread's entry is inside the library): the call is here.
            return None if index.in_code(bare, rel) else f"not in the code of {rel}"
        check_files(f"THREADS.md:{number}: entry `{entry}`", [rel], root, errors, problem)


def row_text(name, files):
    return f"| `{name}` | {', '.join(f'`{f}`' for f in files)} |"


def suggestion(index, row):
    """The rows the code now gives for `row` (a Row, or a bare name to look up), each with the table
    it goes under; or a sentence on why there is none."""
    if isinstance(row, str):
        row = Row("", 0, "declared", row, [])
    declared = index.declared_in(row.bare, row.owner)
    owners = too_common(index, row)
    if owners:
        # One row per owner that the old row's files declare it in; every owner if none does.
        mine = sorted({t.scope for t in index.tags(row.bare) if t.path in row.files}) or owners
        return [(DECLARED, row_text(f"{o.split('::')[-1]}::{row.bare}" if o else row.bare,
                                    index.declared_in(row.bare, o.split("::")[-1] if o else "")))
                for o in mine]
    if declared:
        return [(DECLARED, row_text(row.name, declared))]
    if index.locals_in(row.bare):
        return [(None, f"`{row.name}` is only a local variable or parameter: it leaves the index")]
    users = [rel for rel in row.files if index.in_code(row.bare, rel)] or \
        [rel for rel in index.files if index.in_code(row.bare, rel)]
    if users:
        return [(CALLED, row_text(row.name, users))]
    return [(None, f"`{row.name}` is in no code: it leaves the index")]


def print_suggestions(index, rows):
    for row in rows:
        where = f"{row.doc}:{row.line}" if isinstance(row, Row) else row
        for header, text in suggestion(index, row):
            print(f"{where}: {text}" + (f"    (under `{header}`)" if header else ""))


def fix_rows(root, doc, index, failing):
    """Writes over each failing row that the code gives exactly one row for in the same table (a
    name that moved, a file list that grew or shrank); says what is left for a person."""
    path = os.path.join(root, doc)
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    left = []
    for row in failing:
        rows = suggestion(index, row)
        header, text = rows[0]
        if len(rows) == 1 and header == (DECLARED if row.kind == "declared" else CALLED):
            lines[row.line - 1] = text
            print(f"{doc}:{row.line}: {text}")
        else:
            left.append(row)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    if left:
        print(f"check_architecture: {len(left)} row(s) left for a person:")
        print_suggestions(index, left)
    return 1 if left else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--no-threads", action="store_true", help="leave THREADS.md out")
    parser.add_argument("--suggest", nargs="*", metavar="NAME",
                        help="print the row the code now gives for each failing row, or for NAME")
    parser.add_argument("--fix", action="store_true",
                        help="write the code's row over each failing row that has exactly one")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    for doc in ("ARCHITECTURE.md", "NAMES.md"):
        if not os.path.exists(os.path.join(root, doc)):
            print(f"check_architecture: no {doc} in {root}", file=sys.stderr)
            return 2
    errors = []
    check_map(root, errors)
    names = read_names(root, "NAMES.md", errors)
    threads = [] if args.no_threads else read_threads(root, errors)
    named = {rel for row in names for rel in row.files} | {rel for _, _, rel in threads}
    try:
        index = code_index.CodeIndex(root, set(code_index.source_files(root, MODULES)) | named)
    except code_index.CtagsMissing as e:
        print(f"check_architecture: {e}", file=sys.stderr)
        return 2
    if args.suggest:
        print_suggestions(index, args.suggest)
        return 0
    failing, row_errors = [], []
    for row in names:
        before = len(row_errors)
        (check_declared if row.kind == "declared" else check_called)(row, index, root, row_errors)
        if len(row_errors) > before:
            failing.append(row)
    thread_errors = []
    check_threads(threads, index, root, thread_errors)
    if args.suggest is not None:
        print_suggestions(index, failing)
        return 0
    if args.fix:
        for e in errors + thread_errors:
            print(e)
        return max(fix_rows(root, "NAMES.md", index, failing), 1 if errors + thread_errors else 0)
    errors += row_errors + thread_errors
    for e in errors:
        print(e)
    if errors:
        print(f"check_architecture: {len(errors)} difference(s) between the documents and the code; "
              f"`scripts/check_architecture.py --suggest` prints the rows as the code has them")
        return 1
    print("check_architecture: the documents match the code")
    return 0


if __name__ == "__main__":
    sys.exit(main())
