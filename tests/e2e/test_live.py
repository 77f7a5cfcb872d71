"""The viewer's live stream (/live) of a running `rovelog serve`, with curl as
the viewer and paho as the tracker: an event comes for each stored record,
never before its transaction has committed; a viewer coming back with
Last-Event-ID gets what it missed with no gap and none twice; a reader that
stops reading is disconnected while publishes go on being acknowledged and
stored; viewers past web.liveViewers get 503; stored events go out as
`event` and are not replayed; the same on PostgreSQL, a stop with streams
open, and the stream over HTTPS."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import pg_support
from live_support import LiveReader, metric
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, Service, config,
                           free_port, gencerts, record_payload, sql, wait_until, write_config)

LIVE_VIEWERS = 2
OPENING = [": rovelog live"]


def http_get(port, target, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    try:
        conn.request("GET", target, headers=headers or {})
        res = conn.getresponse()
        return res.status, dict((k.lower(), v) for k, v in res.getheaders()), res.read()
    finally:
        conn.close()


class LiveCases:
    """The cases both stores run; a subclass provides web_port, plain_port,
    record_ids(imei) and record_readable(id)."""

    def setUp(self):
        self.readers = []
        self.tracker = Client(user=USER, password=PASSWORD, max_inflight=20)
        self.assertEqual(self.tracker.connect(self.plain_port), ("connack", 0))
        self.addCleanup(self.tracker.close)
        self.addCleanup(self.close_readers)

    def close_readers(self):
        for r in self.readers:
            r.close()
        if getattr(self, "stopped", False):
            return
        # The next case finds every place free again.
        self.assertTrue(wait_until(lambda: metric(self.web_port, "rovelog_live_viewers") == 0, CLIENT_TIMEOUT))

    def reader(self, *args, **kwargs):
        r = LiveReader(self.web_port, *args, **kwargs)
        self.readers.append(r)
        return r

    def publish(self, imei, count, start_ts):
        """`count` records of `imei`, one publish each, every one acknowledged (QoS 1)."""
        infos = [self.tracker.c.publish(f"{imei}/data", record_payload(start_ts + i * 1000, **{"239": 1, "66": 12600}),
                                        qos=1) for i in range(count)]
        self.assertTrue(wait_until(lambda: all(i.is_published() for i in infos), CLIENT_TIMEOUT), "not all acknowledged")

    def test_an_event_comes_for_each_stored_record_only_once_it_is_readable(self):
        imei = "356307042441013"
        readable = []
        viewer = self.reader(f"/live?imei={imei}",
                             on_event=lambda e: e.type == "record"
                             and readable.append((e.id, self.record_readable(e.id))))
        self.assertEqual(viewer.wait_open(), 200)
        self.assertEqual(viewer.headers["content-type"], "text/event-stream")
        self.assertEqual(viewer.headers["cache-control"], "no-store")
        self.assertEqual(viewer.comments, OPENING)
        self.assertEqual(viewer.records, [])

        for n in range(3):
            info = self.tracker.publish(f"{imei}/data", record_payload(1714557600000 + n * 1000, **{"239": 1, "66": 12600}))
            self.assertTrue(info.is_published(), "PUBACK")
            self.assertTrue(viewer.wait(lambda r: len(r.records) == n + 1), f"no event after publish {n}")
        self.assertEqual(viewer.failures, [])
        ids = self.record_ids(imei)
        self.assertEqual(viewer.ids(), ids[-3:])
        self.assertEqual(readable, [(i, True) for i in ids[-3:]], "each record was readable when its event came")
        self.assertEqual(viewer.retry, 3000)
        event = json.loads(viewer.records[-1].data)
        self.assertEqual({k: event[k] for k in ("id", "imei", "ts", "lat", "lon", "speed", "ignition", "voltage")},
                         {"id": ids[-1], "imei": imei, "ts": 1714557602000, "lat": 52.52, "lon": 13.405, "speed": 40,
                          "ignition": True, "voltage": 12.6})
        self.assertEqual(event["state"], "fährt")

    def test_a_returning_viewer_gets_what_it_missed_with_no_gap_and_none_twice(self):
        imei, other = "490154203237518", "353020081563008"
        self.publish(imei, 6, 1714560000000)
        self.publish(other, 2, 1714560000000)
        before = self.record_ids(None)
        middle = before[-6]  # the third record of `imei`
        for target, last_event_id, device in ((f"/live", middle, None),
                                              (f"/live?lastEventId={middle}", None, None),
                                              (f"/live?imei={imei}&lastEventId={middle}", None, imei)):
            with self.subTest(target=target, header=last_event_id):
                viewer = self.reader(target, last_event_id=last_event_id)
                self.assertEqual(viewer.wait_open(), 200)
                self.publish(imei, 3, 1714561000000)
                self.publish(other, 1, 1714561000000)
                after = self.record_ids(device)
                expected = [i for i in after if i > middle]
                self.assertTrue(viewer.wait(lambda r: r.ids()[-1:] == expected[-1:]), viewer.ids())
                self.assertEqual(viewer.ids(), expected)
                self.assertEqual({e.type for e in viewer.records}, {"record"})
                viewer.close()

    def test_more_missed_than_the_replay_takes_is_one_reload(self):
        imei = "861230043907626"
        self.publish(imei, 1, 1714570000000)
        first = self.record_ids(None)[-1]
        # Of 1001 records after `first` the viewer gets only the reload.
        self.publish(imei, 1001, 1714570001000)
        latest = self.record_ids(None)[-1]
        viewer = self.reader("/live", last_event_id=first)
        self.assertEqual(viewer.wait_open(), 200)
        self.assertTrue(viewer.wait(lambda r: r.records))
        self.assertEqual([(e.id, e.type, e.data) for e in viewer.records], [(latest, "reload", "{}")])
        self.publish(imei, 1, 1714580000000)
        self.assertTrue(viewer.wait(lambda r: len(r.records) == 2))
        self.assertEqual(viewer.records[1].id, self.record_ids(None)[-1])
        # One fewer is sent as it is.
        again = self.reader("/live", last_event_id=self.record_ids(None)[-1001])
        self.assertTrue(again.wait(lambda r: len(r.records) == 1000), len(again.records))
        self.assertEqual(again.ids(), self.record_ids(None)[-1000:])

    def test_viewers_past_the_bound_get_503(self):
        for _ in range(LIVE_VIEWERS):
            self.assertEqual(self.reader("/live").wait_open(), 200)
        refused_before = metric(self.web_port, "rovelog_live_viewers_refused_total")
        status, headers, body = http_get(self.web_port, "/live")
        self.assertEqual(status, 503)
        self.assertEqual(headers["retry-after"], "5")
        self.assertEqual(body.decode("utf-8"), "Zu viele Live-Verbindungen, bitte in einigen Sekunden erneut versuchen\n")
        self.assertEqual(metric(self.web_port, "rovelog_live_viewers_refused_total"), refused_before + 1)
        # A viewer that leaves gives its place back at once.
        self.readers.pop().close()
        self.assertTrue(wait_until(lambda: metric(self.web_port, "rovelog_live_viewers") == LIVE_VIEWERS - 1,
                                   CLIENT_TIMEOUT))
        self.assertEqual(self.reader("/live").wait_open(), 200)


class LiveOnSQLite(LiveCases, OneServicePerClass, unittest.TestCase):
    DIR_PREFIX = "serve_e2e_live."

    @classmethod
    def configure(cls):
        cls.plain_port, cls.web_port = free_port(), free_port()
        return config(plain_port=cls.plain_port, web_port=cls.web_port, web={"liveViewers": LIVE_VIEWERS})

    def record_ids(self, imei):
        where = f" WHERE imei = '{imei}'" if imei else ""
        return [row[0] for row in sql(self.db, f"SELECT id FROM records{where} ORDER BY id")]

    def record_readable(self, record_id):
        """Whether the sqlite3 shell and the viewer's record route both find the record."""
        in_shell = sql(self.db, f"SELECT count(*) FROM records WHERE id = {int(record_id)}") == [[1]]
        status, _, body = http_get(self.web_port, f"/karte/record/{record_id}")
        return in_shell and status == 200 and json.loads(body)["id"] == record_id

    def test_a_stored_event_goes_out_as_event_and_is_not_replayed(self):
        """Ignition off, then on: the event `event` comes beside the records,
        without an id line, with its label, details and text; a viewer coming
        back by Last-Event-ID gets the records again, not the event."""
        imei = "356307042441099"
        viewer = self.reader(f"/live?imei={imei}")
        self.assertEqual(viewer.wait_open(), 200)
        for n, ignition in enumerate((0, 1)):
            info = self.tracker.publish(f"{imei}/data", record_payload(1714570000000 + n * 1000, **{"239": ignition}))
            self.assertTrue(info.is_published(), "PUBACK")
        def ignition_on(r):
            return [e for e in r.events if e.type == "event" and json.loads(e.data)["type"] == "ignition_on"]
        self.assertTrue(viewer.wait(lambda r: ignition_on(r) and len(r.records) == 2), viewer.events)
        events = ignition_on(viewer)
        self.assertEqual(len(events), 1, viewer.events)
        self.assertEqual(events[0].id, 0, "no id line")
        data = json.loads(events[0].data)
        stored = sql(self.db, f"SELECT id, ts FROM events WHERE imei = '{imei}' AND type = 'ignition_on'")
        self.assertEqual(len(stored), 1)
        self.assertEqual(data, {"id": stored[0][0], "imei": imei, "name": "", "ts": 1714570001000,
                                "type": "ignition_on", "label": "Zündung an", "details": {}, "text": ""})
        # Each stored event of the device came, once.
        all_stored = [row[0] for row in sql(self.db, f"SELECT id FROM events WHERE imei = '{imei}' ORDER BY id")]
        self.assertEqual([json.loads(e.data)["id"] for e in viewer.events if e.type == "event"], all_stored)

        first = self.record_ids(imei)[0]
        again = self.reader(f"/live?imei={imei}", last_event_id=first)
        self.assertEqual(again.wait_open(), 200)
        self.assertTrue(again.wait(lambda r: len(r.events) >= 1))
        info = self.tracker.publish(f"{imei}/data", record_payload(1714570002000, **{"239": 1}))
        self.assertTrue(info.is_published(), "PUBACK")
        self.assertTrue(again.wait(lambda r: len(r.events) >= 2))
        # The record replayed and the new one; no event (this one causes none).
        self.assertEqual([(e.type, e.id) for e in again.events], [("record", i) for i in self.record_ids(imei)[1:]])

    def test_no_event_while_the_commit_waits(self):
        """The event of a record whose transaction waits for a lock another
        process holds comes only after that transaction could commit."""
        viewer = self.reader("/live")
        self.assertEqual(viewer.wait_open(), 200)
        lock = subprocess.Popen(["sqlite3", self.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            lock.stdin.write("BEGIN IMMEDIATE;\nSELECT 'gesperrt';\n")
            lock.stdin.flush()
            self.assertEqual(lock.stdout.readline().strip(), "gesperrt")
            info = self.tracker.c.publish("356307042441013/data", record_payload(1714590000000), qos=1)
            # Within the store's busy timeout the write just waits: no event, no acknowledgement.
            self.assertFalse(viewer.wait(lambda r: r.events, 1.5), viewer.events)
            self.assertFalse(info.is_published())
            lock.stdin.write("COMMIT;\n")
            lock.stdin.flush()
        finally:
            lock.stdin.close()
            lock.wait(timeout=CLIENT_TIMEOUT)
        self.assertTrue(wait_until(info.is_published, CLIENT_TIMEOUT))
        self.assertTrue(viewer.wait(lambda r: r.records))
        self.assertEqual(viewer.ids(), self.record_ids(None)[-1:])

    def test_a_reader_that_stops_reading_is_disconnected_while_ingestion_goes_on(self):
        overrun_before = metric(self.web_port, "rovelog_live_viewers_overrun_total")
        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", self.web_port))
        stuck.sendall(b"GET /live HTTP/1.1\r\nHost: x\r\n\r\n")
        self.addCleanup(stuck.close)
        reading = self.reader("/live")
        self.assertEqual(reading.wait_open(), 200)
        self.assertTrue(wait_until(lambda: metric(self.web_port, "rovelog_live_viewers") == 2, CLIENT_TIMEOUT))

        imei = "352099001761481"
        stored_before = len(self.record_ids(imei))
        # Far more than the 64 KiB a viewer may fall behind and both sockets' buffers.
        count = 2000
        for start in range(0, count, 200):
            self.publish(imei, 200, 1714600000000 + start * 1000)
        self.assertEqual(len(self.record_ids(imei)) - stored_before, count, "every publish stored")
        self.assertTrue(wait_until(lambda: metric(self.web_port, "rovelog_live_viewers") == 1, CLIENT_TIMEOUT),
                        "the stuck reader is still connected")
        self.assertEqual(metric(self.web_port, "rovelog_live_viewers_overrun_total"), overrun_before + 1)
        # The reading viewer got every one of them.
        ids = self.record_ids(imei)[-count:]
        self.assertTrue(reading.wait(lambda r: r.ids()[-1:] == ids[-1:]))
        self.assertEqual(reading.ids(), ids)
        # The server has closed the stuck one: what it still holds ends.
        stuck.settimeout(CLIENT_TIMEOUT)
        while stuck.recv(65536):
            pass


class LiveOverHTTPS(OneServicePerClass, unittest.TestCase):
    """web.tls: the stream over TLS, where the server reads (to notice the
    viewer leaving) while it writes."""

    DIR_PREFIX = "serve_e2e_live_tls."

    @classmethod
    def configure(cls):
        cls.plain_port, cls.web_port = free_port(), free_port()
        return config(plain_port=cls.plain_port, web_port=cls.web_port, web={"tls": True})

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)

    def test_events_over_https_and_a_viewer_leaving(self):
        tracker = Client(user=USER, password=PASSWORD)
        self.assertEqual(tracker.connect(self.plain_port), ("connack", 0))
        self.addCleanup(tracker.close)
        options = dict(extra=["--cacert", os.path.join(self.dir, "certs", "ca.crt")],
                       base=f"https://localhost:{self.web_port}")
        viewers = [LiveReader(self.web_port, **options) for _ in range(2)]
        for v in viewers:
            self.addCleanup(v.close)
            self.assertEqual(v.wait_open(), 200)
            self.assertEqual(v.headers["strict-transport-security"], "max-age=31536000")
        self.assertTrue(tracker.publish("356307042441013/data", record_payload(1714557600000)).is_published())
        ids = [row[0] for row in sql(self.db, "SELECT id FROM records ORDER BY id")]
        for v in viewers:
            self.assertTrue(v.wait(lambda r: r.ids() == ids), v.ids())
        viewers[0].close()
        # Its place is free at once; the other stream goes on.
        self.assertTrue(wait_until(lambda: metric_over_https(self) == 1, CLIENT_TIMEOUT))
        self.assertTrue(tracker.publish("356307042441013/data", record_payload(1714557601000)).is_published())
        self.assertTrue(viewers[1].wait(lambda r: len(r.records) == 2))


def metric_over_https(case):
    r = subprocess.run(["curl", "-s", "--cacert", os.path.join(case.dir, "certs", "ca.crt"),
                        f"https://localhost:{case.web_port}/metrics"], capture_output=True, text=True,
                       timeout=CLIENT_TIMEOUT)
    for line in r.stdout.splitlines():
        if line.startswith("rovelog_live_viewers "):
            return float(line.split()[1])
    return None


class LiveOnPostgres(LiveCases, pg_support.PgServerTestCase):
    """The same cases with the database on PostgreSQL; at the end a stop
    with streams open."""

    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = tempfile.mkdtemp(prefix="pg_e2e_live.")
        cls.database = cls.pg.fresh_database()
        cls.plain_port, cls.web_port = free_port(), free_port()
        write_config(cls.dir, config(plain_port=cls.plain_port, web_port=cls.web_port, database=cls.database,
                                     web={"liveViewers": LIVE_VIEWERS}))
        cls.svc = Service(cls.dir)
        try:
            cls.svc.wait_running()
        except BaseException:
            cls.svc.kill()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.kill()
        shutil.rmtree(cls.dir, ignore_errors=True)
        super().tearDownClass()

    def record_ids(self, imei):
        where = f" WHERE imei = '{imei}'" if imei else ""
        return [int(v) for v in self.pg.psql(self.database.rsplit("/", 1)[1],
                                             f"SELECT id FROM records{where} ORDER BY id").split()]

    def record_readable(self, record_id):
        """Whether psql and the viewer's record route both find the record."""
        name = self.database.rsplit("/", 1)[1]
        in_psql = self.pg.psql(name, f"SELECT count(*) FROM records WHERE id = {int(record_id)}").strip() == "1"
        status, _, body = http_get(self.web_port, f"/karte/record/{record_id}")
        return in_psql and status == 200 and json.loads(body)["id"] == record_id

    def test_z_stop_ends_the_open_streams(self):
        viewers = [self.reader("/live") for _ in range(LIVE_VIEWERS)]
        for v in viewers:
            self.assertEqual(v.wait_open(), 200)
        self.assertEqual(self.svc.stop(), 0, self.svc.stderr())
        for v in viewers:
            self.assertTrue(v.wait(lambda r: r.ended), "the stream stays open after the stop")
        self.stopped = True


if __name__ == "__main__":
    unittest.main()
