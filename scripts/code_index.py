"""Where the code declares each name, as universal-ctags reads it, and what a file's code says once
its comments and string literals are gone.

The documents' checks ask this instead of searching the text: a word in a comment, a parameter or a
local variable of the same spelling is not where a name lives.
"""
import json
import os
import re
import shutil
import subprocess

# What a reader looks up: types, functions, members, constants, variables, namespaces, macros.
DECLARING_KINDS = frozenset({
    "class", "struct", "union", "enum", "enumerator", "typedef", "alias", "namespace",
    "function", "prototype", "member", "variable", "externvar", "macro",
})
# Spellings that only live inside one function or one template: never an index entry.
LOCAL_KINDS = frozenset({"local", "parameter", "tparam", "label", "macroparam"})
CTAGS_NAMES = ("universal-ctags", "ctags-universal", "ctags")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")


class CtagsMissing(Exception):
    """ctags is missing or is not universal-ctags."""


def find_ctags():
    for name in CTAGS_NAMES:
        path = shutil.which(name)
        if not path:
            continue
        version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        if version.startswith("Universal Ctags"):
            return path
    raise CtagsMissing("universal-ctags is not installed (scripts/install-deps.sh installs it)")


def source_files(root, folders):
    for folder in folders:
        for parent, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(parent, f), root)


def plain_scope(scope):
    """The scope without the anonymous namespaces ctags names __anonXXXX."""
    return "::".join(p for p in (scope or "").split("::") if p and not p.startswith("__anon"))


class Tag:
    __slots__ = ("name", "path", "kind", "line", "scope")

    def __init__(self, name, path, kind, line, scope):
        self.name, self.path, self.kind, self.line, self.scope = name, path, kind, line, scope

    def owned_by(self, owner):
        """True when the tag sits in `owner` (`Class`, `ns::Class`), read from the right."""
        if not owner:
            return True
        scope = self.scope.split("::") if self.scope else []
        want = owner.split("::")
        return scope[-len(want):] == want


class CodeIndex:
    def __init__(self, root, files):
        self.root = root
        self.by_name = {}
        self._code = {}
        files = sorted(set(f for f in files if os.path.isfile(os.path.join(root, f))))
        self.files = files
        if not files:
            return
        r = subprocess.run(
            [find_ctags(), "--languages=C,C++", "--kinds-C=*", "--kinds-C++=*", "--fields=+nKZ",
             "--output-format=json", "-f", "-", "-L", "-"],
            cwd=root, input="\n".join(files) + "\n", capture_output=True, text=True, check=True)
        for line in r.stdout.splitlines():
            t = json.loads(line)
            if t.get("_type") != "tag" or "kind" not in t:
                continue
            tag = Tag(t["name"], t["path"], t["kind"], t.get("line", 0), plain_scope(t.get("scope")))
            self.by_name.setdefault(tag.name, []).append(tag)

    def tags(self, name, owner="", kinds=DECLARING_KINDS):
        return [t for t in self.by_name.get(name, ()) if t.kind in kinds and t.owned_by(owner)]

    def declared_in(self, name, owner="", kinds=DECLARING_KINDS):
        """The files that declare or define `name` (in `owner` when given), sorted."""
        return sorted({t.path for t in self.tags(name, owner, kinds)})

    def locals_in(self, name, path=None):
        return [t for t in self.by_name.get(name, ())
                if t.kind in LOCAL_KINDS and (path is None or t.path == path)]

    def owners(self, name):
        """The types and namespaces that declare `name` ("" for the global one), sorted."""
        return sorted({t.scope for t in self.tags(name)})

    def words_of(self, path):
        """The words of the file's code once comments and string and character literals are gone."""
        if path not in self._code:
            try:
                with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
                    self._code[path] = set(WORD.findall(strip_comments_and_strings(f.read())))
            except OSError:
                self._code[path] = set()
        return self._code[path]

    def in_code(self, name, path):
        return name in self.words_of(path)


WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# A comment, a raw string, a string or a character literal, in the order C++ reads them.
_NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL)


def strip_comments_and_strings(text):
    # Line breaks stay so that nothing joins two words; everything else in the noise goes.
    return _NOISE.sub(lambda m: "\n" * m.group(0).count("\n") or " ", text)
