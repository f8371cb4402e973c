"""Servers that stop answering, for the tests of waits that must end all the
same, and a child process to run such a wait in (a wait that hangs is seen
as a child that does not answer in time, and the child is killed).

Everything listens on 127.0.0.1 only.
"""

import os
import queue
import selectors
import socket
import subprocess
import sys
import threading
import time

import pytest

import _pg


def server_address():
    """Where libpq's defaults reach the test server: (host, port)."""
    cnx = _pg.connect()
    try:
        return cnx.host, cnx.port
    finally:
        cnx.close()


def silent_listener():
    """A socket that takes connections (into its backlog) and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


class Proxy:
    """A TCP listener on 127.0.0.1 in front of the test server. It forwards
    until freeze(): from then on it neither forwards a byte, either way, nor
    accepts (new connections wait in its backlog), like a server that has
    stopped answering, until thaw(). close() ends it and every connection."""

    def __init__(self):
        host, port = server_address()
        # A Unix socket path, or a TCP address.
        self._upstream = os.path.join(host, f".s.PGSQL.{port}") if host.startswith("/") else (host, port)
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._frozen = threading.Event()
        self._stop = threading.Event()
        self._peers = {}
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def dsn(self, **options):
        """A connection string that leads through the proxy."""
        words = {"host": "127.0.0.1", "port": self.port, "sslmode": "disable", **options}
        return " ".join(f"{k}={v}" for k, v in words.items())

    def freeze(self):
        self._frozen.set()

    def thaw(self):
        self._frozen.clear()

    def close(self):
        self._stop.set()
        self._thread.join(10)
        for s in list(self._peers):
            s.close()
        self._listener.close()

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self._listener, selectors.EVENT_READ)
        deadline = time.monotonic() + 600  # the proxy ends by itself
        while not self._stop.is_set() and time.monotonic() < deadline:
            if self._frozen.is_set():
                time.sleep(0.02)
                continue
            for key, _ in sel.select(0.02):
                s = key.fileobj
                if s is self._listener:
                    self._accept(sel)
                elif s in self._peers:
                    self._forward(sel, s)
        sel.close()

    def _accept(self, sel):
        client, _ = self._listener.accept()
        try:
            if isinstance(self._upstream, str):
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    server.connect(self._upstream)
                except OSError:
                    server.close()
                    raise
            else:
                server = socket.create_connection(self._upstream, timeout=10)
                server.settimeout(None)
        except OSError:
            client.close()
            return
        self._peers[client] = server
        self._peers[server] = client
        sel.register(client, selectors.EVENT_READ)
        sel.register(server, selectors.EVENT_READ)

    def _forward(self, sel, s):
        other = self._peers[s]
        try:
            data = s.recv(65536)
            if data:
                other.sendall(data)
                return
        except OSError:
            pass
        for x in (s, other):
            sel.unregister(x)
            del self._peers[x]
            x.close()


class Child:
    """A Python child process running `script`, whose printed lines are read
    each within a time limit; the child is killed when the test ends."""

    def __init__(self, script, env=None):
        self.process = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=env)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put("")

    def line(self, timeout=20):
        """The next line the child prints, without its newline; fails the
        test when none comes within `timeout` seconds (the child hangs)."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            self.kill()
            pytest.fail(f"no answer from the child within {timeout} s")
        if not line:
            self.process.wait(10)
            pytest.fail(f"the child ended: {self.process.stderr.read()}")
        return line.rstrip("\n")

    def send(self, text="go"):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def signal(self, signum):
        self.process.send_signal(signum)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def finish(self, timeout=30):
        """Waits for the child's end; its exit status must be 0."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the child did not end within {timeout} s")
        assert self.process.returncode == 0, self.process.stderr.read()


def terminate(pid):
    """Ends the server process `pid` (one a killed child left behind)."""
    cnx = _pg.connect()
    try:
        cnx.query("select pg_terminate_backend($1)", (pid,))
    finally:
        cnx.close()
