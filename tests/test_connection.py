import pytest

import _pg

COMPUTED = ["host", "port", "db", "options", "error", "status", "user", "protocol_version",
            "server_version"]


@pytest.fixture
def where(cnx):
    """The parameters that reached the default server."""
    return dict(dbname=cnx.db, host=cnx.host, port=cnx.port, user=cnx.user)


def test_connect_with_keywords(where):
    c = _pg.connect(**where)
    assert (c.db, c.port, c.user) == (where["dbname"], where["port"], where["user"])
    c.close()


def test_connect_with_positional_arguments(where):
    c = _pg.connect(where["dbname"], where["host"], where["port"])
    assert c.db == where["dbname"]
    c.close()


def test_connect_with_conninfo_and_uri_as_dbname(where):
    info = f"dbname={where['dbname']} host={where['host']} port={where['port']} user={where['user']}"
    c = _pg.connect(info)
    assert c.db == where["dbname"]
    c.close()
    from urllib.parse import quote
    uri = f"postgresql://{where['user']}@/{where['dbname']}?host={quote(where['host'])}&port={where['port']}"
    c = _pg.connect(uri)
    assert c.db == where["dbname"]
    c.close()


def test_port_minus_one_means_default(where):
    c = _pg.connect(where["dbname"], where["host"], -1)
    assert c.port == where["port"]
    c.close()


def test_failed_connection_raises_internal_error():
    with pytest.raises(_pg.InternalError) as info:
        _pg.connect(host="127.0.0.1", port=1)
    assert info.value.sqlstate is None
    message = info.value.args[0]
    assert isinstance(message, str) and "127.0.0.1" in message


def test_bad_connect_arguments():
    with pytest.raises(TypeError):
        _pg.connect(port="5432")
    with pytest.raises(TypeError):
        _pg.connect(nonsense=1)


def test_computed_attributes(cnx):
    assert isinstance(cnx.host, str) and cnx.host
    assert isinstance(cnx.port, int) and cnx.port > 0
    assert isinstance(cnx.db, str) and cnx.db
    assert isinstance(cnx.options, str)
    assert cnx.error == ""
    assert cnx.status == 1
    assert isinstance(cnx.user, str) and cnx.user
    assert cnx.protocol_version == 3
    assert cnx.server_version >= 90500
    assert cnx.parameter("server_version").startswith(str(cnx.server_version // 10000))


def test_attributes_cannot_be_assigned(cnx):
    with pytest.raises(AttributeError):
        cnx.host = "x"
    with pytest.raises(AttributeError):
        cnx.anything = 1


def test_unknown_attribute(cnx):
    with pytest.raises(AttributeError):
        cnx.nonexistent


def test_dir_lists_methods_and_computed_names(cnx):
    names = dir(cnx)
    for name in COMPUTED + ["query", "close", "inserttable", "source", "getnotify"]:
        assert name in names
    assert cnx.__dir__()[-9:] == COMPUTED


def test_closed_connection_refuses_attributes_and_methods(cnx):
    query = cnx.query
    cnx.close()
    for name in COMPUTED + ["query", "fileno", "__class__"]:
        with pytest.raises(TypeError) as info:
            getattr(cnx, name)
        assert str(info.value) == "Connection is not valid"
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        query("select 1")
    with pytest.raises(_pg.InternalError) as info:
        cnx.close()
    assert info.value.args == ("Connection already closed",)
    assert info.value.sqlstate is None
    for name in COMPUTED:
        assert name in dir(cnx)
    repr(cnx)


def test_method_objects_taken_before_close(cnx):
    methods = {name: getattr(cnx, name) for name in
               ["reset", "fileno", "transaction", "date_format", "cancel", "getnotify",
                "escape_string", "escape_bytea", "inserttable"]}
    parameter = cnx.parameter
    get_hook, set_hook = cnx.get_cast_hook, cnx.set_cast_hook
    cnx.close()
    for name, method in methods.items():
        args = {"escape_string": ("x",), "escape_bytea": (b"x",), "inserttable": ("t", [])}.get(name, ())
        with pytest.raises(TypeError, match="^Connection is not valid$"):
            method(*args)
    with pytest.raises(TypeError, match="^Connection is not valid$"):
        parameter(5)
    set_hook(len)
    assert get_hook() is len


def test_parameter(cnx):
    assert cnx.parameter("no_such_parameter") is None
    with pytest.raises(TypeError) as info:
        cnx.parameter(5)
    assert str(info.value) == "Method parameter() takes a string as argument"
    with pytest.raises(TypeError):
        cnx.parameter()


def test_transaction_status(cnx):
    assert cnx.transaction() == _pg.TRANS_IDLE
    cnx.query("begin")
    assert cnx.transaction() == _pg.TRANS_INTRANS
    with pytest.raises(_pg.ProgrammingError):
        cnx.query("select nonsense_column")
    assert cnx.transaction() == _pg.TRANS_INERROR
    cnx.query("rollback")
    assert cnx.transaction() == _pg.TRANS_IDLE


def test_fileno_and_reset(cnx):
    assert cnx.fileno() >= 0
    cnx.query("set application_name to 'before_reset'")
    assert cnx.reset() is None
    assert cnx.status == 1
    assert cnx.parameter("application_name") != "before_reset"
    assert cnx.query("select 1").ntuples() == 1


def test_date_format_follows_the_server(cnx):
    cnx.query("set datestyle to 'SQL, DMY'")
    assert cnx.date_format() == "%d/%m/%Y"
    cnx.query("set datestyle to 'ISO'")
    assert cnx.date_format() == "%Y-%m-%d"
    cnx.query("set datestyle to 'Postgres, MDY'")
    assert cnx.date_format() == "%m-%d-%Y"


def test_date_format_follows_the_module_setting(cnx):
    _pg.set_datestyle("German")
    cnx.query("set datestyle to 'SQL, DMY'")
    assert cnx.date_format() == "%d.%m.%Y"
    c = _pg.connect()
    assert c.date_format() == "%d.%m.%Y"
    c.close()


def test_cast_hook_accessors(cnx):
    assert cnx.get_cast_hook() is None
    cnx.set_cast_hook(str)
    assert cnx.get_cast_hook() is str
    cnx.set_cast_hook(None)
    assert cnx.get_cast_hook() is None
    with pytest.raises(TypeError) as info:
        cnx.set_cast_hook(1)
    assert str(info.value) == "Method set_cast_hook() expects a callable or None as argument"


def test_cancel_without_running_statement(cnx):
    assert cnx.cancel() in (0, 1)
    assert cnx.query("select 1").ntuples() == 1


def test_connection_is_freed_with_its_last_reference():
    import gc
    import time

    # Watched by its backend's pid: counting all backends would also count
    # the connections of earlier tests that the collector frees meanwhile.
    probe = _pg.connect()
    c = _pg.connect()
    pid = c.query("select pg_backend_pid()").getresult()[0][0]
    alive = "select 1 from pg_stat_activity where pid = $1"
    q = c.query("select 1")
    del c
    gc.collect()
    assert probe.query(alive, (pid,)).ntuples() == 1
    del q
    for _ in range(50):
        n = probe.query(alive, (pid,)).ntuples()
        if n == 0:
            break
        time.sleep(0.05)
    assert n == 0
    probe.close()


def test_lost_server_is_reported_and_reset_reconnects(cnx):
    import time

    pid = cnx.query("select pg_backend_pid()").getresult()[0][0]
    other = _pg.connect()
    other.query("select pg_terminate_backend($1)", (pid,))
    other.close()
    time.sleep(0.1)
    with pytest.raises(_pg.DatabaseError):
        cnx.query("select 1")
    assert cnx.status == 0
    with pytest.raises(ValueError, match="no connection to the server"):
        cnx.query("select 1")
    cnx.reset()
    assert cnx.status == 1
    assert cnx.query("select 1").getresult() == [(1,)]
