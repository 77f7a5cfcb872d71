#!/usr/bin/env python3
"""The export on a large store: `rovelog export` against the sqlite3 shell.

A database of N records with 15 IO values each (interleaved devices, one
record a second each, trips with stops) is made once with SQL and kept in the
build folder. Then, in alternating rounds, `rovelog export` writes all of it
as CSV to /dev/null and `sqlite3 -csv` runs the equivalent query (the same
rows and columns: the records in device and time order, their IO values
pivoted into one column per key) on the same file; the medians are compared.
Peak resident memory is taken for each format, and the viewer's download
of the whole range through `rovelog serve`: time to the first byte of the
answer and of its body, and the server's peak memory.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import broker_support as bs

IO_KEYS = ["16", "21", "24", "66", "67", "68", "69", "80", "113", "181", "182", "200", "239", "240", "241"]
BASE_TS = 1_796_112_000_000  # 2026-12-01T08:00:00Z
RATIO_TARGET = 1.0
MEMORY_TARGET_MIB = 64
FIRST_BYTE_TARGET_MS = 200
USER, PASSWORD = "bench", "bench-secret"
DEVICE_ONE = "356307040000000"  # the first of the generated devices

RECORDS_SQL = """
PRAGMA synchronous=OFF;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {last})
INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, priority)
SELECT NULL, printf('35630704%07d', i % {devices}), {base} + (i / {devices}) * 1000, '2026-12-01T08:00:00Z',
       CASE WHEN i % 997 = 0 THEN 0 ELSE 54.0 + (i / {devices}) * 0.00001 END,
       CASE WHEN i % 997 = 0 THEN 0 ELSE 25.5 + (i % {devices}) * 0.01 END,
       100 + i % 50, (i * 7) % 360,
       CASE WHEN ((i / {devices}) / 600) % 5 = 4 THEN 0 ELSE 30 + i % 50 END, 9, 0, 1
FROM n;
WITH k(key, mul) AS (VALUES {keys})
INSERT INTO record_io (record_id, io_key, value)
SELECT r.id, k.key, CAST((r.id * k.mul) % 65536 AS TEXT) FROM records r, k ORDER BY r.id, k.key;
COMMIT;
"""


RECORD_COLUMNS = "r.imei, r.ts, r.lat, r.lon, r.alt, r.angle, r.speed, r.sats, r.event_id, r.priority, r.raw_id"


def pivot_query():
    """The export's rows and columns: one row per record, one column per IO key."""
    pivot = ", ".join(f"max(CASE WHEN io.io_key = '{k}' THEN io.value END)" for k in IO_KEYS)
    return (f"SELECT {RECORD_COLUMNS}, {pivot} FROM records r LEFT JOIN record_io io ON io.record_id = r.id "
            "GROUP BY r.imei, r.ts, r.id ORDER BY r.imei, r.ts, r.id")


def join_query():
    """The plain join in the same order: one row per IO value."""
    return (f"SELECT {RECORD_COLUMNS}, io.io_key, io.value FROM records r "
            "LEFT JOIN record_io io ON io.record_id = r.id ORDER BY r.imei, r.ts, r.id")


def make_database(binary, path, records, devices):
    """The bench database, made with the store's own schema (a `dump` creates it)."""
    if os.path.exists(path):
        r = subprocess.run(["sqlite3", "-readonly", path, "SELECT count(*) FROM records"], capture_output=True,
                           text=True)
        if r.returncode == 0 and r.stdout.strip() == str(records):
            update_catalog(binary, path)
            return
        os.remove(path)
    subprocess.run([binary, "dump", "-db", path, "-n", "0"], check=True, capture_output=True)
    keys = ", ".join(f"('{k}', {n + 3})" for n, k in enumerate(IO_KEYS))
    script = RECORDS_SQL.format(last=records - 1, devices=devices, base=BASE_TS, keys=keys)
    started = time.monotonic()
    subprocess.run(["sqlite3", path], input=script, text=True, check=True, capture_output=True)
    print(f"made {path}: {records} records of {devices} devices in {time.monotonic() - started:.0f} s",
          file=sys.stderr, flush=True)
    update_catalog(binary, path)


def update_catalog(binary, path):
    seconds = bs.list_io_keys(binary, path)
    print(f"IO keys of the records listed after {seconds:.1f} s", file=sys.stderr, flush=True)


def run_measured(argv):
    """Runs argv with its output to /dev/null; (seconds, peak RSS in KiB). GNU time
    starts it, so that the peak is the program's own, not that of the Python
    process it would otherwise be forked from."""
    started = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", *argv], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    elapsed = time.monotonic() - started
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} ended with {r.returncode}: {r.stderr}")
    peak = [line for line in r.stderr.splitlines() if line.startswith("maxrss ")]
    return elapsed, int(peak[-1].split()[1])


def download(port, target):
    """GET target; seconds to the first byte of the answer, to the first byte
    of its body, to its end, and the body's size."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        started = time.monotonic()
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
        data = s.recv(65536)
        first = time.monotonic() - started
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"download answered {head[:200]!r}")
        while not body:
            body = s.recv(65536)
        first_body = time.monotonic() - started
        size = len(body)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            size += len(chunk)
        return first, first_body, time.monotonic() - started, size


def web_figures(binary, db, rounds):
    work = tempfile.mkdtemp(prefix="bench_export.")
    try:
        plain, web = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "tlsPort": 0, "plainPort": plain, "database": db,
               "certs": {"dir": "certs", "autoGenerate": False},
               "dongle": {"username": USER, "password": PASSWORD}, "web": {"port": web, "listen": "127.0.0.1"}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        with bs.start_serve(binary, work, web) as serve:
            before = bs.rss_kib(serve.pid)
            runs = {"all": [], "device": []}
            for _ in range(rounds):
                runs["all"].append(download(web, "/export.csv?from=2026-11-30&to=2026-12-02"))
                runs["device"].append(download(web, f"/export.csv?imei={DEVICE_ONE}&from=2026-11-30&to=2026-12-02"))
            peak = bs.status_kib(serve.pid, "VmHWM")
        return runs, before, peak
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--devices", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--db", help="database file (default: in the build folder, kept for the next run)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"no rovelog binary at {binary}")
    db = os.path.abspath(args.db or os.path.join(build, f"export-bench-{args.records}-{args.devices}.db"))
    make_database(binary, db, args.records, args.devices)

    sides = {"ours": lambda: run_measured([binary, "export", "-db", db]),
             "pivot": lambda: run_measured(["sqlite3", "-readonly", "-csv", db, pivot_query()]),
             "join": lambda: run_measured(["sqlite3", "-readonly", "-csv", db, join_query()])}
    runs = {name: [] for name in sides}
    for rnd in range(args.rounds):
        order = list(sides)
        if rnd % 2:
            order.reverse()
        for name in order:
            runs[name].append(sides[name]())
        print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    seconds = {name: bs.median([s for s, _ in r]) for name, r in runs.items()}
    print(f"CSV export of {args.records} records with {len(IO_KEYS)} IO values, {args.devices} devices "
          f"(medians of {args.rounds} rounds)")
    for name, label in (("ours", "rovelog export -format csv"),
                        ("pivot", "sqlite3 -csv, same rows (pivot)"),
                        ("join", "sqlite3 -csv, plain join")):
        print(f"  {label:<32} {seconds[name]:7.2f} s  {args.records / seconds[name]:10.0f} records/s")
    # The target holds against the faster of the two references.
    ref_s = min(seconds["pivot"], seconds["join"])
    ratio = ref_s / seconds["ours"]
    print(f"  ratio faster sqlite3 time / ours: {ratio:.2f} (target >= {RATIO_TARGET:g})")
    bs.summary_row("CSV export vs sqlite3 -csv", "records/s", f"{args.records / seconds['ours']:.0f}",
                   f"{args.records / ref_s:.0f}", f"{ratio:.2f}", f">= {RATIO_TARGET:g}", ratio >= RATIO_TARGET)

    print("peak resident memory of the export, whole range:")
    formats = [("csv", []), ("gpx", ["-format", "gpx"]), ("geojson", ["-format", "geojson"]),
               ("geojson -points", ["-format", "geojson", "-points"])]
    for name, extra in formats:
        seconds, peak = run_measured([binary, "export", "-db", db, *extra])
        mib = peak / 1024
        holds = mib < MEMORY_TARGET_MIB
        print(f"  {name:<16} {mib:7.1f} MiB  {seconds:7.2f} s  {'holds' if holds else 'misses'} "
              f"(< {MEMORY_TARGET_MIB} MiB)")
        bs.summary_row("export peak memory", f"{name}, MiB", f"{mib:.1f}", "-", "-", f"< {MEMORY_TARGET_MIB}",
                       holds)
    print(f"  (sqlite3 -csv, pivot: {bs.median([k for _, k in runs['pivot']]) / 1024:.1f} MiB)")

    web_runs, before, peak = web_figures(binary, db, args.rounds)
    print(f"download /export.csv through serve (medians of {args.rounds}):")
    for name, label in (("all", "every device, whole range"), ("device", "one device, whole range")):
        runs = web_runs[name]
        first = bs.median([r[0] for r in runs]) * 1000
        first_body = bs.median([r[1] for r in runs]) * 1000
        total = bs.median([r[2] for r in runs])
        print(f"  {label}: first byte {first:.0f} ms, first body byte {first_body:.0f} ms, "
              f"all {runs[0][3] / 2**20:.0f} MiB in {total:.1f} s")
        bs.summary_row("download first byte", f"{label}, ms", f"{first:.0f}", "-", "-",
                       f"< {FIRST_BYTE_TARGET_MS}", first < FIRST_BYTE_TARGET_MS)
        bs.summary_row("download first body byte", f"{label}, ms", f"{first_body:.0f}", "-", "-",
                       f"< {FIRST_BYTE_TARGET_MS}", first_body < FIRST_BYTE_TARGET_MS)
    print(f"  serve resident memory: {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
