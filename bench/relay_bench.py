#!/usr/bin/python3
"""Relay path benchmark: the relay agent of the server harness connected to a
local TLS WebSocket relay (python3-websockets), with a paired, signing phone
whose requests arrive as invokes.

Measures
  * the time from the agent's start to the relay receiving its handshake,
  * the round trip of one relayed signed GET of a 1 KiB blob (median, p95),
  * relayed GETs of that blob with many invokes in flight (requests/s),
  * relayed GETs and PUTs of 64 MiB blobs, one at a time and four at once:
    MB/s end to end, the node's CPU seconds (the Python relay's unmasking
    and decoding dominate the wall time) and how far the node's peak
    resident memory rose above its resident memory before the transfer
    (the peak is reset through /proc/PID/clear_refs first).

Usage: /usr/bin/python3 bench/relay_bench.py [--harness PATH] [--in-flight 16]
                                             [--requests 2000] [--big-mib 64]
"""
import argparse
import asyncio
import base64
import hashlib
import http.client
import json
import os
import shutil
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

    async def invoke(self, ws, method, path, headers, body=None):
        self.next_id += 1
        invoke_id = str(self.next_id)
        future = asyncio.get_running_loop().create_future()
        self.pending[invoke_id] = future
        message = {"type": "invoke", "id": invoke_id, "method": method, "path": path, "headers": headers}
        if body is not None:
            message["body_b64"] = base64.b64encode(body).decode()
        await ws.send(json.dumps(message))
        answer = await future
        if answer["status"] != 200:
            raise SystemExit(f"unexpected status {answer['status']}")
        return answer


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak(pid):
    """Starts VmHWM again from the current resident memory."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


async def measure_big(relay, ws, node, label, count, size, calls):
    """Runs `calls` (coroutine factories) at once; prints rate, CPU and the
    rise of the node's peak resident memory above where it started, and
    returns that rise in MiB."""
    pid = node.proc.pid
    reset_peak(pid)
    before = status_kib(pid, "VmRSS")
    cpu = cpu_seconds(pid)
    t = time.perf_counter()
    await asyncio.gather(*(call() for call in calls))
    elapsed = time.perf_counter() - t
    peak = status_kib(pid, "VmHWM")
    print(f"relayed {size // MIB} MiB {label}, {count} at once: {count * size / elapsed / 1e6:.0f} MB/s end to end, "
          f"node CPU {cpu_seconds(pid) - cpu:.2f} s; node peak memory {before / 1024:.1f} -> {peak / 1024:.1f} MiB "
          f"(growth {(peak - before) / 1024:.1f} MiB)")
    return (peak - before) / 1024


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
    """Prints every figure as it is taken; returns them by name."""
    figures = {}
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
    figures["round_trip_ms"] = statistics.median(times) * 1000
    print(f"relayed 1 KiB GET, one at a time: median {figures['round_trip_ms']:.2f} ms, "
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
    figures["in_flight_rate"] = args.requests / elapsed
    print(f"relayed 1 KiB GET, {args.in_flight} in flight: {figures['in_flight_rate']:.0f} req/s")

    size = args.big_mib * MIB
    empty = hashlib.sha256(b"").hexdigest()
    bigs = [store(node.port, signer, os.urandom(size)) for _ in range(4)]

    def get(target):
        async def call():
            answer = await relay.invoke(ws, "GET", target, signer.headers("GET", target, empty))
            assert len(answer["body_b64"]) == (size + 2) // 3 * 4
        return call

    def put(data):
        h = hashlib.sha256(data).hexdigest()
        target = f"/ryx/blob/{signer.node_id}/{h}"

        async def call():
            await relay.invoke(ws, "PUT", target, signer.headers("PUT", target, h), data)
        return call

    figures["get_growth_mib"] = await measure_big(relay, ws, node, "GET", 1, size, [get(bigs[0])])
    figures["get4_growth_mib"] = await measure_big(relay, ws, node, "GET", 4, size, [get(b) for b in bigs])
    figures["put_growth_mib"] = await measure_big(relay, ws, node, "PUT", 1, size, [put(os.urandom(size))])
    figures["put4_growth_mib"] = await measure_big(relay, ws, node, "PUT", 4, size,
                                                   [put(os.urandom(size)) for _ in range(4)])

    await asyncio.to_thread(node.cmd, "relaystop")
    server.close()
    await server.wait_closed()
    return figures


def relay_figures(args):
    """The whole run against a harness of its own (args: harness, in_flight,
    requests, big_mib); the figures by name."""
    folder = tempfile.mkdtemp(prefix="ryx-relay-bench-")
    os.environ["SSL_CERT_FILE"] = os.path.join(folder, "ca.pem")  # written before the agent starts
    node = Harness(args.harness, folder)
    try:
        return asyncio.run(run(args, node, pair(node, Signer("bench-phone")), folder))
    finally:
        node.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", default=default_harness())
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--big-mib", type=int, default=64)
    args = parser.parse_args()
    if not args.harness:
        sys.exit("harness not found; pass --harness build/tests/ryx_server_harness")
    relay_figures(args)


if __name__ == "__main__":
    main()
