"""The gencerts command of the built binary, end to end: its output, its errors,
and a real mutual-TLS handshake between openssl s_server and s_client with the
set it writes."""

import json
import os
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("ROVELOG_BIN", "")
TIMEOUT = 120
HANDSHAKE_TIMEOUT = 20

FILES = ["ca.crt", "ca.key", "server.crt", "server.key", "device.crt", "device.key"]

NO_HOSTS = "keine Hosts angegeben: Servername/IP muss ins Server-Zertifikat, sonst lehnt das Gerät TLS ab"


def cert_info(directory):
    return (
        f"Zertifikate erzeugt in {directory}:\n"
        "\n"
        "  ca.crt / ca.key         eigene CA (ca.key sicher verwahren!)\n"
        "  server.crt / server.key für den Broker ('serve')\n"
        "  device.crt / device.key im Teltonika-Configurator auf das Gerät laden\n"
        "\n"
        "Im Configurator (Security/TLS): ca.crt als \"Root CA\", device.crt als\n"
        "Zertifikat, device.key als privaten Schlüssel hochladen.\n"
    )


def written_lines(paths):
    return "".join(f"geschrieben: {p}\n" for p in paths)


def config(**overrides):
    """A configuration that loads, with the given members replaced."""
    cfg = {
        "domain": "localhost",
        "extraHosts": ["127.0.0.1"],
        "certs": {"dir": "certs"},
        "dongle": {"password": "geheim"},
        "web": {"enabled": False},
    }
    cfg.update(overrides)
    return cfg


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WorkDir(unittest.TestCase):
    """Each test runs the binary in a fresh working directory."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.old_umask = os.umask(0o022)
        self.dir = tempfile.mkdtemp(prefix="gencerts_e2e.")

    def tearDown(self):
        os.umask(self.old_umask)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def read_bytes(self, *parts):
        with open(self.path(*parts), "rb") as f:
            return f.read()

    def write_config(self, cfg, name="config.json"):
        with open(self.path(name), "w", encoding="utf-8") as f:
            if isinstance(cfg, str):
                f.write(cfg)
            else:
                json.dump(cfg, f)

    def gencerts(self, *args):
        return subprocess.run([BIN, "gencerts", *args], cwd=self.dir, capture_output=True,
                              text=True, timeout=TIMEOUT)

    def openssl(self, *args, check=True):
        r = subprocess.run(["openssl", *args], cwd=self.dir, capture_output=True, text=True,
                           timeout=TIMEOUT)
        if check:
            self.assertEqual(r.returncode, 0, f"openssl {' '.join(args)}\n{r.stdout}{r.stderr}")
        return r


class GencertsSuccess(WorkDir):
    def test_writes_six_files_then_the_explanation(self):
        self.write_config(config())
        r = self.gencerts()
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, written_lines(f"certs/{n}" for n in FILES) + cert_info("certs"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("certs")).st_mode), 0o700)
        for name in FILES:
            self.assertEqual(stat.S_IMODE(os.stat(self.path("certs", name)).st_mode), 0o600, name)
        self.assertEqual(sorted(os.listdir(self.path("certs"))), sorted(FILES))
        san = self.openssl("x509", "-noout", "-ext", "subjectAltName", "-in", "certs/server.crt").stdout
        self.assertEqual(san, "X509v3 Subject Alternative Name: \n    DNS:localhost, IP Address:127.0.0.1\n")

    def test_directory_as_configured_in_heading_and_joined_in_paths(self):
        self.write_config(config(certs={"dir": "./a//b/", "lifetimeYears": 1}), "other.json")
        r = self.gencerts("other.json", "ignored-second-argument")
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, written_lines(f"a/b/{n}" for n in FILES) + cert_info("./a//b/"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("a")).st_mode), 0o700)
        dates = self.openssl("x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601",
                             "-in", "a/b/device.crt").stdout
        start, end = (line.split("=", 1)[1] for line in dates.splitlines())
        if start[5:10] != "02-29":
            self.assertEqual(end, str(int(start[:4]) + 1) + start[4:])

    def test_runs_whatever_autogenerate_and_tls_port_say(self):
        self.write_config(config(tlsPort=0, plainPort=1883, certs={"dir": "certs", "autoGenerate": False}))
        r = self.gencerts()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertTrue(all(os.path.exists(self.path("certs", n)) for n in FILES))

    def test_replaces_a_complete_set_with_a_new_ca(self):
        self.write_config(config())
        self.assertEqual(self.gencerts().returncode, 0)
        old = {n: self.read_bytes("certs", n) for n in FILES}
        shutil.copy(self.path("certs", "device.crt"), self.path("old-device.crt"))
        os.chmod(self.path("certs", "ca.crt"), 0o644)

        r = self.gencerts()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for name in FILES:
            self.assertNotEqual(self.read_bytes("certs", name), old[name], name)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("certs", "ca.crt")).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("certs", "ca.key")).st_mode), 0o600)
        stale = self.openssl("verify", "-CAfile", "certs/ca.crt", "old-device.crt", check=False)
        self.assertNotEqual(stale.returncode, 0, stale.stdout)
        self.openssl("verify", "-CAfile", "certs/ca.crt", "-purpose", "sslclient", "certs/device.crt")


class GencertsErrors(WorkDir):
    """Every failure: one "Fehler:" line on standard error and exit status 1."""

    def assert_fails(self, r, message):
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, f"Fehler: {message}\n")

    def test_configuration_errors_leave_the_directory_untouched(self):
        cases = [
            # (config file text or None, arguments, message)
            (None, [], "Config \"config.json\" nicht gefunden - erst 'rovelog init-config' ausführen"),
            (None, ["-config", "other.json"], "Config \"-config\" nicht gefunden - erst 'rovelog init-config' ausführen"),
            (config(dongle={"password": ""}), [], "dongle.requireAuth ist true, aber username/password fehlen"),
            (config(tlsPort=0, plainPort=0), [], "weder tlsPort noch plainPort gesetzt - kein Listener möglich"),
            (config(domain="", extraHosts=[]), [], NO_HOSTS),
            (config(domain="", extraHosts=None), [], NO_HOSTS),
        ]
        for cfg, args, message in cases:
            with self.subTest(args=args, message=message):
                if os.path.exists(self.path("config.json")):
                    os.remove(self.path("config.json"))
                if cfg is not None:
                    self.write_config(cfg)
                r = self.gencerts(*args)
                self.assert_fails(r, message)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(self.path("certs")))

    def test_malformed_json(self):
        self.write_config('{"domain": ')
        r = self.gencerts()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Fehler: Config \"config.json\" ist kein gültiges JSON: "), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1)
        self.assertFalse(os.path.exists(self.path("certs")))

    def test_lifetime_past_year_9999_creates_the_directory_but_no_file(self):
        self.write_config(config(certs={"dir": "certs", "lifetimeYears": 8000}))
        r = self.gencerts()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Fehler: "), r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(self.path("certs")), [])

    def test_non_ascii_host_fails_after_the_ca_files(self):
        self.write_config(config(domain="bücher.example"))
        r = self.gencerts()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Fehler: "), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1)
        self.assertEqual(r.stdout, written_lines(["certs/ca.crt", "certs/ca.key"]))
        self.assertEqual(sorted(os.listdir(self.path("certs"))), ["ca.crt", "ca.key"])

    def test_directory_below_a_file(self):
        with open(self.path("plain"), "w") as f:
            f.write("x")
        self.write_config(config(certs={"dir": "plain/certs"}))
        r = self.gencerts()
        self.assert_fails(r, "mkdir plain: Not a directory")
        self.assertEqual(r.stdout, "")


class MutualTls(WorkDir):
    """openssl s_server with the generated server identity, demanding a client
    certificate from the CA; openssl s_client as the tracker."""

    def setUp(self):
        super().setUp()
        self.write_config(config())
        r = self.gencerts()
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.write_config(config(certs={"dir": "other"}), "other.json")
        r = self.gencerts("other.json")
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def handshake(self, client_args):
        """Runs one connection; returns (server output, client output)."""
        port = free_port()
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-naccept", "1", "-rev",
             "-cert", "certs/server.crt", "-key", "certs/server.key", "-CAfile", "certs/ca.crt",
             "-Verify", "1", "-verify_return_error"],
            cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        client = None
        try:
            server_out = self.read_until(server, b"ACCEPT")
            self.assertIn(b"ACCEPT", server_out, server_out)
            client = subprocess.Popen(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", "certs/ca.crt",
                 "-verify_return_error", "-verify_ip", "127.0.0.1", "-brief", *client_args],
                cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            client.stdin.write(b"hallo\n")
            client.stdin.flush()
            # The reversed line proves data went both ways; a refused client ends by
            # itself, an accepted one when its input ends.
            client_out = self.read_until(client, b"ollah")
            client.stdin.close()
            client_out += self.read_until(client, None)
            client.wait(timeout=HANDSHAKE_TIMEOUT)
            server_out += self.read_until(server, None)
            server.wait(timeout=HANDSHAKE_TIMEOUT)
            return server_out.decode(errors="replace"), client_out.decode(errors="replace")
        finally:
            for proc in (client, server):
                if proc is not None and proc.poll() is None:
                    proc.kill()
                    proc.wait()
            for proc in (client, server):
                if proc is not None:
                    for stream in (proc.stdin, proc.stdout):
                        if stream and not stream.closed:
                            stream.close()

    @staticmethod
    def read_until(proc, marker):
        """Output of proc until marker appears, it ends, or the deadline passes."""
        out = b""
        deadline = time.monotonic() + HANDSHAKE_TIMEOUT
        fd = proc.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            out += chunk
            if marker is not None and marker in out:
                break
        return out

    def test_device_certificate_is_accepted(self):
        server, client = self.handshake(["-cert", "certs/device.crt", "-key", "certs/device.key"])
        self.assertIn("ollah", client, client)
        self.assertIn("CONNECTION ESTABLISHED", server, server)

    def test_clients_without_a_certificate_of_the_ca_are_refused(self):
        cases = [
            ("no certificate", []),
            ("other CA", ["-cert", "other/device.crt", "-key", "other/device.key"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                server, client = self.handshake(args)
                self.assertNotIn("ollah", client, client)
                self.assertIn("CONNECTION FAILURE", server, server)
                self.assertNotIn("CONNECTION ESTABLISHED", server, server)


if __name__ == "__main__":
    unittest.main()
