"""Finds a PostgreSQL server for the tests and the demonstration.

The server that libpq's defaults and the PG* environment variables reach is
used when one answers. Otherwise a throwaway cluster is created with the
installed initdb and pg_ctl, listening only on a Unix socket in a temporary
directory, and stopped (and removed) when the process exits.
"""

import atexit
import glob
import os
import pwd
import secrets
import shutil
import subprocess
import tempfile


def _reachable():
    import _pg

    try:
        _pg.connect().close()
        return True
    except _pg.InternalError:
        return False


def _bindir():
    for tool in ("pg_config",):
        path = shutil.which(tool)
        if path:
            out = subprocess.run([path, "--bindir"], capture_output=True, text=True)
            bindir = out.stdout.strip()
            if os.path.exists(os.path.join(bindir, "initdb")):
                return bindir
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if candidates:
        return os.path.dirname(candidates[-1])
    initdb = shutil.which("initdb")
    if initdb:
        return os.path.dirname(initdb)
    raise RuntimeError("no PostgreSQL server reachable and no initdb found to start one")


def _start_throwaway():
    bindir = _bindir()
    top = tempfile.mkdtemp(prefix="kestrune-pg-")
    data = os.path.join(top, "data")
    run_as = {}
    if os.geteuid() == 0:
        # initdb refuses to run as root: the cluster belongs to nobody.
        nobody = pwd.getpwnam("nobody")
        os.chown(top, nobody.pw_uid, nobody.pw_gid)
        os.chmod(top, 0o755)
        run_as = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
    env = dict(os.environ, LC_ALL="C.UTF-8")
    subprocess.run(
        [os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "--auth=trust",
         "-E", "UTF8", "--locale=C.UTF-8"],
        check=True, capture_output=True, env=env, cwd=top, **run_as)
    port = "54329"
    subprocess.run(
        [os.path.join(bindir, "pg_ctl"), "-D", data, "-l", os.path.join(top, "log"), "-w",
         "-o", f"-k {top} -c listen_addresses='' -p {port} -c fsync=off", "start"],
        check=True, capture_output=True, env=env, cwd=top, **run_as)

    def stop():
        subprocess.run([os.path.join(bindir, "pg_ctl"), "-D", data, "-m", "immediate", "stop"],
                       capture_output=True, env=env, cwd=top, **run_as)
        shutil.rmtree(top, ignore_errors=True)

    atexit.register(stop)
    os.environ.update(PGHOST=top, PGPORT=port, PGUSER="postgres", PGDATABASE="postgres")
    return top


def ensure_server():
    """Makes libpq's defaults reach a server; returns a description of it."""
    if _reachable():
        return "the server reached by libpq's defaults"
    top = _start_throwaway()
    if not _reachable():
        raise RuntimeError("the throwaway PostgreSQL server did not answer")
    return f"a throwaway server in {top}"


def own_database(tag):
    """Creates a database for this process alone and points libpq's defaults
    (PGDATABASE) at it, so that two runs on one server, or pytest-xdist's
    workers, never see each other's tables. It is dropped when the process
    exits; WITH (FORCE) ends any session a test left behind.
    """
    import _pg

    name = f"kestrune_{tag}_{os.getpid()}_{secrets.token_hex(4)}"
    cnx = _pg.connect()
    try:
        cnx.query(f'CREATE DATABASE "{name}"')
    finally:
        cnx.close()
    before = os.environ.get("PGDATABASE")
    os.environ["PGDATABASE"] = name

    def drop():
        # The database can't be dropped from a session inside it: connect to
        # the one the defaults reached before.
        if before is None:
            os.environ.pop("PGDATABASE", None)
        else:
            os.environ["PGDATABASE"] = before
        try:
            cnx = _pg.connect()
        except _pg.InternalError:
            return
        try:
            cnx.query("SET client_min_messages = warning")
            cnx.query(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        finally:
            cnx.close()

    atexit.register(drop)
    return name
