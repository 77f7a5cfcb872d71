"""The close after the broker's DISCONNECT: when the broker ends an MQTT 5
connection with a DISCONNECT and a reason code, it sends nothing after it and
closes only once the client has had the time to read it. A client that is
still sending then reads the DISCONNECT and the end of the stream (FIN), and
never a connection reset."""

import struct
import threading
import time
import unittest

from mqtt_raw import DISCONNECT, PUBREC, PUBREL, RawClient, packet, parse_packet, publish_packet
from test_broker_diff import PATIENCE, runner_path
from test_mqtt5 import start_ours, stop_ours

RECEIVE_MAXIMUM_EXCEEDED = 0x93
# PUBRELs sent with one call while the client keeps sending.
PUBRELS_PER_SEND = 64


def pubrel_packet(packet_id):
    # The flags of a PUBREL are 0b0010 [MQTT-3.6.1-1].
    return packet(PUBREL | 0x02, struct.pack("!H", packet_id))


class CleanClose(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")
        cls.proc, cls.port = start_ours()

    @classmethod
    def tearDownClass(cls):
        stop_ours(cls.proc)

    def test_a_client_still_sending_reads_the_disconnect_and_a_clean_close(self):
        """QoS 2 publishes past the Receive Maximum without their PUBREL, then
        PUBRELs on and on while the broker answers with DISCONNECT 0x93
        [MQTT-3.3.4-9]: the client reads every PUBREC, the DISCONNECT, nothing
        after it, and then the end of the stream; neither its sending nor its
        reading meets a reset."""
        raw = RawClient(self.port, timeout=PATIENCE)
        self.addCleanup(raw.close)
        reason, props = raw.connect_v5("clean-close")
        self.assertEqual(reason, 0)
        receive_maximum = props.get("receive maximum", 65535)
        flood = b"".join(publish_packet("clean/close", b"q", qos=2, packet_id=i, props=b"")
                         for i in range(1, receive_maximum + 2))
        # PUBRELs for packet ids the broker has never seen: they release
        # nothing, so the flood stays past the Receive Maximum.
        pubrels = b"".join(pubrel_packet(receive_maximum + 2 + i) for i in range(PUBRELS_PER_SEND))

        disconnect_read = threading.Event()
        send_errors = []

        def keep_sending():
            try:
                raw.sock.sendall(flood)
                while not disconnect_read.is_set():
                    raw.sock.sendall(pubrels)
            except OSError as e:  # a reset, a broken pipe
                send_errors.append(repr(e))

        sender = threading.Thread(target=keep_sending)
        sender.start()
        self.addCleanup(disconnect_read.set)

        buf, packets, end, read_error = bytearray(), [], None, None
        deadline = time.monotonic() + PATIENCE
        raw.sock.settimeout(PATIENCE)
        while end is None and time.monotonic() < deadline:
            try:
                chunk = raw.sock.recv(65536)
            except OSError as e:
                read_error = repr(e)
                break
            if not chunk:
                end = "FIN"
                break
            buf += chunk
            while (parsed := parse_packet(buf)) is not None:
                first, body, used = parsed
                del buf[:used]
                packets.append((first, body))
                if first == DISCONNECT:
                    disconnect_read.set()
        disconnect_read.set()
        sender.join(timeout=PATIENCE)

        kinds = [first for first, _ in packets]
        seen = (f"{kinds.count(PUBREC)} PUBRECs, then {[hex(k) for k in kinds if k != PUBREC]}, "
                f"end {end}, read error {read_error}, send errors {send_errors}")
        self.assertIn(DISCONNECT, kinds, seen)
        self.assertEqual(kinds[-1], DISCONNECT, "nothing follows the DISCONNECT: " + seen)
        self.assertEqual(packets[-1][1][:1], bytes([RECEIVE_MAXIMUM_EXCEEDED]), seen)
        self.assertEqual(kinds.count(PUBREC), receive_maximum, seen)
        self.assertIsNone(read_error, seen)
        self.assertEqual(end, "FIN", seen)
        self.assertEqual(send_errors, [], seen)
        self.assertEqual(bytes(buf), b"", seen)


if __name__ == "__main__":
    unittest.main()
