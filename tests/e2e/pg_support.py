"""A PostgreSQL server of the test's own for the end-to-end tests: initdb and
pg_ctl of the installed PostgreSQL in a temporary directory, on a free
loopback port with its socket in that directory, fsync on; run as the
`postgres` account when the tests run as root (initdb refuses root), as the
test's own account otherwise; stopped and removed by stop()."""

import glob
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

STOP_TIMEOUT = 60


def bin_dir():
    """The bin directory of the newest PostgreSQL installed the Debian way, or None."""
    found = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = initdb.split("/")[4]
        if version.isdigit() and os.path.exists(os.path.join(os.path.dirname(initdb), "pg_ctl")):
            found.append((int(version), os.path.dirname(initdb)))
    return max(found)[1] if found else None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    """start() sets it up and starts it, stop() ends it and removes its directory."""

    def __init__(self, base=None):
        self.base = base  # where the temporary directory goes (default: the system's)
        self.bin = bin_dir()
        self.dir = None
        self.port = None
        self.databases = 0
        self.running = False

    def available(self):
        return self.bin is not None

    def _as_user(self, argv):
        return ["runuser", "-u", "postgres", "--"] + argv if os.geteuid() == 0 else argv

    def _run(self, argv, **kwargs):
        # From the server's own directory: the test's may be closed to its account.
        return subprocess.run(self._as_user(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=120, cwd=self.dir, **kwargs)

    def start(self):
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="rovelog-pg-", dir=self.base)
            if os.geteuid() == 0:
                shutil.chown(self.dir, "postgres", "postgres")
            done = self._run([os.path.join(self.bin, "initdb"), "-D", os.path.join(self.dir, "data"), "-U",
                              "rovelog", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync"])
            if done.returncode != 0:
                raise RuntimeError("initdb failed: " + done.stdout)
        for _ in range(5):
            # The port may be taken between its pick and the start: then another.
            self.port = self.port or _free_port()
            options = (f"-c port={self.port} -c listen_addresses=127.0.0.1 -c unix_socket_directories={self.dir}"
                       " -c fsync=on -c max_connections=300")
            done = self._run([os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-l",
                              os.path.join(self.dir, "server.log"), "-w", "-t", "60", "-o", options, "start"])
            if done.returncode == 0:
                self.running = True
                return
            self.port = _free_port()
        raise RuntimeError("pg_ctl start failed, see " + os.path.join(self.dir, "server.log"))

    def stop_server(self):
        """Stops the server and keeps its data, for start() to bring it back on the same port."""
        if self.running:
            self._run([os.path.join(self.bin, "pg_ctl"), "-D", os.path.join(self.dir, "data"), "-m", "fast", "-w",
                       "-t", str(STOP_TIMEOUT), "stop"])
            self.running = False

    def stop(self):
        self.stop_server()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def psql(self, database, sql):
        """Runs `sql` with psql on `database`; its output, unaligned, without headers."""
        done = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                               "-h", "127.0.0.1", "-p", str(self.port), "-U", "rovelog", "-d", database, "-c", sql],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"psql failed: {done.stderr}")
        return done.stdout

    def fresh_database(self):
        """A new empty database; its connection URI."""
        self.databases += 1
        name = f"rovelog_e2e_{self.databases}"
        self.psql("postgres", f"CREATE DATABASE {name}")
        return f"postgresql://rovelog@127.0.0.1:{self.port}/{name}"


class PgServerTestCase(unittest.TestCase):
    """A test class with one PostgreSQL server of its own (`cls.pg`), started
    before its first test and stopped after its last; skipped where the
    postgresql package is missing or skip_reason() names something else."""

    @classmethod
    def skip_reason(cls):
        """Why the class cannot run here, or None; asked before the server starts."""
        return None

    @classmethod
    def setUpClass(cls):
        reason = cls.skip_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cls.pg = PgServer()
        if not cls.pg.available():
            raise unittest.SkipTest("PostgreSQL ist nicht installiert (Debian-Paket postgresql)")
        cls.pg.start()

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
