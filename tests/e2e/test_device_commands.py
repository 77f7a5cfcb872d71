"""The device commands of the built binary without a running serve: `device
cert`, `device revoke` and `device list`, their output and refusals, judged
by the openssl command line."""

import datetime
import os
import shutil
import tempfile
import time
import unittest

import store_seed
from serve_support import BIN, config, free_port, gencerts, write_config
from device_support import A, B, UNKNOWN, device_files, openssl, run_rovelog, serial_of


class Commands(unittest.TestCase):
    """The device commands without a running serve, in a fresh set each."""

    def setUp(self):
        if not BIN:
            self.skipTest("ROVELOG_BIN not set")
        self.dir = tempfile.mkdtemp(prefix="device_e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        write_config(self.dir, config(free_port(), 0))
        gencerts(self.dir)
        self.certs = os.path.join(self.dir, "certs")

    def rovelog(self, *args):
        return run_rovelog(self.dir, *args)

    def test_cert_writes_both_files_and_says_where_and_until_when(self):
        # Options stand before or after the IMEI.
        status, out, err = self.rovelog("device", "cert", A, "-config", "config.json")
        self.assertEqual((status, err), (0, ""))
        cert, key = device_files("certs", A)
        status, text = openssl(self.dir, "x509", "-in", cert, "-noout", "-subject", "-enddate")
        self.assertEqual(status, 0, text)
        subject, end = text.splitlines()
        self.assertEqual(subject, f"subject=O = rovelog, CN = {A}")
        ending = time.strptime(end.removeprefix("notAfter="), "%b %d %H:%M:%S %Y GMT")
        self.assertEqual(out, f"Gerätezertifikat für {A} ausgestellt: {cert} und {key}, gültig bis "
                              f"{time.strftime('%Y-%m-%d %H:%M:%S', ending)}\n")
        self.assertEqual(openssl(self.dir, "verify", "-CAfile", "certs/ca.crt", "-purpose", "sslclient", cert),
                         (0, f"{cert}: OK\n"))
        self.assertEqual(os.stat(os.path.join(self.dir, key)).st_mode & 0o777, 0o600)
        status, text = openssl(self.dir, "x509", "-in", cert, "-noout", "-ext", "extendedKeyUsage")
        self.assertIn("TLS Web Client Authentication", text)

        with open(os.path.join(self.dir, cert), "rb") as f:
            first = f.read()
        status, out, err = self.rovelog("device", "cert", "-force", A)
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.dir, cert), "rb") as f:
            self.assertNotEqual(f.read(), first, "-force issues a new one")

    def test_refusals_are_one_line(self):
        self.assertEqual(self.rovelog("device", "cert", A)[0], 0)
        cases = [
            (["device", "cert", "35630704244101"], 2,
             'keine gültige IMEI: "35630704244101" (15 Ziffern, die letzte die Prüfziffer nach Luhn)\n'),
            (["device", "cert", "356307042441014"], 2,
             'keine gültige IMEI: "356307042441014" (15 Ziffern, die letzte die Prüfziffer nach Luhn)\n'),
            (["device", "cert", A], 1,
             f"Zertifikat certs/devices/{A}.crt gibt es schon (mit -force wird es durch ein neues ersetzt)\n"),
            (["device", "revoke", B], 1,
             f"für {B} ist kein eigenes Zertifikat ausgestellt (certs/devices/{B}.crt fehlt)\n"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                self.assertEqual(self.rovelog(*args), (status, "", line))
        os.rename(os.path.join(self.certs, "ca.key"), os.path.join(self.dir, "ca.key.safe"))
        missing = "CA-Schlüssel certs/ca.key fehlt: ohne ihn lassen sich keine Gerätezertifikate ausstellen oder " \
                  "widerrufen\n"
        for args in (["device", "cert", B], ["device", "revoke", A]):
            with self.subTest(args=args):
                self.assertEqual(self.rovelog(*args), (1, "", missing))
        self.assertFalse(os.path.exists(os.path.join(self.certs, "devices", f"{B}.crt")))
        self.assertFalse(os.path.exists(os.path.join(self.certs, "crl.pem")))

    def test_subcommand_missing_or_unknown_is_a_usage_error(self):
        usage = ("Aufruf: rovelog device cert [-force] [-config config.json] IMEI\n"
                 "        rovelog device revoke [-config config.json] IMEI\n"
                 "        rovelog device list [-config config.json] [-db rovelog.db]\n"
                 "        rovelog device name [-config config.json] [-db rovelog.db] IMEI NAME\n"
                 "        rovelog device name -clear [-config config.json] [-db rovelog.db] IMEI\n")
        self.assertEqual(self.rovelog("device"), (2, "", "Unterbefehl fehlt: cert, revoke, list oder name\n" + usage))
        self.assertEqual(self.rovelog("device", "sperren", A),
                         (2, "", "unbekannter Unterbefehl: sperren (cert, revoke, list oder name)\n" + usage))
        status, out, err = self.rovelog("device", "cert")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("IMEI fehlt: rovelog device cert IMEI\nUsage of device cert:\n"), err)

    def test_revoke_twice_keeps_the_list_and_list_shows_each_state(self):
        for imei in (A, B):
            self.assertEqual(self.rovelog("device", "cert", imei)[0], 0)
        serial = serial_of(os.path.join(self.certs, "devices", f"{A}.crt"))
        status, out, err = self.rovelog("device", "revoke", A)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, f"Zertifikat von {A} widerrufen (Seriennummer {serial}): certs/crl.pem Nr. 1 mit "
                              "1 Eintrag, ein laufendes serve übernimmt sie binnen 10 s\n")
        crl = os.path.join(self.certs, "crl.pem")
        with open(crl, "rb") as f:
            first = f.read()
        self.assertEqual(self.rovelog("device", "revoke", A),
                         (0, f"Zertifikat von {A} (Seriennummer {serial}) ist bereits widerrufen; certs/crl.pem "
                             "bleibt unverändert\n", ""))
        with open(crl, "rb") as f:
            self.assertEqual(f.read(), first)
        status, text = openssl(self.dir, "crl", "-in", crl, "-noout", "-text")
        self.assertIn("Version 2 (0x1)", text)
        self.assertRegex(text, r"X509v3 CRL Number: \n +1\n")
        self.assertIn("Last Update:", text)
        self.assertIn("Next Update:", text)
        self.assertEqual(text.count("Serial Number:"), 1)

        store_seed.create_schema(BIN, os.path.join(self.dir, "rovelog.db"))
        received = store_seed.days_ago(1)
        store_seed.add_messages(os.path.join(self.dir, "rovelog.db"), [received, received], imei=UNKNOWN)
        status, out, err = self.rovelog("device", "list")
        self.assertEqual((status, err), (0, ""))
        b_end = time.strftime("%Y-%m-%d %H:%M:%S", time.strptime(
            openssl(self.dir, "x509", "-in", f"certs/devices/{B}.crt", "-noout", "-enddate")[1].strip()
            .removeprefix("notAfter="), "%b %d %H:%M:%S %Y GMT"))
        last = received.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
        width = len(f"gültig bis {b_end}")
        self.assertEqual(out.splitlines(), [
            f"{UNKNOWN}  {'kein eigenes Zertifikat'.ljust(width)}  2 Nachrichten, zuletzt {last}",
            f"{A}  {'widerrufen'.ljust(width)}  keine Nachrichten",
            f"{B}  gültig bis {b_end}  keine Nachrichten",
        ])



if __name__ == "__main__":
    unittest.main()
