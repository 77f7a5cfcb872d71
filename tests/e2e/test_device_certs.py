"""A certificate of its own for each tracker against a running `serve`: bound
to its IMEI's topics (mosquitto_pub/sub, paho and MQTT by hand over real TLS,
the sqlite3 shell for what was stored), closed and refused once revoked while
serve runs, the list in force kept when crl.pem is replaced by a broken one,
and the shared device certificate keeping its rights unless
dongle.sharedCertificate is false."""

import os
import re
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.request

from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, RawClient, config,
                           free_port, gencerts, parse_line, record_payload, sql, tls_options, wait_until,
                           write_config)
import mqtt_raw
from device_support import (A, B, REVOKED_BEFORE_BROKEN_LIST, REVOKED_LIVE, device_files, openssl, run_rovelog,
                            serial_of)

# A revoked certificate is closed and refused within the README's 10 s; the
# watch looks every 2 s, so this only runs out when something is broken.
REVOCATION_PICKUP = 15

# MQTT 5 reason codes.
NOT_AUTHORIZED = 0x87
ADMINISTRATIVE_ACTION = 0x98
SUBACK_FAILURE_311 = 0x80


class DeviceCertificates(OneServicePerClass, unittest.TestCase):
    """One service with TLS and the web viewer; four trackers with certificates
    of their own. Each test uses devices and topics of its own."""

    DIR_PREFIX = "serve_e2e_devices."

    @classmethod
    def configure(cls):
        cls.tls_port, cls.web_port = free_port(), free_port()
        return config(cls.tls_port, 0, cls.web_port)

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)
        cls.certs = os.path.join(cls.dir, "certs")
        for imei in (A, B, REVOKED_LIVE, REVOKED_BEFORE_BROKEN_LIST):
            status, out, err = run_rovelog(cls.dir, "device", "cert", imei)
            if status != 0:
                raise AssertionError(f"device cert {imei}: {out}{err}")

    # ------------------------------------------------------------ helpers

    def own_tls(self, imei):
        cert, key = device_files(self.certs, imei)
        return tls_options(self.certs, cert=cert, key=key)

    def client(self, version, imei=None, **kwargs):
        tls = self.own_tls(imei) if imei else tls_options(self.certs)
        c = Client(version, user=USER, password=PASSWORD, tls=tls, **kwargs)
        self.addCleanup(c.close)
        return c

    def mosquitto(self, tool, imei, version, *args):
        cert, key = device_files(self.certs, imei) if imei else (os.path.join(self.certs, "device.crt"),
                                                                  os.path.join(self.certs, "device.key"))
        r = subprocess.run([tool, "-h", "localhost", "-p", str(self.tls_port), "-V", version,
                            "--cafile", os.path.join(self.certs, "ca.crt"), "--cert", cert, "--key", key,
                            "-u", USER, "-P", PASSWORD, *args], capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT)
        return r.returncode, r.stdout + r.stderr

    def raw_tls(self, imei):
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
        ctx.load_cert_chain(*device_files(self.certs, imei))
        raw = RawClient(self.tls_port, tls=ctx)
        self.addCleanup(raw.close)
        return raw

    def stored(self, topic):
        return sql(self.db, f"SELECT imei, CAST(payload AS TEXT) FROM raw_messages WHERE topic = '{topic}' "
                            "ORDER BY id")

    def log_lines(self, msg):
        return [line for line in self.svc.lines() if (p := parse_line(line)) and p[1] == msg]

    def wait_for_log(self, msg, contains="", timeout=REVOCATION_PICKUP):
        self.assertTrue(wait_until(lambda: any(contains in line for line in self.log_lines(msg)), timeout),
                        f"no {msg!r} with {contains!r}:\n{self.svc.stderr()}")

    def metric(self, name, **labels):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/metrics", timeout=CLIENT_TIMEOUT) as r:
            text = r.read().decode()
        wanted = name + ("{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}" if labels else "")
        for line in text.splitlines():
            if line.startswith(wanted + " "):
                return float(line.split()[1])
        raise AssertionError(f"{wanted} not in /metrics")

    def revoke(self, imei):
        """`device revoke` while serve runs; the list's number."""
        status, out, err = run_rovelog(self.dir, "device", "revoke", imei)
        self.assertEqual((status, err), (0, ""), out)
        return int(re.search(r" Nr\. (\d+) ", out).group(1))

    def handshake_refused(self, imei):
        """openssl s_client with the device's certificate (TLS 1.2, where the
        server's verdict comes within the handshake): its output when the
        broker refused the certificate as revoked."""
        cert, key = device_files(self.certs, imei)
        status, out = openssl(self.dir, "s_client", "-tls1_2", "-connect", f"127.0.0.1:{self.tls_port}",
                              "-CAfile", os.path.join(self.certs, "ca.crt"), "-cert", cert, "-key", key)
        return status != 0 and "alert certificate revoked" in out

    # ------------------------------------------------------------ topics

    def test_own_topic_is_stored_and_another_trackers_topic_is_not(self):
        own, foreign = f"{A}/data-pub", f"{B}/data-pub"
        status, out = self.mosquitto("mosquitto_pub", A, "mqttv311", "-q", "1", "-t", own,
                                     "-m", record_payload(1_700_000_000_000))
        self.assertEqual(status, 0, out)
        # MQTT 5 hears why; MQTT 3.1.1 loses its connection.
        status, out = self.mosquitto("mosquitto_pub", A, "mqttv5", "-q", "1", "-t", foreign, "-m", "fremd")
        self.assertIn("Not authorized", out)
        status, out = self.mosquitto("mosquitto_pub", A, "mqttv311", "-q", "1", "-t", foreign, "-m", "fremd")
        self.assertNotEqual(status, 0, out)
        # QoS 1 was acknowledged after the store: the own message is there, the others never were.
        self.assertEqual(self.stored(own), [[A, record_payload(1_700_000_000_000)]])
        self.assertEqual(self.stored(foreign), [])
        # A topic with the IMEI further in belongs to it too.
        status, out = self.mosquitto("mosquitto_pub", A, "mqttv5", "-q", "1", "-t", f"teltonika/{A}/data-pub",
                                     "-m", "eigen")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.stored(f"teltonika/{A}/data-pub"), [[A, "eigen"]])

    def test_mqtt5_refusal_is_0x87_and_mqtt311_refusal_closes(self):
        foreign = f"{B}/data-answers"
        raw = self.raw_tls(A)
        self.assertEqual(raw.connect_v5("own-5")[0], 0)
        raw.publish(foreign, b"eins", qos=1, packet_id=5)
        self.assertEqual(raw.packet(), (mqtt_raw.PUBACK, bytes([0, 5, NOT_AUTHORIZED])))
        raw.publish(foreign, b"zwei", qos=2, packet_id=6)
        self.assertEqual(raw.packet(), (mqtt_raw.PUBREC, bytes([0, 6, NOT_AUTHORIZED])))
        raw.publish(foreign, b"drei", qos=0)  # dropped without a word
        raw.send(bytes([mqtt_raw.PINGREQ, 0]))
        self.assertEqual(raw.packet(), (mqtt_raw.PINGRESP, b""), "the connection goes on")

        c = self.client("3.1.1", A)
        self.assertEqual(c.connect(self.tls_port), ("connack", 0))
        c.c.publish(foreign, "vier", qos=0)
        self.assertIsNotNone(c.next_event(("disconnect",)), "a refused MQTT 3.1.1 publish closes the connection")
        self.assertEqual(self.stored(foreign), [])

    def test_subscriptions_only_below_the_own_imei(self):
        for version in ("mqttv5", "mqttv311"):
            status, out = self.mosquitto("mosquitto_sub", A, version, "-t", "#", "-C", "1", "-W", "5")
            self.assertIn("All subscription requests were denied", out, version)
        c5 = self.client("5", A)
        self.assertEqual(c5.connect(self.tls_port), ("connack", 0))
        self.assertEqual(c5.subscribe(f"{A}/commands", qos=1), ("suback", [1]))
        for refused in ("+/commands", f"{B}/commands", f"+/{A}/#"):
            self.assertEqual(c5.subscribe(refused, qos=1), ("suback", [NOT_AUTHORIZED]), refused)
        c311 = self.client("3.1.1", A)
        self.assertEqual(c311.connect(self.tls_port), ("connack", 0))
        self.assertEqual(c311.subscribe("#", qos=1), ("suback", [SUBACK_FAILURE_311]))
        self.assertEqual(c311.subscribe(f"{A}/#", qos=1), ("suback", [1]))
        # A command for the tracker reaches it.
        sender = self.client("5")
        self.assertEqual(sender.connect(self.tls_port), ("connack", 0))
        sender.publish(f"{A}/commands", "getinfo", qos=1)
        self.assertEqual(c5.next_event(("message",)), ("message", f"{A}/commands", b"getinfo", 1, False))

    def test_shared_certificate_keeps_its_rights(self):
        c = self.client("3.1.1")
        self.assertEqual(c.connect(self.tls_port), ("connack", 0))
        self.assertEqual(c.subscribe("#", qos=1), ("suback", [1]))
        for topic in (f"{A}/shared", f"{B}/shared", "tracker7/shared"):
            c.publish(topic, "gemeinsam", qos=1)
            self.assertEqual(self.stored(topic), [[topic.split("/")[0], "gemeinsam"]], topic)

    def test_refusals_are_logged_and_counted(self):
        publishes = self.metric("rovelog_mqtt_not_authorized_total", action="publish")
        subscriptions = self.metric("rovelog_mqtt_not_authorized_total", action="subscribe")
        raw = self.raw_tls(B)
        self.assertEqual(raw.connect_v5("counted")[0], 0)
        raw.publish(f"{A}/counted", b"x", qos=1, packet_id=1)
        self.assertEqual(raw.packet()[0], mqtt_raw.PUBACK)
        self.assertEqual(raw.subscribe(f"{A}/counted", 1), [NOT_AUTHORIZED])
        self.assertEqual(self.metric("rovelog_mqtt_not_authorized_total", action="publish"), publishes + 1)
        self.assertEqual(self.metric("rovelog_mqtt_not_authorized_total", action="subscribe"), subscriptions + 1)
        serial = serial_of(device_files(self.certs, B)[0])
        for msg in ("Veröffentlichung nicht erlaubt", "Abonnement nicht erlaubt"):
            line = self.log_lines(msg)[-1]
            self.assertIn(" level=WARN ", line)
            self.assertIn(f"client=counted listener=tls", line)
            self.assertIn(f"zertifikat={B} seriennummer={serial} topic={A}/counted", line)

    # ------------------------------------------------------------ revocation

    def test_revocation_closes_the_live_connection_and_refuses_new_handshakes(self):
        imei = REVOKED_LIVE
        cert, key = device_files(self.certs, imei)
        # By hand, to see the DISCONNECT's reason (paho 1.6 drops a reason that comes without properties).
        live = self.raw_tls(imei)
        self.assertEqual(live.connect_v5("live")[0], 0)
        self.assertEqual(live.subscribe(f"{imei}/commands", 1), [1])
        # A session that could be resumed from its ticket later.
        session = os.path.join(self.dir, f"{imei}.session")
        status, out = openssl(self.dir, "s_client", "-tls1_2", "-connect", f"127.0.0.1:{self.tls_port}",
                              "-CAfile", os.path.join(self.certs, "ca.crt"), "-cert", cert, "-key", key,
                              "-sess_out", session)
        self.assertEqual(status, 0, out)

        number = self.revoke(imei)
        # A real peer reads the list: signed by the CA, naming the certificate.
        crl = os.path.join(self.certs, "crl.pem")
        self.assertEqual(openssl(self.dir, "crl", "-in", crl, "-CAfile", os.path.join(self.certs, "ca.crt"),
                                 "-noout"), (0, "verify OK\n"))
        self.assertIn(f"Serial Number: {serial_of(cert)}", openssl(self.dir, "crl", "-in", crl, "-noout", "-text")[1])

        packets, closed = live.until_closed(time.monotonic() + REVOCATION_PICKUP)
        self.assertTrue(closed, "the live connection ends")
        self.assertEqual([(first, body[:1]) for first, body in packets],
                         [(mqtt_raw.DISCONNECT, bytes([ADMINISTRATIVE_ACTION]))])
        self.wait_for_log("Sperrliste neu geladen", f"nummer={number}")
        self.wait_for_log("Zertifikat widerrufen, Verbindung getrennt", f"zertifikat={imei}")

        status, out = self.mosquitto("mosquitto_pub", imei, "mqttv311", "-q", "1", "-t", f"{imei}/data", "-m", "x")
        self.assertNotEqual(status, 0, out)
        self.assertTrue(self.handshake_refused(imei))
        status, out = openssl(self.dir, "s_client", "-tls1_2", "-connect", f"127.0.0.1:{self.tls_port}",
                              "-CAfile", os.path.join(self.certs, "ca.crt"), "-cert", cert, "-key", key,
                              "-sess_in", session)
        self.assertNotEqual(status, 0, "no resumption from a ticket of before")
        self.assertIn("alert certificate revoked", out)
        self.wait_for_log("TLS-Handshake fehlgeschlagen", "certificate revoked")
        self.assertEqual(self.stored(f"{imei}/data"), [])

        # The broker goes on for everyone else.
        status, out = self.mosquitto("mosquitto_pub", A, "mqttv5", "-q", "1", "-t", f"{A}/after-revoke", "-m", "ok")
        self.assertEqual(status, 0, out)
        self.assertIsNone(self.svc.proc.poll())
        status, out, err = run_rovelog(self.dir, "device", "list")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rf"(?m)^{imei}  widerrufen +  ")

    def test_broken_list_leaves_the_one_in_force(self):
        imei = REVOKED_BEFORE_BROKEN_LIST
        number = self.revoke(imei)
        self.wait_for_log("Sperrliste neu geladen", f"nummer={number}")
        crl = os.path.join(self.certs, "crl.pem")
        with open(crl, "rb") as f:
            good = f.read()
        errors = len(self.log_lines("Sperrliste fehlerhaft, die bisherige gilt weiter"))
        try:
            with open(crl + ".new", "wb") as f:
                f.write(b"-----BEGIN X509 CRL-----\nkaputt\n-----END X509 CRL-----\n")
            os.rename(crl + ".new", crl)
            self.assertTrue(wait_until(
                lambda: len(self.log_lines("Sperrliste fehlerhaft, die bisherige gilt weiter")) > errors,
                REVOCATION_PICKUP), self.svc.stderr())
            line = self.log_lines("Sperrliste fehlerhaft, die bisherige gilt weiter")[-1]
            self.assertIn(" level=ERROR ", line)
            self.assertIn("err=", line)
            # Still in force: the revoked device stays out, the others stay in.
            self.assertTrue(self.handshake_refused(imei))
            status, out = self.mosquitto("mosquitto_pub", A, "mqttv5", "-q", "1", "-t", f"{A}/broken-list",
                                         "-m", "ok")
            self.assertEqual(status, 0, out)
        finally:
            loads = len(self.log_lines("Sperrliste neu geladen"))
            with open(crl + ".new", "wb") as f:
                f.write(good)
            os.rename(crl + ".new", crl)
            self.assertTrue(wait_until(lambda: len(self.log_lines("Sperrliste neu geladen")) > loads,
                                       REVOCATION_PICKUP), self.svc.stderr())


class SharedCertificateRefused(OneServicePerClass, unittest.TestCase):
    """dongle.sharedCertificate false: the shared device certificate is refused
    at CONNECT, a tracker's own certificate is let in."""

    DIR_PREFIX = "serve_e2e_devices_unshared."

    @classmethod
    def configure(cls):
        cls.tls_port = free_port()
        return config(cls.tls_port, 0, dongle={"sharedCertificate": False})

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)
        cls.certs = os.path.join(cls.dir, "certs")
        status, out, err = run_rovelog(cls.dir, "device", "cert", A)
        if status != 0:
            raise AssertionError(f"device cert: {out}{err}")

    def test_shared_certificate_is_refused_and_an_own_one_taken(self):
        for version, refusal in (("5", NOT_AUTHORIZED), ("3.1.1", 5)):
            c = Client(version, user=USER, password=PASSWORD, tls=tls_options(self.certs))
            self.addCleanup(c.close)
            self.assertEqual(c.connect(self.tls_port), ("connack", refusal), version)
        cert, key = device_files(self.certs, A)
        own = Client("5", user=USER, password=PASSWORD, tls=tls_options(self.certs, cert=cert, key=key))
        self.addCleanup(own.close)
        self.assertEqual(own.connect(self.tls_port), ("connack", 0))
        lines = [line for line in self.svc.lines() if (p := parse_line(line)) and p[1] == "Anmeldung abgelehnt"]
        self.assertEqual(len(lines), 2, self.svc.stderr())
        self.assertIn("zertifikat=fmc003", lines[0])
        self.assertIn('ursache="gemeinsames Gerätezertifikat nicht zugelassen (dongle.sharedCertificate)"', lines[0])


class StartWithBrokenList(unittest.TestCase):
    def test_serve_refuses_to_start_with_a_list_that_does_not_read(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        directory = tempfile.mkdtemp(prefix="serve_e2e_devices_broken.")
        self.addCleanup(shutil.rmtree, directory, True)
        write_config(directory, config(free_port(), 0))
        gencerts(directory)
        with open(os.path.join(directory, "certs", "crl.pem"), "w") as f:
            f.write("kaputt\n")
        r = subprocess.run([BIN, "serve"], cwd=directory, capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 1)
        last = r.stderr.splitlines()[-1]
        self.assertEqual(parse_line(last)[:2], ("ERROR", "Sperrliste fehlerhaft"), r.stderr)
        self.assertIn("datei=certs/crl.pem err=", last)


if __name__ == "__main__":
    unittest.main()
