"""The broker's own publishes through `rovelog serve` with notify.mqtt and
notify.owntracks: mosquitto_sub with the login gets rovelog/IMEI/position,
rovelog/IMEI/event and owntracks/rovelog/IMEI after a tracker publishes
(mosquitto_pub, paho); the OwnTracks location has exactly its fields with
their types and passes the checks an OwnTracks reader such as Home
Assistant makes; a record without a fix publishes no position; an older
buffered record does not replace the retained position; after a restart a
new subscriber finds every device's position; a tracker with a certificate
of its own cannot subscribe to them; nobody can publish there, and nothing
of such a publish is stored; two servers on one PostgreSQL database, each
publishing on its own broker."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import mqtt_raw
import pg_support
from device_support import device_files, run_rovelog
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, START_TIMEOUT, USER, Client, RawClient, Service, config,
                           free_port, gencerts, parse_line, sql, tls_options, write_config)

T0 = 1799049600000  # 2027-01-04T08:00:00Z
NOT_AUTHORIZED = 0x87
SUBACK_FAILURE_311 = 0x80

OWNTRACKS_INTEGERS = {"tst", "vel", "cog", "alt", "acc", "batt"}
OWNTRACKS_FIELDS = {"_type", "lat", "lon", "tid", "t"} | OWNTRACKS_INTEGERS


def luhn_imei(body):
    """`body` (14 digits) and its Luhn check digit."""
    total = 0
    for i, ch in enumerate(reversed(body)):
        d = int(ch)
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return body + str((10 - total % 10) % 10)


LIVE = luhn_imei("35630704000001")      # a name, an ignition cycle
NO_FIX = luhn_imei("35630704000002")
BUFFERED = luhn_imei("35630704000003")
FORGED = luhn_imei("35630704000004")
WITH_CERT = luhn_imei("35630704000005")
NAME = "Lkw Nord"


def record(second, lat, lon, speed=40, angle=90, alt=34, **io):
    r = {"ts": T0 + second * 1000, "pr": 0, "alt": alt, "ang": angle, "sat": 9, "sp": speed,
         **{k.removeprefix("io"): v for k, v in io.items()}}
    if lat is not None:
        r["latlng"] = f"{lat:.6f},{lon:.6f}"
    return r


def payload(*records):
    return json.dumps({"state": {"reported": list(records)}})


def home_assistant_accepts(location):
    """What an OwnTracks reader checks before it takes a location, in our
    words: a JSON object of type "location" whose lat and lon are numbers and
    whose acc is a number above 0 (a location without acc or with acc 0 is
    dropped without a word)."""
    def number(v):
        return isinstance(v, (int, float)) and not isinstance(v, bool)
    return (isinstance(location, dict) and location.get("_type") == "location"
            and number(location.get("lat")) and number(location.get("lon"))
            and number(location.get("acc")) and location["acc"] > 0)


def retained(test, port, *topics):
    """What a new subscriber gets at once on each topic: its retained message."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD,
                        "-C", str(len(topics)), "-W", str(CLIENT_TIMEOUT), "-F", "%t\t%r\t%p",
                        *sum((["-t", t] for t in topics), [])],
                       capture_output=True, text=True, timeout=CLIENT_TIMEOUT + 10)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    got = {}
    for line in r.stdout.splitlines():
        topic, retain, body = line.split("\t", 2)
        test.assertEqual(retain, "1", line)
        got[topic] = json.loads(body)
    test.assertEqual(set(got), set(topics))
    return got


class Subscriber:
    """mosquitto_sub with the login on the given filters, its messages read
    line by line as (topic, qos, retain, payload). It also subscribes to a
    probe topic of its own, so that a test can tell it has subscribed."""

    def __init__(self, test, port, *filters):
        self.probe = f"probe/{uuid.uuid4().hex[:10]}"
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD, "-V", "mqttv311",
                "-q", "1", "-F", "%t\t%q\t%r\t%p", "-t", self.probe]
        for f in filters:
            args += ["-t", f]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)
        # Wait for the subscription: the probe, published again and again, comes through.
        probe = Client("3.1.1", user=USER, password=PASSWORD)
        test.addCleanup(probe.close)
        test.assertEqual(probe.connect(port), ("connack", 0))
        deadline = time.monotonic() + CLIENT_TIMEOUT
        self.backlog = []
        while time.monotonic() < deadline:
            probe.c.publish(self.probe, "x", qos=0)
            try:
                m = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if m[0] == self.probe:
                return
            self.backlog.append(m)
        raise AssertionError(f"mosquitto_sub did not subscribe: {self.proc.stderr.read() if self.proc.poll() else ''}")

    def _read(self):
        for line in self.proc.stdout:
            topic, qos, retain, body = line.rstrip("\n").split("\t", 3)
            self.lines.put((topic, int(qos), retain == "1", body))

    def next(self, topic, timeout=CLIENT_TIMEOUT):
        """The next message on `topic`, in the order they came; the others
        stay for later calls. None when none comes in time."""
        for i, m in enumerate(self.backlog):
            if m[0] == topic:
                return self.backlog.pop(i)
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                m = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if m[0] == topic:
                return m
            self.backlog.append(m)
        return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=CLIENT_TIMEOUT)
        self.proc.stdout.close()
        self.proc.stderr.close()


class BrokerPublishes(unittest.TestCase):
    """One service with TLS (client certificates), a plain listener and both
    notify settings; restarted by the last test."""

    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        cls.dir = tempfile.mkdtemp(prefix="broker_notify_e2e.")
        cls.db = os.path.join(cls.dir, "rovelog.db")
        cls.port, cls.tls_port = free_port(), free_port()
        try:
            write_config(cls.dir, config(cls.tls_port, cls.port, notify={"mqtt": True, "owntracks": True}))
            gencerts(cls.dir)
            cls.certs = os.path.join(cls.dir, "certs")
            status, out, err = run_rovelog(cls.dir, "device", "cert", WITH_CERT)
            if status != 0:
                raise AssertionError(f"device cert: {out}{err}")
            cls.svc = Service(cls.dir)
            cls.svc.wait_running()
            # Before the first record, so that the names read then have it.
            status, out, err = run_rovelog(cls.dir, "device", "name", "-config", "config.json", LIVE, NAME)
            if status != 0:
                raise AssertionError(f"device name: {out}{err}")
        except BaseException:
            if hasattr(cls, "svc"):
                cls.svc.kill()
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        status = cls.svc.stop()
        log = cls.svc.stderr()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if status != 0:
            raise AssertionError(f"serve ended with {status}:\n{log}")

    # ------------------------------------------------------------ helpers

    def subscriber(self, *filters):
        return Subscriber(self, self.port, *filters)

    def publish(self, imei, *records):
        """As a tracker: mosquitto_pub, QoS 1, answered once stored."""
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", USER, "-P", PASSWORD,
                            "-t", f"{imei}/data", "-q", "1", "-m", payload(*records)],
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def record_id(self, imei, second):
        rows = sql(self.db, f"SELECT id FROM records WHERE imei = '{imei}' AND ts = {T0 + second * 1000}")
        self.assertEqual(len(rows), 1, rows)
        return rows[0][0]

    def retained(self, *topics):
        return retained(self, self.port, *topics)

    def body(self, sub, topic):
        """The JSON of the next message on `topic`."""
        message = sub.next(topic)
        self.assertIsNotNone(message, f"nothing on {topic}")
        return json.loads(message[3])

    def assert_location(self, location, second, lat, lon):
        self.assertTrue(home_assistant_accepts(location), location)
        self.assertLessEqual(set(location), OWNTRACKS_FIELDS)
        self.assertLessEqual(OWNTRACKS_FIELDS - {"batt"}, set(location))
        for key in OWNTRACKS_INTEGERS & set(location):
            self.assertIs(type(location[key]), int, key)
        self.assertEqual((location["tst"], location["lat"], location["lon"]), ((T0 // 1000) + second, lat, lon))
        self.assertEqual(location["t"], "p")

    # ------------------------------------------------------------ tests

    def test_a_positions_events_and_locations_after_a_tracker_publishes(self):
        sub = self.subscriber("rovelog/#", "owntracks/#")
        self.publish(LIVE, record(0, 52.5, 13.25, speed=0, angle=359.6, io239=0, io182=12, io113=87),
                     record(10, 52.51, 13.26, speed=48.6, angle=89.5, alt=-3.4, io239=1))

        ids = [self.record_id(LIVE, 0), self.record_id(LIVE, 10)]
        for i, second in enumerate((0, 10)):
            topic, qos, retain, body = sub.next(f"rovelog/{LIVE}/position")
            self.assertEqual((qos, retain), (1, False))  # an existing subscription gets no retain flag
            position = json.loads(body)
            self.assertEqual(position["id"], f"record-{ids[i]}")
            self.assertEqual((position["type"], position["imei"], position["name"]), ("position", LIVE, NAME))
            self.assertEqual(position["ts"], f"2027-01-04T08:00:{second:02d}.000Z")
        self.assertEqual(position["position"]["lat"], 52.51)
        self.assertEqual(position["details"]["239"], 1)

        while True:  # the ignition's event among those of the first records
            message = sub.next(f"rovelog/{LIVE}/event")
            self.assertIsNotNone(message)
            self.assertEqual(message[1:3], (1, False))
            event = json.loads(message[3])
            if event["type"] == "ignition_on":
                break
        stored = sql(self.db, f"SELECT id, record_id FROM events WHERE imei = '{LIVE}' AND type = 'ignition_on'")
        self.assertEqual(len(stored), 1, stored)
        self.assertEqual(stored[0][1], ids[1])
        self.assertEqual((event["id"], event["type"], event["name"]), (f"event-{stored[0][0]}", "ignition_on", NAME))
        self.assertEqual((event["position"]["lat"], event["position"]["lon"]), (52.51, 13.26))

        first = self.body(sub, f"owntracks/rovelog/{LIVE}")
        self.assert_location(first, 0, 52.5, 13.25)
        self.assertEqual(first, {"_type": "location", "lat": 52.5, "lon": 13.25, "tst": T0 // 1000, "vel": 0,
                                 "cog": 0, "alt": 34, "acc": 6, "batt": 87, "tid": "rd", "t": "p"})
        second = self.body(sub, f"owntracks/rovelog/{LIVE}")
        self.assert_location(second, 10, 52.51, 13.26)
        # Without HDOP the fixed 10 m; without a battery level no batt.
        self.assertEqual({k: second[k] for k in ("vel", "cog", "alt", "acc")},
                         {"vel": 49, "cog": 90, "alt": -3, "acc": 10})
        self.assertNotIn("batt", second)

        # A paho tracker gets the same; the retained messages are the newest.
        c = Client("5", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), ("connack", 0))
        self.assertTrue(c.publish(f"teltonika/{LIVE}/data", payload(record(20, 52.52, 13.27, io182=3)), qos=1)
                        .is_published())
        live = self.body(sub, f"owntracks/rovelog/{LIVE}")
        self.assert_location(live, 20, 52.52, 13.27)
        self.assertEqual(live["acc"], 2)  # 0.3 times 5 m, rounded
        got = self.retained(f"rovelog/{LIVE}/position", f"owntracks/rovelog/{LIVE}")
        self.assertEqual(got[f"rovelog/{LIVE}/position"]["id"], f"record-{self.record_id(LIVE, 20)}")
        self.assertEqual(got[f"owntracks/rovelog/{LIVE}"], live)

    def test_b_a_record_without_fix_publishes_no_position(self):
        sub = self.subscriber(f"rovelog/{NO_FIX}/#", f"owntracks/rovelog/{NO_FIX}")
        self.publish(NO_FIX, record(0, 0.0, 0.0), record(5, None, None))
        self.publish(NO_FIX, record(10, 48.1, 11.5, io182=24))
        self.publish(NO_FIX, record(20, 0.0, 0.0))  # newer, without a fix: the fix stays
        self.assertEqual(sql(self.db, f"SELECT COUNT(*) FROM records WHERE imei = '{NO_FIX}'"), [[4]])
        # The first position is the fix: the records before it published none.
        position = self.body(sub, f"rovelog/{NO_FIX}/position")
        self.assertEqual(position["id"], f"record-{self.record_id(NO_FIX, 10)}")
        self.assert_location(self.body(sub, f"owntracks/rovelog/{NO_FIX}"), 10, 48.1, 11.5)
        got = self.retained(f"rovelog/{NO_FIX}/position", f"owntracks/rovelog/{NO_FIX}")
        self.assertEqual(got[f"rovelog/{NO_FIX}/position"]["id"], f"record-{self.record_id(NO_FIX, 10)}")
        self.assertEqual(got[f"owntracks/rovelog/{NO_FIX}"]["tst"], T0 // 1000 + 10)

    def test_c_an_older_buffered_record_does_not_replace_the_retained_position(self):
        sub = self.subscriber(f"rovelog/{BUFFERED}/position", f"owntracks/rovelog/{BUFFERED}")
        self.publish(BUFFERED, record(100, 50.1, 8.6))
        self.publish(BUFFERED, record(50, 50.0, 8.5), record(60, 50.05, 8.55))  # the tracker's buffer, late
        got = self.retained(f"rovelog/{BUFFERED}/position", f"owntracks/rovelog/{BUFFERED}")
        self.assertEqual(got[f"rovelog/{BUFFERED}/position"]["id"], f"record-{self.record_id(BUFFERED, 100)}")
        self.assertEqual(got[f"owntracks/rovelog/{BUFFERED}"]["tst"], T0 // 1000 + 100)
        self.publish(BUFFERED, record(200, 50.2, 8.7))
        # Live: the newest, then the next newer; the buffered ones never.
        for second in (100, 200):
            self.assertEqual(self.body(sub, f"rovelog/{BUFFERED}/position")["id"],
                             f"record-{self.record_id(BUFFERED, second)}")
            self.assertEqual(self.body(sub, f"owntracks/rovelog/{BUFFERED}")["tst"], T0 // 1000 + second)

    def test_d_a_tracker_with_its_own_certificate_cannot_subscribe(self):
        cert, key = device_files(self.certs, WITH_CERT)
        r = subprocess.run(["mosquitto_sub", "-h", "localhost", "-p", str(self.tls_port), "--cafile",
                            os.path.join(self.certs, "ca.crt"), "--cert", cert, "--key", key, "-u", USER, "-P",
                            PASSWORD, "-t", "rovelog/#", "-C", "1", "-W", "5"],
                           capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertIn("All subscription requests were denied", r.stdout + r.stderr)
        own = Client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.certs, cert=cert, key=key))
        self.addCleanup(own.close)
        self.assertEqual(own.connect(self.tls_port), ("connack", 0))
        for refused in (f"rovelog/{WITH_CERT}/position", f"rovelog/{WITH_CERT}/event",
                        f"owntracks/rovelog/{WITH_CERT}", "owntracks/#"):
            self.assertEqual(own.subscribe(refused), ("suback", [SUBACK_FAILURE_311]), refused)
        self.assertEqual(own.subscribe(f"{WITH_CERT}/commands"), ("suback", [1]))
        # The shared device certificate keeps what the login gives.
        shared = Client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.certs))
        self.addCleanup(shared.close)
        self.assertEqual(shared.connect(self.tls_port), ("connack", 0))
        self.assertEqual(shared.subscribe("rovelog/#"), ("suback", [1]))

    def test_e_nobody_publishes_to_the_broker_topics(self):
        sub = self.subscriber("rovelog/#", "owntracks/#")
        forged = payload(record(0, 1.0, 2.0))
        raw = RawClient(self.port)
        self.addCleanup(raw.close)
        self.assertEqual(raw.connect_v5("forger")[0], 0)
        for packet_id, topic in enumerate((f"rovelog/{FORGED}/position", f"owntracks/rovelog/{FORGED}",
                                           f"rovelog/{FORGED}/event"), start=1):
            raw.publish(topic, forged.encode(), qos=1, packet_id=packet_id)
            self.assertEqual(raw.packet(), (mqtt_raw.PUBACK, bytes([0, packet_id, NOT_AUTHORIZED])), topic)
        # MQTT 3.1.1 cannot refuse a publish but by closing the connection.
        c = Client("3.1.1", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), ("connack", 0))
        c.c.publish(f"rovelog/{FORGED}/position", forged, qos=1, retain=True)
        self.assertIsNotNone(c.next_event(("disconnect",)))

        self.assertEqual(sql(self.db, "SELECT COUNT(*) FROM raw_messages WHERE topic LIKE 'rovelog/%' "
                                      "OR topic LIKE 'owntracks/%'"), [[0]])
        self.assertEqual(sql(self.db, f"SELECT COUNT(*) FROM records WHERE imei = '{FORGED}'"), [[0]])
        # The genuine record is the first the subscriber gets of the device,
        # and nothing forged was retained.
        self.publish(FORGED, record(30, 47.0, 9.0))
        self.assertEqual(self.body(sub, f"rovelog/{FORGED}/position")["id"],
                         f"record-{self.record_id(FORGED, 30)}")
        self.assertEqual(self.body(sub, f"owntracks/rovelog/{FORGED}")["lat"], 47.0)
        got = self.retained(f"rovelog/{FORGED}/position", f"owntracks/rovelog/{FORGED}")
        self.assertEqual(got[f"owntracks/rovelog/{FORGED}"]["lat"], 47.0)
        refusals = [p for l in self.svc.lines() if (p := parse_line(l)) and p[1] == "Veröffentlichung nicht erlaubt"]
        self.assertGreaterEqual(len(refusals), 4)

    def test_z_after_a_restart_every_position_is_there_again(self):
        devices = [row[0] for row in sql(self.db, "SELECT DISTINCT imei FROM records ORDER BY imei")]
        self.assertGreaterEqual(len(devices), 4, devices)
        newest = {}
        for imei in devices:
            rows = sql(self.db, f"SELECT id, ts FROM records WHERE imei = '{imei}' AND lat IS NOT NULL "
                                f"AND NOT (lat = 0 AND lon = 0) ORDER BY ts DESC, id DESC LIMIT 1")
            newest[imei] = rows[0]
        self.assertEqual(self.svc.stop(), 0)
        type(self).svc = Service(self.dir)
        line = self.svc.wait_for_line("Positionen erneut veröffentlicht", timeout=START_TIMEOUT)
        self.assertIn(f"anzahl={len(devices)}", line)

        topics = [f"rovelog/{imei}/position" for imei in devices] + [f"owntracks/rovelog/{imei}" for imei in devices]
        got = self.retained(*topics)
        for imei in devices:
            record_id, ts = newest[imei]
            self.assertEqual(got[f"rovelog/{imei}/position"]["id"], f"record-{record_id}", imei)
            self.assertEqual(got[f"owntracks/rovelog/{imei}"]["tst"], ts // 1000, imei)
            self.assertTrue(home_assistant_accepts(got[f"owntracks/rovelog/{imei}"]))
        # IO values came along: the HDOP (also of a fix older than the
        # device's newest record) and the device name.
        self.assertEqual(got[f"owntracks/rovelog/{LIVE}"]["acc"], 2)
        self.assertEqual(got[f"owntracks/rovelog/{NO_FIX}"]["acc"], 12)
        self.assertEqual(got[f"owntracks/rovelog/{LIVE}"]["tid"], "rd")
        self.assertEqual(got[f"rovelog/{LIVE}/position"]["name"], NAME)

        # The newest times are known again: a late buffered record stays behind.
        self.publish(BUFFERED, record(150, 51.0, 9.9))
        got = self.retained(f"rovelog/{BUFFERED}/position", f"owntracks/rovelog/{BUFFERED}")
        self.assertEqual(got[f"owntracks/rovelog/{BUFFERED}"]["tst"], T0 // 1000 + 200)



class SeveralServersOnPostgres(pg_support.PgServerTestCase):
    """Two `serve` on one PostgreSQL database: each publishes on its own
    broker, and one that starts finds the positions the other stored."""

    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    def start(self, name):
        directory = tempfile.mkdtemp(prefix=f"broker_notify_pg_{name}.")
        self.addCleanup(shutil.rmtree, directory, True)
        port = free_port()
        write_config(directory, config(plain_port=port, database=self.uri, notify={"mqtt": True, "owntracks": True}))
        svc = Service(directory)
        self.addCleanup(svc.kill)
        svc.wait_for_line("Positionen erneut veröffentlicht")
        return svc, port

    def test_each_server_publishes_on_its_own_broker(self):
        self.uri = self.pg.fresh_database()
        first, first_port = self.start("a")
        c = Client("5", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(first_port), ("connack", 0))
        # A fix with its HDOP, then newer records without one.
        for records in ([record(0, 53.55, 9.99, io182=16, io113=55)], [record(10, 0.0, 0.0)],
                        [record(20, None, None)]):
            self.assertTrue(c.publish(f"{LIVE}/data", payload(*records), qos=1).is_published())
        here = retained(self, first_port, f"owntracks/rovelog/{LIVE}")[f"owntracks/rovelog/{LIVE}"]
        self.assertTrue(home_assistant_accepts(here), here)
        self.assertEqual((here["tst"], here["acc"], here["batt"]), (T0 // 1000, 8, 55))

        second, second_port = self.start("b")
        self.assertIn("anzahl=1", second.wait_for_line("Positionen erneut veröffentlicht"))
        there = retained(self, second_port, f"owntracks/rovelog/{LIVE}", f"rovelog/{LIVE}/position")
        self.assertEqual(there[f"owntracks/rovelog/{LIVE}"], here)
        self.assertEqual(there[f"rovelog/{LIVE}/position"]["details"]["182"], 16)
        self.assertEqual(second.stop(), 0)
        self.assertEqual(first.stop(), 0)


if __name__ == "__main__":
    unittest.main()
