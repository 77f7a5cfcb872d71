"""Events through `rovelog serve`: a drive through a polygon zone and a circle
with an ignition cycle, an overspeed episode, an unplug and a crash, published
as a tracker would (Codec-JSON by paho, Codec 8 Extended by mosquitto_pub);
exactly its events, in order, with the ids of the records that caused them,
read with the sqlite3 shell and printed by `rovelog events`; the same
messages again; records out of order; the zone file changed and broken while
serve runs, and broken at the start; offline after a silence and online
again; the events on /metrics; retention; and the same on PostgreSQL."""

import calendar
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

import pg_support
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, Service, config,
                           free_port, parse_line, run_serve, sql, sql_exec, wait_until, write_config)
from test_avl_binary import CODEC8E, bare, frame

T0 = 1714557600000  # 2024-05-01T10:00:00Z
ZONE_RELOAD = 10  # seconds within which a changed zone file is in force

SETTINGS = {"overspeedKmh": 80, "overspeedSeconds": 10, "lowVoltage": 11, "geofences": "zonen.geojson"}


def zone_file(depot="Depot"):
    """The depot, a square around (52.50, 13.40), and the customer, 300 m around (52.53, 13.40)."""
    return json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"name": depot},
         "geometry": {"type": "Polygon", "coordinates": [[[13.395, 52.495], [13.405, 52.495], [13.405, 52.505],
                                                          [13.395, 52.505], [13.395, 52.495]]]}},
        {"type": "Feature", "properties": {"name": "Kunde", "radius": 300},
         "geometry": {"type": "Point", "coordinates": [13.40, 52.53]}},
    ]}, indent=1)


# Out of the depot with the ignition on, above 80 km/h from 250 to 270 s,
# into the customer's yard, unplugged, a crash, ignition off, standing until
# the trip has ended: (second after T0, lat, lon, speed, IO values).
DRIVE = [
    (0, 52.500, 13.400, 0, {239: 0, 66: 12600}),
    (200, 52.500, 13.400, 0, {239: 1}),
    (210, 52.503, 13.400, 30, {239: 1}),
    (240, 52.510, 13.400, 60, {239: 1}),
    (250, 52.515, 13.400, 95, {239: 1}),
    (270, 52.520, 13.400, 100, {239: 1}),
    (280, 52.525, 13.400, 50, {239: 1}),
    (300, 52.530, 13.400, 10, {239: 1}),
    (320, 52.530, 13.401, 0, {239: 1, 252: 1, 66: 0}),
    (330, 52.530, 13.401, 0, {239: 1, 247: 2}),
    (340, 52.530, 13.401, 0, {239: 0}),
    (600, 52.530, 13.401, 0, {239: 0}),
]

# What the drive causes, in the order of storing: the index of the record
# whose transaction holds it, the type, the second it is stamped at, the details.
DRIVE_EVENTS = [
    (1, "ignition_on", 200, {}),
    (2, "trip_start", 200, {}),
    (3, "geofence_exit", 240, {"zone": "Depot"}),
    (6, "overspeed", 270, {"maxSpeed": 100, "durationS": 20, "start": T0 + 250000}),
    (7, "geofence_enter", 300, {"zone": "Kunde"}),
    (8, "power_cut", 320, {"reason": "unplug", "voltage": 0}),
    (9, "crash", 330, {"value": 2}),
    (10, "ignition_off", 340, {}),
    (11, "trip_end", 320, {}),
]

# The lines of `rovelog events` for the drive in UTC, newest first (by time,
# then by storing).
DRIVE_LINES = [
    "2024-05-01 10:05:40  {imei}  Zündung aus  Datensatz {r10}",
    "2024-05-01 10:05:30  {imei}  Unfall erkannt  Wert 2  Datensatz {r9}",
    "2024-05-01 10:05:20  {imei}  Fahrt beendet  Datensatz {r11}",
    "2024-05-01 10:05:20  {imei}  Stromversorgung getrennt  abgesteckt, 0 V  Datensatz {r8}",
    "2024-05-01 10:05:00  {imei}  Zone betreten  Zone „Kunde“  Datensatz {r7}",
    "2024-05-01 10:04:30  {imei}  Geschwindigkeit überschritten  höchstens 100 km/h, 20 s lang ab "
    "2024-05-01 10:04:10  Datensatz {r6}",
    "2024-05-01 10:04:00  {imei}  Zone verlassen  Zone „Depot“  Datensatz {r3}",
    "2024-05-01 10:03:20  {imei}  Fahrt begonnen  Datensatz {r2}",
    "2024-05-01 10:03:20  {imei}  Zündung an  Datensatz {r1}",
]


def json_record(point):
    second, lat, lon, speed, io = point
    return {"ts": T0 + second * 1000, "pr": 0, "latlng": f"{lat:.6f},{lon:.6f}", "alt": 40, "ang": 0, "sat": 10,
            "sp": speed, **{str(k): v for k, v in io.items()}}


def json_payload(points):
    """Records in the tracker's shadow format, several in one message."""
    return json.dumps({"state": {"reported": [json_record(p) for p in points]}})


IO_WIDTHS = {239: 1, 252: 1, 247: 1, 66: 2}


def codec8e_payload(points):
    records = [{"ts": T0 + s * 1000, "pr": 0, "lat": round(lat * 10**7), "lon": round(lon * 10**7), "alt": 40,
                "ang": 0, "sat": 10, "sp": speed, "evt": 0,
                "io": [(k, IO_WIDTHS[k], v) for k, v in io.items()]} for s, lat, lon, speed, io in points]
    return frame(bare(records, CODEC8E))


def run_rovelog(directory, *args):
    r = subprocess.run([BIN, *args], cwd=directory, capture_output=True, timeout=CLIENT_TIMEOUT,
                       env={**os.environ, "TZ": "UTC0", "LC_ALL": "C.UTF-8"})
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


class EventChecks:
    """What the classes below check alike; `self.rows(query)` reads the database."""

    def stored_events(self, imei):
        """(record's device time, type, ts, details, record id) of the device's events, in storing order."""
        return [(r[0], r[1], r[2], json.loads(r[3]), r[4]) for r in self.rows(
            "SELECT r.ts, e.type, e.ts, e.details, e.record_id FROM events e LEFT JOIN records r ON r.id = e.record_id "
            f"WHERE e.imei = '{imei}' ORDER BY e.id")]

    def record_ids(self, imei):
        """The ids of the device's records by device time, the first stored of each."""
        ids = {}
        for ts, record_id in self.rows(f"SELECT ts, id FROM records WHERE imei = '{imei}' ORDER BY id"):
            ids.setdefault(int(ts), int(record_id))
        return ids

    def expected_events(self, imei, events=DRIVE_EVENTS, drive=DRIVE):
        ids = self.record_ids(imei)
        out = []
        for index, kind, second, details in events:
            ts = T0 + drive[index][0] * 1000
            out.append((ts, kind, T0 + second * 1000, details, ids[ts]))
        return out

    def assert_drive_events(self, imei):
        got = [(int(a), b, int(c), d, int(e)) for a, b, c, d, e in self.stored_events(imei)]
        self.assertEqual(got, self.expected_events(imei))

    def assert_events_command(self, directory, db, imei):
        ids = self.record_ids(imei)
        refs = {f"r{i}": ids[T0 + DRIVE[i][0] * 1000] for i in range(len(DRIVE))}
        status, out, err = run_rovelog(directory, "events", "-imei", imei, "-db", db)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [line.format(imei=imei, **refs) for line in DRIVE_LINES])


class EventsOfADrive(EventChecks, OneServicePerClass, unittest.TestCase):
    DIR_PREFIX = "events_e2e."

    @classmethod
    def configure(cls):
        cls.port = free_port()
        cls.web = free_port()
        return config(plain_port=cls.port, web_port=cls.web, events=SETTINGS)

    @classmethod
    def prepare(cls):
        with open(os.path.join(cls.dir, "zonen.geojson"), "w", encoding="utf-8") as f:
            f.write(zone_file())

    def rows(self, query):
        return sql(self.db, query)

    def publish_json(self, imei, payloads):
        c = Client("3.1.1", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), ("connack", 0))
        for payload in payloads:
            self.assertTrue(c.publish(f"{imei}/data", payload, qos=1).is_published())

    def publish_file(self, imei, payload):
        path = os.path.join(self.dir, f"{imei}.bin")
        with open(path, "wb") as f:
            f.write(payload)
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", USER, "-P", PASSWORD,
                            "-t", f"{imei}/data", "-q", "1", "-f", path], capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def zone_reloads(self):
        return sum(1 for l in self.svc.lines() if (p := parse_line(l)) and p[1] == "Zonen neu geladen")

    def write_zones(self, text):
        """Writes the zone file anew (another modification time, size or inode each time)."""
        path = os.path.join(self.dir, "zonen.geojson")
        with open(path + ".neu", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".neu", path)

    def test_a_json_drive_and_the_same_messages_again(self):
        imei = "356307042441013"
        messages = [json_payload(DRIVE[:3]), json_payload(DRIVE[3:8]), json_payload(DRIVE[8:])]
        self.publish_json(imei, messages)
        self.assert_drive_events(imei)
        self.assert_events_command(self.dir, self.db, imei)
        # The tracker sends its buffer once more: stored again, nothing new.
        before = self.stored_events(imei)
        self.publish_json(imei, messages)
        self.publish_json(imei, [json_payload(DRIVE[4:9])])
        self.assertEqual(self.stored_events(imei), before)
        self.assertEqual(self.rows(f"SELECT count(*) FROM records WHERE imei = '{imei}'"),
                         [[2 * len(DRIVE) + 5]])

    def test_a_codec8_extended_drive_and_the_same_buffer_again(self):
        imei = "490154203237518"
        for part in (DRIVE[:5], DRIVE[5:]):
            self.publish_file(imei, codec8e_payload(part))
        self.assert_drive_events(imei)
        self.assert_events_command(self.dir, self.db, imei)
        before = self.stored_events(imei)
        self.publish_file(imei, codec8e_payload(DRIVE))
        self.assertEqual(self.stored_events(imei), before)

    def test_late_records_cause_no_change_events_but_their_crash(self):
        imei = "352093081429140"
        self.publish_json(imei, [json_payload(DRIVE[:6])])  # up to 270 s
        before = self.stored_events(imei)
        # Older than the newest: ignition off, unplugged, a crash, in the
        # customer's yard. None of them is compared with anything; the crash
        # is no change, and these records were not stored before.
        late = [(100, 52.530, 13.400, 0, {239: 0, 252: 1, 247: 5}),
                (260, 52.500, 13.400, 0, {239: 0})]
        self.publish_json(imei, [json_payload(late)])
        after = self.stored_events(imei)
        self.assertEqual(after[:len(before)], before)
        self.assertEqual([(int(a), b, int(c), d) for a, b, c, d, _ in after[len(before):]],
                         [(T0 + 100000, "crash", T0 + 100000, {"value": 5})])
        # The same late records again: stored again, nothing new.
        self.publish_json(imei, [json_payload(late)])
        self.assertEqual(self.stored_events(imei), after)
        self.assertEqual(self.rows(f"SELECT count(*) FROM records WHERE imei = '{imei}' AND ts IN "
                                   f"({T0 + 100000}, {T0 + 260000})"), [[4]])
        # The drive goes on as if they had not come.
        self.publish_json(imei, [json_payload(DRIVE[6:])])
        got = [(int(a), b, int(c), d, int(e)) for a, b, c, d, e in self.stored_events(imei)
               if int(c) != T0 + 100000]
        self.assertEqual(got, self.expected_events(imei))

    def test_the_zone_file_changed_and_broken_while_serving(self):
        imei = "353201350896384"
        self.addCleanup(self.restore_zones)
        self.publish_json(imei, [json_payload(DRIVE[:2])])  # standing in the depot
        # The depot renamed: the device is in a zone it has not entered yet.
        reloads = self.zone_reloads()
        self.write_zones(zone_file("Hof"))
        self.assertTrue(wait_until(lambda: self.zone_reloads() > reloads, ZONE_RELOAD),
                        f"no reload within {ZONE_RELOAD} s:\n{self.svc.stderr()}")
        self.publish_json(imei, [json_payload([(205, 52.500, 13.400, 0, {239: 1})])])
        self.assertEqual([e[1:4] for e in self.stored_events(imei)],
                         [("ignition_on", T0 + 200000, {}), ("geofence_enter", T0 + 205000, {"zone": "Hof"})])

        # A file that does not parse: one ERROR with its place, the zones stay.
        errors = [l for l in self.svc.lines() if " level=ERROR " in l]
        self.write_zones('{"type": "FeatureCollection",\n "features": [\n  {"type": "Feature",,}\n]}\n')
        self.assertTrue(wait_until(lambda: len([l for l in self.svc.lines() if " level=ERROR " in l]) > len(errors),
                                   ZONE_RELOAD), self.svc.stderr())
        time.sleep(2 * 2)  # two more looks at the unchanged file: still one line
        new = [l for l in self.svc.lines() if " level=ERROR " in l][len(errors):]
        self.assertEqual(len(new), 1, new)
        level, msg, rest = parse_line(new[0])
        self.assertEqual(msg, "Zonendatei nicht übernommen, die bisherigen Zonen gelten weiter")
        self.assertIn("zonen.geojson", rest)
        self.assertRegex(rest, r"Zeile 3, Spalte \d+")
        self.publish_json(imei, [json_payload([(230, 52.510, 13.400, 40, {239: 1})])])
        self.assertEqual(self.stored_events(imei)[-1][1:4], ("geofence_exit", T0 + 230000, {"zone": "Hof"}))

    def restore_zones(self):
        reloads = self.zone_reloads()
        self.write_zones(zone_file())
        wait_until(lambda: self.zone_reloads() > reloads, ZONE_RELOAD)

    def test_the_events_command_and_its_refusals(self):
        status, out, err = run_rovelog(self.dir, "events", "-db", self.db, "-type", "zündung")
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(err, 'unbekannter Ereignistyp: "zündung" (erwartet ignition_on, ignition_off, trip_start, '
                              'trip_end, overspeed, geofence_enter, geofence_exit, power_cut, crash, towing, jamming, '
                              'offline, online)\n')
        status, out, err = run_rovelog(self.dir, "events", "-db", self.db, "-from", "gestern")
        self.assertEqual((status, out), (2, ""))
        self.assertEqual(len(err.splitlines()), 1, err)
        status, out, err = run_rovelog(self.dir, "events", "-db", self.db, "mehr")
        self.assertEqual(status, 2)
        self.assertTrue(err.startswith("unerwartetes Argument: mehr\n"), err)
        # Filters before and after the other options, and the time range.
        self.publish_json("359633100458591", [json_payload(DRIVE)])
        status, out, err = run_rovelog(self.dir, "events", "-type", "ignition_on", "-db", self.db,
                                       "-imei", "359633100458591", "-n", "5")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(len(out.splitlines()), 1, out)
        self.assertIn("  Zündung an  Datensatz ", out)
        status, out, _ = run_rovelog(self.dir, "events", "-imei", "359633100458591", "-db", self.db,
                                     "-from", "2024-05-01T10:05:00Z", "-to", "2024-05-01T10:05:30Z")
        self.assertEqual([l.split("  ")[2] for l in out.splitlines()],
                         ["Fahrt beendet", "Stromversorgung getrennt", "Zone betreten"])
        self.assertEqual(run_rovelog(self.dir, "events", "-db", self.db, "-imei", "1", "-n", "3")[1],
                         "keine Ereignisse gefunden\n")

    def test_metrics_count_the_events_by_type(self):
        self.publish_json("860000000000007", [json_payload(DRIVE)])
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web}/metrics", timeout=CLIENT_TIMEOUT) as res:
            text = res.read().decode("utf-8")
        counted = dict(re.findall(r'^rovelog_events_total\{type="([a-z_]+)"\} (\d+)$', text, re.M))
        stored = dict((t, str(n)) for t, n in self.rows("SELECT type, count(*) FROM events GROUP BY type"))
        self.assertEqual(len(counted), 13, text)
        for kind, n in counted.items():
            self.assertEqual(n, stored.get(kind, "0"), kind)
        self.assertIn("rovelog_event_zones 2\n", text)
        r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


class ZoneFileAtTheStart(unittest.TestCase):
    """A zone file that cannot be taken at the start stops it with one line."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="events_start_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_config(self.dir, config(plain_port=free_port(), events=SETTINGS))

    def test_a_broken_or_missing_zone_file_stops_the_start(self):
        cases = [
            ('{"type": "FeatureCollection", "features": [\n  {"type": "Feature", "properties": {}, '
             '"geometry": {"type": "Point", "coordinates": [13.4, 52.5]}}\n]}',
             r"features\[0\] \(Zeile 2, Spalte \d+\)"),
            ('{"type": "FeatureCollection"\n  "features": []}', r"Zeile 2, Spalte \d+"),
            (None, r"zonen\.geojson"),
        ]
        for text, place in cases:
            with self.subTest(text=text):
                path = os.path.join(self.dir, "zonen.geojson")
                if text is None:
                    os.remove(path)
                else:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                status, _, err = run_serve(self.dir, "-config", "config.json")
                self.assertEqual(status, 1, err)
                errors = [l for l in err.splitlines() if " level=ERROR " in l]
                self.assertEqual(len(errors), 1, err)
                self.assertEqual(parse_line(errors[0])[1], "Zonen konnten nicht geladen werden")
                self.assertRegex(errors[0], place)
                self.assertNotIn("Broker läuft", err)


class OfflineAfterASilence(EventChecks, OneServicePerClass, unittest.TestCase):
    """offlineMinutes 1: the silence check runs every 30 s, the first a minute after the start."""

    DIR_PREFIX = "events_offline_e2e."
    SILENCE_WAIT = 240

    @classmethod
    def configure(cls):
        cls.port = free_port()
        return config(plain_port=cls.port, events={"offlineMinutes": 1})

    def rows(self, query):
        return sql(self.db, query)

    def publish(self, imei, points):
        c = Client("5", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), ("connack", 0))
        self.assertTrue(c.publish(f"{imei}/data", json_payload(points), qos=1).is_published())
        c.close()

    def test_offline_once_after_a_minute_and_online_with_the_next_message(self):
        imei = "356307042441013"
        self.publish(imei, DRIVE[:1])
        offline = lambda: self.rows(f"SELECT id, record_id, ts, details FROM events WHERE imei = '{imei}' "
                                    "AND type = 'offline'")
        self.assertTrue(wait_until(lambda: offline(), self.SILENCE_WAIT), self.svc.stderr())
        [[_, record_id, ts, details]] = offline()
        details = json.loads(details)
        self.assertIsNone(record_id)
        # Stamped when the silence reached its minute, after the last message as received.
        self.assertEqual(ts, details["lastMessage"] + 60000)
        self.assertEqual(details["lastRecordTs"], T0)
        received = self.rows(f"SELECT received_at FROM records WHERE imei = '{imei}'")[0][0]
        received_ms = calendar.timegm(time.strptime(received[:19], "%Y-%m-%dT%H:%M:%S")) * 1000
        self.assertLessEqual(abs(details["lastMessage"] - received_ms), 2000, received)
        # Once per silence, whatever the further checks find.
        time.sleep(31)
        self.assertEqual(len(offline()), 1)

        # Back: the next message, a record older than the newest, ends the silence.
        self.publish(imei, [(-10, 52.5, 13.4, 0, {239: 0})])
        [[online_record, online_ts, online_details]] = self.rows(
            f"SELECT record_id, ts, details FROM events WHERE imei = '{imei}' AND type = 'online'")
        self.assertEqual(online_record, self.rows(f"SELECT max(id) FROM records WHERE imei = '{imei}'")[0][0])
        self.assertEqual(online_ts, T0 - 10000)
        self.assertEqual(json.loads(online_details), {"lastMessage": details["lastMessage"]})
        status, out, err = run_rovelog(self.dir, "events", "-db", self.db, "-type", "offline")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, rf"^\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d  {imei}  Gerät offline  letzte Nachricht "
                              r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$")


class RetentionTakesTheEvents(EventChecks, unittest.TestCase):
    """retention.days deletes the events with the records of the old messages."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="events_retention_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "rovelog.db")
        with open(os.path.join(self.dir, "zonen.geojson"), "w", encoding="utf-8") as f:
            f.write(zone_file())

    def rows(self, query):
        return sql(self.db, query)

    def serve(self, **extra):
        port = free_port()
        write_config(self.dir, config(plain_port=port, events=SETTINGS, **extra))
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc, port

    def test_old_messages_go_with_their_events(self):
        svc, port = self.serve()
        c = Client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(c.connect(port), ("connack", 0))
        for imei in ("356307042441013", "490154203237518"):
            self.assertTrue(c.publish(f"{imei}/data", json_payload(DRIVE), qos=1).is_published())
        c.close()
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(self.rows("SELECT count(*) FROM events"), [[2 * len(DRIVE_EVENTS)]])
        # The first device's messages are old now.
        sql_exec(self.db, "UPDATE raw_messages SET received_at = '2020-01-01T00:00:00Z' "
                          "WHERE imei = '356307042441013'")
        svc, _ = self.serve(retention={"days": 30})
        line = svc.wait_for_line("alte Nachrichten gelöscht")
        self.assertIn(f" ereignisse={len(DRIVE_EVENTS)}", line)
        self.assertEqual(self.rows("SELECT DISTINCT imei FROM events"), [["490154203237518"]])
        self.assertEqual(self.rows("SELECT count(*) FROM events e LEFT JOIN records r ON r.id = e.record_id "
                                   "WHERE r.id IS NULL"), [[0]])
        self.assertEqual(svc.stop(), 0)


class EventsOnPostgres(EventChecks, pg_support.PgServerTestCase):
    """The drive on PostgreSQL: the same events, `rovelog events` on the URI, prune."""

    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="events_pg_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "zonen.geojson"), "w", encoding="utf-8") as f:
            f.write(zone_file())
        self.uri = self.pg.fresh_database()
        self.name = self.uri.rsplit("/", 1)[1]

    def rows(self, query):
        out = self.pg.psql(self.name, query)
        rows = []
        for line in out.splitlines():
            rows.append([None if v == "" else int(v) if re.fullmatch(r"-?\d+", v) else v for v in line.split("|")])
        return rows

    def test_the_drive_on_postgresql(self):
        port = free_port()
        write_config(self.dir, config(plain_port=port, database=self.uri, events=SETTINGS))
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        imei = "356307042441013"
        c = Client("5", user=USER, password=PASSWORD)
        self.assertEqual(c.connect(port), ("connack", 0))
        messages = [json_payload(DRIVE[:3]), json_payload(DRIVE[3:8]), json_payload(DRIVE[8:])]
        for payload in messages:
            self.assertTrue(c.publish(f"{imei}/data", payload, qos=1).is_published())
        self.assert_drive_events(imei)
        self.assert_events_command(self.dir, self.uri, imei)
        before = self.stored_events(imei)
        for payload in messages:
            self.assertTrue(c.publish(f"{imei}/data", payload, qos=1).is_published())
        c.close()
        self.assertEqual(self.stored_events(imei), before)
        self.assertEqual(svc.stop(), 0)

        self.pg.psql(self.name, "UPDATE raw_messages SET received_at = '2020-01-01T00:00:00Z'")
        status, out, err = run_rovelog(self.dir, "prune", "-db", self.uri, "-before", "2021-01-01T00:00:00Z")
        self.assertEqual((status, err), (0, ""))
        self.assertIn(f"\n{len(DRIVE_EVENTS)} Ereignisse gelöscht\n", out)
        self.assertEqual(self.rows("SELECT count(*) FROM events"), [[0]])


if __name__ == "__main__":
    unittest.main()
