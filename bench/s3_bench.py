#!/usr/bin/python3
"""Blobs in an S3 bucket: a 64 MiB PUT and GET through the node (on the s3
backend) against `aws s3 cp` of the same bytes to and from the same gateway,
and the node's peak resident memory (VmHWM); then --small uploads and reads
of 4 KiB blobs one after the other, where the cost per request shows (every
small upload asks the store twice: is it there, then the PUT).

Run it with a real gateway:
    tests/tools/ceph-s3 run /usr/bin/python3 bench/s3_bench.py [--size-mib 64] [--repeat 3]
(ceph-s3 sets VEX_S3_ENDPOINT, VEX_S3_ACCESS_KEY, VEX_S3_SECRET_KEY, VEX_S3_REGION).
Needs awscli (/usr/bin/aws). Prints one table: figure, node, awscli, ratio, goal.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
import test_cli  # noqa: E402
from test_cli import Node, Phone, free_port, pair_by_qr  # noqa: E402

MIB = 1 << 20


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.monotonic()
        fn()
        times.append(time.monotonic() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small", type=int, default=200, help="4 KiB uploads and reads (0: none)")
    ap.add_argument("--build-dir", default=os.path.join(HERE, "..", "build"))
    args = ap.parse_args()
    if not os.environ.get("VEX_S3_ENDPOINT"):
        sys.exit("no gateway: run under tests/tools/ceph-s3 run")
    node_path = os.path.abspath(os.path.join(args.build_dir, "vex-storage-node"))
    test_cli.NODE = node_path
    test_cli.TIMEOUT = 300

    work = tempfile.mkdtemp(prefix="vex-s3-bench-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("RYX_")}
    env.update(HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_DATA_HOME=os.path.join(work, "data"), LC_ALL="C.UTF-8", VEX_STORAGE_TEST="true",
               AWS_ENDPOINT_URL=os.environ["VEX_S3_ENDPOINT"], AWS_REGION=os.environ["VEX_S3_REGION"],
               AWS_ACCESS_KEY_ID=os.environ["VEX_S3_ACCESS_KEY"],
               AWS_SECRET_ACCESS_KEY=os.environ["VEX_S3_SECRET_KEY"],
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    port = free_port()
    node = Node(["--root", os.path.join(work, "storage"), "--settings", os.path.join(work, "settings.json"),
                 "--port", str(port), "--blob-store", "s3://vex-bench"], env)
    try:
        node.ready()
        phone = Phone(port, "bench-phone", "bench")
        pair_by_qr(node, phone)
        size = args.size_mib * MIB

        # The node: every PUT is a new blob (the same bytes would be "already there").
        fresh = [os.urandom(size) for _ in range(args.repeat)]

        def node_put():
            digest, r = phone.put(fresh.pop())
            assert r.status_code == 200, r.text
            node_put.last = digest
        node_put_s = timed(node_put, args.repeat)

        def node_get():
            r = phone.get(node_put.last)
            assert r.status_code == 200 and len(r.content) == size
        node_get_s = timed(node_get, args.repeat)
        rss_mib = vm_hwm_kib(node.proc.pid) / 1024

        # Small blobs, one request after the other.
        small = [os.urandom(4096) for _ in range(args.small)]
        digests = []
        t = time.monotonic()
        for data in small:
            digest, r = phone.put(data)
            assert r.status_code == 200, r.text
            digests.append(digest)
        small_put_s = time.monotonic() - t
        t = time.monotonic()
        for digest in digests:
            assert phone.get(digest).status_code == 200
        small_get_s = time.monotonic() - t

        # awscli against the same gateway and bucket.
        src = os.path.join(work, "blob")
        with open(src, "wb") as f:
            f.write(os.urandom(size))
        aws = ["/usr/bin/aws", "--endpoint-url", os.environ["VEX_S3_ENDPOINT"], "s3"]
        aws_env = dict(env, AWS_DEFAULT_REGION=os.environ["VEX_S3_REGION"])

        def aws_put():
            subprocess.run(aws + ["cp", "--quiet", src, "s3://vex-bench/awscli/blob"], env=aws_env, check=True)
        aws_put_s = timed(aws_put, args.repeat)

        def aws_get():
            subprocess.run(aws + ["cp", "--quiet", "s3://vex-bench/awscli/blob", src + ".back"], env=aws_env,
                           check=True)
        aws_get_s = timed(aws_get, args.repeat)
    finally:
        node.kill()
        shutil.rmtree(work, ignore_errors=True)

    def row(name, node_s, aws_s):
        n, a = args.size_mib / node_s, args.size_mib / aws_s
        print(f"{name:<28} {n:>9.1f} {a:>9.1f} {n / a:>7.2f}   >= 0.80  {'yes' if n / a >= 0.8 else 'no'}")

    print(f"{'figure (MiB/s, median)':<28} {'node':>9} {'awscli':>9} {'ratio':>7}   goal     met?")
    row(f"PUT {args.size_mib} MiB", node_put_s, aws_put_s)
    row(f"GET {args.size_mib} MiB", node_get_s, aws_get_s)
    print(f"node peak RSS (VmHWM): {rss_mib:.0f} MiB")
    if args.small:
        print(f"{args.small} x 4 KiB, one after the other: PUT {1000 * small_put_s / args.small:.2f} ms each, "
              f"GET {1000 * small_get_s / args.small:.2f} ms each")


if __name__ == "__main__":
    main()
