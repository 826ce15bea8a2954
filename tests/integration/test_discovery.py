"""Discovery registration against an independent registry.

The registry is Python's http.server behind ssl on 127.0.0.1, with a
certificate from a throwaway CA that the client trusts through SSL_CERT_FILE.
It records every request (method, path, headers, exact body bytes) and answers
from a per-route plan. The client is a harness process (DISCOVERY_HARNESS)
whose heartbeat interval and back-off waits are shrunk: one nominal second
lasts SCALE milliseconds, while log lines keep the nominal seconds.
"""
import os
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness_process import HarnessProcess  # noqa: E402
from tls_test_ca import make_test_ca  # noqa: E402

HARNESS = os.environ.get("DISCOVERY_HARNESS", "")
SCALE_MS = 20                       # one nominal second
INTERVAL = 60 * SCALE_MS / 1000.0   # heartbeat interval in real seconds
MIB = 1 << 20
JSON_TYPE = "application/json; charset=utf-8"
TOKEN = "tok_" + "Zq9" * 10 + "-end"   # 38 printable characters
NODE_ID = "node-7.a:b_c"
NODE_URL = "https://relay.example:8443"
TRUSTED = b'{"trust_status":"trusted"}'
FAILED_LINE = "discovery request failed"


class Answer:
    """How the registry answers one request."""

    def __init__(self, status=200, body=b"{}", headers=None, framing="length", delay=0.0, hold=None,
                 interim=False, stall_after=None):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.framing = framing          # "length", "chunked" or "close" (ends with the connection)
        self.delay = delay
        self.hold = hold                # an Event to wait for before answering
        self.interim = interim          # a "100 Continue" first
        self.stall_after = stall_after  # send this many body bytes, then go quiet


class Registry:
    def __init__(self, certs):
        self.requests = []
        self.cond = threading.Condition()
        self.plans = {"register": [], "heartbeat": []}
        self.defaults = {"register": Answer(body=TRUSTED), "heartbeat": Answer(body=b'{"ok":true}')}
        self.stop_stalls = threading.Event()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs["cert"], certs["key"])
        registry = self

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

            def handle_error(self, request, client_address):
                pass  # refused handshakes and dropped connections are expected

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                self.request.do_handshake()
                super().setup()

            def log_message(self, *args):
                pass

            def handle_any(self):
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                route = "heartbeat" if self.path.endswith("/heartbeat") else "register"
                with registry.cond:
                    registry.requests.append({"method": self.command, "path": self.path,
                                              "headers": list(self.headers.items()), "body": body,
                                              "time": time.monotonic(), "route": route})
                    plan = registry.plans[route]
                    answer = plan.pop(0) if plan else registry.defaults[route]
                    registry.cond.notify_all()
                registry.answer(self, answer)

            do_POST = do_GET = do_PUT = handle_any

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.origin = "https://127.0.0.1:%d" % self.port
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, handler, a):
        if a.hold is not None:
            a.hold.wait(60)
        if a.delay:
            time.sleep(a.delay)
        out = handler.wfile
        if a.interim:
            out.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            out.flush()
        head = "HTTP/1.1 %d Status\r\nConnection: close\r\n" % a.status
        for k, v in a.headers.items():
            head += "%s: %s\r\n" % (k, v)
        if a.framing == "length":
            head += "Content-Length: %d\r\n" % len(a.body)
        elif a.framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        out.write(head.encode() + b"\r\n")
        if a.stall_after is not None:
            out.write(a.body[:a.stall_after])
            out.flush()
            self.stop_stalls.wait(60)
        elif a.framing == "chunked":
            for i in range(0, len(a.body), 65536):
                part = a.body[i:i + 65536]
                out.write(b"%x\r\n" % len(part) + part + b"\r\n")
            out.write(b"0\r\n\r\n")
        else:
            out.write(a.body)
        out.flush()
        handler.close_connection = True

    def plan(self, route, *answers):
        with self.cond:
            self.plans[route].extend(answers)

    def of(self, route):
        with self.cond:
            return [r for r in self.requests if r["route"] == route]

    def wait_for(self, route, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len([r for r in self.requests if r["route"] == route]) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("registry saw fewer than %d %s requests" % (count, route))
                self.cond.wait(left)
        return self.of(route)

    def close(self):
        self.stop_stalls.set()
        self.server.shutdown()
        self.server.server_close()


class Client(HarnessProcess):
    """One harness process."""

    def __init__(self, ca, *args):
        env = dict(os.environ, SSL_CERT_FILE=ca, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        env.pop("SSL_CERT_DIR", None)
        super().__init__([HARNESS, *[str(a) for a in args]], env)
        self.pubkey = self.read_line().strip()

    def start(self, origin, token=TOKEN, node_id=NODE_ID, node_url=NODE_URL):
        return self.cmd("start %s %s %s %s" % (origin, node_id, node_url, token))

    def lines(self):
        return self.stderr().splitlines()

    def wait_lines(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.lines()
            if predicate(lines):
                return lines
            time.sleep(0.02)
        raise AssertionError("log never matched; got %r" % self.lines())


def heartbeat_failures(lines):
    return [l for l in lines if l.startswith("discovery heartbeat failed")]


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="discovery-test-")
        cls.certs = make_test_ca(cls.dir)
        other = os.path.join(cls.dir, "other")
        os.mkdir(other)
        cls.other_certs = make_test_ca(other, other_ca=True)
        cls.other_certs["ca"] = cls.certs["ca"]  # the client trusts only the first CA

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.registry = Registry(self.certs)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            text = c.stderr()
            rc = c.close()
            self.assertEqual(rc, 0, text)
            self.assertNotIn(TOKEN, text)
            self.assertNotIn("harness failed", text)
        self.registry.close()

    def client(self, *args):
        c = Client(self.certs["ca"], SCALE_MS, *args)
        self.clients.append(c)
        return c

    def expected_bodies(self, pubkey):
        bare = pubkey[len("ed25519:"):]
        register = ('{"node_id":"%s","node_url":"%s","capabilities":["storage"],"software_version":"0.0.1",'
                    '"cluster_id":"default","signing_public_key":"%s"}' % (NODE_ID, NODE_URL, bare)).encode()
        heartbeat = ('{"software_version":"0.0.1","signing_public_key":"%s"}' % bare).encode()
        return register, heartbeat

    def assert_headers(self, request):
        headers = [(k.lower(), v) for k, v in request["headers"]]
        self.assertEqual([v for k, v in headers if k == "content-type"], [JSON_TYPE])
        self.assertEqual([v for k, v in headers if k == "authorization"], ["Bearer " + TOKEN])
        self.assertEqual([v for k, v in headers if k == "content-length"], [str(len(request["body"]))])
        self.assertEqual([v for k, v in headers if k == "host"], ["127.0.0.1:%d" % self.registry.port])

    def start_fails(self, client, *answers, expect_line=FAILED_LINE):
        """Registration answered by the given plan fails, with exactly one log line."""
        before = len(client.lines())
        self.registry.plan("register", *answers)
        self.assertEqual(client.start(self.registry.origin),
                         {"error": "storage node is not trusted by Discovery"})
        self.assertEqual(client.lines()[before:], [expect_line])
        self.assertEqual(client.cmd("failures"), {"failures": 0, "running": False})

    # --- registration and heartbeats -------------------------------------------------------

    def test_trusted_registration_then_heartbeats_with_exact_requests(self):
        c = self.client()
        # A trailing "/" on the origin gives no double slash.
        self.assertEqual(c.start(self.registry.origin + "/"), {"ok": True})
        self.assertEqual(c.cmd("failures"), {"failures": 0, "running": True})
        register_body, heartbeat_body = self.expected_bodies(c.pubkey)
        [reg] = self.registry.of("register")
        self.assertEqual((reg["method"], reg["path"]), ("POST", "/registry/nodes"))
        self.assertEqual(reg["body"], register_body)
        self.assert_headers(reg)

        beats = self.registry.wait_for("heartbeat", 3)
        for b in beats:
            self.assertEqual((b["method"], b["path"]), ("POST", "/registry/nodes/%s/heartbeat" % NODE_ID))
            self.assertEqual(b["body"], heartbeat_body)
            self.assert_headers(b)
        # Timers never fire early: each heartbeat waits a full interval after the previous answer.
        times = [reg["time"]] + [b["time"] for b in beats]
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual(later - earlier, INTERVAL)
        self.assertEqual(heartbeat_failures(c.lines()), [])
        self.assertEqual(c.lines(), [])

    def test_pending_registration_fails_and_schedules_nothing(self):
        c = self.client()
        self.registry.plan("register", Answer(body=b'{"trust_status":"pending"}'))
        self.assertEqual(c.start(self.registry.origin), {"error": "storage node is not trusted by Discovery"})
        self.assertEqual(c.cmd("failures"), {"failures": 0, "running": False})
        time.sleep(3 * INTERVAL)
        self.assertEqual(self.registry.of("heartbeat"), [])
        self.assertEqual(len(self.registry.of("register")), 1)  # no retry
        self.assertEqual(c.lines(), [])

    def test_rejections_are_logged_with_their_status(self):
        c = self.client()
        for status in (400, 401, 403, 404, 500, 503):
            with self.subTest(status=status):
                self.start_fails(c, Answer(status=status, body=TRUSTED),
                                 expect_line="discovery request rejected: HTTP %d" % status)
        self.assertNotIn(FAILED_LINE, c.lines())

    def test_redirects_are_not_followed_and_only_the_body_counts(self):
        c = self.client()
        moved = {"Location": self.registry.origin + "/elsewhere"}
        self.start_fails(c, Answer(status=302, body=b"<html>moved</html>", headers=moved))
        self.registry.plan("register", Answer(status=307, body=TRUSTED, headers=moved))
        self.assertEqual(c.start(self.registry.origin), {"ok": True})
        self.registry.plan("heartbeat", Answer(status=301, body=b'{"moved":true}', headers=moved))
        beats = self.registry.wait_for("heartbeat", 2)
        self.assertEqual([r["path"] for r in self.registry.requests[:4]],
                         ["/registry/nodes"] * 2 + ["/registry/nodes/%s/heartbeat" % NODE_ID] * 2)
        self.assertEqual([b["method"] for b in beats], ["POST", "POST"])
        self.assertEqual(heartbeat_failures(c.lines()), [])

    def test_body_limit_is_one_mebibyte(self):
        def body_of(size):
            head = b'{"trust_status":"trusted","pad":"'
            return head + b"x" * (size - len(head) - 2) + b'"}'

        c = self.client()
        for framing in ("length", "chunked", "close"):
            with self.subTest(framing=framing):
                self.start_fails(c, Answer(body=body_of(MIB + 1), framing=framing))
                self.registry.plan("register", Answer(body=body_of(MIB), framing=framing))
                self.assertEqual(c.start(self.registry.origin), {"ok": True})
                self.assertEqual(c.cmd("stop"), {"ok": True})

    def test_malformed_answers_fail(self):
        c = self.client()
        bodies = [
            b'{"trust_status":"trusted","x":"\xff"}',   # not UTF-8
            b'{"trust_status":"trusted","x":"\xc0\xaf"}',  # overlong UTF-8
            b'["trusted"]',
            b'"trusted"',
            b"null",
            b"",
            b'{"trust_status":"trusted"',
            b'{"trust_status":"trusted"}garbage',
        ]
        for body in bodies:
            with self.subTest(body=body):
                self.start_fails(c, Answer(body=body))

    def test_interim_and_close_delimited_answers_are_read(self):
        c = self.client()
        for answer in (Answer(body=TRUSTED, interim=True), Answer(body=TRUSTED, framing="close"),
                       Answer(body=TRUSTED, framing="chunked")):
            with self.subTest(framing=answer.framing, interim=answer.interim):
                self.registry.plan("register", answer)
                self.assertEqual(c.start(self.registry.origin), {"ok": True})
                self.assertEqual(c.cmd("stop"), {"ok": True})
        self.assertEqual(c.lines(), [])

    def test_a_truncated_answer_fails(self):
        c = self.client()
        # Content-Length promises more than arrives before the connection ends.
        self.start_fails(c, Answer(body=TRUSTED, headers={"Content-Length": "100"}, framing="none"))

    # --- heartbeat failures and back-off ---------------------------------------------------

    def test_heartbeat_backoff_and_reset(self):
        c = self.client()
        self.registry.plan("heartbeat",
                           Answer(status=500),                 # rejected
                           Answer(body=b"not json"),           # failed
                           Answer(status=503),                 # rejected
                           Answer(body=b'{"ok":true}'),        # success resets the count
                           Answer(body=b'[]'))                 # failed again
        self.assertEqual(c.start(self.registry.origin), {"ok": True})
        beats = self.registry.wait_for("heartbeat", 6)
        lines = c.wait_lines(lambda ls: len(heartbeat_failures(ls)) >= 4)
        self.assertEqual(heartbeat_failures(lines), [
            "discovery heartbeat failed (1), retry in 10s",
            "discovery heartbeat failed (2), retry in 20s",
            "discovery heartbeat failed (3), retry in 40s",
            "discovery heartbeat failed (1), retry in 10s",
        ])
        self.assertEqual(lines[:6], [
            "discovery request rejected: HTTP 500",
            "discovery heartbeat failed (1), retry in 10s",
            FAILED_LINE,
            "discovery heartbeat failed (2), retry in 20s",
            "discovery request rejected: HTTP 503",
            "discovery heartbeat failed (3), retry in 40s",
        ])
        # The real waits are the scaled back-off, never shorter.
        gaps = [later["time"] - earlier["time"] for earlier, later in zip(beats, beats[1:])]
        for gap, nominal in zip(gaps, (10, 20, 40, 60, 10)):
            self.assertGreaterEqual(gap, nominal * SCALE_MS / 1000.0)
        self.registry.wait_for("heartbeat", 7)
        self.assertEqual(c.cmd("failures"), {"failures": 0, "running": True})

    def test_failures_survive_stop_and_start(self):
        c = self.client()
        self.registry.defaults["heartbeat"] = Answer(status=500)
        self.assertEqual(c.start(self.registry.origin), {"ok": True})
        c.wait_lines(lambda ls: len(heartbeat_failures(ls)) >= 1)
        self.assertEqual(c.cmd("stop"), {"ok": True})
        state = c.cmd("failures")
        self.assertFalse(state["running"])
        n = state["failures"]
        self.assertGreaterEqual(n, 1)
        self.assertEqual(c.cmd("restart"), {"ok": True})
        self.assertEqual(len(self.registry.of("register")), 2)
        nominal = min(10 * 2 ** min(n, 10), 600)
        c.wait_lines(lambda ls: "discovery heartbeat failed (%d), retry in %ds" % (n + 1, nominal) in ls)

    # --- stop -----------------------------------------------------------------------------

    def test_no_heartbeat_after_stop_even_if_due(self):
        # A slower clock here: stop must come well before the first heartbeat is due.
        scale_ms = 100
        interval = 60 * scale_ms / 1000.0
        c = Client(self.certs["ca"], scale_ms)
        self.clients.append(c)
        self.assertEqual(c.start(self.registry.origin), {"ok": True})
        self.assertEqual(c.cmd("stop"), {"ok": True})
        self.assertEqual(c.cmd("failures"), {"failures": 0, "running": False})
        time.sleep(interval + 1)
        self.assertEqual(self.registry.of("heartbeat"), [])
        # A second stop is harmless; a restart registers again and resumes.
        self.assertEqual(c.cmd("stop"), {"ok": True})
        self.assertEqual(c.cmd("restart"), {"ok": True})
        self.registry.wait_for("heartbeat", 1)
        self.assertEqual(len(self.registry.of("register")), 2)

    def test_a_heartbeat_under_way_at_stop_schedules_nothing(self):
        for verb, answer in (("stop", Answer(body=b'{"ok":true}')), ("drop", Answer(status=500))):
            with self.subTest(verb=verb, status=answer.status):
                c = self.client()
                release = threading.Event()
                answer.hold = release
                base = len(self.registry.of("heartbeat"))
                self.registry.plan("heartbeat", answer)
                self.assertEqual(c.start(self.registry.origin), {"ok": True})
                self.registry.wait_for("heartbeat", base + 1)
                self.assertEqual(c.cmd(verb), {"ok": True})  # does not wait for the request
                release.set()
                if answer.status >= 400:
                    c.wait_lines(lambda ls: "discovery heartbeat failed (1), retry in 10s" in ls)
                time.sleep(3 * INTERVAL)
                self.assertEqual(len(self.registry.of("heartbeat")), base + 1)

    def test_start_while_running_does_nothing(self):
        c = self.client()
        self.assertEqual(c.start(self.registry.origin), {"ok": True})
        self.assertEqual(c.cmd("restart"), {"ok": True})
        self.assertEqual(len(self.registry.of("register")), 1)

    # --- transport failures ---------------------------------------------------------------

    def test_untrusted_certificate_fails(self):
        self.registry.close()
        self.registry = Registry(self.other_certs)
        c = self.client()
        self.assertEqual(c.start(self.registry.origin), {"error": "storage node is not trusted by Discovery"})
        self.assertEqual(c.lines(), [FAILED_LINE])
        self.assertEqual(self.registry.requests, [])

    def test_certificate_must_name_the_host(self):
        # The test certificate names 127.0.0.1, ::1 and localhost, not 127.0.0.2.
        c = self.client()
        self.assertEqual(c.start("https://127.0.0.2:%d" % self.registry.port),
                         {"error": "storage node is not trusted by Discovery"})
        self.assertEqual(c.lines(), [FAILED_LINE])
        self.assertEqual(self.registry.requests, [])

    def test_host_name_origin(self):
        c = self.client()
        self.assertEqual(c.start("https://localhost:%d" % self.registry.port), {"ok": True})
        [reg] = self.registry.of("register")
        self.assertEqual(dict((k.lower(), v) for k, v in reg["headers"])["host"],
                         "localhost:%d" % self.registry.port)

    def test_connection_refused_fails(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # bound but not listening: connections are refused
            c = self.client()
            self.assertEqual(c.start("https://127.0.0.1:%d" % port),
                             {"error": "storage node is not trusted by Discovery"})
        self.assertEqual(c.lines(), [FAILED_LINE])

    def test_silent_registry_times_out(self):
        c = Client(self.certs["ca"], SCALE_MS, 1500)  # 1.5 s request limits
        self.clients.append(c)
        # No answer at all, then a body that stops halfway.
        self.start_fails(c, Answer(body=TRUSTED, hold=self.registry.stop_stalls))
        self.start_fails(c, Answer(body=TRUSTED, stall_after=5))
        self.assertEqual(c.lines().count(FAILED_LINE), 2)


if __name__ == "__main__":
    unittest.main()
