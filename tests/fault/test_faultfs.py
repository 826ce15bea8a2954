#!/usr/bin/python3
"""faultfs itself: what a cut keeps and what the injected faults do, on small
hand-made histories. A model that kept too much would let the power-cut suite
pass without testing anything."""
import errno
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from faultfs import CHUNK, FaultFs, unavailable_reason  # noqa: E402


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if os.path.isdir(path) else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write(path, data, sync=False):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        if sync:
            os.fsync(f.fileno())


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FaultFsTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vex-faultfs-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.mnt = os.path.join(self.dir, "mnt")
        self.fs = FaultFs(os.path.join(self.dir, "backing"), self.mnt, os.path.join(self.dir, "work")).mount()
        self.addCleanup(self.fs.unmount)
        self.cuts = 0

    def m(self, *parts):
        return os.path.join(self.mnt, *parts)

    def cut(self, mode, seed=0, freeze=True):
        self.cuts += 1
        dest = os.path.join(self.dir, "cut-%d" % self.cuts)
        self.fs.cut(dest, mode, seed, freeze)
        return dest


class PowerCutModelTest(FaultFsTestCase):
    def history(self):
        """A synced file under a synced name, and every kind of unsynced change."""
        os.mkdir(self.m("d"))
        write(self.m("d", "kept.tmp"), b"k" * 10000, sync=True)
        os.rename(self.m("d", "kept.tmp"), self.m("d", "kept"))
        fsync_path(self.m("d"))
        fsync_path(self.mnt)
        write(self.m("d", "doomed"), b"x" * 100, sync=True)
        fsync_path(self.m("d"))
        write(self.m("d", "gone"), b"g" * 100, sync=True)          # data synced, name not
        os.unlink(self.m("d", "doomed"))                           # unlink not synced
        with open(self.m("d", "kept"), "r+b") as f:                # overwrite not synced
            f.seek(100)
            f.write(b"N" * 3 * CHUNK)

    def test_nothing_keeps_only_what_was_synced(self):
        self.history()
        cut = self.cut("nothing")
        self.assertEqual(sorted(os.listdir(os.path.join(cut, "d"))), ["doomed", "kept"])
        self.assertEqual(read(os.path.join(cut, "d", "kept")), b"k" * 10000)
        self.assertEqual(read(os.path.join(cut, "d", "doomed")), b"x" * 100)

    def test_all_keeps_everything_written(self):
        self.history()
        cut = self.cut("all")
        self.assertEqual(sorted(os.listdir(os.path.join(cut, "d"))), ["gone", "kept"])
        self.assertEqual(read(os.path.join(cut, "d", "kept")), b"k" * 100 + b"N" * 3 * CHUNK + b"k" * (10000 - 100 - 3 * CHUNK))
        self.assertEqual(read(os.path.join(cut, "d", "gone")), b"g" * 100)

    def test_random_tears_unsynced_writes_into_old_or_new_pieces(self):
        os.mkdir(self.m("d"))
        write(self.m("d", "f"), b"o" * 8 * CHUNK, sync=True)
        fsync_path(self.m("d"))
        fsync_path(self.mnt)
        with open(self.m("d", "f"), "r+b") as f:
            f.write(b"n" * 8 * CHUNK)
        seen = set()
        for seed in range(12):
            cut = self.cut("random", seed, freeze=False)
            content = read(os.path.join(cut, "d", "f"))
            self.assertEqual(len(content), 8 * CHUNK)
            for i in range(8):
                piece = content[i * CHUNK:(i + 1) * CHUNK]
                self.assertIn(piece, (b"o" * CHUNK, b"n" * CHUNK), "seed %d piece %d" % (seed, i))
            seen.add(content)
        self.assertGreater(len(seen), 2, "random cuts all kept the same thing")

    def test_a_rename_between_directories_may_leave_both_names_or_neither(self):
        for d in ("a", "b"):
            os.mkdir(self.m(d))
        write(self.m("a", "f"), b"data", sync=True)
        fsync_path(self.m("a"))
        fsync_path(self.mnt)
        os.rename(self.m("a", "f"), self.m("b", "f"))
        fsync_path(self.m("b"))   # the new name is durable, the old one's removal is not
        cut = self.cut("nothing")
        self.assertEqual(read(os.path.join(cut, "a", "f")), b"data")
        self.assertEqual(read(os.path.join(cut, "b", "f")), b"data")

    def test_an_armed_cut_falls_before_the_chosen_change(self):
        write(self.m("one"), b"1", sync=True)
        fsync_path(self.mnt)
        dest = os.path.join(self.dir, "armed")
        self.fs.arm(dest, after=2, mode="all")
        write(self.m("two"), b"2")            # create, write: two changes
        with self.assertRaises(OSError) as caught:
            write(self.m("three"), b"3")      # the third fails: the power is gone
        self.assertEqual(caught.exception.errno, errno.EIO)
        self.assertTrue(self.fs.stats()["frozen"])
        self.assertEqual(sorted(os.listdir(dest)), ["one", "two"])
        self.assertEqual(read(os.path.join(dest, "two")), b"2")


class InjectedFaultTest(FaultFsTestCase):
    def test_faults_hit_the_matching_files_only_and_clear(self):
        write(self.m("bad"), b"b" * 100)
        write(self.m("good"), b"g" * 100)
        cases = [
            ("read_eio", "bad", lambda p: read(p), errno.EIO),
            ("fsync_eio", "bad", lambda p: fsync_path(p), errno.EIO),
            ("write_eio", "bad", lambda p: write(p, b"again"), errno.EIO),
        ]
        for kind, pattern, op, code in cases:
            with self.subTest(kind):
                self.fs.fault(**{kind: pattern})
                with self.assertRaises(OSError) as caught:
                    op(self.m("bad"))
                self.assertEqual(caught.exception.errno, code)
                op(self.m("good"))
                self.fs.fault(**{kind: None})
                op(self.m("bad"))

    def test_the_disk_fills_up_at_the_chosen_byte(self):
        self.fs.fault(enospc_after=10 * CHUNK)
        with open(self.m("f"), "wb", buffering=0) as f:
            f.write(b"x" * 6 * CHUNK)
            with self.assertRaises(OSError) as caught:
                f.write(b"x" * 6 * CHUNK)
            self.assertEqual(caught.exception.errno, errno.ENOSPC)
        self.fs.fault(enospc_after=None)
        write(self.m("g"), b"y" * 6 * CHUNK)


if __name__ == "__main__":
    unittest.main()
