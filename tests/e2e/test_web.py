"""The web viewer over real HTTP: Python's http.client against the server on
loopback with a real SQLite database, every route, header and body."""

import concurrent.futures
import http.client
import json
import os
import re
import sqlite3
import tempfile
import unittest

from webui_support import Seeder, WebServer

IMEI_A = "350000000000001"
IMEI_B = "350000000000002"
SPACED = "a b&c"
EVIL = "<script>alert(1)</script>"
BINARY = b"kein JSON \x00\xff\xfe <b>fett</b> \r\n"


class WebViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.tmp.name, "web.db")
        cls.server = WebServer(cls.db, env={"TZ": "UTC"})
        seed = Seeder(cls.db)
        # 30 messages of device A, oldest first, each with one record.
        for i in range(30):
            seed.message(IMEI_A, json.dumps({"ts": 1765900000000 + i, "sp": i}), received=1765900000 + i,
                         parsed=True, records=[{"ts": 1765900000000 + i * 1000, "lat": 48.1234567, "lon": 11.5,
                                                "speed": 12.5}])
        cls.binary_id = seed.message(IMEI_B, BINARY)
        cls.evil_id = seed.message(EVIL, EVIL, topic=EVIL + "/x")
        cls.spaced_id = seed.message(SPACED, "{}", parsed=True)
        cls.null_id = seed.message(None, "{}")
        seed.close()
        cls.total = 34

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        log = cls.server.log()
        cls.tmp.cleanup()
        assert status == 0, log
        assert "WebUI beendet" not in log, log

    def request(self, method, target, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.request(method, target, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

    def page(self, target="/"):
        status, headers, body = self.request("GET", target)
        self.assertEqual(status, 200, target)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        return body.decode()

    def assertPlainText(self, method, target, status, message, allow=None):
        got, headers, body = self.request(method, target)
        self.assertEqual(got, status, f"{method} {target}")
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers.get("allow"), allow)
        self.assertEqual(body, message.encode() + b"\n" if method != "HEAD" else b"")

    def test_started_with_its_address_and_no_warning_on_loopback(self):
        log = self.server.log()
        self.assertRegex(log, r"level=INFO msg=\"WebUI aktiv\" addr=127\.0\.0\.1:0\n")
        self.assertNotIn("WARN", log)

    def test_raw_route(self):
        status, headers, body = self.request("GET", f"/raw/{self.binary_id}")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(body, BINARY)
        status, _, body = self.request("GET", f"/raw/{self.evil_id}")
        self.assertEqual(body, EVIL.encode())
        for target, status, message in [
            ("/raw/abc", 400, "ungueltige ID"),
            ("/raw/12345678901234567890", 400, "ungueltige ID"),
            ("/raw/1e3", 400, "ungueltige ID"),
            ("/raw/-1", 404, "Nachricht nicht gefunden"),
            ("/raw/999999", 404, "Nachricht nicht gefunden"),
            ("/raw/", 404, "404 page not found"),
            ("/raw/1/extra", 404, "404 page not found"),
            ("/favicon.ico", 404, "404 page not found"),
        ]:
            with self.subTest(target=target):
                self.assertPlainText("GET", target, status, message)

    def test_head_is_get_without_body(self):
        for target in ["/", f"/raw/{self.binary_id}", "/raw/abc", "/nothing"]:
            with self.subTest(target=target):
                get_status, get_headers, get_body = self.request("GET", target)
                head_status, head_headers, head_body = self.request("HEAD", target)
                self.assertEqual(head_status, get_status)
                self.assertEqual(head_body, b"")
                self.assertEqual(head_headers["content-type"], get_headers["content-type"])
                self.assertEqual(int(head_headers["content-length"]), len(get_body))

    def test_other_methods_are_not_allowed_anywhere(self):
        for method in ["POST", "PUT", "DELETE", "PATCH", "OPTIONS"]:
            for target in ["/", "/raw/1", "/elsewhere"]:
                with self.subTest(method=method, target=target):
                    self.assertPlainText(method, target, 405, "Method Not Allowed", allow="GET, HEAD")

    def test_unclean_paths_redirect_with_the_query(self):
        for target, location in [
            ("//", "/"),
            ("//?limit=5&imei=a+b", "/?limit=5&imei=a+b"),
            ("/./raw/1", "/raw/1"),
            ("/raw/../raw//1", "/raw/1"),
            ("/x/..", "/"),
        ]:
            with self.subTest(target=target):
                status, headers, _ = self.request("GET", target)
                self.assertEqual(status, 301)
                self.assertEqual(headers["location"], location)

    def test_page_rows_and_paging(self):
        html = self.page("/")
        self.assertIn(f"{self.total} Nachricht(en) gespeichert · Stand ", html)
        self.assertEqual(html.count('<a class="raw" href="/raw/'), 25)
        self.assertIn(f"1–25 von {self.total}", html)
        self.assertIn('href="#" aria-disabled="true">← neuer</a>', html)
        self.assertIn('href="/?offset=25" aria-disabled="false">älter →</a>', html)
        ids = [int(i) for i in re.findall(r'href="/raw/(\d+)"', html)]
        self.assertEqual(ids, list(range(self.total, self.total - 25, -1)))

        html = self.page("/?offset=100")
        self.assertIn(f"26–{self.total} von {self.total}", html)
        self.assertIn('href="/" aria-disabled="false">← neuer</a>', html)
        self.assertIn('href="#" aria-disabled="true">älter →</a>', html)

    def test_query_values_fall_back_and_clamp(self):
        for query, rows in [("limit=0", 1), ("limit=-5", 1), ("limit=abc", 25), ("limit=", 25),
                            ("limit=500", self.total), ("limit=3&limit=9", 3)]:
            with self.subTest(query=query):
                html = self.page("/?" + query)
                self.assertEqual(html.count('<a class="raw" href="/raw/'), rows)

    def test_filter_by_device(self):
        html = self.page("/?imei=" + IMEI_A)
        self.assertIn(f"30 Nachricht(en) gespeichert", html)
        self.assertIn(f'<option value="{IMEI_A}" selected>{IMEI_A}</option>', html)
        self.assertIn(f'href="/?imei={IMEI_A}&amp;offset=25" aria-disabled="false">älter →', html)

        html = self.page("/?imei=a+b%26c")
        self.assertIn("1 Nachricht(en) gespeichert", html)
        self.assertIn('href="/?imei=a+b%26c&amp;refresh=10"', html)

        html = self.page("/?imei=nobody")
        self.assertIn("0 Nachricht(en) gespeichert", html)
        self.assertIn("Noch keine Nachrichten empfangen.", html)
        self.assertNotIn(" selected", html)

    def test_rows_show_their_record(self):
        html = self.page("/?imei=" + IMEI_A + "&limit=1")
        self.assertIn("<td class=\"num\">2025-12-16 15:47:09</td>", html)  # received, TZ=UTC
        self.assertIn("<td class=\"num muted\">2025-12-16 15:47:09</td>", html)  # device time
        self.assertIn(">48.123457, 11.500000</a>", html)
        self.assertIn('href="https://www.openstreetmap.org/?mlat=48.123457&amp;mlon=11.500000'
                      '#map=16/48.123457/11.500000" target="_blank" rel="noopener"', html)
        self.assertIn("<td class=\"num\">12 km/h</td>", html)
        self.assertNotIn("ungeparst", html)

        html = self.page(f"/?imei={IMEI_B}")
        self.assertEqual(html.count("<td class=\"num\">–</td>"), 2)
        self.assertIn('<span class="tag">ungeparst</span>', html)
        self.assertIn(f"<summary>{len(BINARY)} Bytes anzeigen</summary>", html)

    def test_tracker_texts_stay_text(self):
        html = self.page("/?limit=200")
        self.assertEqual(html.count("<script"), 0)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", html)
        self.assertIn('<option value="&lt;script&gt;alert(1)&lt;/script&gt;">', html)
        html = self.page("/?imei=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
        self.assertEqual(html.count("<script"), 0)
        self.assertIn("1 Nachricht(en) gespeichert", html)


    def test_many_clients_at_once(self):
        """Pages are read and rendered on several threads at once; every answer is whole."""
        targets = ["/?limit=200", f"/?imei={IMEI_A}&limit=200", "/?offset=10&limit=7", f"/raw/{self.binary_id}"]

        def fetch(n):
            target = targets[n % len(targets)]
            status, _, body = self.request("GET", target)
            return target, status, body

        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            results = list(pool.map(fetch, range(128)))
        bodies = {}
        for target, status, body in results:
            self.assertEqual(status, 200, target)
            self.assertTrue(body.endswith(b"</html>\n") or target.startswith("/raw/"), target)
            bodies.setdefault(target, set()).add(len(body))
        # The same page has the same length every time (the clock has fixed width).
        self.assertTrue(all(len(lengths) == 1 for lengths in bodies.values()), bodies)


class WebViewerFailures(unittest.TestCase):
    def test_failed_count_is_500_with_its_log_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "broken.db")
            server = WebServer(db)
            try:
                conn = sqlite3.connect(db)
                conn.execute("DROP TABLE record_io")
                conn.execute("DROP TABLE records")
                conn.execute("DROP TABLE raw_messages")
                conn.commit()
                conn.close()
                http_conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                http_conn.request("GET", "/")
                resp = http_conn.getresponse()
                self.assertEqual(resp.status, 500)
                self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
                self.assertEqual(resp.read(), b"Anzahl konnte nicht ermittelt werden\n")
                http_conn.request("GET", "/raw/1")
                resp = http_conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (404, b"Nachricht nicht gefunden\n"))
                http_conn.close()
            finally:
                status = server.stop()
            log = server.log()
            self.assertEqual(status, 0, log)
            self.assertRegex(log, r'level=ERROR msg="Anzahl konnte nicht ermittelt werden" err="?no such table')
            self.assertEqual(log.count("level=ERROR"), 1, log)


if __name__ == "__main__":
    unittest.main()
