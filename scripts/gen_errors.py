"""Writes python/raza/errors.py: one exception class per SQLSTATE, from the
list of error codes PostgreSQL ships (errcodes.txt, installed with the server
in its share directory).

    python3 scripts/gen_errors.py [ERRCODES_TXT] [OUTPUT]

Class names are the condition names in CamelCase (unique_violation becomes
UniqueViolation). The few condition names that appear under two codes keep
the plain name for the code of the error class; the other code takes a
suffix: "Warning" in class 01, "Ext" in the external-routine classes 38 and
39. A name equal to one of the DB-API classes (internal_error, warning) takes
a trailing underscore, so that it does not hide that class in the module.

Each class derives from the DB-API class that its SQLSTATE class maps to;
the table below is that mapping, by the first two characters of the code.
"""

from __future__ import annotations

import builtins
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = "/usr/share/postgresql/15/errcodes.txt"
DEFAULT_OUTPUT = os.path.join(HERE, "..", "python", "raza", "errors.py")

# The DB-API base of each SQLSTATE class; classes not listed are DatabaseError.
BASES = {
    "00": "Warning",
    "01": "Warning",
    "08": "OperationalError",
    "0A": "NotSupportedError",
    "20": "ProgrammingError",
    "21": "ProgrammingError",
    "22": "DataError",
    "23": "IntegrityError",
    "24": "InternalError",
    "25": "InternalError",
    "26": "ProgrammingError",
    "27": "OperationalError",
    "28": "OperationalError",
    "2B": "InternalError",
    "2D": "InternalError",
    "2F": "InternalError",
    "34": "ProgrammingError",
    "38": "InternalError",
    "39": "InternalError",
    "3B": "InternalError",
    "3D": "ProgrammingError",
    "3F": "ProgrammingError",
    "40": "OperationalError",
    "42": "ProgrammingError",
    "44": "ProgrammingError",
    "53": "OperationalError",
    "54": "OperationalError",
    "55": "OperationalError",
    "57": "OperationalError",
    "58": "OperationalError",
    "F0": "InternalError",
    "HV": "OperationalError",
    "P0": "ProgrammingError",
    "XX": "InternalError",
}

# Suffixes for the second code of a condition name that appears twice.
DUPLICATE_SUFFIX = {"01": "Warning", "38": "Ext", "39": "Ext"}

DBAPI_NAMES = {
    "Error", "Warning", "InterfaceError", "DatabaseError", "InternalError", "OperationalError",
    "ProgrammingError", "IntegrityError", "DataError", "NotSupportedError",
}

# Names of built-in exceptions that a class also takes: the module has them,
# but `import *` does not bring them in, so that it never hides the built-in
# one. Written out rather than read from the running interpreter, so that
# every Python version generates the same file; names() refuses any other.
BUILTIN_NAMES = {"SyntaxError", "SystemError"}

LINE = re.compile(r"^([0-9A-Z]{5})\s+([EWS])\s+(ERRCODE_[A-Z0-9_]+)(?:\s+([a-z0-9_]+))?\s*$")
SECTION = re.compile(r"^Section:\s*(.*?)\s*$")


def parse(text):
    """[(section title, [(sqlstate, condition name), ...]), ...] in the file's order.

    Lines without a condition name give a second macro name to a code listed
    with its name elsewhere in the file; they add no code."""
    sections = []
    seen = set()
    aliases = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        m = SECTION.match(line)
        if m:
            sections.append((m.group(1), []))
            continue
        m = LINE.match(line)
        if not m:
            raise ValueError(f"line {number} is not understood: {line!r}")
        code, _kind, _macro, name = m.groups()
        if name is None:
            aliases[code] = number
            continue
        if code in seen:
            raise ValueError(f"line {number}: code {code} listed twice")
        seen.add(code)
        sections[-1][1].append((code, name))
    for code, number in aliases.items():
        if code not in seen:
            raise ValueError(f"line {number}: code {code} has no condition name")
    return sections


def camel(name):
    return "".join(part.capitalize() for part in name.split("_"))


def names(sections):
    """{sqlstate: (class name, lookup name)}: the lookup name is the condition
    name, with the suffix of the class name added where a suffix was needed."""
    codes = [entry for _, entries in sections for entry in entries]
    count = {}
    for _, name in codes:
        count[name] = count.get(name, 0) + 1
    result = {}
    for code, name in codes:
        suffix = DUPLICATE_SUFFIX.get(code[:2], "") if count[name] > 1 else ""
        cls = camel(name) + suffix
        if cls in DBAPI_NAMES:
            cls += "_"
        result[code] = (cls, name + ("_" + suffix.lower() if suffix else ""))
    # Two codes of one name without a suffix rule between them would clash here.
    taken = {}
    for code, (cls, _) in result.items():
        if cls in taken:
            raise ValueError(f"class name {cls} given to {taken[cls]} and {code}")
        if hasattr(builtins, cls) and cls not in BUILTIN_NAMES:
            raise ValueError(f"class name {cls} of {code} is a built-in name: add it to BUILTIN_NAMES")
        taken[cls] = code
    return result


def version_of(path):
    """The PostgreSQL version the list came from: the major version in the
    installed path (/usr/share/postgresql/15/...), else unknown."""
    m = re.search(r"postgresql/(\d+)/", os.path.realpath(path))
    return m.group(1) if m else "(unknown version)"


HEADER = '''\
"""One exception class per SQLSTATE, named after PostgreSQL's condition names.

The DB-API classes are here too (they are the core's, as in ``raza``).
Each class derives from the DB-API class of its SQLSTATE class (so
``except raza.IntegrityError`` still catches ``UniqueViolation``) and carries
its code as the class attribute ``sqlstate``. ``lookup()`` finds a class by
code or by condition name.
"""

# This file is generated by scripts/gen_errors.py from the errcodes.txt of
# PostgreSQL {version}; do not edit it by hand, run the generator again.

from __future__ import annotations

from typing import Optional

from _pg import (
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
)
'''

FOOTER = '''

# ------------------------------------------------------------------ lookups

_by_code: dict[str, type[Exception]] = {{
{by_code}
}}

_by_name: dict[str, str] = {{
{by_name}
}}


def lookup(key: str) -> type[Exception]:
    """The class of a SQLSTATE ("23505") or of a condition name in any case
    ("UNIQUE_VIOLATION", "unique_violation"); KeyError for an unknown key."""
    try:
        upper, lower = key.upper(), key.lower()
    except AttributeError:
        raise KeyError(key) from None
    cls = _by_code.get(upper)
    if cls is not None:
        return cls
    code = _by_name.get(lower)
    if code is None:
        raise KeyError(key)
    return _by_code[code]


def _class_for_sqlstate(sqlstate: Optional[str], fallback: type[Error]) -> type[Error]:
    """The class to raise for a server error with this SQLSTATE.

    The class of the exact code when it is known; otherwise the DB-API base of
    the code's SQLSTATE class (a code of a newer server, say); `fallback` when
    there is no SQLSTATE or its class is not known either. The class returned
    is an Error subclass (warning codes never arrive as errors)."""
    if sqlstate:
        cls = _by_code.get(sqlstate)
        if cls is not None and issubclass(cls, Error):
            return cls
        base = _class_bases.get(sqlstate[:2])
        if base is not None and issubclass(base, Error):
            return base
    return fallback


# The base of each SQLSTATE class, for a code this list does not have.
_class_bases: dict[str, type[Exception]] = {{
{class_bases}
}}

__all__ = [
{all_names}
]
'''


# The headings of the module's sections are the file's, shortened for two
# classes to their subject.
HEADINGS = {"0P": "Invalid Role", "28": "Invalid Authorization"}


def generate(sections, version):
    table = names(sections)
    out = [HEADER.format(version=version)]
    for title, entries in sections:
        code_class = entries[0][0][:2] if entries else ""
        if code_class in HEADINGS:
            title = f"Class {code_class} - {HEADINGS[code_class]}"
        out.append(f"\n\n# {title}\n")
        for code, _ in entries:
            cls, _ = table[code]
            base = BASES.get(code[:2], "DatabaseError")
            out.append(f'\n\nclass {cls}({base}):\n    sqlstate: Optional[str] = "{code}"\n')
    by_code = "\n".join(f'    "{code}": {table[code][0]},' for code in table)
    by_name = "\n".join(f'    "{lname}": "{code}",' for code, (_, lname) in table.items())
    classes = sorted({code[:2] for code in table})
    class_bases = "\n".join(f'    "{c}": {BASES.get(c, "DatabaseError")},' for c in classes)
    all_names = "\n".join(
        f'    "{n}",' for n in sorted([cls for cls, _ in table.values() if cls not in BUILTIN_NAMES] + sorted(DBAPI_NAMES) + ["lookup"])
    )
    out.append(FOOTER.format(by_code=by_code, by_name=by_name, class_bases=class_bases, all_names=all_names))
    return "".join(out)


def main(argv):
    source = argv[1] if len(argv) > 1 else DEFAULT_SOURCE
    output = argv[2] if len(argv) > 2 else DEFAULT_OUTPUT
    with open(source, encoding="utf-8") as f:
        text = f.read()
    code = generate(parse(text), version_of(source))
    with open(output, "w", encoding="utf-8") as f:
        f.write(code)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
