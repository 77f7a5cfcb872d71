"""Binary Codec 8 and Codec 8 Extended payloads through `rovelog serve`:
published by mosquitto_pub from files and by paho, their rows read with the
sqlite3 shell and printed by `dump`, against the same data sent as Codec-JSON.
The frames are built here, with a CRC of this file's own."""

import json
import os
import re
import struct
import subprocess
import unittest

from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, config, free_port,
                           sql, without_time)

CODEC8 = 0x08
CODEC8E = 0x8E

# The maker's published examples (Codec 8 with one and with two records, Codec 8 Extended).
PUBLISHED = {
    "c8-one": "000000000000003608010000016B40D8EA30010000000000000000000000000000000105021503010101425E0F01F1"
              "0000601A014E0000000000000000010000C7CF",
    "c8-two": "000000000000004308020000016B40D57B480100000000000000000000000000000001010101000000000000016B40D5"
              "C198010000000000000000000000000000000101010101000000020000252C",
    "c8e": "000000000000004A8E010000016B412CEE000100000000000000000000000000000000010005000100010100010011001D"
           "00010010015E2C880002000B000000003544C87A000E000000001DD7E06A00000100002994",
}


def crc16_ibm(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def encode_record(rec, codec):
    """One record; `rec` holds ts, pr, lat and lon (degrees × 10^7), alt, ang, sat, sp, evt, the fixed
    IO elements as (id, width, value) and the variable-length ones as (id, bytes)."""
    wide = codec == CODEC8E
    idf = ">H" if wide else ">B"
    out = struct.pack(">QBiihHBH", rec["ts"], rec["pr"], rec["lon"], rec["lat"], rec["alt"], rec["ang"],
                      rec["sat"], rec["sp"])
    variable = rec.get("variable", []) if wide else []
    out += struct.pack(idf, rec["evt"]) + struct.pack(idf, len(rec["io"]) + len(variable))
    for width, fmt in ((1, "B"), (2, "H"), (4, "I"), (8, "Q")):
        group = [(i, v) for i, w, v in rec["io"] if w == width]
        out += struct.pack(idf, len(group))
        for i, v in group:
            out += struct.pack(idf, i) + struct.pack(">" + fmt, v & ((1 << (8 * width)) - 1))
    if wide:
        out += struct.pack(">H", len(variable))
        for i, value in variable:
            out += struct.pack(">HH", i, len(value)) + value
    return out


def bare(records, codec):
    return bytes([codec, len(records)]) + b"".join(encode_record(r, codec) for r in records) + bytes([len(records)])


def frame(data):
    return b"\0\0\0\0" + struct.pack(">I", len(data)) + data + struct.pack(">I", crc16_ibm(data))


def degrees(scaled):
    sign = "-" if scaled < 0 else ""
    return f"{sign}{abs(scaled) // 10**7}.{abs(scaled) % 10**7:07d}"


def as_json(records):
    """The same records as the tracker's Codec-JSON."""
    out = []
    for r in records:
        obj = {"ts": r["ts"], "pr": r["pr"], "latlng": f"{degrees(r['lat'])},{degrees(r['lon'])}", "alt": r["alt"],
               "ang": r["ang"], "sat": r["sat"], "sp": r["sp"], "evt": r["evt"]}
        for i, _, v in r["io"]:
            obj[str(i)] = v
        for i, value in r.get("variable", []):
            obj[str(i)] = value.hex()
        out.append(obj)
    return json.dumps({"state": {"reported": out}})


# Two records with a position, signed values (17 and 32 are signed in the IO table), an 8-byte value
# beyond the signed range and variable-length elements.
RECORDS = [
    {"ts": 1714557600123, "pr": 1, "lat": 525200080, "lon": 134049540, "alt": -12, "ang": 271, "sat": 12,
     "sp": 43, "evt": 239,
     "io": [(239, 1, 1), (32, 1, -40), (66, 2, 12850), (17, 2, -1000), (16, 4, 123456), (11, 8, 2**64 - 1)],
     "variable": [(385, bytes.fromhex("0ab000ff")), (281, b"P0101")]},
    {"ts": 1714557601123, "pr": 0, "lat": -338688197, "lon": 1512092955, "alt": 58, "ang": 0, "sat": 0, "sp": 0,
     "evt": 0, "io": [(239, 1, 0), (66, 2, 0)], "variable": []},
]


class AvlBinaryPayloads(OneServicePerClass, unittest.TestCase):
    DIR_PREFIX = "avl_binary_e2e."

    @classmethod
    def configure(cls):
        cls.port = free_port()
        return config(plain_port=cls.port)

    def mosquitto_pub_file(self, topic, payload):
        path = os.path.join(self.dir, f"{topic.replace('/', '_')}.bin")
        with open(path, "wb") as f:
            f.write(payload)
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-u", USER, "-P", PASSWORD,
                            "-t", topic, "-q", "1", "-f", path], capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def paho_publish(self, topic, payload):
        c = Client("3.1.1", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.port), ("connack", 0))
        self.assertTrue(c.publish(topic, payload, qos=1).is_published())

    def records_of(self, imei):
        return sql(self.db, "SELECT r.ts, r.lat, r.lon, r.alt, r.angle, r.speed, r.sats, r.event_id, r.priority, "
                            "m.parsed FROM records r JOIN raw_messages m ON m.id = r.raw_id "
                            f"WHERE r.imei = '{imei}' ORDER BY r.id")

    def io_of(self, imei):
        return sql(self.db, "SELECT r.ts, io.io_key, io.value FROM record_io io JOIN records r ON r.id = io.record_id "
                            f"WHERE r.imei = '{imei}' ORDER BY r.id, io.io_key")

    def logged(self, topic):
        return [without_time(l) for l in self.svc.lines() if f"topic={topic}" in l]

    def dump_blocks(self):
        """`dump` of everything, as each IMEI's lines without the record ids."""
        r = subprocess.run([BIN, "dump", "-db", self.db, "-n", "-1"], capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT, env=dict(os.environ, TZ="UTC0"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        blocks, imei = {}, None
        for line in r.stdout.splitlines():
            m = re.match(r"#\d+  imei=(\S*)(.*)$", line)
            if m:
                imei = m.group(1)
                line = m.group(2)
            blocks.setdefault(imei, []).append(line)
        return blocks

    def test_published_examples_from_files(self):
        for n, name in enumerate(PUBLISHED):
            with self.subTest(example=name):
                imei = f"35000000000010{n}"
                self.mosquitto_pub_file(f"{imei}/data", bytes.fromhex(PUBLISHED[name]))
        self.assertEqual(self.records_of("350000000000100"),
                         [[1560161086000, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 1, 1, 1]])
        self.assertEqual(self.io_of("350000000000100"),
                         [[1560161086000, "1", "1"], [1560161086000, "21", "3"], [1560161086000, "241", "24602"],
                          [1560161086000, "66", "24079"], [1560161086000, "78", "0"]])
        self.assertEqual([row[0] for row in self.records_of("350000000000101")], [1560160861000, 1560160879000])
        self.assertEqual(self.io_of("350000000000101"), [[1560160861000, "1", "0"], [1560160879000, "1", "1"]])
        self.assertEqual(self.logged("350000000000101/data"),
                         ['level=INFO msg="Datensaetze gespeichert" imei=350000000000101 '
                          'topic=350000000000101/data anzahl=2'])
        self.assertEqual(self.io_of("350000000000102"),
                         [[1560166592000, "1", "1"], [1560166592000, "11", "893700218"],
                          [1560166592000, "14", "500686954"], [1560166592000, "16", "22949000"],
                          [1560166592000, "17", "29"]])

    def test_binary_forms_store_and_dump_as_the_same_json(self):
        sent = {
            "350000000000201": ("mosquitto_pub", frame(bare(RECORDS, CODEC8E))),
            "350000000000202": ("paho", bare(RECORDS, CODEC8E)),
            "350000000000203": ("paho", as_json(RECORDS).encode()),
        }
        for imei, (client, payload) in sent.items():
            if client == "paho":
                self.paho_publish(f"{imei}/data", payload)
            else:
                self.mosquitto_pub_file(f"{imei}/data", payload)
        # Codec 8 has neither variable-length elements nor ids above 255.
        c8 = [dict(r, variable=[], evt=r["evt"] % 256) for r in RECORDS]
        self.mosquitto_pub_file("350000000000204/data", frame(bare(c8, CODEC8)))
        self.paho_publish("350000000000205/data", as_json(c8).encode())

        want = self.records_of("350000000000203")
        self.assertEqual(len(want), 2)
        self.assertEqual(want[0][:3], [1714557600123, 52.520008, 13.404954])
        want_io = self.io_of("350000000000203")
        self.assertIn([1714557600123, "11", "18446744073709551615"], want_io)
        self.assertIn([1714557600123, "17", "-1000"], want_io)
        self.assertIn([1714557600123, "385", "0ab000ff"], want_io)
        for imei in ("350000000000201", "350000000000202"):
            with self.subTest(imei=imei):
                self.assertEqual(self.records_of(imei), want)
                self.assertEqual(self.io_of(imei), want_io)
        self.assertEqual(self.records_of("350000000000204"), self.records_of("350000000000205"))
        self.assertEqual(self.io_of("350000000000204"), self.io_of("350000000000205"))

        blocks = self.dump_blocks()
        positions = [re.search(r"pos=\S+", line).group() for line in blocks["350000000000203"] if "pos=" in line]
        self.assertEqual(positions, ["pos=-33.868820,151.209295", "pos=52.520008,13.404954"])  # newest first
        self.assertEqual(blocks["350000000000201"], blocks["350000000000203"])
        self.assertEqual(blocks["350000000000202"], blocks["350000000000203"])
        self.assertEqual(blocks["350000000000204"], blocks["350000000000205"])

    def test_damaged_frames_are_stored_undecoded_without_a_line(self):
        good = frame(bare(RECORDS[:1], CODEC8E))
        damaged = {
            "350000000000301": good[:-1] + bytes([good[-1] ^ 1]),          # CRC
            "350000000000302": good[:4] + struct.pack(">I", len(good)) + good[8:],  # length past the end
            "350000000000303": good + b"\0",                               # a byte after the CRC
            "350000000000304": frame(bytes([0x10]) + bare(RECORDS[:1], CODEC8E)[1:]),  # unknown codec
            "350000000000305": frame(bare(RECORDS[:1], CODEC8E)[:-1] + b"\x02"),  # second count differs
            "350000000000306": bare(RECORDS[:1], CODEC8E)[:-5],            # cut off
        }
        for imei, payload in damaged.items():
            self.mosquitto_pub_file(f"{imei}/data", payload)
        for imei, payload in damaged.items():
            with self.subTest(imei=imei):
                self.assertEqual(sql(self.db, f"SELECT hex(payload), parsed FROM raw_messages WHERE imei = '{imei}'"),
                                 [[payload.hex().upper(), 0]])
                self.assertEqual(self.records_of(imei), [])
                # The reason is a DEBUG line, below the service's level.
                self.assertEqual(self.logged(f"{imei}/data"), [])


if __name__ == "__main__":
    unittest.main()
