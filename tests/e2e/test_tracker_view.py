"""What a person reads of a tracker's data, end to end: real clients
(mosquitto_pub, paho) publish through `rovelog serve`, and the stored rows
(sqlite3 shell), the message list page and `rovelog dump` show the IMEI from
any topic layout, the named IO values and the records without a position fix."""

import html
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, config,  # noqa: E402
                           free_port, sql)


class TrackerView(OneServicePerClass, unittest.TestCase):
    """One service with a plain listener and the web viewer for the class;
    every test uses IMEIs of its own."""

    DIR_PREFIX = "tracker_view_e2e."

    @classmethod
    def configure(cls):
        cls.plain_port, cls.web_port = free_port(), free_port()
        return config(0, cls.plain_port, web_port=cls.web_port)

    # Clients and readers.

    def mosquitto_pub(self, topic, payload):
        r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.plain_port), "-u", USER,
                            "-P", PASSWORD, "-t", topic, "-q", "1", "-m", payload, "-V", "mqttv311"],
                           capture_output=True, timeout=CLIENT_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def paho_pub(self, topic, payload):
        c = Client("5", user=USER, password=PASSWORD)
        self.addCleanup(c.close)
        self.assertEqual(c.connect(self.plain_port), ("connack", 0))
        c.publish(topic, payload, qos=1)  # the hook has stored it once the PUBACK is in
        c.close()

    def page(self, imei):
        url = f"http://127.0.0.1:{self.web_port}/?" + urllib.parse.urlencode({"imei": imei})
        with urllib.request.urlopen(url, timeout=CLIENT_TIMEOUT) as r:
            self.assertEqual(r.status, 200)
            return r.read().decode()

    def raw(self, msg_id):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/raw/{msg_id}", timeout=CLIENT_TIMEOUT) as r:
            return r.read()

    def dump(self, imei):
        """The lines dump prints for the records of one IMEI, each record as
        its summary line followed by its IO lines."""
        r = subprocess.run([BIN, "dump", "-db", self.db, "-n", "-1"], capture_output=True, timeout=CLIENT_TIMEOUT,
                           env={**os.environ, "TZ": "UTC0"})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        records, current = [], None
        for line in r.stdout.decode().splitlines():
            if line.startswith("#"):
                current = [line] if f"  imei={imei}  " in line else None
                if current is not None:
                    records.append(current)
            elif current is not None:
                current.append(line)
        return records

    def io_rows(self, page):
        """(name, value, key) of the IO tables on a page, unescaped."""
        rows = re.findall(r'<tr><td>(.*?)</td><td class="value">(.*?)</td><td class="num muted">(.*?)</td></tr>', page)
        return [tuple(html.unescape(cell) for cell in row) for row in rows]

    def position_cell(self, page, imei):
        """The position cell of the one row of a device, as markup."""
        cells = re.findall(rf'<td class="num">{imei}</td>\n<td class="num">(.*?)</td>\n', page)
        self.assertEqual(len(cells), 1, page)
        return cells[0]

    def stored(self, imei):
        return sql(self.db, f"SELECT m.topic, m.imei, r.imei FROM raw_messages m LEFT JOIN records r "
                            f"ON r.raw_id = m.id WHERE m.imei = '{imei}' ORDER BY m.id")

    # The IMEI.

    def test_imei_from_any_topic_layout(self):
        cases = [  # (client, topic, IMEI stored)
            ("mosquitto_pub", "356307042441013/data", "356307042441013"),
            ("mosquitto_pub", "teltonika/490154203237518/data", "490154203237518"),
            ("paho", "$aws/things/864636060000003/shadow/update", "864636060000003"),
            ("paho", "fleet7/864636060000001/data", "fleet7"),  # 15 digits, wrong check digit
            ("mosquitto_pub", "864636060000001/data", "864636060000001"),  # the first level, as before
        ]
        for client, topic, imei in cases:
            with self.subTest(topic=topic):
                ts = 1_700_000_000_000 + len(topic)
                payload = f'{{"ts":{ts},"latlng":"52.52,13.405"}}'
                (self.mosquitto_pub if client == "mosquitto_pub" else self.paho_pub)(topic, payload)
                self.assertEqual(self.stored(imei), [[topic, imei, imei]])
                self.assertIn(f'<option value="{imei}">{imei}</option>', self.page(""))
                [record] = self.dump(imei)
                self.assertRegex(record[0], rf"^#\d+  imei={imei}  ")
        # The platform's prefix is no device of its own.
        self.assertEqual(sql(self.db, "SELECT COUNT(*) FROM raw_messages WHERE imei IN ('teltonika', '$aws')"),
                         [[0]])

    # Named IO values.

    def test_named_io_values_on_the_page_and_in_dump(self):
        imei = "352094087654320"
        payload = ('{"state":{"reported":{"ts":1700000100000,"latlng":"52.52,13.405","sp":40,'
                   '"66":12850,"239":1,"16":123456,"17":-981,"181":"kaputt","9999":5,"256":"WVW<ZZZ>"}}}')
        self.paho_pub(f"{imei}/data", payload)

        # Stored as sent: the raw payload and the IO texts.
        (msg_id, ), = sql(self.db, f"SELECT id FROM raw_messages WHERE imei = '{imei}'")
        self.assertEqual(self.raw(msg_id), payload.encode())
        self.assertEqual(sql(self.db, f"SELECT io.io_key, io.value FROM record_io io JOIN records r "
                                      f"ON r.id = io.record_id WHERE r.imei = '{imei}' ORDER BY io.io_key"),
                         [["16", "123456"], ["17", "-981"], ["181", "kaputt"], ["239", "1"], ["256", "WVW<ZZZ>"],
                          ["66", "12850"], ["9999", "5"]])

        [record] = self.dump(imei)
        self.assertEqual(record[1:], [
            "    io 16     = 123456  Gesamtkilometer (GNSS) 123456 m",
            "    io 17     = -981  Beschleunigung X -981 mG",
            "    io 181    = kaputt  GNSS-PDOP kaputt",
            "    io 239    = 1  Zündung 1",
            "    io 256    = WVW<ZZZ>  Fahrgestellnummer (FIN) WVW<ZZZ>",
            "    io 66     = 12850  Bordspannung 12.85 V",
            "    io 9999   = 5",
        ])

        page = self.page(imei)
        self.assertEqual(self.io_rows(page), [
            ("Gesamtkilometer (GNSS)", "123456 m", "16"),
            ("Beschleunigung X", "-981 mG", "17"),
            ("GNSS-PDOP", "kaputt", "181"),
            ("Zündung", "1", "239"),
            ("Fahrgestellnummer (FIN)", "WVW<ZZZ>", "256"),
            ("Bordspannung", "12.85 V", "66"),
            ("–", "5", "9999"),
        ])
        self.assertNotIn("<ZZZ>", page)  # escaped
        # The table stands below the indented payload, inside the disclosure.
        self.assertRegex(page, r'(?s)<pre>\n\{\n  &quot;state&quot;.*</pre><table class="io">'
                               r'<caption>IO-Werte des ersten Datensatzes</caption>.*</table><a class="raw"')

    def test_io_table_shows_the_first_record_only(self):
        imei = "356307042441021"
        payload = '[{"ts":1700000200000,"66":12000},{"ts":1700000201000,"66":13000,"239":0}]'
        self.mosquitto_pub(f"devices/{imei}", payload)
        self.assertEqual(self.io_rows(self.page(imei)), [("Bordspannung", "12 V", "66")])
        # dump shows both records, newest first.
        self.assertEqual([r[1:] for r in self.dump(imei)], [
            ["    io 239    = 0  Zündung 0", "    io 66     = 13000  Bordspannung 13 V"],
            ["    io 66     = 12000  Bordspannung 12 V"],
        ])

    # Records without a fix.

    def test_records_without_a_fix(self):
        no_fix = '<span class="muted">kein GPS-Fix</span>'
        equator = ('<a href="https://www.openstreetmap.org/?mlat=0.000000&amp;mlon=13.405000#map=16/0.000000/13.405000" '
                   'target="_blank" rel="noopener">0.000000, 13.405000</a>'
                   # and the device's route an hour either side of the record
                   ' <a class="route" href="/karte?imei=356307042441062&amp;from=2023-11-14T21%3A18&amp;'
                   'to=2023-11-14T23%3A18" title="Route des Geräts um diese Zeit">Karte</a>')
        cases = [  # (IMEI, latlng, page's position cell, dump's pos)
            ("356307042441039", "0.000000,0.000000", no_fix, "pos=kein Fix"),
            ("356307042441047", "0,0", no_fix, "pos=kein Fix"),
            ("356307042441054", "0.0, -0.0", no_fix, "pos=kein Fix"),
            ("356307042441062", "0,13.405", equator, "pos=0.000000,13.405000"),
        ]
        for imei, latlng, cell, pos in cases:
            with self.subTest(latlng=latlng):
                self.mosquitto_pub(f"{imei}/data", f'{{"ts":1700000300000,"latlng":"{latlng}","sp":0}}')
                # Stored as decoded: the zeros stay.
                [[lat, lon]] = sql(self.db, f"SELECT lat, lon FROM records WHERE imei = '{imei}'")
                self.assertEqual((lat, lon), tuple(float(v) for v in latlng.split(",")))
                self.assertEqual(self.position_cell(self.page(imei), imei), cell)
                [record] = self.dump(imei)
                self.assertEqual(record[0], f"{record[0].split('  ')[0]}  imei={imei}  2023-11-14 22:18:20  {pos}"
                                            "  speed=0km/h")


    # The route as data.

    def test_route_as_geojson(self):
        """Records of two trips with a stop between them, published one by
        one (the no-fix one among them), come back from /karte.geojson as two
        LineStrings without the no-fix point and one stop."""
        imei = "356938035643809"
        t0 = 1_700_000_000_000
        minute = 60_000
        rows = [(0, "54.0,25.5", 30), (1, "0.000000,0.000000", 30), (2, "54.01,25.5", 50),
                (3, "54.02,25.5", 0), (7, "54.02,25.5", 0), (8, "54.03,25.5", 40), (9, "54.04,25.5", 60)]
        for k, (m, latlng, speed) in enumerate(rows):
            payload = json.dumps({"ts": t0 + m * minute, "latlng": latlng, "sp": speed, "239": 1})
            (self.mosquitto_pub if k % 2 else self.paho_pub)(f"{imei}/data", payload)
        # Wide enough for any local time zone of the machine.
        query = urllib.parse.urlencode({"imei": imei, "from": "2023-11-13", "to": "2023-11-16"})
        with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/karte.geojson?{query}",
                                    timeout=CLIENT_TIMEOUT) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "application/geo+json")
            doc = json.loads(r.read())
        self.assertEqual(doc["type"], "FeatureCollection")
        kinds = [(f["geometry"]["type"], f["properties"]["kind"]) for f in doc["features"]]
        self.assertEqual(kinds, [("LineString", "Fahrt"), ("LineString", "Fahrt"), ("Point", "Halt")])
        first, second, stop = doc["features"]
        self.assertEqual(first["geometry"]["coordinates"], [[25.5, 54.0], [25.5, 54.01], [25.5, 54.02]])
        self.assertEqual(second["geometry"]["coordinates"], [[25.5, 54.02], [25.5, 54.03], [25.5, 54.04]])
        self.assertEqual(first["properties"]["start"], "2023-11-14T22:13:20.000Z")
        self.assertEqual(first["properties"]["maxSpeed"], 50)
        self.assertAlmostEqual(first["properties"]["distanceKm"], 2.224, places=3)
        self.assertEqual(stop["geometry"]["coordinates"], [25.5, 54.02])
        self.assertEqual(stop["properties"]["durationS"], 240)

if __name__ == "__main__":
    unittest.main()
