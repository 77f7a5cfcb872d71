"""The command line of the built binary: dispatch, init-config, configuration
errors as the commands report them, and the option parser's messages."""

import json
import os
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ.get("ROVELOG_BIN", "")
TIMEOUT = 60

USAGE = (
    "rovelog - MQTT-Broker für Teltonika FMC003 mit SQLite-Speicher\n"
    "\n"
    "Befehle:\n"
    "  init-config [pfad]   Beispiel-config.json schreiben\n"
    "  serve                Broker starten (erzeugt fehlende Zertifikate automatisch)\n"
    "  gencerts [config]    Zertifikate erzwungen neu erzeugen\n"
    "  dump                 Letzte gespeicherte Datensätze anzeigen\n"
    "  export               Datensätze als CSV, GPX oder GeoJSON ausgeben\n"
    "  report -imei IMEI    Tagesübersicht oder Fahrtenbuch eines Geräts als CSV\n"
    "  events               Gespeicherte Ereignisse anzeigen (Zündung, Fahrten, Zonen, ...)\n"
    "  prune -before ZEIT   Vor ZEIT empfangene Nachrichten samt Datensätzen löschen\n"
    "  backup ZIEL          Datenbank konsistent kopieren (auch bei laufendem serve)\n"
    "  user                 Zugänge zum Web-Viewer verwalten (add, list, remove, password)\n"
    "  device BEFEHL        Eigene Gerätezertifikate: cert IMEI, revoke IMEI, list\n"
    "  command              Befehl an einen Tracker senden: -imei IMEI \"TEXT\" (-list: die Befehle)\n"
    "\n"
    "Beispiele:\n"
    "  rovelog init-config\n"
    "  rovelog serve -config config.json\n"
    "  rovelog dump -n 20\n"
)

EXAMPLE_CONFIG = """{
  "domain": "tracker.example",
  "extraHosts": [],
  "tlsPort": 8883,
  "plainPort": 0,
  "database": "rovelog.db",
  "certs": {
    "dir": "certs",
    "lifetimeYears": 5,
    "autoGenerate": true,
    "requireClientCert": true
  },
  "dongle": {
    "requireAuth": true,
    "username": "fmc003",
    "password": ""
  },
  "web": {
    "enabled": true,
    "port": 8080,
    "listen": ""
  }
}
"""

DUMP_LISTING = (
    "Usage of dump:\n"
    "  -config string\n"
    "    \tPfad zur JSON-Config (fuer den DB-Pfad) (default \"config.json\")\n"
    "  -db string\n"
    "    \tPfad zur SQLite-Datenbank (ueberschreibt die Config)\n"
    "  -n int\n"
    "    \tAnzahl der letzten Datensaetze (default 10)\n"
)

NOT_FOUND = "Config {} nicht gefunden - erst 'rovelog init-config' ausführen"
NEEDS_LOGIN = "dongle.requireAuth ist true, aber username/password fehlen"


def run(args, cwd, umask=None):
    """Runs the binary; returns (exit status, stdout text, stderr text)."""
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    proc = subprocess.run(
        [BIN, *args],
        cwd=cwd,
        capture_output=True,
        timeout=TIMEOUT,
        preexec_fn=preexec,
        env={**os.environ, "LC_ALL": "C.UTF-8"},
    )
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def written_message(path):
    return (
        f"Beispiel-Config geschrieben: {path}\n"
        "Bitte domain, extraHosts und dongle.password anpassen.\n"
    )


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class CliTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="rovelog-cli-")
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as f:
            f.write(content)
        return self.path(name)


class DispatchTest(CliTestCase):
    def test_no_command_prints_usage(self):
        self.assertEqual(run([], self.dir), (2, "", USAGE))

    def test_words_that_are_no_command(self):
        for word in ["help", "-h", "--help", "SERVE", "Dump", "", " dump", "init", "init-config2", "gencert"]:
            with self.subTest(word=word):
                self.assertEqual(
                    run([word, "x"], self.dir),
                    (2, "", f"unbekannter Befehl: {word}\n\n" + USAGE),
                )


class InitConfigTest(CliTestCase):
    def test_writes_example_file(self):
        status, out, err = run(["init-config"], self.dir, umask=0o022)
        self.assertEqual((status, out, err), (0, written_message("config.json"), ""))
        with open(self.path("config.json"), "rb") as f:
            self.assertEqual(f.read(), EXAMPLE_CONFIG.encode("utf-8"))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("config.json")).st_mode), 0o600)

    def test_file_mask_only_narrows(self):
        for umask, mode in [(0o000, 0o600), (0o077, 0o600), (0o277, 0o400)]:
            with self.subTest(umask=oct(umask)):
                name = f"c{umask:o}.json"
                self.assertEqual(run(["init-config", name], self.dir, umask=umask)[0], 0)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), mode)

    def test_first_argument_is_the_path(self):
        self.assertEqual(run(["init-config", "a", "b"], self.dir), (0, written_message("a"), ""))
        self.assertTrue(os.path.isfile(self.path("a")))
        self.assertFalse(os.path.exists(self.path("b")))
        self.assertFalse(os.path.exists(self.path("config.json")))

    def test_never_overwrites(self):
        self.assertEqual(run(["init-config", "x.json"], self.dir)[0], 0)
        self.write("x.json", '{"dongle":{"password":"mine"}}')
        os.mkdir(self.path("dir"))
        os.symlink(self.path("nowhere"), self.path("dangling"))
        for name in ["x.json", "dir", "dangling"]:
            with self.subTest(name=name):
                self.assertEqual(
                    run(["init-config", name], self.dir),
                    (1, "", f"{name} existiert bereits - nicht überschrieben.\n"),
                )
        with open(self.path("x.json")) as f:
            self.assertEqual(f.read(), '{"dongle":{"password":"mine"}}')
        self.assertFalse(os.path.exists(self.path("nowhere")))

    def test_cannot_write(self):
        path = self.path("missing/config.json")
        self.assertEqual(
            run(["init-config", path], self.dir),
            (1, "", f"Fehler: open {path}: No such file or directory\n"),
        )

    def test_example_needs_a_password_then_loads(self):
        self.assertEqual(run(["init-config"], self.dir)[0], 0)
        self.assertEqual(run(["dump"], self.dir), (1, "", NEEDS_LOGIN + "\n"))
        with open(self.path("config.json")) as f:
            cfg = json.load(f)
        cfg["dongle"]["password"] = "geheim"
        with open(self.path("config.json"), "w") as f:
            json.dump(cfg, f)
        self.assertEqual(run(["dump"], self.dir), (0, "noch keine Datensaetze gespeichert\n", ""))
        self.assertTrue(os.path.isfile(self.path("rovelog.db")))


class ConfigErrorTest(CliTestCase):
    """Configuration failures as dump (bare line) and gencerts ("Fehler:" line) show them."""

    def check(self, config_name, want):
        self.assertEqual(run(["dump", "-config", config_name], self.dir), (1, "", want + "\n"))
        self.assertEqual(run(["gencerts", config_name], self.dir), (1, "", "Fehler: " + want + "\n"))
        self.assertFalse(os.path.exists(self.path("certs")))

    def test_missing_file(self):
        self.check("nothing.json", NOT_FOUND.format('"nothing.json"'))
        self.check('we"ird\\name.json', NOT_FOUND.format('"we\\"ird\\\\name.json"'))

    def test_missing_default_file(self):
        self.assertEqual(run(["dump"], self.dir), (1, "", NOT_FOUND.format('"config.json"') + "\n"))
        self.assertEqual(run(["gencerts"], self.dir), (1, "", "Fehler: " + NOT_FOUND.format('"config.json"') + "\n"))

    def test_not_a_file(self):
        os.mkdir(self.path("dir.json"))
        self.check("dir.json", "read dir.json: Is a directory")

    def test_kind_and_syntax_errors(self):
        prefix = 'Config "bad.json" ist kein gültiges JSON: '
        cases = [
            (b'{"tlsPort":"8883","dongle":{"password":"x"}}', "tlsPort: ganze Zahl erwartet, aber Text gefunden"),
            (b'{"web":{"port":80.5}}', "web.port: ganze Zahl erwartet, aber Zahl mit Nachkommastellen oder Exponent gefunden"),
            (b'{"plainPort":123456789012345678901234567890}', "plainPort: Zahl außerhalb des 64-Bit-Bereichs"),
            (b'{"certs":[]}', "certs: Objekt erwartet, aber Liste gefunden"),
            (b"[]", "oberste Ebene: Objekt erwartet, aber Liste gefunden"),
        ]
        for content, cause in cases:
            with self.subTest(content=content):
                self.write("bad.json", content)
                self.check("bad.json", prefix + cause)

    def test_malformed_text_is_one_line(self):
        for content in [b"", b"{", b"{\"a\":1,}", b"\xff\xfe{}", b"[" * 200000, b"{} x", b"{\"domain\":\"\xff\"}}"]:
            with self.subTest(content=content[:20]):
                self.write("bad.json", content)
                for args in (["dump", "-config", "bad.json"], ["gencerts", "bad.json"]):
                    status, out, err = run(args, self.dir)
                    self.assertEqual((status, out), (1, ""))
                    self.assertRegex(err, r'^(Fehler: )?Config "bad\.json" ist kein gültiges JSON: [^\n]+\n$')

    def test_validation_messages(self):
        cases = [
            ("{}", NEEDS_LOGIN),
            ('{"tlsPort":0,"plainPort":0,"certs":{"dir":""}}', "weder tlsPort noch plainPort gesetzt - kein Listener möglich"),
            ('{"dongle":{"password":"x"},"web":{"port":70000}}', "web.enabled ist true, aber web.port ist ungültig"),
            ('{"dongle":{"password":"x"},"plainPort":1883,"web":{"port":1883}}', "web.port kollidiert mit dem MQTT-Port"),
        ]
        for content, want in cases:
            with self.subTest(content=content):
                self.write("c.json", content)
                self.check("c.json", want)


class OptionParserTest(CliTestCase):
    def test_help(self):
        for flag in ["-h", "-help", "--help", "--h"]:
            with self.subTest(flag=flag):
                self.assertEqual(run(["dump", flag], self.dir), (0, "", DUMP_LISTING))

    def test_rejected(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--verbose"], "flag provided but not defined: -verbose"),
            (["-n"], "flag needs an argument: -n"),
            (["-db"], "flag needs an argument: -db"),
            (["-n", "zehn"], 'invalid value "zehn" for flag -n: parse error'),
            (["-n=1_000_"], 'invalid value "1_000_" for flag -n: parse error'),
            (["--n", "9223372036854775808"], 'invalid value "9223372036854775808" for flag -n: value out of range'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertEqual(run(["dump", *args], self.dir), (2, "", line + "\n" + DUMP_LISTING))

    def test_parsing_stops_at_first_non_option(self):
        # Everything after "7" is ignored, so the bad option there goes unnoticed.
        db = self.path("r.db")
        for args in (["-db", db, "7", "-x"], ["-db=" + db, "--", "-x"], ["--db", db, "-n", "0x_1F", "-"]):
            with self.subTest(args=args):
                self.assertEqual(run(["dump", *args], self.dir), (0, "noch keine Datensaetze gespeichert\n", ""))


if __name__ == "__main__":
    unittest.main()
