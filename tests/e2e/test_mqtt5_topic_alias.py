"""Topic aliases from our broker to MQTT 5 subscribers (the bare test broker
on loopback), seen on the raw bytes of the hand-made MQTT 5 client of
mqtt_raw and through paho's decoding.

A subscriber whose CONNECT allows aliases gets the topic with a new alias on
the first delivery of a topic and the alias alone (empty topic name) after
that; with every alias in use, the least recently used one is mapped anew.
A subscriber that allows none gets none [MQTT-3.1.2-27], and no alias is above
the subscriber's maximum [MQTT-3.1.2-26] [MQTT-3.3.2-11]."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mqtt_raw import PUBLISH, RawClient, mstr, prop_u16, prop_u32, props_block, publish_packet  # noqa: E402
from test_broker_diff import PATIENCE, runner_path  # noqa: E402
from test_mqtt5 import Client5, start_ours, stop_ours  # noqa: E402

TOPIC_ALIAS_MAXIMUM, TOPIC_ALIAS, MAXIMUM_PACKET_SIZE, SESSION_EXPIRY = 0x22, 0x23, 0x27, 0x11
# Aliases our broker uses towards one connection at most, whatever the client allows.
BROKER_ALIAS_CAP = 256


def seen(got):
    """(topic, alias or None, payload) of each delivery."""
    return [(topic, props.get("topic alias"), payload) for topic, _qos, _pid, props, payload in got]


class TopicAliasesTowardsClients(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")

    def setUp(self):
        proc, self.port = start_ours()
        self.addCleanup(stop_ours, proc)
        self.pub = Client5(self.port, f"pub-{self.id().rsplit('.', 1)[-1]}")
        self.pub.connect()
        self.addCleanup(self.pub.disconnect)

    def raw(self, client_id, *props, topic_filter, qos=0, clean=True):
        raw = RawClient(self.port, timeout=PATIENCE)
        self.addCleanup(raw.close)
        self.assertEqual(raw.connect_v5(client_id, b"".join(props), clean)[0], 0)
        self.assertEqual(raw.subscribe(topic_filter, qos), [qos])
        return raw

    def send(self, *messages, qos=0):
        """(topic, payload) pairs, in order; QoS 1 and 2 wait for the broker's answer."""
        for topic, payload in messages:
            self.assertTrue(self.pub.publish(topic, payload, qos))

    def test_first_delivery_maps_the_alias_and_later_ones_carry_it_alone(self):
        """Three deliveries at QoS 0, 1 and 2, checked byte for byte: the first
        with the topic and alias 1, the others with a topic name of length 0,
        the packet id and a property block holding alias 1 alone."""
        raw = self.raw("ta-sub", prop_u16(TOPIC_ALIAS_MAXIMUM, 10), topic_filter="ta/#", qos=2)
        for qos in (0, 1, 2):
            self.send(("ta/pos", f"q{qos}"), qos=qos)
        frames = [raw.packet() for _ in range(3)]
        alias = props_block(prop_u16(TOPIC_ALIAS, 1))
        ids = [bytes(body[2:4]) for _first, body in frames[1:]]
        self.assertEqual([(first, bytes(body)) for first, body in frames],
                         [(PUBLISH, mstr("ta/pos") + alias + b"q0"),
                          (PUBLISH | 2, mstr("") + ids[0] + alias + b"q1"),
                          (PUBLISH | 4, mstr("") + ids[1] + alias + b"q2")])
        self.assertNotIn(b"\x00\x00", ids)
        self.assertIsNone(raw.maybe_packet(), "nothing more")

    def test_maximum_one_maps_alias_one_anew_for_each_new_topic(self):
        raw = self.raw("ta-one", prop_u16(TOPIC_ALIAS_MAXIMUM, 1), topic_filter="one/#", qos=1)
        order = ["one/a", "one/b", "one/a", "one/b", "one/b", "one/a"]
        self.send(*((topic, str(i)) for i, topic in enumerate(order)), qos=1)
        got = raw.publishes()
        for _topic, _qos, pid, _props, _payload in got:
            raw.ack(pid)
        self.assertEqual(seen(got), [("one/a", 1, b"0"), ("one/b", 1, b"1"), ("one/a", 1, b"2"),
                                     ("one/b", 1, b"3"), ("", 1, b"4"), ("one/a", 1, b"5")])

    def test_least_recently_used_alias_is_the_one_mapped_anew(self):
        raw = self.raw("ta-lru", prop_u16(TOPIC_ALIAS_MAXIMUM, 2), topic_filter="lru/#")
        self.send(("lru/a", "1"), ("lru/b", "2"), ("lru/a", "3"), ("lru/c", "4"), ("lru/a", "5"), ("lru/b", "6"))
        self.assertEqual(seen(raw.publishes()), [
            ("lru/a", 1, b"1"), ("lru/b", 2, b"2"), ("", 1, b"3"),
            ("lru/c", 2, b"4"),  # b was used least recently
            ("", 1, b"5"), ("lru/b", 2, b"6")])

    def test_paho_resolves_every_delivery_to_its_topic(self):
        """Debian's paho (1.6) passes a delivery by alias on with an empty topic
        and its Topic Alias property, so the alias table a client keeps is kept
        here, from paho's decoding of the packets."""
        order = ["paho/a", "paho/b", "paho/a", "paho/a", "paho/c", "paho/b", "paho/b"]
        subs = {}
        for maximum in (1, 2, 100):
            sub = Client5(self.port, f"ta-paho-{maximum}", connect_props={"TopicAliasMaximum": maximum})
            self.assertEqual(sub.connect()[0], 0)
            self.addCleanup(sub.disconnect)
            sub.subscribe("paho/#", 1)
            subs[maximum] = sub
        self.send(*((topic, str(i)) for i, topic in enumerate(order)), qos=1)
        for maximum, sub in subs.items():
            with self.subTest(maximum=maximum):
                table, resolved = {}, []
                for m in sub.collect():
                    alias = getattr(m.properties, "TopicAlias", None)
                    self.assertIsNotNone(alias)
                    self.assertTrue(1 <= alias <= maximum, alias)
                    if m.topic:
                        table[alias] = m.topic
                    resolved.append((table.get(alias) if not m.topic else m.topic, m.payload.decode()))
                self.assertEqual(resolved, [(topic, str(i)) for i, topic in enumerate(order)])

    def test_no_alias_for_a_client_that_allows_none(self):
        for name, props in (("absent", b""), ("zero", prop_u16(TOPIC_ALIAS_MAXIMUM, 0))):
            with self.subTest(maximum=name):
                raw = self.raw(f"ta-none-{name}", props, topic_filter="none/#", qos=1)
                self.send(("none/t", "1"), ("none/t", "2"), ("none/u", "3"), ("none/t", "4"), qos=1)
                got = raw.publishes()
                self.assertEqual([(topic, payload) for topic, _q, _p, _props, payload in got],
                                 [("none/t", b"1"), ("none/t", b"2"), ("none/u", b"3"), ("none/t", b"4")])
                for topic, _q, _p, props, _payload in got:
                    self.assertNotIn("topic alias", props)
                raw.close()

    def test_a_new_connection_starts_without_aliases(self):
        """Resuming the session keeps the subscription, not the aliases."""
        props = prop_u16(TOPIC_ALIAS_MAXIMUM, 10) + prop_u32(SESSION_EXPIRY, 300)
        first = self.raw("ta-resume", props, topic_filter="resume/#", clean=True)
        self.send(("resume/t", "1"), ("resume/t", "2"))
        self.assertEqual(seen(first.publishes()), [("resume/t", 1, b"1"), ("", 1, b"2")])
        first.close()
        again = RawClient(self.port, timeout=PATIENCE)
        self.addCleanup(again.close)
        reason, _ = again.connect_v5("ta-resume", props, clean=False)
        self.assertEqual(reason, 0)
        self.send(("resume/t", "3"), ("resume/t", "4"))
        self.assertEqual(seen(again.publishes()), [("resume/t", 1, b"3"), ("", 1, b"4")])

    def test_a_delivery_too_large_for_the_client_maps_nothing(self):
        """Maximum Packet Size 60; on "size/t" a QoS 0 PUBLISH takes 12 bytes
        plus its payload with the topic, 3 more with a new alias, and 8 plus the
        payload with the alias alone [MQTT-3.1.2-24] [MQTT-3.1.2-25]."""
        raw = self.raw("ta-size", prop_u16(TOPIC_ALIAS_MAXIMUM, 10), prop_u32(MAXIMUM_PACKET_SIZE, 60),
                       topic_filter="size/#")
        fits_plain = "p" * 48   # 60 bytes with the topic alone, 63 with a new alias
        fits_alias = "a" * 50   # 62 bytes with the topic, 58 with the alias alone
        self.send(("size/t", "x" * 100), ("size/t", fits_plain), ("size/t", "s1"), ("size/t", fits_alias),
                  ("size/t", "y" * 100), ("size/t", "s2"))
        self.assertEqual(seen(raw.publishes()), [
            ("size/t", None, fits_plain.encode()),  # sent rather than dropped for the alias's 3 bytes
            ("size/t", 1, b"s1"),                   # neither delivery before mapped the alias
            ("", 1, fits_alias.encode()),
            ("", 1, b"s2")])

        # One alias: a dropped delivery of another topic leaves alias 1 with its topic.
        one = self.raw("ta-size-one", prop_u16(TOPIC_ALIAS_MAXIMUM, 1), prop_u32(MAXIMUM_PACKET_SIZE, 60),
                       topic_filter="drop/#")
        self.send(("drop/a", "1"), ("drop/b", "z" * 100), ("drop/a", "2"), ("drop/b", "3"))
        self.assertEqual(seen(one.publishes()), [("drop/a", 1, b"1"), ("", 1, b"2"), ("drop/b", 1, b"3")])

    def test_aliases_stay_within_the_broker_cap(self):
        """A client that allows 65535 aliases gets at most the broker's few
        hundred; the topic after them takes over the least recently used."""
        raw = self.raw("ta-cap", prop_u16(TOPIC_ALIAS_MAXIMUM, 65535), topic_filter="cap/#")
        count = BROKER_ALIAS_CAP + 2
        publisher = RawClient(self.port, timeout=PATIENCE)
        self.addCleanup(publisher.close)
        publisher.connect_v5("ta-cap-pub")
        publisher.send(b"".join(publish_packet(f"cap/{i}", str(i).encode(), props=b"") for i in range(count)))
        got = seen(raw.publishes())
        self.assertEqual(len(got), count)
        self.assertEqual(got[:BROKER_ALIAS_CAP],
                         [(f"cap/{i}", i + 1, str(i).encode()) for i in range(BROKER_ALIAS_CAP)])
        self.assertEqual(got[BROKER_ALIAS_CAP:], [(f"cap/{BROKER_ALIAS_CAP}", 1, str(BROKER_ALIAS_CAP).encode()),
                                                  (f"cap/{BROKER_ALIAS_CAP + 1}", 2,
                                                   str(BROKER_ALIAS_CAP + 1).encode())])


if __name__ == "__main__":
    unittest.main()
