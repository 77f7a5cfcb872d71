#!/usr/bin/env python3
"""`rovelog serve` ingest with 200 live viewers on /live against the same run without viewers, side by side.

Each round starts, for each side in turn (the order alternating from round to
round), a fresh `rovelog serve` (plain listener, login, web viewer on, the
database on disk under the build folder unless ROVELOG_BENCH_DIR says
otherwise), warms it with a short load run, and reads its resident set. The
side with viewers then connects them (bench/live_viewers: raw sockets on one
poll loop, every stream read as it comes) and reads the resident set again.
Then the load generator runs (QoS 1, window 1, 10 publishers, as the ingest
scenario) while a probe tracker (paho) publishes one record of a device of its
own every 20 ms and notes when each PUBACK came; the viewers note when each
probe's event reached each of them. The resident set is read once more.

Printed: stored msg/s of both sides and their ratio (the median of the
rounds' ratios), the resident memory per viewer (connected and idle; and after
the load, less what the same load added on the side without viewers), and the
time from a probe's PUBACK to its event at the viewers (p50 and p99 over every
viewer and probe; negative where the event came first: the feed gets a record
once it has committed, before the broker sends the acknowledgement). Whether
every viewer got every event is checked: one that fell behind would have been
disconnected and would spoil the comparison.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import broker_support as bs

try:
    import paho.mqtt.client as mqtt
except ImportError:  # an interpreter beside the system's one: use the system's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

TARGET_RATIO = 0.95
TARGET_KIB_PER_VIEWER = 64.0
USER, PASSWORD = "bench", "bench-secret"
PUBLISHERS = 10
PROBE_IMEI = "359999000000007"
PROBE_INTERVAL_S = 0.02
SETTLE_SECONDS = 2.0


def percentile(values, fraction):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(fraction * len(values)))]


def live_viewers_path(build):
    found = [b for b in (os.path.join(build, folder, "live_viewers") for folder in ("bench", "tests"))
             if os.access(b, os.X_OK)]
    if found:
        return max(found, key=os.path.getmtime)
    raise RuntimeError(f"no live_viewers in {build} (configure with -DROVELOG_BENCH=ON or -DROVELOG_TESTS=ON)")


class Serve:
    """A fresh `rovelog serve` in a directory of its own, web viewer on."""

    def __init__(self, build, base):
        self.work = tempfile.mkdtemp(prefix="bench_live.", dir=base)
        self.port, self.web_port = bs.free_port(), bs.free_port()
        cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": 0, "plainPort": self.port,
               "database": "rovelog.db", "certs": {"dir": "certs"},
               "dongle": {"username": USER, "password": PASSWORD},
               "web": {"enabled": True, "port": self.web_port, "listen": "127.0.0.1", "liveViewers": 256}}
        with open(os.path.join(self.work, "config.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)
        self.broker = bs.start_serve(os.path.join(build, "rovelog"), self.work, self.port)
        bs.wait_port(self.web_port, self.broker.proc)

    def close(self):
        self.broker.close()
        shutil.rmtree(self.work, ignore_errors=True)


class Probe:
    """Publishes a record of PROBE_IMEI every PROBE_INTERVAL_S until stopped; PUBACK times by device time."""

    def __init__(self, port):
        self.acked = {}  # ts -> monotonic ns of the PUBACK
        self._ts_of_mid = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.client = mqtt.Client(client_id=f"probe-{os.getpid()}-{time.monotonic_ns()}")
        self.client.username_pw_set(USER, PASSWORD)
        self.client.on_publish = self._on_publish
        self.client.connect("127.0.0.1", port, keepalive=60)
        self.client.loop_start()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _on_publish(self, client, userdata, mid):
        now = time.monotonic_ns()
        with self._lock:
            ts = self._ts_of_mid.pop(mid, None)
            if ts is not None:
                self.acked[ts] = now

    def _run(self):
        ts = 1_800_000_000_000
        while not self._stop.is_set():
            ts += 1000
            payload = json.dumps({"state": {"reported": {"ts": ts, "latlng": "52.52,13.405", "sp": 40}}})
            with self._lock:
                info = self.client.publish(f"{PROBE_IMEI}/data", payload, qos=1)
                self._ts_of_mid[info.mid] = ts
            self._stop.wait(PROBE_INTERVAL_S)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with self._lock:
                if not self._ts_of_mid:
                    break
            time.sleep(0.01)
        self.client.disconnect()
        self.client.loop_stop()


def load(build, serve, messages, imei_base, duration):
    return bs.run_loadgen(build, serve.port, ["--qos", "1", "--window", "1", "--publishers", str(PUBLISHERS),
                                              "--messages", str(max(1, messages // PUBLISHERS)),
                                              "--username", USER, "--password", PASSWORD,
                                              "--imei-base", str(imei_base), "--duration", str(duration)],
                          timeout=duration + 30)


def run_side(build, base, with_viewers, viewers, messages, imei_base, duration):
    serve = Serve(build, base)
    watchers = None
    try:
        load(build, serve, max(PUBLISHERS, messages // 10), imei_base, duration)  # warm-up
        time.sleep(0.5)
        rss_start = bs.rss_kib(serve.broker.pid)
        rss_connected = rss_start
        if with_viewers:
            watchers = subprocess.Popen([live_viewers_path(build), "--port", str(serve.web_port), "--viewers",
                                         str(viewers), "--probe-imei", PROBE_IMEI],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
            first = json.loads(watchers.stdout.readline() or "{}")
            if first.get("connected") != viewers:
                raise RuntimeError(f"live_viewers: {first} {watchers.stderr.read() if watchers.poll() else ''}")
            time.sleep(SETTLE_SECONDS)
            rss_connected = bs.rss_kib(serve.broker.pid)
        probe = Probe(serve.port)
        probe.start()
        figures = load(build, serve, messages, imei_base + 1000, duration)
        probe.stop()
        time.sleep(0.5)
        rss_loaded = bs.rss_kib(serve.broker.pid)
        side = {"figures": figures, "rss_start": rss_start, "rss_connected": rss_connected, "rss_loaded": rss_loaded,
                "probes": len(probe.acked), "latencies_ms": []}
        if watchers:
            out, err = watchers.communicate(timeout=60)
            watchers = None
            lines = out.splitlines()
            side["viewers"] = json.loads(lines[-1])
            for line in lines:
                if line.startswith("probe "):
                    _, ts, _, ns = line.split()
                    acked = probe.acked.get(int(ts))
                    if acked is not None:
                        side["latencies_ms"].append((int(ns) - acked) / 1e6)
        return side
    finally:
        if watchers:
            watchers.kill()
            watchers.wait()
        serve.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--viewers", type=int, default=200)
    parser.add_argument("--messages", type=int, default=20000, help="messages per load run, over 10 publishers")
    parser.add_argument("--duration", type=float, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bs.raise_open_files()
    base = os.environ.get("ROVELOG_BENCH_DIR") or build

    sides = {False: [], True: []}
    imei_base = 350000000000000
    for rnd in range(args.rounds):
        order = (False, True) if rnd % 2 == 0 else (True, False)
        for with_viewers in order:
            sides[with_viewers].append(run_side(build, base, with_viewers, args.viewers, args.messages, imei_base,
                                                args.duration))
            imei_base += 10000
        print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    without, with_ = sides[False], sides[True]
    ratios = [w["figures"]["msgs_per_s"] / wo["figures"]["msgs_per_s"] for w, wo in zip(with_, without)]
    ratio = bs.median(ratios)
    idle_kib = bs.median([(w["rss_connected"] - w["rss_start"]) / args.viewers for w in with_])
    loaded_kib = bs.median([((w["rss_loaded"] - w["rss_start"]) - (wo["rss_loaded"] - wo["rss_start"])) / args.viewers
                            for w, wo in zip(with_, without)])
    latencies = [ms for w in with_ for ms in w["latencies_ms"]]
    p50, p99 = percentile(latencies, 0.5), percentile(latencies, 0.99)
    complete = all(s["figures"]["complete"] for s in without + with_)
    every_event = all(w["viewers"]["closed"] == 0 and w["viewers"]["fewest"] == w["viewers"]["most"] for w in with_)

    print(f"rovelog serve ingest (plain, login, QoS 1, window 1, {PUBLISHERS} publishers, {args.messages} messages "
          f"per run) with {args.viewers} live viewers and without: medians of {args.rounds} interleaved rounds")
    print(f"{'side':<22} {'stored msg/s':>13} {'puback p50/p99 ms':>18} {'RSS start':>10} {'connected':>10} "
          f"{'after load':>11}")
    for name, runs in (("without viewers", without), (f"with {args.viewers} viewers", with_)):
        rate = bs.median([r["figures"]["msgs_per_s"] for r in runs])
        lat = f"{bs.median([r['figures']['p50_ms'] for r in runs]):.2f}/{bs.median([r['figures']['p99_ms'] for r in runs]):.2f}"
        print(f"{name:<22} {rate:>13.0f} {lat:>18} {bs.median([r['rss_start'] for r in runs]):>6.0f} KiB "
              f"{bs.median([r['rss_connected'] for r in runs]):>6.0f} KiB {bs.median([r['rss_loaded'] for r in runs]):>7.0f} KiB")
    print(f"stored/s ratio with/without: {ratio:.3f} (rounds: {', '.join(f'{r:.3f}' for r in ratios)})  "
          f"target >= {TARGET_RATIO}: {'holds' if ratio >= TARGET_RATIO else 'misses'}")
    print(f"resident memory per viewer: {idle_kib:.1f} KiB connected and idle, {loaded_kib:.1f} KiB after the load "
          f"(beyond what the load added without viewers)  target < {TARGET_KIB_PER_VIEWER:g} KiB: "
          f"{'holds' if max(idle_kib, loaded_kib) < TARGET_KIB_PER_VIEWER else 'misses'}")
    print(f"PUBACK to event at a viewer: p50 {p50:.2f} ms, p99 {p99:.2f} ms over {len(latencies)} deliveries "
          f"({bs.median([w['probes'] for w in with_]):.0f} probes per run, every {PROBE_INTERVAL_S * 1000:.0f} ms)")
    for w in with_:
        v = w["viewers"]
        print(f"viewers of a run: {v['events']} events, {v['bytes']} bytes, per viewer {v['fewest']}..{v['most']}, "
              f"closed by the server {v['closed']}")
    bs.summary_row("ingest with live viewers", f"{args.viewers} viewers vs none, stored msg/s ratio", f"{ratio:.3f}",
                   goal=f">= {TARGET_RATIO}", holds=ratio >= TARGET_RATIO)
    bs.summary_row("ingest with live viewers", "resident KiB per viewer (after the load)", f"{loaded_kib:.1f}",
                   goal=f"< {TARGET_KIB_PER_VIEWER:g}", holds=loaded_kib < TARGET_KIB_PER_VIEWER)
    bs.summary_row("ingest with live viewers", "PUBACK to event p50 / p99 ms", f"{p50:.2f} / {p99:.2f}")
    problems = []
    if not complete:
        problems.append("a load run did not complete")
    if not every_event:
        problems.append("a viewer missed events or was disconnected")
    for p in problems:
        print(f"problem: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
