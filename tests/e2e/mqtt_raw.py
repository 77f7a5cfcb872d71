"""MQTT by hand, for the end-to-end tests that must see or send what a client
library hides or refuses: packet bytes built field by field (any field may be
set to a wrong value), the packets a broker sends decoded from the raw
stream, and one client on a plain or TLS socket that sends bytes and reads
whole packets.

Only the standard library; the tests that talk to `rovelog serve` get the
same helpers with the service's login from serve_support."""

import socket
import ssl
import struct
import time
import uuid

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70
SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT = 0x82, 0x90, 0xC0, 0xD0, 0xE0

# Protocol name and level of each version.
PROTOCOLS = {"3.1": (b"MQIsdp", 3), "3.1.1": (b"MQTT", 4), "5": (b"MQTT", 5)}

# Upper bound for an answer that should come promptly.
TIMEOUT = 30
# How long to listen to be fairly sure nothing more comes.
QUIET = 0.7


# ---------------------------------------------------------------- encoding

def varint(n):
    """A Variable Byte Integer."""
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mstr(b):
    """A length-prefixed string (str as UTF-8, or bytes as they are)."""
    if isinstance(b, str):
        b = b.encode()
    return struct.pack("!H", len(b)) + b


def packet(first, body):
    """A packet: its first byte, the remaining length and the body."""
    return bytes([first]) + varint(len(body)) + body


def props_block(*items):
    """An MQTT 5 property block: the length, then the properties given as bytes."""
    body = b"".join(items)
    return varint(len(body)) + body


def prop_u16(ident, value):
    return bytes([ident]) + struct.pack("!H", value)


def prop_u32(ident, value):
    return bytes([ident]) + struct.pack("!I", value)


def connect_packet(version="3.1.1", client_id=None, user=None, password=None, props=b"", name=None,
                   level=None, flags=None, first=CONNECT, will=None, keepalive=60, clean=True):
    """A CONNECT; any field can be set to a wrong value. Without a client id a
    random one; `will` is (topic, payload, QoS); `props` (the bytes inside the
    property block) is used where the level is 5; `flags` replaces the flags
    the other fields make."""
    proto_name, proto_level = PROTOCOLS[version]
    if client_id is None:
        client_id = f"h-{uuid.uuid4().hex[:12]}".encode()
    if flags is None:
        flags = (0x02 if clean else 0) | (0x80 if user is not None else 0) | (0x40 if password is not None else 0)
        if will is not None:
            flags |= 0x04 | (will[2] << 3)
    vh = mstr(name if name is not None else proto_name) + bytes([level if level is not None else proto_level, flags])
    vh += struct.pack("!H", keepalive)
    v5 = (level if level is not None else proto_level) == 5
    if v5:
        vh += props_block(props)
    payload = mstr(client_id)
    if will is not None:
        if v5:
            payload += props_block()
        payload += mstr(will[0]) + mstr(will[1])
    if user is not None:
        payload += mstr(user)
    if password is not None:
        payload += mstr(password)
    return packet(first, vh + payload)


def publish_packet(topic, payload=b"", qos=0, packet_id=1, props=None, first=None, retain=False):
    """A PUBLISH; `props` (the bytes inside the property block) makes it an
    MQTT 5 one. The packet id is there for QoS 1 and 2 only."""
    body = mstr(topic)
    if qos:
        body += struct.pack("!H", packet_id)
    if props is not None:
        body += props_block(props)
    head = first if first is not None else PUBLISH | (qos << 1) | int(retain)
    return packet(head, body + payload)


def subscribe_packet(topic_filter, qos=0, packet_id=1, v5=False, first=SUBSCRIBE, props=None):
    """A SUBSCRIBE of one filter with its options byte `qos`; MQTT 5 with `v5`
    or with `props` (the bytes inside the property block)."""
    if props is None and v5:
        props = b""
    block = props_block(props) if props is not None else b""
    return packet(first, struct.pack("!H", packet_id) + block + mstr(topic_filter) + bytes([qos]))


def puback_packet(packet_id):
    return packet(PUBACK, struct.pack("!H", packet_id))


# ---------------------------------------------------------------- decoding

def read_varint(data, i):
    """(value, index after it) of the Variable Byte Integer at data[i];
    IndexError when it is cut short."""
    value, shift = 0, 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def parse_packet(buf):
    """(first byte, body, bytes used) of the first whole packet in buf, or
    None while it is incomplete. A remaining length of more than four bytes is
    an error of the broker's, raised as AssertionError."""
    if len(buf) < 2:
        return None
    length, mult, i = 0, 1, 1
    while True:
        if i >= len(buf):
            return None
        b = buf[i]
        length += (b & 0x7F) * mult
        mult *= 128
        i += 1
        if not b & 0x80:
            break
        if i > 4:
            raise AssertionError(f"the broker sent a remaining length of more than four bytes: {bytes(buf[:8])!r}")
    if len(buf) < i + length:
        return None
    return buf[0], bytes(buf[i:i + length]), i + length


# Property identifier -> (name, kind).
PROPERTIES = {
    0x01: ("payload format", "byte"), 0x02: ("message expiry", "u32"), 0x03: ("content type", "str"),
    0x08: ("response topic", "str"), 0x09: ("correlation data", "str"), 0x0B: ("subscription id", "varint"),
    0x11: ("session expiry", "u32"), 0x12: ("assigned client id", "str"), 0x13: ("server keep alive", "u16"),
    0x15: ("authentication method", "str"), 0x16: ("authentication data", "str"),
    0x17: ("request problem information", "byte"), 0x18: ("will delay", "u32"),
    0x19: ("request response information", "byte"),
    0x1A: ("response information", "str"), 0x1C: ("server reference", "str"), 0x1F: ("reason string", "str"),
    0x21: ("receive maximum", "u16"), 0x22: ("topic alias maximum", "u16"), 0x23: ("topic alias", "u16"),
    0x24: ("maximum qos", "byte"), 0x25: ("retain available", "byte"), 0x26: ("user property", "pair"),
    0x27: ("maximum packet size", "u32"), 0x28: ("wildcard subscription available", "byte"),
    0x29: ("subscription identifier available", "byte"), 0x2A: ("shared subscription available", "byte"),
}
# The properties that may come more than once: their values as a list.
REPEATABLE = ("subscription id", "user property")


def parse_properties(data, i=0):
    """({name: value}, index after the block) of the property block (length
    first) at data[i]. Numbers are ints, strings and binary data bytes, a user
    property a (key, value) pair; repeatable properties hold a list."""
    length, i = read_varint(data, i)
    end, out = i + length, {}
    while i < end:
        name, kind = PROPERTIES[data[i]]
        i += 1
        if kind == "byte":
            value, i = data[i], i + 1
        elif kind == "u16":
            value, i = struct.unpack_from("!H", data, i)[0], i + 2
        elif kind == "u32":
            value, i = struct.unpack_from("!I", data, i)[0], i + 4
        elif kind == "varint":
            value, i = read_varint(data, i)
        else:
            n = struct.unpack_from("!H", data, i)[0]
            value, i = bytes(data[i + 2:i + 2 + n]), i + 2 + n
            if kind == "pair":
                m = struct.unpack_from("!H", data, i)[0]
                value, i = (value, bytes(data[i + 2:i + 2 + m])), i + 2 + m
        if name in REPEATABLE:
            out.setdefault(name, []).append(value)
        else:
            out[name] = value
    return out, end


def connack_properties(body):
    """The properties of an MQTT 5 CONNACK's body, by name."""
    return parse_properties(body, 2)[0]


def parse_publish(first, body):
    """(topic, qos, packet id, properties, payload) of an MQTT 5 PUBLISH."""
    n = struct.unpack_from("!H", body, 0)[0]
    topic, i = body[2:2 + n].decode(), 2 + n
    qos = (first >> 1) & 3
    packet_id = 0
    if qos:
        packet_id, i = struct.unpack_from("!H", body, i)[0], i + 2
    props, i = parse_properties(body, i)
    return topic, qos, packet_id, props, bytes(body[i:])


# ---------------------------------------------------------------- client

class RawClient:
    """One connection to 127.0.0.1 that speaks MQTT by hand: bytes out as
    given, whole packets in. `tls` is an ssl.SSLContext for a TLS listener;
    `rcvbuf` makes the socket's receive buffer that small (set before the
    connect, so that the window stays small); `timeout` bounds each wait by
    default; `user` and `password` go into the CONNECT of `login` unless it
    names others. A broker that closes, resets or fails the TLS session has
    closed the connection: reads return None, sends False."""

    def __init__(self, port, tls=None, rcvbuf=None, timeout=TIMEOUT, user=None, password=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.settimeout(timeout)
            sock.connect(("127.0.0.1", port))
            if tls is not None:
                sock = tls.wrap_socket(sock, server_hostname="localhost")
        except BaseException:
            sock.close()
            raise
        self.sock = sock
        self.buf = bytearray()
        self.timeout = timeout
        self.user, self.password = user, password

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ------------------------------------------------ bytes

    def send(self, data):
        """False when the broker has closed the connection already."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            return False

    def fill(self):
        """Appends what one read brings to `buf`, waiting as long as the
        socket's timeout; False when the connection has ended. Raises
        TimeoutError when nothing came."""
        try:
            chunk = self.sock.recv(256 * 1024)
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return False
        if not chunk:
            return False
        self.buf += chunk
        return True

    def read_to_end(self, timeout=None):
        """Every byte not yet read, up to the broker's close."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("the broker kept the connection open")
            self.sock.settimeout(left)
            if not self.fill():
                data = bytes(self.buf)
                self.buf.clear()
                return data

    # ------------------------------------------------ packets

    def packet(self, timeout=None):
        """(first byte, body) of the next packet; None when the connection
        ended. Raises TimeoutError when nothing whole came within `timeout`
        seconds (the client's timeout if None)."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            parsed = parse_packet(self.buf)
            if parsed:
                first, body, used = parsed
                del self.buf[:used]
                return first, body
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no whole packet in time")
            self.sock.settimeout(left)
            if not self.fill():
                return None

    def maybe_packet(self, timeout=QUIET):
        """The next packet, or None when none came within `timeout` or the connection ended."""
        try:
            return self.packet(timeout)
        except TimeoutError:
            return None

    def frame(self, timeout=None):
        """The next packet's bytes as on the wire; b"" when the connection ended."""
        p = self.packet(timeout)
        return packet(*p) if p else b""

    def until_closed(self, deadline):
        """(packets, closed): what the broker sent until it closed, or until the
        deadline (time.monotonic())."""
        packets = []
        while True:
            # Past the deadline what has arrived is still read: callers give
            # several connections one deadline, and the last ones read come late.
            left = deadline - time.monotonic()
            try:
                p = self.packet(timeout=max(left, 0.25))
            except TimeoutError:
                return packets, False
            if p is None:
                return packets, True
            packets.append(p)

    def publishes(self, timeout=QUIET):
        """Every MQTT 5 PUBLISH, parsed (parse_publish), that arrives until
        nothing has come for `timeout`; other packets are passed over."""
        out = []
        while True:
            p = self.maybe_packet(timeout)
            if p is None:
                return out
            if p[0] & 0xF0 == PUBLISH:
                out.append(parse_publish(*p))

    # ------------------------------------------------ a session

    def login(self, version="3.1.1", **fields):
        """Sends a CONNECT (connect_packet with `fields`, the client's user and
        password unless given) and returns the CONNACK (first byte, body);
        fails on anything else."""
        fields = {"user": self.user, "password": self.password, **fields}
        assert self.send(connect_packet(version, **fields))
        p = self.packet()
        if p is None or p[0] != CONNACK:
            raise AssertionError(f"no CONNACK but {p!r}")
        return p

    def connect_v5(self, client_id, props=b"", clean=True, keepalive=60):
        """An MQTT 5 login: (reason code, CONNACK properties by name)."""
        first, body = self.login("5", client_id=client_id, props=props, clean=clean, keepalive=keepalive)
        return body[1], connack_properties(body)

    def subscribe(self, topic_filter, qos, packet_id=1, props=b""):
        """An MQTT 5 SUBSCRIBE of one filter; the SUBACK's reason codes."""
        self.send(subscribe_packet(topic_filter, qos, packet_id, props=props))
        first, body = self.packet()
        assert first == SUBACK, hex(first)
        _props, i = parse_properties(body, 2)
        return list(body[i:])

    def publish(self, topic, payload, qos=0, packet_id=0, props=b""):
        """An MQTT 5 PUBLISH (props: the bytes inside the property block)."""
        self.send(publish_packet(topic, payload, qos, packet_id, props=props))

    def ack(self, packet_id):
        """A PUBACK."""
        self.send(puback_packet(packet_id))


def session(port, version, tls=None, **fields):
    """A logged-in client and the CONNACK's properties (MQTT 5; {} before);
    `fields` go into the CONNECT. Fails when the login is refused."""
    raw = RawClient(port, tls=tls)
    try:
        first, body = raw.login(version, **fields)
    except BaseException:
        raw.close()
        raise
    if body[1] != 0:
        raw.close()
        raise AssertionError(f"login refused with {body[1]:#x}")
    return raw, (connack_properties(body) if version == "5" else {})
