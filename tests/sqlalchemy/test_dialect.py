"""The postgresql+kestrune dialect through engines, the ORM and pandas."""

import datetime
import decimal
import enum
import ipaddress
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy import orm
from sqlalchemy.dialects import postgresql as pg
from sqlalchemy.engine import make_url
from sqlalchemy.testing import config
from sqlalchemy.testing import fixtures

from kestrune_sqlalchemy import Dialect


@pytest.fixture(scope="module")
def engine():
    eng = sa.create_engine(config.db.url)
    yield eng
    eng.dispose()


@pytest.fixture
def table(engine):
    """A table named for the test, dropped afterwards."""
    made = []

    def make(name, *columns):
        md = sa.MetaData()
        t = sa.Table(name, md, *columns)
        md.drop_all(engine)
        md.create_all(engine)
        made.append(md)
        return t

    yield make
    for md in made:
        md.drop_all(engine)


def _backend_pid(conn):
    return conn.exec_driver_sql("select pg_backend_pid()").scalar()


class Mood(enum.Enum):
    happy = "happy"
    sad = "sad"


UTC2 = datetime.timezone(datetime.timedelta(hours=2))


def _terminate(pid):
    import _pg

    cnx = _pg.connect()
    try:
        cnx.query(f"select pg_terminate_backend({int(pid)})")
    finally:
        cnx.close()


def _prepared_transactions_enabled(engine):
    with engine.connect() as conn:
        return int(conn.exec_driver_sql("show max_prepared_transactions").scalar()) > 0


# -- pandas ----------------------------------------------------------------


def _copy_rows(table, conn, keys, data_iter):
    """A to_sql method that loads rows through COPY on the raw cursor."""
    dbapi_conn = conn.connection.dbapi_connection
    name = f"{table.schema}.{table.name}" if table.schema else table.name
    columns = ", ".join(f'"{k}"' for k in keys)
    with dbapi_conn.cursor() as cur:
        with cur.copy(f'COPY {name} ({columns}) FROM STDIN') as copy:
            for row in data_iter:
                copy.write_row(row)


class TestConnect(fixtures.TestBase):
    """URLs, connection keywords and what the engine learns at first connect."""

    @pytest.mark.parametrize(
        "url, expected",
        [
            ("postgresql+kestrune://", {}),
            (
                "postgresql+kestrune://u:p%40w@db.example:6432/app",
                {"user": "u", "password": "p@w", "host": "db.example", "port": "6432",
                 "dbname": "app"},
            ),
            (
                "postgresql+kestrune:///app?sslmode=require&application_name=x&connect_timeout=3",
                {"dbname": "app", "sslmode": "require", "application_name": "x",
                 "connect_timeout": "3"},
            ),
            (
                "postgresql+kestrune://u@/app?host=h1:5433&host=h2:5434&target_session_attrs=read-write",
                {"user": "u", "dbname": "app", "host": "h1,h2", "port": "5433,5434",
                 "target_session_attrs": "read-write"},
            ),
            ("postgresql+kestrune:///app?host=h1,h2&port=1,2",
             {"dbname": "app", "host": "h1,h2", "port": "1,2"}),
            ("postgresql+kestrune:///app?host=h1&host=h2:7",
             {"dbname": "app", "host": "h1,h2", "port": ",7"}),
            ("postgresql+kestrune:///app?host=/var/run/postgresql",
             {"dbname": "app", "host": "/var/run/postgresql"}),
        ],
    )
    def test_connect_args(self, url, expected):
        assert Dialect().create_connect_args(make_url(url)) == ([], expected)

    def test_connect_args_refuse_mixed_multihost(self):
        with pytest.raises(sa.exc.ArgumentError):
            Dialect().create_connect_args(
                make_url("postgresql+kestrune:///app?host=h1:1&host=h2:2&port=3")
            )

    def test_engine_connects_with_query_parameters(self):
        url = config.db.url.update_query_dict({"application_name": "kestrune-sqla"})
        eng = sa.create_engine(url)
        try:
            with eng.connect() as conn:
                assert conn.exec_driver_sql("show application_name").scalar() == "kestrune-sqla"
                assert conn.dialect.driver == "kestrune"
                num = int(conn.exec_driver_sql("show server_version_num").scalar())
                assert conn.dialect.server_version_info[0] == num // 10000
                assert conn.dialect.server_version_info >= (10,)
        finally:
            eng.dispose()


    def test_multihost_url_falls_through_to_the_live_host(self):
        import _pg

        with_defaults = _pg.connect()
        try:
            host, port = with_defaults.host, with_defaults.port
        finally:
            with_defaults.close()
        url = config.db.url.update_query_pairs(
            [("host", "/nonexistent-kestrune-dir:1"), ("host", f"{host}:{port}")]
        )
        eng = sa.create_engine(url)
        try:
            with eng.connect() as conn:
                assert conn.exec_driver_sql("select 1").scalar() == 1
                assert conn.connection.dbapi_connection.closed is False
        finally:
            eng.dispose()


class TestTransactions(fixtures.TestBase):
    """Isolation levels, autocommit, read-only transactions, errors and two-phase commit."""

    @pytest.mark.parametrize(
        "level", ["READ COMMITTED", "READ UNCOMMITTED", "REPEATABLE READ", "SERIALIZABLE"]
    )
    def test_isolation_levels(self, engine, level):
        with engine.connect().execution_options(isolation_level=level) as conn:
            assert conn.get_isolation_level() == level
            assert conn.exec_driver_sql("show transaction_isolation").scalar().upper() == level
        # The pool puts the connection back to the default level.
        with engine.connect() as conn:
            assert conn.get_isolation_level() == "READ COMMITTED"

    def test_autocommit_commits_each_statement(self, engine, table):
        t = table("ac_rows", sa.Column("n", sa.Integer))
        with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            assert conn.connection.dbapi_connection.autocommit
            conn.execute(t.insert(), {"n": 1})
            with engine.connect() as other:
                assert other.scalar(sa.select(sa.func.count()).select_from(t)) == 1
            # No transaction is left open on the server between statements.
            assert conn.connection.dbapi_connection.transaction_status == 0
        with engine.connect() as conn:
            assert not conn.connection.dbapi_connection.autocommit

    def test_engine_wide_isolation_level_and_read_only(self, engine, table):
        eng = sa.create_engine(config.db.url, isolation_level="REPEATABLE READ")
        try:
            with eng.connect() as conn:
                assert conn.get_isolation_level() == "REPEATABLE READ"
            with eng.connect().execution_options(postgresql_readonly=True) as conn:
                t = table("ro_rows", sa.Column("n", sa.Integer))
                with pytest.raises(sa.exc.InternalError) as err:
                    conn.execute(t.insert(), {"n": 1})
                assert err.value.orig.sqlstate == "25006"
        finally:
            eng.dispose()

    def test_deferrable_and_its_reset(self, engine):
        with engine.connect().execution_options(
            isolation_level="SERIALIZABLE", postgresql_readonly=True, postgresql_deferrable=True
        ) as conn:
            assert conn.exec_driver_sql("show transaction_deferrable").scalar() == "on"
            assert conn.exec_driver_sql("show transaction_read_only").scalar() == "on"
        with engine.connect() as conn:
            assert conn.exec_driver_sql("show transaction_deferrable").scalar() == "off"
            assert conn.exec_driver_sql("show transaction_read_only").scalar() == "off"

    def test_errors_by_sqlstate(self, engine, table):
        t = table("uniq_rows", sa.Column("n", sa.Integer, primary_key=True))
        with engine.connect() as conn:
            conn.execute(t.insert(), {"n": 1})
            with pytest.raises(sa.exc.IntegrityError) as err:
                conn.execute(t.insert(), {"n": 1})
            assert err.value.orig.sqlstate == "23505"
            assert not err.value.connection_invalidated
            conn.rollback()
            with pytest.raises(sa.exc.ProgrammingError):
                conn.exec_driver_sql("select * from no_such_table_here")

    def test_two_phase_commit(self, engine, table):
        if not _prepared_transactions_enabled(engine):
            pytest.skip("the server's max_prepared_transactions is 0")
        t = table("tpc_rows", sa.Column("n", sa.Integer))
        with engine.connect() as conn:
            tx = conn.begin_twophase()
            conn.execute(t.insert(), {"n": 1})
            tx.prepare()
            tx.commit()
            # A prepared transaction is found and finished by another session.
            tx = conn.begin_twophase()
            conn.execute(t.insert(), {"n": 2})
            tx.prepare()
            xid = tx.xid
            with engine.connect() as other:
                assert xid in other.recover_twophase()
                other.commit_prepared(xid, recover=True)
            conn.invalidate()
        with engine.connect() as conn:
            tx = conn.begin_twophase()
            conn.execute(t.insert(), {"n": 3})
            tx.prepare()
            tx.rollback()
        with engine.connect() as conn:
            assert conn.scalars(sa.select(t.c.n).order_by(t.c.n)).all() == [1, 2]
            assert xid not in conn.recover_twophase()


class TestStreaming(fixtures.TestBase):
    """stream_results and yield_per through server-side cursors."""

    def test_stream_results_uses_a_server_side_cursor(self, engine):
        with engine.connect() as conn:
            result = conn.execution_options(stream_results=True, max_row_buffer=100).execute(
                sa.text("select n from generate_series(1, 5000) as n")
            )
            first = result.fetchmany(10)
            cursors = conn.exec_driver_sql("select name from pg_cursors").scalars().all()
            assert result.cursor.name in cursors
            rest = [n for (n,) in result]
            assert [n for (n,) in first] + rest == list(range(1, 5001))

    @pytest.mark.parametrize("keep", [False, True], ids=["result-dropped", "result-kept"])
    def test_unclosed_autocommit_stream_leaves_no_cursor_for_the_next_checkout(self, keep):
        eng = sa.create_engine(config.db.url, pool_size=1, max_overflow=0)
        kept = []
        try:
            with eng.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
                pid = _backend_pid(conn)
                for _ in range(3):
                    result = conn.execution_options(stream_results=True, max_row_buffer=10).execute(
                        sa.text("select n from generate_series(1, 1000) as n"))
                    assert result.fetchmany(2) == [(1,), (2,)]
                    if keep:
                        kept.append(result)
                del result
            with eng.connect() as conn:
                assert _backend_pid(conn) == pid
                assert conn.exec_driver_sql("select name from pg_cursors where name <> ''").all() == []
        finally:
            eng.dispose()

    def test_orm_yield_per_streams(self, engine, table):
        class Base(orm.DeclarativeBase):
            pass

        class Item(Base):
            __tablename__ = "yp_items"
            id = sa.Column(sa.Integer, primary_key=True)
            name = sa.Column(sa.String)

        Base.metadata.create_all(engine)
        try:
            with orm.Session(engine) as session:
                session.execute(sa.insert(Item), [{"name": f"n{i}"} for i in range(3000)])
                session.commit()
                seen = 0
                for partition in session.scalars(
                    sa.select(Item).order_by(Item.id).execution_options(yield_per=500)
                ).partitions():
                    assert len(partition) == 500
                    seen += len(partition)
                assert seen == 3000
        finally:
            Base.metadata.drop_all(engine)


class TestBulk(fixtures.TestBase):
    """insertmanyvalues with RETURNING and pipelined executemany()."""

    def test_insertmanyvalues_with_returning_keeps_order(self, engine, table):
        t = table(
            "imv_rows",
            sa.Column("id", sa.Integer, sa.Identity(), primary_key=True),
            sa.Column("label", sa.String),
        )
        rows = [{"label": f"r{i}"} for i in range(2500)]  # three pages of 1000
        with engine.begin() as conn:
            result = conn.execute(
                t.insert().returning(t.c.id, t.c.label, sort_by_parameter_order=True), rows
            )
            got = result.all()
        assert [r.label for r in got] == [r["label"] for r in rows]
        assert len({r.id for r in got}) == 2500

    def test_executemany_rowcount(self, engine, table):
        t = table("em_rows", sa.Column("n", sa.Integer), sa.Column("flag", sa.Boolean))
        with engine.begin() as conn:
            conn.execute(t.insert(), [{"n": i, "flag": False} for i in range(100)])
            result = conn.execute(
                t.update().where(t.c.n == sa.bindparam("k")).values(flag=True),
                [{"k": i} for i in range(0, 100, 2)] + [{"k": 1000}],
            )
            assert result.rowcount == 50
            assert conn.scalar(sa.select(sa.func.count()).where(t.c.flag)) == 50


class TestTypes(fixtures.TestBase):
    """Values of the PostgreSQL types through the dialect and back."""

    @pytest.mark.parametrize(
        "type_, value",
        [
            (pg.JSONB, {"a": [1, 2.5, None, True], "b": {"c": "é"}}),
            (sa.JSON, [1, "two", {"three": 3}]),
            (pg.ARRAY(sa.Integer), [1, None, 3]),
            (pg.ARRAY(sa.String, dimensions=2), [["a", "b,c"], ['"q"', None]]),
            (pg.ARRAY(sa.Integer), []),
            (sa.Uuid, uuid.UUID("12345678-1234-5678-1234-567812345678")),
            (pg.INTERVAL, datetime.timedelta(days=3, seconds=7, microseconds=5)),
            (sa.Interval, datetime.timedelta(days=-1, seconds=1)),
            (sa.Numeric(30, 10), decimal.Decimal("12345678901234567890.0123456789")),
            (sa.Numeric(10, 2, asdecimal=False), 12.5),
            (sa.Float(asdecimal=True), decimal.Decimal("2.5")),
            (sa.DateTime(timezone=True), datetime.datetime(2024, 2, 29, 23, 59, 1, 5, tzinfo=UTC2)),
            (sa.DateTime, datetime.datetime(1, 1, 1, 0, 0)),
            (sa.Date, datetime.date(9999, 12, 31)),
            (sa.Time, datetime.time(23, 59, 59, 999999)),
            (sa.Enum(Mood, name="kestrune_mood"), Mood.sad),
            (pg.INET, ipaddress.ip_address("192.0.2.1")),
            (pg.INET, ipaddress.ip_interface("2001:db8::1/64")),
            (pg.CIDR, ipaddress.ip_network("10.0.0.0/8")),
            (sa.LargeBinary, b"\x00\xff\x00"),
            (sa.BigInteger, 2**63 - 1),
            (sa.Text, "it's 100% «text»"),
        ],
        ids=lambda v: type(v).__name__ if not isinstance(v, type) else v.__name__,
    )
    def test_type_round_trip(self, engine, table, type_, value):
        t = table("rt_values", sa.Column("id", sa.Integer, primary_key=True), sa.Column("v", type_))
        with engine.begin() as conn:
            conn.execute(t.insert(), {"id": 1, "v": value})
            conn.execute(t.insert(), [{"id": 2, "v": value}, {"id": 3, "v": None}])
            got = conn.execute(sa.select(t.c.v).order_by(t.c.id)).scalars().all()
            # A bound value compares equal to the stored one on the server.
            if type_ not in (sa.JSON, pg.JSONB):  # json has no equality operator
                assert conn.scalar(sa.select(sa.func.count()).where(t.c.v == value)) == 2
        if isinstance(value, datetime.datetime) and value.tzinfo is not None:
            assert got[0] == value and got[0].tzinfo is not None
        else:
            assert got[0] == value
        assert got[1] == got[0]
        assert got[2] is None

    def test_json_serializer_and_deserializer_are_used(self, table):
        calls = []

        def loads(text):
            calls.append(text)
            return {"loaded": text}

        eng = sa.create_engine(config.db.url, json_deserializer=loads)
        try:
            t = table("json_custom", sa.Column("v", pg.JSONB))
            with eng.begin() as conn:
                conn.execute(t.insert(), {"v": {"k": 1}})
                assert conn.scalar(sa.select(t.c.v)) == {"loaded": '{"k": 1}'}
            assert calls == ['{"k": 1}']
        finally:
            eng.dispose()

    def test_native_inet_types_off_gives_strings(self, table):
        eng = sa.create_engine(config.db.url, native_inet_types=False)
        try:
            t = table("inet_text", sa.Column("v", pg.INET))
            with eng.begin() as conn:
                conn.execute(t.insert(), {"v": "192.0.2.7"})
                assert conn.scalar(sa.select(t.c.v)) == "192.0.2.7"
        finally:
            eng.dispose()


class TestDisconnect(fixtures.TestBase):
    """Lost connections: pre-ping, invalidation and the pool."""

    def test_pre_ping_replaces_a_terminated_connection(self):
        eng = sa.create_engine(config.db.url, pool_size=1, max_overflow=0, pool_pre_ping=True)
        try:
            with eng.connect() as conn:
                before = _backend_pid(conn)
            _terminate(before)
            with eng.connect() as conn:
                after = _backend_pid(conn)
            assert after != before
        finally:
            eng.dispose()

    def test_lost_connection_invalidates_the_pool(self):
        eng = sa.create_engine(config.db.url, pool_size=1, max_overflow=0)
        try:
            with eng.connect() as conn:
                pid = _backend_pid(conn)
                _terminate(pid)
                with pytest.raises(sa.exc.DBAPIError) as err:
                    conn.exec_driver_sql("select 1")
                assert err.value.connection_invalidated
                assert isinstance(err.value.orig, eng.dialect.dbapi.OperationalError)
            with eng.connect() as conn:
                assert _backend_pid(conn) != pid
        finally:
            eng.dispose()


@pytest.fixture
def refused_port():
    """A loopback TCP port that refuses connections: bound, never listening."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.fixture
def remote(engine):
    """dblink and postgres_fdw in a schema of their own, dropped afterwards."""
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql("drop schema if exists kestrune_remote cascade")
        conn.exec_driver_sql("create schema kestrune_remote")
        for ext in ("dblink", "postgres_fdw"):
            conn.exec_driver_sql(f"create extension if not exists {ext} schema kestrune_remote")
    yield "kestrune_remote"
    with engine.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql("drop server if exists kestrune_down cascade")
        for ext in ("dblink", "postgres_fdw"):
            conn.exec_driver_sql(f"drop extension if exists {ext} cascade")
        conn.exec_driver_sql("drop schema if exists kestrune_remote cascade")


class TestRemoteFailure(fixtures.TestBase):
    """Class 08 raised by the server for a remote server that is down is not a
    lost connection: the session and the pool go on."""

    @pytest.mark.parametrize("via", ["dblink", "postgres_fdw"])
    def test_remote_connection_failure_leaves_connection_and_pool(self, remote, refused_port, via):
        eng = sa.create_engine(config.db.url, pool_size=2, max_overflow=0)
        try:
            other = eng.connect()
            kept = _backend_pid(other)
            with eng.connect() as conn:
                pid = _backend_pid(conn)
                other.close()  # back in the pool: an invalidated pool would drop it
                target = f"host=127.0.0.1 port={refused_port} dbname=nowhere connect_timeout=5"
                if via == "dblink":
                    statement = f"select {remote}.dblink_connect('{target}')"
                else:
                    conn.exec_driver_sql(
                        f"create server kestrune_down foreign data wrapper postgres_fdw "
                        f"options (host '127.0.0.1', port '{refused_port}', dbname 'nowhere')")
                    conn.exec_driver_sql("create user mapping for current_user server kestrune_down")
                    conn.exec_driver_sql(
                        f"create foreign table {remote}.far (i int) server kestrune_down")
                    conn.commit()
                    statement = f"select * from {remote}.far"
                with pytest.raises(sa.exc.DBAPIError) as err:
                    conn.exec_driver_sql(statement)
                assert err.value.orig.sqlstate.startswith("08")
                assert not err.value.connection_invalidated
                conn.rollback()
                assert _backend_pid(conn) == pid
            with eng.connect() as a, eng.connect() as b:
                assert {_backend_pid(a), _backend_pid(b)} == {pid, kept}
        finally:
            eng.dispose()

    @pytest.mark.parametrize("message, lost", [
        ("server closed the connection unexpectedly\n\tThis probably means", True),
        ("could not receive data from server: Connection reset by peer", True),
        ('relation "server closed the connection unexpectedly" does not exist', False),
        ("could not establish connection", False),
    ])
    def test_without_a_connection_libpq_messages_decide(self, engine, message, lost):
        error = engine.dialect.dbapi.OperationalError(message)
        error.sqlstate = "08006"
        assert engine.dialect.is_disconnect(error, None, None) is lost


class TestPandas(fixtures.TestBase):
    """pandas' read_sql and to_sql over the engine."""

    @pytest.mark.parametrize("method", ["multi", _copy_rows, None], ids=["multi", "copy", "default"])
    def test_pandas_to_sql_and_read_sql(self, engine, method):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame(
            {
                "id": range(1, 1201),
                "name": [f"name {i}" for i in range(1200)],
                "price": [i / 4 for i in range(1200)],
                "at": pd.date_range("2024-01-01", periods=1200, freq="min"),
            }
        )
        try:
            # (to_sql's return value is SQLAlchemy's rowcount, -1 for an INSERT
            # without preserve_rowcount, as with every dialect.)
            frame.to_sql("pandas_rows", engine, if_exists="replace", index=False,
                         method=method, chunksize=500)
            back = pd.read_sql("select * from pandas_rows order by id", engine)
            assert list(back.columns) == ["id", "name", "price", "at"]
            pd.testing.assert_frame_equal(back, frame, check_dtype=False)
            with engine.connect() as conn:
                filtered = pd.read_sql(
                    sa.text("select id from pandas_rows where price > :p"), conn, params={"p": 299.0}
                )
            assert filtered["id"].tolist() == list(range(1198, 1201))
        finally:
            with engine.begin() as conn:
                conn.exec_driver_sql("drop table if exists pandas_rows")


class TestAsyncio(fixtures.TestBase):
    """The asyncio variant: chosen by create_async_engine() or named, with the ORM."""

    @staticmethod
    def run(body):
        import asyncio

        return asyncio.run(asyncio.wait_for(body(), 30))

    @pytest.mark.parametrize("driver", ["kestrune", "kestrune_async"])
    def test_async_engine_session_and_stream(self, driver):
        from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

        from kestrune_sqlalchemy.dialect import KestruneAsyncDialect

        class Base(orm.DeclarativeBase):
            pass

        class Item(Base):
            __tablename__ = "aio_items"
            id = sa.Column(sa.Integer, primary_key=True)
            name = sa.Column(sa.String(20))

        url = config.db.url.set(drivername=f"postgresql+{driver}")

        async def body():
            eng = create_async_engine(url)
            assert isinstance(eng.dialect, KestruneAsyncDialect)
            try:
                async with eng.begin() as conn:
                    await conn.run_sync(Base.metadata.drop_all)
                    await conn.run_sync(Base.metadata.create_all)
                async with AsyncSession(eng) as session:
                    session.add_all([Item(id=i, name=f"n{i}") for i in range(100)])
                    await session.commit()
                    got = (await session.execute(sa.select(Item).where(Item.id >= 98))).scalars().all()
                    assert sorted(i.name for i in got) == ["n98", "n99"]
                    with pytest.raises(sa.exc.IntegrityError):
                        session.add(Item(id=1, name="dup"))
                        await session.commit()
                    await session.rollback()
                async with eng.connect() as conn:
                    result = await conn.stream(sa.text("select n from generate_series(1, 5000) as n"))
                    assert [n async for (n,) in result] == list(range(1, 5001))
                async with eng.connect() as conn:
                    auto = await conn.execution_options(isolation_level="SERIALIZABLE")
                    assert (await auto.scalar(sa.text("show transaction_isolation"))) == "serializable"
                async with eng.begin() as conn:
                    await conn.run_sync(Base.metadata.drop_all)
            finally:
                await eng.dispose()

        self.run(body)
