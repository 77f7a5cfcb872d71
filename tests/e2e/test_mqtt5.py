"""MQTT 5 features as clients see them: python3-paho-mqtt and a raw MQTT 5
client against our broker library (the bare test executable) and, where
Debian's mosquitto implements the same feature, against mosquitto too, with
what the clients observe compared.

Short intervals stand in for long ones: message expiry intervals of a second
or two, and for our broker's own expiry cap a test-only option of the bare
broker (production keeps a day)."""

import os
import queue
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from mqtt_raw import CONNACK, PUBACK, RawClient, mstr, packet, prop_u16, prop_u32, props_block, publish_packet
from test_broker_diff import PATIENCE, Client, Mosquitto, Ours, runner_path, wait_listening

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

# ---- raw MQTT 5 (mqtt_raw), for what paho does for us (acknowledging, choosing topics) ----


def send_numbered(raw, topic, count):
    """Sends `count` QoS 1 PUBLISHes with the payloads "0", "1", ... in a
    thread of their own (so that neither side's buffers stall the test), and
    returns the started thread."""
    sender = threading.Thread(target=lambda: raw.send(b"".join(
        publish_packet(topic, str(i).encode(), qos=1, packet_id=i % 65535 + 1, props=b"")
        for i in range(count))))
    sender.start()
    return sender


# ---- a paho MQTT 5 client ----


class Client5(Client):
    """The differential tests' paho client, in MQTT 5 with its properties; what
    it collects are paho's message objects, properties included."""

    def __init__(self, port, client_id, clean=True, session_expiry=None, will=None, will_delay=None,
                 connect_props=None):
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.port, self.clean = port, clean
        self.messages = queue.Queue()
        self.connacks = queue.Queue()
        self.subacks = queue.Queue()
        self.acked = set()
        self.acked_cv = threading.Condition()
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.client.on_connect = lambda c, u, flags, rc, props=None: self.connacks.put(
            (rc.value, bool(flags.get("session present")), props))
        self.client.on_subscribe = lambda c, u, mid, rcs, props=None: self.subacks.put([r.value for r in rcs])
        self.client.on_publish = self._on_publish
        self.props = Properties(PacketTypes.CONNECT)
        if session_expiry is not None:
            self.props.SessionExpiryInterval = session_expiry
        for name, value in (connect_props or {}).items():
            setattr(self.props, name, value)
        if will:
            will_props = None
            if will_delay is not None:
                will_props = Properties(PacketTypes.WILLMESSAGE)
                will_props.WillDelayInterval = will_delay
            topic, payload = will
            self.client.will_set(topic, payload, 1, False, properties=will_props)

    def _on_publish(self, c, u, mid):
        with self.acked_cv:
            self.acked.add(mid)
            self.acked_cv.notify_all()

    def connect(self):
        """(reason code, session present, CONNACK properties)."""
        self.client.connect("127.0.0.1", self.port, keepalive=30, clean_start=self.clean, properties=self.props)
        self.client.loop_start()
        return self.connacks.get(timeout=PATIENCE)

    def subscribe(self, topic_filter, qos=1, subscription_id=None):
        props = None
        if subscription_id is not None:
            props = Properties(PacketTypes.SUBSCRIBE)
            props.SubscriptionIdentifier = subscription_id
        self.client.subscribe(topic_filter, options=SubscribeOptions(qos=qos), properties=props)
        return self.subacks.get(timeout=PATIENCE)

    def publish(self, topic, payload, qos=1, retain=False, expiry=None):
        props = None
        if expiry is not None:
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = expiry
        info = self.client.publish(topic, payload, qos, retain, properties=props)
        if qos:
            with self.acked_cv:
                self.acked_cv.wait_for(lambda: info.mid in self.acked, timeout=PATIENCE)
            return info.mid in self.acked
        return True


def payloads(messages):
    return sorted(m.payload.decode() for m in messages)


def expiry_of(message):
    return getattr(message.properties, "MessageExpiryInterval", None)


# ---- scenarios both brokers implement: each returns what its clients observed ----


def scenario_shared_subscriptions(port):
    members = [Client5(port, f"share-{i}") for i in range(2)]
    plain = Client5(port, "share-plain")
    for c in members + [plain]:
        c.connect()
    observed = {"subacks": [c.subscribe("$share/fleet/shared/#", 1) for c in members]}
    plain.subscribe("shared/#", 1)
    pub = Client5(port, "share-pub")
    pub.connect()
    sent = [f"m{i}" for i in range(20)]
    for text in sent:
        pub.publish("shared/pos", text)
    got = [payloads(c.collect()) for c in members]
    observed["plain subscriber gets every message"] = payloads(plain.collect(0.1)) == sorted(sent)
    observed["each message to one member"] = sorted(got[0] + got[1]) == sorted(sent)
    observed["both members served"] = all(got)
    for c in members + [plain, pub]:
        c.disconnect()
    return observed


def scenario_subscription_identifiers(port):
    sub = Client5(port, "sid-sub")
    sub.connect()
    sub.subscribe("sid/a/+", 1, subscription_id=7)
    sub.subscribe("sid/b/#", 1, subscription_id=268435455)
    sub.subscribe("sid/c", 1)
    pub = Client5(port, "sid-pub")
    pub.connect()
    for topic in ("sid/a/1", "sid/b/x/y", "sid/c"):
        pub.publish(topic, topic)
    observed = {"deliveries": sorted(
        (m.topic, getattr(m.properties, "SubscriptionIdentifier", None) or []) for m in sub.collect())}
    sub.disconnect()
    pub.disconnect()
    return observed


def scenario_topic_alias(port):
    sub = Client5(port, "alias-sub")
    sub.connect()
    sub.subscribe("alias/#", 1)
    raw = RawClient(port, timeout=PATIENCE)
    observed = {"connack": raw.connect_v5("alias-pub")[0]}
    raw.publish("alias/first", b"set", 1, 1, prop_u16(0x23, 1))     # topic and alias: sets it
    raw.publish("", b"use", 1, 2, prop_u16(0x23, 1))                 # alias alone: its topic
    raw.publish("alias/second", b"reset", 1, 3, prop_u16(0x23, 1))   # a new topic for the alias
    raw.publish("", b"again", 1, 4, prop_u16(0x23, 1))
    acks = [raw.packet() for _ in range(4)]
    observed["acks"] = [(first, bytes(body[:2])) for first, body in acks]
    observed["delivered"] = sorted((m.topic, m.payload.decode()) for m in sub.collect())
    raw.close()
    sub.disconnect()
    return observed


def scenario_flow_control(port):
    """A subscriber with Receive Maximum 1 gets the next QoS 1 message only
    after it acknowledged the one before [MQTT-3.3.4-7]."""
    raw = RawClient(port, timeout=PATIENCE)
    raw.connect_v5("flow-sub", prop_u16(0x21, 1))
    raw.subscribe("flow/#", 1)
    pub = Client5(port, "flow-pub")
    pub.connect()
    for i in range(4):
        pub.publish("flow/x", f"f{i}")
    observed = {"rounds": []}
    for _ in range(5):
        got = raw.publishes()
        observed["rounds"].append([p[4].decode() for p in got])
        for p in got:
            raw.ack(p[2])
        if not got:
            break
    raw.close()
    pub.disconnect()
    return observed


def scenario_maximum_packet_size(port):
    """A message larger than the subscriber's Maximum Packet Size is not sent to
    it, and what follows still arrives [MQTT-3.1.2-24] [MQTT-3.1.2-25]."""
    raw = RawClient(port, timeout=PATIENCE)
    raw.connect_v5("small-sub", prop_u32(0x27, 200))
    raw.subscribe("size/#", 1)
    other = Client5(port, "big-sub")
    other.connect()
    other.subscribe("size/#", 1)
    pub = Client5(port, "size-pub")
    pub.connect()
    for text in ("small-1", "x" * 500, "small-2", "y" * 5000, "small-3"):
        pub.publish("size/t", text)
    got = raw.publishes()
    for p in got:
        raw.ack(p[2])
    observed = {"small subscriber": [p[4].decode() for p in got],
                "other subscriber": [len(m.payload) for m in other.collect()]}
    raw.close()
    other.disconnect()
    pub.disconnect()
    return observed


def scenario_message_expiry(port):
    """Messages queued for an offline session expire; the rest arrive with the
    expiry interval less the time they waited."""
    sub = Client5(port, "exp-sub", clean=False, session_expiry=300)
    sub.connect()
    sub.subscribe("exp/#", 1)
    sub.disconnect()
    pub = Client5(port, "exp-pub")
    pub.connect()
    pub.publish("exp/short", "short", expiry=1)
    pub.publish("exp/long", "long", expiry=60)
    pub.publish("exp/none", "none")
    pub.disconnect()
    time.sleep(2.5)
    again = Client5(port, "exp-sub", clean=False, session_expiry=300)
    observed = {"session present": again.connect()[1]}
    got = {m.payload.decode(): expiry_of(m) for m in again.collect()}
    observed["delivered"] = sorted(got)
    observed["long: interval counted down"] = got.get("long") is not None and 50 <= got["long"] <= 58
    observed["none: no interval"] = got.get("none")
    again.disconnect()
    return observed


def scenario_retained_expiry(port):
    pub = Client5(port, "rexp-pub")
    pub.connect()
    pub.publish("rexp/short", "short", retain=True, expiry=1)
    pub.publish("rexp/long", "long", retain=True, expiry=60)
    early = Client5(port, "rexp-early")
    early.connect()
    early.subscribe("rexp/#", 1)
    observed = {"at once": payloads(early.collect())}
    time.sleep(2.5)
    late = Client5(port, "rexp-late")
    late.connect()
    late.subscribe("rexp/#", 1)
    observed["later"] = payloads(late.collect())
    pub.publish("rexp/long", "", retain=True)  # leave nothing behind
    for c in (pub, early, late):
        c.disconnect()
    return observed


def scenario_session_expiry(port):
    observed = {}
    for expiry in (1, 60):
        client_id = f"sexp-{expiry}"
        sub = Client5(port, client_id, clean=False, session_expiry=expiry)
        sub.connect()
        sub.subscribe("sexp/#", 1)
        sub.disconnect()
        time.sleep(3)
        pub = Client5(port, f"sexp-pub-{expiry}")
        pub.connect()
        pub.publish("sexp/x", f"after {expiry}")
        pub.disconnect()
        again = Client5(port, client_id, clean=False, session_expiry=0)
        observed[f"expiry {expiry}: present"] = again.connect()[1]
        observed[f"expiry {expiry}: queued"] = payloads(again.collect())
        again.disconnect()
    return observed


def scenario_will_delay(port):
    watcher = Client5(port, "wd-watch")
    watcher.connect()
    watcher.subscribe("wd/#", 1)
    observed = {}

    # Published once the delay has passed.
    late = Client5(port, "wd-late", session_expiry=60, will=("wd/late", "late"), will_delay=2)
    late.connect()
    late.vanish()
    observed["delay 2: within 1 s"] = payloads(watcher.collect(1.0))
    observed["delay 2: later"] = payloads(watcher.collect(3.0))

    # The client returns to its session in time: no will.
    back = Client5(port, "wd-back", session_expiry=60, will=("wd/back", "back"), will_delay=3)
    back.connect()
    back.vanish()
    time.sleep(1)
    again = Client5(port, "wd-back", clean=False, session_expiry=60)
    observed["returned: present"] = again.connect()[1]
    observed["returned: wills"] = payloads(watcher.collect(4.0))
    again.disconnect()

    # The session ends before the delay: the will goes out with it.
    short = Client5(port, "wd-short", session_expiry=1, will=("wd/short", "short"), will_delay=30)
    short.connect()
    short.vanish()
    observed["session ends first: wills"] = payloads(watcher.collect(4.0))
    watcher.disconnect()
    return observed


SCENARIOS = [
    ("shared subscriptions", scenario_shared_subscriptions),
    ("subscription identifiers", scenario_subscription_identifiers),
    ("topic aliases", scenario_topic_alias),
    ("flow control", scenario_flow_control),
    ("maximum packet size", scenario_maximum_packet_size),
    ("message expiry", scenario_message_expiry),
    ("retained expiry", scenario_retained_expiry),
    ("session expiry", scenario_session_expiry),
    ("will delay", scenario_will_delay),
]

# What each scenario must show, on either broker: the expected observations.
EXPECTED = {
    "shared subscriptions": {"subacks": [[1], [1]], "plain subscriber gets every message": True,
                             "each message to one member": True, "both members served": True},
    "subscription identifiers": {"deliveries": [("sid/a/1", [7]), ("sid/b/x/y", [268435455]), ("sid/c", [])]},
    "topic aliases": {"connack": 0, "acks": [(PUBACK, b"\x00\x01"), (PUBACK, b"\x00\x02"), (PUBACK, b"\x00\x03"),
                                             (PUBACK, b"\x00\x04")],
                      "delivered": [("alias/first", "set"), ("alias/first", "use"), ("alias/second", "again"),
                                    ("alias/second", "reset")]},
    "flow control": {"rounds": [["f0"], ["f1"], ["f2"], ["f3"], []]},
    "maximum packet size": {"small subscriber": ["small-1", "small-2", "small-3"],
                            "other subscriber": [7, 500, 7, 5000, 7]},
    "message expiry": {"session present": True, "delivered": ["long", "none"],
                       "long: interval counted down": True, "none: no interval": None},
    "retained expiry": {"at once": ["long", "short"], "later": ["long"]},
    "session expiry": {"expiry 1: present": False, "expiry 1: queued": [],
                       "expiry 60: present": True, "expiry 60: queued": ["after 60"]},
    "will delay": {"delay 2: within 1 s": [], "delay 2: later": ["late"], "returned: present": True,
                   "returned: wills": [], "session ends first: wills": ["short"]},
}


def start_ours(*args, log=None):
    """Our bare broker with extra options; its log goes to `log` (a file) if given."""
    proc = subprocess.Popen([str(runner_path()), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=log or subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        proc.kill()
        proc.wait()
        raise RuntimeError("broker did not start")
    port = int(line[1])
    wait_listening(port, proc)
    return proc, port


def stop_ours(proc):
    proc.stdin.close()
    try:
        proc.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


class Mqtt5Features(unittest.TestCase):
    """Each scenario on our broker, and on mosquitto when it is installed; both
    must show what EXPECTED says."""

    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")

    def test_scenarios(self):
        brokers = [Ours] + ([Mosquitto] if shutil.which("mosquitto") else [])
        for name, scenario in SCENARIOS:
            for kind in brokers:
                with self.subTest(scenario=name, broker=kind.name):
                    broker = kind()
                    try:
                        observed = scenario(broker.port)
                    finally:
                        broker.stop()
                    self.assertEqual(observed, EXPECTED[name])


class OurSettings(unittest.TestCase):
    """The broker's own settings, which mosquitto chooses differently."""

    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")

    # The shortened expiry cap: long enough for a slow machine to queue and
    # hand over a few messages well within it.
    CAP = 4

    def start(self, capped=False):
        self.log = tempfile.NamedTemporaryFile(prefix="rovelog-mqtt5-", suffix=".log")
        self.addCleanup(self.log.close)
        args = ["--max-message-expiry", str(self.CAP), "--housekeeping-ms", "200"] if capped else []
        proc, self.port = start_ours(*args, log=self.log)
        self.addCleanup(stop_ours, proc)

    def log_text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_connack_announces_the_settings(self):
        self.start()
        for props in (b"", prop_u32(0x11, 0xFFFFFFFF), prop_u32(0x11, 600)):
            with self.subTest(props=props):
                raw = RawClient(self.port, timeout=PATIENCE)
                reason, announced = raw.connect_v5("settings", props)
                raw.close()
                self.assertEqual(reason, 0)
                self.assertEqual(announced.get("receive maximum"), 1024)
                self.assertEqual(announced.get("topic alias maximum"), 65535)
                self.assertNotIn("maximum qos", announced)  # QoS 2: the default, not announced
                self.assertNotIn("maximum packet size", announced)  # no limit of ours
                for feature in ("retain available", "wildcard subscription available",
                                "subscription identifier available", "shared subscription available"):
                    self.assertIn(announced.get(feature), (None, 1), feature)  # absent means available
                self.assertNotIn("session expiry", announced)  # granted as asked, so not repeated

    def test_will_with_a_wildcard_response_topic_is_refused(self):
        """A will's Response Topic is a topic name too: CONNACK 0x82, then the
        connection is closed."""
        self.start()
        raw = RawClient(self.port, timeout=PATIENCE)
        will_props = props_block(b"\x08" + mstr("reply/#"))
        body = (mstr("MQTT") + bytes([5, 0x02 | 0x04]) + struct.pack("!H", 60) + props_block() + mstr("will-rt")
                + will_props + mstr("will/topic") + mstr(b"bye"))
        raw.send(packet(0x10, body))
        first, reply = raw.packet()
        self.assertEqual((first, reply[1]), (CONNACK, 0x82))
        self.assertIsNone(raw.packet(), "closed after the refusal")
        raw.close()

    def test_topic_alias_maximum_and_a_large_message(self):
        self.start()
        sub = Client5(self.port, "big-sub")
        sub.connect()
        sub.subscribe("big/#", 1)
        raw = RawClient(self.port, timeout=PATIENCE)
        raw.connect_v5("alias-max")
        raw.publish("big/alias", b"a", 1, 1, prop_u16(0x23, 65535))
        raw.publish("", b"b", 1, 2, prop_u16(0x23, 65535))
        self.assertEqual([raw.packet()[0] for _ in range(2)], [PUBACK, PUBACK])
        big = os.urandom(3 * 1024 * 1024)
        raw.publish("big/large", big, 1, 3)
        self.assertEqual(raw.packet()[0], PUBACK)
        got = sub.collect()
        self.assertEqual([(m.topic, len(m.payload)) for m in got],
                         [("big/alias", 1), ("big/alias", 1), ("big/large", len(big))])
        self.assertEqual(got[2].payload, big)
        raw.close()
        sub.disconnect()

    def test_every_message_expires_after_the_broker_cap(self):
        """Cap shortened: a message without its own interval expires too; a
        longer interval is cut to the cap and forwarded counted down."""
        self.start(capped=True)
        sub = Client5(self.port, "cap-sub", clean=False, session_expiry=300)
        sub.connect()
        sub.subscribe("cap/#", 1)
        sub.disconnect()
        pub = Client5(self.port, "cap-pub")
        pub.connect()
        pub.publish("cap/none", "none")
        pub.publish("cap/long", "long", expiry=3600)
        pub.publish("cap/retained", "retained", retain=True)
        again = Client5(self.port, "cap-sub", clean=False, session_expiry=300)
        again.connect()
        fresh = {m.payload.decode(): expiry_of(m) for m in again.collect()}
        self.assertEqual(sorted(fresh), ["long", "none", "retained"])
        self.assertIsNone(fresh["none"])
        self.assertIn(fresh["long"], range(1, self.CAP + 1))
        again.disconnect()
        pub.publish("cap/none", "none")
        pub.publish("cap/long", "long", expiry=3600)
        time.sleep(self.CAP + 1)
        later = Client5(self.port, "cap-sub", clean=False, session_expiry=300)
        self.assertTrue(later.connect()[1])
        self.assertEqual(payloads(later.collect()), [], "queued messages past the cap are dropped")
        later.subscribe("cap/retained", 1)
        self.assertEqual(payloads(later.collect()), [], "a retained message past the cap is gone")
        later.disconnect()
        pub.disconnect()

    def test_unacknowledged_messages_expire_in_flight(self):
        """A subscriber that never acknowledges: past the cap its in-flight
        messages are dropped, so its window opens for new ones."""
        self.start(capped=True)
        raw = RawClient(self.port, timeout=PATIENCE)
        raw.connect_v5("stuck-sub", prop_u16(0x21, 1))
        raw.subscribe("stuck/#", 1)
        pub = Client5(self.port, "stuck-pub")
        pub.connect()
        pub.publish("stuck/a", "first")
        pub.publish("stuck/a", "second")
        self.assertEqual([p[4] for p in raw.publishes()], [b"first"])
        time.sleep(self.CAP + 1)  # both past the cap: "first" in flight, "second" queued
        pub.publish("stuck/a", "third")
        self.assertEqual([p[4] for p in raw.publishes()], [b"third"])
        raw.close()
        pub.disconnect()

    def test_at_most_8192_messages_in_flight(self):
        """A subscriber that allows 65535 unacknowledged messages still gets no
        more than 8192 at once; each acknowledgement lets the next one out."""
        self.start()
        sub = RawClient(self.port, timeout=PATIENCE)
        sub.connect_v5("window-sub", prop_u16(0x21, 65535))
        sub.subscribe("window/#", 1)
        pub = RawClient(self.port, timeout=PATIENCE)
        pub.connect_v5("window-pub")
        total = 8192 + 100
        sender = send_numbered(pub, "window/x", total)
        got = sub.publishes(timeout=2.0)
        sender.join()
        self.assertEqual([p[4].decode() for p in got], [str(i) for i in range(8192)])
        sub.ack(got[0][2])
        self.assertEqual([p[4] for p in sub.publishes()], [b"8192"])
        sub.close()
        pub.close()

    def test_full_session_queue_drops_and_logs_once(self):
        """An offline session holds at most 8192 messages; the rest are dropped
        and the drop is logged once."""
        self.start()
        sub = Client5(self.port, "full-sub", clean=False, session_expiry=300)
        sub.connect()
        sub.subscribe("full/#", 1)
        sub.disconnect()
        raw = RawClient(self.port, timeout=PATIENCE)
        raw.connect_v5("full-pub")
        total = 8192 + 300
        sender = send_numbered(raw, "full/x", total)
        acks = 0
        while acks < total:
            p = raw.packet()
            self.assertIsNotNone(p)
            acks += p[0] == PUBACK
        sender.join()
        raw.close()
        again = Client5(self.port, "full-sub", clean=False, session_expiry=300)
        again.connect()
        got = again.collect(quiet=1.0)
        again.disconnect()
        self.assertEqual([m.payload.decode() for m in got], [str(i) for i in range(8192)])
        self.assertEqual(self.log_text().count("Warteschlange voll"), 1, self.log_text()[-2000:])


if __name__ == "__main__":
    unittest.main()
