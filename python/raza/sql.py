"""Quoting of identifiers and literals for the few statements raza composes itself.

User values never go into SQL text: they travel as bound parameters. Names
(tables, columns, cursors, savepoints) cannot be bound, so they are quoted here.
"""

from __future__ import annotations

from collections.abc import Iterable

from _pg import ProgrammingError


def quote_ident(name: str) -> str:
    """One identifier in double quotes, inner double quotes doubled."""
    if not isinstance(name, str):
        raise ProgrammingError(f"an identifier must be a str, not {type(name).__name__}")
    if not name or "\0" in name:
        raise ProgrammingError(f"invalid identifier {name!r}")
    return '"' + name.replace('"', '""') + '"'


def quote_dotted(name: str) -> str:
    """A possibly qualified name: 'schema.table' is split on its dots and each part quoted.

    A name that itself holds a dot cannot be given in this form; pass a
    sequence of parts (('my.schema', 'table')) instead.
    """
    if isinstance(name, str):
        return ".".join(quote_ident(part) for part in name.split("."))
    if isinstance(name, Iterable):
        return ".".join(quote_ident(part) for part in name)
    raise ProgrammingError(f"a name must be a str or a sequence of str, not {type(name).__name__}")


def quote_literal(value: str) -> str:
    """A string constant in the E'' form, valid whatever standard_conforming_strings says."""
    if "\0" in value:
        raise ProgrammingError("a string constant cannot hold NUL")
    return "E'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
