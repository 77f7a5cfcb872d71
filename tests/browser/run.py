"""Runs the browser tests: installs playwright-core into the build folder when
it is missing there, starts the web viewer on seeded databases and drives
Debian's Chromium with webui.test.mjs (the message list), map.test.mjs (the
map, without tiles and with a tile server on loopback that this script runs),
verlauf.test.mjs (the value charts, on the map's database), login.test.mjs, fleet.test.mjs (the fleet view, on six devices and on a
thousand), events.test.mjs (the events page), reports.test.mjs (the reports
with their chart, on the three days of tests/e2e/report_fixture.py), commands.test.mjs (the
commands page, with a paho tracker that answers), and live.test.mjs and
fleet-live.test.mjs against a real `rovelog serve` with a plain MQTT
listener, to which the tests publish with mosquitto_pub. Screenshots go to BROWSER_OUT."""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from webui_support import Seeder, WebServer, stamp  # noqa: E402
import report_fixture as fx  # noqa: E402
import serve_support  # noqa: E402

OUT = os.path.abspath(os.environ.get("BROWSER_OUT") or os.path.join(tempfile.gettempdir(), "rovelog-browser"))
NPM_TIMEOUT = 600
NODE_TIMEOUT = 600

IMEIS = ["350000000000001", "350000000000002"]
EVIL_IMEI = "<img src=x onerror=window.pwned=1>"
EVIL_PAYLOAD = '<script>window.pwned = 1</script>{"x": "</pre>"}'


def install_playwright():
    """npm ci into OUT/npm from the committed lock file, once."""
    npm_dir = os.path.join(OUT, "npm")
    modules = os.path.join(npm_dir, "node_modules")
    if os.path.isdir(os.path.join(modules, "playwright-core")):
        return modules
    os.makedirs(npm_dir, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(npm_dir, name))
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=npm_dir, env=env, check=True, timeout=NPM_TIMEOUT)
    return modules


def seed(db):
    s = Seeder(db)
    newest = 0
    for i in range(60):
        imei = IMEIS[i % 2]
        ts = 1765900000000 + i * 60000
        payload = json.dumps({"state": {"reported": {"ts": ts, "latlng": f"{48.1 + i / 1000:.6f},{11.5 + i / 1000:.6f}",
                                                      "sp": 40 + i % 17, "evt": 0, "239": 1, "io": [1, 2, 3]}}},
                             separators=(",", ":"))
        records = [{"ts": ts, "lat": 48.1 + i / 1000, "lon": 11.5 + i / 1000, "speed": 40 + i % 17 + 0.5,
                    "io": {"239": "1", "66": str(12000 + i)}}]
        if i % 9 == 4:
            records = [{"ts": ts}]  # a record without position or speed
        newest = s.message(imei, payload, received=1765900000 + i * 60, parsed=True, records=records)
    binary_id = s.message(IMEIS[0], b"kein JSON \xff\xfe", received=1765904000)
    evil_id = s.message(EVIL_IMEI, EVIL_PAYLOAD, topic=EVIL_IMEI + "/x", received=1765904100)
    # The newest message is an ordinary one again, so the first row has a record.
    payload = json.dumps({"ts": 1765904200000, "sp": 12.5, "latlng": "48.137154,11.576124"}, separators=(",", ":"))
    newest = s.message(IMEIS[0], payload, received=1765904200, parsed=True,
                       records=[{"ts": 1765904200000, "lat": 48.137154, "lon": 11.576124, "speed": 12.5}])
    s.close()
    return {"total": 63, "newestID": newest, "imeis": IMEIS, "evilID": evil_id, "evilIMEI": EVIL_IMEI,
            "evilPayload": EVIL_PAYLOAD, "binaryID": binary_id}


MAP_IMEI = "356307042441013"
# 2026-12-17T08:00 in Berlin.
MAP_START_MS = 1797490800000


def seed_map(db):
    """One device's morning in Berlin: 10 minutes north, a 5-minute stop, 10 minutes east, 20 minutes without
    a record but one without a fix, then 5 minutes north; a record every 10 s, straight lines."""
    s = Seeder(db)
    records = []

    def add(second, lat, lon, speed, ignition="1"):
        records.append({"ts": MAP_START_MS + second * 1000, "lat": lat, "lon": lon, "speed": speed,
                        "io": {"66": "12850", "239": ignition, "21": "4"}})

    lat, lon = 52.5, 13.4
    for i in range(61):  # 08:00:00 - 08:10:00
        add(i * 10, lat + i * 0.0005, lon, 40)
    lat += 60 * 0.0005
    for i in range(1, 32):  # 08:10:10 - 08:15:10, standing with the ignition off
        add(600 + i * 10, lat, lon, 0, ignition="0")
    for i in range(1, 61):  # 08:15:20 - 08:25:10
        add(910 + i * 10, lat, lon + i * 0.0005, 50)
    records.append({"ts": MAP_START_MS + 1800 * 1000, "lat": 0.0, "lon": 0.0, "speed": 0})  # 08:30, no fix
    for i in range(31):  # 08:45:20 - 08:50:20
        add(2720 + i * 10, 52.51 + i * 0.0005, 13.45, 30)
    for n, rec in enumerate(records):
        s.message(MAP_IMEI, json.dumps({"ts": rec["ts"]}), received=MAP_START_MS // 1000 + n, parsed=True,
                  records=[rec])
    s.close()
    return {"imei": MAP_IMEI, "day": "2026-12-17", "trips": 3, "stops": 1}


CHART_IMEI = "356307042441014"
CHART_MAX_POINTS = 200_000  # kChartMaxPoints


def seed_chart_bound(db):
    """One record a second from 2026-12-17T08:00 in Berlin, one more than the value charts' bound, with plain
    SQL: the page shows the first ones and says up to when."""
    s = Seeder(db)
    s.conn.execute("INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, 1)",
                   (stamp(MAP_START_MS // 1000), CHART_IMEI + "/data", CHART_IMEI, b"{}"))
    raw_id = s.conn.execute("SELECT last_insert_rowid()").fetchone()[0]
    s.conn.executemany("INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       ((raw_id, CHART_IMEI, MAP_START_MS + i * 1000, stamp(MAP_START_MS // 1000), 52.5, 13.4, i % 90)
                        for i in range(CHART_MAX_POINTS + 1)))
    s.conn.commit()
    s.close()
    last = MAP_START_MS + (CHART_MAX_POINTS - 1) * 1000
    shown = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(last // 1000 + 3600))  # Berlin in December: UTC+1
    return {"boundIMEI": CHART_IMEI, "boundFrom": "2026-12-17", "boundTo": "2026-12-20", "boundShown": shown}


FLEET_OFFLINE_MINUTES = 60
FLEET_NAMES = {"350000000000011": "Transporter 1", "350000000000012": "Kühlwagen <b>Süd</b>",
               "350000000000014": "Bagger", "350000000000015": "Anhänger", "350000000000017": "Kran"}


EVENT_IMEIS = {"350000000000011": "Kühlwagen <b>Nord</b>", "350000000000012": ""}
EVENT_EVIL_ZONE = "<img src=x onerror=window.pwned=1>"


def seed_events(db):
    """Two devices' events of a morning in Berlin with plain SQL, each with its record: ignitions, a zone
    entered by a name that is markup, an overspeed; the first device is named."""
    s = Seeder(db)
    rows = []  # (imei, minute, type, details), oldest first
    for minute, imei_index, kind, details in [
            (0, 0, "ignition_on", {}), (2, 1, "ignition_on", {}), (5, 0, "trip_start", {}),
            (12, 0, "geofence_enter", {"zone": EVENT_EVIL_ZONE}),
            (20, 1, "overspeed", {"maxSpeed": 92, "durationS": 40, "start": MAP_START_MS + 19 * 60000}),
            (31, 0, "ignition_off", {}), (35, 1, "ignition_off", {}), (40, 0, "ignition_on", {})]:
        imei = list(EVENT_IMEIS)[imei_index]
        ts = MAP_START_MS + minute * 60000
        s.message(imei, json.dumps({"ts": ts}), received=ts // 1000, parsed=True,
                  records=[{"ts": ts, "lat": 52.5 + minute / 1000, "lon": 13.4, "speed": 30}])
        record_id = s.conn.execute("SELECT max(id) FROM records").fetchone()[0]
        s.conn.execute("INSERT INTO events (imei, record_id, ts, type, details, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                       (imei, record_id, ts, kind, json.dumps(details, ensure_ascii=False), stamp(ts // 1000)))
        rows.append({"imei": imei, "ts": ts, "type": kind})
    for imei, name in EVENT_IMEIS.items():
        if name:
            s.conn.execute("INSERT INTO device_names (imei, name) VALUES (?, ?)", (imei, name))
    s.conn.commit()
    s.close()
    return {"events": rows[::-1], "names": EVENT_IMEIS, "evilZone": EVENT_EVIL_ZONE}


def write_zones(path):
    """A zone file beside the seeded events' route: a circle named with markup, and a polygon around the
    second device's last position."""
    zones = [
        {"type": "Feature", "properties": {"name": "<b>Hof</b>", "radius": 150},
         "geometry": {"type": "Point", "coordinates": [13.4, 52.502]}},
        {"type": "Feature", "properties": {"name": "Lager Süd"},
         "geometry": {"type": "Polygon", "coordinates": [[[13.396, 52.532], [13.404, 52.532], [13.404, 52.538],
                                                          [13.396, 52.538], [13.396, 52.532]]]}},
    ]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"type": "FeatureCollection", "features": zones}, f, ensure_ascii=False)
    return [z["properties"]["name"] for z in zones]


def seed_fleet(db):
    """Six devices around Munich, their times counted back from now: driving, parked, standing, one that lost
    its fix (the last one 40 minutes ago), one silent past web.offlineMinutes (60 here), one silent for 45 minutes
    (offline only by the default of 30), and one with messages but no record."""
    s = Seeder(db)
    now = time.time()

    def report(imei, minutes_ago, lat=None, lon=None, speed=None, io=None, records=1):
        received = now - minutes_ago * 60
        recs = []
        for i in range(records):
            ts = int((received - (records - 1 - i) * 30) * 1000)
            step = (records - 1 - i) * 0.001
            recs.append({"ts": ts, "lat": None if lat is None else lat - step, "lon": lon, "speed": speed,
                         "io": io or {}})
        return s.message(imei, json.dumps({"ts": recs[-1]["ts"]}), received=received, parsed=True, records=recs)

    report("350000000000011", 1, 48.150, 11.540, 48.4, {"239": "1", "66": "12850"}, records=5)
    report("350000000000012", 20, 48.120, 11.600, 0, {"239": "0", "66": "12400"})
    report("350000000000013", 3, 48.175, 11.500, 0, {"239": "1", "66": "13900"})
    report("350000000000014", 40, 48.135, 11.470, 12, {"239": "1"})
    report("350000000000014", 2, None, None, 0, {"239": "1"})
    report("350000000000015", 125, 48.100, 11.520, 0, {"239": "0", "66": "11900"})
    report("350000000000017", 45, 48.160, 11.620, 0, {"239": "0"})
    s.message("350000000000016", "kein JSON", received=now - 5 * 60)
    for imei, name in FLEET_NAMES.items():
        s.conn.execute("INSERT INTO device_names (imei, name) VALUES (?, ?)", (imei, name))
    s.conn.commit()
    s.close()
    return {"names": FLEET_NAMES, "offlineMinutes": FLEET_OFFLINE_MINUTES, "states": {
        "350000000000011": "fährt", "350000000000012": "geparkt", "350000000000013": "steht",
        "350000000000014": "kein GPS-Fix", "350000000000015": "offline", "350000000000016": "kein GPS-Fix",
        "350000000000017": "geparkt"}, "markers": 6, "moving": "350000000000013"}


def seed_big_fleet(db, devices=1000):
    """A thousand devices on a grid over Germany, each with a few records, received within the last minutes."""
    s = Seeder(db)
    now = time.time()
    for i in range(devices):
        imei = f"36{i:013d}"
        lat, lon = 47.5 + (i // 40) * 0.32, 6.2 + (i % 40) * 0.22
        speed = (0, 35, 80)[i % 3]
        ts = int((now - (i % 50) * 6) * 1000)
        s.conn.execute("INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES (?, ?, ?, ?, 1)",
                       (stamp(now - (i % 50) * 6), imei + "/data", imei, b"{}"))
        raw_id = s.conn.execute("SELECT last_insert_rowid()").fetchone()[0]
        s.conn.execute("INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed, angle) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", (raw_id, imei, ts, stamp(now), lat, lon, speed, (i * 37) % 360))
        if i % 4 == 0:
            s.conn.execute("INSERT INTO device_names (imei, name) VALUES (?, ?)", (imei, f"Fahrzeug {i}"))
    s.conn.commit()
    s.close()
    return {"devices": devices}


LIVE_DEVICES = {"350000000000022": "Transporter 1", "350000000000030": "Kühlwagen"}


def tracker_payload(ts_ms, lat, lon, speed, angle=0, ignition=1, millivolts=12850):
    """A record in the tracker's shadow format; lat and lon None send 0/0, the tracker's 'no fix'."""
    latlng = "0.000000,0.000000" if lat is None else f"{lat:.6f},{lon:.6f}"
    return json.dumps({"state": {"reported": {"ts": ts_ms, "latlng": latlng, "sp": speed, "ang": angle,
                                              "239": ignition, "66": millivolts}}})


class LiveServe:
    """`rovelog serve` with a plain MQTT port and the viewer on loopback, in a directory of its own, fed by
    mosquitto_pub; the fleet page follows it over /live."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "serve")
        os.makedirs(self.dir)
        self.mqtt_port, self.web_port = serve_support.free_port(), serve_support.free_port()
        serve_support.write_config(self.dir, serve_support.config(
            0, self.mqtt_port, web_port=self.web_port,
            web={"offlineMinutes": FLEET_OFFLINE_MINUTES, "tileURL": ""}))
        # serve in the viewers' time zone, which the browser takes too.
        zone = os.environ.get("TZ")
        os.environ["TZ"] = "Europe/Berlin"
        try:
            self.svc = serve_support.Service(self.dir)
        finally:
            if zone is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = zone
        self.svc.wait_running()

    def publish(self, imei, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.mqtt_port), "-u", serve_support.USER,
                        "-P", serve_support.PASSWORD, "-t", f"{imei}/data", "-q", "1", "-m", payload],
                       check=True, timeout=60)

    def seed(self):
        for imei, name in LIVE_DEVICES.items():
            subprocess.run([os.environ["ROVELOG_BIN"], "device", "name", "-config", "config.json", imei, name],
                           cwd=self.dir, check=True, timeout=60, capture_output=True)
        now = int(time.time() * 1000)
        self.publish("350000000000022", tracker_payload(now - 60000, 48.150, 11.540, 48, angle=90))
        self.publish("350000000000030", tracker_payload(now - 30000, 48.120, 11.600, 0, ignition=0))
        return {"names": LIVE_DEVICES, "mqttPort": self.mqtt_port, "user": serve_support.USER,
                "password": serve_support.PASSWORD,
                "db": os.path.join(self.dir, "rovelog.db")}

    def stop(self):
        status = self.svc.stop()
        if status != 0:
            print(self.svc.stderr())
        return status


LOGIN_USER, LOGIN_PASSWORD = "anna", "Kennwort-für-Anna"


def seed_login(db):
    """A few messages, and one account made the way an operator makes it: `rovelog user add` reading the
    password from a pipe."""
    s = Seeder(db)
    for i in range(3):
        s.message(MAP_IMEI, json.dumps({"ts": MAP_START_MS + i * 1000}), received=MAP_START_MS // 1000 + i,
                  parsed=True, records=[{"ts": MAP_START_MS + i * 1000, "lat": 52.5, "lon": 13.4, "speed": 0}])
    s.close()
    subprocess.run([os.environ["ROVELOG_BIN"], "user", "add", "-db", db, LOGIN_USER],
                   input=(LOGIN_PASSWORD + "\n").encode(), check=True, timeout=60)
    return {"user": LOGIN_USER, "password": LOGIN_PASSWORD, "imei": MAP_IMEI}


# A 1x1 PNG: what the tile server answers for every tile.
TILE_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


class TileServer:
    """An HTTP server on loopback that answers every GET with TILE_PNG and counts the requests."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(TILE_PNG)))
                self.end_headers()
                self.wfile.write(TILE_PNG)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


LIVE_IMEIS = {"mapIMEI": "356307042441201", "listIMEI": "356307042441202", "otherIMEI": "356307042441203"}


def run_live(modules):
    """live.test.mjs against `rovelog serve` in a directory of its own: the viewer and a plain MQTT listener
    on free loopback ports."""
    directory = tempfile.mkdtemp(prefix="rovelog-browser-live.")
    try:
        plain_port, web_port = serve_support.free_port(), serve_support.free_port()
        serve_support.write_config(directory, serve_support.config(0, plain_port, web_port=web_port))
        service = serve_support.Service(directory)
        try:
            service.wait_running()
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{web_port}", MQTT_PORT=str(plain_port),
                       MQTT_USER=serve_support.USER, MQTT_PASSWORD=serve_support.PASSWORD, OUT_DIR=OUT,
                       NODE_MODULES=modules, EXPECT=json.dumps(LIVE_IMEIS))
            result = run_node("live.test.mjs", env)
        finally:
            status = service.stop()
        if status != 0:
            print(f"serve ended with {status}:\n{service.stderr()}")
            return 1
        return result
    finally:
        shutil.rmtree(directory, ignore_errors=True)


REPORT_IMEI = "356307042441013"


def seed_reports(db):
    """The reports' three days (report_fixture.py) as records; what the page should show."""
    s = Seeder(db)
    for drive in fx.drives():
        records = [{"ts": r["ts"], "lat": r["lat"] / 1e7, "lon": r["lon"] / 1e7, "speed": r["sp"],
                    "io": {str(i): str(v) for i, _, v in r["io"]}} for r in drive]
        s.message(REPORT_IMEI, "{}", received=drive[0]["ts"] // 1000, parsed=True, records=records)
    s.close()
    return {"imei": REPORT_IMEI, "from": "2026-12-14", "to": "2026-12-17",
            "days": [{"date": d[0], "km": d[1] * fx.STEP_KM} for d in fx.DAYS], "trips": len(fx.TRIPS)}


def run_reports(modules, tmp):
    """reports.test.mjs on a viewer of its own: the zones are read at its start, the records seeded after it
    made the schema."""
    db = os.path.join(tmp, "reports.db")
    zone_file = os.path.join(tmp, "report-zones.geojson")
    with open(zone_file, "w", encoding="utf-8") as f:
        json.dump(fx.ZONES, f, ensure_ascii=False)
    server = WebServer(db, env={"TZ": "Europe/Berlin", "ROVELOG_TESTSERVER_ZONES": zone_file})
    result = 1
    try:
        env = dict(os.environ, TZ="Europe/Berlin", BASE_URL=f"http://127.0.0.1:{server.port}", OUT_DIR=OUT,
                   NODE_MODULES=modules, EXPECT=json.dumps(seed_reports(db)))
        result = run_node("reports.test.mjs", env)
    finally:
        if server.stop() != 0:
            print(server.log())
            result = 1
    return result
COMMANDS_IMEI = "356307042441211"
COMMANDS_PASSWORD = "ein-langes-Passwort"


def run_commands(modules):
    """commands.test.mjs against `rovelog serve` with two accounts (admin and viewer) and a tracker that
    answers each command; afterwards the tracker must have been sent exactly what the admin sent."""
    import paho.mqtt.client as mqtt
    directory = tempfile.mkdtemp(prefix="rovelog-browser-commands.")
    try:
        plain_port, web_port = serve_support.free_port(), serve_support.free_port()
        serve_support.write_config(directory, serve_support.config(0, plain_port, web_port=web_port))
        for name, role in (("chef", "admin"), ("anna", "viewer")):
            subprocess.run([serve_support.BIN, "user", "add", "-role", role, name], cwd=directory, check=True,
                           input=COMMANDS_PASSWORD + "\n", text=True, capture_output=True, timeout=60)
        service = serve_support.Service(directory)
        received = []
        tracker = mqtt.Client(client_id="tracker-" + COMMANDS_IMEI, protocol=mqtt.MQTTv311)
        tracker.username_pw_set(serve_support.USER, serve_support.PASSWORD)

        def on_message(client, userdata, msg):
            text = json.loads(msg.payload)["CMD"]
            received.append(text)
            client.publish(f"{COMMANDS_IMEI}/data", json.dumps({"RSP": "Antwort:" + text}), qos=1)

        def on_connect(client, userdata, flags, rc):
            client.subscribe(f"{COMMANDS_IMEI}/commands", qos=1)

        tracker.on_message = on_message
        tracker.on_connect = on_connect
        try:
            service.wait_running()
            tracker.connect("127.0.0.1", plain_port)
            tracker.loop_start()
            expect = {"admin": "chef", "viewer": "anna", "password": COMMANDS_PASSWORD, "imei": COMMANDS_IMEI,
                      "answerPrefix": "Antwort:"}
            env = dict(os.environ, TZ="Europe/Berlin", BASE_URL=f"http://127.0.0.1:{web_port}", OUT_DIR=OUT,
                       NODE_MODULES=modules, EXPECT=json.dumps(expect))
            result = run_node("commands.test.mjs", env)
        finally:
            tracker.loop_stop()
            tracker.disconnect()
            status = service.stop()
        if status != 0:
            print(f"serve ended with {status}:\n{service.stderr()}")
            return 1
        if received != ["getver", "setdigout 1"]:
            print("FAIL the tracker was sent", received)
            return 1
        return result
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def run_node(script, env):
    return subprocess.run(["node", os.path.join(HERE, script)], env=env, timeout=NODE_TIMEOUT).returncode


def main():
    os.makedirs(OUT, exist_ok=True)
    modules = install_playwright()
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "browser.db")
        map_db = os.path.join(tmp, "map.db")
        tiles = TileServer()
        tile_url = f"http://127.0.0.1:{tiles.port}/tiles/{{z}}/{{x}}/{{y}}.png"
        servers = []
        try:
            servers.append(WebServer(db, env={"TZ": "Europe/Berlin"}))
            servers.append(WebServer(map_db, env={"TZ": "Europe/Berlin"}))
            servers.append(WebServer(map_db, env={"TZ": "Europe/Berlin"}, tile_url=tile_url))
            login_db = os.path.join(tmp, "login.db")
            servers.append(WebServer(login_db, env={"TZ": "Europe/Berlin", "ROVELOG_TESTSERVER_ACCOUNTS": "1"}))
            login_expect = seed_login(login_db)
            expect = seed(db)
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{servers[0].port}", OUT_DIR=OUT,
                       NODE_MODULES=modules, EXPECT=json.dumps(expect))
            results.append(run_node("webui.test.mjs", env))
            map_expect = seed_map(map_db)
            map_expect["tileOrigin"] = f"http://127.0.0.1:{tiles.port}"
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{servers[1].port}",
                       TILES_BASE_URL=f"http://127.0.0.1:{servers[2].port}", OUT_DIR=OUT, NODE_MODULES=modules,
                       EXPECT=json.dumps(map_expect))
            results.append(run_node("map.test.mjs", env))
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{servers[3].port}", OUT_DIR=OUT, NODE_MODULES=modules,
                       EXPECT=json.dumps(login_expect))
            results.append(run_node("login.test.mjs", env))
            fleet_db = os.path.join(tmp, "fleet.db")
            big_db = os.path.join(tmp, "big-fleet.db")
            servers.append(WebServer(fleet_db, env={"TZ": "Europe/Berlin",
                                                    "ROVELOG_TESTSERVER_OFFLINE_MINUTES": str(FLEET_OFFLINE_MINUTES)}))
            servers.append(WebServer(big_db, env={"TZ": "Europe/Berlin"}))
            fleet_expect = seed_fleet(fleet_db)
            fleet_expect["bigDevices"] = seed_big_fleet(big_db)["devices"]
            env = dict(os.environ, TZ="Europe/Berlin", BASE_URL=f"http://127.0.0.1:{servers[4].port}",
                       BIG_BASE_URL=f"http://127.0.0.1:{servers[5].port}", FLEET_DB=fleet_db, OUT_DIR=OUT,
                       NODE_MODULES=modules, EXPECT=json.dumps(fleet_expect))
            results.append(run_node("fleet.test.mjs", env))
            events_db = os.path.join(tmp, "events.db")
            zone_file = os.path.join(tmp, "zonen.geojson")
            zones = write_zones(zone_file)
            servers.append(WebServer(events_db, env={"TZ": "Europe/Berlin", "ROVELOG_TESTSERVER_ZONES": zone_file}))
            events_expect = seed_events(events_db)
            events_expect["zones"] = zones
            env = dict(os.environ, TZ="Europe/Berlin", BASE_URL=f"http://127.0.0.1:{servers[-1].port}", OUT_DIR=OUT,
                       NODE_MODULES=modules, EXPECT=json.dumps(events_expect))
            results.append(run_node("events.test.mjs", env))
            bound_db = os.path.join(tmp, "chart-bound.db")
            servers.append(WebServer(bound_db, env={"TZ": "Europe/Berlin"}))
            chart_expect = seed_chart_bound(bound_db)
            chart_expect.update(imei=map_expect["imei"], day=map_expect["day"])
            env = dict(os.environ, BASE_URL=f"http://127.0.0.1:{servers[1].port}",
                       BOUND_BASE_URL=f"http://127.0.0.1:{servers[-1].port}", OUT_DIR=OUT, NODE_MODULES=modules,
                       EXPECT=json.dumps(chart_expect))
            results.append(run_node("verlauf.test.mjs", env))
            results.append(run_reports(modules, tmp))
            live = LiveServe(tmp)
            try:
                live_expect = live.seed()
                env = dict(os.environ, TZ="Europe/Berlin", BASE_URL=f"http://127.0.0.1:{live.web_port}",
                           OUT_DIR=OUT, NODE_MODULES=modules, EXPECT=json.dumps(live_expect))
                results.append(run_node("fleet-live.test.mjs", env))
            finally:
                if live.stop() != 0:
                    results.append(1)
            results.append(run_live(modules))
            results.append(run_commands(modules))
            if not any(path.startswith("/tiles/") and path.endswith(".png") for path in tiles.requests):
                print("FAIL the tile server was not asked for a tile:", tiles.requests[:5])
                results.append(1)
        finally:
            statuses = [server.stop() for server in servers]
            tiles.stop()
        for server, status in zip(servers, statuses):
            if status != 0:
                print(server.log())
                return 1
        print("screenshots:", OUT)
        return max(results, default=1)


if __name__ == "__main__":
    sys.exit(main())
