#!/usr/bin/python3
"""vex-storage-node under hostile or unlucky conditions, probed from outside
as a phone and an attacker on loopback would: a second node on the same
folder, SIGHUP, file modes, a full disk (a small tmpfs, root only), guessing
pairing codes, stalled sockets, IPv6, and repeated kill -9 during traffic.

The nodes run in the plaintext key mode (no keychain needed), so the test can
read meta.db beside the running node.

Run one class: VEX_STORAGE_NODE=build/vex-storage-node python3 test_reliability.py FolderLockTest
"""
import contextlib
import hashlib
import http.client
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from test_cli import NodeTestCase, Phone, pair_by_qr, READY, TIMEOUT

PLAINTEXT_KEYS = dict(RYX_INSECURE_KEYS="1", RYX_ALLOW_INSECURE_KEY_STORAGE="OK_TO_STORE_KEYS_UNGUARDED")
INTERNAL = {"error": "internal", "detail": "internal server error"}


def mode(path):
    return os.stat(path).st_mode & 0o777


class PlaintextNodeTestCase(NodeTestCase):
    """Nodes without a keychain: the identity in keys.json, meta.db in plaintext."""

    @classmethod
    def setUpClass(cls):
        pass  # no keychain to wait for

    def env(self, **extra):
        env = super().env(DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", **PLAINTEXT_KEYS)
        env.update(extra)
        return env

    def db(self, root=None):
        """A read-only look at the running node's database."""
        conn = sqlite3.connect("file:%s?mode=ro" % os.path.join(root or self.root, "meta.db"), uri=True, timeout=10)
        self.addCleanup(conn.close)
        return conn


def request(port, method, path, body=None, headers=None, source="127.0.0.1", host="127.0.0.1", timeout=TIMEOUT):
    """One HTTP request from a chosen loopback source address; (status, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def pair_body(code, phone, **extra):
    body = {"code": code, "peer_pubkey": phone.pubkey, "node_id": phone.node_id, "name": phone.name}
    body.update(extra)
    return json.dumps(body).encode()


class FolderLockTest(PlaintextNodeTestCase):
    def test_a_second_node_on_the_same_folder_stops_before_touching_it(self):
        first = self.start()
        first.ready()
        before = sorted(os.listdir(self.root))
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(first, phone)

        other_port = self.port + 1 if self.port < 65000 else self.port - 1
        # A control socket of its own, so that the folder is what stops it.
        second = self.start("--root", self.root, "--settings", os.path.join(self.dir, "second.json"),
                            "--port", str(other_port), "--control-socket", os.path.join(self.dir, "second.sock"),
                            standard=False)
        self.assertEqual(second.wait(), 1, second.transcript())
        message = "\n".join(second.errors)
        self.assertIn(self.root, message)
        self.assertIn("уже используется", message)
        self.assertTrue(any(l.startswith("Ошибка: ") for l in second.errors), second.transcript())
        self.assertNotIn(READY, second.output)
        self.assertEqual(sorted(os.listdir(self.root)), before)

        # The first node is unaffected, and once it stops the folder is free again.
        digest, r = phone.put(b"still mine")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(first.stop(), 0, first.transcript())
        again = self.start()
        again.ready()
        self.assertEqual(phone.get(digest).content, b"still mine")


class SignalAndModeTest(PlaintextNodeTestCase):
    def test_sighup_shuts_down_cleanly_and_the_folder_files_are_private(self):
        node = self.start()
        node.ready()
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(node, phone)
        self.assertEqual(phone.put(b"x" * 5000)[1].status_code, 200)
        for name in ("meta.db", "meta.db-wal", "meta.db-shm", "keys.json"):
            self.assertEqual(mode(os.path.join(self.root, name)), 0o600, name)

        self.assertEqual(node.stop(signal.SIGHUP), 0, node.transcript())
        node.expect("^Хранилище остановлено.$")
        # A clean close: the write-ahead log went into the database file.
        self.assertFalse(os.path.exists(os.path.join(self.root, "meta.db-wal")))
        self.assertEqual(mode(os.path.join(self.root, "meta.db")), 0o600)


class ShutdownTest(PlaintextNodeTestCase):
    def test_twenty_stops_in_the_middle_of_traffic_are_clean(self):
        """SIGTERM while uploads are hashed and signatures checked on the
        worker threads: every stop ends with status 0 and (in a sanitizer
        build) without a report."""
        phone = Phone(self.port, "phone-1", "Pixel")
        for cycle in range(20):
            node = self.start()
            node.ready()
            if cycle == 0:
                pair_by_qr(node, phone)

            def traffic():
                for _ in range(3):
                    try:
                        phone.put(os.urandom(300_000))
                    except Exception:
                        return  # the node went away mid-request
            senders = [threading.Thread(target=traffic) for _ in range(3)]
            for t in senders:
                t.start()
            time.sleep(random.uniform(0.0, 0.08))
            self.assertEqual(node.stop(signal.SIGTERM), 0, "cycle %d\n%s" % (cycle, node.transcript()))
            for t in senders:
                t.join()
            self.assertNotRegex(node.transcript(), "Sanitizer|runtime error", "cycle %d" % cycle)


class IPv6Test(PlaintextNodeTestCase):
    def test_health_answers_on_ipv6_and_ipv4_loopback(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 in this Python")
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback on this machine")
        node = self.start()
        node.ready()
        for host in ("::1", "127.0.0.1"):
            status, body = request(self.port, "GET", "/ryx/health", host=host, source=None)
            self.assertEqual((status, json.loads(body)), (200, {"status": "ok", "version": "0.0.1"}), host)


class PairGuessingTest(PlaintextNodeTestCase):
    def test_guessing_is_throttled_per_address_and_a_code_is_withdrawn_after_its_limit(self):
        node = self.start()
        node.ready()
        node.send("pair")
        from test_cli import PairingPrint
        shown = PairingPrint(node)
        live = shown.code
        wrong = [c for c in ("100000", "100001", "100002") if c != live][0]
        guesser = Phone(self.port, "guesser", "")
        too_many = {"error": "rate_limited", "detail": "too many PIN attempts; retry later"}
        bad_code = {"error": "bad_code", "detail": "invalid or expired code"}

        # One address: five wrong codes answered as such, then it waits.
        answers = [request(self.port, "POST", "/ryx/pair", pair_body(wrong, guesser), source="127.0.0.2")
                   for _ in range(8)]
        self.assertEqual([s for s, _ in answers], [403] * 5 + [429] * 3)
        self.assertEqual(json.loads(answers[0][1]), bad_code)
        self.assertEqual(json.loads(answers[-1][1]), too_many)
        # Even the live code waits from there: throttled attempts are not tried.
        status, _ = request(self.port, "POST", "/ryx/pair", pair_body(live, guesser), source="127.0.0.2")
        self.assertEqual(status, 429)

        # Meanwhile a phone on another address pairs with the code it was shown.
        phone = Phone(self.port, "phone-1", "Pixel")
        status, body = request(self.port, "POST", "/ryx/pair",
                               pair_body(live, phone, qr_secret=shown.payload["qr_secret"]))
        self.assertEqual(status, 200, body)

        # Many addresses together withdraw a live code after 100 wrong guesses.
        node.send("pair")
        live = PairingPrint(node).code
        wrong = [c for c in ("100000", "100001", "100002") if c != live][0]
        sent = 0
        for host in range(3, 60):
            for _ in range(5):
                if sent == 100:
                    break
                status, _ = request(self.port, "POST", "/ryx/pair", pair_body(wrong, guesser),
                                    source="127.0.0.%d" % host)
                self.assertEqual(status, 403)
                sent += 1
        status, body = request(self.port, "POST", "/ryx/pair", pair_body(live, Phone(self.port, "late", "")),
                               source="127.0.0.200")
        self.assertEqual((status, json.loads(body)), (403, bad_code))
        rows = self.db().execute("SELECT op, result, detail FROM audit_log WHERE detail LIKE 'code withdrawn%'").fetchall()
        self.assertEqual(rows, [("PAIR", "bad_code", "code withdrawn after 100 wrong guesses")])


class FullDiskTest(PlaintextNodeTestCase):
    SIZE_MB = 24

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.mount = os.path.join(self.dir, "small")
        os.mkdir(self.mount)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % self.SIZE_MB, "tmpfs", self.mount],
                           capture_output=True, timeout=TIMEOUT)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount], timeout=TIMEOUT)
        self.root = os.path.join(self.mount, "storage")

    def free(self):
        st = os.statvfs(self.mount)
        return st.f_bavail * st.f_frsize

    def fill(self):
        """Takes every byte still free, as another program would."""
        path = os.path.join(self.mount, "filler-%d" % len(os.listdir(self.mount)))
        # Unbuffered: a write the disk took only in part leaves nothing behind for close() to fail on.
        with open(path, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        try:
            with open(path, "ab") as f:
                while True:
                    f.write(b"\0")
                    f.flush()
        except OSError:
            pass
        return path

    def test_reads_and_deletes_work_on_a_full_disk_and_uploads_resume_without_a_restart(self):
        node = self.start()
        node.ready()
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(node, phone)

        # Uploads stop with the specified 500 while the reserve is still free.
        stored = []
        refused = None
        for i in range(3 * self.SIZE_MB):
            data = os.urandom(512 * 1024)
            digest, r = phone.put(data)
            if r.status_code != 200:
                refused = r
                break
            stored.append((digest, data))
        self.assertIsNotNone(refused, "uploads never stopped")
        self.assertEqual((refused.status_code, refused.json()), (500, INTERNAL))
        self.assertGreater(len(stored), 10)
        self.assertGreater(self.free(), 0)
        self.assertEqual(os.listdir(os.path.join(self.root, ".tmp")), [])

        # Something else takes the rest: reads and deletes still work.
        filler = self.fill()
        self.assertLess(self.free(), 4096)
        for digest, data in stored[:3]:
            r = phone.get(digest)
            self.assertEqual((r.status_code, r.content), (200, data))
        for digest, _ in stored[:4]:
            r = phone.signed("DELETE", "/ryx/blob/%s/%s" % (phone.node_id, digest))
            self.assertEqual((r.status_code, r.json()), (200, {"ok": True}))
            self.assertEqual(phone.get(digest).status_code, 404)
        r = phone.signed("GET", "/ryx/usage?user_id=" + phone.node_id)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.json()["used_files"], len(stored) - 4)

        # Space returns: uploads are accepted again, no restart needed.
        os.remove(filler)
        digest, r = phone.put(b"after the disk was full")
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(phone.get(digest).content, b"after the disk was full")

        # Full again across a restart: the node starts, serves and deletes.
        filler = self.fill()
        self.assertEqual(node.stop(), 0, node.transcript())
        node = self.start()
        node.ready()
        digest, data = stored[5]
        r = phone.get(digest)
        self.assertEqual((r.status_code, r.content), (200, data))
        r = phone.signed("DELETE", "/ryx/blob/%s/%s" % (phone.node_id, digest))
        self.assertEqual(r.status_code, 200)
        os.remove(filler)
        self.assertEqual(node.stop(), 0, node.transcript())


class StalledClientsTest(PlaintextNodeTestCase):
    STALLED = 600

    def test_stalled_sockets_from_one_address_do_not_hold_up_another(self):
        node = self.start()
        node.ready()
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(node, phone)
        digest, r = phone.put(b"served quickly")
        self.assertEqual(r.status_code, 200)

        stalled = []
        self.addCleanup(lambda: [s.close() for s in stalled])
        for _ in range(self.STALLED):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(TIMEOUT)
            try:
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET /ryx/hea")
            except OSError:
                s.close()
                continue
            stalled.append(s)
        time.sleep(0.5)  # let the node take them all in

        times = []
        for _ in range(10):
            t = time.monotonic()
            status, body = request(self.port, "GET", "/ryx/health", timeout=5)
            times.append(time.monotonic() - t)
            self.assertEqual(status, 200)
        self.assertLess(max(times), 1.0, times)  # bounded generously; the benchmark gives the figure
        self.assertEqual(phone.get(digest).content, b"served quickly")


class CrashTest(PlaintextNodeTestCase):
    """kill -9 at random moments during concurrent uploads, deletes and a
    collection; after each restart the folder is checked against every answer
    the phone received."""
    CYCLES = int(os.environ.get("VEX_CRASH_CYCLES", "25"))

    def start_node(self):
        node = self.start(env=self.env(RYX_GC_ON_START="1"))
        node.ready()
        return node

    def test_acknowledged_blobs_survive_kill_9_and_files_agree_with_rows(self):
        self.crash_cycles(self.CYCLES, uploaders=3, sizes=[100, 5000, 70000, 300000, 1500000])

    def test_acknowledged_small_blobs_survive_kill_9_among_64_concurrent_uploads(self):
        # Many small uploads finish together and share their commits and syncs.
        self.crash_cycles(max(1, self.CYCLES // 5), uploaders=64, sizes=[100, 1024, 4000])

    def crash_cycles(self, cycles, uploaders, sizes):
        seed = int(os.environ.get("VEX_CRASH_SEED", str(int(time.time()))))
        print("\nseed %d" % seed, file=sys.stderr)
        rng = random.Random(seed)
        node = self.start_node()
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(node, phone)
        adoptions = []
        acked = {}     # digest -> bytes: stored and not deleted, as the phone was told
        unsure = {}    # digest -> bytes: an answer that never came (either state is fine)
        lock = threading.Lock()

        for cycle in range(cycles):
            stop = threading.Event()

            def uploader():
                while not stop.is_set():
                    data = os.urandom(rng.choice(sizes))
                    digest = hashlib.sha256(data).hexdigest()
                    with lock:
                        unsure[digest] = data
                    try:
                        _, r = phone.put(data)
                    except Exception:
                        return
                    with lock:
                        if r.status_code == 200:
                            acked[digest] = data
                            del unsure[digest]

            def deleter():
                while not stop.is_set():
                    with lock:
                        if not acked:
                            digest = None
                        else:
                            digest = rng.choice(list(acked))
                            unsure[digest] = acked.pop(digest)
                    if digest is None:
                        time.sleep(0.01)
                        continue
                    try:
                        r = phone.signed("DELETE", "/ryx/blob/%s/%s" % (phone.node_id, digest))
                    except Exception:
                        return
                    with lock:
                        if r.status_code == 200:
                            del unsure[digest]
                        else:
                            acked[digest] = unsure.pop(digest)

            workers = [threading.Thread(target=uploader) for _ in range(uploaders)] + [threading.Thread(target=deleter)]
            for w in workers:
                w.start()
            time.sleep(rng.uniform(0.3, 2.0))
            node.proc.send_signal(signal.SIGKILL)
            node.proc.wait()
            stop.set()
            for w in workers:
                w.join(TIMEOUT)
            node.kill()

            node = self.start_node()
            self.check(phone, acked, unsure, cycle)
            adoptions += [l for l in node.errors if l.startswith("blob files without a row")]
        self.assertEqual(node.stop(), 0, node.transcript())
        print("\n%d cycles, %d blobs held at the end, starts that adopted or removed files: %s"
              % (cycles, len(acked), adoptions), file=sys.stderr)

    def check(self, phone, acked, unsure, cycle):
        where = "cycle %d" % cycle
        with contextlib.closing(http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)) as web:
            for digest, data in acked.items():
                status, body = phone.get_on(web, digest)
                self.assertEqual((status, body == data), (200, True), where + " " + digest)
        # Rows before files: the collection that each start runs removes rows
        # first, so a file never looks orphaned because of it.
        rows = {(u, h): (size, refcount, state) for u, h, size, refcount, state in self.db().execute(
            "SELECT user_uuid, hash, size, refcount, state FROM blobs")}
        files = {}
        blobs = os.path.join(self.root, "users")
        for dirpath, _, names in os.walk(blobs):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    content = f.read()
                self.assertEqual(hashlib.sha256(content).hexdigest(), name, where + " " + path)
                user = os.path.relpath(path, blobs).split(os.sep)[0]
                files[(user, name)] = len(content)
        # The start's collection removes a row and then its file: a file seen
        # between the two is on its way out, and is gone a moment later.
        rowless = [key for key in files if key not in rows]
        deadline = time.time() + 10
        while rowless and time.time() < deadline:
            time.sleep(0.1)
            rowless = [(user, name) for user, name in rowless
                       if os.path.exists(os.path.join(blobs, user, "blobs", name[:2], name[2:4], name))]
        self.assertEqual(rowless, [], where + ": a file without a row")
        files = {key: length for key, length in files.items() if key in rows}
        present = {k: v for k, v in rows.items() if v[2] == "present" and v[1] > 0}
        for key, (size, _, _) in present.items():
            self.assertEqual(files.get(key), size, where + ": a present row without its file")
        for digest in acked:
            self.assertIn((phone.node_id, digest), present, where)
        for (user, digest) in present:
            if user == phone.node_id:
                self.assertTrue(digest in acked or digest in unsure, where + ": a blob nobody stored")
        r = phone.signed("GET", "/ryx/usage?user_id=" + phone.node_id)
        self.assertEqual(r.json()["used_bytes"], sum(size for size, _, _ in present.values()), where)
        self.assertEqual(os.listdir(os.path.join(self.root, ".tmp")) if os.path.isdir(
            os.path.join(self.root, ".tmp")) else [], [], where)
        # What was unsure is settled now, one way or the other.
        for digest in list(unsure):
            if (phone.node_id, digest) in present:
                acked[digest] = unsure.pop(digest)
            else:
                del unsure[digest]


if __name__ == "__main__":
    unittest.main()
