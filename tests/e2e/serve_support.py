"""Helpers for the end-to-end tests of `rovelog serve`: a running service in a
temporary directory with its own configuration and free loopback ports, MQTT
clients (paho) that report what the broker answered, MQTT by hand (mqtt_raw)
with the service's login, and SQL through the sqlite3 shell."""

import functools
import json
import os
import queue
import random as _random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import warnings

try:
    import paho.mqtt.client as mqtt
except ImportError:  # an interpreter beside the system's one: use the system's package
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

import mqtt_raw

# Absolute, since the service runs in a directory of its own.
BIN = os.path.abspath(os.environ["ROVELOG_BIN"]) if os.environ.get("ROVELOG_BIN") else ""

# Upper bounds only: how long to wait for something that normally takes far less.
START_TIMEOUT = 120
STOP_TIMEOUT = 60
CLIENT_TIMEOUT = 30

USER = "fmc003"
PASSWORD = "Tr4cker-Geheim"

# MQTT by hand (mqtt_raw) with the service's login unless a call names another.
RawClient = functools.partial(mqtt_raw.RawClient, user=USER, password=PASSWORD)
connect_packet = functools.partial(mqtt_raw.connect_packet, user=USER, password=PASSWORD)
session = functools.partial(mqtt_raw.session, user=USER, password=PASSWORD)

LINE_RE = re.compile(
    r"^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d) level=(INFO|WARN|ERROR) msg=(\"(?:[^\"\\]|\\.)*\"|\S+)(.*)$"
)


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        return True


def free_port():
    """A port that nothing is bound to. Taken below the range the system hands
    out as source ports of outgoing connections, so that a client of a test
    running beside this one cannot take it before the service binds it; port 0
    (any free port) when that range leaves no room below it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 0
    if low > 11000:
        for _ in range(200):
            port = _random.randrange(10000, low)
            if _bindable(port):
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def config(tls_port=0, plain_port=0, web_port=None, **overrides):
    """A configuration on loopback: web viewer off unless a port is given."""
    cfg = {
        "domain": "localhost",
        "extraHosts": ["127.0.0.1"],
        "tlsPort": tls_port,
        "plainPort": plain_port,
        "database": "rovelog.db",
        "certs": {"dir": "certs"},
        "dongle": {"username": USER, "password": PASSWORD},
        "web": {"enabled": False} if web_port is None else {"enabled": True, "port": web_port,
                                                             "listen": "127.0.0.1"},
    }
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(cfg.get(key), dict):
            cfg[key] = {**cfg[key], **value}
        else:
            cfg[key] = value
    return cfg


def write_config(directory, cfg, name="config.json"):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        if isinstance(cfg, str):
            f.write(cfg)
        else:
            json.dump(cfg, f)
    return path


def parse_line(line):
    """(level, msg, rest) of a log line, or None when it is not one."""
    m = LINE_RE.match(line)
    if not m:
        return None
    msg = m.group(2)
    if msg.startswith('"'):
        msg = json.loads(msg)  # the escapes used for messages are a subset of JSON's
    return m.group(1), msg, m.group(3)


def without_time(line):
    """The line from its level on."""
    return line[line.index(" level=") + 1:]


def run_serve(directory, *args, timeout=START_TIMEOUT):
    """Runs `serve` to its end; (status, stdout, stderr)."""
    r = subprocess.run([BIN, "serve", *args], cwd=directory, capture_output=True, timeout=timeout,
                       env={**os.environ, "LC_ALL": "C.UTF-8"})
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8")


class Service:
    """`rovelog serve` in the background, its output going to files."""

    def __init__(self, directory, config_name="config.json"):
        self.dir = directory
        self.out_path = os.path.join(directory, f"serve-{uuid.uuid4().hex[:8]}.out")
        self.err_path = self.out_path[:-4] + ".err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([BIN, "serve", "-config", config_name], cwd=directory,
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env={**os.environ, "LC_ALL": "C.UTF-8"})

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def lines(self):
        return self.stderr().splitlines()

    def wait_for_line(self, msg, timeout=START_TIMEOUT, count=1):
        """Waits until `count` lines carry the message; fails when the process ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [l for l in self.lines() if (p := parse_line(l)) and p[1] == msg]
            if len(found) >= count:
                return found[count - 1]
            if self.proc.poll() is not None:
                raise AssertionError(f"serve ended ({self.proc.returncode}) before {msg!r}:\n{self.stderr()}")
            time.sleep(0.05)
        raise AssertionError(f"no {msg!r} within {timeout}s:\n{self.stderr()}")

    def wait_running(self):
        return self.wait_for_line("Broker läuft")

    def catches(self, sig):
        """Whether the process has its own handler for the signal yet."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
        except OSError:
            pass
        return False

    def stop(self, *sigs):
        """Sends the signals (SIGTERM by default) and waits; returns the exit status.
        The service registers its stop handler just after "Broker läuft"; a signal
        that came before would end it the default way, so wait for the handler."""
        sigs = sigs or (signal.SIGTERM,)
        deadline = time.monotonic() + START_TIMEOUT
        while self.proc.poll() is None and not self.catches(sigs[0]) and time.monotonic() < deadline:
            time.sleep(0.01)
        for sig in sigs:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
        return self.proc.wait(timeout=STOP_TIMEOUT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=STOP_TIMEOUT)


class OneServicePerClass:
    """Mixin for a test class whose tests share one `rovelog serve`: it starts
    before the first test and stops after the last, and an exit status other
    than 0 fails the class. A subclass returns its configuration from
    `configure()` (setting the ports it picked on the class) and may prepare
    the directory further in `prepare()` (certificates); `dir` and `db` are set
    before either runs."""

    DIR_PREFIX = "serve_e2e."

    @classmethod
    def configure(cls):
        raise NotImplementedError

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not BIN:
            raise unittest.SkipTest("ROVELOG_BIN not set")
        cls.dir = tempfile.mkdtemp(prefix=cls.DIR_PREFIX)
        cls.db = os.path.join(cls.dir, "rovelog.db")
        try:
            write_config(cls.dir, cls.configure())
            cls.prepare()
            cls.svc = Service(cls.dir)
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise
        try:
            cls.svc.wait_running()
        except BaseException:
            cls.svc.kill()
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        status = cls.svc.stop()
        log = cls.svc.stderr()
        shutil.rmtree(cls.dir, ignore_errors=True)
        super().tearDownClass()
        if status != 0:
            raise AssertionError(f"serve ended with {status}:\n{log}")


def sql(db_path, query):
    """Rows of a query through the sqlite3 shell, as lists of values."""
    r = subprocess.run(["sqlite3", "-json", "-bail", db_path, query], capture_output=True, text=True,
                       timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError(f"sqlite3 {query!r}: {r.stderr}")
    if not r.stdout.strip():
        return []
    # Pairs rather than dicts, so that columns of the same name stay apart.
    return json.loads(r.stdout, object_pairs_hook=lambda pairs: [v for _, v in pairs])


def sql_exec(db_path, statement):
    r = subprocess.run(["sqlite3", "-bail", "-cmd", ".timeout 5000", db_path, statement],
                       capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError(f"sqlite3 {statement!r}: {r.stderr}")


VERSIONS = {"3.1": mqtt.MQTTv31, "3.1.1": mqtt.MQTTv311, "5": mqtt.MQTTv5}


class _PahoClient(mqtt.Client):
    """paho lets a TLS error on the socket (an alert, an EOF without
    close_notify) escape from its network thread, which then dies without
    telling anyone. Here such an error is a lost connection, as a reset is."""

    def _sock_recv(self, bufsize):
        try:
            return super()._sock_recv(bufsize)
        except ssl.SSLError as e:
            raise ConnectionResetError(f"TLS: {e}") from e

    def _sock_send(self, buf):
        try:
            return super()._sock_send(buf)
        except ssl.SSLError as e:
            raise ConnectionResetError(f"TLS: {e}") from e


class Client:
    """A paho client whose events land in a queue, so tests can wait for them.
    With `auto_reconnect` it connects again a second after a lost connection,
    as a tracker does; otherwise not within a test's time."""

    def __init__(self, version="3.1.1", client_id=None, user=None, password=None, tls=None,
                 clean=True, auto_reconnect=False, max_inflight=20):
        self.version = version
        self.events = queue.Queue()
        self.client_id = client_id or f"t-{uuid.uuid4().hex[:10]}"
        self.clean = clean
        kwargs = {}
        if version != "5":
            kwargs["clean_session"] = clean
        self.c = _PahoClient(client_id=self.client_id, protocol=VERSIONS[version], **kwargs)
        self.c.max_inflight_messages_set(max_inflight)
        if auto_reconnect:
            self.c.reconnect_delay_set(min_delay=1, max_delay=1)
        else:
            self.c.reconnect_delay_set(min_delay=300, max_delay=300)
        if user is not None or password is not None:
            self.c.username_pw_set(user, password)
        if tls:
            # paho 1.6 builds its TLS context with a protocol constant Python now deprecates.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                self.c.tls_set(**tls)
        self.c.on_connect = self._on_connect
        self.c.on_disconnect = self._on_disconnect
        self.c.on_message = self._on_message
        self.c.on_subscribe = self._on_subscribe
        self.connected = threading.Event()
        self.started = False

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        code = int(getattr(rc, "value", rc))
        if code == 0:
            self.connected.set()
        self.events.put(("connack", code))

    def _on_disconnect(self, client, userdata, rc, properties=None):
        self.connected.clear()
        self.events.put(("disconnect", int(getattr(rc, "value", rc))))

    def _on_message(self, client, userdata, msg):
        self.events.put(("message", msg.topic, msg.payload, msg.qos, msg.retain))

    def _on_subscribe(self, client, userdata, mid, granted, properties=None):
        self.events.put(("suback", [int(getattr(g, "value", g)) for g in granted]))

    def connect(self, port, host="127.0.0.1"):
        """('connack', code) or ('failed', why) when no CONNACK came."""
        try:
            if self.version == "5":
                self.c.connect(host, port, keepalive=60, clean_start=self.clean)
            else:
                self.c.connect(host, port, keepalive=60)
        except (OSError, ValueError) as e:
            return ("failed", f"{type(e).__name__}: {e}")
        self.c.loop_start()
        self.started = True
        event = self.next_event(("connack", "disconnect"))
        if event is None:
            return ("failed", "timeout")
        if event[0] == "disconnect":
            return ("failed", f"disconnected rc={event[1]}")
        return event

    def next_event(self, kinds, timeout=CLIENT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event[0] in kinds:
                return event

    def publish(self, topic, payload, qos=1, retain=False, timeout=CLIENT_TIMEOUT):
        """Publishes and, for QoS 1 and 2, waits for the broker's answer."""
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        if qos > 0:
            wait_until(info.is_published, timeout)
        return info

    def subscribe(self, topic_filter, qos=1):
        self.c.subscribe(topic_filter, qos=qos)
        return self.next_event(("suback",))

    def close(self):
        if self.started:
            self.c.disconnect()
            self.c.loop_stop()
            self.started = False


def wait_until(predicate, timeout):
    """True once predicate() holds; False when the time is up first."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def tls_options(certs_dir, with_client_cert=True, cert=None, key=None):
    opts = {"ca_certs": os.path.join(certs_dir, "ca.crt")}
    if with_client_cert:
        opts["certfile"] = cert or os.path.join(certs_dir, "device.crt")
        opts["keyfile"] = key or os.path.join(certs_dir, "device.key")
    return opts


def gencerts(directory, cfg_name="config.json"):
    r = subprocess.run([BIN, "gencerts", cfg_name], cwd=directory, capture_output=True, text=True,
                       timeout=START_TIMEOUT)
    if r.returncode != 0:
        raise AssertionError(f"gencerts: {r.stdout}{r.stderr}")


def record_payload(ts, **io):
    """A tracker payload with one record in the device's shadow format."""
    return json.dumps({"state": {"reported": {"ts": ts, "latlng": "52.52,13.405", "sp": 40, **io}}})
