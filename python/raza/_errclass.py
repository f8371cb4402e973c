"""raza's class for an error the core raised: the class of its exact SQLSTATE.

The core raises the DB-API class of a SQLSTATE's class (IntegrityError for
23505); raza gives the same instance the class of its code from raza.errors
(UniqueViolation, a subclass of IntegrityError), so that both ``except``
clauses catch it. A failed COPY, which the core reports as OSError, becomes an
error of the same class, with the server's ``sqlstate`` and ``diag``.
"""

from __future__ import annotations

import _pg

from .errors import _class_for_sqlstate


def refine(e: BaseException) -> None:
    """Re-classes a server error of the core in place: its message, `sqlstate`, `diag`
    and traceback stay. Errors found by the client (no SQLSTATE) keep their class;
    the caller skips those of a lost connection, which are OperationalError."""
    if not isinstance(e, _pg.Error):
        return
    sqlstate = getattr(e, "sqlstate", None)
    if not isinstance(sqlstate, str) or not sqlstate:
        return
    cls = _class_for_sqlstate(sqlstate, type(e))
    if cls is not type(e):
        e.__class__ = cls


def copy_error(e: OSError) -> _pg.Error:
    """The DB-API error for the core's OSError of a failed COPY: the class of its
    SQLSTATE with its `sqlstate` and `diag`; DatabaseError (sqlstate None) when no
    server reported it."""
    sqlstate = getattr(e, "sqlstate", None)
    if not isinstance(sqlstate, str) or not sqlstate:
        return _pg.DatabaseError(str(e))
    error = _class_for_sqlstate(sqlstate, _pg.DatabaseError)(str(e))
    error.sqlstate = sqlstate
    error.diag = getattr(e, "diag", None)
    return error
