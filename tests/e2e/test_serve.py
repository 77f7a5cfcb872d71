"""`rovelog serve` end to end: the built binary on loopback ports with a
temporary configuration, driven by real clients (paho in all three protocol
versions, mosquitto_pub/mosquitto_sub, openssl s_client), its rows checked with
the sqlite3 shell and its log read line by line."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mqtt_raw import prop_u16, publish_packet  # noqa: E402
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass,  # noqa: E402
                           RawClient, Service, config, connect_packet, free_port, gencerts, parse_line,
                           record_payload, run_serve, sql,
                           sql_exec, tls_options, wait_until, without_time, write_config)

TOPIC_ALIAS = 0x23

FILES = ["ca.crt", "ca.key", "server.crt", "server.key", "device.crt", "device.key"]

# The lines that serve itself (with the storage hook and the web viewer) writes;
# every other line is the broker's own.
SERVE_MESSAGES = {
    "Config konnte nicht geladen werden",
    "keine Zertifikate gefunden - erzeuge neue",
    "Zertifikate konnten nicht erzeugt werden",
    "Datenbank konnte nicht geöffnet werden",
    "Auth-Hook",
    "Dongle-Authentifizierung aktiv (Benutzername/Passwort)",
    "Dongle-Authentifizierung deaktiviert (jeder Client darf verbinden)",
    "Storage-Hook",
    "Server-Zertifikat konnte nicht geladen werden",
    "CA-Datei konnte nicht gelesen werden",
    "CA-Datei enthält kein gültiges PEM-Zertifikat",
    "TLS-Listener",
    "MQTT über TLS aktiv",
    "TCP-Listener",
    "unverschlüsselter MQTT-Listener aktiv (nur zum Testen!)",
    "WebUI konnte nicht gestartet werden",
    "WebUI aktiv",
    "WebUI ist ohne Login auf allen Netzwerk-Schnittstellen erreichbar - bei oeffentlichem Server "
    "'web.listen' auf 127.0.0.1 setzen und per SSH-Tunnel zugreifen",
    "Broker beendet",
    "Broker läuft",
    "beende...",
    "Rohdaten konnten nicht gespeichert werden",
    "Datensatz konnte nicht gespeichert werden",
    "MarkParsed",
    "Datensaetze gespeichert",
}

SERVE_LISTING = (
    "Usage of serve:\n"
    "  -config string\n"
    "    \tPfad zur JSON-Config (default \"config.json\")\n"
)

NO_HOSTS = "keine Hosts angegeben: Servername/IP muss ins Server-Zertifikat, sonst lehnt das Gerät TLS ab"

REFUSED_311 = 5  # CONNACK return code "not authorized"
REFUSED_5 = 0x86  # reason code "bad user name or password"


def cert_summary(directory):
    return (
        "".join(f"geschrieben: {directory}/{n}\n" for n in FILES)
        + f"Zertifikate erzeugt in {directory}:\n"
        "\n"
        "  ca.crt / ca.key         eigene CA (ca.key sicher verwahren!)\n"
        "  server.crt / server.key für den Broker ('serve')\n"
        "  device.crt / device.key im Teltonika-Configurator auf das Gerät laden\n"
        "\n"
        "Im Configurator (Security/TLS): ca.crt als \"Root CA\", device.crt als\n"
        "Zertifikat, device.key als privaten Schlüssel hochladen.\n"
    )


def serve_lines(lines):
    """The lines of serve itself, without their time field."""
    return [without_time(l) for l in lines if (p := parse_line(l)) and p[1] in SERVE_MESSAGES]


def error_lines(lines):
    return [without_time(l) for l in lines if (p := parse_line(l)) and p[0] == "ERROR"]


def openssl(cwd, *args, stdin=b"", check=True):
    r = subprocess.run(["openssl", *args], cwd=cwd, input=stdin, capture_output=True,
                       timeout=CLIENT_TIMEOUT)
    if check and r.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")
    return r


# MQTT by hand where paho does not show what happened: paho 1.6 reports a
# DISCONNECT that carries only a reason code as a lost connection.

def publish_v5(topic, payload, packet_id, alias=None):
    """A QoS 1 PUBLISH of MQTT 5, with a topic alias property if given."""
    return publish_packet(topic, payload, qos=1, packet_id=packet_id,
                          props=b"" if alias is None else prop_u16(TOPIC_ALIAS, alias))


def connect_v5(raw, client_id):
    """Sends CONNECT (MQTT 5, clean start, keep-alive 60, the service's login)
    and returns the answer's bytes."""
    raw.send(connect_packet("5", client_id=client_id))
    return raw.frame()


def make_foreign_device_cert(directory):
    """A CA of its own and a client certificate from it, as an attacker would make them."""
    os.makedirs(directory, exist_ok=True)
    openssl(directory, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Fremde CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(directory, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "device.key", "-out", "device.csr",
            "-subj", "/CN=device")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\n")
    openssl(directory, "x509", "-req", "-in", "device.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "device.crt", "-days", "30", "-extfile", "ext.cnf")
    return os.path.join(directory, "device.crt"), os.path.join(directory, "device.key")


class ServeCase(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="serve_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read_bytes(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def start(self, cfg, name="config.json"):
        write_config(self.dir, cfg, name)
        svc = Service(self.dir, name)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc

    def client(self, *args, **kwargs):
        c = Client(*args, **kwargs)
        self.addCleanup(c.close)
        return c


class SharedService(OneServicePerClass, unittest.TestCase):
    """One service for the whole class, with TLS, a plain listener and the web
    viewer, logins required; certificates made by gencerts beforehand."""

    DIR_PREFIX = "serve_e2e_shared."

    @classmethod
    def configure(cls):
        cls.tls_port, cls.plain_port, cls.web_port = free_port(), free_port(), free_port()
        return config(cls.tls_port, cls.plain_port, cls.web_port)

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)
        cls.certs = os.path.join(cls.dir, "certs")

    def client(self, *args, **kwargs):
        c = Client(*args, **kwargs)
        self.addCleanup(c.close)
        return c

    def device_tls(self):
        return tls_options(self.certs)

    def rows_for(self, topic):
        return sql(self.db, f"SELECT m.imei, CAST(m.payload AS TEXT), m.parsed, r.ts, r.imei FROM raw_messages m "
                            f"LEFT JOIN records r ON r.raw_id = m.id WHERE m.topic = '{topic}' ORDER BY m.id")


class TrackerLogin(SharedService):
    def test_device_certificate_and_password_connect_and_store_in_every_version(self):
        for n, version in enumerate(["3.1", "3.1.1", "5"]):
            with self.subTest(version=version):
                imei = f"35630704244101{n}"
                c = self.client(version, user=USER, password=PASSWORD, tls=self.device_tls())
                self.assertEqual(c.connect(self.tls_port), ("connack", 0))
                payload = record_payload(1_700_000_000_000 + n, pwr="12.5")
                info = c.publish(f"{imei}/data", payload, qos=1)
                self.assertTrue(info.is_published())
                self.assertEqual(self.rows_for(f"{imei}/data"),
                                 [[imei, payload, 1, 1_700_000_000_000 + n, imei]])

    def test_server_certificate_names_localhost_and_the_loopback_address(self):
        for host in ["127.0.0.1", "localhost"]:
            with self.subTest(host=host):
                c = self.client("3.1.1", user=USER, password=PASSWORD, tls=self.device_tls())
                self.assertEqual(c.connect(self.tls_port, host=host), ("connack", 0))

    def test_wrong_or_missing_login_is_refused(self):
        cases = [
            ("wrong password", USER, "falsch"),
            ("password in other case", USER, PASSWORD.lower()),
            ("password one byte longer", USER, PASSWORD + "x"),
            ("user name with trailing blank", USER + " ", PASSWORD),
            ("swapped", PASSWORD, USER),
            ("no credentials", None, None),
            ("user name only", USER, None),
        ]
        listeners = [("tls", self.tls_port, self.device_tls()), ("tcp", self.plain_port, None)]
        for listener, port, tls in listeners:
            for version, refused in [("3.1", REFUSED_311), ("3.1.1", REFUSED_311), ("5", REFUSED_5)]:
                for name, user, password in cases:
                    with self.subTest(listener=listener, version=version, case=name):
                        c = self.client(version, user=user, password=password, tls=tls)
                        self.assertEqual(c.connect(port), ("connack", refused))
                        # The broker closes the connection after the refusal.
                        self.assertIsNotNone(c.next_event(("disconnect",)))

    def test_tls_without_client_certificate_is_refused(self):
        c = self.client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.certs, with_client_cert=False))
        result = c.connect(self.tls_port)
        self.assertEqual(result[0], "failed", result)

    def test_certificate_of_another_ca_is_refused(self):
        cert, key = make_foreign_device_cert(os.path.join(tempfile.mkdtemp(prefix="foreign.", dir=self.dir)))
        for version in ["3.1.1", "5"]:
            with self.subTest(version=version):
                c = self.client(version, user=USER, password=PASSWORD,
                                tls=tls_options(self.certs, cert=cert, key=key))
                result = c.connect(self.tls_port)
                self.assertEqual(result[0], "failed", result)

    def test_server_certificate_as_client_certificate_is_refused(self):
        # Issued by the right CA, but for server authentication only.
        c = self.client("3.1.1", user=USER, password=PASSWORD,
                        tls=tls_options(self.certs, cert=os.path.join(self.certs, "server.crt"),
                                        key=os.path.join(self.certs, "server.key")))
        result = c.connect(self.tls_port)
        self.assertEqual(result[0], "failed", result)

    def test_handshake_in_tls_1_2_and_1_3_with_openssl(self):
        for proto in ["-tls1_2", "-tls1_3"]:
            with self.subTest(proto=proto):
                r = openssl(self.certs, "s_client", "-connect", f"127.0.0.1:{self.tls_port}", proto, "-brief",
                            "-CAfile", "ca.crt", "-cert", "device.crt", "-key", "device.key",
                            "-verify_return_error", "-verify_ip", "127.0.0.1")
                err = r.stderr.decode(errors="replace")
                self.assertIn("Verification: OK", err)
                self.assertIn("Protocol version: TLSv1." + proto[-1], err)

    def test_tracker_resumes_its_tls_session(self):
        """A tracker that reconnects offering its last session is accepted, and
        the session resumed (a short handshake, no second certificate check)."""
        for proto in ["-tls1_2", "-tls1_3"]:
            with self.subTest(proto=proto):
                with tempfile.TemporaryDirectory() as tmp:
                    session_file = os.path.join(tmp, "session.pem")
                    runs = []
                    for session_option in ("-sess_out", "-sess_in"):
                        # One byte that is no MQTT packet: the broker closes, and
                        # s_client, ignoring its own end of input, waits for that,
                        # so a TLS 1.3 ticket has arrived before it saves the session.
                        runs.append(openssl(self.certs, "s_client", "-connect", f"127.0.0.1:{self.tls_port}", proto,
                                            "-CAfile", "ca.crt", "-cert", "device.crt", "-key", "device.key",
                                            "-verify_return_error", "-ign_eof", session_option, session_file,
                                            stdin=b"\x00"))
                    first, second = (r.stdout.decode(errors="replace") for r in runs)
                    self.assertIn("New, TLSv1", first)
                    self.assertIn("Reused, TLSv1", second, runs[1].stderr.decode(errors="replace"))

    def test_openssl_without_client_certificate_gets_no_session(self):
        # TLS 1.2 refuses in the handshake itself.
        r = openssl(self.certs, "s_client", "-connect", f"127.0.0.1:{self.tls_port}", "-tls1_2", "-brief",
                    "-CAfile", "ca.crt", check=False)
        self.assertNotEqual(r.returncode, 0, r.stderr)

    def test_old_tls_versions_are_refused(self):
        r = openssl(self.certs, "s_client", "-connect", f"127.0.0.1:{self.tls_port}", "-tls1_1", "-brief",
                    "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", "ca.crt", "-cert", "device.crt",
                    "-key", "device.key", check=False)
        self.assertNotEqual(r.returncode, 0, r.stderr)


class Delivery(SharedService):
    def test_subscriber_receives_what_a_tracker_publishes(self):
        sub = self.client("5", user=USER, password=PASSWORD)
        self.assertEqual(sub.connect(self.plain_port), ("connack", 0))
        self.assertEqual(sub.subscribe("+/data", qos=1), ("suback", [1]))

        tracker = self.client("3.1.1", user=USER, password=PASSWORD, tls=self.device_tls())
        self.assertEqual(tracker.connect(self.tls_port), ("connack", 0))
        payload = record_payload(1_700_000_123_000).encode()
        tracker.publish("864636060000001/data", payload, qos=1)

        event = sub.next_event(("message",))
        self.assertEqual(event, ("message", "864636060000001/data", payload, 1, False))
        self.assertEqual(self.rows_for("864636060000001/data")[0][:3], ["864636060000001", payload.decode(), 1])

    def test_mosquitto_clients_on_the_plain_listener(self):
        topic = "864636060000002/data"
        # Line-buffered, so that its SUBACK line arrives when it happens rather than at its end.
        sub = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.plain_port), "-u", USER,
                                "-P", PASSWORD, "-t", topic, "-q", "1", "-C", "1", "-W", str(CLIENT_TIMEOUT),
                                "-i", "sub-mosq", "-V", "mqttv311", "-d"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(sub.stdout.close)
        self.addCleanup(lambda: sub.poll() is None and sub.kill())
        # Publish once the subscription is in place (the debug output shows the SUBACK).
        seen = []
        while not any("SUBACK" in line for line in seen):
            line = sub.stdout.readline().decode(errors="replace")
            if not line:
                break
            seen.append(line)
        self.assertTrue(any("SUBACK" in line for line in seen), seen)
        payload = '{"ts":1700000000999,"sp":"88.5","ign":true}'
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.plain_port), "-u", USER,
                            "-P", PASSWORD, "-t", topic, "-q", "2", "-m", payload, "-V", "mqttv5"],
                           capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sub.wait(timeout=CLIENT_TIMEOUT * 2), 0)
        self.assertIn(payload + "\n", sub.stdout.read().decode())
        self.assertEqual(sql(self.db, "SELECT r.speed, io.io_key, io.value FROM records r JOIN record_io io "
                                      "ON io.record_id = r.id WHERE r.imei = '864636060000002'"),
                         [[88.5, "ign", "true"]])

    def test_retained_message_is_stored_and_kept(self):
        tracker = self.client("5", user=USER, password=PASSWORD, tls=self.device_tls())
        self.assertEqual(tracker.connect(self.tls_port), ("connack", 0))
        tracker.publish("864636060000003/status", b"online", qos=1, retain=True)
        late = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(late.connect(self.plain_port), ("connack", 0))
        late.subscribe("864636060000003/#", qos=0)
        self.assertEqual(late.next_event(("message",)), ("message", "864636060000003/status", b"online", 0, True))
        # Stored, not decoded.
        self.assertEqual(self.rows_for("864636060000003/status"), [["864636060000003", "online", 0, None, None]])

    def test_every_stored_message_is_logged_as_it_decoded(self):
        tracker = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(tracker.connect(self.plain_port), ("connack", 0))
        payload = '[{"ts":1},{"ts":2},{"nots":3}]'
        tracker.publish("864636060000004/data", payload, qos=1)
        # The hook logs before the broker acknowledges, so the line is there now.
        logged = [without_time(l) for l in self.svc.lines() if "topic=864636060000004/data" in l]
        self.assertEqual(logged, ['level=INFO msg="Datensaetze gespeichert" imei=864636060000004 '
                                  'topic=864636060000004/data anzahl=2'])

    def test_topic_alias_is_stored_with_the_full_topic(self):
        with RawClient(self.plain_port) as raw:
            ack = connect_v5(raw, "alias-client")
            self.assertEqual((ack[0], ack[3]), (0x20, 0), ack)
            raw.send(publish_v5("555000000000001/data", b'{"ts":1}', packet_id=1, alias=3))
            self.assertEqual(raw.frame()[:4], b"\x40\x02\x00\x01")  # PUBACK 1
            raw.send(publish_v5("", b'{"ts":2}', packet_id=2, alias=3))
            self.assertEqual(raw.frame()[:4], b"\x40\x02\x00\x02")  # PUBACK 2
        self.assertEqual(sql(self.db, "SELECT m.topic, m.imei, r.ts FROM raw_messages m JOIN records r "
                                      "ON r.raw_id = m.id WHERE m.imei = '555000000000001' ORDER BY m.id"),
                         [["555000000000001/data", "555000000000001", 1],
                          ["555000000000001/data", "555000000000001", 2]])

    def test_publishes_the_broker_drops_never_reach_the_store(self):
        for topic in ["$SYS/broker/fake", "$sys/x", "666/+", "666/#"]:
            with self.subTest(topic=topic):
                with RawClient(self.plain_port) as raw:
                    ack = connect_v5(raw, "dropper")
                    self.assertEqual((ack[0], ack[3]), (0x20, 0), ack)
                    raw.send(publish_packet(topic, b'{"ts":9}', props=b""))  # QoS 0, no answer expected
                    raw.send(publish_v5("666000000000001/after", b"marker", packet_id=1))
                    reply = raw.frame()
                    # Either the next publish was acknowledged or the client was sent away.
                    self.assertIn(reply[:1], [b"\x40", b"\xe0", b""], reply)
        topics = {t for (t,) in sql(self.db, "SELECT topic FROM raw_messages")}
        self.assertFalse({"$SYS/broker/fake", "$sys/x", "666/+", "666/#"} & topics, topics)

class WebViewer(ServeCase):
    def get(self, svc, url):
        try:
            with urllib.request.urlopen(url, timeout=CLIENT_TIMEOUT) as r:
                return r.status, r.read().decode()
        except OSError as e:
            log = svc.stderr()
            start = max(log.find("==ERROR"), 0) if "==ERROR" in log else max(len(log) - 4000, 0)
            self.fail(f"GET {url}: {e}\nserve's log:\n{log[start:start + 6000]}")

    def test_web_viewer_shows_what_was_stored(self):
        plain, web = free_port(), free_port()
        svc = self.start(config(0, plain, web_port=web))
        tracker = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(tracker.connect(plain), ("connack", 0))
        payload = '{"ts":1700000000000,"latlng":"1.5,2.5"}'
        tracker.publish("864636060000005/data", payload, qos=1)
        (msg_id,), = sql(self.path("rovelog.db"), "SELECT id FROM raw_messages WHERE topic = '864636060000005/data'")
        self.assertEqual(self.get(svc, f"http://127.0.0.1:{web}/raw/{msg_id}"), (200, payload))
        status, page = self.get(svc, f"http://127.0.0.1:{web}/?imei=864636060000005")
        self.assertEqual(status, 200)
        self.assertIn("864636060000005", page)
        tracker.close()
        self.assertEqual(svc.stop(), 0, svc.stderr())


    def test_stop_does_not_wait_for_a_hanging_http_client(self):
        plain, web = free_port(), free_port()
        svc = self.start(config(0, plain, web_port=web))
        with socket.create_connection(("127.0.0.1", web), timeout=CLIENT_TIMEOUT) as hanging:
            hanging.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # the header never ends
            self.assertEqual(svc.stop(), 0, svc.stderr())
        self.assertIn("beende...", [p[1] for l in svc.lines() if (p := parse_line(l))])


class StartAndStop(ServeCase):
    def test_first_start_creates_certificates_and_logs_in_order(self):
        tls_port, web_port = free_port(), free_port()
        svc = self.start(config(tls_port, web_port=web_port))
        self.assertEqual(svc.stdout(), cert_summary("certs"))
        self.assertEqual(sorted(os.listdir(self.path("certs"))), sorted(FILES))
        self.assertEqual(serve_lines(svc.lines()), [
            'level=INFO msg="keine Zertifikate gefunden - erzeuge neue" dir=certs hosts="[localhost 127.0.0.1]"',
            'level=INFO msg="Dongle-Authentifizierung aktiv (Benutzername/Passwort)"',
            f'level=INFO msg="MQTT über TLS aktiv" addr=:{tls_port} clientCertPflicht=true',
            f'level=INFO msg="WebUI aktiv" addr=127.0.0.1:{web_port}',
            'level=INFO msg="Broker läuft" db=rovelog.db',
        ])
        for line in svc.lines():
            self.assertIsNotNone(parse_line(line), line)

        # A tracker with the device certificate written at this start gets in.
        c = self.client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.path("certs")))
        self.assertEqual(c.connect(tls_port), ("connack", 0))
        c.close()

        self.assertEqual(svc.stop(), 0)
        lines = svc.lines()
        self.assertEqual(serve_lines(lines)[-2:], ['level=INFO msg="Broker läuft" db=rovelog.db',
                                                   'level=INFO msg=beende...'])
        # After "beende..." only the broker's own lines may follow.
        after = lines[[i for i, l in enumerate(lines) if parse_line(l) and parse_line(l)[1] == "beende..."][0] + 1:]
        self.assertEqual(serve_lines(after), [])
        self.assertEqual(error_lines(lines), [])

    def test_second_start_uses_the_existing_certificates(self):
        tls_port = free_port()
        write_config(self.dir, config(tls_port))
        gencerts(self.dir)
        before = self.read_bytes("certs", "ca.crt")
        svc = self.start(config(tls_port))
        self.assertEqual(svc.stdout(), "")
        self.assertNotIn("keine Zertifikate gefunden - erzeuge neue", svc.stderr())
        self.assertEqual(self.read_bytes("certs", "ca.crt"), before)
        self.assertEqual(svc.stop(), 0)

    def test_web_viewer_on_all_interfaces_warns(self):
        plain, web = free_port(), free_port()
        svc = self.start(config(0, plain, certs={"dir": "nocerts"}, web={"enabled": True, "port": web, "listen": ""}))
        lines = serve_lines(svc.lines())
        self.assertIn(f"level=INFO msg=\"WebUI aktiv\" addr=:{web}", lines)
        i = lines.index(f"level=INFO msg=\"WebUI aktiv\" addr=:{web}")
        self.assertTrue(lines[i + 1].startswith("level=WARN msg=\"WebUI ist ohne Login auf allen"), lines[i + 1])
        self.assertEqual(svc.stop(), 0)

    def test_plain_listener_only_makes_no_certificates(self):
        plain = free_port()
        svc = self.start(config(0, plain))
        self.assertFalse(os.path.exists(self.path("certs")))
        self.assertEqual(svc.stdout(), "")
        self.assertEqual(serve_lines(svc.lines()), [
            'level=INFO msg="Dongle-Authentifizierung aktiv (Benutzername/Passwort)"',
            f'level=WARN msg="unverschlüsselter MQTT-Listener aktiv (nur zum Testen!)" addr=:{plain}',
            'level=INFO msg="Broker läuft" db=rovelog.db',
        ])
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(plain), "-u", USER, "-P", PASSWORD,
                            "-t", "123456789012345/x", "-q", "1", "-m", '{"ts":5}'],
                           capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sql(self.path("rovelog.db"), "SELECT m.topic, m.imei, m.parsed, r.ts FROM raw_messages m "
                                                      "JOIN records r ON r.raw_id = m.id"),
                         [["123456789012345/x", "123456789012345", 1, 5]])
        self.assertEqual(svc.stop(), 0)

    def test_without_required_login_anyone_connects(self):
        plain = free_port()
        svc = self.start(config(0, plain, dongle={"requireAuth": False, "password": ""}))
        self.assertIn('level=WARN msg="Dongle-Authentifizierung deaktiviert (jeder Client darf verbinden)"',
                      serve_lines(svc.lines()))
        self.assertNotIn("Dongle-Authentifizierung aktiv", svc.stderr())
        cases = [("none", None, None), ("wrong", "wer", "auch immer"), ("configured name", USER, "")]
        for n, (name, user, password) in enumerate(cases):
            for version in ["3.1", "3.1.1", "5"]:
                with self.subTest(case=name, version=version):
                    c = self.client(version, user=user, password=password)
                    self.assertEqual(c.connect(plain), ("connack", 0))
                    c.publish(f"{n}{version}/data", '{"ts":1}', qos=1)
                    c.close()
        self.assertEqual(sql(self.path("rovelog.db"), "SELECT count(*) FROM raw_messages WHERE parsed = 1"),
                         [[len(cases) * 3]])
        self.assertEqual(svc.stop(), 0)

    def test_client_certificate_not_required(self):
        tls_port = free_port()
        svc = self.start(config(tls_port, certs={"requireClientCert": False}))
        self.assertIn(f'level=INFO msg="MQTT über TLS aktiv" addr=:{tls_port} clientCertPflicht=false',
                      serve_lines(svc.lines()))
        c = self.client("5", user=USER, password=PASSWORD,
                        tls=tls_options(self.path("certs"), with_client_cert=False))
        self.assertEqual(c.connect(tls_port), ("connack", 0))
        c.close()
        self.assertEqual(svc.stop(), 0)

    def test_stop_signals_end_with_status_0(self):
        cases = [("SIGTERM", [signal.SIGTERM]), ("SIGINT", [signal.SIGINT]),
                 ("second signal during the stop", [signal.SIGTERM, signal.SIGINT, signal.SIGTERM])]
        for n, (name, sigs) in enumerate(cases):
            with self.subTest(case=name):
                plain = free_port()
                svc = self.start(config(0, plain, database=f"stop{n}.db"))
                c = self.client("3.1.1", user=USER, password=PASSWORD)
                self.assertEqual(c.connect(plain), ("connack", 0))
                self.assertEqual(svc.stop(*sigs), 0)
                # The connected client was disconnected by the shutdown.
                self.assertIsNotNone(c.next_event(("disconnect",)))
                msgs = [p[1] for l in svc.lines() if (p := parse_line(l)) and p[1] in SERVE_MESSAGES]
                self.assertEqual(msgs[-2:], ["Broker läuft", "beende..."])
                self.assertEqual(msgs.count("beende..."), 1)
                # The store was closed cleanly: the write-ahead log is gone.
                self.assertFalse(os.path.exists(self.path(f"stop{n}.db-wal")))

    def test_refused_message_when_the_raw_save_fails(self):
        """QoS 1 and 2 messages that could not be stored are not acknowledged: the
        client is disconnected and sends them again; QoS 0 ones are delivered."""
        plain = free_port()
        svc = self.start(config(0, plain))
        db = self.path("rovelog.db")
        sub = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(sub.connect(plain), ("connack", 0))
        sub.subscribe("999/#", qos=1)

        sql_exec(db, "CREATE TRIGGER no_room BEFORE INSERT ON raw_messages "
                     "BEGIN SELECT RAISE(ABORT, 'kein Platz'); END;")
        # QoS 0: logged, but forwarded.
        t0 = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(t0.connect(plain), ("connack", 0))
        t0.publish("999/q0", b"zero", qos=0)
        self.assertEqual(sub.next_event(("message",)), ("message", "999/q0", b"zero", 0, False))

        # QoS 1 from an MQTT 5 client: no PUBACK, but DISCONNECT with 0x80 and the end.
        with RawClient(plain) as raw:
            ack = connect_v5(raw, "raw-999")
            self.assertEqual((ack[0], ack[3]), (0x20, 0), ack)  # CONNACK, success
            raw.send(publish_v5("999/q1raw", b"one", packet_id=1))
            self.assertIn(raw.read_to_end(), [b"\xe0\x01\x80", b"\xe0\x02\x80\x00"])

        # QoS 2 from a 3.1.1 client: no PUBREC, connection closed.
        t2 = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(t2.connect(plain), ("connack", 0))
        info2 = t2.c.publish("999/q2", b"two", qos=2)
        self.assertIsNotNone(t2.next_event(("disconnect",)))
        self.assertFalse(info2.is_published())
        t2.close()

        # A tracker keeps reconnecting and sending its QoS 1 message again, refused each time.
        t1 = self.client("5", client_id="tracker-999", user=USER, password=PASSWORD, auto_reconnect=True)
        self.assertEqual(t1.connect(plain), ("connack", 0))
        info = t1.c.publish("999/q1", b"one", qos=1)
        self.assertIsNotNone(t1.next_event(("disconnect",)))
        self.assertFalse(info.is_published())

        self.assertEqual(sql(db, "SELECT count(*) FROM raw_messages"), [[0]])
        refused = [without_time(l) for l in svc.lines() if "Rohdaten konnten nicht gespeichert werden" in l]
        self.assertEqual(sorted(set(refused)), [
            f'level=ERROR msg="Rohdaten konnten nicht gespeichert werden" topic={t} err="kein Platz"'
            for t in ["999/q0", "999/q1", "999/q1raw", "999/q2"]])

        # Room again: the tracker's next attempt is stored, acknowledged and forwarded.
        sql_exec(db, "DROP TRIGGER no_room;")
        self.assertTrue(wait_until(info.is_published, CLIENT_TIMEOUT))
        self.assertEqual(sub.next_event(("message",)), ("message", "999/q1", b"one", 1, False))
        # Nothing else reached the subscriber.
        self.assertIsNone(sub.next_event(("message",), timeout=1))
        self.assertEqual(sql(db, "SELECT topic, CAST(payload AS TEXT) FROM raw_messages"), [["999/q1", "one"]])
        t1.close()
        self.assertEqual(svc.stop(), 0)


class StartFailures(ServeCase):
    def expect_failure(self, cfg, error_line, prefix=False, stdout=""):
        """One ERROR line, the last line of serve, then status 1."""
        if cfg is not None:
            write_config(self.dir, cfg)
        status, out, err = run_serve(self.dir)
        self.assertEqual(status, 1, err)
        self.assertEqual(out, stdout)
        errors = error_lines(err.splitlines())
        self.assertEqual(len(errors), 1, err)
        if prefix:
            self.assertTrue(errors[0].startswith(error_line), errors[0])
        else:
            self.assertEqual(errors[0], error_line)
        self.assertEqual(serve_lines(err.splitlines())[-1], errors[0])
        self.assertNotIn("Broker läuft", err)
        self.stderr = err
        return errors[0]

    def with_certs(self, **overrides):
        cfg = config(free_port(), **overrides)
        write_config(self.dir, cfg)
        gencerts(self.dir)
        return cfg

    def test_missing_configuration_names_init_config(self):
        self.expect_failure(None, 'level=ERROR msg="Config konnte nicht geladen werden" '
                                  'err="Config \\"config.json\\" nicht gefunden - erst \'rovelog init-config\' '
                                  'ausführen"')

    def test_configuration_that_does_not_load(self):
        cases = [
            ({"dongle": {}}, 'err="dongle.requireAuth ist true, aber username/password fehlen"'),
            ({"tlsPort": 0, "dongle": {"password": "x"}},
             'err="weder tlsPort noch plainPort gesetzt - kein Listener möglich"'),
            ('{"tlsPort": "8883"}', 'err="Config \\"config.json\\" ist kein gültiges JSON: '),
            ("{", 'err="Config \\"config.json\\" ist kein gültiges JSON: '),
        ]
        for cfg, err in cases:
            with self.subTest(cfg=cfg):
                line = self.expect_failure(cfg, 'level=ERROR msg="Config konnte nicht geladen werden" ' + err,
                                           prefix=True)
                if not err.endswith(": "):
                    self.assertEqual(line, 'level=ERROR msg="Config konnte nicht geladen werden" ' + err)

    def test_no_certificates_and_no_generation(self):
        self.expect_failure(config(free_port(), certs={"autoGenerate": False}),
                            'level=ERROR msg="Server-Zertifikat konnte nicht geladen werden" err=', prefix=True)
        self.assertFalse(os.path.exists(self.path("certs", "server.crt")))

    def test_no_hosts_for_the_server_certificate(self):
        line = self.expect_failure(config(free_port(), domain="", extraHosts=[]),
                                   'level=ERROR msg="Zertifikate konnten nicht erzeugt werden" err=', prefix=True)
        self.assertEqual(line, f'level=ERROR msg="Zertifikate konnten nicht erzeugt werden" err="{NO_HOSTS}"')

    def test_ca_file_with_only_a_key_block(self):
        cfg = self.with_certs()
        shutil.copy(self.path("certs", "ca.key"), self.path("certs", "ca.crt"))
        self.expect_failure(cfg, 'level=ERROR msg="CA-Datei enthält kein gültiges PEM-Zertifikat" file=certs/ca.crt')

    def test_ca_file_missing(self):
        # With generation on, a missing ca.crt would make a new set instead.
        cfg = self.with_certs(certs={"autoGenerate": False})
        os.remove(self.path("certs", "ca.crt"))
        self.expect_failure(cfg, 'level=ERROR msg="CA-Datei konnte nicht gelesen werden" err=', prefix=True)

    def test_key_that_does_not_match_the_certificate(self):
        cfg = self.with_certs()
        shutil.copy(self.path("certs", "device.key"), self.path("certs", "server.key"))
        self.expect_failure(cfg, 'level=ERROR msg="Server-Zertifikat konnte nicht geladen werden" err=', prefix=True)

    def test_tls_port_equal_to_plain_port(self):
        port = free_port()
        cfg = self.with_certs()
        cfg.update(tlsPort=port, plainPort=port)
        self.expect_failure(cfg, 'level=ERROR msg=TCP-Listener err=', prefix=True)

    def test_tls_port_in_use(self):
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            cfg = self.with_certs()
            cfg["tlsPort"] = busy.getsockname()[1]
            self.expect_failure(cfg, 'level=ERROR msg=TLS-Listener err=', prefix=True)

    def test_web_port_in_use_after_the_listeners_were_bound(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            web = busy.getsockname()[1]
            plain = free_port()
            self.expect_failure(config(0, plain, web_port=web),
                                'level=ERROR msg="WebUI konnte nicht gestartet werden" err=', prefix=True)
            self.assertEqual(serve_lines(self.stderr.splitlines())[-2],
                             f'level=WARN msg="unverschlüsselter MQTT-Listener aktiv (nur zum Testen!)" addr=:{plain}')

    def test_database_that_cannot_be_opened(self):
        os.mkdir(self.path("db-is-a-dir"))
        self.expect_failure(config(0, free_port(), database="db-is-a-dir"),
                            'level=ERROR msg="Datenbank konnte nicht geöffnet werden" err=', prefix=True)

    def test_option_errors_and_help(self):
        cases = [
            (["-config"], 2, "flag needs an argument: -config\n" + SERVE_LISTING),
            (["-port", "1"], 2, "flag provided but not defined: -port\n" + SERVE_LISTING),
            (["--verbose"], 2, "flag provided but not defined: -verbose\n" + SERVE_LISTING),
            (["-h"], 0, SERVE_LISTING),
            (["-help"], 0, SERVE_LISTING),
            (["--help"], 0, SERVE_LISTING),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                self.assertEqual(run_serve(self.dir, *args), (status, "", err))

    def test_options_end_at_the_first_other_argument(self):
        for args in (["other.json"], ["--", "-port"], ["-config=nope.json", "x", "-port"]):
            with self.subTest(args=args):
                status, out, err = run_serve(self.dir, *args)
                self.assertEqual((status, out), (1, ""))
                self.assertIn("Config konnte nicht geladen werden", err)
                name = "nope.json" if "-config=nope.json" in args else "config.json"
                self.assertIn(f'Config \\"{name}\\" nicht gefunden', err)


if __name__ == "__main__":
    unittest.main()
