"""Retention: `serve` with retention.days deletes what is older, with its
records and IO values, and logs it; `rovelog prune -before` does the same
once, without a serve and beside a running one that keeps ingesting. Checked
with the sqlite3 shell."""

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serve_support import (BIN, PASSWORD, USER, Client, Service, config, free_port, parse_line,  # noqa: E402
                           sql, write_config)
import store_seed  # noqa: E402

PER_DAY = 4
TIMEOUT = 120


def run(args, cwd, tz="UTC0"):
    r = subprocess.run([BIN, *args], cwd=cwd, capture_output=True, timeout=TIMEOUT,
                       env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": tz})
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def fields(rest):
    """key=value pairs of a log line's tail."""
    return dict(re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)', rest))


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class RetentionCase(unittest.TestCase):
    # Messages received 100 days ago, stored before the 90 days' ones.
    EXTRA_OLD = 0

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="retention_e2e.")
        self.db = os.path.join(self.dir, "rovelog.db")
        self.addCleanup(shutil.rmtree, self.dir, True)
        store_seed.create_schema(BIN, self.db)
        self.now = datetime.datetime.now(datetime.timezone.utc)
        times = [store_seed.days_ago(100 - i / 1e6, self.now) for i in range(self.EXTRA_OLD)]
        times += store_seed.spread_over_days(90, PER_DAY, self.now)
        store_seed.add_messages(self.db, times, records=2)

    def count(self, table):
        return sql(self.db, f"SELECT count(*) FROM {table}")[0][0]

    def assert_only_newer_than(self, days):
        """Only messages of the last `days` days remain, nothing orphaned, the file intact."""
        self.assertEqual(self.count("raw_messages"), days * PER_DAY)
        self.assertEqual(self.count("records"), days * PER_DAY * 2)
        self.assertEqual(self.count("record_io"), days * PER_DAY * 2 * len(store_seed.IO_VALUES))
        oldest = sql(self.db, "SELECT min(received_at) FROM raw_messages")[0][0]
        self.assertGreater(oldest, store_seed.rfc3339(store_seed.days_ago(days, self.now)))
        self.assertEqual(sql(self.db, store_seed.ORPHANS), [[0, 0]])
        self.assertEqual(sql(self.db, "PRAGMA integrity_check"), [["ok"]])

    def start(self, **overrides):
        self.port = free_port()
        write_config(self.dir, config(plain_port=self.port, **overrides))
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc


class ServeRetention(RetentionCase):
    def test_a_pass_at_start_keeps_the_last_30_days(self):
        svc = self.start(retention={"days": 30})
        line = svc.wait_for_line("alte Nachrichten gelöscht")
        level, _, rest = parse_line(line)
        self.assertEqual(level, "INFO")
        f = fields(rest)
        self.assertEqual(f["nachrichten"], str(60 * PER_DAY))
        self.assertEqual(f["datensaetze"], str(60 * PER_DAY * 2))
        self.assertEqual(f["ioWerte"], str(60 * PER_DAY * 2 * len(store_seed.IO_VALUES)))
        self.assertEqual(f["aeltesteVerbleibende"],
                         sql(self.db, "SELECT received_at FROM raw_messages ORDER BY id LIMIT 1")[0][0])
        self.assertIn("Aufbewahrung aktiv", [p[1] for p in map(parse_line, svc.lines()) if p])
        self.assert_only_newer_than(30)

        # Ingestion goes on as before, and a new message is young: it stays.
        client = Client(user=USER, password=PASSWORD)
        self.assertEqual(client.connect(self.port), ("connack", 0))
        client.publish("356307042441013/data", store_seed.tracker_payload(1), qos=1)
        client.close()
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(self.count("raw_messages"), 30 * PER_DAY + 1)
        # One line for the one pass that deleted something.
        self.assertEqual(sum(1 for p in map(parse_line, svc.lines()) if p and p[1] == "alte Nachrichten gelöscht"), 1)

    def test_without_retention_everything_stays(self):
        for overrides in ({}, {"retention": {"days": 0}}):
            with self.subTest(overrides=overrides):
                svc = self.start(**overrides)
                client = Client(user=USER, password=PASSWORD)
                self.assertEqual(client.connect(self.port), ("connack", 0))
                client.publish("356307042441013/data", store_seed.tracker_payload(1), qos=1)
                client.close()
                self.assertEqual(svc.stop(), 0)
                messages = [p[1] for p in map(parse_line, svc.lines()) if p]
                self.assertNotIn("Aufbewahrung aktiv", messages)
                self.assertNotIn("alte Nachrichten gelöscht", messages)
        self.assertEqual(self.count("raw_messages"), 90 * PER_DAY + 2)

    def test_invalid_setting_stops_the_start(self):
        write_config(self.dir, config(plain_port=free_port(), retention={"days": -1}))
        status, _, err = run(["serve"], self.dir)
        self.assertEqual(status, 1)
        self.assertIn("retention.days muss zwischen 0 und 100000 liegen", err)


class PruneCommand(RetentionCase):
    def cutoff_text(self, days):
        return store_seed.rfc3339(store_seed.days_ago(days, self.now))

    def test_prune_without_serve(self):
        before = store_seed.days_ago(30, self.now).replace(microsecond=0)
        status, out, err = run(["prune", "-before", before.strftime("%Y-%m-%dT%H:%M:%SZ"), "-db", self.db], self.dir)
        self.assertEqual((status, err), (0, ""))
        oldest = sql(self.db, "SELECT received_at FROM raw_messages ORDER BY id LIMIT 1")[0][0]
        self.assertEqual(out, f"{60 * PER_DAY} Nachrichten, {120 * PER_DAY} Datensätze und "
                              f"{120 * PER_DAY * len(store_seed.IO_VALUES)} IO-Werte gelöscht "
                              f"(empfangen vor {before.strftime('%Y-%m-%dT%H:%M:%SZ')})\n"
                              f"älteste verbliebene Nachricht: {oldest}\n")
        self.assert_only_newer_than(30)
        # Once more: nothing is left to delete.
        status, out, _ = run(["prune", "-before", before.strftime("%Y-%m-%dT%H:%M:%SZ"), "-db", self.db], self.dir)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("0 Nachrichten, 0 Datensätze und 0 IO-Werte gelöscht"), out)

    def test_time_forms_and_the_database_of_the_configuration(self):
        write_config(self.dir, config(plain_port=1883))
        # A local date in the zone of TZ: its first moment.
        day = (self.now - datetime.timedelta(days=60)).astimezone(datetime.timezone(datetime.timedelta(hours=5)))
        status, out, err = run(["prune", "-before", day.strftime("%Y-%m-%d")], self.dir, tz="XXX-5")
        self.assertEqual((status, err), (0, ""))
        midnight = datetime.datetime(day.year, day.month, day.day, tzinfo=day.tzinfo)
        self.assertIn(f"(empfangen vor {store_seed.rfc3339(midnight)})\n", out)
        self.assertGreater(sql(self.db, "SELECT min(received_at) FROM raw_messages")[0][0], store_seed.rfc3339(
            midnight - datetime.timedelta(seconds=1)))
        # RFC 3339 with an offset; everything up to then goes.
        then = (self.now + datetime.timedelta(minutes=1)).astimezone(datetime.timezone(-datetime.timedelta(hours=3)))
        status, out, err = run(["prune", "-config", "config.json", "-before", then.isoformat(timespec="seconds")],
                               self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.endswith("keine Nachrichten mehr gespeichert\n"), out)
        self.assertEqual(self.count("raw_messages"), 0)
        self.assertEqual(self.count("record_io"), 0)

    def test_usage_and_failures(self):
        listing_start = "\nUsage of prune:\n  -before string\n"
        cases = [
            ([], 2, "-before fehlt: rovelog prune -before ZEIT" + listing_start),
            (["-before", "gestern", "-db", self.db], 2,
             "ungültige Zeit für -before: \"gestern\" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)"
             + listing_start),
            (["-before", "2024-01-01", "-db", self.db, "extra"], 2, "unerwartetes Argument: extra" + listing_start),
            (["-before", "2024-01-01", "-db", os.path.join(self.dir, "none.db")], 1,
             f"Datenbank nicht gefunden: {os.path.join(self.dir, 'none.db')}\n"),
            (["-before", "2024-01-01", "-config", "missing.json"], 1,
             "Config \"missing.json\" nicht gefunden - erst 'rovelog init-config' ausführen\n"),
        ]
        for args, want_status, want_err in cases:
            with self.subTest(args=args):
                status, out, err = run(["prune", *args], self.dir)
                self.assertEqual((status, out), (want_status, ""))
                self.assertTrue(err.startswith(want_err), err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "none.db")))
        self.assertEqual(self.count("raw_messages"), 90 * PER_DAY)



class PruneBesideServe(RetentionCase):
    # Enough for many batches, each followed by a pause for the serve's writes.
    EXTRA_OLD = 3000

    def test_prune_beside_a_serve_that_keeps_ingesting(self):
        svc = self.start()
        client = Client(user=USER, password=PASSWORD)
        self.assertEqual(client.connect(self.port), ("connack", 0))
        acked, stop, failures = [], threading.Event(), []

        def publish():
            seq = 0
            while not stop.is_set():
                seq += 1
                try:
                    info = client.publish("356307042441013/data", store_seed.tracker_payload(100000 + seq), qos=1)
                    if info.is_published():
                        acked.append(seq)
                    else:
                        failures.append(f"message {seq} not acknowledged in time")
                except Exception as e:  # noqa: BLE001 - reported below
                    failures.append(repr(e))
                    return

        publisher = threading.Thread(target=publish, daemon=True)
        publisher.start()
        try:
            before = len(acked)
            cutoff = store_seed.rfc3339(store_seed.days_ago(30, self.now))
            status, out, err = run(["prune", "-before", cutoff, "-db", self.db], self.dir)
            during = len(acked) - before
        finally:
            stop.set()
            publisher.join(TIMEOUT)
            client.close()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith(f"{60 * PER_DAY + self.EXTRA_OLD} Nachrichten, "), out)
        self.assertEqual(failures, [])
        self.assertGreater(during, 0)
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(self.count("raw_messages"), 30 * PER_DAY + len(acked))
        self.assertEqual(sql(self.db, store_seed.ORPHANS), [[0, 0]])
        self.assertEqual(sql(self.db, "PRAGMA integrity_check"), [["ok"]])


if __name__ == "__main__":
    unittest.main()
