"""The storage protocol server against an independent phone.

The phone signs with OpenSSL's Ed25519 (python3-cryptography), not with the
node's libsodium, and speaks plain http.client. A harness process
(RYX_SERVER_HARNESS) runs the node's database, blob store, pairing manager and
server in a temporary folder on an ephemeral port.
"""
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import tempfile
import threading
import time
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from harness_process import HarnessProcess

HARNESS = os.environ.get("RYX_SERVER_HARNESS", "")
MIB = 1 << 20
UPLOAD_LIMIT = 512 * MIB
DEFAULT_LIMIT = 65536
JSON_TYPE = "application/json; charset=utf-8"


def err(error, detail):
    return json.dumps({"error": error, "detail": detail}, separators=(",", ":")).encode()


class Node(HarnessProcess):
    """One harness process with its own storage folder."""

    def __init__(self, env=None):
        self.dir = tempfile.mkdtemp(prefix="ryx-server-test-")
        super().__init__([HARNESS, self.dir], env)
        first = json.loads(self.read_line())
        self.port = first["port"]
        self.storage_pubkey = first["storage_pubkey"]

    def close(self):
        rc = super().close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return rc

    def sql(self, query, *args):
        # The node writes downloads' access times and audit rows in batches;
        # it writes them before its own reads, and here before ours.
        self.cmd("flush")
        with sqlite3.connect(os.path.join(self.dir, "meta.db")) as db:
            return db.execute(query, args).fetchall()

    def tmp_entries(self):
        tmp = os.path.join(self.dir, ".tmp")
        return os.listdir(tmp) if os.path.isdir(tmp) else []

    def blob_file(self, user, h):
        return os.path.join(self.dir, "users", user, "blobs", h[:2], h[2:4], h)

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def request(self, method, target, body=None, headers=None, conn=None, chunked=False):
        c = conn or self.connect()
        c.request(method, target, body=body, headers=headers or {}, encode_chunked=chunked)
        r = c.getresponse()
        data = r.read()
        if conn is None:
            c.close()
        return r.status, r.headers, data


class Phone:
    """A device that signs its requests as the app does."""

    def __init__(self, node, node_id, name="Phone"):
        self.node = node
        self.node_id = node_id
        self.name = name
        self.key = Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.pubkey = "ed25519:" + base64.b64encode(raw).decode()

    def sign(self, method, target, digest, ts=None):
        ts = int(time.time()) if ts is None else ts
        path, _, query = target.partition("?")
        canonical = path + ("?" + query if query else "")
        message = f"{method}\n{canonical}\n{ts}\n{digest}".encode()
        return {
            "X-RYX-Node-Id": self.node_id,
            "X-RYX-Pubkey": self.pubkey,
            "X-RYX-Timestamp": str(ts),
            "X-RYX-Signature": base64.b64encode(self.key.sign(message)).decode(),
        }

    def call(self, method, target, body=b"", ts=None, conn=None, digest=None, chunked=False):
        digest = digest or hashlib.sha256(body if isinstance(body, bytes) else b"").hexdigest()
        headers = self.sign(method, target, digest, ts)
        return self.node.request(method, target, body=body, headers=headers, conn=conn, chunked=chunked)

    def pair_body(self, code, **extra):
        body = {"code": code, "peer_pubkey": self.pubkey, "node_id": self.node_id, "name": self.name}
        body.update(extra)
        return json.dumps(body).encode()

    def pair(self, code, **extra):
        return self.node.request("POST", "/ryx/pair", body=self.pair_body(code, **extra))

    def pair_by_qr(self):
        c = self.node.cmd("code")
        status, _, body = self.pair(c["code"], qr_secret=c["qr_secret"])
        assert status == 200, body
        return body

    def put(self, data, h=None, conn=None):
        h = h or hashlib.sha256(data).hexdigest()
        return self.call("PUT", f"/ryx/blob/{self.node_id}/{h}", data, conn=conn)


def pattern(size, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node()

    @classmethod
    def tearDownClass(cls):
        rc = cls.node.close()
        assert rc == 0, f"harness exit status {rc}"


class FrameTest(ServerCase):
    def test_health_is_unsigned_and_exact(self):
        status, headers, body = self.node.request("GET", "/ryx/health")
        self.assertEqual((status, body), (200, b'{"status":"ok","version":"0.0.1"}'))
        self.assertEqual(headers["content-type"], JSON_TYPE)

    def test_health_body_is_not_read_and_connection_closes(self):
        s = socket.create_connection(("127.0.0.1", self.node.port))
        s.sendall(b"GET /ryx/health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /")
        response = recv_all(s)
        s.close()
        head, _, body = response.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b"\r\ncontent-type: application/json; charset=utf-8\r\n", head)
        self.assertIn(b"\r\ncontent-length: 33\r\n", head)
        self.assertIn(b"Connection: close", head)
        self.assertEqual(body, b'{"status":"ok","version":"0.0.1"}')

    def test_malformed_requests_are_refused_by_the_http_layer(self):
        for raw, status in [(b"GET /ryx/health HTTP/1.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", b"431"),
                            (b"GET /ryx/health HTTP/9.9 nonsense\r\n\r\n", b"400"),
                            (b"GET /ryx/%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400")]:
            s = socket.create_connection(("127.0.0.1", self.node.port))
            s.sendall(raw)
            self.assertTrue(recv_all(s).startswith(b"HTTP/1.1 " + status), raw[:40])
            s.close()
        self.assertEqual(self.node.request("GET", "/ryx/health")[0], 200)

    def test_near_misses_of_health_need_a_signature(self):
        for method, target in [("GET", "/ryx/health/"), ("HEAD", "/ryx/health"), ("GET", "/ryx/Health"),
                               ("GET", "/nothing"), ("POST", "/ryx/health")]:
            status, _, body = self.node.request(method, target)
            self.assertEqual(status, 401, target)
            if method != "HEAD":
                self.assertEqual(body, err("unauthorized", "missingHeaders"))

    def test_keep_alive_across_answers(self):
        phone = Phone(self.node, "keepalive-phone")
        phone.pair_by_qr()
        conn = self.node.connect()
        for _ in range(3):
            self.assertEqual(self.node.request("GET", "/ryx/health", conn=conn)[0], 200)
            self.assertEqual(self.node.request("GET", "/nowhere", body=b"x" * 1000, conn=conn)[0], 401)
            self.assertEqual(phone.call("GET", "/nowhere", b"abc", conn=conn)[0], 404)
            self.assertEqual(phone.put(b"kept alive", conn=conn)[0], 200)
        conn.close()

    def test_expect_continue(self):
        phone = Phone(self.node, "continue-phone")
        phone.pair_by_qr()
        data = b"continued body"
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{phone.node_id}/{h}"
        headers = phone.sign("PUT", target, h)
        s = socket.create_connection(("127.0.0.1", self.node.port))
        head = f"PUT {target} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {len(data)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        s.sendall(head.encode())
        self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        response = recv_all(s)
        s.close()
        self.assertTrue(response.startswith(b"HTTP/1.1 200"), response)
        self.assertTrue(response.endswith(b'{"ok":true,"size":14}'), response)


class AuthenticationTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.phone = Phone(cls.node, "auth-phone")
        cls.phone.pair_by_qr()

    def usage_target(self):
        return f"/ryx/usage?user_id={self.phone.node_id}"

    def test_signed_request_passes(self):
        status, headers, body = self.phone.call("GET", self.usage_target())
        self.assertEqual((status, body), (200, b'{"used_bytes":0,"used_files":0,"quota_bytes":0}'))
        self.assertEqual(headers["content-type"], JSON_TYPE)

    def test_refusal_details(self):
        target = self.usage_target()
        good = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
        now = int(time.time())
        stranger = Phone(self.node, "stranger")

        def variant(**change):
            h = dict(good)
            for k, v in change.items():
                name = "X-RYX-" + k.replace("_", "-")
                if v is None:
                    del h[name]
                else:
                    h[name] = v
            return h

        cases = [
            ("no headers", {}, "missingHeaders"),
            ("three of four", variant(Signature=None), "missingHeaders"),
            ("timestamp 12ab", variant(Timestamp="12ab"), "missingHeaders"),
            ("stale", self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest(), now - 400), "badTimestamp"),
            ("future", self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest(), now + 400), "badTimestamp"),
            ("bad id, stale", variant(Node_Id="a/b", Timestamp=str(now - 400)), "badSignature"),
            ("malformed key, stale", variant(Pubkey="ed25519:xx", Timestamp=str(now - 400)), "badTimestamp"),
            ("upper-case prefix", variant(Pubkey="ED25519:" + self.phone.pubkey[8:]), "badSignature"),
            ("other timestamp", variant(Timestamp=str(int(good["X-RYX-Timestamp"]) - 1)), "badSignature"),
            ("not paired", stranger.sign("GET", target, hashlib.sha256(b"").hexdigest()), "notPaired"),
        ]
        for name, headers, detail in cases:
            status, _, body = self.node.request("GET", target, headers=headers)
            self.assertEqual((status, body), (401, err("unauthorized", detail)), name)
        # The signature covers the query and the body.
        status, _, body = self.node.request("GET", target + "x", headers=good)
        self.assertEqual(body, err("unauthorized", "badSignature"))
        status, _, body = self.node.request("GET", target, body=b"\x00", headers=good)
        self.assertEqual(body, err("unauthorized", "badSignature"))

    def test_duplicate_signature_header_is_an_internal_error(self):
        target = self.usage_target()
        headers = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
        c = self.node.connect()
        c.putrequest("GET", target)
        for k, v in headers.items():
            c.putheader(k, v)
        c.putheader("x-ryx-signature", headers["X-RYX-Signature"])
        c.endheaders()
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (500, err("internal", "internal server error")))
        c.close()
        self.assertIn("unhandled: ", self.node.stderr())
        self.assertEqual(self.node.request("GET", "/ryx/health")[0], 200)

    def test_routes_after_authentication(self):
        me = self.phone.node_id
        h = "ab" * 32
        cases = [
            ("GET", "/nowhere", 404, err("not_found", "no route")),
            ("PUT", f"/x/blob/{me}/{h}", 404, err("not_found", "no route")),
            ("POST", f"/ryx/blob/{me}/{h}", 404, err("not_found", "no route")),
            ("POST", f"/ryx/blob/someone-else/{h}", 403, err("forbidden", "resource owner mismatch")),
            ("GET", f"/ryx/blob/someone-else/{h}", 403, err("forbidden", "resource owner mismatch")),
            ("GET", f"/ryx/blob/{me}/{h.upper()}", 403, err("forbidden", "resource owner mismatch")),
            ("GET", f"/ryx/stat/{me}/{h[:-1]}", 403, err("forbidden", "resource owner mismatch")),
            ("GET", "/ryx/usage?user_id=someone-else", 403, err("forbidden", "resource owner mismatch")),
            ("GET", "/ryx/usage", 403, err("forbidden", "resource owner mismatch")),
            ("GET", f"/ryx/stat/{me}/{h}", 404, err("not_found", "blob")),
            ("GET", f"/ryx/blob/{me}/{h}", 404, err("not_found", "blob")),
            # Percent-encoded segments are decoded before matching.
            ("GET", f"/ryx/%62lob/{me}/{h}", 404, err("not_found", "blob")),
        ]
        for method, target, status, body in cases:
            got = self.phone.call(method, target)
            self.assertEqual((got[0], got[2]), (status, body), f"{method} {target}")


class PairingTest(ServerCase):
    def test_qr_secret_pairs_and_is_audited(self):
        phone = Phone(self.node, "qr-phone", name="Pixel")
        self.assertEqual(phone.pair_by_qr(), json.dumps({"storage_pubkey": self.node.storage_pubkey},
                                                        separators=(",", ":")).encode())
        rows = self.node.sql("SELECT op, result, detail FROM audit_log WHERE user_uuid = ?", "qr-phone")
        self.assertEqual(rows, [("PAIR", "ok", "Pixel")])
        self.assertEqual(phone.call("GET", "/ryx/usage?user_id=qr-phone")[0], 200)

    def test_approval(self):
        phone = Phone(self.node, "approved-phone")
        code = self.node.cmd("code")["code"]
        status, _, first = phone.pair(code)
        self.assertEqual(status, 202)
        pending = json.loads(first)
        self.assertEqual(list(pending), ["status", "request_id", "expires_at"])
        self.assertEqual(pending["status"], "pending")
        status, _, again = phone.pair(code)
        self.assertEqual((status, again), (202, first))
        self.node.cmd("approve " + pending["request_id"])
        self.assertEqual(phone.pair(code)[0], 200)
        rows = self.node.sql("SELECT op, result FROM audit_log WHERE user_uuid = ? ORDER BY id", phone.node_id)
        self.assertEqual(rows, [("PAIR_REQUEST", "pending")] * 2 + [("PAIR", "ok")])

    def test_denial_and_bad_code(self):
        phone = Phone(self.node, "denied-phone")
        code = self.node.cmd("code")["code"]
        request_id = json.loads(phone.pair(code)[2])["request_id"]
        self.node.cmd("deny " + request_id)
        status, _, body = phone.pair(code)
        self.assertEqual((status, body), (403, err("access_denied", "invalid PIN or request denied")))
        status, _, body = phone.pair("000000")
        self.assertEqual((status, body), (403, err("bad_code", "invalid or expired code")))
        rows = self.node.sql("SELECT op, result FROM audit_log WHERE user_uuid = ? ORDER BY id", phone.node_id)
        self.assertEqual(rows, [("PAIR_REQUEST", "pending"), ("PAIR", "denied"), ("PAIR", "bad_code")])

    def test_pin_and_its_rate_limit(self):
        self.node.cmd("pin 12345678")
        try:
            phone = Phone(self.node, "pin-phone")
            code = self.node.cmd("code")["code"]
            for _ in range(5):
                status, _, body = phone.pair(code, pin="87654321")
                self.assertEqual((status, body), (403, err("access_denied", "invalid PIN or request denied")))
            status, _, body = phone.pair(code, pin="12345678")
            self.assertEqual((status, body), (429, err("rate_limited", "too many PIN attempts; retry later")))
            rows = self.node.sql("SELECT result FROM audit_log WHERE user_uuid = ?", phone.node_id)
            self.assertEqual(rows, [("denied",)] * 5)
            self.node.cmd("pin 12345678")  # setting the PIN again lifts the lock
            self.assertEqual(phone.pair(code, pin="12345678")[0], 200)
        finally:
            self.node.cmd("nopin")

    def test_body_validation(self):
        phone = Phone(self.node, "validated-phone")
        code = self.node.cmd("code")["code"]
        key = phone.pubkey
        invalid_json = err("bad_request", "invalid json")
        invalid = err("bad_request", "invalid pairing request")

        def body(**change):
            b = {"code": code, "peer_pubkey": key, "node_id": "v-phone"}
            b.update(change)
            return json.dumps({k: v for k, v in b.items() if v is not ...}).encode()

        cases = [
            (body(pubkey=key), 400, invalid_json),
            (b"[1,2]", 400, invalid_json),
            (b'{"code":"\xff\xfe"}', 400, invalid_json),
            (b"{", 400, invalid_json),
            (body(code=123456), 400, invalid),
            (body(code="12345"), 400, invalid),
            (body(code="1234567"), 400, invalid),
            (body(code="12345\u0661"), 400, invalid),
            (body(peer_pubkey=key.rstrip("=")), 400, invalid),
            (body(peer_pubkey=...), 400, invalid),
            (body(node_id="x" * 257), 400, invalid),
            (body(node_id=""), 400, invalid),
            (body(node_id="a/b"), 400, invalid),
            (body(node_id="a b"), 400, invalid),
            (body(node_id="ab\n"), 400, invalid),
            (body(name="n" * 129), 400, invalid),
            (body(name="tab\there"), 400, invalid),
            (body(name="del\x7f"), 400, invalid),
            (body(name=5), 400, invalid),
            (body(qr_secret=5), 500, err("internal", "internal server error")),
            (body(pin=True), 500, err("internal", "internal server error")),
            (b"x" * (DEFAULT_LIMIT + 1), 413, err("payload_too_large", "request body exceeds limit")),
        ]
        for raw, status, expected in cases:
            got = self.node.request("POST", "/ryx/pair", body=raw)
            self.assertEqual((got[0], got[2]), (status, expected), raw[:80])
        self.assertEqual(self.node.sql("SELECT COUNT(*) FROM audit_log WHERE user_uuid = 'v-phone'"), [(0,)])

        # The widest accepted values: a 256-character id and a 128-unit name
        # (an astral character counts twice), or no name at all.
        c = self.node.cmd("code")
        long_id = "i" * 256
        status, _, _ = self.node.request("POST", "/ryx/pair", body=json.dumps(
            {"code": c["code"], "peer_pubkey": key, "node_id": long_id, "name": "\U0001F600" * 64,
             "qr_secret": c["qr_secret"], "pin": None}).encode())
        self.assertEqual(status, 200)
        c = self.node.cmd("code")
        status, _, _ = self.node.request("POST", "/ryx/pair", body=json.dumps(
            {"code": c["code"], "peer_pubkey": key, "node_id": "nameless", "qr_secret": c["qr_secret"]}).encode())
        self.assertEqual(status, 200)
        self.assertEqual(self.node.sql("SELECT name FROM peers WHERE user_uuid = 'nameless'"), [("",)])


class BlobTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.phone = Phone(cls.node, "blob-phone")
        cls.phone.pair_by_qr()

    def row(self, h):
        return self.node.sql("SELECT size, refcount, state FROM blobs WHERE user_uuid = ? AND hash = ?",
                             self.phone.node_id, h)

    def audit(self, h):
        return self.node.sql("SELECT op, result, size, detail FROM audit_log WHERE hash = ? ORDER BY id", h)

    def test_put_twice_then_delete_three_times(self):
        data = pattern(3000, 1)
        h = hashlib.sha256(data).hexdigest()
        for _ in range(2):
            status, headers, body = self.phone.put(data)
            self.assertEqual((status, body), (200, b'{"ok":true,"size":3000}'))
            self.assertEqual(headers["content-type"], JSON_TYPE)
        self.assertEqual(self.row(h), [(3000, 2, "present")])
        self.assertEqual(self.audit(h), [("PUT", "ok", 3000, "")])
        status, _, body = self.phone.call("GET", f"/ryx/stat/{self.phone.node_id}/{h}")
        self.assertEqual((status, body), (200, b'{"exists":true,"size":3000}'))

        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        self.assertEqual(self.phone.call("DELETE", target)[::2], (200, b'{"ok":true}'))
        self.assertTrue(os.path.exists(self.node.blob_file(self.phone.node_id, h)))
        self.assertEqual(self.row(h), [(3000, 1, "present")])
        self.assertEqual(self.phone.call("DELETE", target)[::2], (200, b'{"ok":true}'))
        self.assertFalse(os.path.exists(self.node.blob_file(self.phone.node_id, h)))
        self.assertEqual(self.row(h), [(3000, 0, "pending_delete")])
        self.assertEqual(self.phone.call("DELETE", target)[::2], (200, b'{"ok":true}'))
        self.assertEqual([r[:2] for r in self.audit(h)], [("PUT", "ok")] + [("DELETE", "ok")] * 3)

    def test_integrity_failure(self):
        data = b"the right bytes"
        h = hashlib.sha256(b"other bytes").hexdigest()
        status, _, body = self.phone.put(data, h)
        actual = hashlib.sha256(data).hexdigest()
        text = f"IntegrityError(expected={h}, actual={actual})"
        self.assertEqual((status, body), (422, err("integrity", "sha256(body)!=hash: " + text)))
        self.assertEqual(self.audit(h), [("PUT", "integrity", 0, text)])
        self.assertFalse(os.path.exists(self.node.blob_file(self.phone.node_id, h)))
        self.assertEqual(self.node.tmp_entries(), [])
        self.assertEqual(self.row(h), [])

    def test_small_uploads_held_in_memory_and_larger_ones_spooled_end_alike(self):
        # Declared up to 64 KiB, an upload is held in memory and stored by one
        # job; a larger one, or one without a declared length, streams into a
        # spool file. Either way: the same answers, file, row, and no leftovers.
        for name, size, chunked in (("one byte", 1, False), ("64 KiB", 65536, False),
                                    ("64 KiB and one byte", 65537, False), ("small, chunked", 5000, True)):
            with self.subTest(name):
                data = pattern(size, size % 251)
                h = hashlib.sha256(data).hexdigest()
                target = f"/ryx/blob/{self.phone.node_id}/{h}"
                body = iter([data]) if chunked else data
                status, _, answer = self.node.request("PUT", target, body=body, chunked=chunked,
                                                      headers=self.phone.sign("PUT", target, h))
                self.assertEqual((status, answer), (200, b'{"ok":true,"size":%d}' % size))
                with open(self.node.blob_file(self.phone.node_id, h), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(self.row(h), [(size, 1, "present")])

                wrong = hashlib.sha256(data + b"?").hexdigest()
                target = f"/ryx/blob/{self.phone.node_id}/{wrong}"
                body = iter([data]) if chunked else data
                status, _, answer = self.node.request("PUT", target, body=body, chunked=chunked,
                                                      headers=self.phone.sign("PUT", target, h))
                self.assertEqual(status, 422)
                self.assertFalse(os.path.exists(self.node.blob_file(self.phone.node_id, wrong)))
                self.assertEqual(self.node.tmp_entries(), [])

    def test_existing_file_accepts_any_body(self):
        data = b"original"
        h = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.phone.put(data)[0], 200)
        status, _, body = self.phone.put(b"anything else", h)
        self.assertEqual((status, body), (200, b'{"ok":true,"size":8}'))
        self.assertEqual(self.node.tmp_entries(), [])
        # A file without a row reports the length of the body received.
        self.node.sql("DELETE FROM blobs WHERE hash = ?", h)
        self.assertEqual(self.phone.call("GET", f"/ryx/stat/{self.phone.node_id}/{h}")[2],
                         b'{"exists":true,"size":0}')
        self.assertEqual(self.phone.put(b"12345", h)[2], b'{"ok":true,"size":5}')

    def test_downloads_and_ranges(self):
        data = pattern(1000, 3)
        h = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.phone.put(data)[0], 200)
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        conn = self.node.connect()
        cases = [
            ("", 200, 0, 999, None),
            ("bytes=0-499", 206, 0, 499, "bytes 0-499/1000"),
            ("bytes=500-", 206, 500, 999, "bytes 500-999/1000"),
            ("bytes=-100", 206, 900, 999, "bytes 900-999/1000"),
            ("bytes=-5000", 206, 0, 999, "bytes 0-999/1000"),
            ("bytes=900-5000", 206, 900, 999, "bytes 900-999/1000"),
            ("bytes=1000-", 416, None, None, "bytes */1000"),
            ("bytes=5-3", 416, None, None, "bytes */1000"),
            ("bytes=0-1,5-6", 416, None, None, "bytes */1000"),
            ("items=0-1", 416, None, None, "bytes */1000"),
            ("bytes=-0", 416, None, None, "bytes */1000"),
        ]
        for value, status, start, end, content_range in cases:
            headers = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
            if value:
                headers["Range"] = value
            conn.request("GET", target, headers=headers)
            r = conn.getresponse()
            body = r.read()
            self.assertEqual(r.status, status, value)
            self.assertEqual(r.headers["content-type"], "application/octet-stream")
            self.assertEqual(r.headers["accept-ranges"], "bytes")
            self.assertEqual(r.headers["content-range"], content_range, value)
            if start is None:
                self.assertEqual(body, b"", value)
            else:
                self.assertEqual(body, data[start:end + 1], value)
                self.assertEqual(r.headers["content-length"], str(end - start + 1))
        conn.close()
        audit = self.audit(h)
        self.assertEqual(audit[1:7], [("GET", "ok", 1000, ""), ("GET", "ok", 500, ""), ("GET", "ok", 500, ""),
                                      ("GET", "ok", 100, ""), ("GET", "ok", 1000, ""), ("GET", "ok", 100, "")])
        self.assertEqual(audit[7:], [("GET", "range", 0, "")] * 5)

    def test_downloads_of_blobs_not_in_the_page_cache(self):
        # A read that would wait for the disk goes to the worker threads; the
        # bytes must be the same, whole and in ranges, small and large.
        for size in (1000, 64 * 1024, 700 * 1024 + 3):
            data = pattern(size, 5)
            h = hashlib.sha256(data).hexdigest()
            self.assertEqual(self.phone.put(data)[0], 200)
            target = f"/ryx/blob/{self.phone.node_id}/{h}"
            for value, start in (("", 0), ("bytes=%d-" % (size // 3), size // 3)):
                fd = os.open(self.node.blob_file(self.phone.node_id, h), os.O_RDONLY)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                os.close(fd)
                headers = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
                if value:
                    headers["Range"] = value
                conn = self.node.connect()
                conn.request("GET", target, headers=headers)
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (206 if value else 200, data[start:]), (size, value))
                conn.close()

    def test_no_upload_of_a_failed_group_commit_answers_200(self):
        # Uploads that finish together share one transaction. The database
        # refuses one row (a trigger set behind the node's back), so the
        # transaction of its group fails: that upload and every other one in
        # its group must not be answered 200, and neither their rows nor their
        # files are kept.
        # Uploads in other groups are stored as usual.
        bad = pattern(1000, 99)
        bad_hash = hashlib.sha256(bad).hexdigest()
        with sqlite3.connect(os.path.join(self.node.dir, "meta.db")) as db:
            db.execute("CREATE TRIGGER refuse BEFORE INSERT ON blobs WHEN NEW.hash = '%s' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END" % bad_hash)
        try:
            bodies = [bad] + [os.urandom(1000) for _ in range(15)]
            start = threading.Barrier(len(bodies))
            answers = {}

            def upload(data):
                conn = self.node.connect()
                start.wait()
                answers[hashlib.sha256(data).hexdigest()] = self.phone.put(data, conn=conn)
                conn.close()

            threads = [threading.Thread(target=upload, args=(b,)) for b in bodies]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertEqual(answers[bad_hash][0], 500)
            for h, (status, _, body) in answers.items():
                self.assertIn(status, (200, 500), body)
                if status == 200:
                    self.assertEqual(self.row(h), [(1000, 1, "present")])
                    self.assertEqual(self.audit(h), [("PUT", "ok", 1000, "")])
                else:
                    self.assertEqual(self.row(h), [], h)
                    self.assertEqual(self.audit(h), [], h)
                    self.assertFalse(os.path.exists(self.node.blob_file(self.phone.node_id, h)), h)
        finally:
            with sqlite3.connect(os.path.join(self.node.dir, "meta.db")) as db:
                db.execute("DROP TRIGGER refuse")
        # The same upload is stored now.
        self.assertEqual(self.phone.put(bad)[0], 200)
        self.assertEqual(self.row(bad_hash), [(1000, 1, "present")])

    def test_reads_reach_the_database_within_a_second(self):
        # Downloads' access times and audit rows are written in batches, on
        # their own, without anything reading them first.
        data = b"read bookkeeping"
        h = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.phone.put(data)[0], 200)
        self.node.cmd("flush")
        with sqlite3.connect(os.path.join(self.node.dir, "meta.db")) as db:
            db.execute("UPDATE blobs SET last_access = 1 WHERE hash = ?", (h,))
        self.assertEqual(self.phone.call("GET", f"/ryx/blob/{self.phone.node_id}/{h}")[0], 200)
        deadline = time.monotonic() + 1.0
        while True:
            with sqlite3.connect(os.path.join(self.node.dir, "meta.db")) as db:
                rows = db.execute("SELECT op, result FROM audit_log WHERE hash = ? ORDER BY id", (h,)).fetchall()
                (access,) = db.execute("SELECT last_access FROM blobs WHERE hash = ?", (h,)).fetchone()
            if (rows == [("PUT", "ok"), ("GET", "ok")] and access > 1) or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(rows, [("PUT", "ok"), ("GET", "ok")])
        self.assertGreater(access, 1)

    def test_download_header_names(self):
        data = b"raw headers"
        h = hashlib.sha256(data).hexdigest()
        self.assertEqual(self.phone.put(data)[0], 200)
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        for extra, lines in [("", [b"content-type: application/octet-stream", b"accept-ranges: bytes",
                                   b"content-length: 11"]),
                             ("Range: bytes=2-\r\n", [b"content-range: bytes 2-10/11", b"content-length: 9"]),
                             ("Range: bytes=20-\r\n", [b"content-range: bytes */11", b"accept-ranges: bytes"])]:
            headers = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
            s = socket.create_connection(("127.0.0.1", self.node.port))
            s.sendall((f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}" +
                       "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n").encode())
            head = recv_all(s).partition(b"\r\n\r\n")[0].split(b"\r\n")
            s.close()
            for line in lines:
                self.assertIn(line, head, extra)

    def test_empty_blob(self):
        h = hashlib.sha256(b"").hexdigest()
        self.assertEqual(self.phone.put(b"")[2], b'{"ok":true,"size":0}')
        target = f"/ryx/blob/{self.phone.node_id}/{h}"
        status, headers, body = self.phone.call("GET", target)
        self.assertEqual((status, body, headers["content-length"]), (200, b"", "0"))
        headers = self.phone.sign("GET", target, h)
        headers["Range"] = "bytes=0-"
        status, headers, _ = self.node.request("GET", target, headers=headers)
        self.assertEqual((status, headers["content-range"]), (416, "bytes */0"))

    def test_id_the_blob_store_refuses(self):
        dotted = Phone(self.node, "dotted.phone")
        dotted.pair_by_qr()
        data = b"dotted"
        h = hashlib.sha256(data).hexdigest()
        self.assertEqual(dotted.put(data)[::2], (400, err("bad_request", "bad user_id")))
        self.assertEqual(self.node.tmp_entries(), [])
        target = f"/ryx/blob/{dotted.node_id}/{h}"
        self.assertEqual(dotted.call("GET", target)[::2], (404, err("not_found", "bad address")))
        self.assertEqual(dotted.call("GET", f"/ryx/stat/{dotted.node_id}/{h}")[::2],
                         (404, err("not_found", "bad address")))
        self.assertEqual(dotted.call("DELETE", target)[::2], (200, b'{"ok":true}'))

    def test_quota_and_usage(self):
        phone = Phone(self.node, "quota-phone")
        phone.pair_by_qr()
        self.assertEqual(self.node.cmd("quota quota-phone 1000"), {"ok": True})
        self.assertEqual(phone.put(pattern(600, 5))[0], 200)
        big = pattern(401, 6)
        status, _, body = phone.put(big)
        self.assertEqual((status, body), (413, err("quota_exceeded", "per-user quota")))
        self.assertEqual(self.node.tmp_entries(), [])
        self.assertEqual(self.audit(hashlib.sha256(big).hexdigest()),
                         [("PUT", "quota_exceeded", 401, "per-user quota")])
        self.assertEqual(phone.put(pattern(400, 7))[0], 200)
        status, _, body = phone.call("GET", "/ryx/usage?user_id=quota-phone")
        self.assertEqual((status, body), (200, b'{"used_bytes":1000,"used_files":2,"quota_bytes":1000}'))

    def test_revoke(self):
        phone = Phone(self.node, "revoking-phone")
        phone.pair_by_qr()
        self.assertEqual(phone.put(b"stays")[0], 200)
        status, _, body = phone.call("POST", "/ryx/revoke")
        self.assertEqual((status, body), (200, b'{"ok":true,"revoked":"revoking-phone"}'))
        self.assertEqual(phone.call("GET", "/ryx/usage?user_id=revoking-phone")[::2],
                         (401, err("unauthorized", "notPaired")))
        self.assertEqual(self.node.sql("SELECT detail FROM audit_log WHERE op = 'REVOKE'"), [("self",)])
        self.assertEqual(self.node.sql("SELECT COUNT(*) FROM blobs WHERE user_uuid = 'revoking-phone'"), [(1,)])


class EventTest(ServerCase):
    """What the server reports to its owner: once per change, after it is made."""

    def events(self):
        return self.node.cmd("events")

    def test_pairing_upload_delete_and_revocation_are_reported(self):
        self.events()
        phone = Phone(self.node, "event-phone", name="Pixel")
        phone.pair_by_qr()
        self.assertEqual(self.events(), [["paired", "event-phone", "Pixel"]])

        waiting = Phone(self.node, "waiting-phone", name="Tab")
        code = self.node.cmd("code")["code"]
        for _ in range(2):
            self.assertEqual(waiting.pair(code)[0], 202)
        self.assertEqual(self.events(), [["requested", "waiting-phone", "Tab"]])

        data = pattern(500, 3)
        h = hashlib.sha256(data).hexdigest()
        for _ in range(2):
            self.assertEqual(phone.put(data)[0], 200)
        self.assertEqual(self.events(), [["stored", "event-phone", h, 500]])  # the second only adds a reference
        target = f"/ryx/blob/{phone.node_id}/{h}"
        self.assertEqual(phone.call("DELETE", target)[0], 200)
        self.assertEqual(self.events(), [])  # a reference remains
        self.assertEqual(phone.call("DELETE", target)[0], 200)
        self.assertEqual(self.events(), [["deleted", "event-phone", h]])

        # Refused requests report nothing.
        self.assertEqual(phone.put(data, h="0" * 64)[0], 422)
        self.assertEqual(self.events(), [])

        self.assertEqual(phone.call("POST", "/ryx/revoke")[0], 200)
        self.assertEqual(self.events(), [["revoked", "event-phone"]])


class LimitTest(ServerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.phone = Phone(cls.node, "limit-phone")
        cls.phone.pair_by_qr()

    def test_default_limit_applies_before_authentication(self):
        too_large = err("payload_too_large", "request body exceeds limit")
        usage = "/ryx/usage?user_id=limit-phone"
        self.assertEqual(self.phone.call("GET", usage, b"x" * DEFAULT_LIMIT)[0], 200)
        for method, target in [("GET", usage), ("POST", "/ryx/revoke"), ("DELETE", "/ryx/blob/limit-phone/" + "a" * 64)]:
            got = self.phone.call(method, target, b"x" * (DEFAULT_LIMIT + 1))
            self.assertEqual((got[0], got[2]), (413, too_large), method)
            got = self.node.request(method, target, body=b"x" * (DEFAULT_LIMIT + 1))
            self.assertEqual((got[0], got[2]), (413, too_large), method)
        # A chunked body is refused once it passes the limit.
        got = self.phone.call("GET", usage, iter([b"x" * 60000, b"y" * 5537]), chunked=True,
                              digest=hashlib.sha256(b"").hexdigest())
        self.assertEqual((got[0], got[2]), (413, too_large))
        self.assertEqual(self.phone.call("GET", usage)[0], 200)

    def test_declared_length_over_the_limit_is_answered_without_the_body(self):
        h = "c" * 64
        for declared in (UPLOAD_LIMIT + 1, 1 << 40):
            s = socket.create_connection(("127.0.0.1", self.node.port))
            s.settimeout(30)
            s.sendall(f"PUT /ryx/blob/limit-phone/{h} HTTP/1.1\r\nHost: x\r\n"
                      f"Content-Length: {declared}\r\n\r\n".encode())
            response = recv_all(s)
            s.close()
            head, _, body = response.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 413"), head)
            self.assertIn(b"Connection: close", head)
            self.assertEqual(body, err("payload_too_large", "request body exceeds limit"))

    def test_upload_limit_is_exact_and_streamed_to_disk(self):
        chunk = pattern(MIB, 9)
        digest = hashlib.sha256()
        for _ in range(512):
            digest.update(chunk)
        h = digest.hexdigest()
        target = f"/ryx/blob/limit-phone/{h}"
        seen_spool = []

        def body(extra=b""):
            for i in range(512):
                if i == 256:
                    seen_spool.append(len(self.node.tmp_entries()))
                yield chunk
            if extra:
                yield extra

        headers = self.phone.sign("PUT", target, h)
        headers["Content-Length"] = str(UPLOAD_LIMIT)
        status, _, answer = self.node.request("PUT", target, body=body(), headers=headers)
        self.assertEqual((status, answer), (200, b'{"ok":true,"size":536870912}'))
        self.assertEqual(seen_spool, [1])
        self.assertEqual(os.path.getsize(self.node.blob_file("limit-phone", h)), UPLOAD_LIMIT)
        self.assertEqual(self.node.tmp_entries(), [])

        headers = self.phone.sign("GET", target, hashlib.sha256(b"").hexdigest())
        headers["Range"] = "bytes=-16"
        status, _, tail = self.node.request("GET", target, headers=headers)
        self.assertEqual((status, tail), (206, chunk[-16:]))

        # One byte more, sent chunked so that only counting can find it.
        other = "d" * 64
        target = f"/ryx/blob/limit-phone/{other}"
        status, _, answer = self.node.request("PUT", target, body=body(b"!"), chunked=True,
                                              headers=self.phone.sign("PUT", target, other))
        self.assertEqual((status, answer), (413, err("payload_too_large", "request body exceeds limit")))
        self.assertEqual(self.node.tmp_entries(), [])

    def test_unpaired_upload_never_reaches_the_disk(self):
        stranger = Phone(self.node, "stranger-phone")
        chunk = pattern(MIB, 11)
        size = 64
        digest = hashlib.sha256()
        for _ in range(size):
            digest.update(chunk)
        h = digest.hexdigest()
        seen = []

        def body():
            for i in range(size):
                if i % 16 == 8:
                    seen.append(len(self.node.tmp_entries()))
                yield chunk

        target = f"/ryx/blob/stranger-phone/{h}"
        headers = stranger.sign("PUT", target, h)
        headers["Content-Length"] = str(size * MIB)
        status, _, answer = self.node.request("PUT", target, body=body(), headers=headers)
        self.assertEqual((status, answer), (401, err("unauthorized", "notPaired")))
        self.assertEqual(seen, [0, 0, 0, 0])
        self.assertEqual(self.node.tmp_entries(), [])
        self.assertFalse(os.path.exists(os.path.join(self.node.dir, "users", "stranger-phone")))

        # Pairing during its own upload still finds the body unstored.
        late = Phone(self.node, "late-phone")
        data = b"late"
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/late-phone/{h}"
        headers = late.sign("PUT", target, h)
        s = socket.create_connection(("127.0.0.1", self.node.port))
        head = f"PUT {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(data)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        s.sendall(head.encode() + data[:2])
        time.sleep(0.2)
        late.pair_by_qr()
        s.sendall(data[2:])
        s.shutdown(socket.SHUT_WR)
        response = recv_all(s)
        s.close()
        self.assertTrue(response.endswith(err("unauthorized", "notPaired")), response)
        self.assertEqual(late.put(data)[0], 200)


class LifecycleTest(unittest.TestCase):
    def test_stop_and_start_again(self):
        node = Node()
        try:
            idle = socket.create_connection(("127.0.0.1", node.port))
            self.assertEqual(node.cmd("stop"), {"port": 0, "listening": False})
            try:
                self.assertEqual(idle.recv(1), b"")  # dropped at once
            except ConnectionResetError:
                pass  # closed while still in the listen backlog
            idle.close()
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", node.port))
            again = node.cmd("start")
            self.assertTrue(again["listening"])
            node.port = again["port"]
            self.assertEqual(node.request("GET", "/ryx/health")[0], 200)
        finally:
            self.assertEqual(node.close(), 0)

    def test_sigterm_shuts_down_cleanly(self):
        node = Node()
        try:
            idle = socket.create_connection(("127.0.0.1", node.port))
            node.proc.send_signal(signal.SIGTERM)
            self.assertEqual(node.proc.wait(timeout=60), 0)
            idle.close()
            self.assertFalse(os.path.exists(os.path.join(node.dir, "meta.db-wal")))
        finally:
            node.close()

    def test_connection_caps_make_room_by_closing_the_longest_waiting(self):
        node = Node()
        per_address, total = 64, 256
        health = b"GET /ryx/health HTTP/1.1\r\nHost: x\r\n\r\n"

        def served(source):
            s = socket.create_connection(("127.0.0.1", node.port), timeout=5, source_address=(source, 0))
            s.sendall(health)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200"))
            return s  # kept alive, waiting for its next request

        def closed(s):
            s.settimeout(5)
            try:
                return s.recv(4096) == b""
            except ConnectionResetError:
                return True

        idle = []
        try:
            # One address at its cap: its next connection is served, and its
            # longest-waiting one is closed to make room.
            first = [served("127.0.0.2") for _ in range(per_address)]
            idle += first
            idle.append(served("127.0.0.2"))
            self.assertTrue(closed(first[0]))
            # The other connections of that address stay.
            first[1].sendall(health)
            self.assertTrue(first[1].recv(4096).startswith(b"HTTP/1.1 200"))

            # All addresses at the total cap: a new connection is served, and
            # the connection that has waited longest anywhere is closed.
            for host in range(3, 7):  # 64 + 4 * 63 connections: 60 over the total
                for _ in range(per_address - 1):
                    idle.append(served("127.0.0.%d" % host))
            self.assertGreater(per_address + 4 * (per_address - 1), total)
            self.assertTrue(closed(first[2]))
            idle[-1].sendall(health)
            self.assertTrue(idle[-1].recv(4096).startswith(b"HTTP/1.1 200"))
        finally:
            for s in idle:
                s.close()
            self.assertEqual(node.close(), 0)


def recv_all(s):
    parts = []
    while True:
        part = s.recv(65536)
        if not part:
            return b"".join(parts)
        parts.append(part)


if __name__ == "__main__":
    if not HARNESS:
        raise SystemExit("RYX_SERVER_HARNESS is not set")
    unittest.main()
