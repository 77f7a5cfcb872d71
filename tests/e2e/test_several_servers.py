"""Two `rovelog serve` instances on one PostgreSQL database behind HAProxy
(the example configuration of packaging/, on loopback), TLS passing through
HAProxy to the brokers, which share one certificate set: 20 publishers through
it, every acknowledged message stored exactly once; then one instance killed
with SIGKILL mid-run: its clients reconnect through HAProxy to the other and
nothing acknowledged is lost."""

import http.client
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import pg_support
from serve_support import (BIN, PASSWORD, USER, Client, Service, config, free_port, gencerts, record_payload,
                           tls_options, wait_until, write_config)

HAPROXY = "/usr/sbin/haproxy"
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "haproxy-rovelog.cfg")
PUBLISHERS = 20
MESSAGES = 20
SETTLE_TIMEOUT = 120


def haproxy_config(front_port, back_ports):
    """The example configuration with loopback addresses."""
    with open(EXAMPLE) as f:
        text = f.read()
    text = text.replace("bind 0.0.0.0:8883", f"bind 127.0.0.1:{front_port}")
    for n, port in enumerate(back_ports, 1):
        text = re.sub(rf"server rovelog{n} \S+", f"server rovelog{n} 127.0.0.1:{port}", text)
    return text


class SeveralServersTest(pg_support.PgServerTestCase):
    @classmethod
    def skip_reason(cls):
        if not BIN:
            return "ROVELOG_BIN not set"
        if not os.path.exists(HAPROXY):
            return "HAProxy ist nicht installiert (Debian-Paket haproxy)"
        return None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="several_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.uri = self.pg.fresh_database()
        self.ports = [free_port(), free_port()]
        self.web_ports = [free_port(), free_port()]
        self.services = []
        for n, (port, web) in enumerate(zip(self.ports, self.web_ports), 1):
            name = f"serve{n}.json"
            write_config(self.dir, config(tls_port=port, web_port=web, database=self.uri), name)
            if n == 1:
                gencerts(self.dir, name)  # the one certificate set of both
            svc = Service(self.dir, name)
            self.addCleanup(svc.kill)
            self.services.append(svc)
        for svc in self.services:
            svc.wait_running()
        self.front = free_port()
        cfg = os.path.join(self.dir, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(haproxy_config(self.front, self.ports))
        with open(os.path.join(self.dir, "haproxy.err"), "wb") as err:
            self.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", cfg], stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(self.stop_haproxy)
        self.tls = tls_options(os.path.join(self.dir, "certs"))
        clients = Client(user=USER, password=PASSWORD, tls=self.tls)
        self.assertTrue(wait_until(lambda: clients.connect(self.front)[0] == "connack", 30), self.haproxy_log())
        clients.close()

    def stop_haproxy(self):
        if self.haproxy.poll() is None:
            self.haproxy.terminate()
        self.haproxy.wait(timeout=30)

    def haproxy_log(self):
        with open(os.path.join(self.dir, "haproxy.err"), errors="replace") as f:
            return f.read()

    def received_qos1(self, web_port):
        """The QoS 1 messages an instance accepted, from its metrics."""
        conn = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        found = re.search(r'^rovelog_mqtt_messages_received_total\{qos="1"\} (\d+)$', text, re.M)
        return int(found.group(1)) if found else 0

    def stored(self):
        """How often each payload is stored."""
        rows = self.pg.psql(self.uri.rsplit("/", 1)[1],
                            "SELECT convert_from(payload, 'UTF8'), count(*) FROM raw_messages GROUP BY 1")
        counts = {}
        for line in rows.splitlines():
            payload, count = line.rsplit("|", 1)
            counts[payload] = int(count)
        return counts

    def publish_all(self, during=None):
        """Every publisher sends MESSAGES QoS 1 messages through HAProxy, one
        waiting for its acknowledgement at a time; `during` runs once half of
        them are sent. Returns the payloads that were acknowledged."""
        acknowledged = []
        lock = threading.Lock()
        half = threading.Barrier(PUBLISHERS + 1)

        def publisher(n):
            c = Client(user=USER, password=PASSWORD, client_id=f"tracker-{n}", clean=False, auto_reconnect=True,
                       tls=self.tls)
            if c.connect(self.front)[0] != "connack":
                half.abort()
                return
            imei = str(356307042441013 + n * 1000)
            for seq in range(MESSAGES):
                if seq == MESSAGES // 2:
                    half.wait(timeout=SETTLE_TIMEOUT)
                payload = record_payload(1714557600000 + seq * 1000, seq=seq, dev=n)
                info = c.c.publish(f"{imei}/data", payload, qos=1)
                if wait_until(info.is_published, SETTLE_TIMEOUT):
                    with lock:
                        acknowledged.append(payload)
            c.close()

        threads = [threading.Thread(target=publisher, args=(n,)) for n in range(PUBLISHERS)]
        for t in threads:
            t.start()
        half.wait(timeout=SETTLE_TIMEOUT)
        if during:
            during()
        for t in threads:
            t.join(timeout=SETTLE_TIMEOUT * 2)
        return acknowledged

    def test_every_acknowledged_message_is_stored_once(self):
        acknowledged = self.publish_all()
        self.assertEqual(len(acknowledged), PUBLISHERS * MESSAGES)
        self.assertEqual(self.stored(), {p: 1 for p in acknowledged})
        # Both brokers took a share of them.
        received = [self.received_qos1(web) for web in self.web_ports]
        self.assertEqual(sum(received), PUBLISHERS * MESSAGES)
        self.assertTrue(all(n > 0 for n in received), received)
        for svc in self.services:
            self.assertEqual(svc.stop(), 0, svc.stderr())

    def test_a_killed_instance_loses_nothing_acknowledged(self):
        victim = self.services[0]
        before_kill = []

        def kill_victim():
            before_kill.append(self.received_qos1(self.web_ports[0]))
            os.kill(victim.proc.pid, signal.SIGKILL)

        acknowledged = self.publish_all(during=kill_victim)
        victim.proc.wait(timeout=30)
        self.assertGreater(before_kill[0], 0)  # it had trackers of its own when it died
        self.assertEqual(len(acknowledged), PUBLISHERS * MESSAGES, self.haproxy_log())
        stored = self.stored()
        lost = [p for p in acknowledged if stored.get(p, 0) == 0]
        self.assertEqual(lost, [])
        # A message whose acknowledgement died with the instance is sent again
        # to the other (QoS 1 delivers at least once): stored at most twice.
        self.assertLessEqual(max(stored.values()), 2)
        self.assertEqual(set(stored), set(acknowledged))
        self.assertEqual(self.services[1].stop(), 0, self.services[1].stderr())


if __name__ == "__main__":
    unittest.main()
