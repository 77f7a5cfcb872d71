#!/usr/bin/env python3
"""Resident memory per idle connection: the broker core against mosquitto, and
`rovelog serve` with TLS client certificates.

For each broker a fresh process is started, its resident set read, N clients
connected that only keep alive, and the resident set read again once it has
settled; the difference divided by N is the cost of one idle connection. The
brokers alternate over the rounds and the medians are compared.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import broker_support as bs

PLAIN_TARGET_KIB = 2.0
TLS_TARGET_KIB = 16.0
SETTLE_SECONDS = 2.0
USER, PASSWORD = "bench", "bench-secret"


def measure(build, broker, connections, connect_timeout, loadgen_args=()):
    """KiB of resident memory per idle connection held open on `broker`."""
    time.sleep(0.5)
    before = bs.rss_kib(broker.pid)
    proc = subprocess.Popen([bs.loadgen_path(build), "--port", str(broker.port), "--idle", str(connections),
                             "--hold", "600", "--duration", str(connect_timeout + 600), "--keepalive", "60",
                             *loadgen_args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line.startswith("{"):
            raise RuntimeError(f"loadgen: {proc.stderr.read() if proc.poll() is not None else line}")
        figures = json.loads(line)
        time.sleep(SETTLE_SECONDS)
        after = bs.rss_kib(broker.pid)
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    connected = figures["connected"]
    return {"connected": connected, "before": before, "after": after,
            "per_conn": (after - before) / connected if connected else float("nan"),
            "connect_s": figures["connect_s"]}


def start_serve(build, work, with_tls):
    binary = os.path.join(build, "rovelog")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"no rovelog binary at {binary}")
    tls_port, plain_port = bs.free_port(), bs.free_port()
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": tls_port if with_tls else 0,
           "plainPort": plain_port, "database": "rovelog.db", "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD}, "web": {"enabled": False}}
    with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f)
    if with_tls and not os.path.exists(os.path.join(work, "certs", "ca.crt")):
        subprocess.run([binary, "gencerts", "config.json"], cwd=work, check=True, capture_output=True, timeout=300)
    return bs.start_serve(binary, work, tls_port if with_tls else plain_port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--tls-connections", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--no-tls", action="store_true", help="plain TCP only")
    parser.add_argument("--tls-only", action="store_true", help="rovelog serve only, without the plain comparison")
    parser.add_argument("--baseline", help="another build whose broker core and serve run in the same rounds")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    limit = bs.raise_open_files()
    connections = min(args.connections, limit - 200)
    tls_connections = min(args.tls_connections, limit - 200)
    connect_timeout = 120

    plain = {"ours": [], "mosquitto": [], "baseline": []}
    for rnd in range(0 if args.tls_only else args.rounds):
        starters = [("ours", lambda: bs.start_core(build)), ("mosquitto", bs.start_mosquitto)]
        if baseline:
            starters.insert(1, ("baseline", lambda: bs.start_core(baseline)))
        if rnd % 2:
            starters.reverse()
        for name, start in starters:
            with start() as broker:
                plain[name].append(measure(build, broker, connections, connect_timeout))
        print(f"plain round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    tls = []
    plain_serve = []
    base_tls = []
    base_plain_serve = []
    if not args.no_tls:
        work = tempfile.mkdtemp(prefix="bench_memory.")
        sides = [(build, tls, plain_serve)]
        if baseline:
            sides.append((baseline, base_tls, base_plain_serve))
        try:
            for rnd in range(args.rounds):
                for side_build, tls_runs, plain_runs in (sides if rnd % 2 == 0 else sides[::-1]):
                    with start_serve(side_build, work, with_tls=True) as serve:
                        certs = os.path.join(work, "certs")
                        tls_runs.append(measure(build, serve, tls_connections, connect_timeout,
                                                ["--tls", "--ca", os.path.join(certs, "ca.crt"),
                                                 "--cert", os.path.join(certs, "device.crt"),
                                                 "--key", os.path.join(certs, "device.key"),
                                                 "--username", USER, "--password", PASSWORD]))
                    with start_serve(side_build, work, with_tls=False) as serve:
                        plain_runs.append(measure(build, serve, connections, connect_timeout,
                                                  ["--username", USER, "--password", PASSWORD]))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def summary(runs):
        return (bs.median([r["per_conn"] for r in runs]), bs.median([r["connected"] for r in runs]),
                bs.median([r["before"] for r in runs]), bs.median([r["after"] for r in runs]))

    print(f"resident memory per idle connection: medians of {args.rounds} rounds")
    print(f"{'broker':<34} {'connections':>11} {'RSS before':>11} {'RSS after':>11} {'KiB/conn':>9}  target")
    rows = []
    if not args.tls_only:
        ours = summary(plain["ours"])
        mosq = summary(plain["mosquitto"])
        rows = [("broker core, plain TCP", ours, PLAIN_TARGET_KIB), ("mosquitto, plain TCP", mosq, None)]
    if plain_serve:
        rows.append(("rovelog serve, plain TCP + login", summary(plain_serve), PLAIN_TARGET_KIB))
    if tls:
        rows.append(("rovelog serve, TLS client certs", summary(tls), TLS_TARGET_KIB))
    for name, (per_conn, count, before, after), target in rows:
        verdict = "-" if target is None else ("holds" if per_conn <= target else "misses")
        goal = "" if target is None else f" (<= {target:g})"
        print(f"{name:<34} {count:>11.0f} {before:>8.0f} KiB {after:>7.0f} KiB {per_conn:>9.2f}  {verdict}{goal}")
        if target is not None:
            reference = f"{mosq[0]:.2f}" if name == "broker core, plain TCP" else "-"
            ratio = f"{per_conn / mosq[0]:.2f}" if reference != "-" and mosq[0] > 0 else "-"
            bs.summary_row("memory per idle connection", f"{name}, KiB", f"{per_conn:.2f}", reference, ratio,
                           f"<= {target:g}", per_conn <= target)
    if not args.tls_only and mosq[0] > 0:
        print(f"ratio ours/mosquitto (plain TCP): {ours[0] / mosq[0]:.2f}")
    if baseline:
        print(f"this build vs the baseline {args.baseline}: KiB per idle connection, medians of the same rounds")
        pairs = [("broker core, plain TCP", plain["ours"], plain["baseline"]),
                 ("rovelog serve, plain TCP + login", plain_serve, base_plain_serve),
                 ("rovelog serve, TLS client certs", tls, base_tls)]
        for name, ours_runs, base_runs in pairs:
            if ours_runs and base_runs:
                a, b = summary(ours_runs)[0], summary(base_runs)[0]
                print(f"{name:<34} {a:>9.2f} {b:>9.2f}  ratio {a / b if b else float('nan'):.3f}")
    short = [r for runs in (plain["ours"], plain["mosquitto"], plain["baseline"], tls, plain_serve,
                            base_tls, base_plain_serve) for r in runs
             if r["connected"] < (tls_connections if runs is tls or runs is base_tls else connections)]
    for r in short:
        print(f"problem: only {r['connected']} connections held: {r}")
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())
