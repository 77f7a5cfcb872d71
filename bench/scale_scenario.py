#!/usr/bin/env python3
"""A fleet on one `rovelog serve`: TLS trackers with client certificates and the
login, each publishing one QoS 1 record per interval, the web page viewed
meanwhile, then a reconnect storm.

The load generator opens every tracker connection (device certificate from
`rovelog gencerts`, a bounded number of handshakes at a time), then each tracker
publishes once per interval for the length of the run, the trackers spread
evenly over the interval. Every few seconds a page view (GET / of the web
viewer) is timed. At the end a part of the fleet drops its connections without
a word and connects again, all at once. Once the broker has shut down, the
database is read: every acknowledged message must be stored, exactly once.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import broker_support as bs

USER, PASSWORD = "bench", "bench-secret"
PAGE_TARGET_MS = 200.0
STORM_TARGET_S = 10.0
# Below this many descriptors the run is cut down to what fits (each side holds one per tracker).
FD_RESERVE = 200


def cpu_seconds(pid):
    """User plus system CPU time of a running process."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return float("nan")


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p * (len(values) - 1) + 0.5))]


class PageViewer(threading.Thread):
    """Times GET / every `every` seconds and files each view under the current phase."""

    def __init__(self, url, every, broker_pid):
        super().__init__(daemon=True)
        self.url, self.every, self.broker_pid = url, every, broker_pid
        self.rss_peak = 0
        self.phase = "connect"
        self.views = {}  # phase -> [ms]
        self.failures = []
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            phase = self.phase
            start = time.monotonic()
            try:
                with urllib.request.urlopen(self.url, timeout=30) as r:
                    r.read()
                    ok = r.status == 200
            except OSError as e:
                ok = False
                self.failures.append(f"{phase}: {e}")
            ms = (time.monotonic() - start) * 1000
            try:
                self.rss_peak = max(self.rss_peak, bs.rss_kib(self.broker_pid))
            except (OSError, RuntimeError):
                pass
            if ok:
                self.views.setdefault(phase, []).append(ms)
            self._halt.wait(max(0.0, self.every - ms / 1000))

    def stop(self):
        self._halt.set()
        self.join(timeout=60)


def write_config(work, tls_port, web_port):
    cfg = {"domain": "localhost", "extraHosts": ["127.0.0.1"], "tlsPort": tls_port, "plainPort": 0,
           "database": "rovelog.db", "certs": {"dir": "certs"},
           "dongle": {"username": USER, "password": PASSWORD},
           "web": {"enabled": True, "port": web_port, "listen": "127.0.0.1"}}
    with open(os.path.join(work, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--trackers", type=int, default=10000)
    parser.add_argument("--interval", type=float, default=20.0, help="seconds between one tracker's messages")
    parser.add_argument("--run", type=float, default=120.0, help="seconds of publishing")
    parser.add_argument("--storm", type=int, default=1000, help="trackers reconnecting at once afterwards")
    parser.add_argument("--resume", action="store_true", help="reconnecting trackers resume their TLS session")
    parser.add_argument("--no-timing-targets", action="store_true",
                        help="exit status judges connections and storage only (a short check on a debug build)")
    parser.add_argument("--page-every", type=float, default=3.0, help="seconds between page views")
    parser.add_argument("--connect-concurrency", type=int, default=256, help="handshakes under way at once")
    parser.add_argument("--connect-timeout", type=float, default=900.0, help="seconds for the whole fleet to connect")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "rovelog")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"no rovelog binary at {binary}")

    limit = bs.raise_open_files()
    trackers = min(args.trackers, limit - FD_RESERVE)
    if trackers < args.trackers:
        print(f"note: open-file limit {limit} allows {trackers} of {args.trackers} trackers", flush=True)
    storm = min(args.storm, trackers)

    work = tempfile.mkdtemp(prefix="bench_scale.", dir=os.environ.get("ROVELOG_BENCH_DIR"))
    problems = []
    try:
        tls_port, web_port = bs.free_port(), bs.free_port()
        write_config(work, tls_port, web_port)
        subprocess.run([binary, "gencerts", "config.json"], cwd=work, check=True, capture_output=True, timeout=300)
        certs = os.path.join(work, "certs")
        with bs.start_serve(binary, work, tls_port) as serve:
            bs.wait_port(web_port, serve.proc)
            time.sleep(0.5)
            rss_before = bs.rss_kib(serve.pid)
            viewer = PageViewer(f"http://127.0.0.1:{web_port}/", args.page_every, serve.pid)
            viewer.start()
            cmd = [bs.loadgen_path(build), "--port", str(tls_port), "--tls", "--ca", os.path.join(certs, "ca.crt"),
                   "--cert", os.path.join(certs, "device.crt"), "--key", os.path.join(certs, "device.key"),
                   "--username", USER, "--password", PASSWORD, "--publishers", str(trackers), "--qos", "1",
                   "--window", "4", "--keepalive", "60", "--interval", str(args.interval), "--run", str(args.run),
                   "--storm", str(storm), "--connect-concurrency", str(args.connect_concurrency),
                   "--tick-ms", "5", "--duration", str(args.connect_timeout + args.run + 300)]
            if args.resume:
                cmd.append("--resume")
            rss_connected, gen_cpu_connect, broker_cpu_connect = 0, 0.0, 0.0
            started = time.monotonic()
            gen = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            lines = []
            try:
                for line in gen.stdout:
                    if not line.startswith("{"):
                        continue
                    figures = json.loads(line)
                    lines.append(figures)
                    if figures.get("mode") == "connected":
                        viewer.phase = "run"
                        rss_connected = bs.rss_kib(serve.pid)
                        gen_cpu_connect, broker_cpu_connect = cpu_seconds(gen.pid), cpu_seconds(serve.pid)
                        print(f"{figures['connected']} trackers connected in {figures['connect_s']:.1f} s",
                              file=sys.stderr, flush=True)
                        # The storm follows the run; its page views count under their own heading.
                        storm_timer = threading.Timer(args.run + args.interval,
                                                      lambda: setattr(viewer, "phase", "storm"))
                        storm_timer.daemon = True
                        storm_timer.start()
                gen.wait(timeout=60)
            finally:
                if gen.poll() is None:
                    gen.kill()
                    gen.wait()
            elapsed = time.monotonic() - started
            rss_end = bs.rss_kib(serve.pid)
            broker_cpu = cpu_seconds(serve.pid)
            viewer.stop()
            stderr = gen.stderr.read().strip()
        # The broker has shut down (every connection ended, the store closed): the file is complete.
        db = sqlite3.connect(os.path.join(work, "rovelog.db"))
        stored, distinct = db.execute("SELECT count(*), count(DISTINCT topic || payload) FROM raw_messages").fetchone()
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    final = next((f for f in reversed(lines) if f.get("mode") == "paced"), None)
    if final is None:
        print(f"problem: the load generator printed no result (exit {gen.returncode}): {stderr[-500:]}")
        return 1

    def verdict(ok):
        return "holds" if ok else "misses"

    print(f"scale: rovelog serve, TLS client certificates + login, {trackers} trackers, one QoS 1 message each "
          f"every {args.interval:g} s for {args.run:g} s, then {storm} reconnecting at once")
    lost = final["connect_failures"] + final["refused"] + final["dropped"]
    print(f"connections: {final['connected']} of {trackers} connected in {final['connect_s']:.1f} s "
          f"({args.connect_concurrency} handshakes at a time); failed {final['connect_failures']}, "
          f"refused {final['refused']}, dropped {final['dropped']}  target 0: {verdict(lost == 0)}")
    bs.summary_row("scale", f"{trackers} TLS trackers: refused or dropped", f"{lost}", goal="0", holds=lost == 0)
    once = stored == final["acked"] and distinct == stored and final["unacked"] == 0
    print(f"messages: sent {final['sent']}, acknowledged {final['acked']}, stored {stored} "
          f"({distinct} distinct)  every acknowledged one stored once: {verdict(once)}")
    bs.summary_row("scale", "messages sent / acknowledged / stored", f"{final['sent']} / {final['acked']} / {stored}",
                   goal="all stored once", holds=once)
    print(f"puback latency ms: p50 {final['p50_ms']:.1f}, p99 {final['p99_ms']:.1f}, max {final['max_ms']:.1f}")
    page_ok = True
    for phase in ("connect", "run", "storm"):
        views = viewer.views.get(phase, [])
        if not views:
            continue
        worst = max(views)
        if phase != "connect":
            page_ok = page_ok and worst < PAGE_TARGET_MS
        goal = "" if phase == "connect" else f"  target < {PAGE_TARGET_MS:g} ms: {verdict(worst < PAGE_TARGET_MS)}"
        print(f"page views (GET /) while {phase:<8} {len(views):>4} views: p50 {percentile(views, 0.5):.1f} ms, "
              f"p99 {percentile(views, 0.99):.1f} ms, max {worst:.1f} ms{goal}")
        if phase != "connect":
            bs.summary_row("scale", f"page view while {phase}, slowest ms", f"{worst:.1f}",
                           goal=f"< {PAGE_TARGET_MS:g}", holds=worst < PAGE_TARGET_MS)
    for failure in viewer.failures[:5]:
        print(f"page view failed: {failure}")
    page_ok = page_ok and not viewer.failures
    storm_ok = final["storm_connected"] == final["storm"] and final["storm_s"] <= STORM_TARGET_S
    print(f"reconnect storm: {final['storm_connected']} of {final['storm']} connected again in "
          f"{final['storm_s']:.2f} s, {final['storm_failed']} failed, {final['storm_resumed']} resumed their "
          f"TLS session  target <= {STORM_TARGET_S:g} s: "
          f"{verdict(storm_ok)}")
    bs.summary_row("scale", f"{final['storm']} reconnecting at once, s", f"{final['storm_s']:.2f}",
                   goal=f"<= {STORM_TARGET_S:g}", holds=storm_ok)
    connected = max(1, final["connected"])
    print(f"broker resident memory: {rss_before / 1024:.0f} MiB before, {rss_connected / 1024:.0f} MiB with every "
          f"tracker connected ({(rss_connected - rss_before) / connected:.1f} KiB per tracker), "
          f"{viewer.rss_peak / 1024:.0f} MiB at most, {rss_end / 1024:.0f} MiB at the end")
    print(f"CPU seconds while connecting ({final['connect_s']:.0f} s): broker {broker_cpu_connect:.0f}, "
          f"load generator {gen_cpu_connect:.0f}; broker in all {broker_cpu:.0f} of {elapsed:.0f} s")
    if lost:
        problems.append("connections failed, refused or dropped")
    if not once:
        problems.append("acknowledged and stored messages differ")
    if viewer.failures:
        problems.append("page views failed")
    elif not page_ok and not args.no_timing_targets:
        problems.append("page views too slow")
    if final["storm_connected"] != final["storm"]:
        problems.append("reconnect storm incomplete")
    elif not storm_ok and not args.no_timing_targets:
        problems.append("reconnect storm too slow")
    for p in problems:
        print(f"problem: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
