#!/usr/bin/python3
"""A node whose blobs live in a bucket of a real Ceph cluster (RADOS Gateway
on loopback), driven by the independent phone of test_cli.py; an independent
S3 client (boto3) looks into the bucket behind the node's back.

Run under tests/tools/ceph-s3 run (which sets VEX_S3_* and VEX_CEPH_DIR) and
tests/tools/with-keyring, with VEX_STORAGE_NODE pointing at the program.
"""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import NODE, TIMEOUT, Node, NodeTestCase, Phone, free_port, pair_by_qr  # noqa: E402

S3_ENDPOINT = os.environ.get("VEX_S3_ENDPOINT", "")
CEPH_DIR = os.environ.get("VEX_CEPH_DIR", "")
CEPH_S3 = os.environ.get("VEX_CEPH_S3", "")
WITH_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "with-keyring")


def s3_client():
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=S3_ENDPOINT, region_name=os.environ["VEX_S3_REGION"],
                        aws_access_key_id=os.environ["VEX_S3_ACCESS_KEY"],
                        aws_secret_access_key=os.environ["VEX_S3_SECRET_KEY"],
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))


def key_of(user, digest):
    return "users/%s/blobs/%s/%s/%s" % (user, digest[:2], digest[2:4], digest)


class S3TestCase(NodeTestCase):
    def setUp(self):
        if not S3_ENDPOINT:
            self.skipTest("no S3 gateway (run under tests/tools/ceph-s3 run)")
        super().setUp()
        self.s3 = s3_client()
        self.bucket = "vex-" + uuid.uuid4().hex[:12]

    def s3_env(self, **extra):
        return self.env(AWS_ENDPOINT_URL=S3_ENDPOINT, AWS_REGION=os.environ["VEX_S3_REGION"],
                        AWS_ACCESS_KEY_ID=os.environ["VEX_S3_ACCESS_KEY"],
                        AWS_SECRET_ACCESS_KEY=os.environ["VEX_S3_SECRET_KEY"], **extra)

    def objects(self, prefix="users/"):
        keys = {}
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket=self.bucket, Prefix=prefix):
            for o in page.get("Contents", []):
                keys[o["Key"]] = o["Size"]
        return keys

    def body(self, key):
        return self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()

    def status(self, node):
        node.send("status")
        _, lines = node.expect("^Устройства: ")
        return lines

    def gateway(self, action):
        subprocess.run([CEPH_S3, "gateway-" + action, CEPH_DIR], check=True, timeout=200)

    def node_secret_free(self, node):
        secret = os.environ["VEX_S3_SECRET_KEY"]
        self.assertNotIn(secret, node.transcript())
        with open(self.settings) as f:
            self.assertNotIn(secret, f.read())


class PhonePathTest(S3TestCase):
    def test_store_range_delete_revoke_restart(self):
        node = self.start("--blob-store", "s3://" + self.bucket, env=self.s3_env())
        node.ready()
        keep, gone = Phone(self.port, "phone-keep", "A"), Phone(self.port, "phone-gone", "B")
        for phone in (keep, gone):
            pair_by_qr(node, phone)

        # Small, a few MiB, and one above the multipart threshold (64 MiB).
        blobs = {}
        for size in (1, 1000, 3 << 20, (64 << 20) + 12345):
            data = os.urandom(size)
            digest, r = keep.put(data)
            self.assertEqual((r.status_code, r.json()), (200, {"ok": True, "size": size}))
            blobs[digest] = data
        wiped, r = gone.put(b"wiped ciphertext")
        self.assertEqual(r.status_code, 200)
        twice = list(blobs)[1]
        digest, r = keep.put(blobs[twice])  # a repeated upload: no second object
        self.assertEqual(r.status_code, 200)

        # Each object under its key with exactly the phone's bytes; nothing in the folder.
        stored = self.objects()
        self.assertEqual(set(stored), {key_of("phone-keep", d) for d in blobs} | {key_of("phone-gone", wiped)})
        for d, data in blobs.items():
            self.assertEqual(hashlib.sha256(self.body(key_of("phone-keep", d))).hexdigest(), d)
            self.assertEqual(stored[key_of("phone-keep", d)], len(data))
        self.assertFalse(os.path.exists(os.path.join(self.root, "users")))

        # Whole downloads and ranges come from the bucket.
        big = max(blobs, key=lambda d: len(blobs[d]))
        r = keep.get(big)
        self.assertEqual((r.status_code, hashlib.sha256(r.content).hexdigest()), (200, big))
        path = "/ryx/blob/phone-keep/" + big
        for header, status, part in (("bytes=10-19", 206, blobs[big][10:20]),
                                     ("bytes=-5", 206, blobs[big][-5:]),
                                     ("bytes=%d-" % ((64 << 20) + 12000), 206, blobs[big][(64 << 20) + 12000:])):
            r = self.signed_with_range(keep, path, header)
            self.assertEqual((r.status_code, r.content), (status, part), header)
        r = self.signed_with_range(keep, path, "bytes=%d-" % len(blobs[big]))
        self.assertEqual(r.status_code, 416)

        # A delete removes the object (of a blob stored once).
        small = list(blobs)[0]
        r = keep.signed("DELETE", "/ryx/blob/phone-keep/" + small)
        self.assertEqual(r.status_code, 200)
        self.assertNotIn(key_of("phone-keep", small), self.objects())
        self.assertEqual(keep.get(small).status_code, 404)

        # Revoking with a wipe empties the device's prefix and nothing else.
        node.send("revoke phone-gone wipe")
        node.expect("^Устройство phone-gone отключено, его данные удалены.$")
        self.assertEqual(self.objects("users/phone-gone/"), {})
        self.assertEqual(len(self.objects("users/phone-keep/")), len(blobs) - 1)

        lines = self.status(node)
        self.assertIn("Блобы: корзина %s на %s" % (self.bucket, S3_ENDPOINT), lines)
        self.assertEqual(node.stop(), 0, node.transcript())
        self.node_secret_free(node)

        # The choice is saved: a plain restart serves from the bucket again.
        with open(self.settings) as f:
            saved = json.load(f)
        self.assertEqual((saved["blob_backend"], saved["s3_bucket"], saved["s3_path_style"]),
                         ("s3", self.bucket, True))
        node = self.start()
        node.ready()
        r = keep.get(big)
        self.assertEqual((r.status_code, hashlib.sha256(r.content).hexdigest()), (200, big))
        self.assertEqual(node.stop(), 0, node.transcript())
        self.node_secret_free(node)

    @staticmethod
    def signed_with_range(phone, path, header):
        import requests
        import base64
        ts = str(int(time.time()))
        message = "\n".join(["GET", path, ts, hashlib.sha256(b"").hexdigest()]).encode()
        headers = {"X-RYX-Node-Id": phone.node_id, "X-RYX-Pubkey": phone.pubkey, "X-RYX-Timestamp": ts,
                   "X-RYX-Signature": base64.b64encode(phone.key.sign(message).signature).decode(),
                   "Range": header}
        return requests.get(phone.base + path, headers=headers, timeout=TIMEOUT)

    def test_switching_away_from_a_backend_with_blobs_is_refused(self):
        node = self.start()
        node.ready()
        phone = Phone(self.port, "phone-1", "A")
        pair_by_qr(node, phone)
        self.assertEqual(phone.put(b"stays in the folder")[1].status_code, 200)
        self.assertEqual(node.stop(), 0, node.transcript())

        node = self.start("--blob-store", "s3://" + self.bucket, env=self.s3_env())
        self.assertEqual(node.wait(), 1, node.transcript())
        self.assertTrue(any("migrate-blobs" in line for line in node.errors), node.transcript())
        with open(self.settings) as f:
            self.assertNotIn("blob_backend", json.load(f))

        # Without the variables the choice cannot be made.
        node = self.start("--blob-store", "s3://" + self.bucket)
        self.assertEqual(node.wait(), 1, node.transcript())
        self.assertTrue(any("AWS_ENDPOINT_URL" in line for line in node.errors), node.transcript())


class OutageTest(S3TestCase):
    def test_gateway_going_away_mid_uploads(self):
        node = self.start("--blob-store", "s3://" + self.bucket, env=self.s3_env(RYX_GC_ON_START="1"))
        node.ready()
        phone = Phone(self.port, "phone-1", "A")
        pair_by_qr(node, phone)
        before = os.urandom(5000)
        kept, r = phone.put(before)
        self.assertEqual(r.status_code, 200)
        doomed, r = phone.put(b"deleted while the store is away")
        self.assertEqual(r.status_code, 200)

        results = []
        stop = threading.Event()

        def uploads():
            while not stop.is_set():
                data = os.urandom(200000)
                try:
                    digest, r = phone.put(data)
                    results.append((digest, r.status_code, r.text))
                except Exception as e:  # a connection cut is an outcome too
                    results.append((None, 0, repr(e)))

        worker = threading.Thread(target=uploads)
        worker.start()
        time.sleep(1.0)
        self.gateway("stop")
        time.sleep(2.0)
        stop.set()
        worker.join(60)

        statuses = [s for _, s, _ in results]
        self.assertIn(200, statuses)
        self.assertIn(503, statuses)
        for digest, status, text in results:
            if status == 503:
                self.assertEqual(json.loads(text), {"error": "unavailable", "detail": "blob store unavailable"})
        r = phone.get(kept)
        self.assertEqual((r.status_code, r.json()["error"]), (503, "unavailable"))
        r = phone.put(b"refused while away")[1]
        self.assertEqual(r.status_code, 503)
        # A delete is recorded; its object waits for the collector.
        self.assertEqual(phone.signed("DELETE", "/ryx/blob/phone-1/" + doomed).status_code, 200)
        lines = self.status(node)
        self.assertTrue(any(line.startswith("хранилище S3 недоступно: ") for line in lines), lines)

        self.gateway("start")
        deadline = time.monotonic() + 60
        while any(line.startswith("хранилище S3 недоступно") for line in self.status(node)):
            self.assertLess(time.monotonic(), deadline, "the status never cleared")
            time.sleep(1)
        r = phone.get(kept)
        self.assertEqual((r.status_code, r.content), (200, before))
        again = os.urandom(1000)
        digest, r = phone.put(again)
        self.assertEqual(r.status_code, 200)

        # No row without its object: every blob the node lists is in the bucket.
        node.send("blobs")
        _, lines = node.expect("^Всего: ")
        listed = {line.split()[0] for line in lines if re.match("^[0-9a-f]{64} ", line)}
        objects = {k.rsplit("/", 1)[1] for k in self.objects()}
        self.assertTrue(listed <= objects, listed - objects)
        for d, status, _ in results:
            if status == 200:
                self.assertIn(d, listed)
        self.assertEqual(node.stop(), 0, node.transcript())

        # The collector removes the object of the delete made while the store was away.
        self.assertIn(doomed, objects)
        node = self.start(env=self.s3_env(RYX_GC_ON_START="1"))
        node.ready()
        deadline = time.monotonic() + 30
        while key_of("phone-1", doomed) in self.objects():
            self.assertLess(time.monotonic(), deadline, "the collector left the object")
            time.sleep(0.5)
        self.assertEqual(phone.get(kept).content, before)
        self.assertEqual(node.stop(), 0, node.transcript())


class MigrateTest(S3TestCase):
    COUNT = 300

    def migrate(self, to, env=None):
        return subprocess.Popen([NODE, "migrate-blobs", "--to", to, "--settings", self.settings],
                                env=env or self.s3_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_both_ways_with_an_interrupted_run(self):
        node = self.start()
        node.ready()
        phone = Phone(self.port, "phone-1", "A")
        pair_by_qr(node, phone)
        blobs = {}
        for i in range(self.COUNT):
            data = os.urandom(100 + 37 * i)
            digest, r = phone.put(data)
            self.assertEqual(r.status_code, 200)
            blobs[digest] = data
        self.assertEqual(node.stop(), 0, node.transcript())

        # A running node keeps the blobs where they are.
        node = self.start()
        node.ready()
        run = self.migrate("s3://" + self.bucket)
        _, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 1, err)
        self.assertEqual(node.stop(), 0, node.transcript())

        # Cut off after the first progress line: the setting has not moved.
        run = self.migrate("s3://" + self.bucket)
        for line in run.stdout:
            if line.startswith("Перенесено:"):
                break
        run.send_signal(signal.SIGKILL)
        run.wait()
        run.stdout.close()
        run.stderr.close()
        with open(self.settings) as f:
            self.assertEqual(json.load(f).get("blob_backend", "local"), "local")
        partial = len(self.objects())
        self.assertGreater(partial, 0)
        self.assertLess(partial, self.COUNT)

        run = self.migrate("s3://" + self.bucket)
        out, err = run.communicate(timeout=600)
        self.assertEqual(run.returncode, 0, out + err)
        skipped = int(re.search(r"Скопировано и проверено: (\d+), уже были на месте: (\d+)", out).group(2))
        self.assertGreaterEqual(skipped, partial - 1)
        with open(self.settings) as f:
            self.assertEqual(json.load(f)["blob_backend"], "s3")
        objects = self.objects()
        self.assertEqual(set(objects), {key_of("phone-1", d) for d in blobs})
        for d in list(blobs)[::37]:
            self.assertEqual(self.body(key_of("phone-1", d)), blobs[d])
        left = [f for _, _, files in os.walk(os.path.join(self.root, "users")) for f in files]
        self.assertEqual(left, [])

        node = self.start(env=self.s3_env())
        node.ready()
        for d in list(blobs)[::50]:
            self.assertEqual(phone.get(d).content, blobs[d])
        self.assertEqual(node.stop(), 0, node.transcript())

        # And back into the folder.
        run = self.migrate("local")
        out, err = run.communicate(timeout=600)
        self.assertEqual(run.returncode, 0, out + err)
        self.assertEqual(self.objects(), {})
        for d, data in blobs.items():
            with open(os.path.join(self.root, key_of("phone-1", d)), "rb") as f:
                self.assertEqual(f.read(), data)
        node = self.start()
        node.ready()
        for d in list(blobs)[::50]:
            self.assertEqual(phone.get(d).content, blobs[d])
        self.assertEqual(node.stop(), 0, node.transcript())


class RecoverTest(S3TestCase):
    """A folder whose keychain is gone, with its blobs in a bucket: recovery
    walks the bucket's listing, on a "new computer" (a second keyring)."""

    def test_recovery_adopts_the_buckets_blobs_and_sets_a_damaged_object_aside(self):
        node = self.start("--blob-store", "s3://" + self.bucket, env=self.s3_env())
        node.ready()
        phones = [Phone(self.port, "phone-%d" % i, "P%d" % i) for i in range(2)]
        stored = {}
        for phone, blobs in zip(phones, ([b"x" * 100, b"y" * 200], [b"z" * 300])):
            pair_by_qr(node, phone)
            for blob in blobs:
                digest, r = phone.put(blob)
                self.assertEqual(r.status_code, 200)
                stored.setdefault(phone.node_id, []).append((digest, blob))
        self.assertEqual(node.stop(), 0, node.transcript())
        damaged = key_of("phone-1", stored["phone-1"][0][0])
        self.s3.put_object(Bucket=self.bucket, Key=damaged, Body=b"bit rot")

        keyring = os.path.join(self.dir, "other-keyring")
        elsewhere = dict(self.s3_env(), VEX_KEYRING_DIR=keyring)
        r = subprocess.run([WITH_KEYRING, NODE, "recover", "--settings", self.settings], env=elsewhere,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Восстановлено объектов: 2 (300 B) для устройств: 1.", r.stdout)
        self.assertIn("Повреждённых объектов отложено: 1", r.stdout)
        self.assertNotIn(damaged, self.objects())
        aside = [n for n in os.listdir(self.root) if n.startswith("set-aside-")]
        self.assertEqual(len(aside), 1)
        with open(os.path.join(self.root, aside[0], "blobs", damaged), "rb") as f:
            self.assertEqual(f.read(), b"bit rot")
        self.assertTrue(os.path.exists(os.path.join(self.root, aside[0], "meta.db.enc")))

        node = Node(["--settings", self.settings], dict(self.env(), VEX_KEYRING_DIR=keyring), wrapper=[WITH_KEYRING])
        self.addCleanup(node.kill)
        node.ready()
        pair_by_qr(node, phones[0])
        for digest, blob in stored["phone-0"]:
            r = phones[0].get(digest)
            self.assertEqual((r.status_code, r.content), (200, blob))
        self.assertEqual(node.stop(), 0, node.transcript())
        self.node_secret_free(node)


if __name__ == "__main__":
    unittest.main()
