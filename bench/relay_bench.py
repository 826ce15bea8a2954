#!/usr/bin/python3
"""Relay path benchmark: the relay agent of the server harness connected to a
local TLS WebSocket relay (python3-websockets), with a paired, signing phone
whose requests arrive as invokes.

Measures
  * the time from the agent's start to the relay receiving its handshake,
  * the round trip of one relayed signed GET of a 1 KiB blob (median, p95),
  * relayed GETs of that blob with many invokes in flight (requests/s),
  * one relayed GET of a 32 MiB blob (MB/s, and the node's CPU seconds for
    it, since the Python relay's unmasking dominates the wall time) and the
    node's peak resident memory (VmHWM): invoke bodies and responses are held
    whole in memory.

Usage: /usr/bin/python3 bench/relay_bench.py [--harness PATH] [--in-flight 16]
                                             [--requests 2000] [--big-mib 32]
"""
import argparse
import asyncio
import base64
import hashlib
import http.client
import json
import os
import ssl
import statistics
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from tls_test_ca import make_test_ca  # noqa: E402
from upload_bench import Harness, Signer, default_harness, pair  # noqa: E402

MIB = 1 << 20


class Relay:
    def __init__(self):
        self.agent = asyncio.get_running_loop().create_future()
        self.pending = {}
        self.next_id = 0

    async def serve(self, ws, *_):
        await ws.recv()  # the handshake
        self.agent.set_result((time.monotonic(), ws))
        async for text in ws:
            message = json.loads(text)
            self.pending.pop(message["id"]).set_result(message)

    async def invoke(self, ws, method, path, headers):
        self.next_id += 1
        invoke_id = str(self.next_id)
        future = asyncio.get_running_loop().create_future()
        self.pending[invoke_id] = future
        await ws.send(json.dumps({"type": "invoke", "id": invoke_id, "method": method, "path": path,
                                  "headers": headers}))
        answer = await future
        if answer["status"] != 200:
            raise SystemExit(f"unexpected status {answer['status']}")
        return answer


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def store(port, signer, data):
    h = hashlib.sha256(data).hexdigest()
    target = f"/ryx/blob/{signer.node_id}/{h}"
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("PUT", target, body=data, headers=signer.headers("PUT", target, h))
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
    return target


async def run(args, node, signer, folder):
    ca = make_test_ca(folder)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ca["cert"], ca["key"])
    relay = Relay()
    server = await websockets.serve(relay.serve, "127.0.0.1", 0, ssl=ctx, max_size=None)
    url = "https://127.0.0.1:%d" % server.sockets[0].getsockname()[1]

    started = time.monotonic()
    answer = await asyncio.to_thread(node.cmd, f"relay {url} bench-node")
    assert answer.get("ok"), answer
    at, ws = await relay.agent
    print(f"handshake after agent start: {(at - started) * 1000:.1f} ms")

    small = store(node.port, signer, os.urandom(1024))
    headers = signer.headers("GET", small, hashlib.sha256(b"").hexdigest())
    times = []
    for _ in range(200):
        t = time.perf_counter()
        await relay.invoke(ws, "GET", small, headers)
        times.append(time.perf_counter() - t)
    times.sort()
    print(f"relayed 1 KiB GET, one at a time: median {statistics.median(times) * 1000:.2f} ms, "
          f"p95 {times[int(len(times) * 0.95)] * 1000:.2f} ms")

    left = args.requests

    async def worker():
        nonlocal left
        while left > 0:
            left -= 1
            await relay.invoke(ws, "GET", small, headers)

    t = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(args.in_flight)))
    elapsed = time.perf_counter() - t
    print(f"relayed 1 KiB GET, {args.in_flight} in flight: {args.requests / elapsed:.0f} req/s")

    big = store(node.port, signer, os.urandom(args.big_mib * MIB))
    before = node.status_kib("VmHWM")
    cpu = cpu_seconds(node.proc.pid)
    t = time.perf_counter()
    answer = await relay.invoke(ws, "GET", big, signer.headers("GET", big, hashlib.sha256(b"").hexdigest()))
    elapsed = time.perf_counter() - t
    assert len(base64.b64decode(answer["body_b64"])) == args.big_mib * MIB
    # The Python relay's own work (unmasking and decoding the frame) is part
    # of the wall time; the node's CPU time tells its share.
    print(f"relayed {args.big_mib} MiB GET: {args.big_mib * MIB / elapsed / 1e6:.0f} MB/s end to end, "
          f"node CPU {cpu_seconds(node.proc.pid) - cpu:.2f} s; node VmHWM "
          f"{before / 1024:.1f} -> {node.status_kib('VmHWM') / 1024:.1f} MiB")

    await asyncio.to_thread(node.cmd, "relaystop")
    server.close()
    await server.wait_closed()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", default=default_harness())
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--big-mib", type=int, default=32)
    args = parser.parse_args()
    if not args.harness:
        sys.exit("harness not found; pass --harness build/tests/ryx_server_harness")

    folder = tempfile.mkdtemp(prefix="ryx-relay-bench-")
    os.environ["SSL_CERT_FILE"] = os.path.join(folder, "ca.pem")  # written before the agent starts
    node = Harness(args.harness, folder)
    try:
        asyncio.run(run(args, node, pair(node, Signer("bench-phone")), folder))
    finally:
        node.close()


if __name__ == "__main__":
    main()
