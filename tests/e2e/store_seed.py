"""Databases with messages received in the past, for the retention, prune and
backup tests: the schema comes from the binary itself (`dump -db` creates it),
the rows are written with their old reception times over SQL, as `serve` would
have written them."""

import datetime
import json
import os
import sqlite3
import subprocess

IO_VALUES = {"66": "12850", "239": "1", "16": "123456", "21": "4"}


def create_schema(binary, db_path):
    """An empty store at db_path, made by `rovelog dump -db`."""
    subprocess.run([binary, "dump", "-db", db_path], check=True, capture_output=True, timeout=60)


def rfc3339(t):
    """The received_at text of an aware datetime, as the store writes it (UTC, fraction without trailing zeros)."""
    t = t.astimezone(datetime.timezone.utc)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if t.microsecond:
        text += ("." + f"{t.microsecond:06d}").rstrip("0")
    return text + "Z"


def tracker_payload(seq, imei="356307042441013"):
    """A JSON record as a tracker sends it."""
    return json.dumps({"state": {"reported": {"ts": 1_700_000_000_000 + seq * 1000, "pr": 0,
                                              "latlng": "52.520008,13.404954", "sp": str(seq % 120),
                                              "evt": "0", **IO_VALUES, "seq": seq}}}).encode()


def add_messages(db_path, times, records=1, payload_bytes=0, imei="356307042441013"):
    """One raw message per reception time (in order, so ids grow with them),
    each with `records` decoded records carrying IO_VALUES."""
    db = sqlite3.connect(db_path)
    try:
        with db:
            for i, t in enumerate(times):
                received = rfc3339(t)
                payload = tracker_payload(i, imei)
                if payload_bytes > len(payload):
                    payload += b" " * (payload_bytes - len(payload))
                cur = db.execute("INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) "
                                 "VALUES (?, ?, ?, ?, 1)", (received, f"{imei}/data", imei, payload))
                raw_id = cur.lastrowid
                for r in range(records):
                    cur = db.execute("INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed) "
                                     "VALUES (?, ?, ?, ?, 52.52, 13.40, 10)",
                                     (raw_id, imei, 1_700_000_000_000 + i * 1000 + r, received))
                    db.executemany("INSERT INTO record_io (record_id, io_key, value) VALUES (?, ?, ?)",
                                   [(cur.lastrowid, k, v) for k, v in IO_VALUES.items()])
    finally:
        db.close()


def days_ago(days, now=None):
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return now - datetime.timedelta(days=days)


def spread_over_days(days, per_day, now=None):
    """Reception times oldest first: per_day messages in each of the last `days`
    days, all half a day or more away from a whole number of days before now, so
    that a cutoff of N days falls between two groups."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    times = []
    for d in range(days - 1, -1, -1):
        for k in range(per_day):
            times.append(days_ago(d + 0.5 + 0.4 * k / per_day, now))
    times.sort()
    return times


ORPHANS = ("SELECT (SELECT count(*) FROM records WHERE raw_id NOT IN (SELECT id FROM raw_messages)), "
           "(SELECT count(*) FROM record_io WHERE record_id NOT IN (SELECT id FROM records))")


def file_mode(path):
    return os.stat(path).st_mode & 0o7777
