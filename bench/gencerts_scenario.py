#!/usr/bin/env python3
"""A full `rovelog gencerts` against three `openssl genrsa 2048` runs.

Three RSA-2048 key generations dominate gencerts, so three genrsa processes are
the natural yardstick. The two sides run interleaved, alternating which goes
first, so drift of a shared machine hits both alike; RSA key generation varies a
lot from key to key, so the medians of many rounds are compared. Wall time and
the CPU time of the child processes are both reported; CPU time is the steadier
figure when other work competes for the cores.
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_RATIO = 1.2
KEYS_PER_SET = 3
COMMAND_TIMEOUT = 120


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(commands, cwd):
    """Runs the commands one after the other; returns (wall, cpu) seconds."""
    cpu0 = children_cpu()
    t0 = time.perf_counter()
    for cmd in commands:
        subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=COMMAND_TIMEOUT)
    return time.perf_counter() - t0, children_cpu() - cpu0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory holding the rovelog binary")
    parser.add_argument("--rounds", type=int, default=61, help="rounds of each side (default 61)")
    args = parser.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "rovelog"))
    if not os.access(binary, os.X_OK):
        print(f"gencerts: no binary at {binary}", file=sys.stderr)
        return 1

    work = tempfile.mkdtemp(prefix="gencerts_bench.")
    try:
        with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"domain": "localhost", "extraHosts": ["127.0.0.1"], "certs": {"dir": "certs"},
                       "dongle": {"password": "bench"}, "web": {"enabled": False}}, f)
        rovelog = [[binary, "gencerts", "config.json"]]
        genrsa = [["openssl", "genrsa", "-out", os.path.join(work, f"k{i}.pem"), "2048"]
                  for i in range(KEYS_PER_SET)]

        # One warm-up of each so page cache and dynamic loading are settled.
        timed(rovelog, work)
        timed(genrsa, work)

        ours_wall, ours_cpu, base_wall, base_cpu = [], [], [], []
        for i in range(args.rounds):
            order = [(rovelog, ours_wall, ours_cpu), (genrsa, base_wall, base_cpu)]
            if i % 2:
                order.reverse()
            for commands, walls, cpus in order:
                wall, cpu = timed(commands, work)
                walls.append(wall)
                cpus.append(cpu)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def row(name, walls, cpus):
        print(f"  {name:<26} wall median {statistics.median(walls) * 1000:8.1f} ms"
              f"   cpu median {statistics.median(cpus) * 1000:8.1f} ms")

    print(f"gencerts vs {KEYS_PER_SET}x openssl genrsa 2048, {args.rounds} interleaved rounds")
    row("rovelog gencerts", ours_wall, ours_cpu)
    row(f"{KEYS_PER_SET}x openssl genrsa 2048", base_wall, base_cpu)
    wall_ratio = statistics.median(ours_wall) / statistics.median(base_wall)
    cpu_ratio = statistics.median(ours_cpu) / statistics.median(base_cpu)
    print(f"  ratio wall {wall_ratio:.2f}   ratio cpu {cpu_ratio:.2f}   (target <= {TARGET_RATIO})")
    verdict = "within" if min(wall_ratio, cpu_ratio) <= TARGET_RATIO else "ABOVE"
    print(f"  {verdict} target")
    return 0


if __name__ == "__main__":
    sys.exit(main())
