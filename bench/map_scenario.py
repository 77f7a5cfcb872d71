#!/usr/bin/env python3
"""The map on a large database: `/karte.geojson` and the map page for one busy device's day.

The database holds 1,000,000 messages with one record each (two IO values per
record): one device reporting every second for a whole day (86,400 records:
20 minutes of driving, then 10 minutes standing, over and over) and the rest
spread over 1,000 other devices and the days before. `rovelog serve` runs on
it (plain MQTT port, web viewer on loopback, TZ=UTC). Measured: the data
route's answer time for that day (median of 15), the map page drawn in
headless Chromium (navigation to the summary line filled, median of 7; skipped
where node, Chromium or playwright-core cannot be had), and the growth of the
process's resident memory over all of it. The database is kept in the build
folder (ROVELOG_BENCH_DIR chooses another) and reused by later runs.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import threading
import time
import urllib.request

import broker_support as bs

MESSAGES = 1_000_000
DAY_RECORDS = 86_400
OTHER_DEVICES = 1_000
IMEI = "356307042441013"
DAY = "2026-12-17"
DAY_START_MS = 1797465600000  # 2026-12-17T00:00:00Z
TARGET_DATA_MS = 300.0
TARGET_PAGE_MS = 1000.0
TARGET_RSS_MIB = 64.0
DATA_ROUNDS = 15
PAGE_ROUNDS = 7


def stamp(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + "Z"


def busy_day():
    """(ts, lat, lon, speed) for every second of the day: drive 20 minutes, stand 10."""
    rng = random.Random(17)
    lat, lon, heading = 52.52, 13.40, 0.0
    for second in range(DAY_RECORDS):
        driving = (second // 60) % 30 < 20
        speed = 40 + 30 * math.sin(second / 300.0) if driving else 0.0
        if driving:
            heading += rng.uniform(-0.05, 0.05)
            step = speed / 3.6 / 111_320.0
            lat += step * math.cos(heading)
            lon += step * math.sin(heading) / math.cos(math.radians(lat))
        yield DAY_START_MS + second * 1000, lat, lon, speed


def seed(path):
    """Writes the database unless a complete one is there already."""
    db = bs.fresh_database(path)
    if db is None:
        return

    def rows():
        day = busy_day()
        others = OTHER_DEVICES
        for n in range(1, MESSAGES + 1):
            if n % 11 == 0 and n // 11 <= DAY_RECORDS:  # every 11th message, until the day is full
                ts, lat, lon, speed = next(day)
                imei = IMEI
            else:
                imei = str(350000000000000 + n % others)
                ts = DAY_START_MS - 30 * 86_400_000 + n * 2000
                lat, lon, speed = 48.0 + (n % 997) / 1000, 11.0 + (n % 991) / 1000, float(n % 90)
            payload = json.dumps({"ts": ts, "latlng": f"{lat:.6f},{lon:.6f}", "sp": round(speed)})
            yield n, imei, ts, lat, lon, speed, payload

    batch = []
    for row in rows():
        batch.append(row)
        if len(batch) == 50_000:
            write(db, batch)
            batch = []
    write(db, batch)
    db.close()
    open(path + ".complete", "w").close()


def write(db, batch):
    if not batch:
        return
    db.executemany("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, ?, 1)",
                   [(n, stamp(ts), imei + "/data", imei, payload.encode()) for n, imei, ts, _, _, _, payload in batch])
    db.executemany("INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, sats) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 11)",
                   [(n, n, imei, ts, stamp(ts), lat, lon, speed) for n, imei, ts, lat, lon, speed, _ in batch])
    db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                   [(n, key, value) for n, _, _, _, _, speed, _ in batch
                    for key, value in (("239", "1" if speed > 0 else "0"), ("66", "12850"))])
    db.commit()


class Serve:
    def __init__(self, binary, work):
        self.mqtt_port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "tlsPort": 0, "plainPort": self.mqtt_port, "database": "map.db",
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
        self.peak_kib = bs.rss_kib(self.proc.pid)
        self.stop_sampling = threading.Event()
        self.sampler = threading.Thread(target=self.sample, daemon=True)
        self.sampler.start()

    def sample(self):
        while not self.stop_sampling.wait(0.02):
            try:
                self.peak_kib = max(self.peak_kib, bs.rss_kib(self.proc.pid))
            except (OSError, RuntimeError):
                return

    def close(self):
        self.stop_sampling.set()
        self.sampler.join()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def data_route(base):
    url = f"{base}/karte.geojson?imei={IMEI}&from={DAY}&to={DAY}"
    times, body = [], b""
    for _ in range(DATA_ROUNDS):
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=60) as res:
            body = res.read()
        times.append((time.perf_counter() - start) * 1000)
    doc = json.loads(body)
    vertices = sum(len(f["geometry"]["coordinates"]) if f["geometry"]["type"] == "LineString" else 1
                   for f in doc["features"])
    trips = sum(1 for f in doc["features"] if f["properties"]["kind"] == "Fahrt")
    return bs.median(times), vertices, trips, len(body)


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
                             null, { polling: 'raf', timeout: 30000 });
  times.push(Date.now() - start);
}
const paths = await page.locator('path.leaflet-interactive').count();
console.log(JSON.stringify({ times, paths, summary: await page.textContent('#summary') }));
await browser.close();
"""


def page_draw(base):
    """Median milliseconds until the page's summary line is filled; None where no browser can run."""
    result = bs.run_page_script(PAGE_SCRIPT, {"ROUNDS": str(PAGE_ROUNDS),
                                             "URL": f"{base}/karte?imei={IMEI}&from={DAY}&to={DAY}"}, "map page")
    if result is None:
        return None
    print(f"map page: {result['paths']} lines drawn, summary \"{result['summary']}\", times {result['times']} ms")
    return bs.median(result["times"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "rovelog"))
    work = os.environ.get("ROVELOG_BENCH_DIR") or os.path.join(args.build, "map-bench")
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "map.db")
    started = time.monotonic()
    seed(db)
    print(f"database: {MESSAGES:,} messages, {DAY_RECORDS:,} of them one device's day "
          f"(ready in {time.monotonic() - started:.0f} s)")

    serve = Serve(binary, work)
    try:
        urllib.request.urlopen(serve.base + "/karte.geojson?imei=0", timeout=60).read()  # warm the caches
        baseline_kib = bs.rss_kib(serve.proc.pid)
        serve.peak_kib = baseline_kib
        data_ms, vertices, trips, size = data_route(serve.base)
        page_ms = page_draw(serve.base)
        growth_mib = (serve.peak_kib - baseline_kib) / 1024
    finally:
        serve.close()

    print(f"/karte.geojson for the day: median {data_ms:.0f} ms over {DATA_ROUNDS} requests, "
          f"{trips} trips, {vertices} vertices, {size / 1024:.0f} KiB")
    if page_ms is not None:
        print(f"map page drawn: median {page_ms:.0f} ms over {PAGE_ROUNDS} loads")
    print(f"resident memory growth of serve: {growth_mib:.1f} MiB")
    bs.summary_row("map data route, 86,400-record day", "median ms", f"{data_ms:.0f}", goal=f"< {TARGET_DATA_MS:.0f}",
                   holds=data_ms < TARGET_DATA_MS)
    bs.summary_row("map page drawn in Chromium", "median ms", "-" if page_ms is None else f"{page_ms:.0f}",
                   goal=f"< {TARGET_PAGE_MS:.0f}", holds=None if page_ms is None else page_ms < TARGET_PAGE_MS)
    bs.summary_row("map: serve memory growth", "MiB", f"{growth_mib:.1f}", goal=f"< {TARGET_RSS_MIB:.0f}",
                   holds=growth_mib < TARGET_RSS_MIB)
    bs.summary_row("map: at most 5,000 vertices", "vertices", str(vertices), goal="<= 5000", holds=vertices <= 5000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
