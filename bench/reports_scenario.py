#!/usr/bin/env python3
"""The reports on a year of one device: `/berichte` over 365 days.

The database holds one device's year at one record per 30 s (1,051,200
records, each with ignition, odometer and fuel: IO 239, 16 and 12): every day
three drives (07:00-07:45, 12:00-12:20, 17:00-17:50) with five minutes of
idling before and after each, parked with the ignition off the rest of the
day and still reporting. It is written with plain SQL (the store's tables)
and kept in the build folder for later runs (ROVELOG_BENCH_DIR chooses
another). `rovelog serve` runs on it (TZ=UTC). Measured: the answer time of
/berichte for the whole year (median of 5, target under 2 s), of
/export/fahrten.csv, and of `rovelog report` for the same range; the
resident memory growth of serve while it answers.
"""

import argparse
import json
import os
import subprocess
import threading
import time
import urllib.request

import broker_support as bs

IMEI = "356307042441013"
YEAR_START_MS = 1767225600000  # 2026-01-01T00:00:00Z
DAYS = 365
STEP_MS = 30_000
PER_DAY = 86_400_000 // STEP_MS
FROM = "2026-01-01"
DRIVES = ((7 * 60, 45), (12 * 60, 20), (17 * 60, 50))  # start minute of the day, minutes driven
IDLE_MIN = 5
TARGET_MS = 2000.0
ROUNDS = 5


def stamp(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + "Z"


def day_records(day, state):
    """(ts, lat, lon, speed, ignition, odometer m, fuel) every 30 s of one day."""
    start = YEAR_START_MS + day * 86_400_000
    for i in range(PER_DAY):
        minute = i * STEP_MS // 60_000
        speed, ignition = 0.0, 0
        for begin, length in DRIVES:
            if begin - IDLE_MIN <= minute < begin + length + IDLE_MIN:
                ignition = 1
                if begin <= minute < begin + length:
                    speed = 50.0
        if speed:
            state["lat"] += state["direction"] * 0.0037  # about 25 km/h along the meridian
            state["odometer"] += 208
            state["fuel"] += 40
        elif ignition:
            state["fuel"] += 5
        if minute == 0 and i == 0:
            state["direction"] = -state["direction"]
        yield (start + i * STEP_MS, state["lat"], 13.4, speed, ignition, state["odometer"], state["fuel"])


def seed(path, days):
    """Writes the database of `days` days unless a complete one is there already."""
    db = bs.fresh_database(path)
    if db is None:
        return
    state = {"lat": 52.0, "odometer": 10_000_000, "fuel": 500_000, "direction": 1}
    n = 0
    for day in range(days):
        # One message per day carries its records: the report reads records only.
        day_ms = YEAR_START_MS + day * 86_400_000
        db.execute("INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, ?, 1)",
                   (day + 1, stamp(day_ms), IMEI + "/data", IMEI, b"{}"))
        records, io = [], []
        for ts, lat, lon, speed, ignition, odometer, fuel in day_records(day, state):
            n += 1
            records.append((n, day + 1, IMEI, ts, stamp(ts), lat, lon, speed))
            io += [(n, "239", str(ignition)), (n, "16", str(odometer)), (n, "12", str(fuel))]
        db.executemany("INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, speed, sats) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 10)", records)
        db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)", io)
        if day % 30 == 29:
            db.commit()
    db.commit()
    db.close()
    open(path + ".complete", "w").close()


class Serve:
    def __init__(self, binary, work, db):
        self.mqtt_port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "tlsPort": 0, "plainPort": self.mqtt_port, "database": os.path.basename(db),
               "certs": {"dir": "certs", "autoGenerate": False, "requireClientCert": False},
               "dongle": {"requireAuth": False},
               "web": {"enabled": True, "listen": "127.0.0.1", "port": self.web_port, "tileURL": ""}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.proc = subprocess.Popen([binary, "serve", "-config", "config.json"], cwd=work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=dict(os.environ, TZ="UTC"))
        bs.wait_port(self.web_port, self.proc, timeout=300)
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


def timed_get(url, rounds):
    times, body = [], b""
    for _ in range(rounds):
        start = time.perf_counter()
        with urllib.request.urlopen(url, timeout=120) as res:
            body = res.read()
        times.append((time.perf_counter() - start) * 1000)
    return bs.median(times), times, body


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--days", type=int, default=DAYS, help="the days of the database (a short run for a smoke test)")
    ap.add_argument("--dir", help="where the database is kept (default: the build folder, or ROVELOG_BENCH_DIR)")
    args = ap.parse_args()
    days = args.days
    records = days * PER_DAY
    to = time.strftime("%Y-%m-%d", time.gmtime((YEAR_START_MS + (days - 1) * 86_400_000) // 1000))
    binary = os.path.abspath(os.path.join(args.build, "rovelog"))
    work = args.dir or os.environ.get("ROVELOG_BENCH_DIR") or os.path.join(args.build, "reports-bench")
    os.makedirs(work, exist_ok=True)
    db = os.path.join(work, "reports.db" if days == DAYS else f"reports-{days}.db")
    started = time.monotonic()
    seed(db, days)
    print(f"database: {records:,} records of one device over {days} days, one per 30 s "
          f"(ready in {time.monotonic() - started:.0f} s)")

    serve = Serve(binary, work, db)
    query = f"imei={IMEI}&from={FROM}&to={to}"
    try:
        urllib.request.urlopen(serve.base + f"/berichte?imei={IMEI}&from={FROM}&to={FROM}", timeout=120).read()
        baseline_kib = bs.rss_kib(serve.proc.pid)
        serve.peak_kib = baseline_kib
        page_ms, page_times, page = timed_get(f"{serve.base}/berichte?{query}", ROUNDS)
        csv_ms, _, trips_csv = timed_get(f"{serve.base}/export/fahrten.csv?{query}", 1)
        growth_mib = (serve.peak_kib - baseline_kib) / 1024
    finally:
        serve.close()
    start = time.perf_counter()
    r = subprocess.run([binary, "report", "-db", db, "-imei", IMEI, "-from", FROM, "-to", to, "-kind", "tage"],
                       capture_output=True, timeout=300, env=dict(os.environ, TZ="UTC"))
    command_ms = (time.perf_counter() - start) * 1000
    if r.returncode != 0:
        raise SystemExit(f"rovelog report failed: {r.stderr.decode()}")
    trips = trips_csv.count(b"\r\n") - 1
    rows = r.stdout.count(b"\r\n") - 1
    ok = rows == days and trips == days * len(DRIVES) and b"Summe" in page
    print(f"/berichte for {days} days: median {page_ms:.0f} ms over {ROUNDS} requests "
          f"({', '.join(f'{t:.0f}' for t in page_times)} ms), {len(page) / 1024:.0f} KiB")
    print(f"/export/fahrten.csv: {csv_ms:.0f} ms, {trips} trips; rovelog report -kind tage: {command_ms:.0f} ms, "
          f"{rows} days")
    print(f"resident memory growth of serve: {growth_mib:.1f} MiB")
    if not ok:
        print(f"unexpected answer: {rows} days, {trips} trips (wanted {days} and {days * len(DRIVES)})")
    if days == DAYS:
        bs.summary_row(f"/berichte, a year at one record per 30 s ({records:,})", "median ms", f"{page_ms:.0f}",
                       goal=f"< {TARGET_MS:.0f}", holds=ok and page_ms < TARGET_MS)
    bs.summary_row("reports: serve memory growth", "MiB", f"{growth_mib:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
