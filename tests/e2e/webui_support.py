"""Runs a web viewer on a fresh database for the HTTP and browser tests, and
fills that database the way the storage hook would have."""

import os
import sqlite3
import subprocess
import tempfile
import time

BIN = os.environ.get("ROVELOG_BIN", "")
START_TIMEOUT = 30


def testserver_path():
    explicit = os.environ.get("WEBUI_TESTSERVER")
    if explicit:
        return explicit
    return os.path.join(os.path.dirname(BIN), "tests", "webui_testserver")


def stamp(unix_seconds):
    """received_at text as the store writes it: RFC 3339 in UTC."""
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(unix_seconds)) + ".5Z"


class WebServer:
    """The test server on 127.0.0.1 and a free port, its log collected."""

    def __init__(self, db_path, env=None, tile_url=""):
        self.db_path = db_path
        self.log_file = tempfile.TemporaryFile(mode="w+b")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [testserver_path(), db_path, "127.0.0.1", "0", tile_url],
            stdout=subprocess.PIPE, stderr=self.log_file, env=full_env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port="):
            self.stop()
            raise RuntimeError("test server did not start: " + self.log())
        self.port = int(line.strip().split("=", 1)[1])

    def log(self):
        if self.log_file.closed:
            return self.final_log
        self.log_file.seek(0)
        return self.log_file.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM, then the exit status; the log stays readable."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            status = self.proc.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        if not self.log_file.closed:
            self.final_log = self.log()
            self.log_file.close()
            self.proc.stdout.close()
        return status


class Seeder:
    """Writes raw messages and records with plain SQL into the store's tables."""

    def __init__(self, db_path):
        self.conn = sqlite3.connect(db_path, timeout=10)
        self.conn.execute("PRAGMA busy_timeout = 5000")

    def close(self):
        self.conn.close()

    def message(self, imei, payload, received=1765900000, topic=None, parsed=False, records=()):
        """One raw message; records are dicts with ts and optionally lat, lon, speed and io (key: value)."""
        if isinstance(payload, str):
            payload = payload.encode()
        cur = self.conn.execute(
            "INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, ?)",
            (stamp(received), topic if topic is not None else f"{imei}/data", imei, payload, 1 if parsed else 0))
        raw_id = cur.lastrowid
        for rec in records:
            cur = self.conn.execute(
                "INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed) VALUES (?, ?, ?, ?, ?, ?, ?)",
                (raw_id, imei or "", rec["ts"], stamp(received), rec.get("lat"), rec.get("lon"), rec.get("speed")))
            for key, value in rec.get("io", {}).items():
                self.conn.execute("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                                  (cur.lastrowid, key, value))
        self.conn.commit()
        return raw_id
