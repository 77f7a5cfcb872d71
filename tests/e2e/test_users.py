"""`rovelog user`: the web viewer's accounts added, listed, given a new
password and removed, on SQLite files (checked with the sqlite3 shell) and
on a PostgreSQL server of the test's own (checked with psql). Passwords come
from a pipe, one line, or from a real terminal (a pseudo-terminal the test
holds): asked twice, never echoed, and the terminal as it was afterwards,
also after Ctrl-C."""

import ctypes
import ctypes.util
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import pg_support
from serve_support import sql, sql_exec

BIN = os.environ.get("ROVELOG_BIN", "")
TIMEOUT = 60
ENV = {**os.environ, "TZ": "UTC0", "LC_ALL": "C.UTF-8"}

PROMPT = b"Passwort: "
REPEAT = b"Passwort wiederholen: "
SUBCOMMANDS = ("Unterbefehle:\n"
               "  rovelog user add [-role viewer|admin] NAME\n"
               "  rovelog user list\n"
               "  rovelog user remove NAME\n"
               "  rovelog user password NAME\n")


def hash_matches(stored, password):
    """libsodium's own verdict on a stored hash, through the shared library."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if sodium.sodium_init() < 0:
        raise AssertionError("sodium_init failed")
    typed = password.encode()
    return sodium.crypto_pwhash_str_verify(stored.encode(), typed, ctypes.c_ulonglong(len(typed))) == 0


def run(args, cwd, stdin=b""):
    """The command with `stdin` as its standard input (a pipe): status, stdout, stderr."""
    r = subprocess.run([BIN, "user", *args], cwd=cwd, input=stdin, capture_output=True, timeout=TIMEOUT, env=ENV)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class Terminal:
    """The command on a pseudo-terminal of its own (its controlling terminal,
    so that Ctrl-C reaches it as it does from a shell). What it shows is
    collected; `answer` waits for a prompt and types a line."""

    def __init__(self, args, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(BIN, [BIN, "user", *args], ENV)
            finally:
                os._exit(127)
        self.shown = b""
        self.echo_at_prompts = []

    def _read(self, deadline):
        ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # EIO: the command has closed the terminal
            return False
        self.shown += chunk
        return bool(chunk)

    def _end(self):
        """Ends a command that is stuck, so that no process outlives its test."""
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)

    def answer(self, prompt, typed):
        deadline = time.monotonic() + TIMEOUT
        while not self.shown.endswith(prompt):
            if time.monotonic() > deadline or not self._read(deadline):
                self._end()
                raise AssertionError(f"no prompt {prompt!r}; the terminal showed {self.shown!r}")
        self.echo_at_prompts.append(bool(termios.tcgetattr(self.fd)[3] & termios.ECHO))
        os.write(self.fd, typed)

    def finish(self):
        """Everything the terminal showed (with the terminal's \\r\\n), the exit
        code (minus the signal that ended it), and whether echo is on again."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and self._read(deadline):
            pass
        waited, status = os.waitpid(self.pid, os.WNOHANG)
        if waited == 0:
            self._end()
            raise AssertionError(f"the command did not end; the terminal showed {self.shown!r}")
        echo = bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)
        os.close(self.fd)
        return self.shown.decode(), os.waitstatus_to_exitcode(status), echo


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class UserCommandOnSQLite(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="users_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "rovelog.db")

    def add(self, name, password, *options):
        status, out, err = run(["add", name, "-db", "rovelog.db", *options], self.dir, password.encode() + b"\n")
        self.assertEqual((status, err), (0, ""), name)
        return out

    def accounts(self):
        return sql(self.db, "SELECT name, role FROM accounts ORDER BY name")

    def all_bytes(self):
        """The database with its write-ahead log and whatever else the directory holds."""
        data = b""
        for name in os.listdir(self.dir):
            with open(os.path.join(self.dir, name), "rb") as f:
                data += f.read()
        return data

    def test_a_piped_line_is_the_password_and_only_its_hash_is_stored(self):
        cases = [  # name, what the pipe holds, the password it means
            ("anna", b"Sonnenblume 42\n", "Sonnenblume 42"),
            ("bob", b"Windrose-am-Deich\r\n", "Windrose-am-Deich"),  # a line from a Windows editor
            ("carl", "Grüße aus Köln".encode(), "Grüße aus Köln"),  # no line end at all
            ("dora", b"erste-Zeile-passt\nzweite Zeile\n", "erste-Zeile-passt"),
        ]
        before = int(time.time() * 1000)
        for name, piped, _ in cases:
            with self.subTest(name=name):
                status, out, err = run(["add", "-db", "rovelog.db", name], self.dir, piped)
                self.assertEqual((status, out, err), (0, f"Benutzer angelegt: {name} (viewer)\n", ""))
        after = int(time.time() * 1000)

        rows = sql(self.db, "SELECT name, role, substr(password_hash, 1, 10), length(password_hash), created_ms "
                            "FROM accounts ORDER BY name")
        self.assertEqual([r[:3] for r in rows], [[n, "viewer", "$argon2id$"] for n, _, _ in cases])
        for name, length, created in ((r[0], r[3], r[4]) for r in rows):
            self.assertGreater(length, 80, name)
            self.assertTrue(before <= created <= after, (name, created))
        stored = self.all_bytes()
        hashes = dict(sql(self.db, "SELECT name, password_hash FROM accounts"))
        for name, _, password in cases:
            self.assertNotIn(password.encode(), stored, name)
            self.assertTrue(hash_matches(hashes[name], password), name)
        self.assertFalse(hash_matches(hashes["bob"], "Windrose-am-Deich\r"))
        self.assertFalse(hash_matches(hashes["dora"], "erste-Zeile-passt\nzweite Zeile"))
        # The hashes differ even where passwords would not: each has its salt.
        self.assertEqual(sql(self.db, "SELECT count(DISTINCT password_hash) FROM accounts"), [[len(cases)]])

    def test_a_terminal_is_asked_twice_and_shows_nothing_typed(self):
        term = Terminal(["add", "-role", "admin", "carl", "-db", "rovelog.db"], self.dir)
        term.answer(PROMPT, b"Leuchtturm-Nord\n")
        term.answer(REPEAT, b"Leuchtturm-Nord\n")
        shown, status, echo = term.finish()
        self.assertEqual((shown, status), ("Passwort: \r\nPasswort wiederholen: \r\nBenutzer angelegt: carl (admin)\r\n", 0))
        self.assertEqual(term.echo_at_prompts, [False, False])
        self.assertTrue(echo)
        self.assertEqual(self.accounts(), [["carl", "admin"]])
        self.assertNotIn(b"Leuchtturm", self.all_bytes())
        [[stored]] = sql(self.db, "SELECT password_hash FROM accounts")
        self.assertTrue(hash_matches(stored, "Leuchtturm-Nord"))

    def test_a_terminal_that_types_two_passwords_or_ctrl_c_adds_nobody(self):
        term = Terminal(["add", "dora", "-db", "rovelog.db"], self.dir)
        term.answer(PROMPT, b"Leuchtturm-Nord\n")
        term.answer(REPEAT, b"Leuchtturm-Sued\n")
        shown, status, echo = term.finish()
        self.assertEqual(status, 1)
        self.assertTrue(shown.endswith("\r\nDie Passwörter stimmen nicht überein\r\n"), shown)
        self.assertNotIn("Leuchtturm", shown)
        self.assertTrue(echo)

        term = Terminal(["add", "dora", "-db", "rovelog.db"], self.dir)
        term.answer(PROMPT, b"Leuchtturm\x03")  # Ctrl-C halfway through the password
        shown, status, echo = term.finish()
        self.assertEqual(status, -signal.SIGINT)
        self.assertNotIn("Leuchtturm", shown)
        self.assertTrue(echo, "the terminal was left without echo")

        # A short one is refused at once, before it is asked for again.
        term = Terminal(["add", "dora", "-db", "rovelog.db"], self.dir)
        term.answer(PROMPT, b"kurz\n")
        shown, status, echo = term.finish()
        self.assertEqual((shown, status, echo),
                         ("Passwort: \r\nDas Passwort ist zu kurz (mindestens 10 Zeichen)\r\n", 1, True))
        self.assertEqual(self.accounts(), [])

    def test_list_new_password_and_remove(self):
        # Without -db, the database of the configuration.
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"database": "rovelog.db", "dongle": {"password": "geheim"}}, f)

        self.assertEqual(self.add("bob.k@example.org", "Schafherde im Nebel", "-role", "admin"),
                         "Benutzer angelegt: bob.k@example.org (admin)\n")
        self.assertEqual(self.add("anna", "Sonnenblume 42"), "Benutzer angelegt: anna (viewer)\n")
        sql_exec(self.db, "UPDATE accounts SET created_ms = 1714557600000 WHERE name = 'anna';"
                          "UPDATE accounts SET created_ms = 1714561265999 WHERE name = 'bob.k@example.org';"
                          "INSERT INTO login_sessions VALUES ('a1', 'anna', 1), ('a2', 'anna', 2), ('b1', 'bob.k@example.org', 3)")
        status, out, err = run(["list", "-config", "config.json"], self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "anna               viewer  angelegt 2024-05-01 10:00:00\n"
                              "bob.k@example.org  admin   angelegt 2024-05-01 11:01:05\n")

        old = sql(self.db, "SELECT password_hash FROM accounts WHERE name = 'anna'")
        status, out, err = run(["--db=rovelog.db", "password", "anna"], self.dir, b"Mohnblume 43\n")
        self.assertEqual((status, out, err), (0, "Passwort geändert: anna (angemeldete Sitzungen beendet)\n", ""))
        new = sql(self.db, "SELECT password_hash FROM accounts WHERE name = 'anna'")
        self.assertNotEqual(new, old)
        self.assertTrue(hash_matches(new[0][0], "Mohnblume 43"))
        self.assertFalse(hash_matches(new[0][0], "Sonnenblume 42"))
        self.assertEqual(sql(self.db, "SELECT token_hash FROM login_sessions ORDER BY token_hash"), [["b1"]])

        status, out, err = run(["remove", "bob.k@example.org", "-db", "rovelog.db"], self.dir)
        self.assertEqual((status, out, err), (0, "Benutzer entfernt: bob.k@example.org\n", ""))
        self.assertEqual(self.accounts(), [["anna", "viewer"]])
        self.assertEqual(sql(self.db, "SELECT count(*) FROM login_sessions"), [[0]])
        status, out, err = run(["remove", "anna"], self.dir)
        self.assertEqual((status, out, err), (0, "Benutzer entfernt: anna\n", ""))
        self.assertEqual(run(["list"], self.dir), (0, "Keine Benutzer angelegt.\n", ""))

    def test_refusals(self):
        self.add("anna", "Sonnenblume 42")
        db = ["-db", "rovelog.db"]
        cases = [  # arguments, standard input, exit status, the first line on standard error
            (["add", "bob", *db], b"zu-kurz\n", 1, "Das Passwort ist zu kurz (mindestens 10 Zeichen)"),
            (["add", "bob", *db], b"a" * 1025 + b"\n", 1, "Das Passwort ist zu lang (höchstens 1024 Bytes)"),
            (["add", "bob", *db], b"a" * 200000, 1, "Das Passwort ist zu lang (höchstens 1024 Bytes)"),
            (["add", "bob", *db], b"", 1, "Kein Passwort eingegeben"),
            (["add", "bob", *db], b"Tab\tim Passwort\n", 1, "Das Passwort enthält Steuerzeichen"),
            (["add", "anna", *db], b"Sonnenblume 42\n", 1, "Benutzer existiert bereits: anna"),
            (["add", "anna:x", *db], b"Sonnenblume 42\n", 1,
             "Der Benutzername darf nur A-Z, a-z, 0-9 und die Zeichen . _ - @ enthalten"),
            (["add", "x" * 65, *db], b"Sonnenblume 42\n", 1, "Der Benutzername ist zu lang (höchstens 64 Zeichen)"),
            (["remove", "ghost", *db], b"", 1, "Benutzer nicht gefunden: ghost"),
            (["password", "ghost", *db], b"Sonnenblume 42\n", 1, "Benutzer nicht gefunden: ghost"),
            (["list", "-db", "fehlt.db"], b"", 1, "Datenbank nicht gefunden: fehlt.db"),
            (["remove", "anna", "-db", "fehlt.db"], b"", 1, "Datenbank nicht gefunden: fehlt.db"),
            (["add", "-role", "root", "bob", *db], b"", 2, 'ungültige Rolle für -role: "root" (viewer oder admin)'),
            (["list", "-role", "admin", *db], b"", 2, "-role gilt nur für rovelog user add"),
            (["add", *db], b"", 2, "Name fehlt: rovelog user add [-role viewer|admin] NAME"),
            (["remove", "anna", "bob", *db], b"", 2, "unerwartetes Argument: bob"),
            ([*db], b"", 2, "Unterbefehl fehlt"),
            (["delete", "anna", *db], b"", 2, "unbekannter Unterbefehl: delete"),
        ]
        for args, stdin, status, line in cases:
            with self.subTest(args=args[:3], stdin=stdin[:20]):
                got_status, out, err = run(args, self.dir, stdin)
                self.assertEqual((got_status, out, err.split("\n", 1)[0]), (status, "", line))
                if status == 2 and args[0] in ("delete", "-db"):
                    self.assertTrue(err.startswith(f"{line}\n{SUBCOMMANDS}"), err)
        self.assertEqual(self.accounts(), [["anna", "viewer"]])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "fehlt.db")))


@unittest.skipUnless(BIN, "ROVELOG_BIN names the binary under test")
class UserCommandOnPostgres(pg_support.PgServerTestCase):
    def test_the_same_commands_on_postgresql(self):
        uri = self.pg.fresh_database()
        workdir = tempfile.mkdtemp(prefix="users_pg.")
        self.addCleanup(shutil.rmtree, workdir, True)
        status, out, err = run(["add", "-role", "admin", "anna", "-db", uri], workdir, b"Sonnenblume 42\n")
        self.assertEqual((status, out, err), (0, "Benutzer angelegt: anna (admin)\n", ""))
        self.assertEqual(self.pg.psql(uri.rsplit("/", 1)[1],
                                      "SELECT name, role, substr(password_hash, 1, 10), "
                                      "strpos(password_hash, 'Sonnenblume') FROM accounts"),
                         "anna|admin|$argon2id$|0\n")
        status, out, err = run(["add", "anna", "-db", uri], workdir, b"Sonnenblume 42\n")
        self.assertEqual((status, err), (1, "Benutzer existiert bereits: anna\n"))
        status, out, err = run(["list", "-db", uri], workdir)
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^anna  admin  angelegt \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$")
        status, out, err = run(["password", "anna", "-db", uri], workdir, b"Mohnblume 43\n")
        self.assertEqual((status, out, err), (0, "Passwort geändert: anna (angemeldete Sitzungen beendet)\n", ""))
        status, out, err = run(["remove", "anna", "-db", uri], workdir)
        self.assertEqual((status, out, err), (0, "Benutzer entfernt: anna\n", ""))
        self.assertEqual(run(["list", "-db", uri], workdir), (0, "Keine Benutzer angelegt.\n", ""))


if __name__ == "__main__":
    unittest.main()
