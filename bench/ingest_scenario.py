#!/usr/bin/env python3
"""`rovelog serve` ingest against the store ceiling, on disk and on tmpfs, and ping latency meanwhile.

Each round runs, for each storage in turn (disk, then tmpfs, the order
alternating from round to round) and for 10 and then 100 publishers: the
store's per-publish SQL in a tight loop (store_bench's raw sqlite3 loop, in the
same directory, writing what the load writes: as many IO values, as large a
payload, one device per publisher, into a database as large as serve's), then
--runs times the load generator against a running `rovelog serve` on that
storage (plain listener, login on, QoS 1, window 1, an extra idle client
pinging every 10 ms throughout) followed by the loop once more. Each serve
run is compared with the mean of the two loop runs around it: the shared
machine's pace drifts by tens of percent within minutes, and a ceiling taken
before all serve runs of a round drifted away from the later ones. The ratio
is the median of those per-run ratios. Each row lists them, each with how far
its two loop runs lie apart: where they differ much, the machine's pace changed
during the run, and so does that run's ratio.

Many short runs rather than a few long ones: on a virtual machine whose two
cores are shared with other guests, one core at times runs this workload up to
30 % slower than the other, for seconds to minutes (the loop pinned to each
core in turn showed 6,100 against 8,700 publishes/s, and minutes later both at
8,400). Whichever core the loop or serve's storing thread happens to get then
decides a run's ratio, in either direction. A median over twenty short runs
depends less on single placements than one over five long runs, which moved
by about a tenth from one `make bench` to the next; while one core stays slow
for many minutes, it moves too, and the quartiles show it.

The disk is a directory under the build folder (ROVELOG_BENCH_DIR chooses
another); tmpfs is /dev/shm, skipped where it is missing. On disk the commits
wait for the flush, on tmpfs they do not: there the CPU that serve spends
beside the SQL shows. Every acknowledged message must be in the database
exactly once.

--baseline BUILD measures the rovelog of another build in the same rounds,
beside this one's (between the same two loop runs), for before/after figures
on a noisy machine.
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
PUBLISHERS = (10, 100)
TMPFS = "/dev/shm"
# The IO values of the load generator's record (trackerRecord in loadgen.cpp):
# the ceiling's loop writes as many, so that both sides run the same SQL.
LOADGEN_IO_VALUES = 17


def loadgen_record_bytes(seq=1500, imei=350000000000000):
    """The size of a mid-run record of the load generator (trackerRecord in loadgen.cpp)."""
    ts = 1_700_000_000_000 + seq * 1000
    return len('{"state":{"reported":{"ts":%d,"pr":0,"latlng":"52.520008,13.404954","alt":"34",'
               '"ang":"%d","sat":"11","sp":"%d","evt":"0","239":1,"240":1,"80":2,"21":4,'
               '"200":0,"69":1,"181":9,"182":6,"66":12843,"24":%d,"205":20931,"206":1107,'
               '"67":4021,"68":0,"16":%d,"dev":%d,"seq":%d}}}'
               % (ts, seq % 360, seq % 120, seq % 120, 1200000 + seq, imei, seq))


def quartiles(values):
    """The first and third quartile (medians of the lower and upper half), or zeros for no values."""
    values = sorted(values)
    if not values:
        return 0.0, 0.0
    half = len(values) // 2
    return bs.median(values[:max(1, half)]), bs.median(values[len(values) - max(1, half):])


def store_ceiling(build, work, publishers, publishes, database=None, fill_to=0, imei_base=None):
    """Publishes per second of the raw sqlite3 loop alone (store_bench, same directory), writing what the
    load writes (its record's IO values, its payload's size, as many devices as publishers) as many
    times as the serve run is given, timed as a whole as the load generator times its run. With
    `database` the loop writes into that database and leaves it for the next call (otherwise into
    a new one), first filled up to `fill_to` publishes untimed; `imei_base` is its first device."""
    binary = os.path.join(build, "bench", "store_bench")
    env = dict(os.environ, ROVELOG_BENCH_DIR=work, ROVELOG_BENCH_ONLY="ceiling",
               ROVELOG_BENCH_CEILING_PUBLISHES=str(publishes), ROVELOG_BENCH_IO_VALUES=str(LOADGEN_IO_VALUES),
               ROVELOG_BENCH_PAYLOAD_BYTES=str(loadgen_record_bytes()), ROVELOG_BENCH_IMEIS=str(publishers))
    if database:
        env["ROVELOG_BENCH_CEILING_DB"] = database
        env["ROVELOG_BENCH_CEILING_FILL_TO"] = str(fill_to)
    if imei_base is not None:
        env["ROVELOG_BENCH_IMEI_BASE"] = str(imei_base)
    r = subprocess.run([binary, "--benchmark_filter=^$"], capture_output=True, text=True, env=env, timeout=600)
    m = re.search(r"raw sqlite3 loop\s+([0-9.]+)", r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError(f"store_bench printed no ceiling: {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1))


def start_serve(binary, work):
    port = bs.free_port()
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
           "database": "rovelog.db", "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}}
    with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    return bs.start_serve(binary, work, port)


class Subject:
    """One rovelog binary serving from its own directory on one storage."""

    def __init__(self, label, binary, storage, base):
        self.label, self.binary, self.storage = label, binary, storage
        self.work = tempfile.mkdtemp(prefix=f"bench_ingest_{storage}.", dir=base)
        self.serve = None
        self.runs = {p: [] for p in PUBLISHERS}
        self.ratios = {p: [] for p in PUBLISHERS}  # each run against the loop runs around it
        self.drifts = {p: [] for p in PUBLISHERS}  # how far those two loop runs lie apart
        self.acked = 0

    def __enter__(self):
        self.serve = start_serve(self.binary, self.work)
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.serve:
            self.serve.close()
            self.serve = None

    def stored(self):
        """Rows and distinct messages in its database, once serve has ended."""
        db = sqlite3.connect(os.path.join(self.work, "rovelog.db"))
        try:
            return db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
        finally:
            db.close()

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--baseline", help="another build whose rovelog runs in the same rounds, for comparison")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=4, help="serve runs per round, storage and publisher count, "
                        "each followed by a loop run")
    # A run on tmpfs lasts about half a second: a stall of the shared machine
    # spoils that run, and the median over all runs leaves it out.
    parser.add_argument("--messages", type=int, default=5000, help="messages per run, spread over the publishers")
    parser.add_argument("--duration", type=float, default=120)
    parser.add_argument("--no-ceiling", action="store_true", help="skip the store ceiling (a build without benchmarks)")
    parser.add_argument("--storage", choices=("both", "disk", "tmpfs"), default="both")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bs.raise_open_files()

    # The disk is where the build lives unless told otherwise: the system's
    # temporary directory may itself be a tmpfs.
    disk_base = os.environ.get("ROVELOG_BENCH_DIR") or build
    bases = {"disk": disk_base, "tmpfs": TMPFS}
    storages = [s for s in ("disk", "tmpfs") if args.storage in ("both", s)]
    if "tmpfs" in storages and not os.path.isdir(TMPFS):
        print(f"{TMPFS} is missing: tmpfs not measured")
        storages.remove("tmpfs")
    binaries = [("rovelog", os.path.join(build, "rovelog"))]
    if args.baseline:
        binaries.append(("baseline", os.path.join(os.path.abspath(args.baseline), "rovelog")))

    subjects = [Subject(label, binary, storage, bases[storage]) for storage in storages for label, binary in binaries]
    ceilings = {(s, p): [] for s in storages for p in PUBLISHERS}
    imei_base, problems = 350000000000000, []
    # The loop writes into a database as large as serve's: a write costs more as the indexes deepen
    # and the file grows, and serve's database grows by every run of both publisher counts. One
    # database per storage and publisher count, kept from run to run and filled up (untimed) to what
    # serve's holds before each loop run of a block; within a block both then grow by one run each.
    loop_dir = {st: tempfile.mkdtemp(prefix=f"bench_ingest_loop_{st}.", dir=bases[st]) for st in storages}

    def ceiling(storage, publishers, publishes):
        nonlocal imei_base
        served = max(s.acked for s in subjects if s.storage == storage)
        rate = store_ceiling(build, bases[storage], publishers, publishes,
                             database=os.path.join(loop_dir[storage], f"loop{publishers}.db"), fill_to=served,
                             imei_base=imei_base)
        imei_base += 1000  # new devices for every run, as serve's runs get
        return rate

    try:
        for s in subjects:
            s.__enter__()
        for rnd in range(args.rounds):
            order = storages if rnd % 2 == 0 else storages[::-1]
            for storage in order:
                here = [s for s in subjects if s.storage == storage]
                if rnd % 2:
                    here.reverse()
                for publishers in PUBLISHERS:
                    per_publisher = max(1, args.messages // publishers)
                    publishes = per_publisher * publishers
                    before = None if args.no_ceiling else ceiling(storage, publishers, publishes)
                    if before is not None:
                        ceilings[storage, publishers].append(before)
                    for run in range(args.runs):
                        ran = []
                        # Which binary goes first alternates from run to run too.
                        for s in (here if run % 2 == 0 else here[::-1]):
                            f = bs.run_loadgen(build, s.serve.port,
                                               ["--qos", "1", "--window", "1", "--publishers", str(publishers),
                                                "--messages", str(per_publisher),
                                                "--username", USER, "--password", PASSWORD,
                                                "--ping-interval-ms", str(PING_INTERVAL_MS),
                                                "--imei-base", str(imei_base),
                                                "--duration", str(args.duration)], timeout=args.duration + 30)
                            imei_base += 1000
                            s.acked += f["acked"]
                            if not f["complete"]:
                                problems.append(f"{s.label} {storage} {publishers} publishers: incomplete run {f}")
                            s.runs[publishers].append(f)
                            ran.append((s, f))
                        if args.no_ceiling:
                            continue
                        after = ceiling(storage, publishers, publishes)
                        ceilings[storage, publishers].append(after)
                        mean = (before + after) / 2
                        for s, f in ran:
                            s.ratios[publishers].append(f["msgs_per_s"] / mean)
                            s.drifts[publishers].append(abs(before - after) / mean)
                        before = after
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)
        for s in subjects:
            s.close()
        counts = {id(s): s.stored() for s in subjects}
    finally:
        for s in subjects:
            s.close()
            s.remove()
        for d in loop_dir.values():
            shutil.rmtree(d, ignore_errors=True)

    print(f"rovelog serve ingest (plain, login, QoS 1, window 1): medians of {args.rounds} interleaved rounds "
          f"of {args.runs} runs each; ratio: median of each run against the mean of the loop runs before and after it")
    print(f"{'binary':>8} {'storage':>7} {'publishers':>10} {'stored msg/s':>13} {'ceiling':>8} {'ratio':>6} "
          f"{'quartiles':>10} {'puback p50/p99 ms':>18} {'ping p50/p99 ms':>16}  "
          f"target (ratio >= {TARGET_RATIO}, ping p99 < {TARGET_PING_P99_MS:g} ms)  "
          "ratio of each run (how far its two loop runs lie apart)")
    once_all = True
    for s in subjects:
        for publishers, fs in s.runs.items():
            ceiling = bs.median(ceilings[s.storage, publishers]) if ceilings[s.storage, publishers] else 0
            rate = bs.median([f["msgs_per_s"] for f in fs])
            ratio = bs.median(s.ratios[publishers]) if s.ratios[publishers] else 0
            lat = f"{bs.median([f['p50_ms'] for f in fs]):.2f}/{bs.median([f['p99_ms'] for f in fs]):.2f}"
            ping99 = bs.median([f["ping_p99_ms"] for f in fs])
            ping = f"{bs.median([f['ping_p50_ms'] for f in fs]):.2f}/{ping99:.2f}"
            verdict = ("holds" if ratio >= TARGET_RATIO else "misses") + " / " + \
                      ("holds" if ping99 < TARGET_PING_P99_MS else "misses")
            # Where the middle half of the runs' ratios lies: how much the machine moved them.
            q1, q3 = quartiles(s.ratios[publishers])
            print(f"{s.label:>8} {s.storage:>7} {publishers:>10} {rate:>13.0f} {ceiling:>8.0f} {ratio:>6.3f} "
                  f"{f'{q1:.2f}-{q3:.2f}':>10} {lat:>18} {ping:>16}  {verdict:<38}  "
                  + " ".join(f"{r:.2f} ({d:.0%})" for r, d in zip(s.ratios[publishers], s.drifts[publishers])))
            if s.label != "rovelog":
                continue
            bs.summary_row(f"serve ingest vs store ceiling ({s.storage})", f"{publishers} publishers, stored msg/s",
                           f"{rate:.0f}", f"{ceiling:.0f}", f"{ratio:.3f}", f">= {TARGET_RATIO}",
                           ratio >= TARGET_RATIO)
            bs.summary_row(f"serve ingest ({s.storage})", f"{publishers} publishers, idle client's ping p99 ms",
                           f"{ping99:.2f}", goal=f"< {TARGET_PING_P99_MS:g}", holds=ping99 < TARGET_PING_P99_MS)
        stored, distinct = counts[id(s)]
        once = stored == s.acked and distinct == stored
        once_all = once_all and once
        print(f"{s.label} {s.storage}: acknowledged {s.acked}, stored {stored} rows, {distinct} distinct: "
              f"{'each exactly once' if once else 'MISMATCH'}")
        if s.label == "rovelog":
            bs.summary_row(f"serve ingest ({s.storage})", "acknowledged = stored once", f"{s.acked} / {stored}",
                           goal="equal", holds=once)
    if not args.no_ceiling:
        print(f"ceiling: store_bench's raw sqlite3 loop writing the load's records ({LOADGEN_IO_VALUES} IO values, "
              f"{loadgen_record_bytes()}-byte payload, one device per publisher), publishes/s, median per storage "
              "and publishers: " + ", ".join(f"{st}/{p} {bs.median(ceilings[st, p]):.0f}"
                                              for st in storages for p in PUBLISHERS))
    for p in problems:
        print(f"problem: {p}")
    return 0 if once_all and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
