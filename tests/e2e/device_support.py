"""What the end-to-end tests of the trackers' own certificates share: their
IMEIs, the device commands of the built binary, and the openssl command line."""

import os
import subprocess

from serve_support import BIN, CLIENT_TIMEOUT

A = "356307042441013"
B = "490154203237518"
REVOKED_LIVE = "352094087146913"
REVOKED_BEFORE_BROKEN_LIST = "359339077003910"
UNKNOWN = "353918057437226"


def run_rovelog(directory, *args, env=None):
    r = subprocess.run([BIN, *args], cwd=directory, capture_output=True, timeout=CLIENT_TIMEOUT,
                       env={**os.environ, "LC_ALL": "C.UTF-8", "TZ": "UTC", **(env or {})})
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


def openssl(directory, *args):
    r = subprocess.run(["openssl", *args], cwd=directory, capture_output=True, timeout=CLIENT_TIMEOUT)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def serial_of(cert_path):
    status, out = openssl(".", "x509", "-noout", "-serial", "-in", cert_path)
    assert status == 0, out
    return out.strip().removeprefix("serial=")


def device_files(certs, imei):
    return os.path.join(certs, "devices", f"{imei}.crt"), os.path.join(certs, "devices", f"{imei}.key")
