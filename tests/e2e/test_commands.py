"""Commands to trackers against a running `serve`: `rovelog command` sends
through serve's control socket, a tracker simulated with paho takes
{"CMD": ...} on IMEI/commands and answers {"RSP": ...} on IMEI/data (once
with a certificate of its own over TLS); what the commands table records is
read with the sqlite3 shell."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import pg_support
from serve_support import (BIN, CLIENT_TIMEOUT, PASSWORD, USER, Client, OneServicePerClass, Service, config,
                           free_port, gencerts, sql, sql_exec, tls_options, wait_until, write_config)

# The service's sweep of waiting commands runs every 5 s; expiry shows within a few of them.
SWEEP_WAIT = 60
SWEEP_SECONDS = 5


def luhn_imei(prefix14):
    digits = [int(d) for d in prefix14]
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2 == 0:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return prefix14 + str((10 - total % 10) % 10)


_next_device = [0]


def new_imei():
    _next_device[0] += 1
    return luhn_imei(f"35630704{_next_device[0]:06d}")


def answer_to(text):
    return "Antwort:" + text


class Tracker:
    """A tracker as the maker's firmware behaves: subscribes to its command
    topic, answers each {"CMD": text} on its data topic. Records the texts in
    the order they came."""

    def __init__(self, test, imei, port, tls=None, answer=True, topic=None):
        self.imei = imei
        self.received = []
        self.lock = threading.Lock()
        self.answer = answer
        self.client = Client("3.1.1", user=USER, password=PASSWORD, tls=tls)
        self.client.c.on_message = self._on_message
        test.addCleanup(self.client.close)
        connected = self.client.connect(port)
        test.assertEqual(connected, ("connack", 0))
        test.assertEqual(self.client.subscribe(topic or f"{imei}/commands", qos=1), ("suback", [1]))

    def _on_message(self, client, userdata, msg):
        text = json.loads(msg.payload.decode("utf-8"))["CMD"]
        with self.lock:
            self.received.append(text)
        if self.answer:
            client.publish(f"{self.imei}/data", json.dumps({"RSP": answer_to(text)}), qos=1)

    def texts(self):
        with self.lock:
            return list(self.received)


def run_command(directory, *args, user=None, timeout=CLIENT_TIMEOUT + 90):
    argv = [BIN, "command", *args]
    if user:
        argv = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups", *argv]
    r = subprocess.run(argv, cwd=directory, capture_output=True, timeout=timeout,
                       env={**os.environ, "LC_ALL": "C.UTF-8"})
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


COMMAND_COLUMNS = ("id", "text", "who", "state", "published", "delivered", "answered", "answer", "answer_raw_id")


def command_rows(db, imei):
    rows = sql(db, f"SELECT {', '.join(COMMAND_COLUMNS)} FROM commands WHERE imei = '{imei}' ORDER BY id")
    return [dict(zip(COMMAND_COLUMNS, row)) for row in rows]


class Commands(OneServicePerClass, unittest.TestCase):
    """One service on the plain listener; each test has devices of its own."""

    DIR_PREFIX = "serve_e2e_commands."

    @classmethod
    def configure(cls):
        cls.port = free_port()
        return config(0, cls.port)

    def send(self, imei, text, *more, wait="30"):
        return run_command(self.dir, "-imei", imei, "-wait", wait, text, *more)

    def test_an_answer_is_printed_and_recorded(self):
        imei = new_imei()
        Tracker(self, imei, self.port)
        status, out, err = self.send(imei, "getver")
        self.assertEqual((status, out, err), (0, answer_to("getver") + "\n", ""))
        [row] = command_rows(self.db, imei)
        self.assertEqual((row["text"], row["state"], row["answer"]), ("getver", "beantwortet", answer_to("getver")))
        self.assertTrue(row["who"].startswith("cli:"), row["who"])
        self.assertIsNotNone(row["published"])
        self.assertIsNotNone(row["delivered"])
        # The answer is kept raw like every publish, and is no undecodable payload of records.
        [(topic, payload)] = sql(self.db, f"SELECT topic, CAST(payload AS TEXT) FROM raw_messages "
                                          f"WHERE id = {row['answer_raw_id']}")
        self.assertEqual(topic, f"{imei}/data")
        self.assertEqual(json.loads(payload), {"RSP": answer_to("getver")})
        # The options may stand after the text too.
        status, out, _ = run_command(self.dir, "getinfo", "-imei", imei, "-wait", "30")
        self.assertEqual((status, out), (0, answer_to("getinfo") + "\n"))

    def test_text_with_quotes_and_backslashes_arrives_exactly(self):
        imei = new_imei()
        tracker = Tracker(self, imei, self.port)
        text = 'setparam 2004:"a\\b" \\"c\\\\ äöü'
        status, out, _ = self.send(imei, text)
        self.assertEqual((status, out), (0, answer_to(text) + "\n"))
        self.assertEqual(tracker.texts(), [text])

    def test_offline_tracker_gets_its_commands_in_order_when_it_subscribes(self):
        imei = new_imei()
        for text in ("getgps", "getstatus"):
            status, _, err = self.send(imei, text, wait="0")
            self.assertEqual((status, err), (1, "Gerät nicht verbunden, Befehl wartet\n"))
        self.assertEqual([r["state"] for r in command_rows(self.db, imei)], ["wartend", "wartend"])
        tracker = Tracker(self, imei, self.port)
        self.assertTrue(wait_until(lambda: len(tracker.texts()) == 2, CLIENT_TIMEOUT), tracker.texts())
        self.assertEqual(tracker.texts(), ["getgps", "getstatus"])
        self.assertTrue(wait_until(
            lambda: [r["state"] for r in command_rows(self.db, imei)] == ["beantwortet"] * 2, CLIENT_TIMEOUT))
        # Each answer went to its own command, in order.
        self.assertEqual([(r["text"], r["answer"]) for r in command_rows(self.db, imei)],
                         [("getgps", answer_to("getgps")), ("getstatus", answer_to("getstatus"))])

    def test_sent_but_unanswered(self):
        imei = new_imei()
        tracker = Tracker(self, imei, self.port, answer=False)
        status, _, err = self.send(imei, "getio", wait="1")
        self.assertEqual((status, err), (1, "gesendet, noch keine Antwort\n"))
        self.assertEqual(tracker.texts(), ["getio"])
        self.assertTrue(wait_until(lambda: command_rows(self.db, imei)[0]["state"] == "zugestellt", CLIENT_TIMEOUT))

    def test_a_monitor_on_hash_is_no_tracker(self):
        imei = new_imei()
        monitor = Client("3.1.1", user=USER, password=PASSWORD)
        self.addCleanup(monitor.close)
        self.assertEqual(monitor.connect(self.port), ("connack", 0))
        self.assertEqual(monitor.subscribe("#", qos=1), ("suback", [1]))
        status, _, err = self.send(imei, "getinfo", wait="0")
        self.assertEqual((status, err), (1, "Gerät nicht verbunden, Befehl wartet\n"))
        [row] = command_rows(self.db, imei)
        self.assertEqual((row["state"], row["published"]), ("wartend", None))
        # The tracker arrives: the monitor sees the command too, but only the tracker's PUBACK counts.
        Tracker(self, imei, self.port, answer=False)
        self.assertTrue(wait_until(lambda: command_rows(self.db, imei)[0]["state"] == "zugestellt", CLIENT_TIMEOUT))

    def test_expired_commands_are_not_sent(self):
        imei = new_imei()
        status, _, _ = self.send(imei, "getver", wait="0")
        self.assertEqual(status, 1)
        # As if it had been given 25 hours ago (commands.expireHours is 24).
        sql_exec(self.db, f"UPDATE commands SET created = created - 25 * 3600 * 1000 WHERE imei = '{imei}'")
        self.assertTrue(wait_until(lambda: command_rows(self.db, imei)[0]["state"] == "abgelaufen", SWEEP_WAIT))
        tracker = Tracker(self, imei, self.port)
        self.send(new_imei(), "getver", wait="0")  # a command of another device: time for the first to show
        self.assertEqual(tracker.texts(), [])

    def test_list(self):
        imei = new_imei()
        self.send(imei, "getinfo", wait="0")
        status, out, _ = run_command(self.dir, "-list", "-imei", imei)
        self.assertEqual(status, 0)
        [line] = out.splitlines()
        self.assertRegex(line, rf"^\d+  \d{{4}}-\d\d-\d\d \d\d:\d\d(:\d\d)?  {imei}  wartend  cli:\S+  getinfo$")

    def test_usage_and_bad_text(self):
        cases = [
            (["getver"], 2),                                   # no IMEI
            (["-imei", new_imei()], 2),                        # no text
            (["-imei", "123", "getver"], 2),                   # no IMEI
            (["-imei", new_imei(), "a" * 513], 2),             # too long
            (["-imei", new_imei(), "get\x01ver"], 2),          # a control character
            (["-imei", new_imei(), "a", "b"], 2),              # two texts
        ]
        for args, want in cases:
            with self.subTest(args=args[:2]):
                status, out, err = run_command(self.dir, *args)
                self.assertEqual(status, want, err)
                self.assertEqual(out, "")
        self.assertEqual(sql(self.db, "SELECT count(*) AS n FROM commands WHERE length(text) > 512 "
                                      "OR text LIKE '%' || char(1) || '%'"), [[0]])

    def test_control_socket_refuses_another_user(self):
        sock = self.db + ".sock"
        mode = stat.S_IMODE(os.stat(sock).st_mode)
        self.assertEqual(mode, 0o600)
        self.assertEqual(os.stat(sock).st_uid, os.getuid())
        # The tests run as root; "nobody" may not even reach the copy of the
        # configuration, so the database is named directly.
        workdir = tempfile.mkdtemp(prefix="commands_other_user.")
        self.addCleanup(shutil.rmtree, workdir, True)
        os.chmod(workdir, 0o755)
        os.chmod(self.dir, 0o755)
        imei = new_imei()
        status, out, err = run_command(workdir, "-db", self.db, "-imei", imei, "-wait", "0", "getver", user="nobody")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("nicht erreichbar", err)
        # With the file opened up, serve itself refuses the peer by its uid.
        os.chmod(sock, 0o666)
        try:
            status, out, err = run_command(workdir, "-db", self.db, "-imei", imei, "-wait", "0", "getver",
                                           user="nobody")
        finally:
            os.chmod(sock, 0o600)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("Zugriff verweigert", err)
        self.assertEqual(command_rows(self.db, imei), [])


class WithoutServe(unittest.TestCase):
    def test_no_running_serve_is_one_line(self):
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        directory = tempfile.mkdtemp(prefix="commands_noserve.")
        self.addCleanup(shutil.rmtree, directory, True)
        write_config(directory, config(0, free_port()))
        status, out, err = run_command(directory, "-imei", new_imei(), "getver")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(len(err.splitlines()), 1)
        self.assertIn("serve läuft nicht", err)


class Restart(unittest.TestCase):
    """A command waiting when serve ends is delivered by the next serve, also
    after a serve that was killed and left its control socket behind."""

    def test_waiting_command_survives_a_restart(self):
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        directory = tempfile.mkdtemp(prefix="commands_restart.")
        self.addCleanup(shutil.rmtree, directory, True)
        port = free_port()
        write_config(directory, config(0, port))
        db = os.path.join(directory, "rovelog.db")
        imei = new_imei()
        svc = Service(directory)
        try:
            svc.wait_running()
            status, _, _ = run_command(directory, "-imei", imei, "-wait", "0", "getver")
            self.assertEqual(status, 1)
        finally:
            svc.kill()
        self.assertTrue(os.path.exists(db + ".sock"))  # left behind by the killed serve
        svc = Service(directory)
        try:
            svc.wait_running()
            svc.wait_for_line("Steuer-Socket bereit")
            tracker = Tracker(self, imei, port)
            self.assertTrue(wait_until(lambda: tracker.texts() == ["getver"], CLIENT_TIMEOUT), tracker.texts())
            self.assertTrue(wait_until(lambda: command_rows(db, imei)[0]["state"] == "beantwortet", CLIENT_TIMEOUT))
            tracker.client.close()
        finally:
            self.assertEqual(svc.stop(), 0)


class TwoServersOnePostgres(pg_support.PgServerTestCase):
    """Two serve on one PostgreSQL database, each with a control socket of its
    own (in its certificate directory): a command given to the one reaches a
    tracker connected to the other, its answer comes back, and every command
    is published once."""

    @classmethod
    def skip_reason(cls):
        return None if BIN else "ROVELOG_BIN not set"

    def start(self, database):
        directory = tempfile.mkdtemp(prefix="commands_pg.")
        self.addCleanup(shutil.rmtree, directory, True)
        port = free_port()
        write_config(directory, config(0, port, database=database))
        svc = Service(directory)
        self.addCleanup(svc.kill)
        svc.wait_running()
        svc.wait_for_line("Steuer-Socket bereit")
        self.assertTrue(stat.S_ISSOCK(os.stat(os.path.join(directory, "certs", "rovelog.sock")).st_mode))
        return directory, port, svc

    def test_a_command_goes_out_once_through_the_tracker_server(self):
        database = self.pg.fresh_database()
        dir_a, _, svc_a = self.start(database)
        dir_b, port_b, svc_b = self.start(database)
        imei = new_imei()
        tracker = Tracker(self, imei, port_b)
        # Through A, whose broker the tracker is not connected to: B's sweep sends it.
        status, out, err = run_command(dir_a, "-imei", imei, "-wait", "60", "getver")
        self.assertEqual((status, out, err), (0, answer_to("getver") + "\n", ""))
        # Through B itself.
        status, out, err = run_command(dir_b, "-imei", imei, "-wait", "60", "getgps")
        self.assertEqual((status, out, err), (0, answer_to("getgps") + "\n", ""))
        status, listed, _ = run_command(dir_a, "-list", "-imei", imei)
        self.assertEqual(status, 0)
        self.assertEqual([line.split("  ")[3] for line in listed.splitlines()], ["beantwortet", "beantwortet"])
        # Once both servers have swept again, neither command has gone out a second time.
        time.sleep(SWEEP_SECONDS + 1)
        self.assertEqual(tracker.texts(), ["getver", "getgps"])
        self.assertEqual(sum(len([l for l in svc.lines() if 'msg="Befehl gesendet"' in l]) for svc in (svc_a, svc_b)),
                         2)
        self.assertEqual(svc_a.stop(), 0)
        self.assertEqual(svc_b.stop(), 0)


class OwnCertificate(OneServicePerClass, unittest.TestCase):
    """A tracker with a certificate of its own over TLS, on a command topic of
    another template than the default."""

    DIR_PREFIX = "serve_e2e_commands_tls."

    @classmethod
    def configure(cls):
        cls.tls_port = free_port()
        return config(cls.tls_port, 0, commands={"topic": "teltonika/{imei}/befehle"})

    @classmethod
    def prepare(cls):
        gencerts(cls.dir)
        cls.certs = os.path.join(cls.dir, "certs")
        cls.imei = new_imei()
        r = subprocess.run([BIN, "device", "cert", cls.imei], cwd=cls.dir, capture_output=True, text=True,
                           timeout=CLIENT_TIMEOUT)
        if r.returncode != 0:
            raise AssertionError(r.stdout + r.stderr)

    def test_tracker_with_its_own_certificate(self):
        devices = os.path.join(self.certs, "devices")
        tls = tls_options(self.certs, cert=os.path.join(devices, f"{self.imei}.crt"),
                          key=os.path.join(devices, f"{self.imei}.key"))
        tracker = Tracker(self, self.imei, self.tls_port, tls=tls, topic=f"teltonika/{self.imei}/befehle")
        status, out, err = run_command(self.dir, "-imei", self.imei, "-wait", "30", "getstatus")
        self.assertEqual((status, out, err), (0, answer_to("getstatus") + "\n", ""))
        self.assertEqual(tracker.texts(), ["getstatus"])


if __name__ == "__main__":
    unittest.main()
