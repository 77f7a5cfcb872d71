"""`rovelog device name`: a name set, changed and cleared, what it refuses,
the row that the sqlite3 shell reads, and `device list` with the names."""

import os
import shutil
import subprocess
import tempfile
import unittest

import store_seed
from serve_support import BIN, config, free_port, gencerts, write_config
from device_support import A, B, UNKNOWN, run_rovelog

NAME = '<b>Transporter</b> "1"'


def shell_rows(db):
    """The names as the sqlite3 shell reads them, one `imei|name` per line."""
    p = subprocess.run(["sqlite3", db, "SELECT imei, name FROM device_names ORDER BY imei"],
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode("utf-8").splitlines()


class DeviceNames(unittest.TestCase):
    """The name command and the list on one database, without serve."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="device_names_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_config(self.dir, config(free_port(), 0))
        gencerts(self.dir)
        self.db = os.path.join(self.dir, "rovelog.db")
        store_seed.create_schema(BIN, self.db)

    def rovelog(self, *args):
        return run_rovelog(self.dir, *args)

    def test_set_change_and_clear(self):
        # Options before, after or among the arguments.
        self.assertEqual(self.rovelog("device", "name", A, NAME),
                         (0, f"Name gesetzt: {A} „{NAME}“\n", ""))
        self.assertEqual(self.rovelog("device", "name", "-config", "config.json", B, "Kühlwagen Süd", "-db", self.db),
                         (0, f"Name gesetzt: {B} „Kühlwagen Süd“\n", ""))
        self.assertEqual(shell_rows(self.db), [f"{A}|{NAME}", f"{B}|Kühlwagen Süd"])
        self.assertEqual(self.rovelog("device", "name", A, "Bagger")[0], 0)
        self.assertEqual(shell_rows(self.db), [f"{A}|Bagger", f"{B}|Kühlwagen Süd"])
        self.assertEqual(self.rovelog("device", "name", A, "-clear"), (0, f"Name entfernt: {A}\n", ""))
        self.assertEqual(shell_rows(self.db), [f"{B}|Kühlwagen Süd"])
        self.assertEqual(self.rovelog("device", "name", "-clear", A), (1, "", f"Gerät {A} hat keinen Namen\n"))

    def test_refusals_are_one_line_and_change_nothing(self):
        self.assertEqual(self.rovelog("device", "name", A, "Bagger")[0], 0)
        bad_imei = 'keine gültige IMEI: "{}" (15 Ziffern, die letzte die Prüfziffer nach Luhn)\n'
        cases = [
            (["356307042441014", "Bagger"], 2, bad_imei.format("356307042441014")),
            (["-clear", "35630704244101"], 2, bad_imei.format("35630704244101")),
            ([A, "x" * 65], 1, "kein gültiger Gerätename: der Name ist länger als 64 Zeichen\n"),
            ([A, "ä" * 65], 1, "kein gültiger Gerätename: der Name ist länger als 64 Zeichen\n"),
            ([A, ""], 1, "kein gültiger Gerätename: der Name ist leer\n"),
            ([A, "zwei\nZeilen"], 1, "kein gültiger Gerätename: der Name enthält Steuerzeichen\n"),
            ([A, "Bagger", "-db", os.path.join(self.dir, "fehlt.db")], 1,
             f"Datenbank nicht gefunden: {os.path.join(self.dir, 'fehlt.db')}\n"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                self.assertEqual(self.rovelog("device", "name", *args), (status, "", line))
        self.assertEqual(shell_rows(self.db), [f"{A}|Bagger"])
        self.assertEqual(self.rovelog("device", "name", A, "ä" * 64)[0], 0)  # characters count, not bytes
        self.assertEqual(shell_rows(self.db), [f"{A}|{'ä' * 64}"])

    def test_usage_errors(self):
        cases = [
            ([], "IMEI fehlt: rovelog device name IMEI NAME\n"),
            (["-clear"], "IMEI fehlt: rovelog device name -clear IMEI\n"),
            ([A], "Name fehlt: rovelog device name IMEI NAME\n"),
            (["-clear", A, "Bagger"], "unerwartetes Argument: Bagger\n"),
            ([A, "Bagger", "mehr"], "unerwartetes Argument: mehr\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = self.rovelog("device", "name", *args)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith(line + "Usage of device name:\n"), err)
        self.assertEqual(shell_rows(self.db), [])

    def test_list_shows_the_names_after_the_imei(self):
        store_seed.add_messages(self.db, [store_seed.days_ago(1)], imei=UNKNOWN)
        status, before, err = self.rovelog("device", "list")
        self.assertEqual((status, err), (0, ""))
        messages = before.rstrip("\n").split("  ")[-1]
        self.assertTrue(messages.startswith("1 Nachricht, zuletzt "), before)
        self.assertEqual(before, f"{UNKNOWN}  kein eigenes Zertifikat  {messages}\n")
        self.assertEqual(self.rovelog("device", "name", UNKNOWN, "Kühlwagen")[0], 0)
        self.assertEqual(self.rovelog("device", "name", A, NAME)[0], 0)  # known by its name alone
        status, out, err = self.rovelog("device", "list")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [
            f"{UNKNOWN}  {'Kühlwagen'.ljust(len(NAME))}  kein eigenes Zertifikat  {messages}",
            f"{A}  {NAME}  kein eigenes Zertifikat  keine Nachrichten",
        ])
        self.assertEqual(self.rovelog("device", "name", "-clear", A)[0], 0)
        self.assertEqual(self.rovelog("device", "name", "-clear", UNKNOWN)[0], 0)
        self.assertEqual(self.rovelog("device", "list")[1], before)


if __name__ == "__main__":
    unittest.main()
