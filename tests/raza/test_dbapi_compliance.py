"""The public DB-API 2.0 compliance suite (dbapi-compliance's dbapi20) run
against raza, on the test server that libpq's defaults reach."""

import pytest

dbapi20 = pytest.importorskip(
    "dbapi20", reason="the compliance suite is not installed (pip install dbapi-compliance)")
raza = pytest.importorskip("raza", reason="the raza package is not built into this installation")
if not hasattr(raza, "connect"):  # only this test folder, seen as a namespace package
    pytest.skip("the raza package is not built into this installation", allow_module_level=True)


class TestRazaCompliance(dbapi20.DatabaseAPI20Test):
    driver = raza
    connect_args = ()
    connect_kw_args = {}
    table_prefix = "dbapi20test_"
    lower_func = "lower"  # a function, called with callproc()

    def test_non_idempotent_close(self):
        # The suite asks a second close() to raise; raza's close() is
        # idempotent, as sqlite3's and psycopg's are, and it is using a
        # closed connection that raises.
        con = self._connect()
        con.close()
        con.close()
        with pytest.raises(raza.InterfaceError):
            con.cursor()

    def test_nextset(self):
        # A single statement gives one result: there is no next set.
        con = self._connect()
        try:
            cur = con.cursor()
            cur.execute("select 1")
            assert cur.nextset() is None
        finally:
            con.close()

    def test_setoutputsize(self):
        # The server sends whole values; the size is accepted and has no effect.
        con = self._connect()
        try:
            cur = con.cursor()
            cur.setoutputsize(1000)
            cur.setoutputsize(2000, 0)
            cur.execute("select repeat('x', 3000)")
            assert len(cur.fetchone()[0]) == 3000
        finally:
            con.close()
