"""`rovelog serve` on PostgreSQL (a server the test starts) against the same
service on SQLite: the same publishes from paho and mosquitto_pub, and the
page, the map's data, `dump` and `export` show them alike; the log shows the
database without its password; a database that goes away makes QoS 1
publishes go unacknowledged, and once it is back the resent ones are stored
once."""

import http.client
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import pg_support
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, Service, config, free_port,
                           record_payload, wait_until, write_config)

IMEIS = ["356307042441013", "490154203237518"]
# Dates and times as the page shows them: they are the reception times of
# the run, which differ between the two.
TIME_RE = re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d(?::|%3A)\d\d(?:(?::|%3A)\d\d(?:\.\d+)?)?Z?|\b\d\d:\d\d:\d\d\b")


def run_command(directory, *args):
    r = subprocess.run([BIN, *args], cwd=directory, capture_output=True, timeout=120, env={**os.environ, "TZ": "UTC0"})
    return r.returncode, r.stdout, r.stderr.decode("utf-8", errors="replace")


def http_get(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    try:
        conn.request("GET", target)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def publish_fixture(plain_port):
    """The same publishes every time: records with IO values from paho (both
    protocol versions), a payload that decodes to nothing, bytes that are no
    text, and records from mosquitto_pub; each QoS 1 and acknowledged."""
    for version, imei in (("3.1.1", IMEIS[0]), ("5", IMEIS[1])):
        c = Client(version=version, user=USER, password=PASSWORD)
        assert c.connect(plain_port) == ("connack", 0)
        for i in range(5):
            info = c.publish(f"{imei}/data", record_payload(1714557600000 + i * 60000, **{"239": i % 2, "66": 12000 + i}))
            assert info.is_published()
        assert c.publish(f"{imei}/data", b"kein json").is_published()
        assert c.publish(f"{imei}/bin", bytes(range(256))).is_published()
        c.close()
    for i in range(3):
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(plain_port), "-q", "1", "-u", USER, "-P",
                            PASSWORD, "-i", f"pub-{i}", "-t", f"{IMEIS[0]}/data", "-m",
                            record_payload(1714560000000 + i * 1000, pwr="12.5")],
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        assert r.returncode == 0, r.stderr


class PostgresServeTest(pg_support.PgServerTestCase):
    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pg_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start_service(self, name, database):
        plain, web = free_port(), free_port()
        cfg_name = f"{name}.json"
        write_config(self.dir, config(plain_port=plain, web_port=web, database=database), cfg_name)
        svc = Service(self.dir, cfg_name)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc, cfg_name, plain, web

    def outputs(self, database, device_name=None):
        """What the readers show of the fixture's publishes on `database`,
        with `device_name` given to the first device where there is one."""
        name = "pg" if database.startswith("postgresql://") else "sqlite"
        svc, cfg_name, plain, web = self.start_service(name, database)
        publish_fixture(plain)
        shown = {}
        if device_name is not None:
            shown["device name"] = run_command(self.dir, "device", "name", "-config", cfg_name, IMEIS[0], device_name)
        for target in ["/", f"/?imei={IMEIS[0]}", "/karte.geojson?imei=" + IMEIS[0] + "&from=2024-05-01&to=2024-05-02",
                       "/verlauf.json?imei=" + IMEIS[0] + "&from=2024-05-01&to=2024-05-02&werte=sp,alt,sat,66,239",
                       "/export.csv", "/export.geojson?imei=" + IMEIS[1], "/export.gpx"]:
            status, body = http_get(web, target)
            shown[target] = (status, TIME_RE.sub("<Zeit>", body.decode("utf-8", errors="replace")))
        self.assertEqual(svc.stop(), 0, svc.stderr())
        shown["dump"] = run_command(self.dir, "dump", "-config", cfg_name, "-n", "100")
        for fmt in ("csv", "gpx", "geojson"):
            shown["export " + fmt] = run_command(self.dir, "export", "-config", cfg_name, "-format", fmt)
        return shown, svc

    def test_readers_show_the_same_on_both_stores(self):
        on_sqlite, _ = self.outputs(os.path.join(self.dir, "rovelog.db"))
        on_pg, _ = self.outputs(self.pg.fresh_database())
        self.assertEqual(on_sqlite["dump"][0], 0, on_sqlite["dump"][2])
        self.assertIn(b"imei=356307042441013", on_sqlite["dump"][1])
        status, page = on_sqlite["/"]
        self.assertEqual(status, 200)
        for shown in (IMEIS[0], IMEIS[1], "ungeparst", "17 Nachricht(en)"):
            self.assertIn(shown, page)
        self.assertEqual(on_sqlite["export csv"][1].count(b"\n"), 14)  # the header and 13 records
        self.maxDiff = None
        for key in on_sqlite:
            self.assertEqual(on_pg[key], on_sqlite[key], key)

    def test_device_names_show_the_same_on_both_stores(self):
        name = '<b>Transporter</b> "1"'
        on_sqlite, _ = self.outputs(os.path.join(self.dir, "rovelog.db"), name)
        on_pg, _ = self.outputs(self.pg.fresh_database(), name)
        self.assertEqual(on_pg["device name"], (0, f"Name gesetzt: {IMEIS[0]} „{name}“\n".encode(), ""))
        escaped = "&lt;b&gt;Transporter&lt;/b&gt; &quot;1&quot;"
        self.assertIn(f">{escaped} ({IMEIS[0]})</option>", on_pg["/"][1])
        self.assertIn(f'{IMEIS[0]} <span class="muted name">{escaped}</span>', on_pg[f"/?imei={IMEIS[0]}"][1])
        self.assertIn(f"  {name}\n".encode(), on_pg["dump"][1])
        self.assertIn(f'"name":{json.dumps(name)}'.encode(), on_pg["export geojson"][1])
        self.maxDiff = None
        for key in on_sqlite:
            self.assertEqual(on_pg[key], on_sqlite[key], key)

    def test_prune_and_backup_on_postgresql(self):
        uri = self.pg.fresh_database()
        self.assertEqual(run_command(self.dir, "dump", "-db", uri)[0], 0)  # creates the tables
        name = uri.rsplit("/", 1)[1]
        self.pg.psql(name, "INSERT INTO raw_messages (received_at, topic, imei, payload) VALUES "
                           "('2024-01-01T00:00:00Z', 't', '1', '\\x7b7d'), ('2024-03-01T00:00:00Z', 't', '1', '')")
        self.pg.psql(name, "INSERT INTO records (raw_id, imei, ts, received_at) VALUES (1, '1', 0, 'x')")
        status, out, err = run_command(self.dir, "prune", "-db", uri, "-before", "2024-02-01T00:00:00Z")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.decode(), "1 Nachrichten, 1 Datensätze und 0 IO-Werte gelöscht (empfangen vor "
                                       "2024-02-01T00:00:00Z)\nälteste verbliebene Nachricht: 2024-03-01T00:00:00Z\n")
        secret = uri.replace("rovelog@", "rovelog:Pg-Geheim-42@")
        status, out, err = run_command(self.dir, "backup", "-db", secret, os.path.join(self.dir, "copy.db"))
        self.assertEqual(status, 1)
        self.assertIn("pg_dump", err)
        self.assertNotIn("Pg-Geheim-42", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "copy.db")))

    def test_log_shows_the_database_without_its_password(self):
        uri = self.pg.fresh_database().replace("rovelog@", "rovelog:Pg-Geheim-42@")
        svc, _, _, _ = self.start_service("pw", uri)
        running = svc.wait_running()
        self.assertIn("db=" + uri.replace(":Pg-Geheim-42", ""), running)
        self.assertEqual(svc.stop(), 0)
        self.assertNotIn("Pg-Geheim-42", svc.stderr() + svc.stdout())

    def test_database_away_refuses_publishes_and_serve_recovers_by_itself(self):
        uri = self.pg.fresh_database()
        svc, _, plain, _ = self.start_service("away", uri)
        c = Client(user=USER, password=PASSWORD, client_id="away-1", clean=False, auto_reconnect=True)
        self.assertEqual(c.connect(plain), ("connack", 0))
        c.publish(f"{IMEIS[0]}/data", record_payload(1714557600000))
        self.pg.stop_server()
        try:
            info = c.c.publish(f"{IMEIS[0]}/data", record_payload(1714557660000), qos=1)
            # Not acknowledged while the database is away; the broker closes the connection.
            self.assertIsNotNone(c.next_event(("disconnect",)))
            self.assertFalse(info.is_published())
        finally:
            self.pg.start()
        # paho resends the unacknowledged message after reconnecting (same session).
        self.assertTrue(wait_until(info.is_published, 60), svc.stderr())
        c.close()
        self.assertEqual(svc.stop(), 0)
        count = self.pg.psql(uri.rsplit("/", 1)[1], "SELECT count(*), count(DISTINCT payload) FROM raw_messages")
        self.assertEqual(count.strip(), "2|2")


if __name__ == "__main__":
    unittest.main()
