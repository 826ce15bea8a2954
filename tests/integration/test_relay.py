"""The relay agent against an independent relay.

The relay is python3-websockets serving TLS on loopback with a throwaway CA
that the node trusts through SSL_CERT_FILE. It checks the signed federation
headers and the handshake with python3-nacl against the node's public key,
then sends invokes that the node replays against its own server. The node is
the server harness (RYX_SERVER_HARNESS) with its relay commands; phones sign
as in test_ryx_server.py.
"""
import asyncio
import base64
import datetime
import hashlib
import http
import http.client
import json
import os
import queue
import re
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

import nacl.exceptions
import nacl.signing
import websockets
from websockets.frames import Opcode

from test_ryx_server import Node, Phone, pattern
from tls_test_ca import make_test_ca

HARNESS = os.environ.get("RYX_SERVER_HARNESS", "")
MIB = 1 << 20
BODY_LIMIT = 64 * MIB
MESSAGE_LIMIT = 96 * MIB
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
AGENT_PATH = "/relay/ryx/agent"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TIMESTAMP = re.compile(r"^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{3})(\d{3})?Z$")
JSON_TYPE = "application/json; charset=utf-8"


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def b64(data):
    return base64.b64encode(data).decode()


def fixed_error(id_, status, code):
    head = {"type": "response"}
    if id_ is not None:
        head["id"] = id_
    head.update({"status": status, "headers": {"content-type": "application/json"},
                 "body_b64": b64(compact({"error": code}).encode())})
    return compact(head)


def verify_key(storage_pubkey):
    assert storage_pubkey.startswith("ed25519:")
    return nacl.signing.VerifyKey(base64.b64decode(storage_pubkey[len("ed25519:"):]))


def NodeProcess(ca, **extra):
    """The server harness, trusting the test CA, kept away from any system D-Bus."""
    return Node(dict(os.environ, SSL_CERT_FILE=ca, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent", **extra))


class RelayConnection:
    """One agent connection as the relay sees it."""

    def __init__(self, relay, ws, headers, handshake, arrived):
        self.relay = relay
        self.ws = ws
        self.headers = headers
        self.handshake = handshake
        self.arrived = arrived
        self.inbox = queue.Queue()
        self.closed = threading.Event()
        self.close_code = None

    def send(self, message):
        self.relay.call(self.ws.send(message))

    def recv(self, timeout=120):
        return self.inbox.get(timeout=timeout)

    def responses(self, count, timeout=300):
        """The next count messages, by id."""
        out = {}
        for _ in range(count):
            m = json.loads(self.recv(timeout))
            out[m.get("id")] = m
        return out

    def invoke(self, id_, method, path, headers=None, body=None, **extra):
        message = {"type": "invoke", "id": id_, "method": method, "path": path, "headers": headers or {}}
        if body is not None:
            message["body_b64"] = b64(body)
        message.update(extra)
        self.send(compact(message))

    def close(self):
        self.relay.call(self.ws.close())

    def send_open(self, text, frame):
        """The first part of one text message, in frames of `frame` characters, left unfinished."""
        ws = self.ws

        async def go():
            for at in range(0, len(text), frame):
                await ws.write_frame(False, Opcode.TEXT if at == 0 else Opcode.CONT, text[at:at + frame].encode())

        self.relay.call(go())

    def send_slowly(self, text, frame, pause):
        """One text message in frames of `frame` characters, `pause` seconds apart."""
        ws = self.ws

        async def go():
            for at in range(0, len(text), frame):
                if at:
                    await asyncio.sleep(pause)
                await ws.write_frame(at + frame >= len(text), Opcode.TEXT if at == 0 else Opcode.CONT,
                                     text[at:at + frame].encode())

        self.relay.call(go())

    def freeze(self):
        """The relay stops reading and writing; its TCP connection stays open."""
        async def go():
            self.ws.transport.pause_reading()

        self.relay.call(go())

    def abort(self):
        async def go():
            self.ws.transport.abort()

        self.relay.call(go())


class SlowPath:
    """A TCP proxy on loopback in front of the relay that moves at most `rate`
    bytes a second each way, a KiB at a time, with small socket buffers, so
    that the node's bytes wait in its own send queue as on a slow link."""

    def __init__(self, relay, rate):
        self.relay = relay
        self.rate = rate
        self.tasks = set()

        async def start():
            return await asyncio.start_server(self._client, "127.0.0.1", 0, limit=4096)

        self.server = relay.call(start())
        self.port = self.server.sockets[0].getsockname()[1]

    async def _pipe(self, reader, writer):
        try:
            while data := await reader.read(1024):
                writer.write(data)
                await writer.drain()
                await asyncio.sleep(len(data) / self.rate)
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def _client(self, reader, writer):
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.relay.port, limit=4096)
        up_writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        finally:
            self.tasks.discard(task)

    def close(self):
        async def stop():
            self.server.close()
            for task in list(self.tasks):
                task.cancel()
            await self.server.wait_closed()

        self.relay.call(stop())


class Relay:
    """A TLS WebSocket relay in a background event loop; checks everything the agent signs."""

    def __init__(self, paths):
        self.errors = []
        self.attempts = []  # (monotonic time, headers) of each upgrade request
        self.unhandshaken = []  # close codes of connections that ended before a handshake
        self.refuse = 0  # refuse this many upgrades (with 403) before accepting again
        self.upgrade_delay = 0.0  # seconds to hold each upgrade request
        self.connections = queue.Queue()
        self.storage_pubkey = None
        self.node_id = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(paths["cert"], paths["key"])

        async def serve():
            return await websockets.serve(self._handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                          ping_interval=None, process_request=self._process_request)

        self.server = self.call(serve())
        self.port = self.server.sockets[0].getsockname()[1]

    def call(self, coro, timeout=300):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def expect(self, node_id, storage_pubkey):
        self.node_id = node_id
        self.storage_pubkey = storage_pubkey

    def next_connection(self, timeout=60):
        return self.connections.get(timeout=timeout)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()

        self.call(stop())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)

    def _fail(self, text):
        self.errors.append(text)

    def _check_federation(self, path, headers):
        problems = []
        if path != AGENT_PATH:
            problems.append(f"path {path}")
        names = ["X-Federation-Node-Id", "X-Federation-Timestamp", "X-Federation-Nonce", "X-Federation-Signature"]
        values = {}
        for name in names:
            got = headers.get_all(name)
            if len(got) != 1:
                problems.append(f"{name}: {got}")
                return problems
            values[name] = got[0]
        if headers.get_all("Sec-WebSocket-Protocol"):
            problems.append("subprotocol requested")
        node_id, ts, nonce, sig = (values[n] for n in names)
        if node_id != self.node_id:
            problems.append(f"node id {node_id}")
        m = TIMESTAMP.match(ts)
        if not m:
            problems.append(f"timestamp form {ts}")
        else:
            if m.group(3) == "000":
                problems.append(f"zero microseconds written out: {ts}")
            when = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(
                tzinfo=datetime.timezone.utc)
            if abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) > 120:
                problems.append(f"timestamp far from now: {ts}")
        if not UUID4.match(nonce):
            problems.append(f"nonce {nonce}")
        federation = f"{node_id}|{ts}|{nonce}|GET|{AGENT_PATH}|{EMPTY_SHA256}".encode()
        try:
            raw = base64.b64decode(sig, validate=True)
            if b64(raw) != sig:
                problems.append("signature not canonical base64")
            verify_key(self.storage_pubkey).verify(federation, raw)
        except (ValueError, nacl.exceptions.BadSignatureError) as e:
            problems.append(f"federation signature: {e!r}")
        return problems

    async def _process_request(self, path, headers):
        self.attempts.append((time.monotonic(), headers))
        problems = self._check_federation(path, headers)
        if problems:
            self._fail("; ".join(problems))
            return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
        if self.upgrade_delay:
            await asyncio.sleep(self.upgrade_delay)
        if self.refuse > 0:
            self.refuse -= 1
            return http.HTTPStatus.FORBIDDEN, [], b"not now\n"
        return None

    def _check_handshake(self, text):
        if not isinstance(text, str):
            return ["handshake is not text"]
        hs = json.loads(text)
        problems = []
        if list(hs) != ["node_id", "storage_pubkey", "timestamp", "signature"]:
            problems.append(f"handshake keys {list(hs)}")
            return problems
        if compact(hs) != text:
            problems.append("handshake not compact")
        if hs["node_id"] != self.node_id or hs["storage_pubkey"] != self.storage_pubkey:
            problems.append("handshake identity")
        ts = hs["timestamp"]
        if not isinstance(ts, int) or isinstance(ts, bool) or abs(time.time() - ts) > 120:
            problems.append(f"handshake timestamp {ts!r}")
        head = f"RELAY_HANDSHAKE\n{hs['node_id']}\n{ts}"
        signed = f"{head}\n{hashlib.sha256(head.encode()).hexdigest()}".encode()
        try:
            verify_key(self.storage_pubkey).verify(signed, base64.b64decode(hs["signature"], validate=True))
        except (ValueError, nacl.exceptions.BadSignatureError) as e:
            problems.append(f"handshake signature: {e!r}")
        return problems

    async def _handler(self, ws, path):
        try:
            first = await asyncio.wait_for(ws.recv(), 30)
        except websockets.ConnectionClosed:
            self.unhandshaken.append(ws.close_code)
            return
        except Exception as e:  # noqa: BLE001 - anything here is a test failure
            self._fail(f"no handshake: {e!r}")
            return
        problems = self._check_handshake(first)
        if problems:
            self._fail("; ".join(problems))
            return
        conn = RelayConnection(self, ws, ws.request_headers, first, time.monotonic())
        self.connections.put(conn)
        try:
            async for message in ws:
                conn.inbox.put(message)
        except websockets.ConnectionClosed:
            pass
        conn.close_code = ws.close_code
        conn.closed.set()


class RelayCase(unittest.TestCase):
    NODE_ID = "relay-node.1"
    NODE_ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ryx-relay-ca-")
        cls.paths = make_test_ca(cls.tmp)
        cls.relay = Relay(cls.paths)
        cls.node = NodeProcess(cls.paths["ca"], **cls.NODE_ENV)
        cls.relay.expect(cls.NODE_ID, cls.node.storage_pubkey)

    @classmethod
    def tearDownClass(cls):
        cls.node.cmd("relaystop")
        rc = cls.node.close()
        cls.relay.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        assert rc == 0, f"harness exit status {rc}"

    def setUp(self):
        self.log_mark = len(self.node.stderr())

    def tearDown(self):
        self.assertEqual(self.relay.errors, [])

    def new_log(self):
        return self.node.stderr()[self.log_mark:]

    def connect(self, url=None):
        url = url or f"https://127.0.0.1:{self.relay.port}"
        started = time.monotonic()
        self.assertEqual(self.node.cmd(f"relay {url} {self.NODE_ID}"), {"ok": True})
        conn = self.relay.next_connection()
        self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": True})
        return conn, started

    def wait_for_log(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.new_log():
                return
            time.sleep(0.05)
        self.fail(f"{text!r} not logged; log: {self.new_log()!r}")


class ConnectionTest(RelayCase):
    def test_signed_connection_and_handshake(self):
        conn, started = self.connect()
        print(f"\n  relay command to handshake: {(conn.arrived - started) * 1000:.1f} ms")
        self.assertEqual(conn.headers.get_all("X-Federation-Node-Id"), [self.NODE_ID])
        hs = json.loads(conn.handshake)
        self.assertEqual((hs["node_id"], hs["storage_pubkey"]), (self.NODE_ID, self.node.storage_pubkey))
        self.assertNotIn("type", hs)
        self.assertEqual(conn.headers.get("Host"), f"127.0.0.1:{self.relay.port}")
        # The agent answers the relay's pings (its own come after 30 s of quiet).
        pong = self.relay.call(conn.ws.ping())
        self.relay.call(asyncio.wait_for(pong, 10))
        self.assertEqual(self.new_log(), "")

    def test_host_name_and_wss_scheme(self):
        conn, _ = self.connect(f"wss://localhost:{self.relay.port}/")
        self.assertEqual(conn.headers.get("Host"), f"localhost:{self.relay.port}")
        conn.invoke("w1", "GET", "/ryx/health")
        self.assertEqual(json.loads(conn.recv())["status"], 200)

    def test_reconnects_five_seconds_after_the_relay_closes(self):
        conn, _ = self.connect()
        nonce = conn.headers["X-Federation-Nonce"]
        closed_at = time.monotonic()
        conn.close()
        again = self.relay.next_connection(timeout=60)
        gap = again.arrived - closed_at
        print(f"\n  reconnect after {gap:.2f} s")
        self.assertGreaterEqual(gap, 4.8)
        self.assertLess(gap, 30)
        self.assertNotEqual(again.headers["X-Federation-Nonce"], nonce)
        self.assertEqual(self.new_log(), "")
        # The new connection carries invokes.
        again.invoke("after", "GET", "/ryx/health")
        self.assertEqual(json.loads(again.recv())["id"], "after")

    def wait_for_relay_events(self, expected, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.node.cmd("relayevents")
            if events == expected:
                return
            time.sleep(0.05)
        self.fail(f"relay events {events!r}, expected {expected!r}")

    def test_connection_changes_are_reported_as_they_happen(self):
        conn, _ = self.connect()
        self.assertEqual(self.node.cmd("relayevents"), ["up"])
        conn.close()
        self.wait_for_relay_events(["up", "down"])
        self.relay.next_connection(timeout=60)
        self.wait_for_relay_events(["up", "down", "up"])
        self.assertEqual(self.node.cmd("relaystop"), {"ok": True})
        self.assertEqual(self.node.cmd("relayevents"), ["up", "down", "up", "down"])

    def test_stop_closes_and_no_attempt_follows(self):
        conn, _ = self.connect()
        self.assertEqual(self.node.cmd("relaystop"), {"ok": True})
        self.assertTrue(conn.closed.wait(10))
        self.assertEqual(conn.close_code, 1000)
        self.assertEqual(self.node.cmd("relaystatus"), {"running": False, "connected": False})

        # A relay that closes first, then a stop while the retry is due.
        conn, _ = self.connect()
        conn.close()
        self.assertTrue(conn.closed.wait(10))
        self.assertEqual(self.node.cmd("relaystop"), {"ok": True})
        attempts = len(self.relay.attempts)
        time.sleep(7)
        self.assertEqual(len(self.relay.attempts), attempts)
        self.assertTrue(self.relay.connections.empty())

    def test_refused_upgrade_is_retried(self):
        self.relay.refuse = 1
        url = f"https://127.0.0.1:{self.relay.port}"
        self.assertEqual(self.node.cmd(f"relay {url} {self.NODE_ID}"), {"ok": True})
        self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": False})
        self.assertEqual(self.new_log(),
                         "relay agent connect failed: The WebSocket handshake was declined by the remote peer\n")
        refused_at = self.relay.attempts[-1][0]
        conn = self.relay.next_connection()
        self.assertGreaterEqual(conn.arrived - refused_at, 4.8)
        conn.invoke("retried", "GET", "/ryx/health")
        self.assertEqual(json.loads(conn.recv())["status"], 200)

    def test_stream_error_is_logged_and_followed_by_a_new_connection(self):
        conn, _ = self.connect()
        # A text frame that is not UTF-8 breaks the WebSocket protocol.
        self.relay.call(conn.ws.write_frame(True, 0x1, b"\xff\xfe"))
        again = self.relay.next_connection()
        self.assertGreaterEqual(again.arrived - conn.arrived, 4.8)
        self.assertRegex(self.new_log(), r"^relay agent ws error: \S.*\n$")

    def hold_next_upgrade(self, seconds):
        """Closes the current connection and returns once the retry waits for its upgrade."""
        conn, _ = self.connect()
        self.relay.upgrade_delay = seconds
        attempts = len(self.relay.attempts)
        conn.close()
        deadline = time.monotonic() + 30
        while len(self.relay.attempts) == attempts and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.relay.attempts), attempts + 1)
        self.relay.upgrade_delay = 0.0  # later attempts go through at once

    def wait_unhandshaken(self, count):
        deadline = time.monotonic() + 30
        while len(self.relay.unhandshaken) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.relay.unhandshaken[count - 1:]

    def test_connection_completing_after_stop_is_closed_at_once(self):
        late = len(self.relay.unhandshaken)
        self.hold_next_upgrade(3.0)
        # The stop does not wait for the attempt under way…
        self.assertEqual(self.node.cmd("relaystop"), {"ok": True})
        # …whose connection is closed without a handshake once it opens.
        self.assertEqual(self.wait_unhandshaken(late + 1), [1000])
        self.assertTrue(self.relay.connections.empty())
        self.assertEqual(self.new_log(), "")

    def test_restart_during_an_attempt_still_connects(self):
        late = len(self.relay.unhandshaken)
        self.hold_next_upgrade(3.0)
        self.assertEqual(self.node.cmd("relayrestart"), {"ok": True})
        self.assertEqual(self.wait_unhandshaken(late + 1), [1000])
        # The attempt from before the stop hands over to the running agent.
        conn = self.relay.next_connection(timeout=30)
        conn.invoke("restarted", "GET", "/ryx/health")
        self.assertEqual(json.loads(conn.recv())["status"], 200)
        self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": True})

    def test_configuration_errors(self):
        for url, node_id, error in [
            ("http://127.0.0.1:1", self.NODE_ID, "StateError: RYX relay URL must be an HTTPS/WSS origin"),
            (f"https://127.0.0.1:{self.relay.port}/x", self.NODE_ID,
             "StateError: RYX relay URL must be an HTTPS/WSS origin"),
            (f"https://127.0.0.1:{self.relay.port}", "bad!id", "StateError: invalid RYX relay agent configuration"),
        ]:
            self.assertEqual(self.node.cmd(f"relay {url} {node_id}"), {"error": error})
            self.assertEqual(self.node.cmd("relaystatus"), {"running": False, "connected": False})


class UntrustedRelayTest(unittest.TestCase):
    def test_relay_with_a_foreign_certificate_gets_no_handshake(self):
        tmp = tempfile.mkdtemp(prefix="ryx-relay-ca-")
        paths = make_test_ca(tmp, other_ca=True)
        relay = Relay(paths)
        node = NodeProcess(paths["ca"])
        relay.expect("untrusted-node", node.storage_pubkey)
        try:
            self.assertEqual(node.cmd(f"relay https://127.0.0.1:{relay.port} untrusted-node"), {"ok": True})
            self.assertEqual(node.cmd("relaystatus"), {"running": True, "connected": False})
            deadline = time.monotonic() + 60
            while node.stderr().count("relay agent connect failed: ") < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            # The node's own start lines (the database opened) come first.
            lines = [l for l in node.stderr().splitlines() if l.startswith("relay agent")]
            self.assertGreaterEqual(len(lines), 2, node.stderr())
            for line in lines[:2]:
                self.assertTrue(line.startswith("relay agent connect failed: "), line)
                self.assertIn("certificate verify failed", line)
            self.assertEqual(relay.attempts, [])
            self.assertTrue(relay.connections.empty())
            self.assertEqual(node.cmd("relaystop"), {"ok": True})
        finally:
            rc = node.close()
            relay.close()
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(rc, 0)
        self.assertEqual(relay.errors, [])


class InvokeTest(RelayCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.phone = Phone(cls.node, "relay-phone")
        cls.phone.pair_by_qr()

    def setUp(self):
        super().setUp()
        self.conn, _ = self.connect()

    def signed(self, id_, method, target, body=b"", extra=None):
        headers = self.phone.sign(method, target, hashlib.sha256(body).hexdigest())
        headers.update(extra or {})
        self.conn.invoke(id_, method, target, headers, body if body else None)

    def test_health_response_is_exact(self):
        self.conn.invoke("h1", "get", "/ryx/health")
        health = b'{"status":"ok","version":"0.0.1"}'
        self.assertEqual(self.conn.recv(), compact({
            "type": "response", "id": "h1", "status": 200,
            "headers": {"content-type": JSON_TYPE, "content-length": str(len(health))},
            "body_b64": b64(health)}))

    def test_signed_phone_requests_pass_through(self):
        data = pattern(300000, seed=3)
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        self.signed("put", "PUT", target, data, {"Content-Type": "application/octet-stream"})
        put = json.loads(self.conn.recv())
        self.assertEqual((put["id"], put["status"]), ("put", 200), put)

        self.signed("get", "GET", target)
        got = json.loads(self.conn.recv())
        self.assertEqual((got["status"], got["headers"]["content-type"]), (200, "application/octet-stream"))
        self.assertEqual(base64.b64decode(got["body_b64"]), data)

        self.signed("range", "GET", target, extra={"range": "bytes=10-19"})
        part = json.loads(self.conn.recv())
        self.assertEqual(part["status"], 206)
        self.assertEqual(part["headers"]["content-range"], f"bytes 10-19/{len(data)}")
        self.assertEqual(base64.b64decode(part["body_b64"]), data[10:20])

        usage_target = f"/ryx/usage?user_id={self.phone.node_id}"
        self.signed("usage", "GET", usage_target)
        usage = json.loads(self.conn.recv())
        self.assertEqual(usage["status"], 200)
        self.assertGreaterEqual(json.loads(base64.b64decode(usage["body_b64"]))["used_bytes"], len(data))

        # The server's own checks apply to relayed requests.
        self.conn.invoke("unsigned", "GET", target)
        self.assertEqual(json.loads(base64.b64decode(json.loads(self.conn.recv())["body_b64"])),
                         {"error": "unauthorized", "detail": "missingHeaders"})
        self.signed("tampered", "DELETE", target, extra={"X-RYX-Timestamp": "1"})
        self.assertEqual(json.loads(self.conn.recv())["status"], 401)
        # The signature header is carried in any letter case.
        headers = self.phone.sign("GET", target, EMPTY_SHA256)
        headers["x-ryx-SIGNATURE"] = headers.pop("X-RYX-Signature")
        self.conn.invoke("case", "GET", target, headers)
        self.assertEqual(json.loads(self.conn.recv())["status"], 200)

    def test_concurrent_invokes_are_matched_by_id(self):
        blobs = {}
        for i in range(6):
            data = pattern(50000 * (i + 1), seed=i)
            h = hashlib.sha256(data).hexdigest()
            self.assertEqual(self.phone.put(data)[0], 200)
            blobs[f"g{i}"] = (h, data)
        for id_, (h, _) in blobs.items():
            self.signed(id_, "GET", f"/ryx/blob/{self.phone.node_id}/{h}")
            self.conn.invoke(f"health-{id_}", "GET", "/ryx/health")
        responses = self.conn.responses(2 * len(blobs))
        self.assertEqual(set(responses), set(blobs) | {f"health-{i}" for i in blobs})
        for id_, (_, data) in blobs.items():
            self.assertEqual(base64.b64decode(responses[id_]["body_b64"]), data)
            self.assertEqual(responses[f"health-{id_}"]["status"], 200)

    def test_invalid_invokes_get_the_fixed_400(self):
        ok = {"type": "invoke", "id": "x", "method": "GET", "path": "/ryx/health", "headers": {}}

        def variant(**change):
            m = dict(ok)
            for k, v in change.items():
                if v is ...:
                    m.pop(k)
                else:
                    m[k] = v
            return compact(m)

        cases = [
            (variant(method="PATCH"), "x"),
            (variant(method="HEAD"), "x"),
            (variant(headers=...), "x"),
            (variant(headers={"content-length": "0"}), "x"),
            (variant(headers={"Cookie": "a"}), "x"),
            (variant(path="/elsewhere"), "x"),
            (variant(path="//ryx/health"), "x"),
            (variant(path="/ryx/health#f"), "x"),
            (variant(method="PUT", path="/ryx/blob/a/b", body_b64="YWI"), "x"),
            (variant(method="PUT", path="/ryx/blob/a/b", body_b64="-_8="), "x"),
            (variant(id=12), None),
            (variant(id="i" * 129), None),
            (variant(id=...), None),
        ]
        for message, id_ in cases:
            self.conn.send(message)
            self.assertEqual(self.conn.recv(), fixed_error(id_, 400, "invalid_invoke"), message)

        # Ignored without an answer: another type, no method and path.
        self.conn.send(variant(type="ping"))
        self.conn.send(compact({"type": "invoke", "id": "no-path", "method": "GET"}))
        self.conn.send(compact({"type": "hello"}))
        # Handled: no type at all; an empty body.
        self.conn.send(variant(type=..., id="untyped"))
        first = json.loads(self.conn.recv())
        self.assertEqual((first["id"], first["status"]), ("untyped", 200))
        self.conn.send(variant(id="empty-body", method="POST", path="/ryx/revoke", body_b64=""))
        self.assertEqual(json.loads(self.conn.recv())["status"], 401)
        self.assertEqual(self.new_log(), "")

    def test_bad_messages_are_dropped_and_logged(self):
        self.conn.send(b'{"id":"bin","method":"GET","path":"/ryx/health","headers":{}}')
        self.conn.send("not json")
        self.conn.send("[1]")
        self.conn.invoke("still-here", "GET", "/ryx/health")
        self.assertEqual(json.loads(self.conn.recv())["id"], "still-here")
        self.assertEqual(self.new_log().splitlines(), [
            "relay agent bad message: FormatError: invalid relay message",
            "relay agent bad message: FormatError: syntax error",
            "relay agent bad message: FormatError: invalid relay message",
        ])

    def test_message_over_96_mib_is_dropped_and_the_connection_kept(self):
        self.conn.send(compact({"id": "big", "method": "GET", "path": "/ryx/health", "headers": {},
                                "pad": "p" * (MESSAGE_LIMIT - 60)}))
        self.conn.invoke("after-big", "GET", "/ryx/health")
        self.assertEqual(json.loads(self.conn.recv())["id"], "after-big")
        self.assertEqual(self.new_log(), "relay agent bad message: FormatError: invalid relay message\n")

    def test_64_mib_both_ways_and_one_byte_more(self):
        data = pattern(BODY_LIMIT, seed=9)
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        self.signed("up", "PUT", target, data)
        up = json.loads(self.conn.recv())
        self.assertEqual((up["id"], up["status"]), ("up", 200), up)

        self.signed("down", "GET", target)
        down = json.loads(self.conn.recv())
        self.assertEqual(down["status"], 200)
        self.assertEqual(hashlib.sha256(base64.b64decode(down["body_b64"])).hexdigest(), h)
        del down

        over = data + b"!"
        del data
        over_hash = hashlib.sha256(over).hexdigest()
        self.assertEqual(self.phone.put(over)[0], 200)
        # Too large to be sent through the relay…
        self.signed("up-over", "PUT", f"/ryx/blob/{self.phone.node_id}/{over_hash}", over)
        self.assertEqual(self.conn.recv(), fixed_error("up-over", 400, "invalid_invoke"))
        del over
        # …and too large to come back.
        over_target = f"/ryx/blob/{self.phone.node_id}/{over_hash}"
        self.signed("down-over", "GET", over_target)
        self.assertEqual(self.conn.recv(), fixed_error("down-over", 502, "agent_forward_failed"))
        self.assertEqual(self.new_log(),
                         f"relay invoke GET {over_target} failed: StateError: local RYX response is too large\n")

    def test_empty_and_one_byte_bodies_both_ways(self):
        for data in (b"", b"\x00"):
            h = hashlib.sha256(data).hexdigest()
            target = f"/ryx/blob/{self.phone.node_id}/{h}"
            self.signed("up", "PUT", target, data)
            up = json.loads(self.conn.recv())
            self.assertEqual(up["status"], 200, up)
            # The same answer as the request gets without the relay.
            direct_status, _, direct_body = self.phone.call("PUT", target, data)
            self.assertEqual((up["status"], base64.b64decode(up["body_b64"])), (direct_status, direct_body), data)
            self.signed("down", "GET", target)
            down = json.loads(self.conn.recv())
            self.assertEqual((down["status"], base64.b64decode(down["body_b64"])), (200, data))
            self.assertEqual(down["headers"]["content-length"], str(len(data)))
        self.assertEqual(self.node.tmp_entries(), [])

    def send_fragments(self, fragments, then_abort=False):
        """One text message in the given frames; with then_abort the last
        frame is not final and the connection is cut after it."""
        ws = self.conn.ws

        async def go():
            for i, fragment in enumerate(fragments):
                last = i == len(fragments) - 1
                await ws.write_frame(last and not then_abort, Opcode.TEXT if i == 0 else Opcode.CONT,
                                     fragment.encode())
            if then_abort:
                ws.transport.abort()

        self.relay.call(go())

    def test_bodies_that_fail_fail_their_own_invoke(self):
        data = pattern(3 * MIB + 5, seed=21)
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        headers = self.phone.sign("PUT", target, h)
        head = compact({"type": "invoke", "id": "bad-middle", "method": "PUT", "path": target, "headers": headers})
        text = b64(data)
        middle = len(text) // 2

        # Bad base64 in the middle of the body, sent in many frames.
        body = text[:middle] + "*" + text[middle + 1:]
        message = head[:-1] + ',"body_b64":"' + body + '"}'
        self.send_fragments([message[i:i + 100000] for i in range(0, len(message), 100000)])
        self.assertEqual(self.conn.recv(), fixed_error("bad-middle", 400, "invalid_invoke"))

        # A message whose JSON ends in the middle of the body: dropped.
        self.conn.send(head[:-1] + ',"body_b64":"' + text[:middle])
        # A body that does not hash to its address: the server's own answer.
        wrong = data[:-1] + b"?"
        direct = self.phone.call("PUT", target, wrong)
        self.signed("mismatch", "PUT", target, wrong)
        mismatch = json.loads(self.conn.recv())
        self.assertEqual((mismatch["id"], mismatch["status"]), ("mismatch", direct[0]))
        self.assertEqual(base64.b64decode(mismatch["body_b64"]), direct[2])
        self.assertEqual(direct[0], 422)
        self.assertEqual(self.new_log(), "relay agent bad message: FormatError: incomplete JSON\n")

        # Nothing was stored and no spool is left behind.
        self.signed("gone", "GET", target)
        self.assertEqual(json.loads(self.conn.recv())["status"], 404)
        self.assertEqual(self.node.tmp_entries(), [])

        # The connection cut in the middle of a body: never answered.
        self.signed("before-cut", "GET", "/ryx/health")
        self.assertEqual(json.loads(self.conn.recv())["id"], "before-cut")
        message = head.replace("bad-middle", "cut")[:-1] + ',"body_b64":"' + text + '"}'
        self.send_fragments([message[:len(message) // 3], message[len(message) // 3:2 * len(message) // 3]],
                            then_abort=True)
        self.conn.closed.wait(30)
        self.conn = self.relay.next_connection(timeout=30)
        self.signed("after-cut", "GET", target)
        self.assertEqual(json.loads(self.conn.recv())["status"], 404)
        deadline = time.monotonic() + 10
        while self.node.tmp_entries() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.node.tmp_entries(), [])

    def test_large_transfers_at_once(self):
        blobs = {}
        for i in range(4):
            data = pattern(6 * MIB + i, seed=40 + i)
            blobs[f"up{i}"] = (hashlib.sha256(data).hexdigest(), data)
        for id_, (h, data) in blobs.items():
            self.signed(id_, "PUT", f"/ryx/blob/{self.phone.node_id}/{h}", data)
        ups = self.conn.responses(len(blobs))
        self.assertEqual({id_: m["status"] for id_, m in ups.items()}, {id_: 200 for id_ in blobs})
        for id_, (h, _) in blobs.items():
            self.signed("down-" + id_, "GET", f"/ryx/blob/{self.phone.node_id}/{h}")
        downs = self.conn.responses(len(blobs))
        for id_, (h, data) in blobs.items():
            self.assertEqual(base64.b64decode(downs["down-" + id_]["body_b64"]), data, id_)
        self.assertEqual(self.node.tmp_entries(), [])

    def test_unreachable_local_server_gives_502(self):
        self.assertEqual(self.node.cmd("stop")["listening"], False)
        try:
            self.conn.invoke("down", "GET", "/ryx/health")
            self.assertEqual(self.conn.recv(), fixed_error("down", 502, "agent_forward_failed"))
            self.assertEqual(self.new_log(), "relay invoke GET /ryx/health failed: Connection refused\n")
        finally:
            restarted = self.node.cmd("start")
            self.assertTrue(restarted["listening"])
            # The server came back on a new ephemeral port: point the agent at it.
            self.node.port = restarted["port"]
            self.conn, _ = self.connect()


# Seconds: a ping after a third of it in quiet, dead after it, a stalled
# transfer after four thirds. Short, yet long enough for a loaded machine and
# a sanitizer build, where the relay's Python side can pause for seconds.
IDLE_LIMIT = 10.0


class SilentRelayTest(RelayCase):
    """A relay that goes silent, with the agent's limits shortened for the test."""
    NODE_ENV = {"VEX_STORAGE_TEST_RELAY_IDLE_MS": str(int(IDLE_LIMIT * 1000))}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.phone = Phone(cls.node, "silent-phone")
        cls.phone.pair_by_qr()

    def put_message(self, id_, data):
        """A signed PUT of data as one invoke message's text, sent by hand in parts;
        with the blob's target and digest."""
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        head = compact({"type": "invoke", "id": id_, "method": "PUT", "path": target,
                        "headers": self.phone.sign("PUT", target, h)})
        return head[:-1] + ',"body_b64":"' + b64(data) + '"}', target, h

    def signed(self, conn, id_, method, target, body=b""):
        conn.invoke(id_, method, target, self.phone.sign(method, target, hashlib.sha256(body).hexdigest()),
                    body if body else None)

    def wait_until(self, check, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return time.monotonic()
            time.sleep(0.05)
        self.fail(f"{what} not within {timeout} s")

    def answer(self, conn, timeout=120):
        try:
            return conn.recv(timeout)
        except queue.Empty:
            self.fail(f"no answer within {timeout} s; the node's log: {self.new_log()!r}")

    def wait_down(self, timeout=IDLE_LIMIT * 4):
        return self.wait_until(lambda: not self.node.cmd("relaystatus")["connected"], timeout, "disconnected")

    def test_silence_is_noticed_and_said_and_the_node_reconnects(self):
        conn, _ = self.connect()
        health = self.node.cmd("relayhealth")
        self.assertIsNone(health["problem"])
        heard = health["last_heard"]
        self.assertLessEqual(abs(heard - time.time()), 5)
        # A quiet relay that answers the agent's pings is kept: pongs are heard.
        time.sleep(IDLE_LIMIT * 2.5)
        self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": True})
        self.assertFalse(conn.closed.is_set())
        self.assertGreater(self.node.cmd("relayhealth")["last_heard"], heard)
        self.assertEqual(self.new_log(), "")

        frozen_at = time.monotonic()
        conn.freeze()
        noticed = self.wait_down() - frozen_at
        print(f"\n  silence noticed after {noticed:.2f} s (limit {IDLE_LIMIT} s)")
        # The last pong came at most a ping interval before the freeze.
        self.assertGreaterEqual(noticed, IDLE_LIMIT * 2 / 3 - 0.1)
        self.assertLess(noticed, IDLE_LIMIT + 2)
        self.assertEqual(self.node.cmd("relayhealth")["problem"], "реле не отвечает")
        self.assertEqual(self.new_log(), "relay agent ws error: nothing from the relay for %d s\n" % IDLE_LIMIT)

        again = self.relay.next_connection(timeout=30)
        self.assertGreaterEqual(again.arrived - frozen_at - noticed, 4.8)
        again.invoke("after-silence", "GET", "/ryx/health")
        self.assertEqual(json.loads(again.recv())["status"], 200)
        self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": True})
        self.assertIsNone(self.node.cmd("relayhealth")["problem"])
        conn.abort()

    def test_upload_caught_in_the_silence_leaves_nothing_behind(self):
        # Made before connecting: the relay's thread waits for this one meanwhile.
        data = pattern(32 * MIB, seed=61)
        text, target, h = self.put_message("caught", data)
        conn, _ = self.connect()
        idle_memory = self.node.cmd("relayhealth")["memory"]
        # Half the message, then the relay freezes with the spool half written.
        conn.send_open(text[:len(text) // 2], 1 << 20)
        self.wait_until(lambda: self.node.tmp_entries() != [], 30, "a spool file")
        self.assertGreater(self.node.cmd("relayhealth")["memory"], idle_memory)
        conn.freeze()
        self.wait_down()
        self.assertEqual(self.node.cmd("relayhealth")["problem"], "реле не отвечает")
        self.wait_until(lambda: self.node.tmp_entries() == [], 10, "no spool file")
        self.wait_until(lambda: self.node.cmd("relayhealth")["memory"] == 0, 10, "the budget back")

        # The next transfers go through at full size on the new connection.
        again = self.relay.next_connection(timeout=30)
        self.assertEqual(self.node.cmd("relayhealth")["memory"], idle_memory)
        self.signed(again, "up", "PUT", target, data)
        up = json.loads(self.answer(again))
        self.assertEqual((up["id"], up["status"]), ("up", 200), up)
        self.signed(again, "down", "GET", target)
        down = json.loads(self.answer(again))
        self.assertEqual(down["status"], 200)
        self.assertEqual(hashlib.sha256(base64.b64decode(down["body_b64"])).hexdigest(), h)
        self.assertEqual(self.node.tmp_entries(), [])
        self.wait_until(lambda: self.node.cmd("relayhealth")["memory"] == idle_memory, 10, "the budget back")
        conn.abort()

    def test_message_that_stops_while_pings_are_answered_is_abandoned(self):
        conn, _ = self.connect()
        data = pattern(3 * MIB, seed=62)
        text, target, h = self.put_message("stalled", data)
        started = time.monotonic()
        conn.send_open(text[:len(text) // 2], 1 << 20)
        self.wait_down(timeout=IDLE_LIMIT * 4)
        stalled = time.monotonic() - started
        self.assertGreaterEqual(stalled, IDLE_LIMIT * 4 / 3 - 0.1)
        self.assertEqual(self.new_log(),
                         "relay agent ws error: a message from the relay stalled for %d s\n" % int(IDLE_LIMIT * 4 / 3))
        self.wait_until(lambda: self.node.tmp_entries() == [], 10, "no spool file")
        self.relay.next_connection(timeout=30)
        self.assertEqual(self.node.cmd("relayhealth")["problem"], None)

    def test_local_answer_that_stalls_is_abandoned_with_502(self):
        conn, _ = self.connect()
        idle_memory = self.node.cmd("relayhealth")["memory"]
        # A stand-in for the local server that takes whatever comes and never answers.
        stand_in = socket.create_server(("127.0.0.1", 0))
        taken = []

        def swallow():
            while True:
                try:
                    client, _ = stand_in.accept()
                except OSError:
                    return
                taken.append(client)
                while client.recv(1 << 16):
                    pass

        threading.Thread(target=swallow, daemon=True).start()
        self.assertEqual(self.node.cmd(f"relayport {stand_in.getsockname()[1]}"), {"ok": True})
        try:
            data = pattern(1 * MIB, seed=64)
            target = f"/ryx/blob/{self.phone.node_id}/{hashlib.sha256(data).hexdigest()}"
            started = time.monotonic()
            self.signed(conn, "stuck", "PUT", target, data)
            self.assertEqual(self.answer(conn, timeout=60), fixed_error("stuck", 502, "agent_forward_failed"))
            waited = time.monotonic() - started
            print(f"\n  a silent local answer abandoned after {waited:.2f} s (limit {IDLE_LIMIT * 4 / 3:.2f} s)")
            self.assertGreaterEqual(waited, IDLE_LIMIT * 4 / 3 - 0.1)
            self.assertRegex(self.new_log(), f"^relay invoke PUT {target} failed: .*timeout.*\n$")
            # The spool goes as the request ends, a moment after the answer was sent.
            self.wait_until(lambda: self.node.tmp_entries() == [], 10, "no spool file")
            self.wait_until(lambda: self.node.cmd("relayhealth")["memory"] == idle_memory, 10, "the budget back")
            # The connection to the relay was never in question.
            self.assertEqual(self.node.cmd("relayevents"), ["up"])
        finally:
            self.node.cmd(f"relayport {self.node.port}")
            stand_in.close()
            for client in taken:
                client.close()

    def test_slow_relay_is_not_cut_off(self):
        rate = 12 * 1024
        path = SlowPath(self.relay, rate)
        try:
            conn, _ = self.connect(f"https://127.0.0.1:{path.port}")
            # A body arriving at 12 KiB/s, then an answer leaving at that speed:
            # each takes longer than the limits.
            data = pattern(192 * 1024, seed=63)
            text, target, h = self.put_message("slow-up", data)
            started = time.monotonic()
            conn.send_slowly(text, 3072, 0.25)
            up = json.loads(conn.recv(timeout=120))
            self.assertEqual((up["id"], up["status"]), ("slow-up", 200), up)
            self.signed(conn, "slow-down", "GET", target)
            down = json.loads(conn.recv(timeout=120))
            took = time.monotonic() - started
            print(f"\n  192 KiB up and down through a 12 KiB/s path: {took:.1f} s")
            self.assertGreater(took, IDLE_LIMIT * 3)
            self.assertEqual(base64.b64decode(down["body_b64"]), data)
            self.assertEqual(self.node.cmd("relayevents"), ["up"])  # never dropped meanwhile
            self.assertFalse(conn.closed.is_set())
            self.assertEqual(self.node.cmd("relaystatus"), {"running": True, "connected": True})
            self.assertEqual(self.new_log(), "")
        finally:
            self.node.cmd("relaystop")
            path.close()


if __name__ == "__main__":
    unittest.main()
