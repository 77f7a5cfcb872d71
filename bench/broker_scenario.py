#!/usr/bin/env python3
"""The broker core against Debian's mosquitto, four load scenarios interleaved.

Both brokers run side by side for the whole run; each round runs every scenario
against both, alternating which goes first, so the drift of a shared machine
hits both alike. Medians of the rounds are compared: messages per second
(acknowledged, or for QoS 0 delivered to the `#` subscriber) and the
publish-to-acknowledgement latency.
"""

import argparse
import contextlib
import os
import sys

import broker_support as bs

TARGET_RATIO = 1.3

# name, load generator arguments, messages per publisher (full run)
SCENARIOS = [
    ("qos0 10 pub + sub #", ["--qos", "0", "--publishers", "10", "--subscriber"], 5000),
    ("qos1 10 pub window 1", ["--qos", "1", "--publishers", "10", "--window", "1"], 1500),
    ("qos1 100 pub window 1", ["--qos", "1", "--publishers", "100", "--window", "1"], 150),
    ("qos1 10 pub window 32", ["--qos", "1", "--publishers", "10", "--window", "32"], 10000),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="build directory (tests and benchmarks enabled)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="factor on the messages per publisher")
    parser.add_argument("--duration", type=float, default=60, help="upper bound of one load run, seconds")
    parser.add_argument("--threads", type=int, default=0,
                        help="network threads of the broker core (default: one per core)")
    parser.add_argument("--baseline", help="another build whose broker core runs in the same rounds, for comparison")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bs.raise_open_files()

    sides = ("ours", "mosquitto", "baseline")
    results = {(name, side): [] for name, _, _ in SCENARIOS for side in sides}
    problems = []
    with contextlib.ExitStack() as stack:
        brokers = [stack.enter_context(bs.start_core(build, args.threads)),
                   stack.enter_context(bs.start_mosquitto())]
        if args.baseline:
            baseline = stack.enter_context(bs.start_core(os.path.abspath(args.baseline), args.threads))
            baseline.name = "baseline"
            brokers.append(baseline)
        for rnd in range(args.rounds):
            for k, (name, extra, messages) in enumerate(SCENARIOS):
                count = max(1, int(messages * args.scale))
                # Each round starts with another broker, so drift hits all alike.
                shift = (rnd + k) % len(brokers)
                order = brokers[shift:] + brokers[:shift]
                for broker in order:
                    figures = bs.run_loadgen(build, broker.port,
                                             [*extra, "--messages", str(count), "--duration", str(args.duration)],
                                             timeout=args.duration + 30)
                    results[(name, broker.name)].append(figures)
                    if figures["connected"] < figures["publishers"] or figures["dropped"]:
                        problems.append(f"{broker.name} {name}: {figures}")
                    elif figures["qos"] > 0 and figures["acked"] != figures["messages"]:
                        problems.append(f"{broker.name} {name}: {figures['acked']} of {figures['messages']} acked")
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    def med(name, side, key):
        return bs.median([f[key] for f in results[(name, side)]])

    threads = f"{args.threads} network thread(s)" if args.threads else "default network threads"
    print(f"broker core ({threads}) vs mosquitto: medians of {args.rounds} interleaved rounds, "
          f"target ratio >= {TARGET_RATIO}")
    print(f"{'scenario':<24} {'ours msg/s':>11} {'mosq msg/s':>11} {'ratio':>6} "
          f"{'ours p50/p99 ms':>16} {'mosq p50/p99 ms':>16} {'delivered ours/mosq':>20}  target")
    all_hold = True
    for name, extra, _ in SCENARIOS:
        ours_rate, mosq_rate = med(name, "ours", "msgs_per_s"), med(name, "mosquitto", "msgs_per_s")
        ratio = ours_rate / mosq_rate if mosq_rate else 0.0
        holds = ratio >= TARGET_RATIO
        all_hold &= holds
        lat = {side: f"{med(name, side, 'p50_ms'):.2f}/{med(name, side, 'p99_ms'):.2f}"
               for side in ("ours", "mosquitto")}
        if "--subscriber" in extra:
            delivered = {side: med(name, side, "delivered") / max(1, med(name, side, "messages"))
                         for side in ("ours", "mosquitto")}
            deliv = f"{delivered['ours']:.0%}/{delivered['mosquitto']:.0%}"
        else:
            deliv = "-"
        print(f"{name:<24} {ours_rate:>11.0f} {mosq_rate:>11.0f} {ratio:>6.2f} {lat['ours']:>16} "
              f"{lat['mosquitto']:>16} {deliv:>20}  {'holds' if holds else 'misses'}")
        core = f"broker core, {args.threads} thread(s)" if args.threads else "broker core"
        bs.summary_row(f"{core} vs mosquitto", f"{name}, msg/s", f"{ours_rate:.0f}", f"{mosq_rate:.0f}",
                       f"{ratio:.2f}", f">= {TARGET_RATIO}", holds)
    if args.baseline:
        print(f"this build vs the baseline {args.baseline}: medians of the same rounds")
        print(f"{'scenario':<24} {'ours msg/s':>11} {'base msg/s':>11} {'ratio':>6} "
              f"{'ours p50/p99 ms':>16} {'base p50/p99 ms':>16}")
        for name, _, _ in SCENARIOS:
            ours_rate, base_rate = med(name, "ours", "msgs_per_s"), med(name, "baseline", "msgs_per_s")
            lat = {side: f"{med(name, side, 'p50_ms'):.2f}/{med(name, side, 'p99_ms'):.2f}"
                   for side in ("ours", "baseline")}
            print(f"{name:<24} {ours_rate:>11.0f} {base_rate:>11.0f} "
                  f"{ours_rate / base_rate if base_rate else 0.0:>6.2f} {lat['ours']:>16} {lat['baseline']:>16}")
    for p in problems:
        print(f"problem: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
