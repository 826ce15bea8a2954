#!/usr/bin/python3
"""Protocol server benchmark: a paired, signing client against the server harness.

Measures
  * a 512 MiB upload (MB/s) and the node's peak resident memory (VmHWM),
  * the download of that blob (MB/s),
  * signed GETs of a 1 KiB blob over keep-alive connections from a few
    concurrent client processes (requests/s), and signed stat requests of it,
    which write nothing to the database.

Usage: /usr/bin/python3 bench/upload_bench.py [--harness PATH] [--size-mib 512]
                                              [--clients 4] [--seconds 5]
"""
import argparse
import base64
import hashlib
import http.client
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat

MIB = 1 << 20
EMPTY = hashlib.sha256(b"").hexdigest()


def default_harness():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for build in (os.environ.get("VEX_BUILD_DIR", ""), "build"):
        if build:
            path = os.path.join(root if not os.path.isabs(build) else "", build, "tests", "ryx_server_harness")
            if os.path.exists(path):
                return path
    return ""


class Harness:
    def __init__(self, path, folder):
        self.proc = subprocess.Popen([path, folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline())
        self.port = first["port"]

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


class Signer:
    def __init__(self, node_id, private_bytes=None):
        self.node_id = node_id
        self.key = (Ed25519PrivateKey.from_private_bytes(private_bytes) if private_bytes
                    else Ed25519PrivateKey.generate())
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.pubkey = "ed25519:" + base64.b64encode(raw).decode()

    def private_bytes(self):
        return self.key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())

    def headers(self, method, target, digest):
        ts = int(time.time())
        message = f"{method}\n{target}\n{ts}\n{digest}".encode()
        return {"X-RYX-Node-Id": self.node_id, "X-RYX-Pubkey": self.pubkey, "X-RYX-Timestamp": str(ts),
                "X-RYX-Signature": base64.b64encode(self.key.sign(message)).decode()}


def pair(node, signer):
    """Pairs the signer with a fresh code of the harness, as a phone scanning its QR."""
    code = node.cmd("code")
    conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=60)
    conn.request("POST", "/ryx/pair", body=json.dumps({
        "code": code["code"], "qr_secret": code["qr_secret"], "peer_pubkey": signer.pubkey,
        "node_id": signer.node_id}).encode())
    r = conn.getresponse()
    r.read()
    conn.close()
    assert r.status == 200, r.status
    return signer


def small_gets(port, node_id, private_bytes, target, seconds, start_at, results):
    signer = Signer(node_id, private_bytes)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    # One signature serves for the whole run (it stays fresh for 300 s); the
    # node still verifies every request.
    headers = signer.headers("GET", target, EMPTY)
    while time.time() < start_at:
        time.sleep(0.001)
    end = start_at + seconds
    count = 0
    while time.time() < end:
        conn.request("GET", target, headers=headers)
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit(f"unexpected status {r.status}")
        count += 1
    conn.close()
    results.put(count)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", default=default_harness())
    parser.add_argument("--size-mib", type=int, default=512)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    if not args.harness:
        sys.exit("harness not found; pass --harness build/tests/ryx_server_harness")

    folder = tempfile.mkdtemp(prefix="ryx-bench-")
    node = Harness(args.harness, folder)
    try:
        signer = pair(node, Signer("bench-phone"))
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=300)
        print(f"baseline VmRSS: {node.status_kib('VmRSS') / 1024:.1f} MiB")

        # Large upload, generated as a stream.
        chunk = os.urandom(MIB)
        digest = hashlib.sha256()
        for _ in range(args.size_mib):
            digest.update(chunk)
        h = digest.hexdigest()
        target = f"/ryx/blob/{signer.node_id}/{h}"
        size = args.size_mib * MIB
        headers = signer.headers("PUT", target, h)
        headers["Content-Length"] = str(size)

        def body():
            for _ in range(args.size_mib):
                yield chunk

        t0 = time.perf_counter()
        conn.request("PUT", target, body=body(), headers=headers)
        r = conn.getresponse()
        answer = r.read()
        put_seconds = time.perf_counter() - t0
        assert r.status == 200, (r.status, answer)
        print(f"PUT {args.size_mib} MiB: {size / put_seconds / 1e6:.0f} MB/s ({put_seconds:.2f} s, "
              "including the flush to disk)")
        print(f"peak resident memory after the upload (VmHWM): {node.status_kib('VmHWM') / 1024:.1f} MiB")

        # Large download.
        t0 = time.perf_counter()
        conn.request("GET", target, headers=signer.headers("GET", target, EMPTY))
        r = conn.getresponse()
        received = 0
        while True:
            part = r.read(MIB)
            if not part:
                break
            received += len(part)
        get_seconds = time.perf_counter() - t0
        assert r.status == 200 and received == size, (r.status, received)
        print(f"GET {args.size_mib} MiB: {size / get_seconds / 1e6:.0f} MB/s ({get_seconds:.2f} s)")

        # Small signed GETs over keep-alive.
        small = os.urandom(1024)
        sh = hashlib.sha256(small).hexdigest()
        small_target = f"/ryx/blob/{signer.node_id}/{sh}"
        conn.request("PUT", small_target, body=small, headers=signer.headers("PUT", small_target, sh))
        r = conn.getresponse()
        r.read()
        assert r.status == 200, r.status
        conn.close()

        def rate(target):
            results = multiprocessing.Queue()
            start_at = time.time() + 1.0
            workers = [multiprocessing.Process(target=small_gets, args=(
                node.port, signer.node_id, signer.private_bytes(), target, args.seconds, start_at, results))
                for _ in range(args.clients)]
            for w in workers:
                w.start()
            total = sum(results.get() for _ in workers)
            for w in workers:
                w.join()
            return total / args.seconds

        print(f"signed GET of a 1 KiB blob, {args.clients} keep-alive clients: "
              f"{rate(small_target):.0f} requests/s")
        # The same without database writes (a download records its access and
        # an audit row), to separate the server from the database's flushes.
        print(f"signed stat of that blob (no database writes), {args.clients} keep-alive clients: "
              f"{rate(small_target.replace('/ryx/blob/', '/ryx/stat/')):.0f} requests/s")
        print(f"peak resident memory at the end (VmHWM): {node.status_kib('VmHWM') / 1024:.1f} MiB")
    finally:
        node.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
