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


# The sanitizer run preloads its runtime into this process; the server's own
# programs must not inherit it (initdb under it never finishes).
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PYTHONMALLOC")


class Cluster:
    """A throwaway cluster: created with the installed initdb in a temporary
    directory, listening only on a Unix socket there (`host`) and `port`.
    As root it belongs to nobody, since initdb refuses to run as root."""

    def __init__(self, port, prefix="kestrune-pg-"):
        self.bindir = _bindir()
        self.top = self.host = tempfile.mkdtemp(prefix=prefix)
        self.data = os.path.join(self.top, "data")
        self.port = str(port)
        self.run_as = {}
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.top, nobody.pw_uid, nobody.pw_gid)
            os.chmod(self.top, 0o755)
            self.run_as = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
        self.env = {k: v for k, v in os.environ.items() if k not in _SANITIZER_VARS}
        self.env["LC_ALL"] = "C.UTF-8"
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                  "--locale=C.UTF-8")
        self.conninfo = f"host={self.top} port={self.port} user=postgres dbname=postgres"

    def _run(self, tool, *args, check=True):
        subprocess.run([os.path.join(self.bindir, tool), *args], check=check, capture_output=True,
                       env=self.env, cwd=self.top, timeout=120, **self.run_as)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.top, "log"), "-w", "-o",
                  f"-k {self.top} -c listen_addresses='' -p {self.port} -c fsync=off", "start")

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def remove(self):
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "stop", check=False)
        finally:
            shutil.rmtree(self.top, ignore_errors=True)


def _start_throwaway():
    cluster = Cluster(54329)
    cluster.start()
    atexit.register(cluster.remove)
    os.environ.update(PGHOST=cluster.host, PGPORT=cluster.port, PGUSER="postgres",
                      PGDATABASE="postgres")
    return cluster.top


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
