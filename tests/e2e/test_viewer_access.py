"""The viewer's accounts and HTTPS against a running `serve`, with curl and the
openssl CLI as clients: open without accounts (with the warning) and closed as
soon as `rovelog user add` made one; the login form, the cookie, HTTP Basic for
scripts, a password change ending the sessions; HTTPS with TLS 1.2 and 1.3 only
and HSTS, no plain answer on its port, and a new certificate on SIGHUP."""

import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest

from serve_support import BIN, CLIENT_TIMEOUT, OneServicePerClass, config, free_port, gencerts, parse_line, wait_until

PASSWORD = "Kennwort-für-Anna"


def user(db, *args, password=None):
    """`rovelog user ...` with the password on standard input; (status, stdout, stderr)."""
    r = subprocess.run([BIN, "user", *args, "-db", db], input=(password + "\n") if password else "",
                       capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    return r.returncode, r.stdout, r.stderr


def curl(*args):
    """curl's status, response header fields (lower-case names) and body; -s, no following of redirects."""
    with tempfile.NamedTemporaryFile() as head:
        r = subprocess.run(["curl", "-s", "-o", "-", "-D", head.name, "--max-time", str(CLIENT_TIMEOUT), *args],
                           capture_output=True, timeout=CLIENT_TIMEOUT + 5)
        lines = open(head.name, "rb").read().decode("latin-1").splitlines()
    status = 0
    headers = {}
    for line in lines:
        if line.startswith("HTTP/"):
            status, headers = int(line.split()[1]), {}
        elif ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, headers, r.stdout.decode("utf-8", "replace"), r.returncode


class ViewerWithoutAccounts(OneServicePerClass, unittest.TestCase):
    """Without an account the viewer is open, with a warning; the first account closes it, serve running."""

    @classmethod
    def configure(cls):
        cls.web = free_port()
        return config(0, free_port(), web_port=cls.web)

    def test_open_until_the_first_account_then_closed(self):
        self.assertIn('level=WARN msg="WebUI ohne Login: kein Benutzer angelegt (rovelog user add NAME legt einen an)"',
                      self.svc.stderr())
        base = f"http://127.0.0.1:{self.web}"
        self.assertEqual(curl(base + "/")[0], 200)
        status, out, err = user(self.db, "add", "anna", password=PASSWORD)
        self.assertEqual(status, 0, err)
        self.assertTrue(wait_until(lambda: curl(base + "/")[0] == 303, 10), "the viewer stayed open")
        status, headers, _, _ = curl(base + "/?imei=350000000000001")
        self.assertEqual(headers.get("location"), "/login?next=%2F%3Fimei%3D350000000000001")
        self.assertEqual(curl(base + "/healthz")[0], 200)


class ViewerWithAccount(OneServicePerClass, unittest.TestCase):
    @classmethod
    def configure(cls):
        cls.web = free_port()
        cls.base = f"http://127.0.0.1:{cls.web}"
        return config(0, free_port(), web_port=cls.web)

    @classmethod
    def prepare(cls):
        status, _, err = user(cls.db, "add", "anna", password=PASSWORD)
        assert status == 0, err
        status, _, err = user(cls.db, "add", "bert", password=PASSWORD + "-bert")
        assert status == 0, err

    def login(self, jar, name="anna", password=PASSWORD):
        return curl("-c", jar, "-b", jar, "--data-urlencode", f"user={name}", "--data-urlencode",
                    f"password={password}", "--data-urlencode", "next=/karte", self.base + "/login")

    def test_no_warning_and_every_route_but_health_needs_a_login(self):
        self.assertNotIn("WebUI ohne Login", self.svc.stderr())
        cases = [("/", 303), ("/karte", 303), ("/raw/1", 401), ("/karte.geojson", 401), ("/metrics", 401),
                 ("/export.csv?imei=350000000000001", 401), ("/berichte?imei=350000000000001", 303),
                 ("/export/tage.csv?imei=350000000000001", 401), ("/export/fahrten.csv?imei=350000000000001", 401),
                 ("/berichte/berichte.js", 401), ("/healthz", 200), ("/login", 200)]
        for path, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(curl(self.base + path)[0], expected)

    def test_the_form_sets_a_cookie_that_opens_the_pages_until_logout(self):
        with tempfile.TemporaryDirectory() as tmp:
            jar = os.path.join(tmp, "jar")
            status, headers, _, _ = self.login(jar)
            self.assertEqual(status, 303)
            self.assertEqual(headers["location"], "/karte")
            cookie = headers["set-cookie"]
            self.assertRegex(cookie, r"^rovelog_session=[A-Za-z0-9_-]{43}; Path=/; HttpOnly; SameSite=Strict$")
            status, _, body, _ = curl("-b", jar, self.base + "/")
            self.assertEqual(status, 200)
            self.assertIn("angemeldet als anna", body)
            self.assertEqual(curl("-b", jar, "-X", "POST", self.base + "/logout")[0], 303)
            self.assertEqual(curl("-b", jar, self.base + "/")[0], 303, "the session outlived the logout")

    def test_wrong_name_and_wrong_password_alike(self):
        with tempfile.TemporaryDirectory() as tmp:
            jar = os.path.join(tmp, "jar")
            wrong_password = self.login(jar, "bert", "falsches-Kennwort")
            wrong_name = self.login(jar, "niemand", PASSWORD)
        for status, headers, body, _ in (wrong_password, wrong_name):
            self.assertEqual(status, 401)
            self.assertNotIn("set-cookie", headers)
            self.assertIn("Benutzername oder Passwort falsch", body)

    def test_basic_credentials_for_scripts_from_this_machine(self):
        status, _, body, _ = curl("-u", f"anna:{PASSWORD}", self.base + "/metrics")
        self.assertEqual(status, 200)
        self.assertRegex(body, r"(?m)^rovelog_web_logins_total \d+$")
        self.assertRegex(body, r"(?m)^rovelog_web_login_refused_total 0$")
        status, headers, body, _ = curl("-u", "anna:falsch-falsch", self.base + "/metrics")
        self.assertEqual(status, 401)
        self.assertEqual(headers.get("www-authenticate"), 'Basic realm="rovelog", charset="UTF-8"')
        self.assertEqual(curl("-u", f"anna:{PASSWORD}", self.base + "/raw/999")[0], 404)

    def test_a_new_password_ends_the_sessions_at_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            jar = os.path.join(tmp, "jar")
            self.assertEqual(self.login(jar, "bert", PASSWORD + "-bert")[0], 303)
            self.assertEqual(curl("-b", jar, self.base + "/")[0], 200)
            status, out, err = user(self.db, "password", "bert", password="ein-ganz-neues-Kennwort")
            self.assertEqual(status, 0, err)
            self.assertEqual(curl("-b", jar, self.base + "/")[0], 303)
            self.assertEqual(self.login(jar, "bert", "ein-ganz-neues-Kennwort")[0], 303)


def self_signed(directory, name, cn):
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={cn}",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=CLIENT_TIMEOUT)
    return cert, key


def s_client(port, *args):
    """What `openssl s_client` printed for one handshake (and its status)."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", *args],
                       input="", capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    return r.returncode, r.stdout + r.stderr


class ViewerOverHTTPS(OneServicePerClass, unittest.TestCase):
    """web.tls with the server certificate of certs.dir, the one the trackers know."""

    @classmethod
    def configure(cls):
        cls.web = free_port()
        return config(0, free_port(), web_port=cls.web, web={"tls": True})

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)

    def test_tls_12_and_13_only(self):
        for version in ("-tls1_2", "-tls1_3"):
            with self.subTest(version=version):
                status, out = s_client(self.web, version, "-CAfile", os.path.join(self.dir, "certs", "ca.crt"))
                self.assertEqual(status, 0, out)
                self.assertIn("Verify return code: 0 (ok)", out)
        # A client willing to speak TLS 1.1 is refused by the server.
        status, out = s_client(self.web, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
        self.assertNotEqual(status, 0, out)

    def test_answers_with_hsts(self):
        ca = os.path.join(self.dir, "certs", "ca.crt")
        status, headers, body, _ = curl("--cacert", ca, f"https://localhost:{self.web}/healthz")
        self.assertEqual((status, body), (200, "ok\n"))
        self.assertEqual(headers.get("strict-transport-security"), "max-age=31536000")

    def test_plain_http_on_its_port_gets_no_answer(self):
        status, headers, body, code = curl(f"http://127.0.0.1:{self.web}/")
        self.assertNotEqual(code, 0)
        self.assertEqual(status, 0)
        self.assertNotIn("location", headers)


class ViewerCertificateReload(OneServicePerClass, unittest.TestCase):
    """web.certFile and web.keyFile: a new certificate for new connections on SIGHUP, the open ones go on."""

    @classmethod
    def configure(cls):
        cls.web = free_port()
        return config(0, free_port(), web_port=cls.web,
                      web={"tls": True, "certFile": "web.crt", "keyFile": "web.key"})

    @classmethod
    def prepare(cls):
        self_signed(cls.dir, "web", "erstes-zertifikat")

    def subject(self):
        status, out = s_client(self.web)
        self.assertEqual(status, 0, out)
        return re.search(r"subject=.*CN ?= ?([\w-]+)", out).group(1)

    def test_sighup_takes_a_new_certificate_and_keeps_what_is_open(self):
        self.assertEqual(self.subject(), "erstes-zertifikat")
        context = ssl.create_default_context(cafile=os.path.join(self.dir, "web.crt"))
        kept = context.wrap_socket(socket.create_connection(("127.0.0.1", self.web), timeout=CLIENT_TIMEOUT),
                                   server_hostname="localhost")
        request = b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"
        kept.sendall(request)
        self.assertIn(b"200 OK", kept.recv(4096))

        new_cert, new_key = self_signed(self.dir, "neu", "zweites-zertifikat")
        os.replace(new_cert, os.path.join(self.dir, "web.crt"))
        os.replace(new_key, os.path.join(self.dir, "web.key"))
        self.svc.proc.send_signal(signal.SIGHUP)
        self.svc.wait_for_line("WebUI-Zertifikat neu geladen", timeout=CLIENT_TIMEOUT)
        self.assertEqual(self.subject(), "zweites-zertifikat")
        kept.sendall(request)
        self.assertIn(b"200 OK", kept.recv(4096), "the open connection was dropped")
        kept.close()

        # A key that does not fit keeps the certificate that works.
        self_signed(self.dir, "anders", "drittes-zertifikat")
        os.replace(os.path.join(self.dir, "anders.key"), os.path.join(self.dir, "web.key"))
        self.svc.proc.send_signal(signal.SIGHUP)
        line = self.svc.wait_for_line("WebUI-Zertifikat konnte nicht neu geladen werden, das bisherige bleibt",
                                      timeout=CLIENT_TIMEOUT)
        self.assertEqual(parse_line(line)[0], "ERROR")
        self.assertEqual(self.subject(), "zweites-zertifikat")


if __name__ == "__main__":
    unittest.main()
