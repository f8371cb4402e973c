"""Notifications (LISTEN/NOTIFY) and server notices, as psycopg's Notify and Diagnostic.

The core hands each notice to one receiver per connection, after the libpq
call it arrived in and on that call's thread; the receiver made here turns it
into a Diagnostic for the connection's notice handlers, or logs it on the
`raza` logger when there are none. Notifications are queued by libpq and
taken from it by the connection (see Connection.notifies()).
"""

from __future__ import annotations

import logging
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

if TYPE_CHECKING:
    from ._conn_base import BaseConnection

logger = logging.getLogger("raza")


class Notify(NamedTuple):
    """One notification: the channel, the payload ('' without one) and the process
    id of the server process that sent it."""

    channel: str
    payload: str
    pid: int


class Diagnostic:
    """The fields of a server notice (a message of severity NOTICE, WARNING, INFO,
    LOG or DEBUG), named as psycopg names them; a field the server did not send
    is None."""

    __slots__ = (
        "severity", "severity_nonlocalized", "sqlstate", "message_primary", "message_detail",
        "message_hint", "statement_position", "internal_position", "internal_query", "context",
        "schema_name", "table_name", "column_name", "datatype_name", "constraint_name",
        "source_file", "source_line", "source_function", "message",
    )

    severity: Optional[str]
    severity_nonlocalized: Optional[str]
    sqlstate: Optional[str]
    message_primary: Optional[str]
    message_detail: Optional[str]
    message_hint: Optional[str]
    statement_position: Optional[str]
    internal_position: Optional[str]
    internal_query: Optional[str]
    context: Optional[str]
    schema_name: Optional[str]
    table_name: Optional[str]
    column_name: Optional[str]
    datatype_name: Optional[str]
    constraint_name: Optional[str]
    source_file: Optional[str]
    source_line: Optional[str]
    source_function: Optional[str]
    message: str  # the whole text as libpq formats it: "NOTICE:  ..." and the detail lines

    def __init__(self, **fields: Optional[str]) -> None:
        unknown = fields.keys() - set(self.__slots__)
        if unknown:
            raise TypeError(f"unknown diagnostic field {unknown.pop()!r}")
        for name in self.__slots__:
            object.__setattr__(self, name, fields.get(name))
        object.__setattr__(self, "message", fields.get("message") or fields.get("message_primary") or "")

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __repr__(self) -> str:
        return f"<raza.Diagnostic {self.severity}: {self.message_primary!r}>"


NoticeHandler = Callable[[Diagnostic], object]
NotifyHandler = Callable[[Notify], object]

# Severities and the logging levels their notices are logged at when a
# connection has no notice handler.
_LEVELS = {
    "WARNING": logging.WARNING,
    "NOTICE": logging.INFO,
    "INFO": logging.INFO,
    "LOG": logging.INFO,
    "DEBUG": logging.DEBUG,
}


def _text(value: Any) -> Optional[str]:
    """A notice's field as str: the core gives bytes for text that does not decode
    in the client encoding."""
    if value is None or isinstance(value, str):
        return value
    return bytes(value).decode("utf-8", "backslashreplace")


def diagnostic(notice: Any) -> Diagnostic:
    """A Diagnostic of the core's Notice, copied while the notice is attached."""
    return Diagnostic(
        severity=_text(notice.severity),
        message_primary=_text(notice.primary),
        message_detail=_text(notice.detail),
        message_hint=_text(notice.hint),
        message=_text(notice.message),
        **{name: _text(getattr(notice, name)) for name in _FIELDS},
    )


# The fields that the core's Notice has under the Diagnostic's own names.
_FIELDS = (
    "severity_nonlocalized", "sqlstate", "statement_position", "internal_position", "internal_query",
    "context", "schema_name", "table_name", "column_name", "datatype_name", "constraint_name",
    "source_file", "source_line", "source_function",
)


def level(severity: Optional[str]) -> int:
    """The logging level of a notice of this (non-localized) severity; DEBUG1..DEBUG5
    are DEBUG."""
    word = (severity or "").rstrip("12345")
    return _LEVELS.get(word, logging.INFO)


def notice_receiver(conn: "BaseConnection") -> Callable[[Any], None]:
    """The core's notice receiver for a connection. It refers to the connection
    weakly: the core's connection object holds the receiver and cannot take part in
    a reference cycle that the collector would break. It never raises (an
    exception would be reported as unraisable by the core)."""
    ref = weakref.ref(conn)

    def receive(notice: Any) -> None:
        owner = ref()
        if owner is None or notice is None:
            return
        try:
            diag = diagnostic(notice)
        except Exception:
            logger.exception("a notice could not be read")
            return
        handlers = owner._notice_handlers  # a tuple, replaced whole: no lock needed to read it
        if not handlers:
            logger.log(level(diag.severity_nonlocalized or diag.severity), "%s", diag.message.rstrip("\n"))
            return
        for handler in handlers:
            try:
                handler(diag)
            except Exception:
                logger.exception("error in the notice handler %r", handler)

    return receive
