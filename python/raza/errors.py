"""The DB-API error for a server error that the core reports as OSError (a failed COPY).

The core raises OSError for every COPY problem; one that the server reported
carries the server's `sqlstate` and `diag`, and becomes here the exception of
the class the core gives that SQLSTATE everywhere else, with both attributes.
"""

from __future__ import annotations

import _pg

# The core's classes by SQLSTATE: the two-character class first, then its first
# character, as the core chooses them for a failed statement.
_BY_CLASS: dict[str, type[_pg.Error]] = {
    "0A": _pg.NotSupportedError,
    "20": _pg.ProgrammingError, "21": _pg.ProgrammingError,
    "22": _pg.DataError,
    "23": _pg.IntegrityError,
    "24": _pg.InternalError, "25": _pg.InternalError,
    "26": _pg.OperationalError, "27": _pg.OperationalError, "28": _pg.OperationalError,
    "2B": _pg.InternalError, "2D": _pg.InternalError, "2F": _pg.InternalError,
    "34": _pg.OperationalError,
    "38": _pg.InternalError, "39": _pg.InternalError, "3B": _pg.InternalError,
    "3D": _pg.ProgrammingError, "3F": _pg.ProgrammingError,
    "40": _pg.OperationalError,
    "42": _pg.ProgrammingError, "44": _pg.ProgrammingError,
}
_BY_FIRST: dict[str, type[_pg.Error]] = {
    "5": _pg.OperationalError, "F": _pg.InternalError, "H": _pg.OperationalError,
    "P": _pg.InternalError, "X": _pg.InternalError,
}


def class_for_sqlstate(sqlstate: str) -> type[_pg.Error]:
    """The exception class of a SQLSTATE (DatabaseError for the codes of no group)."""
    return _BY_CLASS.get(sqlstate[:2]) or _BY_FIRST.get(sqlstate[:1], _pg.DatabaseError)


def server_error(e: OSError) -> _pg.Error:
    """The DB-API error for the core's OSError: by its SQLSTATE, with its `sqlstate`
    and `diag`; DatabaseError (sqlstate None) when no server reported it."""
    sqlstate = getattr(e, "sqlstate", None)
    cls = class_for_sqlstate(sqlstate) if isinstance(sqlstate, str) else _pg.DatabaseError
    error = cls(str(e))
    if sqlstate is not None:
        error.sqlstate = sqlstate
        error.diag = getattr(e, "diag", None)
    return error
