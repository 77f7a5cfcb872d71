"""Runs the browser test: installs playwright-core into the build folder when
it is missing there, starts the web viewer on a seeded database and drives
Debian's Chromium with webui.test.mjs. Screenshots go to BROWSER_OUT."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from webui_support import Seeder, WebServer  # noqa: E402

OUT = os.path.abspath(os.environ.get("BROWSER_OUT") or os.path.join(tempfile.gettempdir(), "rovelog-browser"))
NPM_TIMEOUT = 600
NODE_TIMEOUT = 600

IMEIS = ["350000000000001", "350000000000002"]
EVIL_IMEI = "<img src=x onerror=window.pwned=1>"
EVIL_PAYLOAD = '<script>window.pwned = 1</script>{"x": "</pre>"}'


def install_playwright():
    """npm ci into OUT/npm from the committed lock file, once."""
    npm_dir = os.path.join(OUT, "npm")
    modules = os.path.join(npm_dir, "node_modules")
    if os.path.isdir(os.path.join(modules, "playwright-core")):
        return modules
    os.makedirs(npm_dir, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(npm_dir, name))
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=npm_dir, env=env, check=True, timeout=NPM_TIMEOUT)
    return modules


def seed(db):
    s = Seeder(db)
    newest = 0
    for i in range(60):
        imei = IMEIS[i % 2]
        ts = 1765900000000 + i * 60000
        payload = json.dumps({"state": {"reported": {"ts": ts, "latlng": f"{48.1 + i / 1000:.6f},{11.5 + i / 1000:.6f}",
                                                      "sp": 40 + i % 17, "evt": 0, "239": 1, "io": [1, 2, 3]}}},
                             separators=(",", ":"))
        records = [{"ts": ts, "lat": 48.1 + i / 1000, "lon": 11.5 + i / 1000, "speed": 40 + i % 17 + 0.5,
                    "io": {"239": "1", "66": str(12000 + i)}}]
        if i % 9 == 4:
            records = [{"ts": ts}]  # a record without position or speed
        newest = s.message(imei, payload, received=1765900000 + i * 60, parsed=True, records=records)
    binary_id = s.message(IMEIS[0], b"kein JSON \xff\xfe", received=1765904000)
    evil_id = s.message(EVIL_IMEI, EVIL_PAYLOAD, topic=EVIL_IMEI + "/x", received=1765904100)
    # The newest message is an ordinary one again, so the first row has a record.
    payload = json.dumps({"ts": 1765904200000, "sp": 12.5, "latlng": "48.137154,11.576124"}, separators=(",", ":"))
    newest = s.message(IMEIS[0], payload, received=1765904200, parsed=True,
                       records=[{"ts": 1765904200000, "lat": 48.137154, "lon": 11.576124, "speed": 12.5}])
    s.close()
    return {"total": 63, "newestID": newest, "imeis": IMEIS, "evilID": evil_id, "evilIMEI": EVIL_IMEI,
            "evilPayload": EVIL_PAYLOAD, "binaryID": binary_id}


def main():
    os.makedirs(OUT, exist_ok=True)
    modules = install_playwright()
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "browser.db")
        server = WebServer(db, env={"TZ": "Europe/Berlin"})
        try:
            expect = seed(db)
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{server.port}", OUT_DIR=OUT, NODE_MODULES=modules,
                       EXPECT=json.dumps(expect))
            result = subprocess.run(["node", os.path.join(HERE, "webui.test.mjs")], env=env, timeout=NODE_TIMEOUT)
        finally:
            status = server.stop()
        if status != 0:
            print(server.log())
            return 1
        print("screenshots:", OUT)
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())
