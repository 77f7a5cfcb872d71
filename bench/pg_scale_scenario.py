#!/usr/bin/env python3
"""Stored publishes per second of `rovelog serve` on SQLite, on PostgreSQL, and
of two instances on PostgreSQL behind HAProxy, on the same disk in one run.

Each subject takes the load generator (plain listener, login on, QoS 1, window
1) with 10 and with 100 publishers. PostgreSQL is a server of the run's own
(initdb in a directory on the disk, fsync on, as the tests start it); HAProxy
runs the example configuration of packaging/. The PostgreSQL store's ceiling
is its per-publish SQL (raw row, record with its IO values, mark) run by
pgbench with as many connections as publishers; the SQLite store's is
store_bench's raw sqlite3 loop, as ingest_scenario.py runs it, on the same disk. Every acknowledged message
must be stored exactly once.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import pg_support  # noqa: E402
from ingest_scenario import store_ceiling  # noqa: E402

USER, PASSWORD = "bench", "bench-secret"
PUBLISHERS = (10, 100)
HAPROXY = "/usr/sbin/haproxy"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging", "haproxy-rovelog.cfg")
TARGET_PG_OVER_SQLITE = 3.0
LOADGEN_IO_VALUES = 17

# The PostgreSQL store's statements for one publish with one record of
# LOADGEN_IO_VALUES IO values, as pgbench runs them.
PGBENCH_SCRIPT = """\\set dev random(1, :clients)
INSERT INTO raw_messages (received_at, topic, imei, payload) VALUES ('2026-12-17T08:00:00.123456789Z', :dev || '/data', :dev, convert_to(repeat('x', 420), 'UTF8')) RETURNING id \\gset
WITH r AS (INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, alt, angle, speed, sats, event_id, priority) VALUES (:id, :dev, 1700000000000, '2026-12-17T08:00:00.2Z', 52.5, 13.4, 34, 90, 40, 11, 0, 0) RETURNING id) INSERT INTO record_io (record_id, io_key, value) SELECT r.id, k, v FROM r, unnest(ARRAY[%s]::bytea[], ARRAY[%s]::bytea[]) AS io (k, v);
UPDATE raw_messages SET parsed = 1 WHERE id = :id;
""" % (",".join(f"'k{i}'" for i in range(LOADGEN_IO_VALUES)), ",".join("'12345'" for _ in range(LOADGEN_IO_VALUES)))


def write_config(work, name, port, database):
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": port,
           "database": database, "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}}
    with open(os.path.join(work, name), "w", encoding="utf-8") as f:
        json.dump(cfg, f)


class Subject:
    """One or two serve instances (behind HAProxy) on one database."""

    def __init__(self, label, binary, work, database, instances):
        self.label, self.database = label, database
        self.work = work
        self.procs, self.acked, self.runs = [], 0, {}
        ports = []
        for n in range(instances):
            port = bs.free_port()
            write_config(work, f"config{n}.json", port, database)
            proc = subprocess.Popen([binary, "serve", "-config", f"config{n}.json"], cwd=work,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(proc)
            bs.wait_port(port, proc)
            ports.append(port)
        self.port = ports[0]
        if instances > 1:
            self.port = bs.free_port()
            with open(EXAMPLE) as f:
                text = f.read().replace("bind 0.0.0.0:8883", f"bind 127.0.0.1:{self.port}")
            for n, port in enumerate(ports, 1):
                text = re.sub(rf"server rovelog{n} \S+", f"server rovelog{n} 127.0.0.1:{port}", text)
            with open(os.path.join(work, "haproxy.cfg"), "w") as f:
                f.write(text)
            proc = subprocess.Popen([HAPROXY, "-db", "-f", os.path.join(work, "haproxy.cfg")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(proc)
            bs.wait_port(self.port, proc)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            proc.wait(timeout=60)
        self.procs = []


def pg_ceiling(pg, binary, uri, clients, seconds):
    # The store's tables, as serve makes them.
    subprocess.run([binary, "dump", "-db", uri], capture_output=True, check=True, timeout=120)
    database = uri.rsplit("/", 1)[1]
    script = os.path.join(pg.dir, "publish.sql")
    with open(script, "w") as f:
        f.write(PGBENCH_SCRIPT)
    os.chmod(script, 0o644)
    r = subprocess.run([os.path.join(pg.bin, "pgbench"), "-n", "-h", "127.0.0.1", "-p", str(pg.port), "-U", "rovelog",
                        "-c", str(clients), "-j", "2", "-T", str(seconds), "-D", f"clients={clients}", "-f", script,
                        database], capture_output=True, text=True, timeout=seconds + 120)
    m = re.search(r"tps = ([0-9.]+)", r.stdout)
    if not m:
        raise RuntimeError(f"pgbench: {r.stdout[-500:]} {r.stderr[-500:]}")
    return float(m.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--messages", type=int, default=3000, help="messages per run, spread over the publishers")
    parser.add_argument("--duration", type=float, default=120)
    parser.add_argument("--ceiling-seconds", type=int, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    bs.raise_open_files()
    base = os.environ.get("ROVELOG_BENCH_DIR") or build
    pg = pg_support.PgServer(base=base)
    if not pg.available() or not os.path.exists(HAPROXY):
        print("PostgreSQL or HAProxy is not installed: nothing measured")
        return 0
    pg.start()
    work = tempfile.mkdtemp(prefix="bench_pg_scale.", dir=base)
    problems, rows = [], []
    imei_base = 350000000000000
    try:
        ceilings, sqlite_ceilings = {}, {}
        for publishers in PUBLISHERS:
            ceilings[publishers] = pg_ceiling(pg, binary, pg.fresh_database(), publishers, args.ceiling_seconds)
            # As many publishes as each serve run below is given.
            sqlite_ceilings[publishers] = store_ceiling(build, work, publishers,
                                                        max(1, args.messages // publishers) * publishers)
        subjects = [("sqlite", os.path.join(work, "rovelog.db"), 1), ("postgresql", pg.fresh_database(), 1),
                    ("2x postgresql", pg.fresh_database(), 2)]
        for label, database, instances in subjects:
            here = tempfile.mkdtemp(prefix="subject.", dir=work)
            s = Subject(label, binary, here, database, instances)
            try:
                for publishers in PUBLISHERS:
                    f = bs.run_loadgen(build, s.port, ["--qos", "1", "--window", "1", "--publishers", str(publishers),
                                                       "--messages", str(max(1, args.messages // publishers)),
                                                       "--username", USER, "--password", PASSWORD,
                                                       "--imei-base", str(imei_base), "--duration", str(args.duration)],
                                       timeout=args.duration + 30)
                    imei_base += 1000
                    s.acked += f["acked"]
                    s.runs[publishers] = f
                    if not f["complete"]:
                        problems.append(f"{label} {publishers} publishers: incomplete run {f}")
            finally:
                s.close()
            if database.startswith("postgresql://"):
                out = pg.psql(database.rsplit("/", 1)[1],
                              "SELECT count(*), count(DISTINCT topic || encode(payload, 'hex')) FROM raw_messages")
                stored, distinct = (int(x) for x in out.strip().split("|"))
            else:
                with sqlite3.connect(database) as db:
                    stored, distinct = db.execute(
                        "SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
            if stored != s.acked or distinct != stored:
                problems.append(f"{label}: {s.acked} acknowledged, {stored} stored, {distinct} distinct")
            rows.append((label, s.runs))
    finally:
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("rovelog serve ingest on SQLite and PostgreSQL (plain, login, QoS 1, window 1), one run each, same disk")
    print(f"{'subject':>14} {'publishers':>10} {'stored msg/s':>13} {'puback p50/p99 ms':>18} {'ceiling':>11}")
    rates = {}
    for label, runs in rows:
        for publishers, f in runs.items():
            rates[label, publishers] = f["msgs_per_s"]
            ceiling = f"{(sqlite_ceilings if label == 'sqlite' else ceilings)[publishers]:.0f}"
            latency = f"{f['p50_ms']:.2f}/{f['p99_ms']:.2f}"
            print(f"{label:>14} {publishers:>10} {f['msgs_per_s']:>13.0f} {latency:>18} {ceiling:>11}")
    for publishers in PUBLISHERS:
        ratio = rates["postgresql", publishers] / rates["sqlite", publishers]
        two = rates["2x postgresql", publishers] / rates["postgresql", publishers]
        print(f"{publishers} publishers: PostgreSQL / SQLite {ratio:.2f}"
              f"{f' (target >= {TARGET_PG_OVER_SQLITE:g})' if publishers == 100 else ''},"
              f" two instances / one {two:.2f} (target >= 1)")
        if publishers == 100:
            bs.summary_row("serve on PostgreSQL vs SQLite", "100 publishers, stored msg/s",
                           f"{rates['postgresql', publishers]:.0f}", f"{rates['sqlite', publishers]:.0f}",
                           f"{ratio:.2f}", f">= {TARGET_PG_OVER_SQLITE:g}", ratio >= TARGET_PG_OVER_SQLITE)
        bs.summary_row("two serve instances vs one (PostgreSQL)", f"{publishers} publishers, stored msg/s",
                       f"{rates['2x postgresql', publishers]:.0f}", f"{rates['postgresql', publishers]:.0f}",
                       f"{two:.2f}", ">= 1", two >= 1)
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
