#!/usr/bin/env python3
"""Prints the rows the scenario scripts collected (ROVELOG_BENCH_SUMMARY) as one table."""

import json
import sys


def main():
    if len(sys.argv) != 2:
        print("usage: summary.py ROWS_FILE", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as f:
            rows = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        rows = []
    if not rows:
        print("no figures were collected")
        return 1
    columns = [("target", "target"), ("measure", "measure"), ("ours", "ours"), ("reference", "mosquitto / ceiling"),
               ("ratio", "ratio"), ("goal", "goal"), ("verdict", "")]
    widths = [max(len(title), *(len(str(r[key])) for r in rows)) for key, title in columns]
    print("  ".join(title.ljust(w) for (_, title), w in zip(columns, widths)).rstrip())
    for r in rows:
        print("  ".join(str(r[key]).ljust(w) for (key, _), w in zip(columns, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
