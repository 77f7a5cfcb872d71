"""Deliveries through `rovelog serve` to real peers: a webhook receiver
(http.server) that checks every signature as a receiver would, an HTTPS one
with a certificate of a CA made by openssl, and an SMTP server (aiosmtpd).
A drive's records and events arrive signed and in the order they were
stored, and its ignition as a German mail; a receiver that is down for 30 s
while records come in gets them all afterwards, in order; one that answers
500 gets the same delivery again; deliveries waiting when serve is killed
arrive after the restart, and those of a target no longer configured are
dropped; a target whose certificate is not verified gets nothing; settings
that cannot work stop the start; one past notify.retryHours is dropped with an
ERROR; /metrics and the log never show a secret.
And on PostgreSQL, two servers on one database deliver each record once."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import notify_peers
import pg_support
from notify_peers import MailServer, WebhookReceiver, signature_ok, wait_for
from serve_support import (BIN, PASSWORD, USER, Client, OneServicePerClass, Service, config, free_port, parse_line,
                           run_serve, sql, sql_exec, write_config)
from test_events import DRIVE, DRIVE_EVENTS, SETTINGS, json_payload, zone_file

SECRET = "hook-Geheimnis-7"
WAIT = 120  # seconds: an upper bound for what normally takes far less
# The back-off's first step for these tests (10 s in service).
TEST_ENV = {"ROVELOG_NOTIFY_FIRST_RETRY_MS": "200", "TZ": "UTC0"}


def with_test_env(start):
    saved = {k: os.environ.get(k) for k in TEST_ENV}
    os.environ.update(TEST_ENV)
    try:
        return start()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def publish(port, imei, payloads):
    c = Client("3.1.1", user=USER, password=PASSWORD)
    try:
        if c.connect(port) != ("connack", 0):
            raise AssertionError("no connack")
        for payload in payloads:
            if not c.publish(f"{imei}/data", payload, qos=1).is_published():
                raise AssertionError("not published")
    finally:
        c.close()


def position(second, lat=52.52, lon=13.405):
    return json_payload([(second, lat, lon, 40, {})])


def of_imei(received, imei):
    return [json.loads(b) for _, _, b in received if json.loads(b)["imei"] == imei]


def count_lines(svc, msg):
    return sum(1 for l in svc.lines() if (p := parse_line(l)) and p[1] == msg)


FAILING = "Benachrichtigungsziel nicht erreichbar, Zustellungen warten"
BACK = "Benachrichtigungsziel wieder erreichbar"


class WebhooksAndMail(OneServicePerClass, unittest.TestCase):
    """One serve with two webhooks (every event and record; the ignition
    only) and mail for the ignition, on one receiver and one SMTP server."""

    @classmethod
    def configure(cls):
        cls.port, cls.web, cls.hook_port, cls.smtp_port = (free_port() for _ in range(4))
        cls.receiver = WebhookReceiver(cls.hook_port)
        cls.receiver.start()
        cls.mail = MailServer(cls.smtp_port)
        cls.mail.start()
        return config(plain_port=cls.port, web_port=cls.web, events=SETTINGS,
                      web={"enabled": True, "port": cls.web, "listen": "127.0.0.1",
                           "publicURL": "https://tracker.example:8080/"},
                      notify={"webhooks": [
                          {"url": f"http://hookuser:hookpass@127.0.0.1:{cls.hook_port}/hook?token=tok123",
                           "secret": SECRET, "positions": True},
                          {"url": f"http://127.0.0.1:{cls.hook_port}/zuendung", "secret": "zweites",
                           "events": ["ignition_on", "ignition_off"]}],
                          "email": {"smtp": f"smtp://127.0.0.1:{cls.smtp_port}", "from": "rovelog@tracker.example",
                                    "to": ["leitstelle@example.com", "chef@example.com"],
                                    "events": ["ignition_on"]}})

    @classmethod
    def prepare(cls):
        with open(os.path.join(cls.dir, "zonen.geojson"), "w", encoding="utf-8") as f:
            f.write(zone_file())

    @classmethod
    def setUpClass(cls):
        with_test_env(super().setUpClass)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.receiver.stop()
            cls.mail.stop()

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web}/metrics", timeout=30) as r:
            return r.read().decode("utf-8")

    def metric(self, name, target):
        m = re.search(rf'^rovelog_{name}\{{kind="[a-z]+",target="{re.escape(target)}"\}} (\S+)$', self.metrics(),
                      re.M)
        return float(m.group(1)) if m else None

    def stored_order(self, imei):
        """The subject ids of a device as stored: each record, then the events its transaction wrote."""
        records = [r[0] for r in sql(self.db, f"SELECT id FROM records WHERE imei = '{imei}' ORDER BY id")]
        events = sql(self.db, f"SELECT id, record_id FROM events WHERE imei = '{imei}' ORDER BY id")
        expected = []
        for r in records:
            expected.append(f"record-{r}")
            expected += [f"event-{e[0]}" for e in events if e[1] == r]
        return expected

    def hook_label(self):
        return f"127.0.0.1:{self.hook_port}/hook"

    def test_a_a_drive_arrives_signed_in_order_and_its_ignition_by_mail(self):
        imei = "356307042441013"
        sql_exec(self.db, f"INSERT INTO device_names (imei, name) VALUES ('{imei}', 'Transporter „Süd“')")
        publish(self.port, imei, [json_payload(DRIVE[:3]), json_payload(DRIVE[3:8]), json_payload(DRIVE[8:])])
        records = [r[0] for r in sql(self.db, f"SELECT id FROM records WHERE imei = '{imei}' ORDER BY id")]
        self.assertEqual(len(records), len(DRIVE))
        events = sql(self.db, f"SELECT id, record_id, type FROM events WHERE imei = '{imei}' ORDER BY id")
        self.assertEqual([e[2] for e in events], [e[1] for e in DRIVE_EVENTS])
        expected = self.stored_order(imei)
        self.assertTrue(wait_for(lambda: len(of_imei(self.receiver.received("/hook?token=tok123"), imei))
                                 >= len(expected), WAIT), self.receiver.all())
        got = self.receiver.received("/hook?token=tok123")
        self.assertEqual([b["id"] for b in of_imei(got, imei)], expected)
        for path, headers, body in got:
            self.assertTrue(signature_ok(SECRET, body, headers.get("X-Rovelog-Signature")), headers)
            self.assertEqual(headers.get("Content-Type"), "application/json")
            # The URL's user and password as Basic authentication, nowhere else.
            self.assertEqual(headers.get("Authorization"), "Basic " + base64.b64encode(b"hookuser:hookpass").decode())
        bodies = {b["id"]: b for b in of_imei(got, imei)}
        first = bodies[f"record-{records[0]}"]
        self.assertEqual(first["type"], "position")
        self.assertEqual(first["name"], "Transporter „Süd“")
        self.assertEqual(first["ts"], "2024-05-01T10:00:00.000Z")
        self.assertEqual((first["position"]["lat"], first["position"]["lon"]), (52.5, 13.4))
        self.assertEqual(first["details"], {"239": 0, "66": 12600})
        geofence = bodies[f"event-{events[2][0]}"]
        self.assertEqual((geofence["type"], geofence["details"]), ("geofence_exit", {"zone": "Depot"}))
        self.assertEqual(geofence["position"]["lat"], 52.51)

        # The second target takes the ignition only, with its own secret.
        self.assertTrue(wait_for(lambda: len(of_imei(self.receiver.received("/zuendung"), imei)) >= 2, WAIT))
        ignition = self.receiver.received("/zuendung")
        self.assertEqual([b["type"] for b in of_imei(ignition, imei)], ["ignition_on", "ignition_off"])
        for _, headers, body in ignition:
            self.assertTrue(signature_ok("zweites", body, headers.get("X-Rovelog-Signature")))

        # One mail, for the ignition, in German with its headers decoded by the email package.
        self.assertTrue(wait_for(lambda: len(self.mail.taken()) >= 1, WAIT))
        time.sleep(1)  # a second mail would come at once
        mails = self.mail.taken()
        self.assertEqual(len(mails), 1)
        msg = mails[0]
        self.assertEqual(str(msg["Subject"]), "Zündung an – Transporter „Süd“ – 2024-05-01 10:03:20")
        self.assertEqual(msg["From"], "rovelog@tracker.example")
        self.assertEqual(msg["To"], "leitstelle@example.com, chef@example.com")
        self.assertEqual(msg["MIME-Version"], "1.0")
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertEqual(msg.get_content_charset(), "utf-8")
        self.assertEqual(msg["Message-ID"], f"<rovelog.event-{events[0][0]}@tracker.example>")
        self.assertIsNotNone(msg["Date"].datetime)
        self.assertEqual(self.mail.envelopes[0],
                         ("rovelog@tracker.example", ["leitstelle@example.com", "chef@example.com"]))
        self.assertEqual(msg.get_content().splitlines(), [
            "Ereignis: Zündung an",
            f"Gerät: Transporter „Süd“ (IMEI {imei})",
            "Zeit: 2024-05-01 10:03:20 (Ortszeit)",
            "Position: 52.500000, 13.400000",
            f"Karte: https://tracker.example:8080/karte?imei={imei}"
            "&from=2024-05-01T09:33:20.000Z&to=2024-05-01T10:33:20.000Z",
        ])

    def test_b_a_receiver_down_for_30_s_gets_everything_afterwards_in_order(self):
        imei = "490154203237518"
        failing, back = count_lines(self.svc, FAILING), count_lines(self.svc, BACK)
        self.receiver.stop()
        try:
            started = time.monotonic()
            for i in range(30):
                publish(self.port, imei, [position(1000 + i)])
                time.sleep(max(0.0, started + i + 1 - time.monotonic()))
            self.assertGreater(self.metric("notify_queued", self.hook_label()), 0)
            self.assertGreater(self.metric("notify_oldest_waiting_seconds", self.hook_label()), 10)
        finally:
            self.receiver.start()
        expected = self.stored_order(imei)
        self.assertGreaterEqual(len(expected), 30)
        self.assertTrue(wait_for(lambda: len(of_imei(self.receiver.received("/hook?token=tok123"), imei))
                                 >= len(expected), WAIT))
        ids = [b["id"] for b in of_imei(self.receiver.received("/hook?token=tok123"), imei)]
        self.assertEqual(ids, expected)  # each once, in order: nothing reached the receiver while it was down
        self.assertTrue(wait_for(lambda: count_lines(self.svc, BACK) == back + 1, WAIT))
        # One line as it began to fail and one as it delivered again, not one per retry.
        self.assertEqual(count_lines(self.svc, FAILING), failing + 1)
        self.assertEqual(count_lines(self.svc, BACK), back + 1)
        self.assertGreater(self.metric("notify_failed_total", self.hook_label()), 1)
        self.assertTrue(wait_for(lambda: self.metric("notify_queued", self.hook_label()) == 0, WAIT))

    def test_c_a_receiver_answering_500_gets_the_same_delivery_again(self):
        imei = "860000000000007"
        self.receiver.answers = [500, 503]
        publish(self.port, imei, [position(5000)])
        self.assertTrue(wait_for(lambda: len(of_imei(self.receiver.received(), imei)) == 1, WAIT))
        tries = [(s, json.loads(b)) for p, _, b, s in self.receiver.all() if json.loads(b)["imei"] == imei]
        self.assertEqual([s for s, _ in tries], [500, 503, 200])
        self.assertEqual(len({json.dumps(b, sort_keys=True) for _, b in tries}), 1)  # the same id and body

    def test_d_metrics_and_log_name_targets_but_no_secret(self):
        text = self.metrics()
        for family in ("notify_queued", "notify_oldest_waiting_seconds", "notify_delivered_total",
                       "notify_failed_total", "notify_dropped_total"):
            self.assertIn(f'rovelog_{family}{{kind="webhook",target="{self.hook_label()}"}}', text)
            self.assertIn(f'rovelog_{family}{{kind="webhook",target="127.0.0.1:{self.hook_port}/zuendung"}}', text)
            self.assertIn(f'rovelog_{family}{{kind="email",target="127.0.0.1:{self.smtp_port}"}}', text)
        if shutil.which("promtool"):
            r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                               timeout=60)
            self.assertNotIn("error", r.stdout + r.stderr)
        log = self.svc.stderr()
        for secret in (SECRET, "zweites", "hookpass", "tok123"):
            self.assertNotIn(secret, text)
            self.assertNotIn(secret, log)


class WebhooksAndMailInGroups(WebhooksAndMail):
    """The same with store.groupCommit: the deliveries are written in the
    group's transaction and go out once it has committed."""

    @classmethod
    def configure(cls):
        cfg = super().configure()
        cfg["store"] = {"groupCommit": True}
        return cfg


class HTTPSWebhooks(OneServicePerClass, unittest.TestCase):
    """A receiver with a certificate of a CA the test makes: delivered where
    the CA file is configured, refused (and retried) where it is not."""

    @classmethod
    def configure(cls):
        cls.port, cls.web, cls.hook_port = (free_port() for _ in range(3))
        ca, cert, key = notify_peers.make_ca_and_server_cert(cls.dir)
        cls.receiver = WebhookReceiver(cls.hook_port, context=notify_peers.server_context(cert, key))
        cls.receiver.start()
        base = f"https://127.0.0.1:{cls.hook_port}"
        return config(plain_port=cls.port, web_port=cls.web,
                      notify={"webhooks": [{"url": base + "/mit-ca", "secret": SECRET, "positions": True, "ca": ca},
                                           {"url": base + "/ohne-ca", "secret": SECRET, "positions": True}]})

    @classmethod
    def setUpClass(cls):
        with_test_env(super().setUpClass)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.receiver.stop()

    def test_verified_against_the_ca_file_or_refused(self):
        imei = "356307042441013"
        publish(self.port, imei, [position(1000)])
        self.assertTrue(wait_for(lambda: len(self.receiver.received("/mit-ca")) == 1, WAIT))
        _, headers, body = self.receiver.received("/mit-ca")[0]
        self.assertTrue(signature_ok(SECRET, body, headers["X-Rovelog-Signature"]))
        self.svc.wait_for_line(FAILING, timeout=WAIT)
        line = next(l for l in self.svc.lines() if (p := parse_line(l)) and p[1] == FAILING)
        self.assertIn(f"127.0.0.1:{self.hook_port}/ohne-ca", line)
        self.assertRegex(line, r"(?i)certificate|SSL")

        def failed():
            with urllib.request.urlopen(f"http://127.0.0.1:{self.web}/metrics", timeout=30) as r:
                m = re.search(rf'notify_failed_total{{kind="webhook",target="127.0.0.1:{self.hook_port}/ohne-ca"}} '
                              r'(\d+)', r.read().decode())
            return int(m.group(1)) if m else 0
        self.assertTrue(wait_for(lambda: failed() >= 3, WAIT))  # retried
        self.assertEqual(self.receiver.received("/ohne-ca"), [])


class RestartsAndSettings(unittest.TestCase):
    """serve killed with deliveries waiting, restarted with the target and
    then without it; settings that stop the start."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="notify_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "rovelog.db")

    def start(self, cfg):
        write_config(self.dir, cfg)
        svc = with_test_env(lambda: Service(self.dir))
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc

    def waiting(self):
        return sql(self.db, "SELECT count(*) FROM outbox")[0][0]

    def stored(self, after=0):
        """Every subject id stored after record `after`: each record, then its events."""
        records = [r[0] for r in sql(self.db, f"SELECT id FROM records WHERE id > {after} ORDER BY id")]
        events = sql(self.db, f"SELECT id, record_id FROM events WHERE record_id > {after} ORDER BY id")
        out = []
        for r in records:
            out += [f"record-{r}"] + [f"event-{e[0]}" for e in events if e[1] == r]
        return out

    def test_waiting_deliveries_survive_a_kill_and_go_with_their_target(self):
        port, hook_port = free_port(), free_port()
        receiver = WebhookReceiver(hook_port)  # down for now
        self.addCleanup(receiver.stop)
        hook = {"url": f"http://127.0.0.1:{hook_port}/hook", "secret": SECRET, "positions": True}
        svc = self.start(config(plain_port=port, notify={"webhooks": [hook]}))
        imei = "356307042441013"
        publish(port, imei, [position(1000 + i) for i in range(5)])
        expected = self.stored()
        self.assertGreaterEqual(len(expected), 5)
        self.assertEqual(self.waiting(), len(expected))
        svc.kill()  # SIGKILL

        receiver.start()
        svc = self.start(config(plain_port=port, notify={"webhooks": [hook]}))
        self.assertTrue(wait_for(lambda: len(receiver.received()) >= len(expected), WAIT))
        self.assertEqual([b["id"] for b in notify_peers.bodies(receiver.received())], expected)
        self.assertTrue(wait_for(lambda: self.waiting() == 0, WAIT))

        # What retention deleted before it went out is dropped, each with a line.
        receiver.stop()
        self.assertEqual(svc.stop(), 0)
        last = sql(self.db, "SELECT max(id) FROM records")[0][0]
        svc = self.start(config(plain_port=port, notify={"webhooks": [hook]}))
        publish(port, imei, [position(1500), position(1501)])
        gone = len(self.stored(after=last))
        self.assertEqual(self.waiting(), gone)
        self.assertEqual(svc.stop(), 0)
        sql_exec(self.db, f"DELETE FROM events WHERE record_id > {last}; DELETE FROM records WHERE id > {last}")
        receiver.start()
        svc = self.start(config(plain_port=port, notify={"webhooks": [hook]}))
        svc.wait_for_line("Zustellung verworfen: ihr Ereignis oder Datensatz ist nicht mehr gespeichert", count=gone)
        self.assertTrue(wait_for(lambda: self.waiting() == 0, WAIT))
        self.assertEqual(len(receiver.received()), len(expected))

        # Deliveries of a target no longer configured are dropped at the start, with their number.
        receiver.stop()
        last = sql(self.db, "SELECT max(id) FROM records")[0][0]
        publish(port, imei, [position(2000 + i) for i in range(3)])
        later = len(self.stored(after=last))
        self.assertGreaterEqual(later, 3)
        self.assertEqual(self.waiting(), later)
        self.assertEqual(svc.stop(), 0)
        moved = {**hook, "url": f"http://127.0.0.1:{hook_port}/anders"}
        svc = self.start(config(plain_port=port, notify={"webhooks": [moved]}))
        line = svc.wait_for_line("Zustellungen an ein nicht mehr eingetragenes Ziel verworfen")
        self.assertTrue(parse_line(line)[0] == "WARN" and f"anzahl={later}" in line, line)
        self.assertEqual(self.waiting(), 0)
        self.assertEqual(svc.stop(), 0)

    def test_a_delivery_past_retry_hours_is_dropped_with_an_error(self):
        port, hook_port = free_port(), free_port()  # nothing listens on hook_port
        hook = {"url": f"http://127.0.0.1:{hook_port}/hook", "secret": SECRET, "positions": True}
        cfg = config(plain_port=port, notify={"webhooks": [hook], "retryHours": 1})
        svc = self.start(cfg)
        publish(port, "356307042441013", [position(1000)])
        waiting = self.waiting()
        self.assertGreaterEqual(waiting, 1)
        self.assertEqual(svc.stop(), 0)
        # Written an hour and a minute ago, as far as the table tells.
        sql_exec(self.db, "UPDATE outbox SET created_ms = created_ms - 3660000")
        svc = self.start(cfg)
        line = svc.wait_for_line("Zustellung nach Ablauf der Wiederholungsfrist verworfen", count=waiting)
        self.assertEqual(parse_line(line)[0], "ERROR")
        self.assertTrue(wait_for(lambda: self.waiting() == 0, WAIT))
        self.assertEqual(svc.stop(), 0)

    def test_mail_to_a_remote_server_without_starttls_is_not_sent(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.connect(("192.0.2.1", 9))  # no packet goes out: it only picks the address of the way out
                address = s.getsockname()[0]
            except OSError:
                address = "127.0.0.1"
        if address.startswith("127."):
            self.skipTest("no address beside the loopback interface")
        port, smtp_port = free_port(), free_port()
        mail = MailServer(smtp_port, host=address)  # offers no STARTTLS
        mail.start()
        self.addCleanup(mail.stop)
        svc = self.start(config(plain_port=port, notify={"email": {
            "smtp": f"smtp://{address}:{smtp_port}", "from": "rovelog@tracker.example", "to": ["a@example.com"],
            "user": "rovelog", "password": "Mail-Geheim-9"}}))
        publish(port, "356307042441013", [json_payload([(0, 52.5, 13.4, 0, {239: 0})]),
                                          json_payload([(60, 52.5, 13.4, 0, {239: 1})])])
        line = svc.wait_for_line(FAILING, timeout=WAIT)
        self.assertIn("art=email", line)
        self.assertRegex(line, r"(?i)ssl|tls")
        self.assertEqual(mail.taken(), [])
        self.assertNotIn("Mail-Geheim-9", svc.stderr())
        self.assertEqual(svc.stop(), 0)

    def test_settings_that_cannot_work_stop_the_start_with_one_line(self):
        with open(os.path.join(self.dir, "kein-pem.crt"), "w") as f:
            f.write("kein Zertifikat\n")
        hook = {"url": "https://127.0.0.1:9/hook", "secret": SECRET}
        mail = {"smtp": "smtp://127.0.0.1:9", "from": "a@example.com", "to": ["b@example.com"]}
        cases = [
            ({"webhooks": [{**hook, "events": ["ignition_on", "zuendung"]}]},
             "Benachrichtigungen falsch eingestellt", "notify.webhooks[0].events: unbekanntes Ereignis"),
            ({"email": {**mail, "events": ["crash", "feuer"]}},
             "Benachrichtigungen falsch eingestellt", "notify.email.events: unbekanntes Ereignis"),
            ({"webhooks": [hook, {**hook, "ca": "fehlt.pem"}]},
             "Benachrichtigungen falsch eingestellt", "notify.webhooks[1].ca kann nicht gelesen werden"),
            ({"webhooks": [{**hook, "ca": "kein-pem.crt"}]},
             "Benachrichtigungen falsch eingestellt", "notify.webhooks[0].ca enthält kein PEM-Zertifikat"),
            ({"webhooks": [hook, hook]},
             "Benachrichtigungen falsch eingestellt", "notify.webhooks[1]: dasselbe Ziel ist schon eingetragen"),
            ({"webhooks": [{**hook, "url": "ftp://127.0.0.1/hook"}]},
             "Config konnte nicht geladen werden", "notify.webhooks[0].url muss eine http- oder https-Adresse"),
            ({"email": {**mail, "smtp": "smtp://:25"}},
             "Config konnte nicht geladen werden", "notify.email.smtp muss smtp://host:587 oder smtps://host:465"),
        ]
        for notify, msg, err in cases:
            with self.subTest(err=err):
                write_config(self.dir, config(plain_port=free_port(), notify=notify))
                status, _, stderr = run_serve(self.dir, "-config", "config.json")
                self.assertEqual(status, 1, stderr)
                lines = stderr.splitlines()
                self.assertEqual(len(lines), 1, stderr)
                level, got, rest = parse_line(lines[0])
                self.assertEqual((level, got), ("ERROR", msg))
                self.assertIn(err, rest)
                self.assertNotIn(SECRET, stderr)


class DeliveriesOnPostgres(pg_support.PgServerTestCase):
    """Two servers on one PostgreSQL database: every record delivered once,
    by whichever holds the target's lease."""

    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    def test_two_servers_deliver_each_record_once(self):
        uri = self.pg.fresh_database()
        hook_port = free_port()
        receiver = WebhookReceiver(hook_port)
        receiver.start()
        self.addCleanup(receiver.stop)
        hook = {"url": f"http://127.0.0.1:{hook_port}/hook", "secret": SECRET, "positions": True}
        services = []
        for _ in range(2):
            d = tempfile.mkdtemp(prefix="notify_pg_e2e.")
            self.addCleanup(shutil.rmtree, d, True)
            port = free_port()
            write_config(d, config(plain_port=port, database=uri, notify={"webhooks": [hook]}))
            svc = with_test_env(lambda d=d: Service(d))
            self.addCleanup(svc.kill)
            svc.wait_running()
            services.append((svc, port))
        imeis = ["356307042441013", "490154203237518"]
        for i in range(10):
            for (svc, port), imei in zip(services, imeis):
                publish(port, imei, [position(1000 + i)])
        name = uri.rsplit("/", 1)[1]
        stored = int(self.pg.psql(name, "SELECT (SELECT count(*) FROM records) + (SELECT count(*) FROM events)"))
        self.assertGreaterEqual(stored, 20)
        self.assertTrue(wait_for(lambda: len(receiver.received()) >= stored, WAIT))
        time.sleep(2)  # a second delivery would come at once
        ids = [b["id"] for b in notify_peers.bodies(receiver.received())]
        self.assertEqual(len(ids), stored)
        self.assertEqual(len(set(ids)), stored)
        for imei in imeis:  # each device's records in the order they were stored
            own = [int(b["id"].split("-")[1]) for b in notify_peers.bodies(receiver.received())
                   if b["imei"] == imei and b["type"] == "position"]
            self.assertEqual(own, sorted(own))
            self.assertEqual(len(own), 10)
        self.assertEqual(self.pg.psql(name, "SELECT count(*) FROM outbox").strip(), "0")
        for svc, _ in services:
            self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
