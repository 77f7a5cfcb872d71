#!/usr/bin/env python3
"""Deliveries beside ingestion: `rovelog serve` with one webhook for every
stored record against the same serve without it, and serve's memory while
100,000 deliveries wait for a receiver that is down.

Ingestion: two serves, each in a directory of its own on disk, one with a
webhook (`positions: true`) to a receiver on loopback that answers 200 at
once, one without; the load generator (plain, login, QoS 1, window 1, 10
publishers) runs against each in turn, the order alternating from run to run
so that the shared machine's drift falls on both alike. The ratio is the
median of each run's stored msg/s with the webhook over the run without it
beside it. The receiver may fall behind: what it has not taken yet waits in
the outbox, and ingestion must not wait for it.

Memory: a serve whose webhook points at a port where nothing listens (its
first delivery fails and holds its queue), fed 100,000 records; its resident
set read after the first 10,000 and after all of them, the outbox counted
with sqlite3. The deliveries wait in the table, so the resident set stays
flat.
"""

import argparse
import http.server
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

import broker_support as bs

TARGET_RATIO = 0.9
# Resident growth allowed from 10,000 to 100,000 waiting deliveries: SQLite's
# page cache and the allocator's arenas, not the deliveries.
TARGET_GROWTH_MIB = 16.0
USER, PASSWORD = "bench", "bench-secret"
PUBLISHERS = 10


class FastReceiver:
    """Answers every POST with 204 at once, keeping only a count."""

    def __init__(self):
        self.count = 0
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.lock:
                    receiver.count += 1
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start(binary, base, hook_url=None):
    work = tempfile.mkdtemp(prefix="bench_notify.", dir=base)
    port = bs.free_port()
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
           "database": "rovelog.db", "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}}
    if hook_url:
        cfg["notify"] = {"webhooks": [{"url": hook_url, "secret": "bench", "positions": True}]}
    with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    return work, bs.start_serve(binary, work, port)


def load(build, port, messages, imei_base, duration=300):
    per = max(1, messages // PUBLISHERS)
    return bs.run_loadgen(build, port, ["--qos", "1", "--window", "1", "--publishers", str(PUBLISHERS),
                                        "--messages", str(per), "--username", USER, "--password", PASSWORD,
                                        "--imei-base", str(imei_base), "--duration", str(duration)],
                          timeout=duration + 60)


def count(work, table):
    db = sqlite3.connect(os.path.join(work, "rovelog.db"), timeout=30)
    try:
        return db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
    finally:
        db.close()


def ingestion(build, binary, base, runs, messages, targets=True):
    receiver = FastReceiver()
    plain_dir, plain = start(binary, base)
    hook_dir, hooked = start(binary, base, f"http://127.0.0.1:{receiver.port}/hook")
    rates = {"plain": [], "webhook": []}
    ratios, problems, imei = [], [], 350000000000000
    try:
        for run in range(runs):
            pair = [("plain", plain), ("webhook", hooked)]
            if run % 2:
                pair.reverse()
            got = {}
            for label, serve in pair:
                f = load(build, serve.port, messages, imei)
                imei += 1000
                if not f["complete"]:
                    problems.append(f"{label}: incomplete run {f}")
                got[label] = f["msgs_per_s"]
                rates[label].append(f["msgs_per_s"])
            ratios.append(got["webhook"] / got["plain"])
        # Everything stored is delivered in the end.
        stored = count(hook_dir, "records")
        deadline = time.monotonic() + 600
        while count(hook_dir, "outbox") > 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        waiting = count(hook_dir, "outbox")
    finally:
        plain.close()
        hooked.close()
        receiver.close()
        shutil.rmtree(plain_dir, ignore_errors=True)
        shutil.rmtree(hook_dir, ignore_errors=True)
    ratio = bs.median(ratios)
    plain_rate, hook_rate = bs.median(rates["plain"]), bs.median(rates["webhook"])
    print(f"ingest with a webhook for every record (plain, login, QoS 1, window 1, {PUBLISHERS} publishers, "
          f"{messages} messages per run, {runs} runs each, alternating)")
    print(f"{'serve':>24} {'stored msg/s':>13}")
    print(f"{'without notify':>24} {plain_rate:>13.0f}")
    print(f"{'webhook, positions':>24} {hook_rate:>13.0f}")
    print(f"ratio {ratio:.3f} (target >= {TARGET_RATIO}: {'holds' if ratio >= TARGET_RATIO else 'misses'}); "
          f"each run: " + " ".join(f"{r:.2f}" for r in ratios))
    print(f"receiver took {receiver.count} deliveries of {stored} records; waiting at the end: {waiting}")
    bs.summary_row("ingest with a webhook per record", "stored msg/s", f"{hook_rate:.0f}", f"{plain_rate:.0f}",
                   f"{ratio:.3f}", f">= {TARGET_RATIO}", ratio >= TARGET_RATIO)
    bs.summary_row("ingest with a webhook per record", "delivered = stored, none waiting",
                   f"{receiver.count} / {stored}", goal="all", holds=receiver.count >= stored and waiting == 0)
    return (ratio >= TARGET_RATIO or not targets) and not problems and waiting == 0, problems


def memory(build, binary, base, total, targets=True):
    closed = bs.free_port()  # nothing listens there
    work, serve = start(binary, base, f"http://127.0.0.1:{closed}/hook")
    try:
        first = total // 10
        load(build, serve.port, first, 360000000000000, duration=600)
        time.sleep(1)
        before, before_waiting = bs.rss_kib(serve.pid), count(work, "outbox")
        load(build, serve.port, total - first, 370000000000000, duration=1200)
        time.sleep(1)
        after, after_waiting = bs.rss_kib(serve.pid), count(work, "outbox")
    finally:
        serve.close()
        shutil.rmtree(work, ignore_errors=True)
    growth = (after - before) / 1024
    holds = growth < TARGET_GROWTH_MIB and after_waiting >= total
    print(f"memory with the receiver down: RSS {before / 1024:.1f} MiB with {before_waiting} waiting, "
          f"{after / 1024:.1f} MiB with {after_waiting} waiting: growth {growth:.1f} MiB "
          f"(target < {TARGET_GROWTH_MIB:g} MiB: {'holds' if holds else 'misses'})")
    bs.summary_row("deliveries waiting, receiver down", f"RSS growth MiB, {before_waiting} to {after_waiting} waiting",
                   f"{growth:.1f}", goal=f"< {TARGET_GROWTH_MIB:g}", holds=holds)
    return holds or (not targets and after_waiting >= total)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--messages", type=int, default=5000)
    parser.add_argument("--waiting", type=int, default=100_000)
    parser.add_argument("--no-targets", action="store_true",
                        help="judge only that everything is delivered and waits (a build not made for speed)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    bs.raise_open_files()
    base = os.environ.get("ROVELOG_BENCH_DIR") or build
    targets = not args.no_targets
    ok, problems = ingestion(build, binary, base, args.runs, args.messages, targets)
    ok = memory(build, binary, base, args.waiting, targets) and ok
    for p in problems:
        print(f"problem: {p}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
