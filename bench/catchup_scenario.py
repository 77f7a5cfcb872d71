#!/usr/bin/env python3
"""Catch-up after an outage: store.groupCommit off and on, side by side.

Every tracker of a fleet (1,000 and 200, plain listener, login on) connects
at once and sends its buffer: 20 messages of 10 records each at QoS 1,
window 1 (the next message once the PUBACK of the one before came), as fast
as they are acknowledged; an extra idle client pings every 10 ms meanwhile.
Measured per run: records stored per second, the seconds from the first
message until every acknowledged message is stored (a PUBACK follows the
commit of its message, so that is the time of the last PUBACK; the database
is counted afterwards and must hold every acknowledged message exactly once,
with its 10 records), and the idle client's ping p99. Also 10 publishers at
window 1 with one record per message, as trackers send when they report
live: group commit must not slow that down.

Each round runs every case with groupCommit false and true back to back, the
order alternating from round to round, and the storages in turn (disk, then
tmpfs, alternating too); every run on a fresh database. The figures are the
medians over the rounds, the ratios those of the medians.

The disk is a directory under the build folder (ROVELOG_BENCH_DIR chooses
another; not /tmp where that is a tmpfs); tmpfs is /dev/shm, skipped where it
is missing.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

import broker_support as bs

USER, PASSWORD = "bench", "bench-secret"
TMPFS = "/dev/shm"
PING_INTERVAL_MS = 10
FLEETS = (1000, 200)
MESSAGES_PER_TRACKER = 20
RECORDS_PER_MESSAGE = 10
LIVE_PUBLISHERS = 10
LIVE_MESSAGES_PER_PUBLISHER = 1000
# Targets: records per second with the setting against without it.
TARGET_DISK = 5.0
TARGET_TMPFS = 1.5
TARGET_PING_P99_MS = 20.0
TARGET_LIVE_RATIO = 0.97  # 10 publishers: not more than 3 % slower


def filesystem_of(path):
    r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path], capture_output=True, text=True)
    return (r.stdout.split() or ["?"])[0]


def group_figures(web_port):
    """From serve's /metrics: the batches it committed, their mean time and
    the histogram bound that 99 % of them and all of them stayed within."""
    with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/metrics", timeout=30) as r:
        text = r.read().decode()
    buckets, count, total = [], 0, 0.0
    for line in text.splitlines():
        if 'operation="group"' not in line or line.startswith("#"):
            continue
        name, value = line.rsplit(" ", 1)
        if name.startswith("rovelog_store_call_duration_seconds_bucket"):
            le = name.split('le="', 1)[1].split('"', 1)[0]
            buckets.append((float("inf") if le == "+Inf" else float(le), int(float(value))))
        elif name.startswith("rovelog_store_call_duration_seconds_count"):
            count = int(float(value))
        elif name.startswith("rovelog_store_call_duration_seconds_sum"):
            total = float(value)
    buckets.sort()
    within = lambda share: next((le for le, n in buckets if n >= share * count), float("inf"))  # noqa: E731
    return {"groups": count, "group_mean_ms": 1000 * total / count if count else 0.0,
            "group_p99_le_ms": 1000 * within(0.99) if count else 0.0,
            "group_max_le_ms": 1000 * within(1.0) if count else 0.0}


def run_case(binary, build, base, group, publishers, messages, records, duration):
    """One serve on a fresh database in `base`, one load run of `messages` per publisher; its figures."""
    work = tempfile.mkdtemp(prefix="bench_catchup.", dir=base)
    try:
        port, web_port = bs.free_port(), bs.free_port()
        # The viewer only for its /metrics (the batches' times), read after the load.
        cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
               "database": "rovelog.db", "certs": {"dir": "certs"},
               "dongle": {"username": USER, "password": PASSWORD},
               "web": {"enabled": True, "port": web_port, "listen": "127.0.0.1"},
               "store": {"groupCommit": group}}
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        serve = bs.start_serve(binary, work, port)
        try:
            out = bs.run_loadgen(build, port, [
                "--publishers", str(publishers), "--messages", str(messages), "--records", str(records),
                "--qos", "1", "--window", "1", "--username", USER, "--password", PASSWORD,
                "--ping-interval-ms", str(PING_INTERVAL_MS), "--duration", str(duration),
                "--connect-concurrency", "1000"], timeout=duration + 120)
            groups = group_figures(web_port)
        finally:
            serve.close()
        db = sqlite3.connect(os.path.join(work, "rovelog.db"))
        try:
            raws, distinct = db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
            stored_records = db.execute("SELECT count(*) FROM records").fetchone()[0]
        finally:
            db.close()
        acked = out["acked"]
        return {"complete": bool(out["complete"]), "acked": acked, "raws": raws, "distinct": distinct,
                "records": stored_records, "expected_records": acked * records,
                "seconds": out["seconds"], "records_per_s": acked * records / out["seconds"],
                "ping_p99_ms": out["ping_p99_ms"], "pings": out["pings"], **groups}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--storage", choices=("both", "disk", "tmpfs"), default="both")
    parser.add_argument("--fleets", default=",".join(map(str, FLEETS)))
    parser.add_argument("--messages", type=int, default=MESSAGES_PER_TRACKER, help="messages per tracker")
    parser.add_argument("--live-messages", type=int, default=LIVE_MESSAGES_PER_PUBLISHER,
                        help=f"messages per publisher of the {LIVE_PUBLISHERS} publishers")
    parser.add_argument("--duration", type=float, default=600)
    args = parser.parse_args()

    args.build = os.path.abspath(args.build)
    binary = os.path.join(args.build, "rovelog")
    bs.raise_open_files()
    fleets = [int(f) for f in args.fleets.split(",") if f]
    disk_base = os.environ.get("ROVELOG_BENCH_DIR") or os.path.join(os.path.abspath(args.build), "bench-data")
    os.makedirs(disk_base, exist_ok=True)
    storages = []
    if args.storage in ("both", "disk"):
        storages.append(("disk", disk_base))
    if args.storage in ("both", "tmpfs") and os.path.isdir(TMPFS):
        storages.append(("tmpfs", TMPFS))
    for name, base in storages:
        print(f"{name}: {base} ({filesystem_of(base)})")

    # (label, publishers, messages per publisher, records per message)
    cases = [(f"{n} trackers x {args.messages} msgs x {RECORDS_PER_MESSAGE} records", n,
              args.messages, RECORDS_PER_MESSAGE) for n in fleets]
    cases.append((f"{LIVE_PUBLISHERS} publishers x {args.live_messages} msgs x 1 record",
                  LIVE_PUBLISHERS, args.live_messages, 1))
    runs = {}  # (storage, case label, group) -> list of figures
    problems = []
    for r in range(args.rounds):
        order = storages if r % 2 == 0 else list(reversed(storages))
        for storage, base in order:
            for index, (label, publishers, messages, records) in enumerate(cases):
                modes = (False, True) if (r + index) % 2 == 0 else (True, False)
                for group in modes:
                    fig = run_case(binary, args.build, base, group, publishers, messages, records, args.duration)
                    runs.setdefault((storage, label, group), []).append(fig)
                    print(f"round {r + 1} {storage:5} {label:40} groupCommit={str(group).lower():5} "
                          f"{fig['records_per_s']:9.0f} records/s {fig['seconds']:7.2f} s "
                          f"ping p99 {fig['ping_p99_ms']:6.2f} ms  acked {fig['acked']} stored {fig['raws']}"
                          f"/{fig['distinct']} records {fig['records']}/{fig['expected_records']}"
                          + (f"  groups {fig['groups']} ({fig['acked'] / max(1, fig['groups']):.1f} msgs each, "
                             f"mean {fig['group_mean_ms']:.1f} ms, p99 <= {fig['group_p99_le_ms']:g} ms, "
                             f"all <= {fig['group_max_le_ms']:g} ms)" if group else ""), flush=True)
                    if not fig["complete"]:
                        problems.append(f"{storage} {label} groupCommit={group}: the load did not complete")
                    if not (fig["raws"] == fig["distinct"] == fig["acked"]
                            and fig["records"] == fig["expected_records"]):
                        problems.append(f"{storage} {label} groupCommit={group}: acknowledged is not stored once")

    print()
    print(f"medians over {args.rounds} rounds")
    print(f"{'storage':7} {'case':40} {'off rec/s':>10} {'on rec/s':>10} {'ratio':>6} {'off s':>7} {'on s':>7} "
          f"{'ping p99 off/on ms':>19}  target")
    for storage, _ in storages:
        for label, publishers, _, _ in cases:
            off, on = runs[(storage, label, False)], runs[(storage, label, True)]
            m = lambda figs, key: bs.median([f[key] for f in figs])  # noqa: E731
            ratio = m(on, "records_per_s") / m(off, "records_per_s")
            ping_on, ping_off = m(on, "ping_p99_ms"), m(off, "ping_p99_ms")
            if publishers == LIVE_PUBLISHERS:
                goal, holds = f">= {TARGET_LIVE_RATIO}", ratio >= TARGET_LIVE_RATIO
            else:
                want = TARGET_DISK if storage == "disk" else TARGET_TMPFS
                goal, holds = f">= {want:g}", ratio >= want
            ping_holds = ping_on < TARGET_PING_P99_MS
            print(f"{storage:7} {label:40} {m(off, 'records_per_s'):10.0f} {m(on, 'records_per_s'):10.0f} "
                  f"{ratio:6.2f} {m(off, 'seconds'):7.2f} {m(on, 'seconds'):7.2f} {ping_off:9.2f}/{ping_on:<9.2f}"
                  f"  ratio {goal}: {'met' if holds else 'MISSED'}; ping p99 < {TARGET_PING_P99_MS:g}: "
                  f"{'met' if ping_holds else 'MISSED'}")
            bs.summary_row(f"group commit ({storage})", f"{label}: records/s on vs off",
                           f"{m(on, 'records_per_s'):.0f}", f"{m(off, 'records_per_s'):.0f}", f"{ratio:.2f}",
                           goal, holds)
            bs.summary_row(f"group commit ({storage})", f"{label}: idle client's ping p99 ms (on)",
                           f"{ping_on:.2f}", f"{ping_off:.2f}", "-", f"< {TARGET_PING_P99_MS:g}", ping_holds)
    print()
    print("batches (groupCommit true): how long one held the store, medians over the rounds")
    for storage, _ in storages:
        for label, _, _, _ in cases:
            on = runs[(storage, label, True)]
            m = lambda key: bs.median([f[key] for f in on])  # noqa: E731
            print(f"{storage:7} {label:40} mean {m('group_mean_ms'):6.2f} ms  p99 <= {m('group_p99_le_ms'):g} ms  "
                  f"all <= {max(f['group_max_le_ms'] for f in on):g} ms  "
                  f"{bs.median([f['acked'] / max(1, f['groups']) for f in on]):.1f} msgs per batch")
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
