"""The service under faults of its surroundings, against a live `rovelog serve`
on loopback: the disk full and the database read-only while trackers
publish, the database locked by another process past the busy timeout, the
descriptor table exhausted while connections keep coming, and SIGTERM in the
middle of heavy QoS 1 traffic.

What every case holds on to: a QoS 1 message the broker acknowledged is in
raw_messages exactly once; one it could not store is not acknowledged (the
publisher is disconnected, with DISCONNECT 0x80 under MQTT 5, and sends it
again after reconnecting); the broker stays up for everyone else and recovers
by itself once the fault is gone."""

import collections
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mqtt_raw import PINGREQ, PINGRESP, PUBACK, publish_packet  # noqa: E402
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, Service, config,  # noqa: E402
                           connect_packet, free_port, parse_line, session, sql, wait_until, write_config)
from test_durability import Tracker  # noqa: E402
from test_hostile import crash_report  # noqa: E402

UNSPECIFIED_ERROR = 0x80

# Upper bounds only: what a healthy broker does in far less time.
FAULT_TIMEOUT = 60       # for a fault to show (a refused publish, a log line)
RECOVERY_TIMEOUT = 90    # for a client to get through once the fault is gone
PROGRESS_TIMEOUT = 180

RAW_SAVE_FAILED = "Rohdaten konnten nicht gespeichert werden"
ACCEPT_FAILED = "Verbindungen können nicht angenommen werden"
ACCEPT_RESUMED = "Verbindungen werden wieder angenommen"
WEB_ACCEPT_FAILED = "WebUI kann keine Verbindungen annehmen"


class Stepper:
    """A tracker that sends numbered QoS 1 messages one at a time: the next one
    only once the broker acknowledged the one before. It keeps its session,
    reconnects a second after losing the connection and then sends the
    unacknowledged message again, as the devices do."""

    def __init__(self, name, version, port, pad=0):
        self.name = name
        self.port = port
        self.pad = "x" * pad
        self.lock = threading.Lock()
        self.mids = {}  # seq -> message id of its publish
        self.acked_mids = set()
        self.client = Client(version, client_id=f"fault-{name}", user=USER, password=PASSWORD, clean=False,
                             auto_reconnect=True, max_inflight=1)
        self.client.c.on_publish = self._on_publish
        self.disconnects = []  # reason codes, in order
        base_disconnect = self.client._on_disconnect

        def on_disconnect(client, userdata, rc, properties=None):
            with self.lock:
                self.disconnects.append(int(getattr(rc, "value", rc)))
            base_disconnect(client, userdata, rc, properties)

        self.client.c.on_disconnect = on_disconnect

    def _on_publish(self, client, userdata, mid):
        with self.lock:
            self.acked_mids.add(mid)

    def start(self):
        result = self.client.connect(self.port)
        if result != ("connack", 0):
            raise AssertionError(f"{self.name}: {result}")

    def counter(self, seq):
        return f"{self.name}-{seq:05d}"

    def send(self, seq):
        payload = json.dumps({"state": {"reported": {"ts": 1_700_000_000_000 + seq, "sp": seq % 120,
                                                     "cnt": self.counter(seq), "pad": self.pad}}})
        info = self.client.c.publish(f"fault-{self.name}/data", payload, qos=1)
        with self.lock:
            self.mids[seq] = info.mid

    def acked(self, seq):
        with self.lock:
            return self.mids.get(seq) in self.acked_mids

    def disconnect_count(self):
        with self.lock:
            return len(self.disconnects)

    def send_until_refused(self, first, limit):
        """Sends from `first` on until a message is refused (the connection is
        lost before its PUBACK); returns its seq, or None after `limit` sends."""
        for seq in range(first, first + limit):
            before = self.disconnect_count()
            self.send(seq)
            if not wait_until(lambda: self.acked(seq) or self.disconnect_count() > before, FAULT_TIMEOUT):
                raise AssertionError(f"{self.name}: neither PUBACK nor a disconnect for message {seq}")
            if not self.acked(seq):
                return seq
        return None

    def send_acknowledged(self, seqs, timeout=RECOVERY_TIMEOUT):
        for seq in seqs:
            self.send(seq)
            if not wait_until(lambda: self.acked(seq), timeout):
                raise AssertionError(f"{self.name}: no PUBACK for message {seq} within {timeout}s")

    def acknowledged(self):
        with self.lock:
            return {self.counter(s) for s, mid in self.mids.items() if mid in self.acked_mids}

    def all_sent(self):
        with self.lock:
            return {self.counter(s) for s in self.mids}

    def close(self):
        self.client.close()


def stored_counters(db):
    """counter -> number of raw messages that carry it."""
    rows = sql(db, "SELECT CAST(payload AS TEXT) FROM raw_messages")
    out = collections.Counter()
    for (payload,) in rows:
        try:
            out[json.loads(payload)["state"]["reported"]["cnt"]] += 1
        except (ValueError, KeyError, TypeError):
            out[payload] += 1
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ping(raw):
    """Whether the broker still answers a PINGREQ on this connection."""
    if not raw.send(bytes([PINGREQ, 0])):
        return False
    while True:
        p = raw.packet()
        if p is None:
            return False
        if p[0] == PINGRESP:
            return True


def messages(svc, msg):
    return [l for l in svc.lines() if (p := parse_line(l)) and p[1] == msg]


class FaultCase(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="faults_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.port = free_port()
        self.web_port = free_port()
        write_config(self.dir, config(0, self.port, web_port=self.web_port))
        self.db = os.path.join(self.dir, "rovelog.db")

    def start_service(self):
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc

    def stepper(self, name, version, pad=0):
        st = Stepper(name, version, self.port, pad)
        self.addCleanup(st.close)
        st.start()
        return st

    def observer(self):
        raw, _ = session(self.port, "3.1.1")
        self.addCleanup(raw.close)
        return raw

    def assert_up(self, svc, observer, why):
        self.assertIsNone(svc.proc.poll(), f"{why}: serve ended\n{crash_report(svc.stderr())}")
        self.assertTrue(ping(observer), f"{why}: no PINGRESP for a connected client")
        fresh, _ = session(self.port, "5")
        fresh.close()

    def assert_refused_by_raw_clients(self):
        """While writes fail, a QoS 1 publish by hand gets no PUBACK: under
        MQTT 5 a DISCONNECT with reason code 0x80 and the close, under 3.1.1
        the close alone. (paho 1.6 reads a DISCONNECT that carries only its
        reason code as a lost connection, so its callback cannot tell.) The
        payload is large, so that no write could fit below a size limit."""
        for version, expected in (("5", [(0xE0, bytes([UNSPECIFIED_ERROR]))]), ("3.1.1", [])):
            raw, _ = session(self.port, version)
            try:
                props = b"" if version == "5" else None
                self.assertTrue(raw.send(publish_packet("fault-raw/data", b"r" * 64 * 1024, qos=1, packet_id=9,
                                                        props=props)))
                packets, closed = raw.until_closed(time.monotonic() + FAULT_TIMEOUT)
            finally:
                raw.close()
            self.assertTrue(closed, f"MQTT {version}: connection kept open after an unstored publish")
            self.assertEqual([(f, b[:1]) for f, b in packets], expected, f"MQTT {version}")

    def assert_stored_once(self, acknowledged, sent):
        stored = stored_counters(self.db)
        wrong = sorted(c for c in acknowledged if stored[c] != 1)
        self.assertEqual(wrong, [], "acknowledged but not stored exactly once: "
                                    + str({c: stored[c] for c in wrong[:10]}))
        self.assertEqual(sorted(set(stored) - set(sent)), [], "stored but never sent")
        self.assertEqual(sql(self.db, "PRAGMA integrity_check"), [["ok"]])

    def stop_cleanly(self, svc):
        self.assertEqual(svc.stop(), 0, crash_report(svc.stderr()))

    def refused_until_lifted(self, name, version, impose, lift, pad=0):
        """A tracker publishes until `impose` makes a write fail: that message
        gets no PUBACK (MQTT 5: DISCONNECT 0x80), nor does its resend while the
        fault lasts, and the broker serves the others on. After `lift` the
        resend is acknowledged, and everything acknowledged is stored once."""
        svc = self.start_service()
        tracker = self.stepper(name, version, pad)
        observer = self.observer()
        tracker.send_acknowledged(range(5))

        impose(svc)
        refused = tracker.send_until_refused(5, 2000)
        self.assertIsNotNone(refused, "every message stored in spite of the fault")
        svc.wait_for_line(RAW_SAVE_FAILED, FAULT_TIMEOUT)
        self.assert_refused_by_raw_clients()
        self.assert_up(svc, observer, "write fault")

        # Sent again after the reconnect, and refused again while the fault lasts.
        first = tracker.disconnect_count()
        self.assertTrue(wait_until(lambda: tracker.disconnect_count() > first, FAULT_TIMEOUT),
                        "the resend during the fault was not refused")
        self.assertFalse(tracker.acked(refused), "acknowledged although it could not be written")
        self.assert_up(svc, observer, "write fault lasting")

        lift(svc)
        self.assertTrue(wait_until(lambda: tracker.acked(refused), RECOVERY_TIMEOUT),
                        f"the refused message was not stored once the fault was gone\n{svc.stderr()[-3000:]}")
        tracker.send_acknowledged(range(refused + 1, refused + 6))
        acknowledged, sent = tracker.acknowledged(), tracker.all_sent()
        tracker.close()
        self.stop_cleanly(svc)
        self.assertEqual(len(acknowledged), refused + 6)
        self.assert_stored_once(acknowledged, sent)

    def test_disk_full_during_ingest(self):
        """The file size limit (RLIMIT_FSIZE) of the running service set just
        above the size of the database's files: writes beyond it fail with
        EFBIG (the service ignores SIGXFSZ, which would otherwise end it)."""
        original = {}

        def lift(svc):
            if svc.proc.poll() is None:
                resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, original["limits"])

        def impose(svc):
            # Only the soft limit: raising a hard limit again needs CAP_SYS_RESOURCE.
            original["limits"] = resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE)
            self.addCleanup(lift, svc)
            sizes = [os.path.getsize(self.db + suffix) for suffix in ("", "-wal", "-shm")
                     if os.path.exists(self.db + suffix)]
            resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE, (max(sizes) + 64 * 1024, original["limits"][1]))

        self.refused_until_lifted("full", "5", impose, lift, pad=16 * 1024)

    def test_read_only_database_during_ingest(self):
        """The database and its write-ahead log made immutable (chattr +i)
        while the service has them open: the kernel refuses every write to
        them, also through descriptors opened before (EPERM), which is what a
        file system gone read-only looks like to the process. The shared-memory
        index stays writable: SQLite writes it through a mapping, where a
        refusal would be a SIGBUS rather than an error to handle."""
        files = [self.db, self.db + "-wal"]

        def chattr(flag):
            r = subprocess.run(["chattr", flag, *files], capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
            return r.returncode == 0, r.stderr

        def impose(svc):
            self.addCleanup(chattr, "-i")  # before the temporary directory is removed
            ok, err = chattr("+i")
            if not ok:
                self.skipTest(f"chattr +i not possible here: {err.strip()}")

        def lift(svc):
            ok, err = chattr("-i")
            self.assertTrue(ok, err)

        self.refused_until_lifted("readonly", "3.1.1", impose, lift)

    def test_database_locked_past_the_busy_timeout(self):
        """Another process holds the write lock for longer than the store waits:
        no PUBACK while the message cannot be written, the broker serves the
        others meanwhile, and after the release the resend is stored once."""
        svc = self.start_service()
        tracker = self.stepper("locked", "3.1.1")
        observer = self.observer()
        tracker.send_acknowledged(range(3))

        other = sqlite3.connect(self.db, timeout=30, isolation_level=None)
        self.addCleanup(other.close)
        other.execute("BEGIN IMMEDIATE")
        try:
            before = tracker.disconnect_count()
            tracker.send(3)
            # The store waits its busy timeout (5 s), then gives up.
            line = svc.wait_for_line(RAW_SAVE_FAILED, FAULT_TIMEOUT)
            self.assertIn("locked", line)
            self.assertTrue(wait_until(lambda: tracker.disconnect_count() > before, FAULT_TIMEOUT),
                            "the publisher of the unstored message stayed connected")
            self.assert_refused_by_raw_clients()
            self.assert_up(svc, observer, "database locked")
            self.assertFalse(tracker.acked(3), "acknowledged while another process held the write lock")
        finally:
            other.execute("COMMIT")
            other.close()

        self.assertTrue(wait_until(lambda: tracker.acked(3), RECOVERY_TIMEOUT),
                        f"the message was not stored after the lock was released\n{svc.stderr()[-3000:]}")
        tracker.send_acknowledged(range(4, 7))
        acknowledged, sent = tracker.acknowledged(), tracker.all_sent()
        tracker.close()
        self.stop_cleanly(svc)
        self.assertEqual(len(acknowledged), 7)
        self.assert_stored_once(acknowledged, sent)

    def test_descriptors_exhausted_on_accept(self):
        """RLIMIT_NOFILE of the running service lowered until accept fails with
        EMFILE: the connected clients are served on, the failure is logged once
        per listener without burning CPU, and new clients get in again once
        descriptors are free."""
        svc = self.start_service()
        pid = svc.proc.pid
        original = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        self.addCleanup(lambda: svc.proc.poll() is None and resource.prlimit(pid, resource.RLIMIT_NOFILE, original))
        observer = self.observer()
        # Every path the test takes below, taken once while descriptors are
        # plenty: UBSan's vptr check remembers the types it has seen, and for a
        # type it has not seen yet it probes memory through a pipe, which fails
        # with the table full and makes it report a valid object as invalid.
        # Two housekeeping rounds pass, too.
        self.assertTrue(ping(observer))
        self.assertTrue(observer.send(publish_packet("350000000000776/data", b"warm-up", qos=1, packet_id=6)))
        self.assertEqual(observer.packet()[0], PUBACK)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/", timeout=RECOVERY_TIMEOUT) as r:
            self.assertEqual(r.status, 200)
        for version in ("3.1.1", "5"):
            passing, _ = session(self.port, version)
            passing.close()
        time.sleep(2.5)

        spare = 20
        limit = len(os.listdir(f"/proc/{pid}/fd")) + spare
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, original[1]))
        fillers = []
        self.addCleanup(lambda: [s.close() for s in fillers])
        for _ in range(spare + 30):
            # Beyond the limit they wait in the listen backlog, their CONNECT sent.
            s = socket.create_connection(("127.0.0.1", self.port), timeout=CLIENT_TIMEOUT)
            s.sendall(connect_packet("3.1.1", keepalive=0))
            fillers.append(s)
        svc.wait_for_line(ACCEPT_FAILED, FAULT_TIMEOUT)

        # The web viewer shares the descriptor table: its accept fails too.
        page = {}

        def fetch():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/", timeout=RECOVERY_TIMEOUT) as r:
                    page["status"] = r.status
            except Exception as e:  # noqa: BLE001 - reported by the assertion below
                page["error"] = e

        fetcher = threading.Thread(target=fetch, daemon=True)
        fetcher.start()
        svc.wait_for_line(WEB_ACCEPT_FAILED, FAULT_TIMEOUT)

        # No busy loop: over a few seconds the process stays far from a whole core.
        cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
        time.sleep(4)
        cpu_used, wall = cpu_seconds(pid) - cpu_before, time.monotonic() - wall_before
        self.assertLess(cpu_used, wall * 0.5, f"{cpu_used:.2f}s of CPU in {wall:.1f}s while accept fails")

        # The connected client is served on: ping, and a QoS 1 message stored.
        self.assertTrue(ping(observer))
        self.assertTrue(observer.send(publish_packet("350000000000777/data", b"while-out-of-descriptors", qos=1,
                                                     packet_id=7)))
        p = observer.packet()
        self.assertEqual((p[0], p[1][:2]) if p else None, (PUBACK, b"\x00\x07"))
        self.assertEqual(len(messages(svc, ACCEPT_FAILED)), 1, "accept failure logged more than once")
        self.assertEqual(len(messages(svc, WEB_ACCEPT_FAILED)), 1, "web accept failure logged more than once")

        for s in fillers[:40]:
            s.close()
        svc.wait_for_line(ACCEPT_RESUMED, RECOVERY_TIMEOUT)
        fresh = Client("5", user=USER, password=PASSWORD)
        self.addCleanup(fresh.close)
        self.assertEqual(fresh.connect(self.port), ("connack", 0))
        fresh.publish("350000000000778/data", b"after-descriptors-were-freed", qos=1)
        fetcher.join(RECOVERY_TIMEOUT)
        self.assertEqual(page, {"status": 200})
        self.assertTrue(ping(observer))

        fresh.close()
        for s in fillers:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, original)
        self.stop_cleanly(svc)
        payloads = {p for (p,) in sql(self.db, "SELECT CAST(payload AS TEXT) FROM raw_messages")}
        self.assertLessEqual({"while-out-of-descriptors", "after-descriptors-were-freed"}, payloads)

    def test_sigterm_under_heavy_qos1_load(self):
        """SIGTERM while ten trackers publish QoS 1 as fast as their window
        allows: exit 0 within the stop bound, every acknowledged message stored
        exactly once, and the log ends with the shutdown in order."""
        svc = self.start_service()
        trackers = [Tracker(i, ("3.1.1", "5", "3.1")[i % 3], self.port) for i in range(10)]
        for t in trackers:
            self.addCleanup(t.close)
            t.start()
        self.assertTrue(wait_until(lambda: sum(len(t.acknowledged()) for t in trackers) >= 2000, PROGRESS_TIMEOUT),
                        "the trackers made no progress")
        started = time.monotonic()
        status = svc.stop(signal.SIGTERM)
        took = time.monotonic() - started
        self.assertEqual(status, 0, crash_report(svc.stderr()))
        for t in trackers:
            t.stop.set()
        for t in trackers:
            t.thread.join(timeout=CLIENT_TIMEOUT)
        acknowledged = set().union(*(t.acknowledged() for t in trackers))
        sent = set().union(*(t.all_sent() for t in trackers))
        for t in trackers:
            t.close()
        self.assertGreaterEqual(len(acknowledged), 2000)
        self.assert_stored_once(acknowledged, sent)

        parsed = [p for l in svc.lines() if (p := parse_line(l))]
        self.assertEqual([p for p in parsed if p[0] == "ERROR"], [])
        names = [msg for _, msg, _ in parsed]
        self.assertEqual(names.count("beende..."), 1)
        self.assertEqual(names[-1], "Broker gestoppt", svc.stderr()[-2000:])
        self.assertLess(names.index("Broker läuft"), names.index("beende..."))
        self.assertEqual(svc.stderr().splitlines()[-1], [l for l in svc.lines() if parse_line(l)][-1],
                         "something other than log lines after the shutdown")
        print(f"\n  {len(acknowledged)} acknowledged of {len(sent)} sent; stopped in {took:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
