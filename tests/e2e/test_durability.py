"""Acknowledged means stored: several trackers publish QoS 1 messages, each
with a unique counter, while the service is killed (SIGKILL) or stopped
(SIGTERM) at a random moment. After a restart on the same database every
message the broker acknowledged is there, decoded; nothing is there that was
never sent; and once the trackers have reconnected and sent again what was not
acknowledged, every message is there (some possibly twice)."""

import collections
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serve_support import (BIN, PASSWORD, USER, Client, Service, config, free_port, gencerts,  # noqa: E402
                           sql, tls_options, write_config)

# Per tracker; the service goes down somewhere in the middle.
MESSAGES_PER_TRACKER = 1500
# QoS 1 messages a tracker keeps unacknowledged at once.
WINDOW = 40
# Upper bounds only.
PROGRESS_TIMEOUT = 120
RESEND_TIMEOUT = 120
DISCONNECT_TIMEOUT = 30


class Tracker:
    """One client publishing numbered QoS 1 records from its own thread, at
    most WINDOW of them unacknowledged at a time; it reconnects after a lost
    connection and then sends the unacknowledged ones again."""

    def __init__(self, index, version, port, tls=None):
        self.index = index
        self.imei = f"35000000000{index:04d}"
        self.port = port
        self.sent = []  # (counter, message id) in publish order
        self.acked = set()  # message ids whose PUBACK came
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.client = Client(version, client_id=f"tracker-{self.imei}", user=USER, password=PASSWORD, tls=tls,
                             clean=False, auto_reconnect=True, max_inflight=WINDOW)
        # paho's MQTTMessageInfo.is_published() raises for a message published
        # while the connection was down, even after it went out and was
        # acknowledged; the acknowledgements are counted here instead.
        self.client.c.on_publish = self._on_publish
        self.thread = threading.Thread(target=self._publish_all, daemon=True)

    def _on_publish(self, client, userdata, mid):
        with self.lock:
            self.acked.add(mid)

    def start(self):
        result = self.client.connect(self.port)
        if result != ("connack", 0):
            raise AssertionError(f"tracker {self.index}: {result}")
        self.thread.start()

    def counter(self, i):
        return f"{self.imei}-{i:05d}"

    def _publish_all(self):
        pending = collections.deque()
        for i in range(MESSAGES_PER_TRACKER):
            while not self.stop.is_set():
                with self.lock:
                    while pending and pending[0] in self.acked:
                        pending.popleft()
                    if len(pending) < WINDOW:
                        break
                time.sleep(0.002)
            if self.stop.is_set():
                return
            payload = json.dumps({"state": {"reported": {"ts": 1_700_000_000_000 + i, "sp": i % 120,
                                                         "cnt": self.counter(i)}}})
            info = self.client.c.publish(f"{self.imei}/data", payload, qos=1)
            with self.lock:
                self.sent.append((self.counter(i), info.mid))
                pending.append(info.mid)

    def acknowledged(self):
        with self.lock:
            return {cnt for cnt, mid in self.sent if mid in self.acked}

    def all_sent(self):
        with self.lock:
            return {cnt for cnt, _ in self.sent}

    def unacknowledged(self):
        with self.lock:
            return sum(mid not in self.acked for _, mid in self.sent)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=DISCONNECT_TIMEOUT)
        self.client.close()


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"not within {timeout}s: {what}")


class AcknowledgedMeansStored(unittest.TestCase):
    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="durability_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.tls_port, self.plain_port = free_port(), free_port()
        write_config(self.dir, config(self.tls_port, self.plain_port))
        gencerts(self.dir)
        self.db = os.path.join(self.dir, "rovelog.db")
        self.seed = random.randrange(1 << 30)
        self.rng = random.Random(self.seed)

    def start_service(self):
        svc = Service(self.dir)
        self.addCleanup(svc.kill)
        svc.wait_running()
        return svc

    def stored(self):
        """counter -> list of (parsed, records) for every stored copy."""
        rows = sql(self.db, "SELECT CAST(m.payload AS TEXT), m.parsed, "
                            "(SELECT count(*) FROM records r WHERE r.raw_id = m.id) FROM raw_messages m")
        out = collections.defaultdict(list)
        for payload, parsed, records in rows:
            out[json.loads(payload)["state"]["reported"]["cnt"]].append((parsed, records))
        return out

    def run_interrupted(self, interrupt):
        svc = self.start_service()
        certs = os.path.join(self.dir, "certs")
        trackers = [
            Tracker(1, "3.1.1", self.tls_port, tls_options(certs)),
            Tracker(2, "5", self.tls_port, tls_options(certs)),
            Tracker(3, "3.1.1", self.plain_port),
            Tracker(4, "3.1", self.plain_port),
        ]
        for t in trackers:
            self.addCleanup(t.close)
            t.start()

        # Interrupt once a random share of all messages has been acknowledged.
        total = MESSAGES_PER_TRACKER * len(trackers)
        target = self.rng.randint(total // 5, total * 4 // 5)
        wait_until(lambda: sum(len(t.acknowledged()) for t in trackers) >= target, PROGRESS_TIMEOUT,
                   f"{target} acknowledgements (seed {self.seed})")
        time.sleep(self.rng.uniform(0, 0.2))
        status = interrupt(svc)

        for t in trackers:
            t.stop.set()
        for t in trackers:
            t.thread.join(timeout=DISCONNECT_TIMEOUT)
        for t in trackers:
            wait_until(lambda: not t.client.connected.is_set(), DISCONNECT_TIMEOUT, f"tracker {t.index} sees the end")
        # Every acknowledgement the service sent before it went down has been read by now.
        acked = {t.index: t.acknowledged() for t in trackers}
        sent = {t.index: t.all_sent() for t in trackers}
        in_flight = sum(t.unacknowledged() for t in trackers)

        restarted = self.start_service()
        stored = self.stored()
        for t in trackers:
            missing = sorted(c for c in acked[t.index] if c not in stored)
            self.assertEqual(missing, [], f"tracker {t.index}: acknowledged but not stored (seed {self.seed})")
            undecoded = sorted(c for c in acked[t.index] if (1, 1) not in stored[c])
            self.assertEqual(undecoded, [], f"tracker {t.index}: acknowledged before its record was stored")
        never_sent = sorted(set(stored) - set().union(*sent.values()))
        self.assertEqual(never_sent, [])

        # The trackers reconnect to the restarted service and send what was not
        # acknowledged again; then every message they sent is stored.
        wait_until(lambda: all(t.unacknowledged() == 0 for t in trackers), RESEND_TIMEOUT,
                   f"{in_flight} unacknowledged messages sent again (seed {self.seed})")
        stored = self.stored()
        for t in trackers:
            missing = sorted(c for c in sent[t.index] if c not in stored)
            self.assertEqual(missing, [], f"tracker {t.index}: sent but not stored after resending")
        self.assertEqual(sorted(set(stored) - set().union(*sent.values())), [])
        for t in trackers:
            t.close()
        self.assertEqual(restarted.stop(), 0, restarted.stderr())
        return status, sum(len(s) for s in sent.values()), sum(len(a) for a in acked.values())

    def test_kill_9_at_a_random_moment(self):
        def kill(svc):
            svc.proc.send_signal(signal.SIGKILL)
            return svc.proc.wait(timeout=DISCONNECT_TIMEOUT)

        status, sent, acked = self.run_interrupted(kill)
        self.assertEqual(status, -signal.SIGKILL)
        self.assertGreater(sent, 0)
        print(f"\n  seed {self.seed}: {sent} sent, {acked} acknowledged before SIGKILL", file=sys.stderr)

    def test_sigterm_at_a_random_moment(self):
        def terminate(svc):
            status = svc.stop(signal.SIGTERM)
            self.assertIn("beende...", svc.stderr())
            return status

        status, sent, acked = self.run_interrupted(terminate)
        self.assertEqual(status, 0)
        print(f"\n  seed {self.seed}: {sent} sent, {acked} acknowledged before SIGTERM", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
