#!/usr/bin/env python3
"""`rovelog serve` deleting a million old messages (retention.days) while 10 publishers ingest at full speed.

A template database holds --messages old messages (received 60 to 90 days
ago, ids in reception order), each with one record carrying the load
generator's 17 IO values and a payload of its record's size, spread over 10
devices; it is made once with SQL and copied for every run. Each round runs
`serve` twice on a fresh copy on disk, in alternating order: once with
retention.days 30 (it deletes every old message in its first pass) and once
without retention (the reference). In both runs the load generator (plain
listener, login on, QoS 1, window 1, 10 publishers, as ingest_scenario.py
runs it) sends segments of --segment messages back to back while a client
loads the web page (GET /, one load device's messages) every 200 ms; the pruning run ends with the first
segment after its pass has logged its line, the reference runs as many
segments. Then: ingest throughput of the pruning run against the reference
(target: within 10 %), page view p99 while pruning (target: < 200 ms), the
time one batch held the store (the pass's own figures, its 99th percentile
and its longest; about 20 ms),
every acknowledged message stored exactly once, no old message, record or IO
value left behind.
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
import threading
import time
import urllib.request

import broker_support as bs
from ingest_scenario import USER, PASSWORD, loadgen_record_bytes

PUBLISHERS = 10
TARGET_RATIO = 0.9
TARGET_PAGE_P99_MS = 200.0
TARGET_BATCH_MS = 20.0
PAGE_INTERVAL_S = 0.2
RETENTION_DAYS = 30
DAY_S = 86400
IMEI_BASE = 351000000000000  # the load's devices; the old messages' are below
# The IO values of the load generator's record (trackerRecord in loadgen.cpp).
IO_VALUES = [("239", "1"), ("240", "1"), ("80", "2"), ("21", "4"), ("200", "0"), ("69", "1"), ("181", "9"),
             ("182", "6"), ("66", "12843"), ("24", "42"), ("205", "20931"), ("206", "1107"), ("67", "4021"),
             ("68", "0"), ("16", "1201500"), ("dev", "350000000000000"), ("seq", "1500")]


def make_template(binary, path, messages):
    """The database of old messages, made with SQL inside SQLite (a million messages take about a minute)."""
    if os.path.exists(path):
        db = sqlite3.connect(path)
        try:
            if db.execute("SELECT count(*) FROM raw_messages").fetchone()[0] == messages:
                bs.list_io_keys(binary, path)
                return
        finally:
            db.close()
        os.remove(path)
    subprocess.run([binary, "dump", "-db", path], check=True, capture_output=True, timeout=60)
    started = time.monotonic()
    now = int(time.time())
    first, span = now - 90 * DAY_S, 30 * DAY_S
    payload = b"x" * loadgen_record_bytes()
    db = sqlite3.connect(path)
    try:
        db.execute("PRAGMA synchronous=OFF")
        with db:
            db.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                "INSERT INTO raw_messages (id, received_at, topic, imei, payload, parsed) "
                "SELECT i, strftime('%Y-%m-%dT%H:%M:%SZ', ? + i * ? / ?, 'unixepoch'), "
                "(350000000000000 + i % 10) || '/data', 350000000000000 + i % 10, ?, 1 FROM n",
                (messages, first, span, messages, payload))
            db.execute(
                "INSERT INTO records (id, raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, "
                "priority) SELECT id, id, imei, 1700000000000 + id * 1000, received_at, 52.520008, 13.404954, 34, "
                "id % 360, id % 120, 11, 0, 0 FROM raw_messages ORDER BY id")
            values = ", ".join(f"('{k}', '{v}')" for k, v in IO_VALUES)
            db.execute(f"INSERT INTO record_io (record_id, io_key, value) SELECT r.id, k.column1, k.column2 "
                       f"FROM records r CROSS JOIN (VALUES {values}) k ORDER BY r.id")
    finally:
        db.close()
    bs.list_io_keys(binary, path)
    print(f"template: {messages} old messages in {time.monotonic() - started:.0f} s, "
          f"{os.path.getsize(path) / 2**20:.0f} MiB", file=sys.stderr, flush=True)


class PageViews:
    """GET / every PAGE_INTERVAL_S from a thread of its own, latencies in ms."""

    def __init__(self, port):
        # One load device's messages: the page's counts then cost the same in
        # both runs, whatever number of old messages the table still holds.
        self.url = f"http://127.0.0.1:{port}/?imei={IMEI_BASE}"
        self.latencies, self.errors = [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(PAGE_INTERVAL_S):
            started = time.monotonic()
            try:
                with urllib.request.urlopen(self.url, timeout=30) as r:
                    r.read()
                self.latencies.append((time.monotonic() - started) * 1000)
            except OSError as e:
                self.errors.append(repr(e))

    def close(self):
        self.stop.set()
        self.thread.join(60)

    def p99(self):
        v = sorted(self.latencies)
        return v[min(len(v) - 1, int(0.99 * (len(v) - 1) + 0.5))] if v else 0.0


class Run:
    """One serve on a fresh copy of the template, pruning or not, and what its load did."""

    def __init__(self, label, binary, template, base, retention):
        self.label, self.retention = label, retention
        self.work = tempfile.mkdtemp(prefix=f"bench_prune_{label}.", dir=base)
        self.db = os.path.join(self.work, "rovelog.db")
        shutil.copyfile(template, self.db)
        self.port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": self.port,
               "database": "rovelog.db", "certs": {"dir": "certs"},
               "dongle": {"username": USER, "password": PASSWORD},
               "web": {"enabled": True, "port": self.web_port, "listen": "127.0.0.1"}}
        if retention:
            cfg["retention"] = {"days": RETENTION_DAYS}
        with open(os.path.join(self.work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.log_path = os.path.join(self.work, "serve.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary, "serve", "-config", "config.json"], cwd=self.work,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        self.started = time.monotonic()
        bs.wait_port(self.port, self.proc)
        self.pages = PageViews(self.web_port)
        self.segments, self.acked, self.imei = [], 0, IMEI_BASE
        self.pass_line, self.pass_seconds = None, None

    def pass_done(self):
        """The pass's log line (fields as a dict) once it is there."""
        if self.pass_line is None:
            with open(self.log_path, "rb") as f:
                for line in f.read().decode("utf-8", "replace").splitlines():
                    if "msg=\"alte Nachrichten gelöscht\"" in line:
                        self.pass_line = dict(re.findall(r"(\w+)=(\S+)", line))
                        self.pass_seconds = time.monotonic() - self.started
        return self.pass_line

    def segment(self, build, per_publisher, timeout):
        f = bs.run_loadgen(build, self.port,
                           ["--qos", "1", "--window", "1", "--publishers", str(PUBLISHERS),
                            "--messages", str(per_publisher), "--username", USER, "--password", PASSWORD,
                            "--imei-base", str(self.imei), "--duration", str(timeout)], timeout=timeout + 30)
        self.imei += PUBLISHERS
        self.acked += f["acked"]
        self.segments.append(f)
        return f

    def rate(self):
        """Stored messages per second over all segments."""
        seconds = sum(f["seconds"] for f in self.segments)
        return sum(f["acked"] for f in self.segments) / seconds if seconds else 0.0

    def close(self):
        self.pages.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def check_store(self):
        """(stored new messages, distinct ones, old ones left, orphaned records, orphaned IO values)."""
        db = sqlite3.connect(self.db)
        try:
            new = db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages "
                             "WHERE imei >= ?", (str(IMEI_BASE),)).fetchone()
            old = db.execute("SELECT count(*) FROM raw_messages WHERE imei < ?", (str(IMEI_BASE),)).fetchone()[0]
            orphans = db.execute(
                "SELECT (SELECT count(*) FROM records WHERE raw_id NOT IN (SELECT id FROM raw_messages)), "
                "(SELECT count(*) FROM record_io WHERE record_id NOT IN (SELECT id FROM records))").fetchone()
            return (*new, old, *orphans)
        finally:
            db.close()

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--messages", type=int, default=1_000_000, help="old messages to delete")
    parser.add_argument("--segment", type=int, default=20000, help="messages per load segment (all publishers)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--max-seconds", type=float, default=3600, help="upper bound for one pruning run")
    parser.add_argument("--keep-template", action="store_true", help="leave the template database for the next run")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    bs.raise_open_files()
    base = os.environ.get("ROVELOG_BENCH_DIR") or build
    template = os.path.join(base, f"bench_prune_template_{args.messages}.db")
    make_template(binary, template, args.messages)
    per_publisher = max(1, args.segment // PUBLISHERS)

    results, problems = [], []
    try:
        for rnd in range(args.rounds):
            order = (True, False) if rnd % 2 == 0 else (False, True)
            pruned = reference = None
            segments = None
            for retention in order:
                label = "pruning" if retention else "reference"
                run = Run(label, binary, template, base, retention)
                try:
                    if retention:
                        while True:
                            run.segment(build, per_publisher, timeout=600)
                            if run.pass_done() or time.monotonic() - run.started > args.max_seconds:
                                break
                        if not run.pass_done():
                            problems.append(f"round {rnd + 1}: the pass did not end within {args.max_seconds:g} s")
                        if segments is not None:  # the reference ran first: as many segments as it ran
                            while len(run.segments) < segments:
                                run.segment(build, per_publisher, timeout=600)
                        segments = len(run.segments)
                    else:
                        target = segments or None
                        while target is None or len(run.segments) < target:
                            run.segment(build, per_publisher, timeout=600)
                            if target is None and time.monotonic() - run.started > 60:
                                break  # ran first: the pruning run then matches its length
                        segments = segments or len(run.segments)
                finally:
                    run.close()
                stored, distinct, old, orphan_records, orphan_io = run.check_store()
                run.stored = (stored, distinct)
                if stored != run.acked or distinct != stored:
                    problems.append(f"round {rnd + 1} {label}: acknowledged {run.acked}, stored {stored} "
                                    f"({distinct} distinct)")
                if not all(f["complete"] for f in run.segments):
                    problems.append(f"round {rnd + 1} {label}: incomplete load segment")
                if retention and (old or orphan_records or orphan_io):
                    problems.append(f"round {rnd + 1}: left behind {old} old messages, {orphan_records} records, "
                                    f"{orphan_io} IO values")
                if run.pages.errors:
                    problems.append(f"round {rnd + 1} {label}: {len(run.pages.errors)} failed page views, "
                                    f"first {run.pages.errors[0]}")
                if problems:
                    print(f"kept for a look: {run.work}", file=sys.stderr, flush=True)
                else:
                    run.remove()
                if retention:
                    pruned = run
                else:
                    reference = run
            results.append((pruned, reference))
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)
    finally:
        if not args.keep_template:
            try:
                os.remove(template)
            except OSError:
                pass

    print(f"rovelog serve pruning {args.messages} old messages (retention.days {RETENTION_DAYS}) while {PUBLISHERS} "
          f"publishers ingest (plain, login, QoS 1, window 1), against the same run without retention")
    print(f"{'round':>5} {'segments':>8} {'pass s':>7} {'deleted/s':>9} {'batch p99 ms':>12} {'longest batch ms':>16} "
          f"{'msg/s pruning':>13} {'msg/s reference':>15} {'ratio':>6} {'page p99 ms':>11} {'(reference)':>11}")
    ratios, page99s, longest, batch99s = [], [], [], []
    for i, (p, r) in enumerate(results):
        ratio = p.rate() / r.rate() if r.rate() else 0.0
        ratios.append(ratio)
        page99s.append(p.pages.p99())
        line = p.pass_line or {}
        deleted = int(line.get("nachrichten", 0))
        hold = float(line.get("laengsteSperreMs", 0))
        longest.append(hold)
        batch99 = float(line.get("sperreP99Ms", 0))
        batch99s.append(batch99)
        pass_s = p.pass_seconds or 0.0
        print(f"{i + 1:>5} {len(p.segments):>8} {pass_s:>7.0f} {deleted / pass_s if pass_s else 0:>9.0f} "
              f"{batch99:>12.0f} {hold:>16.0f} {p.rate():>13.0f} {r.rate():>15.0f} {ratio:>6.3f} {p.pages.p99():>11.1f} "
              f"{r.pages.p99():>11.1f}")
        if deleted != args.messages:
            problems.append(f"round {i + 1}: the pass deleted {deleted} of {args.messages}")
    ratio, page99, hold = bs.median(ratios), bs.median(page99s), max(longest) if longest else 0.0
    batch99 = max(batch99s) if batch99s else 0.0
    bs.summary_row("serve ingest while pruning (disk)", f"{PUBLISHERS} publishers, msg/s vs no pruning",
                   f"{bs.median([p.rate() for p, _ in results]):.0f}",
                   f"{bs.median([r.rate() for _, r in results]):.0f}", f"{ratio:.3f}", f">= {TARGET_RATIO}",
                   ratio >= TARGET_RATIO)
    bs.summary_row("serve ingest while pruning (disk)", "page view p99 ms", f"{page99:.1f}",
                   goal=f"< {TARGET_PAGE_P99_MS:g}", holds=page99 < TARGET_PAGE_P99_MS)
    bs.summary_row("serve ingest while pruning (disk)", "prune batch p99 ms", f"{batch99:.0f}",
                   goal=f"<= {TARGET_BATCH_MS:g}", holds=batch99 <= TARGET_BATCH_MS)
    bs.summary_row("serve ingest while pruning (disk)", "longest prune batch ms", f"{hold:.0f}", goal="about 20")
    every = not any("acknowledged" in p for p in problems)
    bs.summary_row("serve ingest while pruning (disk)", "acknowledged = stored once", "yes" if every else "no",
                   goal="yes", holds=every)
    print(f"ratio {ratio:.3f} (target >= {TARGET_RATIO}): {'holds' if ratio >= TARGET_RATIO else 'misses'}; "
          f"page view p99 {page99:.1f} ms (target < {TARGET_PAGE_P99_MS:g}): "
          f"{'holds' if page99 < TARGET_PAGE_P99_MS else 'misses'}; batch p99 {batch99:.0f} ms "
          f"(target <= {TARGET_BATCH_MS:g}): {'holds' if batch99 <= TARGET_BATCH_MS else 'misses'}; "
          f"longest batch {hold:.0f} ms; "
          f"every acknowledged message stored once: {'holds' if every else 'MISMATCH'}")
    for p in problems:
        print(f"problem: {p}")
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
