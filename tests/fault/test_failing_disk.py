#!/usr/bin/python3
"""A disk that fails one read or one write at a time, under the real node
(faultfs, plaintext key mode): a bad blob costs that one request, a failed
sync never turns into a 200, and the database's log failing is reported
clearly and acknowledged nowhere.

Run one class: VEX_STORAGE_NODE=build/vex-storage-node python3 test_failing_disk.py
"""
import hashlib
import os
import sqlite3
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from faultfs import FaultFs, unavailable_reason  # noqa: E402
from test_cli import Phone, pair_by_qr  # noqa: E402
from test_reliability import PlaintextNodeTestCase, INTERNAL  # noqa: E402


class FailingDiskTestCase(PlaintextNodeTestCase):
    @classmethod
    def setUpClass(cls):
        reason = unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        super().setUp()
        mnt = os.path.join(self.dir, "mnt")
        self.fs = FaultFs(os.path.join(self.dir, "backing"), mnt, os.path.join(self.dir, "work")).mount()
        self.addCleanup(self.fs.unmount)
        self.root = os.path.join(mnt, "storage")
        self.node = self.start()
        self.addCleanup(self.node.kill)  # before the unmount
        self.node.ready()
        self.phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(self.node, self.phone)

    def blob_pattern(self, digest):
        return "storage/users/%s/blobs/%s/%s/%s" % (self.phone.node_id, digest[:2], digest[2:4], digest)

    def rows(self, digest):
        conn = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.root, "meta.db"), uri=True, timeout=10)
        try:
            return conn.execute("SELECT refcount, state FROM blobs WHERE hash = ?", (digest,)).fetchall()
        finally:
            conn.close()

    def blob_file(self, digest):
        return os.path.join(self.root, "users", self.phone.node_id, "blobs", digest[:2], digest[2:4], digest)

    def spool_files(self):
        tmp = os.path.join(self.root, ".tmp")
        return os.listdir(tmp) if os.path.isdir(tmp) else []

    def new_log_lines(self, before):
        time.sleep(0.3)  # the node's standard error is read by a thread
        return self.node.errors[before:]


class ReadErrorTest(FailingDiskTestCase):
    def test_an_unreadable_blob_costs_its_request_and_nothing_else(self):
        # One small blob (read before its header goes out) and one large one
        # (streamed in pieces), each failing on its own.
        blobs = [os.urandom(n) for n in (2000, 70_000, 1_000_000, 5000)]
        digests = []
        for data in blobs:
            digest, r = self.phone.put(data)
            self.assertEqual(r.status_code, 200, r.text)
            digests.append(digest)
        for bad in range(3):
            with self.subTest(size=len(blobs[bad])):
                self.fs.fault(read_eio=self.blob_pattern(digests[bad]))
                before = len(self.node.errors)
                r = self.phone.get(digests[bad])
                self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
                lines = self.new_log_lines(before)
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("Input/output error", lines[0])
                for i, data in enumerate(blobs):
                    if i != bad:
                        r = self.phone.get(digests[i])
                        self.assertEqual((r.status_code, r.content == data), (200, True), i)
                self.fs.fault(read_eio=None)
                r = self.phone.get(digests[bad])
                self.assertEqual((r.status_code, r.content == blobs[bad]), (200, True))
        self.assertGreaterEqual(self.fs.hits()["read_eio"], 3)
        self.assertIsNone(self.node.proc.poll())


class UploadSyncErrorTest(FailingDiskTestCase):
    def test_an_upload_whose_file_cannot_be_synced_is_refused_and_leaves_nothing(self):
        self.fs.fault(fsync_eio="storage/.tmp/*")
        for size in (100, 300_000):
            with self.subTest(size=size):
                data = os.urandom(size)
                digest, r = self.phone.put(data)
                self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
                self.assertEqual(self.rows(digest), [])
                self.assertFalse(os.path.exists(self.blob_file(digest)))
                self.assertEqual(self.spool_files(), [])
                self.assertEqual(self.phone.get(digest).status_code, 404)
        self.assertGreaterEqual(self.fs.hits()["fsync_eio"], 2)
        # The disk recovers: the same upload goes through.
        self.fs.fault(fsync_eio=None)
        digest, r = self.phone.put(data)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.phone.get(digest).content, data)


class DatabaseLogErrorTest(FailingDiskTestCase):
    def test_a_log_that_cannot_be_synced_acknowledges_nothing_until_a_restart(self):
        kept = os.urandom(4000)
        kept_digest, r = self.phone.put(kept)
        self.assertEqual(r.status_code, 200)

        self.fs.fault(fsync_eio="storage/meta.db-wal")
        before = len(self.node.errors)
        data = os.urandom(5000)
        digest, r = self.phone.put(data)
        self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
        lines = self.new_log_lines(before)
        self.assertTrue(any("meta.db" in l and "Input/output error" in l for l in lines), lines)

        # Once a sync of the log failed, nothing written since can be promised:
        # even with the disk answering again, writes are refused, reads served.
        self.fs.fault(fsync_eio=None)
        for attempt in (lambda: self.phone.put(os.urandom(3000))[1],
                        lambda: self.phone.put(data)[1],
                        lambda: self.phone.signed("DELETE", "/ryx/blob/%s/%s" % (self.phone.node_id, kept_digest))):
            r = attempt()
            self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
        r = self.phone.get(kept_digest)
        self.assertEqual((r.status_code, r.content), (200, kept))

        # A restart reads what the disk really holds and writes again.
        self.node.stop()
        self.node = self.start()
        self.node.ready()
        self.assertEqual(self.phone.get(kept_digest).content, kept)
        digest, r = self.phone.put(data)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.phone.get(digest).content, data)

    def test_a_log_that_cannot_be_written_fails_the_upload(self):
        self.fs.fault(write_eio="storage/meta.db-wal")
        data = os.urandom(5000)
        digest, r = self.phone.put(data)
        self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
        self.assertGreaterEqual(self.fs.hits()["write_eio"], 1)
        self.fs.fault(write_eio=None)
        digest, r = self.phone.put(data)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.phone.get(digest).content, data)


class DiskFullTest(FailingDiskTestCase):
    def test_an_upload_that_meets_a_full_disk_is_refused_and_leaves_nothing(self):
        self.fs.fault(enospc_after=200_000)
        data = os.urandom(1_000_000)
        digest, r = self.phone.put(data)
        self.assertEqual((r.status_code, r.json()), (500, INTERNAL))
        self.assertEqual(self.rows(digest), [])
        self.assertFalse(os.path.exists(self.blob_file(digest)))
        self.assertEqual(self.spool_files(), [])
        self.fs.fault(enospc_after=None)
        digest, r = self.phone.put(data)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(self.phone.get(digest).content, data)


if __name__ == "__main__":
    unittest.main()
