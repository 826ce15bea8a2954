#!/usr/bin/python3
"""vex-storage-node reaching beyond its port: a relay (TLS WebSocket, Python
websockets) and a discovery registry (HTTPS, Python http.server), both on
loopback with a throwaway CA that the node trusts through SSL_CERT_FILE.
The phone's requests travel through the relay as invokes.

Run: VEX_STORAGE_NODE=build/vex-storage-node with-keyring python3 test_reach.py
"""
import asyncio
import base64
import hashlib
import http.server
import json
import os
import queue
import ssl
import threading
import time
import unittest

import nacl.signing

from test_cli import NodeTestCase, Phone, PairingPrint, TIMEOUT
from tls_test_ca import make_test_ca

import websockets

EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
NODE_ID = "home-node.01"
TOKEN = "t" * 48


def verify(pubkey_text, message, signature_b64):
    key = nacl.signing.VerifyKey(base64.b64decode(pubkey_text[len("ed25519:"):]))
    key.verify(message, base64.b64decode(signature_b64))


class Relay:
    """A relay with one agent at a time: records each connection's headers and
    handshake, and forwards invokes to the agent that is connected now."""

    def __init__(self, cert, key):
        self.loop = asyncio.new_event_loop()
        self.connections = queue.Queue()
        self.current = None
        self.pending = {}
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(
                websockets.serve(self._agent, "127.0.0.1", 0, ssl=ctx, max_size=None))
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()
            self.loop.run_forever()

        threading.Thread(target=run, daemon=True).start()
        started.wait(TIMEOUT)
        self.url = "https://127.0.0.1:%d" % self.port

    async def _agent(self, ws, *_):
        handshake = json.loads(await ws.recv())
        self.current = ws
        self.connections.put({"at": time.monotonic(), "path": ws.path,
                              "headers": dict(ws.request_headers), "handshake": handshake})
        try:
            async for text in ws:
                message = json.loads(text)
                future = self.pending.pop(message.get("id"), None)
                if future:
                    future.set_result(message)
        except websockets.ConnectionClosed:
            pass

    def invoke(self, invoke_id, method, path, headers, body=b""):
        async def send():
            future = self.loop.create_future()
            self.pending[invoke_id] = future
            await self.current.send(json.dumps({"type": "invoke", "id": invoke_id, "method": method, "path": path,
                                                "headers": headers, "body_b64": base64.b64encode(body).decode()}))
            return await asyncio.wait_for(future, TIMEOUT)
        return asyncio.run_coroutine_threadsafe(send(), self.loop).result(TIMEOUT + 5)

    def next_connection(self, timeout=TIMEOUT):
        return self.connections.get(timeout=timeout)

    def close_current(self):
        asyncio.run_coroutine_threadsafe(self.current.close(), self.loop).result(TIMEOUT)

    def freeze_current(self):
        """The relay stops reading and writing on the current connection; its TCP
        connection stays open. Returns a function that drops it."""
        ws = self.current
        self.loop.call_soon_threadsafe(ws.transport.pause_reading)
        return lambda: self.loop.call_soon_threadsafe(ws.transport.abort)

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(close(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)


class Registry:
    """A discovery registry that records every request and answers trusted."""

    def __init__(self, cert, key):
        self.requests = queue.Queue()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                owner.requests.put({"path": self.path, "headers": dict(self.headers), "body": body})
                answer = json.dumps({"trust_status": "trusted"}).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RelayPhone(Phone):
    """A phone away from home: the same signed requests, carried by the relay."""

    def __init__(self, relay, node_id, name):
        super().__init__(0, node_id, name)
        self.relay = relay
        self.count = 0

    def relayed(self, method, path, body=b""):
        ts = str(int(time.time()))
        message = "\n".join([method, path, ts, hashlib.sha256(body).hexdigest()]).encode()
        headers = {"X-RYX-Node-Id": self.node_id, "X-RYX-Pubkey": self.pubkey, "X-RYX-Timestamp": ts,
                   "X-RYX-Signature": base64.b64encode(self.key.sign(message).signature).decode()}
        self.count += 1
        return self.relay.invoke("req-%d" % self.count, method, path, headers, body)


class ReachTest(NodeTestCase):
    def setUp(self):
        super().setUp()
        ca = make_test_ca(self.dir)
        self.relay = Relay(ca["cert"], ca["key"])
        self.addCleanup(self.relay.stop)
        self.registry = Registry(ca["cert"], ca["key"])
        self.addCleanup(self.registry.stop)
        self.reach_env = self.env(SSL_CERT_FILE=ca["ca"], RYX_STORAGE_NODE_ID=" %s " % NODE_ID,
                                  RYX_RELAY_URL=self.relay.url, RYX_DISCOVERY_URL=self.registry.url,
                                  RYX_DISCOVERY_NODE_TOKEN=TOKEN,
                                  # Never a real Avahi daemon from the host's network.
                                  DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")

    def test_relay_and_registry_see_a_signed_node_and_carry_the_phone(self):
        started = time.monotonic()
        node = self.start("--relay", env=self.reach_env)
        info = node.ready()
        pubkey = info["Публичный ключ"][0]

        conn = self.relay.next_connection()
        handshake_after = conn["at"] - started
        h = {k.lower(): v for k, v in conn["headers"].items()}
        self.assertEqual(conn["path"], "/relay/ryx/agent")
        self.assertEqual(h["x-federation-node-id"], NODE_ID)
        self.assertRegex(h["x-federation-timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$")
        self.assertRegex(h["x-federation-nonce"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertNotIn("sec-websocket-protocol", h)
        hs = conn["handshake"]
        self.assertEqual(list(hs), ["node_id", "storage_pubkey", "timestamp", "signature"])
        node_pubkey = hs["storage_pubkey"]
        self.assertEqual(node_pubkey, pubkey)
        federation = "|".join([NODE_ID, h["x-federation-timestamp"], h["x-federation-nonce"], "GET",
                               "/relay/ryx/agent", EMPTY_SHA256]).encode()
        verify(node_pubkey, federation, h["x-federation-signature"])
        head = "RELAY_HANDSHAKE\n%s\n%d" % (NODE_ID, hs["timestamp"])
        verify(node_pubkey, (head + "\n" + hashlib.sha256(head.encode()).hexdigest()).encode(), hs["signature"])
        self.assertLess(abs(hs["timestamp"] - time.time()), 60)

        reg = self.registry.requests.get(timeout=TIMEOUT)
        self.assertEqual(reg["path"], "/registry/nodes")
        self.assertEqual(reg["headers"]["Authorization"], "Bearer " + TOKEN)
        self.assertEqual(reg["headers"]["Content-Type"], "application/json; charset=utf-8")
        expected = {"node_id": NODE_ID, "node_url": self.relay.url, "capabilities": ["storage"],
                    "software_version": "0.0.1", "cluster_id": "default",
                    "signing_public_key": node_pubkey[len("ed25519:"):]}
        self.assertEqual(reg["body"], json.dumps(expected, separators=(",", ":")).encode())

        node.send("status")
        node.expect(r"^mDNS: недоступен$")
        node.expect(r"^Relay: подключён$")
        node.expect(r"^Discovery: зарегистрирован$")

        # The pairing payload tells the phone where the relay is.
        node.send("pair")
        shown = PairingPrint(node)
        self.assertEqual(shown.payload["reach"]["relay"],
                         {"discovery_url": self.registry.url, "storage_node_id": NODE_ID, "relay_url": self.relay.url})

        # A phone pairs at home, then stores and reads a blob through the relay.
        phone = RelayPhone(self.relay, "phone-a", "Телефон")
        local = Phone(self.port, "phone-a", "Телефон")
        local.key, local.pubkey = phone.key, phone.pubkey
        status, body = local.pair(shown.code, shown.payload["qr_secret"])
        self.assertEqual(status, 200, body)
        data = os.urandom(3000)
        digest = hashlib.sha256(data).hexdigest()
        put = phone.relayed("PUT", "/ryx/blob/phone-a/%s" % digest, data)
        self.assertEqual((put["type"], put["status"]), ("response", 200), put)
        got = phone.relayed("GET", "/ryx/blob/phone-a/%s" % digest)
        self.assertEqual(got["status"], 200)
        self.assertEqual(base64.b64decode(got["body_b64"]), data)
        self.assertEqual(got["headers"]["content-length"], str(len(data)))
        # The node checks relayed signatures like local ones.
        forged = self.relay.invoke("forged", "GET", "/ryx/blob/phone-a/%s" % digest,
                                   {"X-RYX-Node-Id": "phone-a", "X-RYX-Pubkey": phone.pubkey,
                                    "X-RYX-Timestamp": str(int(time.time())), "X-RYX-Signature": "AAAA"})
        self.assertEqual(forged["status"], 401)

        # The relay drops the agent: it comes back about five seconds later.
        self.relay.close_current()
        again = self.relay.next_connection(timeout=15)
        self.assertGreaterEqual(again["at"] - conn["at"], 4.5)
        print("handshake %.2f s after start; reconnect %.2f s after close"
              % (handshake_after, again["at"] - conn["at"]), flush=True)

        self.assertEqual(node.stop(), 0)
        self.assert_encrypted_at_rest(self.root)
        errors = "\n".join(node.errors)
        self.assertNotIn(TOKEN, errors)
        self.assertNotIn(TOKEN, "\n".join(node.output))

    def test_silent_relay_shows_as_down_with_its_reason_until_it_is_back(self):
        # The agent's limits shortened: a ping after 1 s of quiet, dead after 3 s.
        node = self.start("--relay", env=dict(self.reach_env, VEX_STORAGE_TEST_RELAY_IDLE_MS="3000"))
        node.ready()
        self.relay.next_connection()
        node.send("status")
        node.expect(r"^Relay: подключён$")
        node.expect(r"^Relay: последний ответ \S")
        frozen_at = time.monotonic()
        drop = self.relay.freeze_current()
        self.addCleanup(drop)
        # Noticed within the limit, said until the new attempt 5 s later.
        while True:
            node.send("status")
            line = node.expect(r"^Relay: (подключён|нет связи — .*)$")[0].group(1)
            if line != "подключён":
                break
            self.assertLess(time.monotonic() - frozen_at, 3 + 5)
            time.sleep(0.2)
        self.assertEqual(line, "нет связи — реле не отвечает")
        node.expect(r"^Relay: последний ответ \S")
        again = self.relay.next_connection(timeout=15)
        self.assertLess(again["at"] - frozen_at, 3.5 + 5 + 2)
        node.send("status")
        node.expect(r"^Relay: подключён$")
        self.assertIn("relay agent ws error: nothing from the relay for 3 s", "\n".join(node.errors))
        self.assertEqual(node.stop(), 0)

    def test_local_only_node_contacts_neither(self):
        node = self.start("--local-only", env=self.reach_env)
        node.ready()
        node.send("status")
        node.expect(r"^Relay: не настроен$")
        node.expect(r"^Discovery: не настроен$")
        # The payload still names the relay: the phone may use it later.
        node.send("pair")
        shown = PairingPrint(node)
        self.assertEqual(shown.payload["reach"]["relay"]["relay_url"], self.relay.url)
        time.sleep(1)
        self.assertTrue(self.relay.connections.empty())
        self.assertTrue(self.registry.requests.empty())
        self.assertEqual(node.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
