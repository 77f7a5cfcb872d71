"""store.groupCommit against a live `rovelog serve` with real clients: the
publishes waiting for the storing thread are written in one transaction,
and still every acknowledged message is stored exactly once, and every
failure has the effect it has without the setting.

- SIGKILL while many trackers send their buffers at once (window 1, as they
  do after an outage): every acknowledged message is there once, with all its
  records; the durability cases of test_durability run with the setting too.
- The disk full and the database locked by another process while several
  trackers publish at once: none of their QoS 1 messages is acknowledged,
  each publisher is disconnected, and once the fault is gone everything is
  stored once (test_faults' cases run with the setting too).
- A record that fails to store (an SQLite trigger that raises on a marker
  value) is missing alone and logged, while its raw message and the rest of
  the batch are stored and acknowledged; a raw message that fails to store
  is refused alone.
"""

import json
import os
import random
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_durability  # noqa: E402
import test_faults  # noqa: E402
from mqtt_raw import PUBACK, publish_packet  # noqa: E402
from serve_support import BIN, Service, config, free_port, session, sql, wait_until, write_config  # noqa: E402

GROUP = {"groupCommit": True}
RECORD_FAILED = "Datensatz konnte nicht gespeichert werden"
# Upper bounds only.
PROGRESS_TIMEOUT = 180
DISCONNECT_TIMEOUT = 30


class GroupedDurability(test_durability.AcknowledgedMeansStored):
    """SIGKILL and SIGTERM at a random moment, with the setting."""

    def setUp(self):
        super().setUp()
        write_config(self.dir, config(self.tls_port, self.plain_port, store=GROUP))


class GroupedFaults(test_faults.FaultCase):
    """The store's faults with the setting: each publish then waits in a
    batch (of one, with one publisher) and is refused as without it."""

    test_descriptors_exhausted_on_accept = None  # nothing of the store

    def setUp(self):
        super().setUp()
        write_config(self.dir, config(0, self.port, web_port=self.web_port, store=GROUP))

    def steppers(self, count, pad=0):
        out = [self.stepper(f"g{i}", ("3.1.1", "5")[i % 2], pad) for i in range(count)]
        for st in out:
            st.send_acknowledged(range(3))
        return out

    def in_parallel(self, steppers, work):
        errors = []

        def run(st):
            try:
                work(st)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(f"{st.name}: {e}")

        threads = [threading.Thread(target=run, args=(st,)) for st in steppers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def finish(self, svc, steppers, first_after):
        acknowledged, sent = set(), set()
        for st in steppers:
            st.send_acknowledged(range(first_after[st.name], first_after[st.name] + 3))
            acknowledged |= st.acknowledged()
            sent |= st.all_sent()
            st.close()
        self.stop_cleanly(svc)
        self.assert_stored_once(acknowledged, sent)

    def test_disk_full_refuses_every_waiting_publisher(self):
        """The file size limit while six trackers publish at once: each one's
        message is refused and its connection closed, until the limit is gone."""
        svc = self.start_service()
        steppers = self.steppers(6, pad=16 * 1024)
        original = test_faults.resource.prlimit(svc.proc.pid, test_faults.resource.RLIMIT_FSIZE)

        def lift():
            if svc.proc.poll() is None:
                test_faults.resource.prlimit(svc.proc.pid, test_faults.resource.RLIMIT_FSIZE, original)

        self.addCleanup(lift)
        sizes = [os.path.getsize(self.db + s) for s in ("", "-wal", "-shm") if os.path.exists(self.db + s)]
        test_faults.resource.prlimit(svc.proc.pid, test_faults.resource.RLIMIT_FSIZE,
                                     (max(sizes) + 64 * 1024, original[1]))
        refused = {}

        def until_refused(st):
            refused[st.name] = st.send_until_refused(3, 2000)

        self.in_parallel(steppers, until_refused)
        self.assertTrue(all(seq is not None for seq in refused.values()), refused)
        svc.wait_for_line(test_faults.RAW_SAVE_FAILED, test_faults.FAULT_TIMEOUT)
        for st in steppers:
            self.assertFalse(st.acked(refused[st.name]), f"{st.name}: acknowledged although not written")
        lift()
        for st in steppers:
            self.assertTrue(wait_until(lambda st=st: st.acked(refused[st.name]), test_faults.RECOVERY_TIMEOUT),
                            f"{st.name}: not stored once the disk had room\n{svc.stderr()[-3000:]}")
        self.finish(svc, steppers, {name: seq + 1 for name, seq in refused.items()})

    def test_database_locked_refuses_every_waiting_publisher(self):
        """Another process holds the write lock past the busy timeout while
        six trackers publish at once: none is acknowledged, each is
        disconnected; after the release each resend is stored once."""
        svc = self.start_service()
        steppers = self.steppers(6)
        other = sqlite3.connect(self.db, timeout=30, isolation_level=None)
        self.addCleanup(other.close)
        other.execute("BEGIN IMMEDIATE")
        try:
            before = {st.name: st.disconnect_count() for st in steppers}
            for st in steppers:
                st.send(3)
            for st in steppers:
                self.assertTrue(wait_until(lambda st=st: st.disconnect_count() > before[st.name],
                                           test_faults.FAULT_TIMEOUT),
                                f"{st.name}: stayed connected although its message was not stored")
            self.assertIn("locked", svc.wait_for_line(test_faults.RAW_SAVE_FAILED, test_faults.FAULT_TIMEOUT))
            for st in steppers:
                self.assertFalse(st.acked(3), f"{st.name}: acknowledged while the database was locked")
        finally:
            other.execute("COMMIT")
            other.close()
        for st in steppers:
            self.assertTrue(wait_until(lambda st=st: st.acked(3), test_faults.RECOVERY_TIMEOUT),
                            f"{st.name}: not stored after the release\n{svc.stderr()[-3000:]}")
        self.finish(svc, steppers, {st.name: 4 for st in steppers})

    def test_a_failing_record_or_raw_message_stays_alone_in_its_batch(self):
        """Eight clients publish while another process holds the write lock
        for a moment, so that their messages wait together for the storing
        thread. One message's raw bytes are refused by a trigger, one record
        of another by a second one: the first publisher alone is refused
        and disconnected, the record alone is missing (and logged), and every
        other message is acknowledged and stored whole."""
        svc = self.start_service()
        marker_ts = 1_699_999_999_999
        other = sqlite3.connect(self.db, timeout=30, isolation_level=None)
        self.addCleanup(other.close)
        other.executescript(
            "CREATE TRIGGER refuse_raw BEFORE INSERT ON raw_messages WHEN NEW.topic = 'gift/data' "
            "BEGIN SELECT RAISE(ABORT, 'roh nein'); END;"
            f"CREATE TRIGGER refuse_record BEFORE INSERT ON records WHEN NEW.ts = {marker_ts} "
            "BEGIN SELECT RAISE(ABORT, 'satz nein'); END;")
        clients = []
        for i in range(8):
            raw, _ = session(self.port, "3.1.1", client_id=f"batch-{i}")
            self.addCleanup(raw.close)
            clients.append(raw)

        def records(i):
            ts = [1_700_000_000_000 + 1000 * (10 * i + k) for k in range(3)]
            if i == 3:
                ts[1] = marker_ts
            return json.dumps([{"ts": t, "sp": 10, "cnt": f"c{i}-{k}"} for k, t in enumerate(ts)]).encode()

        other.execute("BEGIN IMMEDIATE")
        for i, raw in enumerate(clients):
            topic = "gift/data" if i == 5 else f"35000000000{i:04d}/data"
            self.assertTrue(raw.send(publish_packet(topic, records(i), qos=1, packet_id=100 + i)))
        time.sleep(1.5)  # well within the store's busy timeout of 5 s
        other.execute("COMMIT")

        for i, raw in enumerate(clients):
            if i == 5:
                packets, closed = raw.until_closed(time.monotonic() + test_faults.FAULT_TIMEOUT)
                self.assertTrue(closed, "the client of the refused raw message stayed connected")
                self.assertEqual([p for p in packets if p[0] == PUBACK], [])
                continue
            p = raw.packet()
            self.assertEqual((p[0], p[1][:2]) if p else None, (PUBACK, bytes([0, 100 + i])), f"client {i}")
        line = svc.wait_for_line(RECORD_FAILED, test_faults.FAULT_TIMEOUT)
        self.assertIn("satz nein", line)
        for raw in clients:
            raw.close()
        self.stop_cleanly(svc)

        stored = sql(self.db, "SELECT m.topic, m.parsed, r.ts FROM raw_messages m "
                              "LEFT JOIN records r ON r.raw_id = m.id ORDER BY m.id, r.id")
        expected = []
        for i in range(8):
            if i == 5:
                continue
            for k in range(3):
                if i == 3 and k == 1:
                    continue
                expected.append([f"35000000000{i:04d}/data", 1, 1_700_000_000_000 + 1000 * (10 * i + k)])
        self.assertEqual(sorted(stored), sorted(expected))
        self.assertEqual(sql(self.db, "SELECT count(*) FROM raw_messages WHERE topic = 'gift/data'"), [[0]])


class CatchUpKilled(unittest.TestCase):
    """SIGKILL while 60 trackers send their buffers at once, window 1."""

    TRACKERS = 60
    MESSAGES = 40
    RECORDS = 10

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="group_commit_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.port = free_port()
        write_config(self.dir, config(0, self.port, store=GROUP))
        self.db = os.path.join(self.dir, "rovelog.db")
        self.seed = random.randrange(1 << 30)
        self.rng = random.Random(self.seed)

    def payload(self, tracker, seq):
        return json.dumps([{"ts": 1_700_000_000_000 + 1000 * (seq * self.RECORDS + k), "sp": k,
                            "cnt": f"{tracker}-{seq}"} for k in range(self.RECORDS)]).encode()

    def test_kill_9_during_the_catch_up(self):
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        lock = threading.Lock()
        acked, sent = set(), set()
        start = threading.Barrier(self.TRACKERS)

        def tracker(i):
            raw, _ = session(self.port, "3.1.1", client_id=f"catchup-{i}")
            try:
                start.wait()
                for seq in range(self.MESSAGES):
                    with lock:
                        sent.add((i, seq))
                    if not raw.send(publish_packet(f"35100000000{i:04d}/data", self.payload(i, seq), qos=1,
                                                   packet_id=seq + 1)):
                        return
                    p = raw.packet()
                    if p is None:
                        return
                    if p[0] != PUBACK or p[1][:2] != (seq + 1).to_bytes(2, "big"):
                        raise AssertionError(f"tracker {i}: {p!r} for message {seq}")
                    with lock:
                        acked.add((i, seq))
            finally:
                raw.close()

        threads = [threading.Thread(target=tracker, args=(i,), daemon=True) for i in range(self.TRACKERS)]
        for t in threads:
            t.start()
        total = self.TRACKERS * self.MESSAGES
        target = self.rng.randint(total // 5, total * 3 // 5)
        self.assertTrue(wait_until(lambda: len(acked) >= target, PROGRESS_TIMEOUT),
                        f"{target} acknowledgements (seed {self.seed})")
        time.sleep(self.rng.uniform(0, 0.1))
        svc.proc.send_signal(signal.SIGKILL)
        self.assertEqual(svc.proc.wait(timeout=DISCONNECT_TIMEOUT), -signal.SIGKILL)
        for t in threads:
            t.join(timeout=DISCONNECT_TIMEOUT)
        # Every PUBACK sent before the end has been read by now.
        with lock:
            acknowledged, all_sent = set(acked), set(sent)

        restarted = Service(self.dir)
        self.addCleanup(restarted.kill)
        restarted.wait_running()
        self.assertEqual(restarted.stop(), 0, restarted.stderr())
        rows = sql(self.db, "SELECT CAST(m.payload AS TEXT), m.parsed, "
                            "(SELECT count(*) FROM records r WHERE r.raw_id = m.id) FROM raw_messages m")
        copies = {}
        for payload, parsed, records in rows:
            first = json.loads(payload)[0]["cnt"]
            tracker, seq = (int(x) for x in first.split("-"))
            copies.setdefault((tracker, seq), []).append((parsed, records))
        wrong = sorted(k for k in acknowledged if copies.get(k) != [(1, self.RECORDS)])
        self.assertEqual(wrong, [], f"acknowledged but not stored once with all its records (seed {self.seed}): "
                                    + str({k: copies.get(k) for k in wrong[:10]}))
        self.assertEqual(sorted(set(copies) - all_sent), [], "stored but never sent")
        self.assertEqual(sorted(k for k, c in copies.items() if len(c) != 1), [], "stored twice")
        self.assertEqual(sql(self.db, "PRAGMA integrity_check"), [["ok"]])
        print(f"\n  seed {self.seed}: {len(all_sent)} sent, {len(acknowledged)} acknowledged before SIGKILL",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
