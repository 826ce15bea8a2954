#!/usr/bin/python3
"""Power cuts under the real node. vex-storage-node runs on a faultfs mount
while two phones upload, delete and read at once; at a random moment (or at a
random step of a stop, while the database is being encrypted) the power goes:
faultfs writes what the disk would still hold into a fresh folder, and the
next node starts on that folder (again under faultfs, for the next cut).
After every cut:

  * the node starts;
  * every upload answered 200 reads back exactly, every delete answered 200
    stays deleted;
  * every present row has its file, and every file has a row (files without
    one are adopted or removed when the node starts);
  * the database passes PRAGMA integrity_check: the one the node opened, the
    plaintext one of the cut state, and the encrypted copy (decrypted with
    the key from the keychain) when the cut fell during or after a stop.

The nodes keep their keys in a keychain (run under tests/tools/with-keyring).

    VEX_POWERCUT_CUTS   number of cuts (default 20; bench/powercut runs more)
    VEX_POWERCUT_SEED   seed of the whole run (default: time), printed
    VEX_POWERCUT_KEEP   a folder where the state of the last cut is kept
                        (last-cut), as the cut left it
"""
import base64
import contextlib
import hashlib
import http.client
import math
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from faultfs import FaultFs, unavailable_reason  # noqa: E402
from test_cli import NodeTestCase, Phone, pair_by_qr, TIMEOUT  # noqa: E402

SIZES = [100, 3000, 70000, 300000, 1200000]


def database_key():
    """The database key as the node stored it in the keychain."""
    r = subprocess.run(["secret-tool", "lookup", "application", "vex-storage", "name", "ryx.meta_db_key"],
                       capture_output=True, timeout=TIMEOUT)
    text = r.stdout.strip()
    return base64.b64decode(text) if r.returncode == 0 and text else None


def decrypt_at_rest(data, key):
    """meta.db.enc: "RYX1", version 1, nonce, ciphertext, tag (or the legacy
    nonce, ciphertext, tag)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    if data[:4] == b"RYX1":
        nonce, body = data[5:17], data[17:]
    else:
        nonce, body = data[:12], data[12:]
    return AESGCM(key).decrypt(nonce, body, None)


def integrity_check(db_path):
    conn = sqlite3.connect(db_path, timeout=10)
    try:
        return conn.execute("PRAGMA integrity_check").fetchall()
    finally:
        conn.close()


OK = [("ok",)]


class Ledger:
    """What the phones were told, shared by the traffic threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stored = {}    # digest -> (phone, bytes): answered 200 to its upload
        self.deleted = {}   # digest -> phone: answered 200 to its delete
        self.unsure = {}    # digest -> (phone, bytes): a request without a 200
        self.bad_reads = []
        self.acked_puts = self.acked_deletes = 0


class PowerCutTest(NodeTestCase):
    CUTS = int(os.environ.get("VEX_POWERCUT_CUTS", "20"))

    @classmethod
    def setUpClass(cls):
        reason = unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise unittest.SkipTest("needs a keychain: run under tests/tools/with-keyring")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.mnt = os.path.join(self.dir, "mnt")
        self.root = os.path.join(self.mnt, "storage")
        self.fs = None
        self.addCleanup(self._unmount)

    def _unmount(self):
        for node in self.nodes:
            node.kill()
        if self.fs:
            self.fs.unmount()

    def start(self, *args, **kw):
        node = super().start(*args, **kw)
        self.nodes.append(node)
        return node

    def mount(self, state, cycle):
        self.fs = FaultFs(state, self.mnt, os.path.join(self.dir, "work-%d" % cycle)).mount()

    # ------------------------------------------------------------ traffic
    def traffic(self, phones, ledger, rng, stop):
        def uploader(phone, seed):
            r_ = random.Random(seed)
            while not stop.is_set():
                data = os.urandom(r_.choice(SIZES))
                digest = hashlib.sha256(data).hexdigest()
                with ledger.lock:
                    ledger.unsure[digest] = (phone, data)
                try:
                    _, r = phone.put(data)
                except Exception:
                    return
                if r.status_code == 200:
                    with ledger.lock:
                        ledger.stored[digest] = ledger.unsure.pop(digest)
                        ledger.acked_puts += 1

        def deleter(seed):
            r_ = random.Random(seed)
            while not stop.is_set():
                with ledger.lock:
                    held = len(ledger.stored)
                # Enough blobs stay to read back after each cut, and not so
                # many that reading them all back takes long.
                if held < 60:
                    time.sleep(0.05)
                with ledger.lock:
                    if len(ledger.stored) < 20:
                        digest = None
                    else:
                        digest = r_.choice(sorted(ledger.stored))
                        phone, data = ledger.unsure[digest] = ledger.stored.pop(digest)
                if digest is None:
                    time.sleep(0.02)
                    continue
                try:
                    r = phone.signed("DELETE", "/ryx/blob/%s/%s" % (phone.node_id, digest))
                except Exception:
                    return
                if r.status_code == 200:
                    with ledger.lock:
                        del ledger.unsure[digest]
                        ledger.deleted[digest] = phone
                        ledger.acked_deletes += 1

        def reader(seed):
            r_ = random.Random(seed)
            while not stop.is_set():
                with ledger.lock:
                    pick = r_.choice(sorted(ledger.stored)) if ledger.stored else None
                    phone, data = ledger.stored[pick] if pick else (None, None)
                if pick is None:
                    time.sleep(0.02)
                    continue
                try:
                    r = phone.get(pick)
                except Exception:
                    return
                # A body cut short is a transfer that broke off (the power
                # went while it streamed); other bytes are a fault.
                if r.status_code == 200 and not data.startswith(r.content):
                    ledger.bad_reads.append(pick)

        workers = [threading.Thread(target=uploader, args=(p, rng.random())) for p in phones]
        workers += [threading.Thread(target=deleter, args=(rng.random(),)),
                    threading.Thread(target=reader, args=(rng.random(),))]
        for w in workers:
            w.start()
        return workers

    # ------------------------------------------------------------ checks
    def check_cut_state(self, state, where):
        """The database at rest in the cut state, before any node touched it."""
        folder = os.path.join(state, "storage")
        plain = os.path.join(folder, "meta.db")
        enc = plain + ".enc"
        scratch = os.path.join(self.dir, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        os.mkdir(scratch)
        copy = os.path.join(scratch, "meta.db")
        if os.path.exists(enc):
            with open(enc, "rb") as f:
                packed = f.read()
            try:
                image = decrypt_at_rest(packed, self.key)
            except Exception as e:
                # Only a leftover beside a good plaintext may fail; the node
                # then keeps the plaintext, which the started node checks.
                self.assertTrue(os.path.exists(plain), "%s: meta.db.enc does not decrypt (%r) and there "
                                "is no meta.db" % (where, e))
                return "enc-bad"
            with open(copy, "wb") as f:
                f.write(image)
            self.assertEqual(integrity_check(copy), OK, where + ": the encrypted database")
            return "enc+plain" if os.path.exists(plain) else "enc"
        if os.path.exists(plain):
            for suffix in ("", "-wal"):
                if os.path.exists(plain + suffix):
                    shutil.copyfile(plain + suffix, copy + suffix)
            self.assertEqual(integrity_check(copy), OK, where + ": the plaintext database")
            return "plain"
        return "none"

    def check_node(self, phones, ledger, where):
        """The node started on the cut state, against everything the phones were told."""
        with contextlib.closing(http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)) as web:
            for digest, (phone, data) in sorted(ledger.stored.items()):
                status, body = phone.get_on(web, digest)
                self.assertEqual((status, body == data), (200, True),
                                 "%s: acknowledged blob %s (%d bytes)" % (where, digest, len(data)))
            for digest, phone in sorted(ledger.deleted.items()):
                status, _ = phone.get_on(web, digest)
                self.assertEqual(status, 404, "%s: deleted blob %s came back" % (where, digest))

        conn = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.root, "meta.db"), uri=True, timeout=10)
        try:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), OK, where + ": the open database")
            rows = {(u, h): (size, refcount, state) for u, h, size, refcount, state in
                    conn.execute("SELECT user_uuid, hash, size, refcount, state FROM blobs")}
        finally:
            conn.close()
        files = {}
        users = os.path.join(self.root, "users")
        for dirpath, _, names in os.walk(users):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    content = f.read()
                self.assertEqual(hashlib.sha256(content).hexdigest(), name, where + ": a damaged file " + path)
                files[(os.path.relpath(path, users).split(os.sep)[0], name)] = len(content)
        for key in files:
            self.assertIn(key, rows, where + ": a file without a row")
        present = {k for k, (_, refcount, state) in rows.items() if state == "present" and refcount > 0}
        for key in present:
            self.assertEqual(files.get(key), rows[key][0], "%s: a present row without its file %s" % (where, key))
        for digest, (phone, _) in ledger.stored.items():
            self.assertIn((phone.node_id, digest), present, where + ": an acknowledged blob lost its row")
        for digest, phone in ledger.deleted.items():
            self.assertNotIn((phone.node_id, digest), present, where + ": a deleted blob is present again")
        tmp = os.path.join(self.root, ".tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [], where + ": spool files left")
        # Unanswered requests are settled now, one way or the other.
        for digest, (phone, data) in list(ledger.unsure.items()):
            if (phone.node_id, digest) in present:
                ledger.stored[digest] = (phone, data)
        ledger.unsure.clear()
        self.assertEqual(ledger.bad_reads, [], where + ": a read answered 200 with other bytes")
        return len(files)

    # ------------------------------------------------------------ the run
    def test_acknowledged_data_survives_power_cuts(self):
        seed = int(os.environ.get("VEX_POWERCUT_SEED") or time.time())
        print("power-cut seed %d, %d cuts" % (seed, self.CUTS), file=sys.stderr)
        rng = random.Random(seed)
        ledger = Ledger()
        phones = [Phone(self.port, "phone-1", "Pixel"), Phone(self.port, "phone-2", "iPhone")]
        state = os.path.join(self.dir, "state-0")
        os.makedirs(state)
        self.mount(state, 0)
        node = self.start()
        node.ready()
        for phone in phones:
            pair_by_qr(node, phone)
        self.key = None
        kinds = {}
        stops = 0
        for cycle in range(self.CUTS):
            cut_seed = rng.randrange(1 << 32)
            mode = rng.choices(["random", "nothing", "all"], [6, 1, 1])[0]
            during_stop = rng.random() < 0.3
            where = "cut %d (seed %d, cut seed %d, %s%s)" % (cycle, seed, cut_seed, mode,
                                                             ", during a stop" if during_stop else "")
            next_state = os.path.join(self.dir, "state-%d" % (cycle + 1))
            stop = threading.Event()
            workers = self.traffic(phones, ledger, rng, stop)
            time.sleep(rng.uniform(0.2, 1.2))
            if during_stop:
                stops += 1
                if rng.random() < 0.5:
                    # A quiet stop: its own steps are then most of what the
                    # count of the armed cut runs through.
                    stop.set()
                    for w in workers:
                        w.join(TIMEOUT)
                # The cut falls at a random step of the stop: flushing the
                # database, checkpointing (a write per page), encrypting,
                # removing the plaintext; or after it.
                self.fs.arm(next_state, int(math.exp(rng.uniform(0, math.log(3000)))), mode, cut_seed)
                node.proc.send_signal(signal.SIGTERM)
                try:
                    node.proc.wait(TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
                if not self.fs.stats()["frozen"]:
                    self.fs.cut(next_state, mode, cut_seed)
            else:
                self.fs.cut(next_state, mode, cut_seed)
            node.kill()
            stop.set()
            for w in workers:
                w.join(TIMEOUT)
            self.fs.unmount()
            shutil.rmtree(state, ignore_errors=True)
            shutil.rmtree(os.path.join(self.dir, "work-%d" % cycle), ignore_errors=True)
            state = next_state

            if self.key is None:
                self.key = database_key()
                self.assertIsNotNone(self.key, "the node keeps no database key in the keychain")
            keep = os.environ.get("VEX_POWERCUT_KEEP")
            if keep:  # as the cut left it, before a node touches it
                shutil.rmtree(os.path.join(keep, "last-cut"), ignore_errors=True)
                shutil.copytree(state, os.path.join(keep, "last-cut"), symlinks=True)
            try:
                kind = self.check_cut_state(state, where)
                kinds[kind] = kinds.get(kind, 0) + 1
                self.mount(state, cycle + 1)
                node = self.start()
                node.ready()
                self.check_node(phones, ledger, where)
            except BaseException:
                print(node.transcript(), file=sys.stderr)
                raise
        self.assertEqual(node.stop(), 0, node.transcript())
        print("power cuts: %d (%d during a stop); uploads acknowledged %d, deletes acknowledged %d, "
              "blobs held at the end %d; database at rest per cut: %s; lost or damaged: 0"
              % (self.CUTS, stops, ledger.acked_puts, ledger.acked_deletes, len(ledger.stored), kinds),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
