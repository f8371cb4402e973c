"""conn.info: what libpq and the server say about a connection, read without a round trip.

The values come from libpq's connection record (host, port, the parameters the
server reports); only the backend's process id is asked of the server, once,
when the connection is opened.
"""

from __future__ import annotations

import enum
from typing import TYPE_CHECKING, Optional

import _pg

if TYPE_CHECKING:
    from ._conn_base import BaseConnection


class TransactionStatus(enum.IntEnum):
    """libpq's transaction status of a connection, with psycopg's member names."""

    IDLE = _pg.TRANS_IDLE  # no transaction open
    ACTIVE = _pg.TRANS_ACTIVE  # a statement is running
    INTRANS = _pg.TRANS_INTRANS  # in a transaction block, which is still good
    INERROR = _pg.TRANS_INERROR  # in a failed transaction block: only ROLLBACK helps
    UNKNOWN = _pg.TRANS_UNKNOWN  # the connection is closed or lost


# PostgreSQL's names of the client encodings and the codecs that read them.
_CODECS = {
    "BIG5": "big5",
    "EUC_CN": "gb2312",
    "EUC_JIS_2004": "euc_jis_2004",
    "EUC_JP": "euc_jp",
    "EUC_KR": "euc_kr",
    "GB18030": "gb18030",
    "GBK": "gbk",
    "ISO_8859_5": "iso8859-5",
    "ISO_8859_6": "iso8859-6",
    "ISO_8859_7": "iso8859-7",
    "ISO_8859_8": "iso8859-8",
    "JOHAB": "johab",
    "KOI8R": "koi8-r",
    "KOI8U": "koi8-u",
    "LATIN1": "iso8859-1",
    "LATIN2": "iso8859-2",
    "LATIN3": "iso8859-3",
    "LATIN4": "iso8859-4",
    "LATIN5": "iso8859-9",
    "LATIN6": "iso8859-10",
    "LATIN7": "iso8859-13",
    "LATIN8": "iso8859-14",
    "LATIN9": "iso8859-15",
    "LATIN10": "iso8859-16",
    "SHIFT_JIS_2004": "shift_jis_2004",
    "SJIS": "shift_jis",
    "SQL_ASCII": "ascii",
    "UHC": "cp949",
    "UTF8": "utf-8",
    "WIN866": "cp866",
    "WIN874": "cp874",
    "WIN1250": "cp1250",
    "WIN1251": "cp1251",
    "WIN1252": "cp1252",
    "WIN1253": "cp1253",
    "WIN1254": "cp1254",
    "WIN1255": "cp1255",
    "WIN1256": "cp1256",
    "WIN1257": "cp1257",
    "WIN1258": "cp1258",
}


def py_codec(pg_name: str) -> str:
    """The Python codec for a PostgreSQL encoding name as the server reports it
    (UTF8 -> 'utf-8'); a name without a Python codec (MULE_INTERNAL, EUC_TW)
    is returned in lower case."""
    return _CODECS.get(pg_name.upper(), pg_name.lower())


class ConnectionInfo:
    """Attributes of a connection, as psycopg's `conn.info` has them."""

    __slots__ = ("_conn",)

    def __init__(self, conn: "BaseConnection") -> None:
        self._conn = conn

    @property
    def transaction_status(self) -> TransactionStatus:
        """IDLE between transactions, INTRANS inside one, INERROR inside a failed one
        (until rollback()), ACTIVE while a statement runs, UNKNOWN once closed."""
        conn = self._conn
        if conn._closed:
            return TransactionStatus.UNKNOWN
        try:
            return TransactionStatus(conn._cnx.transaction())
        except TypeError:  # closed by another thread just now
            return TransactionStatus.UNKNOWN

    @property
    def backend_pid(self) -> int:
        """The process id of the server process serving the connection (the `pid`
        of the notifications it sends)."""
        self._conn._check_open()
        return self._conn._backend_pid

    @property
    def server_version(self) -> int:
        """The server's version as an int: 150004 for 15.4."""
        return int(self._conn._live().server_version)

    def parameter_status(self, name: str) -> Optional[str]:
        """A parameter the server reports (server_version, TimeZone, DateStyle,
        client_encoding, standard_conforming_strings, application_name, ...):
        its current value, or None for a name the server does not report."""
        value = self._conn._live().parameter(name)
        return None if value is None else str(value)

    @property
    def encoding(self) -> str:
        """The Python codec of the client encoding ('utf-8' for UTF8)."""
        return py_codec(self.parameter_status("client_encoding") or "SQL_ASCII")

    @property
    def dbname(self) -> str:
        return str(self._conn._live().db)

    @property
    def user(self) -> str:
        return str(self._conn._live().user)

    @property
    def host(self) -> str:
        """The server's host name, address, or the directory of its Unix socket."""
        return str(self._conn._live().host)

    @property
    def port(self) -> int:
        return int(self._conn._live().port)

    @property
    def options(self) -> str:
        """The command-line options given to the server (the `options` parameter)."""
        return str(self._conn._live().options)

    @property
    def dsn(self) -> str:
        """The connection parameters as a conninfo string, without the password:
        those given to connect(), with the database, user, host and port used."""
        from .dsn import make_dsn

        cnx = self._conn._live()
        conninfo = self._conn._conninfo
        parsed = _pg.conninfo_parse(conninfo) if conninfo else {}
        given = {k: v for k, v in parsed.items() if v is not None and k != "password"}
        given.update(dbname=str(cnx.db), user=str(cnx.user), host=str(cnx.host), port=str(cnx.port))
        return make_dsn(None, **given)

    def __repr__(self) -> str:
        return f"<raza.ConnectionInfo of {self._conn!r}>"
