"""Hostile and broken peers against a live `rovelog serve` on loopback: raw MQTT
bytes written by hand (bad first packets, malformed MQTT 5 properties, protocol
violations inside a session), idle and slow peers on every listener, TLS
clients with the wrong certificates, wrong logins, and what the program leaves
behind (log lines, file modes, the web page). After each group a well-behaved
client must still connect, publish and receive: the broker unharmed.

Where a case checks a conformance statement of the MQTT standard, its number
is given in brackets."""

import http.client
import os
import resource
import select
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mqtt_raw import (CONNACK, DISCONNECT, PUBACK, PUBLISH, PUBREC, SUBACK, SUBSCRIBE, connack_properties,  # noqa: E402
                      mstr, packet, publish_packet, subscribe_packet, varint)
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, START_TIMEOUT, USER, Client, RawClient, Service,  # noqa: E402
                           config, connect_packet, free_port, parse_line, record_payload, session, wait_until,
                           write_config)

# Upper bounds only; each is far above what a healthy broker needs.
CLOSE_TIMEOUT = 30      # for a broker to close a connection it must close at once
IDLE_TIMEOUT = 60       # for the 10 s connect / read-header timeouts to strike
FLOOD_TIMEOUT = 180

MALFORMED, PROTOCOL_ERROR, IMPLEMENTATION_ERROR = 0x81, 0x82, 0x83
CLIENT_ID_INVALID, BAD_LOGIN, NOT_AUTHORIZED_5 = 0x85, 0x86, 0x87
RECEIVE_MAXIMUM_EXCEEDED, TOPIC_ALIAS_INVALID, PACKET_TOO_LARGE = 0x93, 0x94, 0x95
TOPIC_NAME_INVALID = 0x90
UNSUPPORTED_VERSION_311, IDENTIFIER_REJECTED_311 = 0x01, 0x02
BAD_LOGIN_311, NOT_AUTHORIZED_311 = 0x04, 0x05
UNSUPPORTED_VERSION_5 = 0x84

KIB, MIB = 1024, 1024 * 1024


# ---------------------------------------------------------------- helpers

def crash_report(log):
    """The part of serve's output that says why it ended: the sanitizer's report from its start."""
    for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"):
        i = log.find(marker)
        if i >= 0:
            return log[max(0, i - 300):i + 6000]
    return log[-6000:]


def describe(packets):
    return [(hex(f), b.hex()[:40]) for f, b in packets]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def openssl(cwd, *args):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {r.stderr.decode(errors='replace')}")


CA_CONFIG = """[ca]
default_ca = own
[own]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
"""


def sign_with(ca_dir, out_dir, name, extensions, start, end):
    """A client key and a certificate for it signed by the CA in ca_dir, valid from start to end."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(out_dir, "index.txt"), "w").close()
    with open(os.path.join(out_dir, "serial"), "w") as f:
        f.write(uuid.uuid4().hex[:16] + "\n")
    openssl(out_dir, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
    openssl(out_dir, "ca", "-batch", "-config", "ca.cnf", "-cert", os.path.join(ca_dir, "ca.crt"),
            "-keyfile", os.path.join(ca_dir, "ca.key"), "-in", f"{name}.csr", "-out", f"{name}.crt",
            "-extensions", extensions, "-startdate", start, "-enddate", end, "-notext")
    return os.path.join(out_dir, f"{name}.crt"), os.path.join(out_dir, f"{name}.key")


def foreign_cert(out_dir):
    """A CA nobody trusts and a client certificate from it."""
    os.makedirs(out_dir, exist_ok=True)
    openssl(out_dir, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Other CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return sign_with(out_dir, os.path.join(out_dir, "issued"), "device", "client",
                     "20240101000000Z", "20991231000000Z")


# ---------------------------------------------------------------- the service

class HostileCase(unittest.TestCase):
    """One service for the whole class: TLS, a plain listener and the web
    viewer, logins required; the certificates written by serve itself."""

    @classmethod
    def setUpClass(cls):
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096 and hard > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        cls.dir = tempfile.mkdtemp(prefix="hostile_e2e.")
        os.chmod(cls.dir, 0o755)
        cls.tls_port, cls.plain_port, cls.web_port = free_port(), free_port(), free_port()
        write_config(cls.dir, config(cls.tls_port, cls.plain_port, cls.web_port))
        cls.certs = os.path.join(cls.dir, "certs")
        # Freed memory held back by the address sanitizer would read as growth of
        # the program's own: measure the program, not the sanitizer's quarantine.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + "quarantine_size_mb=4"
        old_umask = os.umask(0o022)
        try:
            cls.svc = Service(cls.dir)
        finally:
            os.umask(old_umask)
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved
        try:
            cls.svc.wait_running()
        except BaseException:
            cls.svc.kill()
            raise
        cls.pid = cls.svc.proc.pid
        # Every password the tests send, right or wrong: none may reach the log.
        cls.secrets = {PASSWORD}

    @classmethod
    def tearDownClass(cls):
        status = cls.svc.stop()
        log = cls.svc.stderr()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if status != 0:
            raise AssertionError(f"serve ended with {status}:\n{crash_report(log)}")

    def setUp(self):
        self.assertIsNone(self.svc.proc.poll(), f"serve is gone:\n{crash_report(self.svc.stderr())}")

    # ------------------------------------------------------------ helpers

    def client(self, *args, **kwargs):
        c = Client(*args, **kwargs)
        self.addCleanup(c.close)
        return c

    def assert_unharmed(self, why=""):
        """A fresh well-behaved client connects, subscribes, publishes and receives."""
        self.assertIsNone(self.svc.proc.poll(), f"serve ended after {why}:\n{crash_report(self.svc.stderr())}")
        topic = f"healthy/{uuid.uuid4().hex[:8]}"
        sub = Client("5", user=USER, password=PASSWORD)
        pub = Client("3.1.1", user=USER, password=PASSWORD)
        try:
            self.assertEqual(sub.connect(self.plain_port), ("connack", 0), f"subscriber after {why}")
            self.assertEqual(sub.subscribe(topic, qos=1), ("suback", [1]), f"after {why}")
            self.assertEqual(pub.connect(self.plain_port), ("connack", 0), f"publisher after {why}")
            info = pub.publish(topic, b"still here", qos=1)
            self.assertTrue(info.is_published(), f"no PUBACK after {why}")
            self.assertEqual(sub.next_event(("message",))[1:3], (topic, b"still here"), f"after {why}")
        finally:
            sub.close()
            pub.close()

    def run_table(self, cases, expect):
        """Opens one connection per case, all at once, lets each send its bytes,
        then reads what the broker answered until it closed; `expect` checks
        one case's (packets, closed). Bounded: one deadline for the whole table."""
        conns = []
        for case in cases:
            act = case[1]
            raw = RawClient(self.plain_port)
            self.addCleanup(raw.close)
            pre = act(raw)
            conns.append((case, raw, pre))
        deadline = time.monotonic() + CLOSE_TIMEOUT
        for case, raw, pre in conns:
            packets, closed = raw.until_closed(deadline)
            raw.close()
            with self.subTest(case=case[0]):
                expect(case, pre, packets, closed)

    def expect_v5_disconnect(self, codes):
        def check(case, pre, packets, closed):
            self.assertTrue(closed, f"still open; sent {describe(packets)}")
            self.assertTrue(packets and packets[-1][0] == DISCONNECT,
                            f"closed without a DISCONNECT; sent {describe(packets)}")
            body = packets[-1][1]
            reason = body[0] if body else 0
            wanted = case[2] if len(case) > 2 else codes
            self.assertIn(reason, wanted, f"DISCONNECT reason {reason:#x}, wanted one of {[hex(c) for c in wanted]}")
            self.assertFalse([p for p in packets[:-1] if p[0] in (PUBACK, PUBREC, SUBACK)],
                             f"the broker acknowledged the bad packet: {describe(packets)}")
        return check

    def expect_311_close(self, case, pre, packets, closed):
        self.assertTrue(closed, f"still open; sent {describe(packets)}")
        self.assertEqual(packets, [], "a 3.1.1 broker closes without answering (and never sends DISCONNECT)")

    # ------------------------------------------------------------ bad first packets

    def test_bad_first_packets(self):
        """Each closed without a successful CONNACK, with the CONNACK the MQTT
        standard names where it names one."""
        valid_311 = connect_packet("3.1.1")
        none = ()

        def conn(data):
            return lambda raw: raw.send(data)

        def will_qos3(version):
            return connect_packet(version, will=(b"w/t", b"x", 3))

        # (name, bytes, CONNACK codes allowed before the close; empty: none allowed)
        cases = [
            # [MQTT-3.1.0-1] the first packet must be CONNECT
            ("PINGREQ first", b"\xC0\x00", none),
            ("PUBLISH first", publish_packet("a/b", b"x"), none),
            ("SUBSCRIBE first", subscribe_packet("a/#"), none),
            ("DISCONNECT first", b"\xE0\x00", none),
            ("reserved type 0 first", b"\x00\x00", none),
            ("reserved type 15 without properties", b"\xF0\x00", none),
            # [MQTT-3.1.2-1] wrong protocol name: the server may close without a CONNACK
            ("protocol name MQTX", connect_packet("3.1.1", name=b"MQTX"), none),
            ("protocol name mqtt", connect_packet("3.1.1", name=b"mqtt"), none),
            ("protocol name empty", connect_packet("3.1.1", name=b""), none),
            ("protocol name MQTT at level 3", connect_packet("3.1.1", level=3), (UNSUPPORTED_VERSION_311,)),
            # [MQTT-3.1.2-2] unsupported level: CONNACK 0x01 (or 0x84 in MQTT 5) and close
            ("level 6", connect_packet("3.1.1", level=6), (UNSUPPORTED_VERSION_311, UNSUPPORTED_VERSION_5)),
            ("level 0", connect_packet("3.1.1", level=0), (UNSUPPORTED_VERSION_311, UNSUPPORTED_VERSION_5)),
            ("level 255", connect_packet("3.1.1", level=255), (UNSUPPORTED_VERSION_311, UNSUPPORTED_VERSION_5)),
            # [MQTT-2.2.2-2] fixed header flags of CONNECT are reserved
            ("CONNECT flags 0x1 in fixed header", connect_packet("3.1.1", first=0x11), none),
            ("CONNECT flags 0xF in fixed header 5", connect_packet("5", first=0x1F), (MALFORMED,)),
            # [MQTT-3.1.2-3] the reserved connect flag must be zero
            ("reserved connect flag 3.1.1", valid_311[:9] + bytes([valid_311[9] | 1]) + valid_311[10:], none),
            ("reserved connect flag 5", (lambda p: p[:9] + bytes([p[9] | 1]) + p[10:])(connect_packet("5")),
             (MALFORMED,)),
            # [MQTT-3.1.2-11]/[MQTT-3.1.2-14] will QoS without will flag, will QoS 3
            ("will QoS 3 3.1.1", will_qos3("3.1.1"), none),
            ("will QoS 3 5", will_qos3("5"), (MALFORMED,)),
            ("will QoS without will flag", connect_packet("3.1.1", flags=0xC2 | 0x08), none),
            # [MQTT-3.1.2-22] a password without a user name (3.1.1)
            ("password without user name", connect_packet("3.1.1", flags=0x42, user=None), none),
            # a variable byte integer of more than four bytes is malformed
            ("five-byte remaining length", b"\x10\xFF\xFF\xFF\xFF\x01" + b"\x00" * 64, none),
            ("five-byte remaining length, PINGREQ", b"\xC0\xFF\xFF\xFF\xFF\x7F", none),
            # the packet shorter than its own fields
            ("CONNECT with nothing", b"\x10\x00", none),
            ("client id longer than the packet",
             b"\x10\x0E" + mstr(b"MQTT") + b"\x04\x02\x00\x3C" + struct.pack("!H", 500) + b"ab", none),
            # [MQTT-1.5.3-1] invalid UTF-8, [MQTT-1.5.3-2] U+0000 in a string: close (3.1.1),
            # CONNACK 0x85 / 0x81 at most (5)
            ("client id invalid UTF-8 3.1.1", connect_packet("3.1.1", client_id=b"ab\xC3\x28cd"),
             (IDENTIFIER_REJECTED_311,)),
            ("client id surrogate 3.1.1", connect_packet("3.1.1", client_id=b"ab\xED\xA0\x80"),
             (IDENTIFIER_REJECTED_311,)),
            ("client id overlong NUL 3.1.1", connect_packet("3.1.1", client_id=b"ab\xC0\x80"),
             (IDENTIFIER_REJECTED_311,)),
            ("client id U+0000 3.1.1", connect_packet("3.1.1", client_id=b"ab\x00cd"), (IDENTIFIER_REJECTED_311,)),
            ("client id invalid UTF-8 5", connect_packet("5", client_id=b"\xFF\xFEabc"),
             (MALFORMED, PROTOCOL_ERROR, CLIENT_ID_INVALID)),
            ("client id U+0000 5", connect_packet("5", client_id=b"ab\x00cd"),
             (MALFORMED, PROTOCOL_ERROR, CLIENT_ID_INVALID)),
            ("user name invalid UTF-8 5", connect_packet("5", user=b"fm\xC0c003"), (MALFORMED, PROTOCOL_ERROR)),
            ("will topic U+0000 3.1.1", connect_packet("3.1.1", will=(b"w/\x00", b"x", 0)), none),
        ]

        def check(case, pre, packets, closed):
            codes = case[3]
            self.assertTrue(closed, f"still open; sent {describe(packets)}")
            acks = [p for p in packets if p[0] == CONNACK]
            self.assertTrue(all(len(b) >= 2 and b[1] != 0 for _, b in acks), f"accepted: {describe(packets)}")
            self.assertLessEqual(len(packets), len(acks) + 1, f"more than a CONNACK: {describe(packets)}")
            for _, body in acks:
                self.assertIn(body[1], codes, f"CONNACK {body[1]:#x}; allowed {[hex(c) for c in codes]}")

        table = [(name, conn(data), data, codes) for name, data, codes in cases]
        self.run_table(table, check)
        self.assert_unharmed("bad first packets")

    def test_announced_but_never_sent_costs_no_memory(self):
        """1,000 connections each announce a CONNECT and send a few bytes of it:
        the broker must not allocate what is only announced. Once 256 MiB (above
        any packet limit), once 180 KiB (below the broker's limit for a first
        packet, so that only the connect timeout ends them)."""
        for length in (268_435_455, 180 * KIB):
            with self.subTest(announced=length):
                self.announce_without_sending(length)

    def announce_without_sending(self, length):
        announced = b"\x10" + varint(length) + mstr(b"MQTT") + b"\x04\x02\x00\x3C"
        self.assert_unharmed("start")
        before = rss_kib(self.pid)
        conns, peak = [], before
        try:
            for i in range(1000):
                raw = RawClient(self.plain_port)
                conns.append(raw)
                raw.send(announced)
                if i % 50 == 49:
                    peak = max(peak, rss_kib(self.pid))
            for _ in range(10):
                peak = max(peak, rss_kib(self.pid))
                time.sleep(0.1)
            growth = peak - before
            self.assertLess(growth, 20 * KIB, f"RSS grew by {growth} KiB for 1000 announced CONNECTs")
            # Each is closed, at the latest by the connect timeout.
            deadline = time.monotonic() + IDLE_TIMEOUT + 30
            still_open = 0
            for raw in conns:
                packets, closed = raw.until_closed(deadline)
                still_open += not closed
                self.assertEqual(packets, [])
            self.assertEqual(still_open, 0, "connections with a never-ending CONNECT left open")
        finally:
            for raw in conns:
                raw.close()
        self.assert_unharmed("1000 announced CONNECTs")

    # ------------------------------------------------------------ inside a session

    def logged_in(self, version, **kwargs):
        def act(raw):
            first, body = raw.login(version, **kwargs)
            self.assertEqual(body[1], 0, "the well-formed CONNECT was refused")
            return connack_properties(body) if version == "5" else {}
        return act

    def test_malformed_v5_properties(self):
        """[MQTT-2.2.2-1]-style property errors in a PUBLISH: DISCONNECT 0x81
        (malformed) or 0x82 (protocol error) as the MQTT standard says, then close."""
        def send_after_login(data_fn):
            def act(raw):
                self.logged_in("5")(raw)
                raw.send(data_fn())
            return act

        def pub(props, qos=1, payload=b"x"):
            return lambda: publish_packet("hostile/props", payload, qos=qos, packet_id=7, props=props)

        string_prop = lambda ident, s: bytes([ident]) + mstr(s)
        cases = [
            ("unknown identifier 0x7F", send_after_login(pub(b"\x7F\x00")), (MALFORMED, PROTOCOL_ERROR)),
            ("unknown identifier 0x00", send_after_login(pub(b"\x00\x00")), (MALFORMED, PROTOCOL_ERROR)),
            ("CONNECT-only property in PUBLISH", send_after_login(pub(b"\x11\x00\x00\x00\x10")),
             (MALFORMED, PROTOCOL_ERROR)),
            # "It is a Protocol Error to include ... more than once": 0x82
            ("payload format twice", send_after_login(pub(b"\x01\x00\x01\x01")), (PROTOCOL_ERROR,)),
            ("message expiry twice", send_after_login(pub(b"\x02\x00\x00\x00\x05" * 2)), (PROTOCOL_ERROR,)),
            ("content type twice", send_after_login(pub(string_prop(0x03, "a") + string_prop(0x03, "b"))),
             (PROTOCOL_ERROR,)),
            ("response topic twice", send_after_login(pub(string_prop(0x08, "r") + string_prop(0x08, "r"))),
             (PROTOCOL_ERROR,)),
            ("topic alias twice", send_after_login(pub(b"\x23\x00\x01\x23\x00\x01")), (PROTOCOL_ERROR,)),
            ("payload format 2", send_after_login(pub(b"\x01\x02")), (PROTOCOL_ERROR, MALFORMED)),
            ("property length past the packet", send_after_login(
                lambda: packet(0x32, mstr("hostile/props") + b"\x00\x07" + varint(200) + b"\x01\x00")),
             (MALFORMED,)),
            ("user property missing its value", send_after_login(pub(b"\x26" + mstr("k"))), (MALFORMED,)),
        ]
        self.run_table(cases, self.expect_v5_disconnect(None))
        self.assert_unharmed("malformed properties")

    def test_response_topic_with_a_wildcard(self):
        """[MQTT-3.3.2-14] a Response Topic is a topic name: no wildcards. A protocol error."""
        def act(raw):
            self.logged_in("5")(raw)
            raw.send(publish_packet("hostile/props", b"x", qos=1, packet_id=7, props=b"\x08" + mstr("r/#")))
        self.run_table([("response topic r/#", act)], self.expect_v5_disconnect((PROTOCOL_ERROR, TOPIC_NAME_INVALID)))

    def test_truncated_property_block_at_every_offset(self):
        """A valid PUBLISH property block cut at every offset inside a property:
        the property length either says less than the cut field needs, or more
        than the packet holds. Each a Malformed Packet: DISCONNECT 0x81."""
        block = (b"\x01\x01" + b"\x02\x00\x00\x0E\x10" + b"\x03" + mstr("text/plain") + b"\x08" + mstr("re/ply")
                 + b"\x09" + mstr(b"\x01\x02\x03") + b"\x26" + mstr("key") + mstr("value"))
        boundaries, i = {0}, 0
        for size in (2, 5, 13, 9, 6, 13):
            i += size
            boundaries.add(i)
        self.assertEqual(i, len(block))
        cuts = [k for k in range(1, len(block)) if k not in boundaries]

        def short_length(k):
            # property length k, then the first k bytes and no payload
            return lambda raw: (self.logged_in("5")(raw),
                                raw.send(packet(0x32, mstr("hostile/cut") + b"\x00\x09" + varint(k) + block[:k])))

        def short_packet(k):
            # the full property length, but the packet ends after k bytes of it
            return lambda raw: (self.logged_in("5")(raw),
                                raw.send(packet(0x32, mstr("hostile/cut") + b"\x00\x09" + varint(len(block))
                                                + block[:k])))

        cases = ([(f"length {k}", short_length(k)) for k in cuts]
                 + [(f"packet ends at {k}", short_packet(k)) for k in range(0, len(block))])
        self.run_table(cases, self.expect_v5_disconnect((MALFORMED,)))
        self.assert_unharmed("truncated properties")

    def test_user_property_flood(self):
        """Tiny user properties by the thousand: accepted or refused with a
        DISCONNECT, never a crash nor memory out of proportion."""
        before = rss_kib(self.pid)
        for count in (1000, 5000, 60000):
            with self.subTest(count=count):
                props = (b"\x26" + mstr("k") + mstr("v")) * count
                with RawClient(self.plain_port) as raw:
                    self.logged_in("5")(raw)
                    raw.send(publish_packet("hostile/flood", b"x", qos=1, packet_id=3, props=props))
                    p = raw.packet(timeout=CLOSE_TIMEOUT)
                    self.assertIsNotNone(p, "closed without a word")
                    if p[0] == PUBACK:
                        self.assertEqual(p[1][:2], b"\x00\x03")
                    else:
                        self.assertEqual(p[0], DISCONNECT, describe([p]))
                        self.assertIn(p[1][0], (MALFORMED, IMPLEMENTATION_ERROR, PACKET_TOO_LARGE), hex(p[1][0]))
                        self.assertEqual(raw.until_closed(time.monotonic() + CLOSE_TIMEOUT), ([], True))
        growth = rss_kib(self.pid) - before
        self.assertLess(growth, 64 * KIB, f"RSS grew by {growth} KiB")
        self.assert_unharmed("user property floods")

    def test_protocol_violations_v5(self):
        """Each a DISCONNECT with the reason code the MQTT standard names, then the close."""
        def after_login(data_fn, **login):
            def act(raw):
                props = self.logged_in("5", **login)(raw)
                raw.send(data_fn(props))
                return props
            return act

        def pub(**kw):
            return lambda props: publish_packet("hostile/v5", b"x", **kw)

        def alias_above(props):
            return publish_packet("hostile/alias", b"x", qos=1, packet_id=2,
                                  props=b"\x23" + struct.pack("!H", props.get("topic alias maximum", 0) + 1))

        probe, announced = session(self.plain_port, "5")
        probe.close()
        alias_maximum = announced.get("topic alias maximum", 0)

        cases = [
            # [MQTT-3.3.2-8] topic alias 0 -> 0x94
            ("topic alias 0", after_login(pub(qos=1, packet_id=2, props=b"\x23\x00\x00")), (TOPIC_ALIAS_INVALID,)),
            # [MQTT-3.3.2-9] above the maximum the broker announced -> 0x94 (none above 65535)
            *([("topic alias above the maximum", after_login(alias_above), (TOPIC_ALIAS_INVALID,))]
              if alias_maximum < 0xFFFF else []),
            # an alias never set with an empty topic: protocol error
            ("unknown alias, empty topic", after_login(
                lambda p: publish_packet("", b"x", qos=1, packet_id=2, props=b"\x23\x00\x05")),
             (PROTOCOL_ERROR, TOPIC_ALIAS_INVALID)),
            ("empty topic without alias", after_login(
                lambda p: publish_packet("", b"x", qos=1, packet_id=2, props=b"")),
             (PROTOCOL_ERROR, TOPIC_NAME_INVALID, MALFORMED)),
            # [MQTT-2.2.1-3] packet identifier 0
            ("PUBLISH QoS 1 packet id 0", after_login(pub(qos=1, packet_id=0, props=b"")),
             (MALFORMED, PROTOCOL_ERROR)),
            ("SUBSCRIBE packet id 0", after_login(lambda p: subscribe_packet("a/#", packet_id=0, v5=True)),
             (MALFORMED, PROTOCOL_ERROR)),
            # [MQTT-3.3.1-4] QoS 3
            ("PUBLISH QoS 3", after_login(pub(first=0x36, qos=1, packet_id=5, props=b"")), (MALFORMED,)),
            # [MQTT-3.3.2-2] a wildcard in a topic name
            ("PUBLISH to a/+", after_login(lambda p: publish_packet("a/+", b"x", qos=1, packet_id=5, props=b"")),
             (TOPIC_NAME_INVALID, PROTOCOL_ERROR, MALFORMED)),
            # [MQTT-3.1.0-2] a second CONNECT is a protocol error
            ("second CONNECT", after_login(lambda p: connect_packet("5")), (PROTOCOL_ERROR,)),
            # packets only a server sends
            ("CONNACK from the client", after_login(lambda p: b"\x20\x03\x00\x00\x00"), (MALFORMED, PROTOCOL_ERROR)),
            ("SUBACK from the client", after_login(lambda p: b"\x90\x04\x00\x01\x00\x00"),
             (MALFORMED, PROTOCOL_ERROR)),
            ("reserved type 0", after_login(lambda p: b"\x00\x00"), (MALFORMED, PROTOCOL_ERROR)),
            # [MQTT-3.8.1-1] SUBSCRIBE's fixed header flags
            ("SUBSCRIBE flags 0", after_login(lambda p: subscribe_packet("a/#", v5=True, first=0x80)), (MALFORMED,)),
            # [MQTT-3.8.3-2] no topic filter at all
            ("SUBSCRIBE without filters", after_login(lambda p: packet(SUBSCRIBE, b"\x00\x01\x00")),
             (MALFORMED, PROTOCOL_ERROR)),
            # [MQTT-3.8.3-5] reserved subscription option bits
            ("SUBSCRIBE option bits 6-7", after_login(
                lambda p: packet(SUBSCRIBE, b"\x00\x01\x00" + mstr("a/#") + b"\xC0")), (MALFORMED, PROTOCOL_ERROR)),
            ("SUBSCRIBE QoS 3", after_login(lambda p: subscribe_packet("a/#", qos=3, v5=True)),
             (MALFORMED, PROTOCOL_ERROR)),
            ("PINGREQ with a body", after_login(lambda p: b"\xC0\x01\x00"), (MALFORMED,)),
            ("PUBREL flags 0", after_login(lambda p: b"\x60\x02\x00\x01"), (MALFORMED,)),
            ("five-byte remaining length", after_login(lambda p: b"\x30\xFF\xFF\xFF\xFF\x01" + b"\x00" * 16),
             (MALFORMED,)),
        ]
        self.run_table(cases, self.expect_v5_disconnect(None))
        self.assert_unharmed("MQTT 5 protocol violations")

    def test_protocol_violations_311(self):
        """3.1.1 has no DISCONNECT from the server: each case closes the connection."""
        def after_login(data):
            def act(raw):
                self.logged_in("3.1.1")(raw)
                raw.send(data)
            return act

        cases = [
            ("PUBLISH QoS 3", after_login(publish_packet("hostile/q3", b"x", qos=1, packet_id=5, first=0x36))),
            ("PUBLISH QoS 1 packet id 0", after_login(publish_packet("hostile/p0", b"x", qos=1, packet_id=0))),
            ("SUBSCRIBE packet id 0", after_login(subscribe_packet("a/#", packet_id=0))),
            ("second CONNECT", after_login(connect_packet("3.1.1"))),
            ("CONNACK from the client", after_login(b"\x20\x02\x00\x00")),
            ("SUBACK from the client", after_login(b"\x90\x03\x00\x01\x00")),
            ("PUBLISH to a/#", after_login(publish_packet("a/#", b"x"))),
            ("topic U+0000", after_login(publish_packet("a/\x00b", b"x"))),
            ("topic invalid UTF-8", after_login(publish_packet(b"a/\xC3\x28", b"x"))),
            ("SUBSCRIBE flags 0", after_login(subscribe_packet("a/#", first=0x80))),
            ("SUBSCRIBE QoS 3", after_login(subscribe_packet("a/#", qos=3))),
            ("reserved type 15", after_login(b"\xF0\x00")),
            ("five-byte remaining length", after_login(b"\x30\xFF\xFF\xFF\xFF\x01" + b"\x00" * 16)),
        ]
        self.run_table(cases, self.expect_311_close)
        self.assert_unharmed("3.1.1 protocol violations")

    def test_qos2_flood_without_pubrel(self):
        """A client publishes QoS 2 and never answers the broker's PUBREC. The
        broker must not keep more than its Receive Maximum of such messages:
        one more is a DISCONNECT 0x93 [MQTT-3.3.4-9]."""
        raw, props = session(self.plain_port, "5")
        with raw:
            receive_maximum = props.get("receive maximum", 65535)
            count = receive_maximum + 1
            # Sent in a thread, read here, so that neither side's buffers fill up.
            sender = threading.Thread(target=lambda: raw.send(b"".join(
                publish_packet("hostile/qos2", b"q", qos=2, packet_id=i, props=b"") for i in range(1, count + 1))))
            sender.start()
            pubrecs, last = 0, None
            deadline = time.monotonic() + FLOOD_TIMEOUT
            closed = False
            while time.monotonic() < deadline and pubrecs < count:
                try:
                    p = raw.packet(timeout=max(deadline - time.monotonic(), 0.05))
                except (TimeoutError, socket.timeout):
                    break
                if p is None:
                    closed = True
                    break
                if p[0] == PUBREC:
                    pubrecs += 1
                else:
                    last = p
            sender.join(timeout=CLOSE_TIMEOUT)
            seen = f"Receive Maximum {receive_maximum}, {count} sent: {pubrecs} PUBRECs, then {describe([last] if last else [])}, closed={closed}"
            self.assertTrue(closed, seen)
            self.assertLessEqual(pubrecs, receive_maximum, seen)
            self.assertIsNotNone(last, seen)
            self.assertEqual(last[0], DISCONNECT, seen)
            self.assertEqual(last[1][0], RECEIVE_MAXIMUM_EXCEEDED, seen)
        self.assert_unharmed("a QoS 2 flood")

    def test_replies_to_a_client_that_reads_late(self):
        """A client sends a long run of packets and reads nothing until it has
        sent them all: the answers fill the socket, are written in parts and
        queued behind each other, and must still arrive whole and in order, on
        both listeners."""
        device = (os.path.join(self.certs, "device.crt"), os.path.join(self.certs, "device.key"))
        # More than the socket buffers take: 6 MB of plain answers; over TLS each
        # answer is a record of its own, 26 bytes on the wire.
        for listener, port, tls, count in (("plain", self.plain_port, None, 1_500_000),
                                           ("tls", self.tls_port, self.tls_context(*device), 250_000)):
            with self.subTest(listener=listener):
                ids = [struct.pack("!H", i % 65535 + 1) for i in range(count)]
                # PUBREL for ids the broker never saw: each is answered with a
                # PUBCOMP that carries the same id, so the order of the answers shows.
                flood = b"".join(b"\x62\x02" + i for i in ids)
                expected = b"".join(b"\x70\x02" + i for i in ids)
                raw = RawClient(port, tls=tls, rcvbuf=4 * KIB)
                with raw:
                    first, body = raw.login("3.1.1")
                    self.assertEqual((first, body[1]), (CONNACK, 0))
                    sender = threading.Thread(target=lambda: raw.send(flood))
                    sender.start()
                    # The broker stops reading a client whose answers pile up, so
                    # the sender stalls until this side starts to read.
                    sender.join(timeout=3)
                    deadline = time.monotonic() + FLOOD_TIMEOUT
                    while len(raw.buf) < len(expected) and time.monotonic() < deadline:
                        raw.sock.settimeout(max(deadline - time.monotonic(), 0.05))
                        try:
                            if not raw.fill():
                                break
                        except (TimeoutError, socket.timeout):
                            break
                    sender.join(timeout=CLOSE_TIMEOUT)
                    got = bytes(raw.buf)
                    first_bad = next((k for k in range(0, min(len(got), len(expected)), 4)
                                      if got[k:k + 4] != expected[k:k + 4]), None)
                    self.assertIsNone(first_bad, "answer {}: {}".format(
                        first_bad // 4 if first_bad is not None else "-",
                        got[first_bad:first_bad + 4].hex() if first_bad is not None else ""))
                    self.assertEqual(len(got), len(expected), "bytes of PUBCOMPs received")
        self.assert_unharmed("a client that reads late")

    def test_qos2_subscriber_that_never_sends_pubrec(self):
        """The broker sends a subscriber no more unacknowledged QoS 2 messages
        than the subscriber's Receive Maximum [MQTT-3.3.4-7]."""
        topic = f"hostile/noack/{uuid.uuid4().hex[:6]}"
        sub, _ = session(self.plain_port, "5", props=b"\x21\x00\x03")
        self.addCleanup(sub.close)
        sub.send(subscribe_packet(topic, qos=2, packet_id=1, v5=True))
        self.assertEqual(sub.packet()[0], SUBACK)
        pub = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(pub.connect(self.plain_port), ("connack", 0))
        for i in range(20):
            pub.publish(topic, str(i).encode(), qos=2)
        publishes = 0
        while True:
            try:
                p = sub.packet(timeout=3)
            except (TimeoutError, socket.timeout):
                break
            self.assertIsNotNone(p, "the broker closed the subscriber")
            publishes += p[0] & 0xF0 == PUBLISH
        self.assertGreater(publishes, 0)
        self.assertLessEqual(publishes, 3, "more unacknowledged QoS 2 messages than the Receive Maximum")
        self.assert_unharmed("a QoS 2 subscriber that never answers")

    # ------------------------------------------------------------ clients that do not read

    def test_flood_from_a_client_that_does_not_read(self):
        """A client sends requests for 15 s without reading a single answer.
        The broker stops reading it once its answers pile up: its memory stays
        bounded, other clients are served meanwhile, it says so once in the log,
        and when the client reads at last it gets every answer, byte for byte
        and in order."""
        device = (os.path.join(self.certs, "device.crt"), os.path.join(self.certs, "device.key"))
        # One block of requests, sent again and again, and the answers to it;
        # requests and answers have the same size. PUBREL for ids the broker
        # never saw: each PUBCOMP carries its id, so the order shows.
        pubrel_ids = [struct.pack("!H", i + 1) for i in range(16 * KIB)]
        cases = (
            ("PINGREQ, plain", self.plain_port, None, 2, b"\xc0\x00" * (32 * KIB), b"\xd0\x00" * (32 * KIB)),
            ("PUBREL, TLS", self.tls_port, self.tls_context(*device), 4,
             b"".join(b"\x62\x02" + i for i in pubrel_ids), b"".join(b"\x70\x02" + i for i in pubrel_ids)),
        )
        for name, port, tls, size, block, answers in cases:
            with self.subTest(case=name):
                client_id = f"flood-{uuid.uuid4().hex[:8]}"
                raw = RawClient(port, tls=tls, rcvbuf=4 * KIB)
                self.addCleanup(raw.close)
                first, body = raw.login("3.1.1", client_id=client_id.encode(), keepalive=600)
                self.assertEqual((first, body[1]), (CONNACK, 0))
                sent, late, growth = self.flood_without_reading(raw, block, seconds=15)
                self.assertLess(growth, 16 * MIB // KIB,
                                f"RSS grew by {growth} KiB while a client sent {sent // KIB} KiB and read nothing")
                # Held back, the client's buffers fill and it can send no more.
                self.assertEqual(late, 0, f"the broker still read {late} bytes in the last 5 s of the flood")
                held_back = [l for l in self.svc.lines()
                             if (p := parse_line(l)) and p[1] == "Client liest nicht mit, Empfang angehalten"
                             and f"client={client_id}" in l]
                self.assertEqual(len(held_back), 1, "logged once when the client was first held back")
                # Reading now: every answer to every whole request sent.
                count = sent // size
                expected_len = count * size
                got = bytearray()
                deadline = time.monotonic() + FLOOD_TIMEOUT
                while len(got) < expected_len and time.monotonic() < deadline:
                    raw.sock.settimeout(max(deadline - time.monotonic(), 0.05))
                    try:
                        chunk = raw.sock.recv(256 * KIB)
                    except (TimeoutError, socket.timeout):
                        break
                    if not chunk:
                        break
                    got += chunk
                # The CONNACK was read before; the rest are the answers.
                got = bytes(raw.buf) + bytes(got)
                self.assertEqual(len(got), expected_len, f"bytes of answers to {count} requests")
                expected = answers * (expected_len // len(answers)) + answers[:expected_len % len(answers)]
                first_bad = next((k for k in range(0, expected_len, size)
                                  if got[k:k + size] != expected[k:k + size]), None)
                self.assertIsNone(first_bad, f"answer {first_bad and first_bad // size} differs")
                raw.close()
        self.assert_unharmed("clients that do not read")

    def flood_without_reading(self, raw, block, seconds):
        """Sends `block` again and again for `seconds` without reading, while a
        well-behaved client publishes and receives; (bytes sent, bytes sent in the
        last 5 s, RSS growth in KiB)."""
        # The first clients of a fresh service fill its caches (the database's,
        # the allocator's, TLS): measured from after them.
        for _ in range(3):
            self.assert_unharmed("warming up")
        before = rss_kib(self.pid)
        peak = [before]
        sent = [0]
        stop = threading.Event()

        def flood():
            raw.sock.settimeout(0.2)
            while not stop.is_set():
                offset = sent[0] % len(block)
                try:
                    sent[0] += raw.sock.send(block[offset:])
                except (TimeoutError, socket.timeout, ssl.SSLWantWriteError):
                    continue
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError) as e:
                    raise AssertionError(f"the broker closed the flooding client: {e}")

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kib(self.pid))
                time.sleep(0.1)

        threads = [threading.Thread(target=f) for f in (flood, sample)]
        for t in threads:
            t.start()
        sent_before_end = None
        try:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                self.assert_unharmed("a client flooding without reading, meanwhile")
                if sent_before_end is None and end - time.monotonic() < 5:
                    sent_before_end = sent[0]
                time.sleep(1)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=CLOSE_TIMEOUT)
        return sent[0], sent[0] - sent_before_end, peak[0] - before

    def test_client_that_never_reads_is_closed_by_its_keep_alive(self):
        """Held back, a client's requests are not read, so they do not count as
        activity: after one and a half times its keep-alive it is closed
        [MQTT-3.1.2-24]."""
        for version in ("3.1.1", "5"):
            with self.subTest(version=version):
                client_id = f"deaf-{uuid.uuid4().hex[:8]}"
                raw = RawClient(self.plain_port, rcvbuf=4 * KIB)
                self.addCleanup(raw.close)
                first, body = raw.login(version, client_id=client_id.encode(), keepalive=2)
                self.assertEqual(first, CONNACK)
                raw.sock.settimeout(0.2)
                block = b"\xc0\x00" * (32 * KIB)
                started = time.monotonic()
                closed_at = None
                while time.monotonic() - started < IDLE_TIMEOUT:
                    try:
                        raw.sock.send(block)
                    except (TimeoutError, socket.timeout):
                        pass
                    except (BrokenPipeError, ConnectionResetError):
                        closed_at = time.monotonic()
                        break
                    if any((p := parse_line(l)) and p[1] == "Client getrennt" and f"client={client_id}" in l
                           for l in self.svc.lines()):
                        closed_at = time.monotonic()
                        break
                self.assertIsNotNone(closed_at, "a client that never reads stayed connected")
                # 3 s of keep-alive limit, a housekeeping round and the 2 s a
                # closing connection gets to flush.
                self.assertLess(closed_at - started, 20, "closed, but long after its keep-alive")
                raw.close()
        self.assert_unharmed("clients that never read")

    # ------------------------------------------------------------ idle and slow

    def test_idle_and_half_open_peers_are_closed(self):
        """Run side by side, each bounded: a TCP peer that never sends CONNECT,
        one that stops inside its CONNECT, a TLS handshake that stops half way
        (inside the ClientHello and after it), an HTTP client sending its header
        one byte a second."""
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
        ctx.check_hostname = False

        def client_hello():
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            return out.read()

        hello = client_hello()

        def silent(port, data):
            def run():
                with socket.create_connection(("127.0.0.1", port), timeout=IDLE_TIMEOUT) as s:
                    if data:
                        s.sendall(data)
                    try:
                        while s.recv(65536):
                            pass  # the server's flight of the handshake
                    except (TimeoutError, socket.timeout):
                        return False
                    except ConnectionResetError:
                        pass
                    return True
            return run

        def slow_http():
            request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 40 + b"\r\n\r\n"
            with socket.create_connection(("127.0.0.1", self.web_port), timeout=IDLE_TIMEOUT) as s:
                for i, byte in enumerate(request):
                    try:
                        s.sendall(bytes([byte]))
                    except (BrokenPipeError, ConnectionResetError):
                        return True
                    readable, _, _ = select.select([s], [], [], 1.0)
                    if readable:
                        try:
                            data = s.recv(4096)
                        except ConnectionResetError:
                            return True
                        # closed (perhaps after a 408) before the header was whole
                        return not data or data.startswith(b"HTTP/1.1 408")
                return False

        jobs = {
            "TCP, no CONNECT": silent(self.plain_port, b""),
            "TCP, half a CONNECT": silent(self.plain_port, connect_packet("3.1.1")[:7]),
            "TCP to the TLS port, nothing sent": silent(self.tls_port, b""),
            "TLS, half a ClientHello": silent(self.tls_port, hello[:len(hello) // 2]),
            "TLS, ClientHello and no more": silent(self.tls_port, hello),
            "HTTP header one byte a second": slow_http,
        }
        results = {}

        def run(name, fn):
            try:
                results[name] = fn()
            except Exception as e:  # reported below
                results[name] = e

        threads = [threading.Thread(target=run, args=item) for item in jobs.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=IDLE_TIMEOUT + 30)
        for name in jobs:
            with self.subTest(case=name):
                self.assertIs(results.get(name), True, f"not closed in time: {results.get(name)!r}")
        self.assert_unharmed("idle peers")

    def test_subscriber_that_never_reads(self):
        """A flood to a topic with a subscriber that never reads: the broker's
        memory stays bounded and a reading subscriber gets every message."""
        size, count = 16 * KIB, 3000  # 47 MiB through the broker
        # The same flood without a stalled subscriber first: what storing and
        # forwarding cost by themselves (the allocator, the database's cache).
        baseline = self.flood_past_a_stalled_subscriber(None, size, count)
        for stalled_qos in (0,):
            with self.subTest(stalled_qos=stalled_qos):
                growth = self.flood_past_a_stalled_subscriber(stalled_qos, size, count)
                self.assertLess(growth, baseline + 24 * MIB // KIB,
                                f"RSS grew by {growth} KiB ({baseline} KiB without a stalled subscriber) while "
                                f"{count * size // MIB} MiB went past a subscriber that never reads")
        self.assert_unharmed("a subscriber that never reads")

    def flood_past_a_stalled_subscriber(self, stalled_qos, size, count):
        """The RSS growth in KiB while the flood passed."""
        topic = f"hostile/stall/{uuid.uuid4().hex[:6]}"
        if stalled_qos is not None:
            stalled, _ = session(self.plain_port, "3.1.1", client_id=f"stalled-{uuid.uuid4().hex[:6]}".encode())
            self.addCleanup(stalled.close)
            stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
            stalled.send(subscribe_packet(topic, qos=stalled_qos))
            self.assertEqual(stalled.packet()[0], SUBACK)

        good, _ = session(self.plain_port, "3.1.1")
        self.addCleanup(good.close)
        good.send(subscribe_packet(topic, qos=1))
        self.assertEqual(good.packet()[0], SUBACK)
        received = set()

        def read_good():
            while len(received) < count:
                try:
                    p = good.packet(timeout=FLOOD_TIMEOUT)
                except (TimeoutError, socket.timeout):
                    return
                if p is None:
                    return
                if p[0] & 0xF0 == PUBLISH:
                    n = struct.unpack("!H", p[1][:2])[0]
                    body = p[1][2 + n:]
                    if p[0] & 0x06:
                        good.send(b"\x40\x02" + body[:2])
                        body = body[2:]
                    received.add(int(body[:8]))

        publisher, _ = session(self.plain_port, "3.1.1")
        self.addCleanup(publisher.close)
        acks = [0]

        def read_acks():
            while acks[0] < count:
                try:
                    p = publisher.packet(timeout=FLOOD_TIMEOUT)
                except (TimeoutError, socket.timeout):
                    return
                if p is None:
                    return
                acks[0] += p[0] == PUBACK

        before = rss_kib(self.pid)
        peak = [before]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(self.pid))
                time.sleep(0.1)

        threads = [threading.Thread(target=f) for f in (read_good, read_acks, sample)]
        for t in threads:
            t.start()
        try:
            filler = b"#" * (size - 8)
            for i in range(count):
                if not publisher.send(publish_packet(topic, b"%08d" % i + filler, qos=1, packet_id=i % 65535 + 1)):
                    break
            wait_until(lambda: acks[0] >= count and len(received) >= count, FLOOD_TIMEOUT)
        finally:
            done.set()
            for t in threads:
                t.join(timeout=FLOOD_TIMEOUT)
        self.assertEqual(acks[0], count, "PUBACKs for the publisher")
        self.assertEqual(len(received), count, "messages for the reading subscriber")
        return peak[0] - before

    # ------------------------------------------------------------ security

    def tls_context(self, cert=None, key=None):
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
        ctx.check_hostname = False
        if cert:
            ctx.load_cert_chain(cert, key)
        return ctx

    def tls_login(self, ctx):
        """'connack', code or 'refused', why: whether a TLS client gets as far as a CONNACK."""
        try:
            raw = RawClient(self.tls_port, tls=ctx)
        except (ssl.SSLError, ConnectionResetError, BrokenPipeError) as e:
            return "refused", f"handshake: {e}"
        with raw:
            # With TLS 1.3 the server's verdict on the client certificate comes
            # after the client's side of the handshake has finished.
            if not raw.send(connect_packet("3.1.1")):
                return "refused", "send"
            try:
                p = raw.packet()
            except ssl.SSLError as e:
                return "refused", f"after the handshake: {e}"
            if p is None:
                return "refused", "closed"
            self.assertEqual(p[0], CONNACK)
            return "connack", p[1][1]

    def test_tls_client_certificates(self):
        work = os.path.join(self.dir, "badcerts")
        expired = sign_with(self.certs, os.path.join(work, "expired"), "expired", "client",
                            "20200101000000Z", "20210101000000Z")
        future = sign_with(self.certs, os.path.join(work, "future"), "future", "client",
                           "20900101000000Z", "20910101000000Z")
        server_only = sign_with(self.certs, os.path.join(work, "srv"), "srvonly", "server",
                                "20240101000000Z", "20991231000000Z")
        good_own = sign_with(self.certs, os.path.join(work, "good"), "good", "client",
                             "20240101000000Z", "20991231000000Z")
        other_ca = foreign_cert(os.path.join(work, "other"))
        device = (os.path.join(self.certs, "device.crt"), os.path.join(self.certs, "device.key"))
        cases = [
            ("no certificate", None, "refused"),
            ("expired", expired, "refused"),
            ("not yet valid", future, "refused"),
            ("another CA", other_ca, "refused"),
            ("serverAuth only", server_only, "refused"),
            ("the server's own certificate", (os.path.join(self.certs, "server.crt"),
                                              os.path.join(self.certs, "server.key")), "refused"),
            ("device certificate", device, "connack"),
            ("client certificate signed here", good_own, "connack"),
        ]
        for name, pair, want in cases:
            with self.subTest(case=name):
                result = self.tls_login(self.tls_context(*(pair or (None, None))))
                self.assertEqual(result[0], want, result)
                if want == "connack":
                    self.assertEqual(result[1], 0)
        self.assert_unharmed("TLS clients with bad certificates")

    def test_wrong_logins_are_refused(self):
        """CONNACK 5 (or 4) in 3.1 and 3.1.1, 0x86 (or 0x87) in MQTT 5, then the close [MQTT-3.2.2-5]."""
        wrong = [
            ("wrong password", USER, "Tr4cker-Geheim!"),
            ("password prefix", USER, PASSWORD[:-1]),
            ("swapped", PASSWORD, USER),
            ("user upper case", USER.upper(), PASSWORD),
            ("password case changed", USER, PASSWORD.swapcase()),
            ("password with a trailing NUL", USER, PASSWORD + "\x00"),
            ("password with a trailing space", USER, PASSWORD + " "),
            ("empty password", USER, ""),
            ("no password", USER, None),
            ("no user name, no password", None, None),
            ("empty user name", "", PASSWORD),
            ("user name with a NUL", USER + "\x00", PASSWORD),
        ]
        for _, user, pw in wrong:
            if pw and pw != USER:
                self.secrets.add(pw)
        codes = {"3.1": (BAD_LOGIN_311, NOT_AUTHORIZED_311), "3.1.1": (BAD_LOGIN_311, NOT_AUTHORIZED_311),
                 "5": (BAD_LOGIN, NOT_AUTHORIZED_5, MALFORMED, PROTOCOL_ERROR)}
        for version in ("3.1", "3.1.1", "5"):
            for name, user, pw in wrong:
                with self.subTest(version=version, case=name):
                    if version == "3.1.1" and user is None and pw is not None:
                        continue
                    with RawClient(self.plain_port) as raw:
                        self.assertTrue(raw.send(connect_packet(version, user=user, password=pw)))
                        packets, closed = raw.until_closed(time.monotonic() + CLOSE_TIMEOUT)
                        self.assertTrue(closed, "left open after the refusal")
                        if "NUL" in name and not packets:
                            continue  # [MQTT-1.5.3-2]: a NUL in a string may close without a CONNACK
                        self.assertEqual(len(packets), 1, describe(packets))
                        self.assertEqual(packets[0][0], CONNACK)
                        self.assertIn(packets[0][1][1], codes[version], hex(packets[0][1][1]))
        with self.subTest(case="wrong password over TLS with the device certificate"):
            ctx = self.tls_context(os.path.join(self.certs, "device.crt"), os.path.join(self.certs, "device.key"))
            with RawClient(self.tls_port, tls=ctx) as raw:
                self.assertTrue(raw.send(connect_packet("5", password="nicht-das-Passwort")))
                self.secrets.add("nicht-das-Passwort")
                p = raw.packet()
                self.assertEqual((p[0], p[1][1]), (CONNACK, BAD_LOGIN))
        self.assert_unharmed("wrong logins")

    def test_written_files_have_their_modes(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.certs).st_mode), 0o700, "certificate directory")
        for name in ("ca.crt", "ca.key", "server.crt", "server.key", "device.crt", "device.key"):
            with self.subTest(file=name):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.certs, name)).st_mode), 0o600)
        with self.subTest(file="config from init-config"):
            target = os.path.join(self.dir, "init", "config.json")
            os.makedirs(os.path.dirname(target))
            old = os.umask(0o022)
            try:
                r = subprocess.run([BIN, "init-config", target], capture_output=True, timeout=START_TIMEOUT)
            finally:
                os.umask(old)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

    def test_markup_stays_text_on_the_page(self):
        marks = ["<script>alert(1)</script>", "<img src=x onerror=alert(2)>", "\"><svg onload=alert(3)>"]
        pub = self.client("3.1.1", user=USER, password=PASSWORD)
        self.assertEqual(pub.connect(self.plain_port), ("connack", 0))
        for i, mark in enumerate(marks):
            # The IMEI is the topic up to its first slash.
            pub.publish(f"{mark.replace('/', '')}/data", record_payload(1700000000000 + i, io1=mark), qos=1)
            pub.publish(f"imei{i}/{mark}", mark.encode(), qos=1)
            pub.publish(f"imei{i}/json", ('{"state":{"reported":{"ts":1700000000000,"note":"%s"}}}'
                                          % mark.replace('"', '\\"')).encode(), qos=1)
        pages = ["/", "/?limit=200", "/?imei=" + urllib.parse.quote(marks[0].replace("/", "")),
                 "/?imei=" + urllib.parse.quote(marks[1])]
        for target in pages:
            with self.subTest(page=target):
                conn = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=CLIENT_TIMEOUT)
                try:
                    conn.request("GET", target)
                    resp = conn.getresponse()
                    html = resp.read().decode("utf-8", errors="replace")
                finally:
                    conn.close()
                self.assertEqual(resp.status, 200)
                for raw_markup in ("<script>alert", "<img src=x", "<svg onload"):
                    self.assertNotIn(raw_markup, html)
                if target == "/":
                    self.assertIn("&lt;script&gt;alert", html, "the markup is not on the page at all")

    def test_no_password_in_the_log(self):
        """Runs last (load_tests): nothing the tests sent as a password appears in what serve wrote."""
        log = self.svc.stderr() + self.svc.stdout()
        self.assertTrue(log)
        for secret in sorted(self.secrets):
            with self.subTest(secret=secret):
                found = [l for l in log.splitlines() if secret in l]
                self.assertEqual(found[:3], [], f"{len(found)} lines carry the password {secret!r}")

    def test_no_private_key_in_the_log(self):
        """Runs last (load_tests): no private key appears in what serve wrote."""
        log = self.svc.stderr() + self.svc.stdout()
        self.assertTrue(log)
        for name in ("ca.key", "server.key", "device.key"):
            with open(os.path.join(self.certs, name)) as f:
                lines = [l.strip() for l in f if l.strip() and not l.startswith("-----")]
            with self.subTest(key=name):
                self.assertFalse([l for l in lines if l in log], "a line of the key is in the log")
                self.assertNotIn("PRIVATE KEY", log)


# The checks of the log look at what the whole class's service wrote, so they
# run after every other test; the rest in the loader's order.
RUN_LAST = ("test_no_password_in_the_log", "test_no_private_key_in_the_log")


def load_tests(loader, standard_tests, pattern):
    names = loader.getTestCaseNames(HostileCase)
    ordered = [n for n in names if n not in RUN_LAST] + list(RUN_LAST)
    return unittest.TestSuite(HostileCase(n) for n in ordered)


if __name__ == "__main__":
    unittest.main()
