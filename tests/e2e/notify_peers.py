"""The peers that hear of rovelog's deliveries in the end-to-end tests and
the bench: a webhook receiver (http.server on loopback, plain or with a
certificate) that keeps what it got and answers what it is told, its
signature check done as a receiver would do it, and an SMTP server
(aiosmtpd) that keeps the mails it took."""

import email
import email.policy
import hashlib
import hmac
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

try:
    from aiosmtpd.controller import Controller
except ImportError:  # an interpreter beside the system's one: use the system's package
    sys.path.append("/usr/lib/python3/dist-packages")
    from aiosmtpd.controller import Controller


def signature_ok(secret, body, header):
    """What a receiver checks: the header is sha256= and the HMAC of the body."""
    expected = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
    return hmac.compare_digest(expected, header or "")


class WebhookReceiver:
    """POSTs on 127.0.0.1:`port`, kept as (path, headers, body, status answered).
    `answers` is a list of statuses to answer first (then 200). stop() and
    start() again on the same port play a receiver that is down."""

    def __init__(self, port, context=None, quiet=True):
        self.port = port
        self.context = context
        self.got = []
        self.answers = []
        self.connections = set()  # open ones: a receiver that is down keeps none
        self.lock = threading.Lock()
        self.server = None
        self.thread = None

    def start(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with receiver.lock:
                    receiver.connections.add(self.connection)

            def finish(self):
                with receiver.lock:
                    receiver.connections.discard(self.connection)
                super().finish()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with receiver.lock:
                    status = receiver.answers.pop(0) if receiver.answers else 200
                    receiver.got.append((self.path, dict(self.headers), body, status))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        if self.context:
            self.server.socket = self.context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        with self.lock:
            open_ones, self.connections = list(self.connections), set()
        for c in open_ones:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def received(self, path=None):
        """The deliveries answered 2xx (path, headers, body), in the order they came."""
        with self.lock:
            return [(p, h, b) for p, h, b, s in self.got if 200 <= s < 300 and (path is None or p == path)]

    def all(self):
        with self.lock:
            return list(self.got)


def make_ca_and_server_cert(directory, host_ip="127.0.0.1"):
    """A CA and a server certificate for `host_ip` it signed, made with the
    openssl CLI; (ca file, cert file, key file)."""
    ca_key, ca_crt = os.path.join(directory, "hook-ca.key"), os.path.join(directory, "hook-ca.crt")
    key, csr, crt = (os.path.join(directory, n) for n in ("hook.key", "hook.csr", "hook.crt"))
    ext = os.path.join(directory, "hook.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=IP:{host_ip}\nbasicConstraints=CA:FALSE\n")

    def run(*argv):
        r = subprocess.run(["openssl", *argv], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"openssl {argv}: {r.stderr}")

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca_crt, "-days", "2", "-subj", "/CN=Hook Test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", f"/CN={host_ip}")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return ca_crt, crt, key


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class MailServer:
    """aiosmtpd on 127.0.0.1:`port`; `mails` the messages taken, parsed with
    the email package (headers decoded)."""

    def __init__(self, port, host="127.0.0.1"):
        self.port = port
        self.mails = []
        self.envelopes = []
        self.lock = threading.Lock()
        server = self

        class Handler:
            async def handle_DATA(self, smtp, session, envelope):
                with server.lock:
                    server.envelopes.append((envelope.mail_from, list(envelope.rcpt_tos)))
                    server.mails.append(email.message_from_bytes(envelope.original_content or envelope.content,
                                                                 policy=email.policy.default))
                return "250 OK"

        self.controller = Controller(Handler(), hostname=host, port=port)

    def start(self):
        self.controller.start()

    def stop(self):
        self.controller.stop()

    def taken(self):
        with self.lock:
            return list(self.mails)


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def bodies(received):
    return [json.loads(b) for _, _, b in received]
