"""A PgBouncer in front of the test server, for the tests of what a pooler
changes: Debian's pgbouncer, listening only on a Unix socket in a temporary
directory, with one database per pool mode, all pointing at the test
server's database.

    transaction    pool_mode=transaction, pool of 4 server connections
    transaction1   pool_mode=transaction, one server connection (so that
                   two clients deterministically share a server session)
    session        pool_mode=session

PgBouncer refuses to run as root; as root it runs as nobody. It trusts its
clients (the test server trusts local connections too); the auth file only
names the user.
"""

import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

import _pg

START_TIMEOUT = 15  # seconds until it answers
STOP_TIMEOUT = 10  # seconds from SIGTERM to its exit, then SIGKILL

POOLS = {
    "transaction": "pool_mode=transaction pool_size=4",
    "transaction1": "pool_mode=transaction pool_size=1",
    "session": "pool_mode=session pool_size=20",
}


def executable():
    """The pgbouncer program, or None when it is not installed."""
    return shutil.which("pgbouncer") or next(
        (p for p in ("/usr/sbin/pgbouncer", "/usr/bin/pgbouncer") if os.access(p, os.X_OK)), None)


def _quote(value):
    return '"' + value.replace('"', '""') + '"'


class PgBouncer:
    """A running PgBouncer; `conninfo(mode)` reaches the database of that
    pool mode through it. `stop()` ends it."""

    def __init__(self, program, port=6432):
        cnx = _pg.connect()
        try:
            host, server_port, user, dbname = cnx.host, cnx.port, cnx.user, cnx.db
        finally:
            cnx.close()
        self.top = tempfile.mkdtemp(prefix="kestrune-pgbouncer-")
        self.port = port
        self.user = user
        run_as = {}
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.top, nobody.pw_uid, nobody.pw_gid)
            run_as = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
        os.chmod(self.top, 0o755)
        # A server on a Unix socket is reached by its directory.
        target = f"host={host} port={server_port} dbname={dbname} user={user}"
        databases = "\n".join(f"{name} = {target} {pool}" for name, pool in POOLS.items())
        ini = os.path.join(self.top, "pgbouncer.ini")
        users = os.path.join(self.top, "users.txt")
        with open(users, "w") as f:
            f.write(f'{_quote(user)} ""\n')
        with open(ini, "w") as f:
            f.write(f"""[databases]
{databases}

[pgbouncer]
listen_addr =
listen_port = {port}
unix_socket_dir = {self.top}
auth_type = trust
auth_file = {users}
logfile = {os.path.join(self.top, "pgbouncer.log")}
log_connections = 0
log_disconnections = 0
max_client_conn = 200
default_pool_size = 4
server_login_retry = 1
""")
        for path in (ini, users):
            os.chmod(path, 0o644)
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        # Its output goes to a file: a pipe nobody reads would fill and stop it.
        with open(os.path.join(self.top, "stderr.txt"), "wb") as err:
            self.process = subprocess.Popen([program, ini], cwd=self.top, env=env, stdin=subprocess.DEVNULL,
                                            stdout=err, stderr=subprocess.STDOUT, **run_as)
        try:
            self._wait_until_it_answers()
        except BaseException:
            self.stop()
            raise

    def conninfo(self, mode):
        return f"host={self.top} port={self.port} dbname={mode} user={self.user}"

    def log(self):
        text = ""
        for name in ("stderr.txt", "pgbouncer.log"):
            try:
                with open(os.path.join(self.top, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def _wait_until_it_answers(self):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"pgbouncer exited with {self.process.returncode}: {self.log()}")
            try:
                _pg.connect(self.conninfo("session") + " connect_timeout=2").close()
                return
            except _pg.InternalError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"pgbouncer did not answer in {START_TIMEOUT} s: {self.log()}")
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            # SIGTERM: PgBouncer 1.18 shuts down at once, closing its server
            # connections (later versions first wait for their clients, so
            # the time-out and SIGKILL stay).
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_TIMEOUT)
        shutil.rmtree(self.top, ignore_errors=True)
