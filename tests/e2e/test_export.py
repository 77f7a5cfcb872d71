"""The export of stored records, end to end: records published through
`rovelog serve` by mosquitto_pub come back from `rovelog export` (beside the
running service) and from the viewer's downloads as CSV, GPX and GeoJSON that
their real readers take: Python's csv module and the sqlite3 shell's .import,
xmllint and gpsbabel, ogrinfo."""

import csv
import http.client
import io
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serve_support import BIN, CLIENT_TIMEOUT, PASSWORD, USER, OneServicePerClass, config, free_port  # noqa: E402

CAR = "356307042441013"
VAN = "490154203237518"
T0 = 1_700_000_000_000  # 2023-11-14T22:13:20Z
MINUTE = 60_000
# Wide enough for any local time zone of the machine.
RANGE = ["-from", "2023-11-13", "-to", "2023-11-16"]
TEXT_VALUE = 'Grüße, "alle"\nzwei'

# The car drives, stands 4 minutes (a stop), drives on; one record has no fix.
CAR_ROWS = [(0, "54.0,25.5", 30), (1, "0.000000,0.000000", 30), (2, "54.01,25.5", 50), (3, "54.02,25.5", 0),
            (7, "54.02,25.5", 0), (8, "54.03,25.5", 40), (9, "54.04,25.5", 60)]
VAN_ROWS = [(0, "48.1,11.5", 20), (1, "48.11,11.5", 25), (2, "48.12,11.5", 30)]
RECORDS = len(CAR_ROWS) + len(VAN_ROWS)
# Points on trips: the car's two trips (the stop's ends in both), the van's one.
TRACK_POINTS = 6 + 3


def utc_text(ms):
    import datetime
    t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{ms % 1000:03d}Z"


class Export(OneServicePerClass, unittest.TestCase):
    """One service with stored records for the class; each test reads them."""

    DIR_PREFIX = "export_e2e."

    @classmethod
    def configure(cls):
        cls.plain_port, cls.web_port = free_port(), free_port()
        return config(0, cls.plain_port, web_port=cls.web_port)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for imei, rows in ((CAR, CAR_ROWS), (VAN, VAN_ROWS)):
            records = []
            for m, latlng, speed in rows:
                record = {"ts": T0 + m * MINUTE, "latlng": latlng, "sp": speed, "alt": 100 + m, "ang": 90,
                          "sat": 8, "239": 1, "66": 12850 + m}
                if m == 0:
                    record["9999"] = TEXT_VALUE
                records.append(record)
            r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(cls.plain_port), "-u", USER,
                                "-P", PASSWORD, "-t", f"{imei}/data", "-q", "1", "-m", json.dumps(records)],
                               capture_output=True, timeout=CLIENT_TIMEOUT)
            if r.returncode != 0:
                raise AssertionError(r.stderr)

    def export(self, *args):
        r = subprocess.run([BIN, "export", "-db", self.db, *args], capture_output=True, timeout=CLIENT_TIMEOUT,
                           cwd=self.dir)
        return r.returncode, r.stdout, r.stderr.decode()

    def export_ok(self, *args):
        status, out, err = self.export(*args)
        self.assertEqual((status, err), (0, ""))
        return out

    def scratch(self):
        d = tempfile.mkdtemp(prefix="export_out.")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    # CSV.

    def test_csv_read_back(self):
        """Python's csv module reads one row per record, the text with comma,
        quotes and line break unchanged; the sqlite3 shell's .import reads the
        same table."""
        text = self.export_ok(*RANGE).decode("utf-8")
        rows = list(csv.DictReader(io.StringIO(text, newline="")))
        self.assertEqual(len(rows), RECORDS)
        self.assertEqual([r["IMEI"] for r in rows], [CAR] * len(CAR_ROWS) + [VAN] * len(VAN_ROWS))
        first = rows[0]
        self.assertEqual(first["Gerätezeit (UTC)"], "2023-11-14T22:13:20.000Z")
        self.assertEqual((first["Breite"], first["Länge"], first["Höhe"]), ("54", "25.5", "100"))
        self.assertEqual((first["239 Zündung"], first["66 Bordspannung"], first["9999"]), ("1", "12850", TEXT_VALUE))
        no_fix = rows[1]
        self.assertEqual((no_fix["Breite"], no_fix["Länge"], no_fix["9999"]), ("", "", ""))

        d = self.scratch()
        path = os.path.join(d, "out.csv")
        self.assertEqual(self.export_ok(*RANGE, "-o", path), b"")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        imported = os.path.join(d, "import.db")
        r = subprocess.run(["sqlite3", imported, f".import --csv {path} t"], capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        con = sqlite3.connect(imported)
        self.addCleanup(con.close)
        cur = con.execute("SELECT * FROM t ORDER BY rowid")
        names = [c[0] for c in cur.description]
        self.assertEqual([dict(zip(names, row)) for row in cur], rows)

    # GPX.

    def test_gpx_read_back(self):
        """Well-formed for xmllint; gpsbabel reads every point of the trips
        with its time, none of the no-fix record."""
        d = self.scratch()
        path = os.path.join(d, "out.gpx")
        self.export_ok(*RANGE, "-format", "gpx", "-o", path)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        with open(path, encoding="utf-8") as f:
            gpx = f.read()
        self.assertEqual(gpx.count("<trk>"), 2)
        self.assertEqual(gpx.count("<trkseg>"), 3)
        r = subprocess.run(["gpsbabel", "-t", "-i", "gpx", "-f", path, "-o", "unicsv,utc=0", "-F", "-"],
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        points = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual(len(points), TRACK_POINTS)
        expected_minutes = [0, 2, 3, 7, 8, 9, 0, 1, 2]
        self.assertEqual([f"{p['Date'].replace('/', '-')}T{p['Time']}.000Z" for p in points],
                         [utc_text(T0 + m * MINUTE) for m in expected_minutes])
        self.assertNotIn("0.000000", {p["Latitude"] for p in points})

    # GeoJSON.

    def ogr_feature_count(self, path):
        r = subprocess.run(["ogrinfo", "-ro", "-al", "-so", path], capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = [line.split(":")[1].strip() for line in r.stdout.splitlines() if line.startswith("Feature Count")]
        return [int(c) for c in counts], r.stdout

    def test_geojson_read_back(self):
        """ogrinfo reads the trips and stops, and with -points every record
        with its named IO values."""
        d = self.scratch()
        route = os.path.join(d, "route.geojson")
        self.export_ok(*RANGE, "-format", "geojson", "-o", route)
        counts, _ = self.ogr_feature_count(route)
        self.assertEqual(counts, [4])  # the car's two trips and stop, the van's trip
        with open(route, encoding="utf-8") as f:
            kinds = [(f_["properties"]["imei"], f_["properties"]["kind"]) for f_ in json.load(f)["features"]]
        self.assertEqual(kinds, [(CAR, "Fahrt"), (CAR, "Fahrt"), (CAR, "Halt"), (VAN, "Fahrt")])

        points = os.path.join(d, "points.geojson")
        self.export_ok(*RANGE, "-format=geojson", "--points", "-imei", CAR, "-o", points)
        counts, summary = self.ogr_feature_count(points)
        self.assertEqual(counts, [len(CAR_ROWS)])
        self.assertIn("239 Zündung: String", summary)

    def test_device_name_in_every_format(self):
        """A device's name as each format's reader takes it: the CSV's last
        column (Python's csv module, the sqlite3 shell), the GPX track's name
        beside the IMEI (xmllint, ElementTree), a GeoJSON property (ogrinfo)."""
        name = '<b>Transporter</b> "1"'
        rovelog = [BIN, "device", "name", "-db", self.db]
        r = subprocess.run([*rovelog, CAR, name], capture_output=True, timeout=CLIENT_TIMEOUT, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(subprocess.run, [*rovelog, "-clear", CAR], capture_output=True, timeout=CLIENT_TIMEOUT,
                        cwd=self.dir)
        d = self.scratch()

        path = os.path.join(d, "named.csv")
        self.export_ok(*RANGE, "-o", path)
        with open(path, encoding="utf-8", newline="") as f:
            reader = csv.DictReader(f)
            self.assertEqual(reader.fieldnames[-1], "name")
            rows = list(reader)
        self.assertEqual([(r["IMEI"], r["name"]) for r in rows],
                         [(CAR, name)] * len(CAR_ROWS) + [(VAN, "")] * len(VAN_ROWS))
        imported = os.path.join(d, "named.db")
        r = subprocess.run(["sqlite3", imported, f".import --csv {path} t"], capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = subprocess.run(["sqlite3", imported, "SELECT DISTINCT IMEI, name FROM t ORDER BY IMEI"],
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.stdout.splitlines(), [f"{CAR}|{name}", f"{VAN}|"])

        path = os.path.join(d, "named.gpx")
        self.export_ok(*RANGE, "-format", "gpx", "-o", path)
        r = subprocess.run(["xmllint", "--noout", path], capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        import xml.etree.ElementTree as ET
        ns = {"g": "http://www.topografix.com/GPX/1/1"}
        tracks = [t.text for t in ET.parse(path).getroot().findall("g:trk/g:name", ns)]
        self.assertEqual(tracks, [f"{name} ({CAR})", VAN])

        for args in ([], ["-points"]):
            with self.subTest(args=args):
                path = os.path.join(d, f"named{len(args)}.geojson")
                self.export_ok(*RANGE, "-format", "geojson", *args, "-o", path)
                _, summary = self.ogr_feature_count(path)
                self.assertIn("name: String", summary)
                with open(path, encoding="utf-8") as f:
                    features = json.load(f)["features"]
                self.assertEqual({(f_["properties"]["imei"], f_["properties"].get("name")) for f_ in features},
                                 {(CAR, name), (VAN, None)})

    # The viewer's downloads.

    def get(self, method, target):
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=CLIENT_TIMEOUT)
        self.addCleanup(conn.close)
        conn.request(method, target)
        res = conn.getresponse()
        return res, res.read()

    def test_downloads_stream_what_the_command_writes(self):
        """Each download is the command's output for the same device and
        range, chunked, with its file name; HEAD only tells the fields."""
        query = urllib.parse.urlencode({"imei": CAR, "from": "2023-11-13", "to": "2023-11-16"})
        for path, args in (("/export.csv", []), ("/export.gpx", ["-format", "gpx"]),
                           ("/export.geojson", ["-format", "geojson"]),
                           ("/export.geojson", ["-format", "geojson", "-points"])):
            with self.subTest(path=path, args=args):
                target = f"{path}?{query}" + ("&points=1" if "-points" in args else "")
                res, body = self.get("GET", target)
                self.assertEqual(res.status, 200, body)
                self.assertEqual(res.getheader("Transfer-Encoding"), "chunked")
                ext = path.split(".")[1]
                self.assertEqual(res.getheader("Content-Disposition"),
                                 f'attachment; filename="rovelog-{CAR}-2023-11-16.{ext}"')
                self.assertEqual(body, self.export_ok("-imei", CAR, *RANGE, *args))
                res, body = self.get("HEAD", target)
                self.assertEqual((res.status, body), (200, b""))

        res, body = self.get("GET", "/export.csv?imei=111111111111116&from=2023-11-13")
        self.assertEqual((res.status, body.decode()),
                         (404, "Gerät 111111111111116 unbekannt (keine Datensätze gespeichert)\n"))
        res, page = self.get("GET", "/?" + urllib.parse.urlencode({"imei": CAR}))
        for label, link in (("CSV", "/export.csv"), ("GPX", "/export.gpx"), ("GeoJSON", "/export.geojson")):
            self.assertIn(f'<a class="btn" href="{link}?imei={CAR}" download>{label}</a>', page.decode())
        # The map links the range it shows.
        res, page = self.get("GET", f"/karte?{query}")
        for label, link in (("CSV", "/export.csv"), ("GPX", "/export.gpx"), ("GeoJSON", "/export.geojson")):
            self.assertIn(f'<a class="btn" href="{link}?imei={CAR}&amp;from=2023-11-13&amp;to=2023-11-16" '
                          f'download>{label}</a>', page.decode())

    # Bad input.

    def test_bad_input(self):
        """Each failure is one line on standard error with its status, and
        nothing appears under the output's name (an existing file stays)."""
        d = self.scratch()
        missing_db = os.path.join(d, "fehlt.db")
        cases = [
            (["-imei", "111111111111116"], 1, "Gerät 111111111111116 unbekannt (keine Datensätze gespeichert)"),
            (["-from", "2020-01-01", "-to", "2020-01-02"], 1, "keine Datensätze im Zeitraum"),
            (["-imei", CAR, "-from", "2023-11-20"], 1, "keine Datensätze im Zeitraum"),
            (["-from", "gestern"], 2,
             'ungültiger Anfang "gestern" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)'),
            (["-to", "2023-13-01"], 2,
             'ungültiges Ende "2023-13-01" (erwartet 2026-12-17, 2026-12-17T08:00 oder RFC 3339)'),
            (["-format", "kml"], 2, 'unbekanntes Format "kml" (erwartet csv, gpx oder geojson)'),
            (["-format", "gpx", "-points"], 2, "-points gilt nur fuer -format geojson"),
            (["-db", missing_db], 1, f'Datenbank "{missing_db}" nicht gefunden'),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                target = os.path.join(d, "out.csv")
                with open(target, "w") as f:
                    f.write("alt")
                got = self.export(*args, "-o", target)
                self.assertEqual((got[0], got[2]), (status, line + "\n"))
                with open(target) as f:
                    self.assertEqual(f.read(), "alt")
                self.assertEqual(sorted(os.listdir(d)), ["out.csv"])
                self.assertFalse(os.path.exists(missing_db))

        unwritable = os.path.join(d, "fehlt", "out.csv")
        got = self.export("-o", unwritable)
        self.assertEqual((got[0], got[2]),
                         (1, f"Ausgabedatei nicht schreibbar: open {unwritable}: No such file or directory\n"))
        self.assertEqual(sorted(os.listdir(d)), ["out.csv"])

    def test_locked_database(self):
        """A database that another process holds locked past the 5 s wait
        fails with SQLite's reason."""
        d = self.scratch()
        locked = os.path.join(d, "locked.db")
        src = sqlite3.connect(self.db)
        dst = sqlite3.connect(locked)
        src.backup(dst)
        src.close()
        dst.execute("PRAGMA journal_mode=DELETE")
        dst.isolation_level = None
        dst.execute("BEGIN EXCLUSIVE")
        self.addCleanup(dst.close)
        target = os.path.join(d, "out.gpx")
        status, out, err = self.export("-db", locked, "-format", "gpx", "-o", target)
        self.assertEqual((status, out, err), (1, b"", "Abfrage fehlgeschlagen: database is locked\n"))
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    unittest.main()
