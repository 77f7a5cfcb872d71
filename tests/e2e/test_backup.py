"""`rovelog backup` while `serve` ingests QoS 1 messages: the copy is a valid
database (integrity_check) with every message acknowledged before the backup
started, `dump -db` reads it, it has mode 0600, and ingestion goes on while
the copy is written. Then the refusals and failures of the command."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serve_support import BIN, PASSWORD, USER, Client, Service, config, free_port, sql, write_config  # noqa: E402
import store_seed  # noqa: E402

TIMEOUT = 120
# Old messages with large payloads, so that the copy takes a while (about 60 MB).
SEED_MESSAGES = 20000
SEED_PAYLOAD_BYTES = 3000


def run(args, cwd):
    r = subprocess.run([BIN, *args], cwd=cwd, capture_output=True, timeout=TIMEOUT,
                       env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC0"})
    return r.returncode, r.stdout.decode(), r.stderr.decode()


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class BackupDuringIngest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="backup_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "rovelog.db")
        store_seed.create_schema(BIN, self.db)
        times = [store_seed.days_ago(10)] * SEED_MESSAGES
        store_seed.add_messages(self.db, times, payload_bytes=SEED_PAYLOAD_BYTES, imei="356307042441021")

    def test_copy_during_qos1_ingest(self):
        port = free_port()
        write_config(self.dir, config(plain_port=port))
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        client = Client(user=USER, password=PASSWORD)
        self.assertEqual(client.connect(port), ("connack", 0))
        acked, stop, failures = [], threading.Event(), []  # (sequence number, time of its PUBACK)

        def publish():
            seq = 0
            while not stop.is_set():
                seq += 1
                info = client.publish("356307042441013/data", store_seed.tracker_payload(seq), qos=1)
                if info.is_published():
                    acked.append((seq, time.monotonic()))
                else:
                    failures.append(f"message {seq} not acknowledged in time")

        publisher = threading.Thread(target=publish, daemon=True)
        publisher.start()
        try:
            while len(acked) < 50:
                time.sleep(0.01)
            before = len(acked)
            started = time.monotonic()
            status, out, err = run(["backup", "copy.db", "-config", "config.json"], self.dir)
            ended = time.monotonic()
            time.sleep(0.2)
        finally:
            stop.set()
            publisher.join(TIMEOUT)
            client.close()
        copy = os.path.join(self.dir, "copy.db")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"Sicherung geschrieben: copy.db ({os.path.getsize(copy)} Bytes)\n")
        self.assertEqual(failures, [])
        self.assertEqual(store_seed.file_mode(copy), 0o600)
        self.assertEqual([n for n in os.listdir(self.dir) if ".tmp" in n], [])

        # Ingestion went on while the copy was written.
        during = [t for _, t in acked if started <= t <= ended]
        self.assertGreater(len(during), 0, f"no PUBACK within the backup's {ended - started:.2f} s")

        self.assertEqual(sql(copy, "PRAGMA integrity_check"), [["ok"]])
        self.assertEqual(sql(copy, "SELECT count(*) FROM raw_messages WHERE imei = '356307042441021'"),
                         [[SEED_MESSAGES]])
        stored = {int(s) for [s] in sql(copy, "SELECT json_extract(CAST(payload AS TEXT), '$.state.reported.seq') "
                                              "FROM raw_messages WHERE imei = '356307042441013'")}
        missing = [seq for seq, _ in acked[:before] if seq not in stored]
        self.assertEqual(missing, [])
        self.assertEqual(sql(copy, store_seed.ORPHANS), [[0, 0]])

        status, out, err = run(["dump", "-db", "copy.db", "-n", "1"], self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("#"), out)

        self.assertEqual(svc.stop(), 0)
        # Every acknowledged message is in the live database.
        self.assertEqual(sql(self.db, "SELECT count(*) FROM raw_messages WHERE imei = '356307042441013'"),
                         [[len(acked)]])


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class BackupCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="backup_cli.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "rovelog.db")
        store_seed.create_schema(BIN, self.db)
        store_seed.add_messages(self.db, [store_seed.days_ago(1)] * 3)

    def test_target_before_or_after_the_options(self):
        for args in (["a.db", "-db", "rovelog.db"], ["-db", "rovelog.db", "b.db"], ["--db=rovelog.db", "c.db"]):
            with self.subTest(args=args):
                status, out, err = run(["backup", *args], self.dir)
                self.assertEqual((status, err), (0, ""))
                target = [a for a in args if a.endswith(".db") and "rovelog" not in a][0]
                self.assertTrue(out.startswith(f"Sicherung geschrieben: {target} ("), out)
                self.assertEqual(sql(os.path.join(self.dir, target), "SELECT count(*) FROM records"), [[3]])

    def test_usage_and_failures(self):
        existing = os.path.join(self.dir, "old.db")
        with open(existing, "w") as f:
            f.write("keep")
        listing = "\nUsage of backup:\n  -config string\n"
        cases = [
            ([], 2, "Ziel fehlt: rovelog backup ZIEL" + listing),
            (["-db", "rovelog.db"], 2, "Ziel fehlt: rovelog backup ZIEL" + listing),
            (["x.db", "y.db"], 2, "unerwartetes Argument: y.db" + listing),
            (["x.db", "-n", "3"], 2, "flag provided but not defined: -n\n"),
            (["old.db", "-db", "rovelog.db"], 1, "Ziel existiert bereits: old.db\n"),
            (["rovelog.db", "-db", "rovelog.db"], 1, "Ziel existiert bereits: rovelog.db\n"),
            (["x.db", "-db", "none.db"], 1, "Datenbank nicht gefunden: none.db\n"),
            (["nowhere/x.db", "-db", "rovelog.db"], 1,
             "temporäre Datei konnte nicht angelegt werden in nowhere: No such file or directory\n"),
            (["x.db"], 1, "Config \"config.json\" nicht gefunden - erst 'rovelog init-config' ausführen\n"),
        ]
        for args, want_status, want_err in cases:
            with self.subTest(args=args):
                status, out, err = run(["backup", *args], self.dir)
                self.assertEqual((status, out), (want_status, ""))
                self.assertTrue(err.startswith(want_err), err)
        with open(existing) as f:
            self.assertEqual(f.read(), "keep")
        # Nothing else was written (the source's -wal and -shm are SQLite's own, from the read).
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.startswith("rovelog.db-")),
                         ["old.db", "rovelog.db"])


if __name__ == "__main__":
    unittest.main()
