"""Three days of one tracker with distances, ignition spells, idle times,
odometer and fuel readings known by hand, and a fourth day without records
(local time of TZ below, Central European time: UTC+1 in December).

Each drive: the ignition on standing for 5 minutes, the vehicle driving one
minute per 0.009 degrees of latitude along 13.4° E (the haversine along a
meridian is R·Δφ: STEP_KM per minute), standing with the ignition on for 5
minutes more (off with the last of them), then parked records two minutes
apart (the middle one without a fix). The odometer (IO 16) counts 1000 m per
minute driven, the fuel counter (IO 12, 0.001 l) 100 per minute driven and 10
per minute standing with the ignition on."""

import math
from datetime import datetime, timedelta, timezone

TZ = "CET-1CEST,M3.5.0,M10.5.0/3"
CET = timezone(timedelta(hours=1))
MINUTE_MS = 60_000
STEP = 90_000  # degrees × 10^7 per minute driven
STEP_KM = 6371.0088 * 0.009 * math.pi / 180
ZONES = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"name": "Depot"},
     "geometry": {"type": "Polygon", "coordinates": [[[13.399, 52.499], [13.401, 52.499], [13.401, 52.501],
                                                      [13.399, 52.501], [13.399, 52.499]]]}},
    {"type": "Feature", "properties": {"name": "Kunde, Tor 2", "radius": 300},
     "geometry": {"type": "Point", "coordinates": [13.4, 52.77]}},
]}


def local_ms(y, mo, d, h, mi):
    return int(datetime(y, mo, d, h, mi, tzinfo=CET).timestamp() * 1000)


def utc_text(ms):
    return datetime.fromtimestamp(ms / 1000, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")


class Tracker:
    def __init__(self):
        self.records = []
        self.lat = 525_000_000
        self.odometer = 150_000_000
        self.fuel = 1_000_000
        self.t = 0

    def emit(self, speed, ignition, fix=True):
        self.records.append({"ts": self.t, "pr": 0, "lat": self.lat if fix else 0, "lon": 134_000_000 if fix else 0,
                             "alt": 40, "ang": 0, "sat": 9 if fix else 0, "sp": speed, "evt": 0,
                             "io": [(239, 1, ignition), (16, 4, self.odometer), (12, 4, self.fuel)]})

    def stand_on(self):
        self.t += MINUTE_MS
        self.fuel += 10
        self.emit(0, 1)

    def drive(self, start, moves, halts, direction, fast_at=None):
        self.t = start
        self.emit(0, 1)
        for _ in range(5):
            self.stand_on()
        for s, n in enumerate(moves):
            for k in range(1, n + 1):
                self.t += MINUTE_MS
                self.lat += direction * STEP
                self.odometer += 1000
                self.fuel += 100
                self.emit(0 if k == n else (75 if self.t == fast_at else 60), 1)
            for _ in range(halts[s] if s < len(halts) else 0):
                self.stand_on()
        for i in range(1, 6):
            self.t += MINUTE_MS
            self.fuel += 10
            self.emit(0, 0 if i == 5 else 1)
        for i in range(3):
            self.t += 2 * MINUTE_MS
            self.emit(0, 0, fix=i != 1)


def drives():
    """The records of the four drives, one list per drive."""
    tracker = Tracker()
    out = []
    for start, moves, halts, direction, fast in (
            (local_ms(2026, 12, 14, 7, 55), [30], [], +1, local_ms(2026, 12, 14, 8, 15)),  # A
            (local_ms(2026, 12, 14, 17, 0), [20], [], -1, None),                          # B
            (local_ms(2026, 12, 15, 23, 35), [40], [], +1, None),                         # C, across midnight
            (local_ms(2026, 12, 16, 10, 0), [10, 10], [2], -1, None)):                    # D, a 2 min halt
        first = len(tracker.records)
        tracker.drive(start, moves, halts, direction, fast)
        out.append(tracker.records[first:])
    return out


# By hand: per day (minutes driven → km), driving, idle and ignition minutes,
# trips begun, top speed, odometer first and last (km), fuel (l).
DAYS = [
    ("2026-12-14", 50, 50, 20, 70, 2, 75, "150000.000", "150050.000", "5.200"),
    ("2026-12-15", 20, 20, 5, 25, 1, 60, "150050.000", "150069.000", "1.950"),
    ("2026-12-16", 40, 42, 15, 57, 1, 60, "150070.000", "150110.000", "4.270"),
    ("2026-12-17", 0, 0, 0, 0, 0, 0, "", "", ""),
]
# Per trip: start, end, minutes driven, start and end latitude, their zones,
# odometer at start and end (km), top speed.
TRIPS = [
    (local_ms(2026, 12, 14, 8, 0), local_ms(2026, 12, 14, 8, 30), 30, 52.5, 52.77, "Depot", "Kunde, Tor 2",
     "150000.000", "150030.000", 75),
    (local_ms(2026, 12, 14, 17, 5), local_ms(2026, 12, 14, 17, 25), 20, 52.77, 52.59, "Kunde, Tor 2", "",
     "150030.000", "150050.000", 60),
    (local_ms(2026, 12, 15, 23, 40), local_ms(2026, 12, 16, 0, 20), 40, 52.59, 52.95, "", "",
     "150050.000", "150090.000", 60),
    (local_ms(2026, 12, 16, 10, 5), local_ms(2026, 12, 16, 10, 27), 20, 52.95, 52.77, "", "Kunde, Tor 2",
     "150090.000", "150110.000", 60),
]
