#!/usr/bin/env python3
"""`rovelog serve` ingest with 1,000 zones against the same serve without zones, side by side.

Two services of the same binary, each on a database of its own on the same
storage, alike in everything but `events.geofences`: one without zones, one
with a file of 1,000 star-shaped polygons of 100 vertices each (150 m to
1.5 km across, over the city around the load generator's position, a few of
them around that position, so that every record is inside zones and near
many). Both take the event rules on every record (overspeed, low voltage as
well); only the zones differ. The load generator runs against each in turn,
the order alternating from run to run, each run with new devices (whose
state the rules read from the store at their first record, on both sides).
The ratio is the median over the runs of (stored msg/s with zones) / (without):
the shared machine's pace drifts within minutes, and two runs next to each
other drift least apart. The target: the zones cost at most 5 %.

On tmpfs the commits do not wait for the disk, so the CPU that the rules
take beside the SQL shows most; on disk the flush of each commit hides it.
Every acknowledged message must be in the database exactly once: that and
complete runs make the exit status; the target is a verdict of the table.
"""

import argparse
import json
import math
import os
import random
import shutil
import sqlite3
import sys
import tempfile

import broker_support as bs

TARGET_RATIO = 0.95
USER, PASSWORD = "bench", "bench-secret"
PUBLISHERS = (10, 100)
TMPFS = "/dev/shm"
ZONES = 1000
VERTICES = 100
# The load generator's position (trackerRecord in loadgen.cpp) and the city around it.
POSITION = (52.520008, 13.404954)
SOUTH, NORTH, WEST, EAST = 52.35, 52.65, 13.10, 13.70
AROUND_POSITION = 3
EVENT_SETTINGS = {"overspeedKmh": 90, "overspeedSeconds": 10, "lowVoltage": 11}


def zone_file(path):
    """1,000 star-shaped polygons; the first few around the load's position."""
    rng = random.Random(1)
    features = []
    for z in range(ZONES):
        if z < AROUND_POSITION:
            lat, lon, size = POSITION[0], POSITION[1], 0.003 * (z + 1)
        else:
            lat, lon, size = rng.uniform(SOUTH, NORTH), rng.uniform(WEST, EAST), rng.uniform(0.001, 0.01)
        ring = []
        for v in range(VERTICES - 1):
            angle = 2 * math.pi * v / (VERTICES - 1)
            k = size * rng.uniform(0.6, 1.0) if z >= AROUND_POSITION else size
            ring.append([round(lon + k * math.cos(angle) * 1.6, 7), round(lat + k * math.sin(angle), 7)])
        ring.append(ring[0])
        features.append({"type": "Feature", "properties": {"name": f"Zone {z}"},
                         "geometry": {"type": "Polygon", "coordinates": [ring]}})
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)


class Subject:
    """One serve on its own database, with or without the zones."""

    def __init__(self, label, binary, base, zones):
        self.label, self.binary, self.zones = label, binary, zones
        self.work = tempfile.mkdtemp(prefix=f"bench_zones_{label}.", dir=base)
        self.serve = None
        self.rates = {p: [] for p in PUBLISHERS}
        self.acked = 0

    def start(self):
        port = bs.free_port()
        events = dict(EVENT_SETTINGS)
        if self.zones:
            zone_file(os.path.join(self.work, "zonen.geojson"))
            events["geofences"] = "zonen.geojson"
        cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
               "database": "rovelog.db", "certs": {"dir": "certs"},
               "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}, "events": events}
        with open(os.path.join(self.work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.serve = bs.start_serve(self.binary, self.work, port)

    def close(self):
        if self.serve:
            self.serve.close()
            self.serve = None

    def stored(self):
        db = sqlite3.connect(os.path.join(self.work, "rovelog.db"))
        try:
            return db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
        finally:
            db.close()

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def quartiles(values):
    values = sorted(values)
    if not values:
        return 0.0, 0.0
    half = max(1, len(values) // 2)
    return bs.median(values[:half]), bs.median(values[len(values) - half:])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=12, help="runs per storage and publisher count, each side")
    parser.add_argument("--messages", type=int, default=5000, help="messages per run, spread over the publishers")
    parser.add_argument("--duration", type=float, default=120)
    parser.add_argument("--storage", choices=("both", "disk", "tmpfs"), default="both")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    bs.raise_open_files()
    bases = {"disk": os.environ.get("ROVELOG_BENCH_DIR") or build, "tmpfs": TMPFS}
    storages = [s for s in ("tmpfs", "disk") if args.storage in ("both", s)]
    if "tmpfs" in storages and not os.path.isdir(TMPFS):
        print(f"{TMPFS} is missing: tmpfs not measured")
        storages.remove("tmpfs")

    print(f"rovelog serve ingest (plain, login, QoS 1, window 1) with {ZONES} zones of {VERTICES} vertices against "
          f"none, {args.runs} runs each side, alternating; ratio: median of each run with zones against the run "
          "without next to it")
    print(f"{'storage':>7} {'publishers':>10} {'without msg/s':>14} {'with msg/s':>11} {'ratio':>6} "
          f"{'quartiles':>10}  target (ratio >= {TARGET_RATIO})")
    ok = True
    imei_base = 360000000000000
    for storage in storages:
        subjects = [Subject("ohne", binary, bases[storage], False), Subject("mit", binary, bases[storage], True)]
        try:
            for s in subjects:
                s.start()
            ratios = {p: [] for p in PUBLISHERS}
            for publishers in PUBLISHERS:
                per_publisher = max(1, args.messages // publishers)
                for run in range(args.runs):
                    rates = {}
                    for s in (subjects if run % 2 == 0 else subjects[::-1]):
                        f = bs.run_loadgen(build, s.serve.port,
                                           ["--qos", "1", "--window", "1", "--publishers", str(publishers),
                                            "--messages", str(per_publisher), "--username", USER,
                                            "--password", PASSWORD, "--imei-base", str(imei_base),
                                            "--duration", str(args.duration)], timeout=args.duration + 30)
                        imei_base += 1000
                        if not f["complete"]:
                            print(f"problem: {s.label} {storage} {publishers} publishers: incomplete run {f}")
                            ok = False
                        s.acked += f["acked"]
                        s.rates[publishers].append(f["msgs_per_s"])
                        rates[s.label] = f["msgs_per_s"]
                    ratios[publishers].append(rates["mit"] / rates["ohne"])
            for s in subjects:
                s.close()
            for publishers in PUBLISHERS:
                ratio = bs.median(ratios[publishers])
                q1, q3 = quartiles(ratios[publishers])
                without = bs.median(subjects[0].rates[publishers])
                with_zones = bs.median(subjects[1].rates[publishers])
                holds = ratio >= TARGET_RATIO
                print(f"{storage:>7} {publishers:>10} {without:>14.0f} {with_zones:>11.0f} {ratio:>6.3f} "
                      f"{f'{q1:.2f}-{q3:.2f}':>10}  {'holds' if holds else 'misses'}")
                bs.summary_row(f"serve ingest with {ZONES} zones vs none ({storage})",
                               f"{publishers} publishers, stored msg/s", f"{with_zones:.0f}", f"{without:.0f}",
                               f"{ratio:.3f}", f">= {TARGET_RATIO}", holds)
            for s in subjects:
                stored, distinct = s.stored()
                once = stored == s.acked and distinct == stored
                ok = ok and once
                print(f"{s.label} Zonen, {storage}: acknowledged {s.acked}, stored {stored} rows, {distinct} distinct: "
                      f"{'each exactly once' if once else 'MISMATCH'}")
        finally:
            for s in subjects:
                s.close()
                s.remove()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
