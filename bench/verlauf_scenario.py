#!/usr/bin/env python3
"""The value charts on a day at one record a second: `/verlauf` with 86,400 points per value.

The database holds one device's day, seeded with plain SQL into SQLite: a
record every second (speed, altitude, satellites, position) with IO 66 (the
external voltage, mV) and IO 239 (ignition), driving 20 minutes and standing
10, over and over.
`rovelog serve` runs on it (plain MQTT port, web viewer on loopback, TZ=UTC).
Measured: the bytes and the answer time (median of 9) of `/verlauf.json` for
the page's default values (speed and voltage) and for four values, and in
headless Chromium the time from the navigation's start until the page's mark
"verlauf-gezeichnet" (every chart drawn), median of 7 loads each, with the
bytes the page load took. Skipped where node, Chromium or playwright-core
cannot be had. The database is kept in the build folder (ROVELOG_BENCH_DIR
chooses another) and reused by later runs.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time
import urllib.request

import broker_support as bs

IMEI = "356307042441013"
DAY = "2026-12-17"
DAY_START_MS = 1797465600000  # 2026-12-17T00:00:00Z
SECONDS = 86_400
DATA_ROUNDS = 9
PAGE_ROUNDS = 7
TARGET_DRAWN_MS = 1000.0
VALUE_SETS = ["sp,66", "sp,alt,66,239"]


def stamp(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + "Z"


def day():
    """(ts, lat, lon, speed, alt, sats, millivolts, ignition) for every second."""
    lat, lon = 52.52, 13.40
    for second in range(SECONDS):
        driving = (second // 60) % 30 < 20
        speed = round(40 + 30 * math.sin(second / 300.0)) if driving else 0
        if driving:
            lat += speed / 3.6 / 111_320.0 * math.cos(second / 900.0)
            lon += speed / 3.6 / 111_320.0 * math.sin(second / 900.0) / math.cos(math.radians(lat))
        alt = round(34 + 8 * math.sin(second / 2000.0), 1)
        millivolts = (13900 if driving else 12600) + (second * 7919) % 120
        yield (DAY_START_MS + second * 1000, lat, lon, speed, alt, 9 + second % 4, millivolts, 1 if driving else 0)


def seed(path):
    """Writes the database unless a complete one is there already."""
    db = bs.fresh_database(path)
    if db is None:
        return
    rows = list(enumerate(day(), start=1))
    db.executemany("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, ?, 1)",
                   [(n, stamp(r[0]), IMEI + "/data", IMEI, json.dumps({"ts": r[0]}).encode()) for n, r in rows])
    db.executemany("INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, alt, speed, sats) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   [(n, n, IMEI, r[0], stamp(r[0]), r[1], r[2], r[4], r[3], r[5]) for n, r in rows])
    db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                   [(n, key, value) for n, r in rows for key, value in (("66", str(r[6])), ("239", str(r[7])))])
    db.commit()
    db.close()
    open(path + ".complete", "w").close()


class Serve:
    def __init__(self, binary, work):
        self.mqtt_port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "tlsPort": 0, "plainPort": self.mqtt_port, "database": "verlauf.db",
               "certs": {"dir": "certs", "autoGenerate": False, "requireClientCert": False},
               "dongle": {"requireAuth": False},
               "web": {"enabled": True, "listen": "127.0.0.1", "port": self.web_port, "tileURL": ""}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen([binary, "serve", "-config", "config.json"], cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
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


def data_route(base, werte):
    url = f"{base}/verlauf.json?imei={IMEI}&from={DAY}&to={DAY}&werte={werte}"
    times, body = [], b""
    for _ in range(DATA_ROUNDS):
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=60) as res:
            body = res.read()
        times.append((time.perf_counter() - start) * 1000)
    doc = json.loads(body)
    points = len(doc["t"])
    return bs.median(times), len(body), points, doc["records"], doc["truncated"]


PAGE_SCRIPT = r"""
import { createRequire } from 'node:module';
import { join } from 'node:path';
const require = createRequire(join(process.env.NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
const page = await browser.newPage({ viewport: { width: 1360, height: 900 } });
const rounds = [];
for (let i = 0; i < Number(process.env.ROUNDS); i++) {
  await page.goto(process.env.URL);
  await page.waitForFunction(() => document.getElementById('charts').dataset.drawn === 'true',
                             null, { polling: 'raf', timeout: 60000 });
  rounds.push(await page.evaluate(() => {
    const mark = performance.getEntriesByName('verlauf-gezeichnet')[0];
    const nav = performance.getEntriesByType('navigation')[0];
    const resources = performance.getEntriesByType('resource');
    const data = resources.find((r) => r.name.includes('/verlauf.json'));
    return {
      drawnMs: mark.startTime,
      dataDoneMs: data ? data.responseEnd : null,
      bytes: nav.transferSize + resources.reduce((sum, r) => sum + r.transferSize, 0),
      dataBytes: data ? data.encodedBodySize : null,
    };
  }));
}
const charts = await page.locator('.chart canvas').count();
console.log(JSON.stringify({ rounds, charts, summary: await page.textContent('#summary') }));
await browser.close();
"""


def page_draw(base, werte):
    """Per load: ms from the navigation's start to the mark, to the data's arrival, and the bytes; None where no
    browser can run."""
    url = f"{base}/verlauf?imei={IMEI}&from={DAY}&to={DAY}&werte={werte}"
    result = bs.run_page_script(PAGE_SCRIPT, {"ROUNDS": str(PAGE_ROUNDS), "URL": url}, "verlauf page", timeout=900)
    if result is None:
        return None
    drawn = [round(x["drawnMs"]) for x in result["rounds"]]
    print(f"verlauf page ({werte}): {result['charts']} charts, summary \"{result['summary'][:60]}…\", "
          f"drawn at {drawn} ms")
    return {
        "drawnMs": bs.median([x["drawnMs"] for x in result["rounds"]]),
        "dataDoneMs": bs.median([x["dataDoneMs"] for x in result["rounds"] if x["dataDoneMs"] is not None]),
        "bytes": bs.median([x["bytes"] for x in result["rounds"]]),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "rovelog"))
    work = os.environ.get("ROVELOG_BENCH_DIR") or os.path.join(args.build, "verlauf-bench")
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    seed(os.path.join(work, "verlauf.db"))
    print(f"database: one device's day, {SECONDS:,} records at 1 Hz "
          f"(ready in {time.monotonic() - started:.0f} s)")

    serve = Serve(binary, work)
    results = []
    try:
        urllib.request.urlopen(f"{serve.base}/verlauf.json?imei=0", timeout=60).read()  # warm the caches
        for werte in VALUE_SETS:
            data_ms, size, points, records, truncated = data_route(serve.base, werte)
            print(f"/verlauf.json ({werte}): median {data_ms:.0f} ms over {DATA_ROUNDS} requests, "
                  f"{records:,} records in {points:,} points per value, {size / 1024:.0f} KiB "
                  f"({size / points:.1f} bytes per point), truncated={truncated}")
            results.append((werte, data_ms, size, points, page_draw(serve.base, werte)))
    finally:
        serve.close()

    for werte, data_ms, size, points, page in results:
        values = len(werte.split(","))
        if page is not None:
            print(f"/verlauf ({werte}) in Chromium: drawn {page['drawnMs']:.0f} ms after the navigation's start "
                  f"(data in at {page['dataDoneMs']:.0f} ms), {page['bytes'] / 1024:.0f} KiB transferred, "
                  f"median of {PAGE_ROUNDS} loads")
        bs.summary_row(f"verlauf data, {values} values x {points:,} points", "KiB", f"{size / 1024:.0f}",
                       goal="-")
        bs.summary_row(f"verlauf data, {values} values x {points:,} points", "median ms", f"{data_ms:.0f}",
                       goal="-")
        bs.summary_row(f"verlauf page drawn in Chromium, {values} values", "median ms",
                       "-" if page is None else f"{page['drawnMs']:.0f}", goal=f"< {TARGET_DRAWN_MS:.0f}",
                       holds=None if page is None else page["drawnMs"] < TARGET_DRAWN_MS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
