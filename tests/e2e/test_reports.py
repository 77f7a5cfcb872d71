"""The reports (/berichte, /export/tage.csv, /export/fahrten.csv and
`rovelog report`) of a fixture of three days published through the real
broker, once as Codec-JSON by paho and once as Codec 8 Extended frames by
mosquitto_pub: the figures equal those computed by hand (report_fixture.py),
the route's CSV and the command's agree byte for byte, on SQLite and on
PostgreSQL alike."""

import csv
import http.client
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import pg_support
import report_fixture as fx
from serve_support import BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, Service, config, free_port, write_config
from test_avl_binary import CODEC8E, as_json, bare, frame

JSON_IMEI = "356307042441013"
BINARY_IMEI = "356307042441021"
RANGE = {"from": "2026-12-14", "to": "2026-12-17"}


def http_get(port, path, **query):
    target = path + ("?" + urllib.parse.urlencode(query) if query else "")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    try:
        conn.request("GET", target)
        res = conn.getresponse()
        return res.status, res.getheader("Content-Type"), res.read()
    finally:
        conn.close()


def rows_of(body):
    text = body.decode("utf-8")
    assert "\r\n" in text, "CSV lines end in CRLF"
    return list(csv.reader(io.StringIO(text, newline="")))


class Site:
    """One `serve` with its web viewer and a zone file, on the database given."""

    def __init__(self, database=None):
        self.dir = tempfile.mkdtemp(prefix="reports_e2e.")
        self.mqtt = free_port()
        self.web = free_port()
        with open(os.path.join(self.dir, "zonen.geojson"), "w", encoding="utf-8") as f:
            json.dump(fx.ZONES, f)
        cfg = config(plain_port=self.mqtt, web_port=self.web, events={"geofences": "zonen.geojson"})
        if database:
            cfg["database"] = database
        self.database = database or os.path.join(self.dir, "rovelog.db")
        write_config(self.dir, cfg)
        self.svc = Service(self.dir)
        self.svc.wait_running()

    def publish(self):
        """Each drive as one publish: JSON from paho, Codec 8 Extended from a file by mosquitto_pub."""
        c = Client("3.1.1", user=USER, password=PASSWORD)
        try:
            assert c.connect(self.mqtt) == ("connack", 0)
            for drive in fx.drives():
                assert c.publish(f"{JSON_IMEI}/data", as_json(drive).encode(), qos=1).is_published()
        finally:
            c.close()
        for n, drive in enumerate(fx.drives()):
            path = os.path.join(self.dir, f"drive-{n}.bin")
            with open(path, "wb") as f:
                f.write(frame(bare(drive, CODEC8E)))
            r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.mqtt), "-u", USER, "-P", PASSWORD,
                                "-t", f"{BINARY_IMEI}/data", "-q", "1", "-f", path],
                               capture_output=True, timeout=CLIENT_TIMEOUT)
            assert r.returncode == 0, r.stderr

    def report(self, *args):
        r = subprocess.run([BIN, "report", "-config", "config.json", *args], cwd=self.dir, capture_output=True,
                           timeout=120)
        return r.returncode, r.stdout, r.stderr.decode("utf-8")

    def close(self):
        status = self.svc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        os.environ["TZ"] = fx.TZ  # serve and the command read days in it
        cls.sites = {"sqlite": Site()}
        cls.pg = pg_support.PgServer()
        if cls.pg.available():
            cls.pg.start()
            cls.sites["postgresql"] = Site(cls.pg.fresh_database())
        for site in cls.sites.values():
            site.publish()

    @classmethod
    def tearDownClass(cls):
        for site in cls.sites.values():
            assert site.close() == 0
        if cls.pg.available():
            cls.pg.stop()

    def each_site(self):
        if "postgresql" not in self.sites:
            print("PostgreSQL ist nicht installiert (Debian-Paket postgresql): nur SQLite")
        for name, site in self.sites.items():
            for imei in (JSON_IMEI, BINARY_IMEI):
                with self.subTest(store=name, imei=imei):
                    yield site, imei

    def download(self, site, kind, imei, **query):
        status, ctype, body = http_get(site.web, f"/export/{kind}.csv", imei=imei, **query)
        self.assertEqual(status, 200, body)
        self.assertTrue(ctype.startswith("text/csv"), ctype)
        return body

    def test_days_equal_the_figures_by_hand(self):
        for site, imei in self.each_site():
            rows = rows_of(self.download(site, "tage", imei, **RANGE))
            self.assertEqual(rows[0][:5], ["IMEI", "Datum", "Beginn", "Ende", "Strecke (km)"])
            self.assertEqual(len(rows), 1 + len(fx.DAYS))  # no totals row
            for row, want in zip(rows[1:], fx.DAYS):
                date, steps, driving, idle, ignition, trips, top, odo_start, odo_end, fuel = want
                self.assertEqual(row[0:2], [imei, date])
                self.assertAlmostEqual(float(row[4]), steps * fx.STEP_KM, delta=0.05)
                self.assertEqual([int(v) for v in row[5:9]], [driving * 60, idle * 60, ignition * 60, trips])
                self.assertEqual(float(row[9]), top)
                self.assertEqual(row[10:13], [odo_start, odo_end, fuel])
            # The days run from local midnight to local midnight, in UTC.
            self.assertEqual(rows[1][2:4], ["2026-12-13T23:00:00.000Z", "2026-12-14T23:00:00.000Z"])

    def test_trip_log_equals_the_trips_by_hand(self):
        for site, imei in self.each_site():
            rows = rows_of(self.download(site, "fahrten", imei, **RANGE))
            self.assertEqual(len(rows), 1 + len(fx.TRIPS))
            for row, want in zip(rows[1:], fx.TRIPS):
                start, end, steps, lat0, lat1, zone0, zone1, odo0, odo1, top = want
                self.assertEqual(row[1:4], [fx.utc_text(start), fx.utc_text(end), str((end - start) // 1000)])
                self.assertEqual((float(row[4]), float(row[5]), row[6]), (lat0, 13.4, zone0))
                self.assertEqual((float(row[7]), float(row[8]), row[9]), (lat1, 13.4, zone1))
                self.assertAlmostEqual(float(row[10]), steps * fx.STEP_KM, delta=0.05)
                self.assertEqual(row[11:13], [odo0, odo1])
                self.assertAlmostEqual(float(row[13]), float(odo1) - float(odo0), places=3)
                self.assertEqual(float(row[14]), top)

    def test_range_borders_cut_trips(self):
        for site, imei in self.each_site():
            rows = rows_of(self.download(site, "fahrten", imei, **{"from": "2026-12-14T08:10", "to": "2026-12-14T08:20"}))
            self.assertEqual(len(rows), 2)
            self.assertEqual(rows[1][1:4], [fx.utc_text(fx.local_ms(2026, 12, 14, 8, 10)),
                                            fx.utc_text(fx.local_ms(2026, 12, 14, 8, 19)), "540"])
            self.assertAlmostEqual(float(rows[1][10]), 9 * fx.STEP_KM, delta=0.05)
            self.assertEqual(rows[1][11:14], ["150010.000", "150019.000", "9.000"])
            # The day after midnight: the trip across it begins at 00:00 there.
            days = rows_of(self.download(site, "tage", imei, **{"from": "2026-12-16", "to": "2026-12-16"}))
            self.assertEqual(len(days), 2)
            self.assertAlmostEqual(float(days[1][4]), 40 * fx.STEP_KM, delta=0.05)
            self.assertEqual(days[1][8], "2")

    def test_command_writes_what_the_route_answers(self):
        for site, imei in self.each_site():
            for kind in ("tage", "fahrten"):
                route = self.download(site, kind, imei, **RANGE)
                status, out, err = site.report("-imei", imei, "-from", RANGE["from"], "-to", RANGE["to"],
                                               "-kind", kind)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, route)
                target = os.path.join(site.dir, f"{kind}.csv")
                status, out, err = site.report("-imei", imei, "-from", RANGE["from"], "-to", RANGE["to"],
                                               "-kind", kind, "-o", target)
                self.assertEqual((status, out, err), (0, b"", ""))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), route)
                self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)

    def test_both_payload_forms_report_alike(self):
        for name, site in self.sites.items():
            with self.subTest(store=name):
                for kind in ("tage", "fahrten"):
                    as_json_rows = rows_of(self.download(site, kind, JSON_IMEI, **RANGE))
                    binary_rows = rows_of(self.download(site, kind, BINARY_IMEI, **RANGE))
                    self.assertEqual([r[1:] for r in as_json_rows], [r[1:] for r in binary_rows])

    def test_page_shows_the_figures_the_german_way(self):
        for site, imei in self.each_site():
            status, ctype, body = http_get(site.web, "/berichte", imei=imei, **RANGE)
            self.assertEqual(status, 200)
            page = body.decode("utf-8")
            for text in ("Tagesübersicht", "Fahrtenbuch", "50,0 km", "110,1 km", "1 h 52 min", "2 h 32 min",
                         "0 h 40 min", "150.110,0 km", "11,4 l", "Kunde, Tor 2", "Depot", "Summe",
                         "/karte/uplot.js", 'data-date="2026-12-17"'):
                self.assertIn(text, page)
            self.assertIn("/export/tage.csv?imei=" + imei, page)
        # A device's name beside its IMEI, in the choice and above the figures.
        site = self.sites["sqlite"]
        r = subprocess.run([BIN, "device", "name", "-config", "config.json", BINARY_IMEI, "Kran <3>"], cwd=site.dir,
                           capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, _, body = http_get(site.web, "/berichte", imei=BINARY_IMEI, **RANGE)
        page = body.decode("utf-8")
        self.assertIn(f'<option value="{BINARY_IMEI}" selected>Kran &lt;3&gt; ({BINARY_IMEI})</option>', page)
        self.assertIn(f'<span class="name">Kran &lt;3&gt;</span> <span class="muted">{BINARY_IMEI}</span>', page)
        # Linked from the other pages' headers.
        for path in ("/", "/karte", "/flotte", "/ereignisse"):
            with self.subTest(page=path):
                status, _, body = http_get(site.web, path)
                self.assertEqual(status, 200)
                self.assertIn(b'href="/berichte">Berichte</a>', body)

    def test_bad_requests_get_one_line(self):
        site = self.sites["sqlite"]
        cases = [
            ("/berichte", {"imei": JSON_IMEI, "from": "gestern"}, 400, "ungültig"),
            ("/berichte", {"imei": JSON_IMEI, "from": "2025-01-01", "to": "2026-12-31"}, 400,
             "Zeitraum zu lang: höchstens 366 Tage je Bericht"),
            ("/export/tage.csv", {}, 400, "imei fehlt"),
            ("/export/fahrten.csv", {"imei": "490154203237518"}, 404, "Gerät 490154203237518 unbekannt"),
        ]
        for path, query, want_status, want_text in cases:
            with self.subTest(path=path, query=query):
                status, _, body = http_get(site.web, path, **query)
                self.assertEqual(status, want_status)
                self.assertIn(want_text, body.decode("utf-8"))
                self.assertEqual(body.decode("utf-8").count("\n"), 1)
        commands = [
            ([], 2, "-imei fehlt"),
            (["-imei", JSON_IMEI, "-kind", "wochen"], 2, 'unbekannte Art "wochen" (erwartet tage oder fahrten)'),
            (["-imei", JSON_IMEI, "-from", "2025-01-01", "-to", "2026-12-31"], 2, "Zeitraum zu lang"),
            (["-imei", JSON_IMEI, "-to", "morgen"], 2, "ungültig"),
            (["-imei", "490154203237518"], 1, "Gerät 490154203237518 unbekannt"),
        ]
        for args, want_status, want_text in commands:
            with self.subTest(args=args):
                status, out, err = site.report(*args)
                self.assertEqual((status, out), (want_status, b""))
                self.assertIn(want_text, err)
                self.assertEqual(err.count("\n"), 1, err)
        # The page without a device offers the devices by name and IMEI.
        status, _, body = http_get(site.web, "/berichte")
        self.assertEqual(status, 200)
        self.assertIn(f'<option value="{JSON_IMEI}">{JSON_IMEI}</option>'.encode(), body)


if __name__ == "__main__":
    unittest.main()
