"""Shared pieces of the broker scenarios: brokers on loopback ports, the load
generator, resident memory of a process. Every process started here is ended
through its own handle."""

import json
import os
import resource
import sqlite3
import socket
import subprocess
import sys
import tempfile
import time

START_TIMEOUT = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_open_files():
    """Soft open-file limit up to the hard one; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def wait_port(port, proc, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"broker exited with {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def status_kib(pid, field):
    """A KiB figure of /proc/PID/status, e.g. VmRSS (resident now) or VmHWM (its peak)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


class Broker:
    """A running broker: `port`, `pid`, `close()`."""

    def __init__(self, name, proc, port, cleanup=None):
        self.name, self.proc, self.port, self._cleanup = name, proc, port, cleanup

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        if self._cleanup:
            self._cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_mosquitto():
    """Debian's mosquitto on a loopback port: anonymous, no persistence, unlimited queues."""
    work = tempfile.TemporaryDirectory(prefix="bench_mosquitto.")
    port = free_port()
    conf = os.path.join(work.name, "mosquitto.conf")
    with open(conf, "w", encoding="ascii") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "max_queued_messages 0\nmax_inflight_messages 0\nlog_type none\n")
    proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    broker = Broker("mosquitto", proc, port, work.cleanup)
    try:
        wait_port(port, proc)
    except Exception:
        broker.close()
        raise
    return broker


def start_core(build, threads=0):
    """The broker library alone (allow-all login, no storage hook): the test broker executable.
    `threads`: its network threads; 0 leaves the broker's default, one per core."""
    # A test build has it in tests/, a benchmark build without tests in bench/.
    candidates = [os.path.join(build, folder, "mqtt_test_broker") for folder in ("tests", "bench")]
    found = [c for c in candidates if os.access(c, os.X_OK)]
    binary = max(found, key=os.path.getmtime) if found else None
    if binary is None:
        raise RuntimeError(f"no broker core (mqtt_test_broker) in {build}")
    # It runs until its standard input closes, so the pipe stays open for its lifetime.
    proc = subprocess.Popen([binary, "--port", "0", *(["--threads", str(threads)] if threads else [])],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        proc.kill()
        proc.wait()
        raise RuntimeError(f"broker core did not report its port: {line}")
    broker = Broker("ours", proc, int(line[1]))
    wait_port(broker.port, proc)
    return broker


def start_serve(binary, work, port):
    """Runs `rovelog serve` on work/config.json and waits until `port` accepts."""
    proc = subprocess.Popen([binary, "serve", "-config", "config.json"], cwd=work,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    broker = Broker("rovelog serve", proc, port)
    try:
        wait_port(port, proc)
    except Exception:
        broker.close()
        raise
    return broker


def list_io_keys(binary, path):
    """Opens a database that SQL wrote records into once for writing, as
    serve's start does, so that the store lists their IO keys; returns the
    seconds that took."""
    started = time.monotonic()
    subprocess.run([binary, "dump", "-db", path, "-n", "0"], check=True, capture_output=True, timeout=600)
    return time.monotonic() - started


def loadgen_path(build):
    # A benchmark build has it in bench/, a build with tests in tests/; the newer one counts.
    found = [b for b in (os.path.join(build, folder, "loadgen") for folder in ("bench", "tests"))
             if os.access(b, os.X_OK)]
    if found:
        return max(found, key=os.path.getmtime)
    raise RuntimeError(f"no load generator in {build} (configure with -DROVELOG_BENCH=ON or -DROVELOG_TESTS=ON)")


def run_loadgen(build, port, args, timeout):
    """Runs the load generator to its end; returns its JSON figures."""
    r = subprocess.run([loadgen_path(build), "--port", str(port), *args], capture_output=True, text=True,
                       timeout=timeout)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError(f"loadgen printed no figures (exit {r.returncode}): {r.stderr.strip()}")
    return json.loads(lines[-1])


def summary_row(target, measure, ours, reference="-", ratio="-", goal="-", holds=None):
    """One row of the table that bench/run-all prints after every scenario has run
    (kept only when ROVELOG_BENCH_SUMMARY names the file to collect the rows in)."""
    path = os.environ.get("ROVELOG_BENCH_SUMMARY")
    if not path:
        return
    row = {"target": target, "measure": measure, "ours": ours, "reference": reference, "ratio": ratio,
           "goal": goal, "verdict": "-" if holds is None else ("holds" if holds else "misses")}
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(row) + "\n")


def median(values):
    values = sorted(values)
    if not values:
        return 0.0
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


# The tables as the store creates them, for scenarios that bulk-load a database
# without the store's per-message commits; serve adds the rest of its schema
# (look-up indexes, events, accounts, ...) when it opens the file.
BASE_SCHEMA = """
    PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;
    CREATE TABLE raw_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, received_at TEXT NOT NULL,
        topic TEXT NOT NULL, imei TEXT, payload BLOB NOT NULL, parsed INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, raw_id INTEGER REFERENCES raw_messages(id),
        imei TEXT NOT NULL, ts INTEGER NOT NULL, received_at TEXT NOT NULL,
        lat REAL, lon REAL, alt REAL, angle REAL, speed REAL, sats INTEGER, event_id INTEGER, priority INTEGER);
    CREATE INDEX idx_records_imei_ts ON records(imei, ts);
    CREATE TABLE record_io (record_id INTEGER NOT NULL REFERENCES records(id), io_key TEXT NOT NULL,
        value TEXT NOT NULL, PRIMARY KEY (record_id, io_key));
"""


def fresh_database(path):
    """A new SQLite file at `path` with BASE_SCHEMA, open; None where a complete one (marked by
    path + ".complete") is there already. What an earlier, unfinished seeding left goes first."""
    if os.path.exists(path + ".complete"):
        return None
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path)
    db.executescript(BASE_SCHEMA)
    return db


def run_page_script(script_text, env, label, timeout=600):
    """Runs a Playwright script (text of an .mjs file) in node with the browser test's install, `env`
    added; the object of its last JSON line. None, with a line saying why, where no browser can run
    (no npm, no network) or the run failed: the figure is skipped, not failed."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        sys.path.insert(0, os.path.join(here, "..", "tests", "browser"))
        sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
        import run as browser_run  # the browser test's playwright install
        modules = browser_run.install_playwright()
    except Exception as err:  # noqa: BLE001 - see above
        print(f"{label}: skipped ({err})")
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".mjs", delete=False) as f:
        f.write(script_text)
        script = f.name
    try:
        r = subprocess.run(["node", script], env=dict(os.environ, NODE_MODULES=modules, **env),
                           capture_output=True, text=True, timeout=timeout)
    finally:
        os.remove(script)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    if r.returncode != 0 or not lines:
        print(f"{label}: browser run failed: {r.stderr[-800:]}")
        return None
    return json.loads(lines[-1])
