"""`rovelog dump` against real database files: the exact output, the choice of
the database path, the local time zone, the count option and the error lines."""

import json
import os
import sqlite3
import subprocess
import tempfile
import unittest

BIN = os.environ.get("ROVELOG_BIN", "")
TIMEOUT = 60
EMPTY = "noch keine Datensaetze gespeichert\n"


def run(args, cwd, tz="UTC0"):
    env = dict(os.environ, TZ=tz)
    p = subprocess.run([BIN, "dump", *args], cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def add_record(db, rid, imei, ts, lat=None, lon=None, speed=None, event=None, io=()):
    db.execute(
        "INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, event_id) "
        "VALUES (?, ?, ?, ?, '2024-05-01T10:00:00Z', ?, ?, ?, ?)",
        (rid, rid, imei, ts, lat, lon, speed, event),
    )
    db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                   [(rid, k, v) for k, v in io])


class DumpTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN, "ROVELOG_BIN is not set")
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.db = os.path.join(self.dir, "tracks.db")

    def tearDown(self):
        self.tmp.cleanup()

    def fill(self, rows):
        """Creates the database through dump itself, then adds records over SQL."""
        self.assertEqual(run(["-db", self.db], self.dir), (0, EMPTY, ""))
        with sqlite3.connect(self.db) as db:
            for row in rows:
                add_record(db, **row)

    def test_new_database_is_created_with_the_empty_schema(self):
        self.assertEqual(run(["-db", self.db], self.dir), (0, EMPTY, ""))
        with sqlite3.connect(self.db) as db:
            tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
            self.assertEqual(tables, ["accounts", "commands", "device_io_keys", "device_names", "events",
                                      "io_key_catalog", "login_sessions", "outbox", "outbox_leases", "raw_messages",
                                      "record_io", "records", "sqlite_sequence", "sqlite_stat1"])
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal")

    def test_exact_output(self):
        self.fill([
            dict(rid=1, imei="356307042441013", ts=-1, lat=52.5, speed=0.0, event=0),
            dict(rid=2, imei="356307042441013", ts=1714557600999, lat=52.520008, lon=13.404954, speed=2.5,
                 event=239, io=[("239", "1"), ("1000", "x"), ("16", "12345"), ("a", "\"t\""), ("B", "b"),
                                ("longkey", "v")]),
            dict(rid=3, imei="", ts=0, speed=3.5),
        ])
        want = (
            "#3  imei=  1970-01-01 00:00:00  speed=4km/h\n"
            "#2  imei=356307042441013  2024-05-01 10:00:00  pos=52.520008,13.404954  speed=2km/h  evt=239\n"
            "    io 1000   = x\n"
            "    io 16     = 12345  Gesamtkilometer (GNSS) 12345 m\n"
            "    io 239    = 1  Zündung 1\n"
            "    io B      = b\n"
            "    io a      = \"t\"\n"
            "    io longkey = v\n"
            "#1  imei=356307042441013  1969-12-31 23:59:59  speed=0km/h  evt=0\n"
        )
        self.assertEqual(run(["-db", self.db], self.dir), (0, want, ""))

    def test_a_named_device_has_its_name_at_the_end_of_the_summary_line(self):
        self.fill([
            dict(rid=1, imei="356307042441013", ts=0, lat=52.5, lon=13.4, speed=1.0, io=[("239", "1")]),
            dict(rid=2, imei="490154203237518", ts=1000, speed=2.0),
        ])
        unnamed = "#2  imei=490154203237518  1970-01-01 00:00:01  speed=2km/h\n"
        self.assertEqual(run(["-db", self.db], self.dir), (0, unnamed +
                         "#1  imei=356307042441013  1970-01-01 00:00:00  pos=52.500000,13.400000  speed=1km/h\n"
                         "    io 239    = 1  Zündung 1\n", ""))
        name = '<b>Transporter</b> "1" Köln'
        p = subprocess.run([BIN, "device", "name", "-db", self.db, "356307042441013", name], cwd=self.dir,
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertEqual(run(["-db", self.db], self.dir), (0, unnamed +
                         "#1  imei=356307042441013  1970-01-01 00:00:00  pos=52.500000,13.400000  speed=1km/h  "
                         + name + "\n    io 239    = 1  Zündung 1\n", ""))

    def test_device_time_in_the_zone_of_the_environment(self):
        self.fill([dict(rid=1, imei="1", ts=1719792000000)])
        cases = [
            ("UTC0", "2024-07-01 00:00:00"),
            ("CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01 02:00:00"),
            ("EST5", "2024-06-30 19:00:00"),
        ]
        for tz, text in cases:
            with self.subTest(tz=tz):
                self.assertEqual(run(["-db", self.db], self.dir, tz=tz), (0, f"#1  imei=1  {text}\n", ""))

    def test_count_option(self):
        self.fill([dict(rid=i, imei="1", ts=i * 1000) for i in range(1, 13)])

        def ids(out):
            return [int(line.split()[0][1:]) for line in out.splitlines()]

        newest_ten = list(range(12, 2, -1))
        cases = [
            ([], newest_ten),
            (["-n", "2"], [12, 11]),
            (["-n=2"], [12, 11]),
            (["--n", "0x3"], [12, 11, 10]),
            (["-n", "-1"], list(range(12, 0, -1))),
            (["-n", "-5"], list(range(12, 0, -1))),
            (["-n", "3", "extra", "-n", "1"], [12, 11, 10]),  # parsing stops at the first plain argument
        ]
        for args, want in cases:
            with self.subTest(args=args):
                code, out, err = run(["-db", self.db, *args], self.dir)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(ids(out), want)
        self.assertEqual(run(["-db", self.db, "-n", "0"], self.dir), (0, EMPTY, ""))
        # A bare number after the options is ignored, not taken as the count.
        code, out, _ = run(["-db", self.db, "3"], self.dir)
        self.assertEqual((code, ids(out)), (0, newest_ten))

    def test_database_path_from_config_or_db_option(self):
        self.fill([dict(rid=1, imei="from-option-db", ts=0)])
        other = os.path.join(self.dir, "configured.db")
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"database": other, "dongle": {"password": "geheim"}}, f)
        # Without -db the configured path is used (and created there).
        self.assertEqual(run([], self.dir), (0, EMPTY, ""))
        self.assertTrue(os.path.exists(other))
        # -db wins, and the configuration is not read at all then.
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write("{kaputt")
        self.assertEqual(run(["-db", self.db], self.dir), (0, "#1  imei=from-option-db  1970-01-01 00:00:00\n", ""))
        self.assertEqual(run(["-db", self.db, "-config", "missing.json"], self.dir)[0], 0)

    def test_store_that_cannot_be_opened(self):
        not_db = os.path.join(self.dir, "notes.txt")
        with open(not_db, "w") as f:
            f.write("kein SQLite, nur Text, lang genug um gelesen zu werden\n" * 4)
        cases = [
            (not_db, "file is not a database"),
            (self.dir, "unable to open database file"),
            (os.path.join(self.dir, "fehlt", "x.db"), "unable to open database file"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                self.assertEqual(run(["-db", path], self.dir),
                                 (1, "", f"Datenbank konnte nicht geoeffnet werden: {message}\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "fehlt")))

    def test_query_that_fails(self):
        # A records table from elsewhere: the schema script leaves it alone, the read fails.
        with sqlite3.connect(self.db) as db:
            db.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, imei TEXT, ts INTEGER)")
        self.assertEqual(run(["-db", self.db], self.dir), (1, "", "Abfrage fehlgeschlagen: no such column: lat\n"))

    def test_beside_a_writer_only_committed_records_show(self):
        self.fill([dict(rid=1, imei="committed", ts=0)])
        writer = sqlite3.connect(self.db, isolation_level=None)
        try:
            writer.execute("BEGIN IMMEDIATE")
            add_record(writer, rid=2, imei="pending", ts=0)
            self.assertEqual(run(["-db", self.db], self.dir), (0, "#1  imei=committed  1970-01-01 00:00:00\n", ""))
            writer.execute("COMMIT")
        finally:
            writer.close()
        self.assertEqual(run(["-db", self.db, "-n", "1"], self.dir), (0, "#2  imei=pending  1970-01-01 00:00:00\n", ""))

    def test_option_errors_exit_with_status_2(self):
        for args, line in [(["-x"], "flag provided but not defined: -x"),
                           (["-n"], "flag needs an argument: -n"),
                           (["-n", "1.5"], 'invalid value "1.5" for flag -n: parse error')]:
            with self.subTest(args=args):
                code, out, err = run(args, self.dir)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith(line + "\nUsage of dump:\n"), err)


if __name__ == "__main__":
    unittest.main()
