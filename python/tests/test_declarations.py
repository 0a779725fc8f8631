"""The package's declarations of the library's calls and records are the headers' own, and its
version is the library's."""

import os
import re
import tomllib

import cffi

import pavi
from pavi import _lib

SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")


def header_text(name):
    with open(os.path.join(SOURCE, "src", "headers", name)) as header:
        text = header.read()
    text = re.sub(r"/\*.*?\*/|//[^\n]*", "", text, flags=re.S)
    text = "\n".join(line for line in text.splitlines() if not line.startswith("#"))
    # The C++ guard's braces, left once its #ifdef lines are gone.
    return re.sub(r'extern "C" \{|^\}$', "", text, flags=re.M)


def described(ffi, name):
    """What a type is: its size and its fields (name, type, offset) or its enumerators."""
    kind = ffi.typeof(name)
    if kind.kind == "enum":
        return kind.kind, sorted(kind.elements.items())
    if kind.kind == "struct" and kind.fields is not None:
        return ffi.sizeof(kind), [(f, field.type.cname, field.offset) for f, field in kind.fields]
    return kind.kind, kind.cname


def test_every_declaration_is_the_headers():
    headers = cffi.FFI()
    headers.cdef("".join(header_text(name) for name in ("PV_types.h", "pavi.h", "pavi_engine.h")))
    library = headers.dlopen(os.environ.get("PAVI_LIBRARY") or "libpavi.so.0")
    functions = set(re.findall(r"\b(PV_\w+)\(", _lib.DECLARATIONS))
    types = set(re.findall(r"typedef (?:struct|enum) (PV_\w+)|\} (PV_\w+);", _lib.DECLARATIONS))
    types = {name for pair in types for name in pair if name}
    assert len(functions) == 37 and len(types) == 14
    for name in sorted(functions):
        assert _lib.ffi.typeof(getattr(_lib.lib, name)).cname == headers.typeof(getattr(library, name)).cname, name
    for name in sorted(types):
        assert described(_lib.ffi, name) == described(headers, name), name


def test_the_package_s_version_is_the_library_s():
    with open(os.path.join(SOURCE, "python", "pyproject.toml"), "rb") as project:
        assert tomllib.load(project)["project"]["version"] == pavi.__version__
