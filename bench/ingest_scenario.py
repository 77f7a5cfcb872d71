#!/usr/bin/env python3
"""`rovelog serve` ingest against the store ceiling, and ping latency meanwhile.

Each round runs the store's per-publish SQL in a tight loop (store_bench's raw
sqlite3 loop, on the same disk) and then the load generator against a running
`rovelog serve` (plain listener, login on, QoS 1, window 1) with 10 and with
100 publishers, an extra idle client pinging every 10 ms throughout. Every
acknowledged message must be in the database exactly once.
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import broker_support as bs

TARGET_RATIO = 0.9
TARGET_PING_P99_MS = 20.0
USER, PASSWORD = "bench", "bench-secret"
PING_INTERVAL_MS = 10


def store_ceiling(build, work):
    """Publishes per second of the raw sqlite3 loop in store_bench (same disk)."""
    binary = os.path.join(build, "bench", "store_bench")
    env = dict(os.environ, ROVELOG_BENCH_DIR=work, ROVELOG_BENCH_MESSAGES="1000")
    r = subprocess.run([binary, "--benchmark_filter=^$"], capture_output=True, text=True, env=env, timeout=600)
    m = re.search(r"raw sqlite3 loop\s+([0-9.]+)", r.stdout)
    if not m:
        raise RuntimeError(f"store_bench printed no ceiling: {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1))


def start_serve(build, work):
    port = bs.free_port()
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
           "database": "rovelog.db", "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}}
    with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    return bs.start_serve(os.path.join(build, "rovelog"), work, port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--messages", type=int, default=3000, help="messages per run, spread over the publishers")
    parser.add_argument("--duration", type=float, default=120)
    parser.add_argument("--no-ceiling", action="store_true", help="skip the store ceiling (a build without benchmarks)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bs.raise_open_files()

    work = tempfile.mkdtemp(prefix="bench_ingest.", dir=os.environ.get("ROVELOG_BENCH_DIR"))
    ceilings, runs = [], {10: [], 100: []}
    acked_total, imei_base, problems = 0, 350000000000000, []
    try:
        with start_serve(build, work) as serve:
            for rnd in range(args.rounds):
                if not args.no_ceiling:
                    ceilings.append(store_ceiling(build, work))
                for publishers in (10, 100):
                    f = bs.run_loadgen(build, serve.port,
                                       ["--qos", "1", "--window", "1", "--publishers", str(publishers),
                                        "--messages", str(max(1, args.messages // publishers)),
                                        "--username", USER, "--password", PASSWORD,
                                        "--ping-interval-ms", str(PING_INTERVAL_MS), "--imei-base", str(imei_base),
                                        "--duration", str(args.duration)], timeout=args.duration + 30)
                    imei_base += 1000
                    acked_total += f["acked"]
                    if not f["complete"]:
                        problems.append(f"{publishers} publishers: incomplete run {f}")
                    runs[publishers].append(f)
                print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)
        db = sqlite3.connect(os.path.join(work, "rovelog.db"))
        stored, distinct = db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    ceiling = bs.median(ceilings)
    print(f"rovelog serve ingest (plain, login, QoS 1, window 1): medians of {args.rounds} interleaved rounds")
    print(f"store ceiling (raw sqlite3 loop, same disk): {ceiling:.0f} publishes/s" if ceiling
          else "store ceiling not measured")
    print(f"{'publishers':>10} {'stored msg/s':>13} {'ratio':>6} {'puback p50/p99 ms':>18} "
          f"{'ping p50/p99 ms':>16}  target (ratio >= {TARGET_RATIO}, ping p99 < {TARGET_PING_P99_MS:g} ms)")
    for publishers, fs in runs.items():
        rate = bs.median([f["msgs_per_s"] for f in fs])
        ratio = rate / ceiling if ceiling else 0
        lat = f"{bs.median([f['p50_ms'] for f in fs]):.2f}/{bs.median([f['p99_ms'] for f in fs]):.2f}"
        ping99 = bs.median([f["ping_p99_ms"] for f in fs])
        ping = f"{bs.median([f['ping_p50_ms'] for f in fs]):.2f}/{ping99:.2f}"
        verdict = ("holds" if ratio >= TARGET_RATIO else "misses") + " / " + \
                  ("holds" if ping99 < TARGET_PING_P99_MS else "misses")
        print(f"{publishers:>10} {rate:>13.0f} {ratio:>6.2f} {lat:>18} {ping:>16}  {verdict}")
        bs.summary_row("serve ingest vs store ceiling", f"{publishers} publishers, stored msg/s", f"{rate:.0f}",
                       f"{ceiling:.0f}", f"{ratio:.2f}", f">= {TARGET_RATIO}", ratio >= TARGET_RATIO)
        bs.summary_row("serve ingest", f"{publishers} publishers, idle client's ping p99 ms", f"{ping99:.2f}",
                       goal=f"< {TARGET_PING_P99_MS:g}", holds=ping99 < TARGET_PING_P99_MS)
    once = stored == acked_total and distinct == stored
    print(f"acknowledged {acked_total}, stored {stored} rows, {distinct} distinct: "
          f"{'each exactly once' if once else 'MISMATCH'}")
    bs.summary_row("serve ingest", "acknowledged = stored once", f"{acked_total} / {stored}",
                   goal="equal", holds=once)
    for p in problems:
        print(f"problem: {p}")
    return 0 if once and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
