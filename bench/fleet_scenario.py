#!/usr/bin/env python3
"""The fleet view on a large database: `/flotte.json` for a thousand devices with two million records.

The database holds 1,000 devices with 2,000 messages of one record each (two IO values per record),
interleaved as trackers report: a tenth of the devices lost their fix half-way (their newest fix lies
a thousand records back), one in a hundred never had one (all 2,000 records are read back for it).
`rovelog serve` runs on it (plain MQTT port, web viewer on loopback, TZ=UTC). Measured: the data
route's answer time (median of 15) beside the same answer computed by a full-table GROUP BY in a
tight loop of Python's sqlite3 on the same file (what the per-device look-ups avoid), and the page
drawn in headless Chromium (navigation to the summary line filled, median of 7; skipped where node,
Chromium or playwright-core cannot be had). The database is kept in the build folder
(ROVELOG_BENCH_DIR chooses another) and reused by later runs.
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import time
import urllib.request

import broker_support as bs

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICES = 1_000
PER_DEVICE = 2_000
START_MS = 1797465600000  # 2026-12-17T00:00:00Z
TARGET_DATA_MS = 500.0
TARGET_PAGE_MS = 1500.0
DATA_ROUNDS = 15
PAGE_ROUNDS = 7

# The newest record, fix and message of every device by reading every row: the answer of the
# fleet's read, the way it would be written without the indexes' help.
GROUP_BY = """
WITH newest AS (SELECT imei, max(ts) AS ts FROM records GROUP BY imei),
     fix AS (SELECT imei, max(ts) AS ts FROM records WHERE lat IS NOT NULL AND lon IS NOT NULL
             AND NOT (lat = 0 AND lon = 0) GROUP BY imei),
     message AS (SELECT imei, max(id) AS id FROM raw_messages GROUP BY imei)
SELECT n.imei, r.id, r.lat, r.lon, f.ts, m.received_at FROM newest n
JOIN records r ON r.imei = n.imei AND r.ts = n.ts
LEFT JOIN fix f ON f.imei = n.imei
LEFT JOIN message x ON x.imei = n.imei LEFT JOIN raw_messages m ON m.id = x.id
"""


def stamp(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + "Z"


def seed(path):
    """Writes the database unless a complete one is there already."""
    db = bs.fresh_database(path)
    if db is None:
        return
    imeis = [str(350000000000000 + i) for i in range(DEVICES)]
    n = 0
    batch = []
    for k in range(PER_DEVICE):
        for i, imei in enumerate(imeis):
            n += 1
            ts = START_MS + k * 10_000 + i
            lost = (i % 10 == 3 and k > PER_DEVICE // 2) or i % 100 == 7
            lat = None if lost else 47.5 + (i // 40) * 0.3 + k * 0.00001
            lon = None if lost else 6.2 + (i % 40) * 0.22
            batch.append((n, imei, ts, lat, lon, float((i + k) % 90)))
        if len(batch) >= 100_000:
            write(db, batch)
            batch = []
    write(db, batch)
    db.close()
    open(path + ".complete", "w").close()


def write(db, batch):
    if not batch:
        return
    db.executemany("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, '{}', 1)",
                   [(n, stamp(ts), imei + "/data", imei) for n, imei, ts, _, _, _ in batch])
    db.executemany("INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, angle, sats) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 90, 11)",
                   [(n, n, imei, ts, stamp(ts), lat, lon, speed) for n, imei, ts, lat, lon, speed in batch])
    db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                   [(n, key, value) for n, _, _, _, _, speed in batch
                    for key, value in (("239", "1" if speed > 0 else "0"), ("66", "12850"))])
    db.commit()


class Serve:
    def __init__(self, binary, work):
        self.mqtt_port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "tlsPort": 0, "plainPort": self.mqtt_port, "database": "fleet.db",
               "certs": {"dir": "certs", "autoGenerate": False, "requireClientCert": False},
               "dongle": {"requireAuth": False},
               "web": {"enabled": True, "listen": "127.0.0.1", "port": self.web_port, "tileURL": ""}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen([binary, "serve", "-config", "config.json"], cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, TZ="UTC"))
        bs.wait_port(self.web_port, self.proc, timeout=120)
        self.base = f"http://127.0.0.1:{self.web_port}"

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def data_route(base):
    times, body = [], b""
    for _ in range(DATA_ROUNDS):
        start = time.perf_counter()
        with urllib.request.urlopen(f"{base}/flotte.json", timeout=120) as res:
            body = res.read()
        times.append((time.perf_counter() - start) * 1000)
    return bs.median(times), json.loads(body), len(body)


def group_by(db_path):
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    times, rows = [], []
    for _ in range(3):
        start = time.perf_counter()
        rows = db.execute(GROUP_BY).fetchall()
        times.append((time.perf_counter() - start) * 1000)
    db.close()
    return bs.median(times), len(rows)


PAGE_SCRIPT = r"""
import { createRequire } from 'node:module';
import { join } from 'node:path';
const require = createRequire(join(process.env.NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
const page = await browser.newPage({ viewport: { width: 1360, height: 900 } });
const times = [];
for (let i = 0; i < Number(process.env.ROUNDS); i++) {
  const start = Date.now();
  await page.goto(process.env.URL);
  await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'),
                             null, { polling: 'raf', timeout: 60000 });
  times.push(Date.now() - start);
}
const rows = await page.locator('#devices tbody tr').count();
console.log(JSON.stringify({ times, rows, summary: await page.textContent('#summary') }));
await browser.close();
"""


def page_draw(base):
    """Median milliseconds until the page's summary line is filled; None where no browser can run."""
    result = bs.run_page_script(PAGE_SCRIPT, {"ROUNDS": str(PAGE_ROUNDS), "URL": f"{base}/flotte"}, "fleet page")
    if result is None:
        return None
    print(f"fleet page: {result['rows']} rows, summary \"{result['summary']}\", times {result['times']} ms")
    return bs.median(result["times"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "rovelog"))
    work = os.environ.get("ROVELOG_BENCH_DIR") or os.path.join(args.build, "fleet-bench")
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "fleet.db")
    started = time.monotonic()
    seed(db)
    print(f"database: {DEVICES:,} devices, {DEVICES * PER_DEVICE:,} records (ready in {time.monotonic() - started:.0f} s)")

    serve = Serve(binary, work)
    try:
        urllib.request.urlopen(serve.base + "/flotte.json", timeout=120).read()  # warm the caches
        data_ms, doc, size = data_route(serve.base)
        page_ms = page_draw(serve.base)
    finally:
        serve.close()
    reference_ms, reference_rows = group_by(db)

    listed = len(doc["devices"])
    without_fix = sum(1 for d in doc["devices"] if d["fixLat"] is None)
    print(f"/flotte.json: median {data_ms:.0f} ms over {DATA_ROUNDS} requests, {listed} devices "
          f"({without_fix} never with a fix), {size / 1024:.0f} KiB")
    print(f"the same by GROUP BY over every row: median {reference_ms:.0f} ms ({reference_rows} devices)")
    if page_ms is not None:
        print(f"fleet page drawn: median {page_ms:.0f} ms over {PAGE_ROUNDS} loads")
    ratio = f"{data_ms / reference_ms:.2f}" if reference_ms > 0 else "-"
    bs.summary_row("fleet data route, 1,000 devices, 2,000,000 records", "median ms", f"{data_ms:.0f}",
                   reference=f"{reference_ms:.0f} (GROUP BY)", ratio=ratio, goal=f"< {TARGET_DATA_MS:.0f}",
                   holds=data_ms < TARGET_DATA_MS)
    bs.summary_row("fleet page drawn in Chromium, 1,000 devices", "median ms",
                   "-" if page_ms is None else f"{page_ms:.0f}", goal=f"< {TARGET_PAGE_MS:.0f}",
                   holds=None if page_ms is None else page_ms < TARGET_PAGE_MS)
    bs.summary_row("fleet: every device listed", "devices", str(listed), goal=f"= {DEVICES}", holds=listed == DEVICES)
    return 0


if __name__ == "__main__":
    sys.exit(main())
