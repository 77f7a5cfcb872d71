"""The viewer's live stream (/live) as a client sees it: curl holding the
stream open and its Server-Sent Events parsed as they come, and the samples
of /metrics."""

import http.client
import re
import subprocess
import threading
import time

from serve_support import CLIENT_TIMEOUT

SAMPLE_RE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')


class Event:
    def __init__(self, id, type, data, at):
        self.id, self.type, self.data, self.at = id, type, data, at

    def __repr__(self):
        return f"Event({self.id}, {self.type}, {self.data[:60]!r})"


class LiveReader:
    """`curl -N` on /live: the status line, the header fields (lower-case
    names), the comments and the events in the order they came, each with the
    monotonic time it arrived. `on_event(event)` runs in the reading thread as
    soon as an event is complete, before the next byte is read."""

    def __init__(self, port, target="/live", last_event_id=None, on_event=None, extra=(), base=None):
        """`base` replaces http://127.0.0.1:port (e.g. https://localhost:port, with --cacert in `extra`)."""
        args = ["curl", "-s", "-N", "-i", *extra, (base or f"http://127.0.0.1:{port}") + target]
        if last_event_id is not None:
            args += ["-H", f"Last-Event-ID: {last_event_id}"]
        self.on_event = on_event
        self.status = None
        self.headers = {}
        self.body = ""  # of an answer other than the stream
        self.comments = []
        self.retry = None
        self.events = []
        self.ended = False
        self.failures = []  # what on_event raised
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        out = self.proc.stdout
        status = out.readline().decode("latin-1").split()
        headers = {}
        for raw in iter(out.readline, b""):
            line = raw.decode("latin-1").rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        with self._cond:
            self.status = int(status[1]) if len(status) > 1 else 0
            self.headers = headers
            self._cond.notify_all()
        if self.status != 200:
            body = out.read().decode("utf-8", "replace")
            with self._cond:
                self.body, self.ended = body, True
                self._cond.notify_all()
            return
        fields = {}
        for raw in iter(out.readline, b""):
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith(":"):
                with self._cond:
                    self.comments.append(line)
                    self._cond.notify_all()
            elif line:
                name, _, value = line.partition(":")
                fields[name] = value[1:] if value.startswith(" ") else value
            elif fields:
                if "retry" in fields:
                    self.retry = int(fields["retry"])
                if "event" in fields:
                    event = Event(int(fields.get("id", 0)), fields["event"], fields.get("data", ""), time.monotonic())
                    if self.on_event:
                        try:
                            self.on_event(event)
                        except Exception as e:  # reported by the test, not lost in this thread
                            self.failures.append(e)
                    with self._cond:
                        self.events.append(event)
                        self._cond.notify_all()
                fields = {}
        with self._cond:
            self.ended = True
            self._cond.notify_all()

    def wait(self, predicate, timeout=CLIENT_TIMEOUT):
        """True once predicate(self) holds; False when the time is up first."""
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self), timeout)

    def wait_open(self):
        """The status once the answer's header has come and, for a stream, its first comment."""
        self.wait(lambda r: r.ended or r.status is not None and (r.status != 200 or r.comments))
        return self.status

    def wait_events(self, count, timeout=CLIENT_TIMEOUT):
        self.wait(lambda r: len(r.events) >= count or r.ended, timeout)
        return list(self.events)

    @property
    def records(self):
        """The events but the stored events (type "event"): records and reloads."""
        with self._cond:
            return [e for e in self.events if e.type != "event"]

    def ids(self):
        """The ids of the records and reloads, in order."""
        return [e.id for e in self.records]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=CLIENT_TIMEOUT)
        self.proc.stdout.close()
        self._thread.join(timeout=CLIENT_TIMEOUT)


def metric(port, name):
    """The value of the unlabelled sample `name` on /metrics, or None."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    try:
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode("utf-8")
    finally:
        conn.close()
    for line in text.splitlines():
        m = SAMPLE_RE.match(line)
        if m and m.group(1) == name and not m.group(2):
            return float(m.group(3))
    return None
