"""/metrics and /healthz of a live `rovelog serve`: Debian's promtool checks the
scrape after real traffic, and each kind of traffic moves exactly the counters
it should, by as much as the test sent; the health check answers 503 while a
write of the store waits for a lock another process holds, and 200 again
afterwards."""

import http.client
import os
import re
import subprocess
import time
import unittest

from serve_support import (CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, RawClient, config,
                           free_port, gencerts, record_payload, tls_options)

# A sample line: name, labels (without braces) and value.
SAMPLE_RE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL_RE = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')

# The counters that count events: each case says which of them it moves, the
# others must stay as they were.
EVENT_FAMILIES = (
    "rovelog_mqtt_connections_accepted_total",
    "rovelog_mqtt_connections_refused_total",
    "rovelog_mqtt_tls_handshake_failures_total",
    "rovelog_mqtt_messages_received_total",
    "rovelog_mqtt_queue_limit_drops_total",
    "rovelog_messages_stored_total",
    "rovelog_store_failures_total",
    "rovelog_records_decoded_total",
    "rovelog_payloads_undecodable_total",
    "rovelog_store_call_duration_seconds_count",
    "rovelog_live_events_total",
)


def parse_samples(text):
    """{(name, ((label, value), ...)): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE_RE.match(line)
        if not m:
            raise AssertionError(f"not a sample line: {line!r}")
        labels = tuple(sorted(LABEL_RE.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


def openssl(cwd, *args):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")


class Metrics(OneServicePerClass, unittest.TestCase):
    DIR_PREFIX = "serve_e2e_metrics."

    @classmethod
    def configure(cls):
        cls.tls_port, cls.plain_port, cls.web_port = free_port(), free_port(), free_port()
        return config(cls.tls_port, cls.plain_port, cls.web_port)

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)
        cls.before_start = time.time()
        cls.certs = os.path.join(cls.dir, "certs")
        # A device certificate of a CA the broker does not know.
        openssl(cls.dir, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "foreign.key",
                "-out", "foreign.crt", "-days", "1", "-subj", "/CN=fremd")

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=CLIENT_TIMEOUT)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type"), resp.read().decode()
        finally:
            conn.close()

    def scrape(self):
        status, content_type, body = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        return body

    def client(self, *args, **kwargs):
        c = Client(*args, **kwargs)
        self.addCleanup(c.close)
        return c

    # ---------------------------------------------------------------- traffic

    def publish_tls(self, n, qos):
        c = self.client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.certs))
        self.assertEqual(c.connect(self.tls_port), ("connack", 0))
        for i in range(n):
            c.publish("356307042441013/data", record_payload(1_700_000_000_000 + i), qos=qos)
        c.close()

    def publish_plain_undecodable(self, n):
        c = self.client("5", user=USER, password=PASSWORD)
        self.assertEqual(c.connect(self.plain_port), ("connack", 0))
        for i in range(n):
            c.publish("tracker7/data", f"kein JSON {i}", qos=0)
        # QoS 0 has no answer: a QoS 1 record behind them tells when all are through.
        c.publish("356307042441013/data", record_payload(1_700_000_000_000), qos=1)
        c.close()

    def wrong_login(self):
        c = self.client("3.1.1", user=USER, password="falsch")
        self.assertEqual(c.connect(self.plain_port), ("connack", 5))

    def tls_refused(self, **cert):
        c = self.client("3.1.1", user=USER, password=PASSWORD, tls=tls_options(self.certs, **cert))
        self.assertEqual(c.connect(self.tls_port)[0], "failed")

    def plain_mqtt_on_tls_port(self):
        with RawClient(self.tls_port) as raw:
            raw.send(b"\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00")
            raw.read_to_end()

    def bytes_before_connect(self):
        with RawClient(self.plain_port) as raw:
            raw.send(b"\xc0\x00")  # PINGREQ as the first packet
            raw.read_to_end()

    # ---------------------------------------------------------------- tests

    def test_each_kind_of_traffic_moves_its_counters_by_what_was_sent(self):
        foreign = {"cert": os.path.join(self.dir, "foreign.crt"), "key": os.path.join(self.dir, "foreign.key")}
        server_as_device = {"cert": os.path.join(self.certs, "server.crt"),
                            "key": os.path.join(self.certs, "server.key")}
        stored = "rovelog_messages_stored_total"
        received = "rovelog_mqtt_messages_received_total"
        calls = "rovelog_store_call_duration_seconds_count"
        refused = "rovelog_mqtt_connections_refused_total"
        handshake = "rovelog_mqtt_tls_handshake_failures_total"
        live = "rovelog_live_events_total"
        cases = [
            ("5 records at QoS 1 over TLS", lambda: self.publish_tls(5, 1), {
                key("rovelog_mqtt_connections_accepted_total", listener="tls"): 1,
                key(received, qos="1"): 5, key(stored): 5, key("rovelog_records_decoded_total"): 5,
                key(calls, operation="save_raw"): 5, key(calls, operation="save_record"): 5,
                key(calls, operation="mark_parsed"): 5, key(live): 5}),
            ("3 records at QoS 2 over TLS", lambda: self.publish_tls(3, 2), {
                key("rovelog_mqtt_connections_accepted_total", listener="tls"): 1,
                key(received, qos="2"): 3, key(stored): 3, key("rovelog_records_decoded_total"): 3,
                key(calls, operation="save_raw"): 3, key(calls, operation="save_record"): 3,
                key(calls, operation="mark_parsed"): 3, key(live): 3}),
            ("4 undecodable at QoS 0, then a record at QoS 1", lambda: self.publish_plain_undecodable(4), {
                key("rovelog_mqtt_connections_accepted_total", listener="tcp"): 1,
                key(received, qos="0"): 4, key(received, qos="1"): 1, key(stored): 5,
                key("rovelog_payloads_undecodable_total"): 4, key("rovelog_records_decoded_total"): 1,
                key(calls, operation="save_raw"): 5, key(calls, operation="save_record"): 1,
                key(calls, operation="mark_parsed"): 1, key(live): 1}),
            ("wrong password", self.wrong_login, {key(refused, listener="tcp", reason="login"): 1}),
            ("TLS without a client certificate", lambda: self.tls_refused(with_client_cert=False), {
                key(refused, listener="tls", reason="certificate"): 1, key(handshake, listener="tls"): 1}),
            ("certificate of another CA", lambda: self.tls_refused(**foreign), {
                key(refused, listener="tls", reason="certificate"): 1, key(handshake, listener="tls"): 1}),
            ("server certificate as device certificate", lambda: self.tls_refused(**server_as_device), {
                key(refused, listener="tls", reason="certificate"): 1, key(handshake, listener="tls"): 1}),
            ("plain MQTT on the TLS port", self.plain_mqtt_on_tls_port, {key(handshake, listener="tls"): 1}),
            ("a packet before CONNECT", self.bytes_before_connect,
             {key(refused, listener="tcp", reason="protocol"): 1}),
        ]
        for name, action, moves in cases:
            with self.subTest(name):
                before = parse_samples(self.scrape())
                action()
                # The broker counts a refusal as it closes, maybe after the client saw it.
                deadline = time.monotonic() + CLIENT_TIMEOUT
                while True:
                    after = parse_samples(self.scrape())
                    changed = {k: after[k] - before.get(k, 0) for k in after
                               if k[0] in EVENT_FAMILIES and after[k] != before.get(k, 0)}
                    open_now = {listener: after[key("rovelog_mqtt_connections_open", listener=listener)]
                                for listener in ("tls", "tcp")}
                    if (changed == moves and open_now == {"tls": 0, "tcp": 0}) or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertEqual(changed, moves)
                self.assertEqual(open_now, {"tls": 0, "tcp": 0})

    def test_promtool_accepts_the_scrape_after_traffic(self):
        self.publish_tls(2, 1)
        self.wrong_login()
        text = self.scrape()
        r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(r.stdout.decode() + r.stderr.decode(), "")
        samples = parse_samples(text)
        self.assertTrue(all(name.startswith("rovelog_") for name, _ in samples))
        self.assertGreater(samples[key("rovelog_mqtt_received_bytes_total")], 0)
        self.assertGreater(samples[key("rovelog_mqtt_sent_bytes_total")], 0)
        self.assertEqual(samples[key("rovelog_database_size_bytes")], os.path.getsize(self.db))
        self.assertEqual(samples[key("rovelog_live_viewers")], 0)
        self.assertEqual(samples[key("rovelog_live_viewers_overrun_total")], 0)
        started = samples[key("rovelog_process_start_time_seconds")]
        self.assertTrue(self.before_start <= started <= time.time(), (self.before_start, started))

    def test_open_connections_by_listener(self):
        base = parse_samples(self.scrape())[key("rovelog_mqtt_connections_open", listener="tcp")]
        clients = [RawClient(self.plain_port) for _ in range(3)]
        try:
            for c in clients:
                c.login(client_id=f"offen-{id(c)}")
            now = parse_samples(self.scrape())[key("rovelog_mqtt_connections_open", listener="tcp")]
            self.assertEqual(now, base + 3)
        finally:
            for c in clients:
                c.close()
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while time.monotonic() < deadline:
            now = parse_samples(self.scrape())[key("rovelog_mqtt_connections_open", listener="tcp")]
            if now == base:
                break
            time.sleep(0.05)
        self.assertEqual(now, base)

    def test_health_is_503_while_a_write_waits_for_another_process_and_200_again(self):
        self.assertEqual(self.get("/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        # Another process holds the database's write lock for a while; the
        # service's next write waits for it inside SQLite, holding the store.
        holder = subprocess.Popen(["sqlite3", self.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(lambda: holder.poll() is None and holder.communicate("ROLLBACK;\n.quit\n"))
        holder.stdin.write("BEGIN IMMEDIATE;\nSELECT 'gesperrt';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "gesperrt")
        c = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(c.connect(self.plain_port), ("connack", 0))
        info = c.c.publish("356307042441013/data", record_payload(1), qos=1)
        answers = []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not info.is_published():
            answers.append(self.get("/healthz"))
            if answers[-1][0] == 503:
                break
        still_waiting = not info.is_published()
        holder.communicate("COMMIT;\n.quit\n", timeout=CLIENT_TIMEOUT)
        self.assertEqual(answers[-1], (503, "text/plain; charset=utf-8",
                                       "Datenbank antwortet nicht: Datenbank ist belegt\n"), answers)
        self.assertTrue(still_waiting, "the 503 came only after the write")
        deadline = time.monotonic() + CLIENT_TIMEOUT
        while not info.is_published() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(info.is_published())
        self.assertEqual(self.get("/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))


if __name__ == "__main__":
    unittest.main()
