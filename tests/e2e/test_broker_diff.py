"""Differential tests of the broker library: the same scripted scenarios run
with python3-paho-mqtt against Debian's mosquitto and against our broker (a
bare test executable with the allow-all authenticator), and what the clients
observe must agree."""

import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

try:
    import paho.mqtt.client as mqtt
except ImportError:  # a Python without the Debian package: use the system's
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", "-m", "unittest"] + sys.argv[1:])
    raise

PATIENCE = 10.0  # upper bound for waiting on what should come promptly
QUIET = 0.7      # how long to listen to be fairly sure nothing more comes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("broker ended early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("broker did not listen")


class Mosquitto:
    """Debian's mosquitto on a free loopback port, anonymous, no persistence."""

    name = "mosquitto"

    def __init__(self, refuse_all=False):
        self.dir = tempfile.mkdtemp(prefix="rovelog-mosq-")
        self.port = free_port()
        conf = Path(self.dir) / "mosquitto.conf"
        conf.write_text(
            f"listener {self.port} 127.0.0.1\n"
            f"allow_anonymous {'false' if refuse_all else 'true'}\n"
            "persistence false\n"
            "max_queued_messages 1000\n"
        )
        self.proc = subprocess.Popen(["mosquitto", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Ours:
    """Our broker library in the bare test executable."""

    name = "rovelog"

    def __init__(self, refuse_all=False):
        args = [str(runner_path())]
        if refuse_all:
            args.append("--refuse-all")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.stop()
            raise RuntimeError("broker did not start")
        self.port = int(line[1])
        wait_listening(self.port, self.proc)

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def runner_path():
    explicit = os.environ.get("ROVELOG_MQTT_TEST_BROKER")
    if explicit:
        return Path(explicit)
    return Path(os.environ.get("ROVELOG_BIN", "")).parent / "tests" / "mqtt_test_broker"


class Client:
    """A paho client whose received messages and connection events land in queues."""

    def __init__(self, port, client_id, version=mqtt.MQTTv311, clean=True, will=None,
                 session_expiry=None):
        self.version = version
        kwargs = {"client_id": client_id, "protocol": version}
        if version != mqtt.MQTTv5:
            kwargs["clean_session"] = clean
        self.client = mqtt.Client(**kwargs)
        self.messages = queue.Queue()
        self.connacks = queue.Queue()
        self.disconnects = queue.Queue()
        self.subacks = queue.Queue()
        self.published = set()
        self.published_cv = threading.Condition()
        self.client.on_message = lambda c, u, m: self.messages.put(
            (m.topic, m.payload.decode(), m.qos, bool(m.retain)))
        if version == mqtt.MQTTv5:
            self.client.on_connect = lambda c, u, flags, rc, props=None: self.connacks.put(
                (int(rc.value) if hasattr(rc, "value") else int(rc), bool(flags.get("session present"))))
            self.client.on_disconnect = lambda c, u, rc, props=None: self.disconnects.put(rc)
            self.client.on_subscribe = lambda c, u, mid, rcs, props=None: self.subacks.put(
                [int(r.value) for r in rcs])
        else:
            self.client.on_connect = lambda c, u, flags, rc: self.connacks.put(
                (rc, bool(flags.get("session present"))))
            self.client.on_disconnect = lambda c, u, rc: self.disconnects.put(rc)
            self.client.on_subscribe = lambda c, u, mid, granted: self.subacks.put(list(granted))
        self.client.on_publish = self._on_publish
        if will:
            topic, payload, qos, retain = will
            self.client.will_set(topic, payload, qos, retain)
        self.port = port
        self.clean = clean
        self.session_expiry = session_expiry

    def _on_publish(self, c, u, mid):
        with self.published_cv:
            self.published.add(mid)
            self.published_cv.notify_all()

    def connect(self):
        """Returns (return code, session present)."""
        if self.version == mqtt.MQTTv5:
            from paho.mqtt.properties import Properties
            from paho.mqtt.packettypes import PacketTypes
            props = None
            if self.session_expiry is not None:
                props = Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = self.session_expiry
            self.client.connect("127.0.0.1", self.port, keepalive=30, clean_start=self.clean,
                                properties=props)
        else:
            self.client.connect("127.0.0.1", self.port, keepalive=30)
        self.client.loop_start()
        try:
            return self.connacks.get(timeout=PATIENCE)
        except queue.Empty:
            return ("no CONNACK", None)

    def subscribe(self, topic, qos):
        self.client.subscribe(topic, qos)
        return self.subacks.get(timeout=PATIENCE)

    def publish(self, topic, payload, qos=0, retain=False):
        info = self.client.publish(topic, payload, qos, retain)
        if qos > 0:
            with self.published_cv:
                self.published_cv.wait_for(lambda: info.mid in self.published, timeout=PATIENCE)
            return info.mid in self.published
        return True

    def collect(self, quiet=QUIET):
        """Everything that arrives until nothing has come for `quiet` seconds."""
        out = []
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                out.append(self.messages.get(timeout=quiet))
            except queue.Empty:
                break
        return out

    def vanish(self):
        """Ends the connection without DISCONNECT."""
        sock = self.client.socket()
        self.client.loop_stop()
        if sock:
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()

    def disconnect(self):
        self.client.disconnect()
        self.client.loop_stop()

    def was_disconnected(self, timeout=PATIENCE):
        try:
            self.disconnects.get(timeout=timeout)
            return True
        except queue.Empty:
            return False


# ---- scenarios: each takes a broker's port and returns what the clients observed ----

def scenario_qos_matrix(port, version):
    observed = {}
    sub = Client(port, "diff-sub", version)
    pub = Client(port, "diff-pub", version)
    sub.connect()
    pub.connect()
    for sub_qos in (0, 1, 2):
        topic = f"matrix/{sub_qos}"
        observed[f"suback {sub_qos}"] = sub.subscribe(topic, sub_qos)
        for pub_qos in (0, 1, 2):
            pub.publish(topic, f"s{sub_qos}p{pub_qos}", pub_qos)
    observed["received"] = sorted(sub.collect())
    sub.disconnect()
    pub.disconnect()
    return observed


def scenario_retained(port, version):
    pub = Client(port, "ret-pub", version)
    pub.connect()
    pub.publish("ret/a", "first", 1, True)
    pub.publish("ret/a", "second", 1, True)
    pub.publish("ret/b", "keep", 2, True)
    pub.publish("ret/c", "gone", 1, True)
    pub.publish("ret/c", "", 1, True)
    sub = Client(port, "ret-sub", version)
    sub.connect()
    observed = {"suback": sub.subscribe("ret/#", 2)}
    observed["on subscribe"] = sorted(sub.collect())
    pub.publish("ret/a", "live", 1, True)
    observed["live"] = sub.collect()
    sub.disconnect()
    pub.disconnect()
    return observed


def scenario_wildcards(port, version):
    filters = ["#", "+", "+/+", "a/#", "a/+", "+/b", "/+", "$foo/#", "+/x", "a/b/#", "$foo/+"]
    subs = []
    for i, f in enumerate(filters):
        c = Client(port, f"wild-{i}", version)
        c.connect()
        c.subscribe(f, 0)
        subs.append((f, c))
    pub = Client(port, "wild-pub", version)
    pub.connect()
    for topic in ["a", "a/b", "a/b/c", "/b", "/", "$foo/x", "$foo", "b/x", "a/", "x"]:
        pub.publish(topic, topic, 1)
    observed = {}
    for f, c in subs:
        observed[f] = sorted(t for t, _, _, _ in c.collect())
        c.disconnect()
    pub.disconnect()
    return observed


def scenario_will(port, version):
    watcher = Client(port, "will-watch", version)
    watcher.connect()
    watcher.subscribe("wills/#", 1)
    vanishing = Client(port, "will-vanish", version, will=("wills/vanish", "bye", 1, False))
    vanishing.connect()
    vanishing.vanish()
    leaving = Client(port, "will-leave", version, will=("wills/leave", "never", 1, False))
    leaving.connect()
    leaving.disconnect()
    observed = {"wills": sorted(watcher.collect())}
    retained = Client(port, "will-retained", version, will=("wills/kept", "kept", 0, True))
    retained.connect()
    retained.vanish()
    watcher.collect()
    late = Client(port, "will-late", version)
    late.connect()
    late.subscribe("wills/kept", 0)
    observed["retained will"] = late.collect()
    watcher.disconnect()
    late.disconnect()
    return observed


def scenario_session_resume(port, version):
    expiry = 300 if version == mqtt.MQTTv5 else None
    sub = Client(port, "resume", version, clean=False, session_expiry=expiry)
    observed = {"first connect": sub.connect()}
    sub.subscribe("resume/#", 2)
    sub.disconnect()
    pub = Client(port, "resume-pub", version)
    pub.connect()
    for qos in (0, 1, 2, 1):
        pub.publish(f"resume/{qos}", f"offline q{qos}", qos)
    pub.disconnect()
    again = Client(port, "resume", version, clean=False, session_expiry=expiry)
    observed["resumed connect"] = again.connect()
    observed["queued"] = sorted(again.collect())
    again.disconnect()
    fresh = Client(port, "resume", version, clean=True)
    observed["clean connect"] = fresh.connect()
    fresh.disconnect()
    return observed


def scenario_takeover(port, version):
    first = Client(port, "twin", version)
    observed = {"first": first.connect()}
    second = Client(port, "twin", version)
    observed["second"] = second.connect()
    observed["first disconnected"] = first.was_disconnected()
    # paho reconnects by itself otherwise; stop the first one's loop before it does
    first.client.loop_stop()
    second.subscribe("twin/x", 1)
    pub = Client(port, "twin-pub", version)
    pub.connect()
    pub.publish("twin/x", "still here", 1)
    observed["second receives"] = second.collect()
    second.disconnect()
    pub.disconnect()
    return observed


def scenario_sys_publish(port, version):
    """Clients' publishes to $SYS are acknowledged but go nowhere."""
    watcher = Client(port, "sys-watch", version)
    watcher.connect()
    observed = {"suback": watcher.subscribe("$SYS/test/#", 1)}
    pub = Client(port, "sys-pub", version)
    pub.connect()
    observed["acked"] = [pub.publish("$SYS/test/x", "x", 1), pub.publish("$SYS/test/y", "y", 2),
                         pub.publish("$SYS/test/r", "r", 1, True)]
    observed["delivered"] = watcher.collect()
    late = Client(port, "sys-late", version)
    late.connect()
    late.subscribe("$SYS/test/#", 1)
    observed["retained"] = late.collect()
    for c in (watcher, pub, late):
        c.disconnect()
    return observed


def scenario_takeover_will(port, version):
    """The will of a taken-over connection: sent when a clean start ends its
    session, not when the new connection resumes it."""
    watcher = Client(port, "tw-watch", version)
    watcher.connect()
    watcher.subscribe("tw/#", 1)
    observed = {}
    for clean in (True, False):
        expiry = 100 if version == mqtt.MQTTv5 and not clean else None
        old = Client(port, "tw-twin", version, clean=clean, will=("tw/will", f"clean={clean}", 1, False),
                     session_expiry=expiry)
        old.connect()
        new = Client(port, "tw-twin", version, clean=clean, session_expiry=expiry)
        observed[f"connack clean={clean}"] = new.connect()
        old.was_disconnected()
        old.client.loop_stop()
        observed[f"wills clean={clean}"] = watcher.collect()
        new.disconnect()
    watcher.disconnect()
    return observed


def scenario_refused(port, version):
    client = Client(port, "refused", version)
    client.client.username_pw_set("user", "wrong")
    rc = client.connect()
    client.client.loop_stop()
    return {"connack": rc[0]}


SCENARIOS = [
    ("qos matrix", scenario_qos_matrix),
    ("retained", scenario_retained),
    ("wildcards and $-topics", scenario_wildcards),
    ("wills", scenario_will),
    ("session resume", scenario_session_resume),
    ("takeover", scenario_takeover),
    ("$SYS publish", scenario_sys_publish),
    ("takeover and will", scenario_takeover_will),
]

VERSIONS = [("3.1.1", mqtt.MQTTv311), ("5", mqtt.MQTTv5)]


@unittest.skipUnless(shutil.which("mosquitto"), "mosquitto is not installed")
class BrokerDifferential(unittest.TestCase):
    """Each scenario on a fresh mosquitto and a fresh broker of ours."""

    @classmethod
    def setUpClass(cls):
        if not runner_path().exists():
            raise unittest.SkipTest(f"test broker not built: {runner_path()}")

    def compare(self, scenario, version, refuse_all=False):
        results = {}
        for kind in (Mosquitto, Ours):
            broker = kind(refuse_all=refuse_all)
            try:
                results[kind.name] = scenario(broker.port, version)
            finally:
                broker.stop()
        self.assertEqual(results["rovelog"], results["mosquitto"])

    def test_scenarios(self):
        for name, scenario in SCENARIOS:
            for version_name, version in VERSIONS:
                with self.subTest(scenario=name, version=version_name):
                    self.compare(scenario, version)

    def test_refused_login(self):
        # 3.1.1: both answer "not authorized" (5). MQTT 5: mosquitto says "not
        # authorized" (0x87) where ours, by design, says "bad user name or
        # password" (0x86); both refuse.
        expected = {"3.1.1": (5, 5), "5": (0x87, 0x86)}
        for version_name, version in VERSIONS:
            with self.subTest(version=version_name):
                mosquitto, ours = Mosquitto(refuse_all=True), None
                try:
                    theirs = scenario_refused(mosquitto.port, version)
                finally:
                    mosquitto.stop()
                ours = Ours(refuse_all=True)
                try:
                    mine = scenario_refused(ours.port, version)
                finally:
                    ours.stop()
                self.assertEqual((theirs["connack"], mine["connack"]), expected[version_name])


if __name__ == "__main__":
    unittest.main()
