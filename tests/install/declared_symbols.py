"""Compares the symbols a shared library exports with those its installed headers
declare, and prints every difference.

    declared_symbols.py AST_JSON INCLUDE_DIR NM_OUTPUT [ALLOWED...]

AST_JSON is clang's JSON dump (-ast-dump=json) of one unit that includes every
installed header; INCLUDE_DIR the directory holding the headers (only declarations
in files below it count); NM_OUTPUT the output of `nm -D --defined-only` on the
library; each ALLOWED an exported symbol that no header declares but the library
exports on purpose. Exits 0 when the lists are equal, else 1.

A declaration counts when a host can link against it: a function, method,
constructor, destructor or variable with external linkage that the header does not
define (a definition in the header is inline and stays the host's), that is not
deleted, defaulted in the class or private (nor inside a private member), and not
a template. A polymorphic class adds its vtable and type information.
"""
import json
import os
import re
import subprocess
import sys

FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl"}


def units(text):
    """The dump is one JSON object per matched declaration, back to back."""
    decoder = json.JSONDecoder()
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            return
        node, at = decoder.raw_decode(text, at)
        yield node


class Walk:
    def __init__(self, include_dir):
        self.include_dir = os.path.realpath(include_dir) + "/"
        self.file = ""  # clang names a location's file only when it changes
        self.declared = set()
        self.classes = set()  # polymorphic classes declared in the headers

    def note_file(self, node):
        for key in ("loc", "range"):
            loc = node.get(key)
            if not isinstance(loc, dict):
                continue
            for part in (loc, loc.get("begin"), loc.get("end"), loc.get("spellingLoc"), loc.get("expansionLoc")):
                if isinstance(part, dict) and "file" in part:
                    self.file = os.path.realpath(part["file"])

    def skim(self, node):
        """Follows the files of a subtree that is not walked, as clang printed them."""
        for child in node.get("inner", []):
            self.note_file(child)
            self.skim(child)

    def ours(self):
        return self.file.startswith(self.include_dir)

    def visit(self, node, hidden=False, qualified="", in_record=False):
        self.note_file(node)
        kind = node.get("kind", "")
        if node.get("isImplicit"):
            self.skim(node)
            return
        private = hidden
        if kind in FUNCTION_KINDS:
            defined = any(c.get("kind") == "CompoundStmt" for c in node.get("inner", []))
            internal = kind == "FunctionDecl" and node.get("storageClass") == "static"
            if (self.ours() and not private and not defined and not internal and not node.get("inline")
                    and not node.get("pure")
                    and not node.get("constexpr") and not node.get("explicitlyDeleted")
                    and not node.get("explicitlyDefaulted") and "mangledName" in node):
                self.declared.add(node["mangledName"])
            self.skim(node)
            return
        if kind == "VarDecl":
            # A static member, or an extern variable at namespace scope; any other
            # variable a header holds is defined there (const: internal linkage).
            declared = node.get("storageClass") == ("static" if in_record else "extern")
            if (self.ours() and declared and not private and not node.get("inline")
                    and not node.get("constexpr") and "mangledName" in node):
                self.declared.add(node["mangledName"])
            self.skim(node)
            return
        if kind in ("FunctionTemplateDecl", "ClassTemplateDecl", "ClassTemplateSpecializationDecl") or (
                kind == "NamespaceDecl" and not node.get("name")):  # templates, and anonymous namespaces
            self.skim(node)
            return
        name = qualified
        record = kind == "CXXRecordDecl"
        if kind in ("NamespaceDecl", "CXXRecordDecl") and node.get("name"):
            name = (qualified + "::" if qualified else "") + node["name"]
            if record and self.ours() and not private and node.get("definitionData", {}).get("isPolymorphic"):
                self.classes.add(name)
        # clang marks access by specifier nodes among a class's members.
        access = "private" if node.get("tagUsed") == "class" else "public"
        for child in node.get("inner", []):
            if record and child.get("kind") == "AccessSpecDecl":
                access = child.get("access", access)
                continue
            hide = private or (record and access == "private")
            self.visit(child, hide, name, record or (in_record and kind != "NamespaceDecl"))


def normalized(symbol):
    """One name for a constructor's or destructor's variants (complete, base,
    deleting), which the header declares once."""
    symbol = re.sub(r"C2E", "C1E", symbol)
    symbol = re.sub(r"D[02]Ev", "D1Ev", symbol)
    return symbol


def demangled(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=True).stdout
    return dict(zip(symbols, out.splitlines()))


def main(argv):
    ast_path, include_dir, nm_path = argv[1:4]
    allowed = {normalized(s) for s in argv[4:]}
    walk = Walk(include_dir)
    with open(ast_path, encoding="utf-8") as f:
        for node in units(f.read()):
            walk.visit(node)

    exported = set()
    with open(nm_path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] != "A":
                exported.add(parts[2].split("@")[0])
    names = demangled(sorted(exported))
    special = re.compile(r"^(vtable|typeinfo|typeinfo name) for (.+)$")
    library = set()
    for symbol in exported:
        if normalized(symbol) in allowed:
            continue
        match = special.match(names.get(symbol, ""))
        if match and match.group(2) in walk.classes:
            continue
        library.add(normalized(symbol))
    declared = {normalized(s) for s in walk.declared}

    shown = demangled(sorted(library ^ declared))
    extra = sorted(library - declared)
    missing = sorted(declared - library)
    for title, symbols in (("exported but declared in no installed header", extra),
                           ("declared in an installed header but not exported", missing)):
        if symbols:
            print(f"{title}:")
            for s in symbols:
                print(f"  {shown.get(s, s)}   [{s}]")
    if extra or missing:
        return 1
    print(f"{len(declared)} declared symbols, all exported, nothing else "
          f"(with {len(walk.classes)} polymorphic classes' vtables and type information)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
