"""The ``postgresql+kestrune`` dialect: SQLAlchemy's PostgreSQL dialect over ``raza``.

``raza`` binds every parameter on the server (``$n``) and converts results in
C++, so the dialect leaves value conversion to the driver wherever the driver
already returns what SQLAlchemy expects (numbers, dates, UUID, JSON, arrays,
network addresses), and renders explicit casts on the bind parameters whose
type the server cannot infer from an untyped value.
"""

from __future__ import annotations

import collections
import decimal
import itertools

from sqlalchemy import event
from sqlalchemy import exc
from sqlalchemy import types as sqltypes
from sqlalchemy import util
from sqlalchemy.dialects.postgresql.array import ARRAY as PGARRAY
from sqlalchemy.dialects.postgresql.base import INTERVAL
from sqlalchemy.dialects.postgresql.base import PGDialect
from sqlalchemy.dialects.postgresql.base import PGExecutionContext
from sqlalchemy.dialects.postgresql.json import JSON
from sqlalchemy.dialects.postgresql.json import JSONB
from sqlalchemy.dialects.postgresql.pg_catalog import INT2VECTOR
from sqlalchemy.dialects.postgresql.pg_catalog import OIDVECTOR
from sqlalchemy.engine import processors

# Type OIDs of the numeric results, as the server reports them in a row
# description (float4, float8; numeric; int2, int4, int8, oid).
_FLOAT_OIDS = frozenset((700, 701, 1021, 1022))
_DECIMAL_OIDS = frozenset((1700, 1231))
_INT_OIDS = frozenset((20, 21, 23, 26, 1005, 1007, 1016))

# First lines of libpq's messages for a connection lost under a statement,
# and of raza's for a closed connection or cursor: what tells a lost
# connection when there is no connection object to ask. No SQLSTATE does:
# the server raises the connection-exception class 08, and even the codes of
# a backend shutting down, on behalf of dblink and postgres_fdw when their
# remote server fails, while the session itself is fine.
_DISCONNECT_MESSAGES = (
    "terminating connection",
    "closed the connection",
    "connection not open",
    "connection is closed",
    "connection already closed",
    "cursor already closed",
    "could not receive data from server",
    "could not send data to server",
    "no connection to the server",
    "server closed the connection unexpectedly",
    "SSL SYSCALL error",
    "SSL error: decryption failed or bad record mac",
    "connection has been closed unexpectedly",
)

_cursor_ids = itertools.count(1)

# PQtransactionStatus: no transaction open.
_TRANS_IDLE = 0


def _literal(text):
    """A string literal for the utility statements that take no parameters."""
    return "'" + str(text).replace("'", "''") + "'"


class _NumericResults:
    """Numeric results as SQLAlchemy asks for them, from what the driver returns.

    The driver returns ``Decimal`` for numeric, ``float`` for float4/float8 and
    ``int`` for the integer types, and takes ``Decimal`` and ``float``
    parameters as they are, so only a mismatch between the column's type and
    the requested Python type needs a conversion.
    """

    def bind_processor(self, dialect):
        return None

    def result_processor(self, dialect, coltype):
        if self.asdecimal:
            if coltype in _FLOAT_OIDS:
                return processors.to_decimal_processor_factory(
                    decimal.Decimal, self._effective_decimal_return_scale
                )
            if coltype in _DECIMAL_OIDS or coltype in _INT_OIDS:
                return None
        else:
            if coltype in _FLOAT_OIDS:
                return None
            if coltype in _DECIMAL_OIDS or coltype in _INT_OIDS:
                return processors.to_float
        raise exc.InvalidRequestError(f"Unknown PG numeric type: {coltype}")


class _Numeric(_NumericResults, sqltypes.Numeric):
    pass


class _Float(_NumericResults, sqltypes.Float):
    pass


# Types whose bind parameters carry an explicit cast. An untyped string
# parameter lets the server infer the type from its context, but not in
# every context (a function's overloads, an expression on both sides, a
# typed parameter meeting another type); the cast says what SQLAlchemy meant.


class _String(sqltypes.String):
    render_bind_cast = True


class _Integer(sqltypes.Integer):
    render_bind_cast = True


class _SmallInteger(sqltypes.SmallInteger):
    render_bind_cast = True


class _BigInteger(sqltypes.BigInteger):
    render_bind_cast = True


class _Date(sqltypes.Date):
    render_bind_cast = True


class _DateTime(sqltypes.DateTime):
    render_bind_cast = True


class _Time(sqltypes.Time):
    render_bind_cast = True


class _Interval(INTERVAL):
    render_bind_cast = True


class _ARRAY(PGARRAY):
    render_bind_cast = True


class _JSONIntIndex(sqltypes.JSON.JSONIntIndexType):
    __visit_name__ = "json_int_index"
    render_bind_cast = True


class _JSONStrIndex(sqltypes.JSON.JSONStrIndexType):
    __visit_name__ = "json_str_index"
    render_bind_cast = True


class _JSON(JSON):
    """``json`` values are sent as their text, cast on the server.

    The driver parses ``json`` results itself, so there is no result processor
    unless the engine was given its own ``json_deserializer``, which the
    dialect then installs as the connection's loader instead.
    """

    render_bind_cast = True

    def result_processor(self, dialect, coltype):
        return None


class _JSONB(JSONB):
    render_bind_cast = True

    def result_processor(self, dialect, coltype):
        return None


class _SpaceSeparatedInts:
    """int2vector and oidvector (the catalogs' index columns) arrive as text."""

    def result_processor(self, dialect, coltype):
        def process(value):
            if value is None or isinstance(value, list):
                return value
            return [int(part) for part in value.split()]

        return process


class _INT2VECTOR(_SpaceSeparatedInts, INT2VECTOR):
    pass


class _OIDVECTOR(_SpaceSeparatedInts, OIDVECTOR):
    pass


def _close_cursors_on_return(dbapi_connection, connection_record, reset_state):
    """A connection going back to the pool keeps no server-side cursor.

    ``stream_results`` in autocommit mode declares its cursor WITH HOLD, and
    such a cursor outlives everything but a CLOSE or the session: one whose
    result was left unclosed would hold the server's memory for the next
    checkout. raza closes those of collected cursor objects by itself; the
    ones whose results are still referenced somewhere are closed here.
    """
    if reset_state.terminate_only or getattr(dbapi_connection, "closed", True):
        return
    close = getattr(dbapi_connection, "_close_held_cursors", None)
    if close is not None:
        close()


class KestruneExecutionContext(PGExecutionContext):
    def create_server_side_cursor(self):
        # Cursor names are unique per process: the execution context's id
        # alone can repeat once the context is collected.
        name = f"sqla_{next(_cursor_ids):x}"
        return self._dbapi_connection.cursor(name=name)


class KestruneDialect(PGDialect):
    """PostgreSQL through ``raza``, the Kestrune DB-API 2.0 driver."""

    driver = "kestrune"

    supports_statement_cache = True
    supports_server_side_cursors = True
    supports_native_decimal = True
    supports_sane_rowcount = True
    # raza's executemany() reports the total of the affected rows.
    supports_sane_multi_rowcount = True
    default_paramstyle = "pyformat"

    # The driver parses json/jsonb results; parameters go out as text.
    supports_native_json_serialization = False
    supports_native_json_deserialization = True
    dialect_injects_custom_json_deserializer = True

    # INSERT of many rows with RETURNING goes through insertmanyvalues (one
    # multi-row statement per page); without RETURNING, executemany() sends
    # the whole batch in one pipelined round trip.
    use_insertmanyvalues = True
    use_insertmanyvalues_wo_returning = False

    execution_ctx_cls = KestruneExecutionContext

    colspecs = util.update_copy(
        PGDialect.colspecs,
        {
            sqltypes.Numeric: _Numeric,
            sqltypes.Float: _Float,
            sqltypes.String: _String,
            sqltypes.Integer: _Integer,
            sqltypes.SmallInteger: _SmallInteger,
            sqltypes.BigInteger: _BigInteger,
            sqltypes.Date: _Date,
            sqltypes.DateTime: _DateTime,
            sqltypes.Time: _Time,
            sqltypes.Interval: _Interval,
            INTERVAL: _Interval,
            sqltypes.ARRAY: _ARRAY,
            PGARRAY: _ARRAY,
            sqltypes.JSON: _JSON,
            JSON: _JSON,
            JSONB: _JSONB,
            sqltypes.JSON.JSONIntIndexType: _JSONIntIndex,
            sqltypes.JSON.JSONStrIndexType: _JSONStrIndex,
            INT2VECTOR: _INT2VECTOR,
            OIDVECTOR: _OIDVECTOR,
        },
    )

    def __init__(self, paramstyle=None, **kwargs):
        # raza takes %s and %(name)s alike. Positional parameters are the
        # cheaper of the two on both sides: SQLAlchemy hands over tuples, and
        # raza sends them as they are instead of picking values out of a
        # mapping by name for every statement (a multi-row INSERT of a
        # thousand rows has thousands of names).
        super().__init__(paramstyle=paramstyle or "format", **kwargs)

    @classmethod
    def engine_created(cls, engine):
        # The pool's reset event comes at every return, also when the
        # transaction was already ended and no rollback follows.
        event.listen(engine.pool, "reset", _close_cursors_on_return)

    @classmethod
    def import_dbapi(cls):
        import raza

        return raza

    @classmethod
    def get_async_dialect_cls(cls, url):
        # create_async_engine() with postgresql+kestrune:// gets the asyncio variant.
        return KestruneAsyncDialect

    def retrieve_dbapi_version(self, dbapi):
        return util.parse_version_string(getattr(dbapi, "__version__", None))

    def do_execute(self, cursor, statement, parameters, context=None):
        # A statement without parameters comes with an empty mapping, and its
        # doubled %% signs still need the placeholder pass: an empty
        # sequence gets it too, whatever style the statement was written in.
        cursor.execute(statement, parameters or ())

    def do_executemany(self, cursor, statement, parameters, context=None):
        # The same for a batch of empty mappings (INSERT ... DEFAULT VALUES).
        if parameters and not parameters[0]:
            parameters = [p or () for p in parameters]
        cursor.executemany(statement, parameters)

    # -- connecting --------------------------------------------------------

    def create_connect_args(self, url):
        """URL parts and query-string entries become ``raza.connect()`` keywords.

        Every query-string entry is a libpq connection keyword
        (``sslmode``, ``application_name``, ``options``,
        ``target_session_attrs`` ...). Several hosts, written either as
        ``host=h1:p1&host=h2:p2`` or as ``host=h1,h2&port=p1,p2``, become
        libpq's comma-separated ``host`` and ``port`` lists.
        """
        opts = url.translate_connect_args(username="user", database="dbname")
        if "port" in opts:
            opts["port"] = str(opts["port"])
        hosts, ports = self._split_multihost_from_url(url)
        for key, value in url.query.items():
            if isinstance(value, (list, tuple)):
                if key not in ("host", "port"):
                    raise exc.ArgumentError(
                        f"query-string parameter {key!r} given more than once"
                    )
                continue
            opts[key] = value
        if hosts is not None:
            opts["host"] = ",".join(h or "" for h in hosts)
            port_list = ",".join(str(p) if p else "" for p in ports)
            if port_list.strip(","):
                opts["port"] = port_list
            else:
                opts.pop("port", None)
        return [], opts

    def on_connect(self):
        # (An engine-wide isolation_level is applied by SQLAlchemy itself.)
        steps = []
        if self._json_deserializer is not None:
            loads = self._json_deserializer

            def json_loader(conn):
                conn.register_loader("json", loads)
                conn.register_loader("jsonb", loads)

            steps.append(json_loader)
        if self._native_inet_types is False:

            def inet_as_text(conn):
                conn.register_loader("inet", str)
                conn.register_loader("cidr", str)

            steps.append(inet_as_text)
        if not steps:
            return None

        def on_connect(conn):
            for step in steps:
                step(conn)

        return on_connect

    def _get_server_version_info(self, connection):
        # server_version_num is reported at connection start, e.g. 150004.
        num = connection.exec_driver_sql("show server_version_num").scalar()
        try:
            num = int(num)
        except (TypeError, ValueError):
            return super()._get_server_version_info(connection)
        major = num // 10000
        if major >= 10:
            return (major, num % 10000)
        return (major, num // 100 % 100, num % 100)

    # -- transactions ------------------------------------------------------

    def get_isolation_level_values(self, dbapi_connection):
        return (
            "SERIALIZABLE",
            "READ UNCOMMITTED",
            "READ COMMITTED",
            "REPEATABLE READ",
            "AUTOCOMMIT",
        )

    def _session_characteristics(self, dbapi_connection, clause):
        """Sets a session-wide transaction characteristic.

        Set between transactions, the SET is committed on its own, so it holds
        for every transaction the connection begins later, in autocommit mode
        or not; inside a transaction it goes with that transaction.
        """
        was_idle = dbapi_connection.transaction_status == _TRANS_IDLE
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(f"SET SESSION CHARACTERISTICS AS TRANSACTION {clause}")
        finally:
            cursor.close()
        if was_idle:
            dbapi_connection.commit()

    def _show(self, dbapi_connection, setting):
        """A setting of the current transaction, leaving none open that was not."""
        was_idle = dbapi_connection.transaction_status == _TRANS_IDLE
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(f"SHOW {setting}")
            return cursor.fetchone()[0]
        finally:
            cursor.close()
            if was_idle and not dbapi_connection.closed:
                dbapi_connection.rollback()

    def set_isolation_level(self, dbapi_connection, level):
        # raza opens each transaction with BEGIN ISOLATION LEVEL ..., so a
        # level costs no round trip of its own.
        if level == "AUTOCOMMIT":
            dbapi_connection.autocommit = True
        else:
            dbapi_connection.autocommit = False
            dbapi_connection.isolation_level = level

    def get_isolation_level(self, dbapi_connection):
        return self._show(dbapi_connection, "transaction_isolation").upper()

    def detect_autocommit_setting(self, dbapi_connection):
        return bool(dbapi_connection.autocommit)

    def set_readonly(self, connection, value):
        connection.read_only = bool(value)

    def get_readonly(self, connection):
        return self._show(connection, "transaction_read_only") == "on"

    def set_deferrable(self, connection, value):
        self._session_characteristics(
            connection, "DEFERRABLE" if value else "NOT DEFERRABLE"
        )

    def get_deferrable(self, connection):
        return self._show(connection, "transaction_deferrable") == "on"

    # Two-phase commit over plain SQL. PREPARE TRANSACTION ends the
    # transaction on the server; the statements that finish a prepared
    # transaction must run outside one, so they go in autocommit mode.

    def do_begin_twophase(self, connection, xid):
        self.do_begin(connection.connection)

    def do_prepare_twophase(self, connection, xid):
        dbapi_connection = connection.connection.dbapi_connection
        cursor = dbapi_connection.cursor()
        try:
            cursor.execute(f"PREPARE TRANSACTION {_literal(xid)}")
        finally:
            cursor.close()
        # The server has left the transaction: tell the driver so too.
        dbapi_connection.rollback()

    def _finish_prepared(self, connection, verb, xid):
        dbapi_connection = connection.connection.dbapi_connection
        was_autocommit = dbapi_connection.autocommit
        if not was_autocommit:
            dbapi_connection.rollback()
            dbapi_connection.autocommit = True
        try:
            cursor = dbapi_connection.cursor()
            try:
                cursor.execute(f"{verb} PREPARED {_literal(xid)}")
            finally:
                cursor.close()
        finally:
            if not was_autocommit and not dbapi_connection.closed:
                dbapi_connection.autocommit = False

    def do_rollback_twophase(self, connection, xid, is_prepared=True, recover=False):
        if is_prepared:
            self._finish_prepared(connection, "ROLLBACK", xid)
        else:
            self.do_rollback(connection.connection)

    def do_commit_twophase(self, connection, xid, is_prepared=True, recover=False):
        if is_prepared:
            self._finish_prepared(connection, "COMMIT", xid)
        else:
            self.do_commit(connection.connection)

    # -- liveness ------------------------------------------------------------

    def do_ping(self, dbapi_connection):
        # The ping runs in autocommit mode so that it leaves no transaction
        # open on a connection that is about to be handed out.
        toggle = (not dbapi_connection.autocommit
                  and dbapi_connection.transaction_status == _TRANS_IDLE)
        if toggle:
            dbapi_connection.autocommit = True
        try:
            cursor = dbapi_connection.cursor()
            try:
                cursor.execute(self._dialect_specific_select_one)
            finally:
                cursor.close()
        finally:
            if toggle and not dbapi_connection.closed:
                dbapi_connection.autocommit = False
        return True

    def is_disconnect(self, e, connection, cursor):
        if not isinstance(e, self.dbapi.Error):
            return False
        # raza closes a connection as soon as any failed call finds libpq's
        # connection gone, so its `closed` answers whenever there is one.
        closed = None
        if connection is not None:
            try:
                closed = connection.closed
            except Exception:
                closed = None
        if closed is not None:
            return bool(closed)
        first_line = str(e).partition("\n")[0]
        for message in _DISCONNECT_MESSAGES:
            at = first_line.find(message)
            # A quote before the match means the text is part of a value in
            # the message (a name, a literal), not the message itself.
            if at >= 0 and '"' not in first_line[:at]:
                return True
        return False


Dialect = KestruneDialect
dialect = KestruneDialect


# -- asyncio -----------------------------------------------------------------
#
# create_async_engine("postgresql+kestrune://...") picks this variant, and
# "postgresql+kestrune_async://" names it. SQLAlchemy runs the dialect's
# synchronous code in a greenlet; the adapters below turn each DB-API call
# into an await of raza.AsyncConnection through SQLAlchemy's own
# asyncio connector, so the sync dialect's logic serves both.

try:  # SQLAlchemy 2.1
    from sqlalchemy.util.concurrency import await_ as _await
except ImportError:  # SQLAlchemy 2.0
    from sqlalchemy.util import await_only as _await

from sqlalchemy.connectors.asyncio import (  # noqa: E402
    AsyncAdapt_dbapi_connection,
    AsyncAdapt_dbapi_cursor,
    AsyncAdapt_dbapi_module,
    AsyncAdapt_dbapi_ss_cursor,
)


class _AsyncCursor(AsyncAdapt_dbapi_cursor):
    __slots__ = ()

    async def _execute_async(self, operation, parameters):
        # raza's connection serialises its tasks itself: no second lock.
        if parameters is None:
            result = await self._cursor.execute(operation)
        else:
            result = await self._cursor.execute(operation, parameters)
        if self._cursor.description and not self.server_side:
            self._rows = collections.deque(await self._cursor.fetchall())
        return result

    async def _executemany_async(self, operation, seq_of_parameters):
        return await self._cursor.executemany(operation, seq_of_parameters)


class _AsyncServerCursor(AsyncAdapt_dbapi_ss_cursor, _AsyncCursor):
    __slots__ = ("name",)

    def __init__(self, adapt_connection, name):
        self.name = name
        super().__init__(adapt_connection)

    def _make_new_cursor(self, connection):
        return connection.cursor(self.name)


class _AsyncConnection(AsyncAdapt_dbapi_connection):
    """raza.AsyncConnection seen as the DB-API connection the dialect expects."""

    __slots__ = ()

    _cursor_cls = _AsyncCursor
    _ss_cursor_cls = _AsyncServerCursor

    def cursor(self, name=None):
        if name:
            return _AsyncServerCursor(self, name)
        return _AsyncCursor(self)

    @property
    def closed(self):
        return self._connection.closed

    @property
    def transaction_status(self):
        return self._connection.transaction_status

    @property
    def autocommit(self):
        return self._connection.autocommit

    @autocommit.setter
    def autocommit(self, value):
        _await(self._connection.set_autocommit(value))

    @property
    def isolation_level(self):
        return self._connection.isolation_level

    @isolation_level.setter
    def isolation_level(self, value):
        _await(self._connection.set_isolation_level(value))

    @property
    def read_only(self):
        return self._connection.read_only

    @read_only.setter
    def read_only(self, value):
        _await(self._connection.set_read_only(value))

    def register_loader(self, key, func):
        self._connection.register_loader(key, func)

    def _close_held_cursors(self):
        _await(self._connection._close_held_cursors())


class _AsyncDBAPI(AsyncAdapt_dbapi_module):
    """raza's module with connect() giving adapted asyncio connections."""

    def __init__(self, raza):
        super().__init__(raza)
        self.raza = raza
        for key, value in raza.__dict__.items():
            if key != "connect":
                self.__dict__[key] = value

    def connect(self, *args, **kwargs):
        creator = kwargs.pop("async_creator_fn", self.raza.AsyncConnection.connect)
        return _await(_AsyncConnection.create(self, creator(*args, **kwargs)))


class KestruneAsyncDialect(KestruneDialect):
    """PostgreSQL through ``raza.AsyncConnection``, for SQLAlchemy's asyncio extension."""

    is_async = True
    supports_statement_cache = True

    @classmethod
    def import_dbapi(cls):
        import raza

        return _AsyncDBAPI(raza)

    def get_driver_connection(self, connection):
        return connection._connection


AsyncDialect = KestruneAsyncDialect
