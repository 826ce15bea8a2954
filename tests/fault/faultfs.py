#!/usr/bin/python3
"""faultfs: a pass-through FUSE file system that can lose power and fail.

    faultfs.py BACKING MOUNTPOINT --work DIR --control SOCKET

Everything done under MOUNTPOINT happens to BACKING at once (the live state
the running program sees). Beside it, faultfs keeps a model of what a disk
would still hold after a power cut, and on request writes that state into a
fresh folder, and it fails chosen reads, writes and syncs.

The power-cut model (deliberately weaker than ext4, so that it finds missing
syncs that ext4 would forgive):

  * A regular file's data and size are durable up to its last fsync or
    fdatasync. Every write and truncate after it is pending. At a cut the
    file holds its durable content with an arbitrary subset of the pending
    writes applied in their order, each write torn into 4 KiB-aligned
    pieces that are kept or lost independently, and each truncate kept or
    lost; a gap before a kept piece reads as zeros.
  * A file's fsync says nothing about its name. A directory's entries
    (create, mkdir, link, unlink, rmdir, rename) are durable up to the
    directory's last fsync; at a cut each directory keeps its durable
    entries plus a prefix of its pending entry changes, chosen for each
    directory on its own. A rename within one directory is one change; a
    rename between two directories is a removal in one and an addition in
    the other, so after a cut the file may have both names or neither.
  * A file that lost every live name keeps its content for as long as some
    durable entry may still name it (faultfs holds a hard link to every file
    under --work). Modes and times are taken from the live file.

A cut also freezes the mount: every later operation fails with EIO, as the
disk is gone; whatever the program wrote before the cut is in the model.

Cut modes: "nothing" (only what was synced), "all" (everything written), and
"random" (a seeded choice: for each file nothing, everything, or each piece
with a probability drawn for it; for each directory a random prefix). The
seed replays a cut exactly, given the same operations.

Faults, switched on and off at run time: EIO on reads of the files whose
path (relative to the mount) matches a pattern; EIO on their fsync; EIO on
their writes; ENOSPC once a given number of further bytes were written (the
free space reported stays that of the backing folder, as when another program
fills the disk between a check and a write).

Control: one JSON object per line on the Unix socket SOCKET, one JSON answer
per line:  {"cmd": "cut", "dest": DIR, "mode": "random", "seed": N}
               ("freeze": false writes the state without freezing)
           {"cmd": "fault", "read_eio": PATTERN, "fsync_eio": PATTERN,
            "write_eio": PATTERN, "enospc_after": BYTES}   (null clears one)
           {"cmd": "arm", "dest": DIR, "mode": "random", "seed": N, "after": K}
               (the cut falls just before the K+1st further operation that
               changes the disk; that operation fails)
           {"cmd": "stats"}
The daemon prints "ready" on standard output once mounted and listening, and
unmounts on SIGTERM or SIGINT. FaultFs below runs it for a test.
"""
import errno
import fnmatch
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time

CHUNK = 4096
HERE = os.path.dirname(os.path.abspath(__file__))


def unavailable_reason():
    """Why faultfs cannot run here, or None."""
    if os.geteuid() != 0:
        return "mounting FUSE needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine"
    try:
        import pyfuse3  # noqa: F401
        import trio  # noqa: F401
    except ImportError as e:
        return "python3-pyfuse3 is not installed (%s)" % e
    try:
        fd = os.open("/dev/fuse", os.O_RDWR)
        os.close(fd)
    except OSError as e:
        return "cannot open /dev/fuse: %s" % e.strerror
    return None


# ---------------------------------------------------------------- the model

class FileNode:
    __slots__ = ("id", "pending", "names")

    def __init__(self, node_id):
        self.id = node_id
        # ("w", offset, new bytes, old bytes, old size) or ("t", new size, old size, cut-off tail)
        self.pending = []
        self.names = set()  # live (parent id, name)


class DirNode:
    __slots__ = ("id", "live", "durable", "pending", "parent", "name")

    def __init__(self, node_id, parent, name):
        self.id = node_id
        self.live = {}       # name -> id
        self.durable = {}    # name -> id, as of the last fsync of the directory
        self.pending = []    # ("set", name, id) | ("del", name) | ("mv", old, new, id)
        self.parent = parent
        self.name = name


def apply_entry_ops(entries, ops):
    out = dict(entries)
    for op in ops:
        if op[0] == "set":
            out[op[1]] = op[2]
        elif op[0] == "del":
            out.pop(op[1], None)
        else:
            out.pop(op[1], None)
            out[op[2]] = op[3]
    return out


def undo(content, op):
    if op[0] == "w":
        _, off, new, old, old_size = op
        content[off:off + len(old)] = old
        del content[old_size:]
    else:
        _, new_size, old_size, tail = op
        if new_size < old_size:
            content[new_size:] = tail
        else:
            del content[old_size:]


def resize(content, size):
    if len(content) < size:
        content.extend(bytes(size - len(content)))
    else:
        del content[size:]


def redo(content, op, keep_piece):
    if op[0] == "t":
        if keep_piece():
            resize(content, op[1])
        return
    _, off, new, _, _ = op
    pos = off
    end = off + len(new)
    while pos < end:
        piece_end = min(end, (pos // CHUNK + 1) * CHUNK)
        if keep_piece():
            if len(content) < pos:
                resize(content, pos)
            content[pos:piece_end] = new[pos - off:piece_end - off]
        pos = piece_end


class Model:
    """Live tree and durable state; every method runs to its end without
    yielding, so a cut never falls inside one operation."""

    def __init__(self, backing, work):
        self.backing = os.fsencode(os.path.abspath(backing))
        self.inodes = os.fsencode(os.path.join(os.path.abspath(work), "inodes"))
        os.makedirs(self.inodes, exist_ok=True)
        self.next_id = 2
        self.dirs = {}
        self.files = {}
        root = DirNode(1, None, b"")
        self.dirs[1] = root
        self._scan(root)

    def _new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def inode_path(self, node_id):
        return os.path.join(self.inodes, b"%d" % node_id)

    def dir_path(self, node_id):
        parts = []
        d = self.dirs[node_id]
        while d.parent is not None:
            parts.append(d.name)
            d = self.dirs[d.parent]
        return os.path.join(self.backing, *reversed(parts)) if parts else self.backing

    def rel_names(self, node_id):
        """The live paths of a file, relative to the mount."""
        out = []
        for parent, name in self.files[node_id].names:
            rel = os.path.relpath(os.path.join(self.dir_path(parent), name), self.backing)
            out.append(os.fsdecode(rel))
        return out

    def _scan(self, d):
        """What is there at mount time counts as durable."""
        path = self.dir_path(d.id)
        for entry in sorted(os.scandir(path), key=lambda e: e.name):
            name = entry.name
            if entry.is_dir(follow_symlinks=False):
                child = DirNode(self._new_id(), d.id, name)
                self.dirs[child.id] = child
                self._scan(child)
            elif entry.is_file(follow_symlinks=False):
                child = FileNode(self._new_id())
                os.link(entry.path, self.inode_path(child.id))
                child.names.add((d.id, name))
                self.files[child.id] = child
            else:
                continue  # sockets, links: not modelled
            d.live[name] = child.id
            d.durable[name] = child.id

    # -- namespace
    def add_file(self, parent, name, path):
        f = FileNode(self._new_id())
        os.link(path, self.inode_path(f.id))
        self.files[f.id] = f
        self._bind(parent, name, f.id)
        return f.id

    def add_dir(self, parent, name):
        d = DirNode(self._new_id(), parent, name)
        self.dirs[d.id] = d
        self._bind(parent, name, d.id)
        return d.id

    def _bind(self, parent, name, node_id):
        p = self.dirs[parent]
        p.live[name] = node_id
        p.pending.append(("set", name, node_id))
        if node_id in self.files:
            self.files[node_id].names.add((parent, name))

    def unbind(self, parent, name):
        p = self.dirs[parent]
        node_id = p.live.pop(name)
        p.pending.append(("del", name))
        if node_id in self.files:
            self.files[node_id].names.discard((parent, name))
        return node_id

    def rename(self, old_parent, old, new_parent, new):
        po, pn = self.dirs[old_parent], self.dirs[new_parent]
        node_id = po.live.pop(old)
        victim = pn.live.get(new)
        if victim in self.files:
            self.files[victim].names.discard((new_parent, new))
        pn.live[new] = node_id
        if old_parent == new_parent:
            po.pending.append(("mv", old, new, node_id))
        else:
            po.pending.append(("del", old))
            pn.pending.append(("set", new, node_id))
        if node_id in self.files:
            names = self.files[node_id].names
            names.discard((old_parent, old))
            names.add((new_parent, new))
        else:
            d = self.dirs[node_id]
            d.parent, d.name = new_parent, new

    def sync_dir(self, node_id):
        d = self.dirs[node_id]
        d.durable = apply_entry_ops(d.durable, d.pending)
        d.pending = []

    # -- data
    def record_write(self, node_id, fd, off, buf):
        size = os.fstat(fd).st_size
        old = os.pread(fd, len(buf), off) if off < size else b""
        self.files[node_id].pending.append(("w", off, bytes(buf), old, size))

    def record_truncate(self, node_id, new_size):
        path = self.inode_path(node_id)
        size = os.stat(path).st_size
        tail = b""
        if new_size < size:
            with open(path, "rb") as f:
                f.seek(new_size)
                tail = f.read(size - new_size)
        self.files[node_id].pending.append(("t", new_size, size, tail))

    def sync_file(self, node_id):
        self.files[node_id].pending = []

    # -- the cut
    def materialize(self, dest, mode, seed):
        rng = random.Random(seed)
        stats = {"files_pending": 0, "pieces_kept": 0, "pieces_lost": 0, "dirs_pending": 0, "entry_changes_lost": 0}

        def entries_at_cut(d):
            n = len(d.pending)
            if n:
                stats["dirs_pending"] += 1
            k = 0 if mode == "nothing" else n if mode == "all" else rng.randint(0, n)
            stats["entry_changes_lost"] += n - k
            return apply_entry_ops(d.durable, d.pending[:k])

        made = {}

        def file_at_cut(f):
            with open(self.inode_path(f.id), "rb") as src:
                content = bytearray(src.read())
            if not f.pending:
                return content
            stats["files_pending"] += 1
            for op in reversed(f.pending):
                undo(content, op)
            if mode == "random":
                r = rng.random()
                p = 0.0 if r < 0.25 else 1.0 if r < 0.5 else rng.random()
            else:
                p = 0.0 if mode == "nothing" else 1.0

            def keep_piece():
                kept = p >= 1.0 or (p > 0.0 and rng.random() < p)
                stats["pieces_kept" if kept else "pieces_lost"] += 1
                return kept
            for op in f.pending:
                redo(content, op, keep_piece)
            return content

        def build(d, path, seen):
            os.mkdir(path)
            live = os.stat(self.dir_path(d.id)) if self._dir_live(d.id) else None
            for name, node_id in sorted(entries_at_cut(d).items()):
                target = os.path.join(path, name)
                if node_id in self.dirs:
                    if node_id not in seen:
                        build(self.dirs[node_id], target, seen | {node_id})
                elif node_id in made:
                    os.link(made[node_id], target)
                else:
                    content = file_at_cut(self.files[node_id])
                    st = os.stat(self.inode_path(node_id))
                    with open(target, "wb") as out:
                        out.write(content)
                    os.chmod(target, stat.S_IMODE(st.st_mode))
                    os.utime(target, ns=(st.st_atime_ns, st.st_mtime_ns))
                    made[node_id] = target
            if live is not None:
                os.chmod(path, stat.S_IMODE(live.st_mode))

        build(self.dirs[1], os.fsencode(dest), frozenset([1]))
        return stats

    def _dir_live(self, node_id):
        d = self.dirs[node_id]
        while d.parent is not None:
            parent = self.dirs[d.parent]
            if parent.live.get(d.name) != d.id:
                return False
            d = parent
        return True


# ---------------------------------------------------------------- the daemon

def run_daemon(backing, mountpoint, work, control):
    import pyfuse3
    import trio

    model = Model(backing, work)
    faults = {"read_eio": None, "fsync_eio": None, "write_eio": None, "enospc_after": None}
    hits = {"read_eio": 0, "fsync_eio": 0, "write_eio": 0, "enospc": 0}
    state = {"frozen": False, "armed": None}
    handles = {}      # fh -> file id (files) ; dir handles are negative
    dir_handles = {}  # fh -> (dir id, sorted entries)
    next_dir_fh = [1]

    def say(line):
        print("faultfs: " + line, file=sys.stderr, flush=True)

    def fail(code):
        raise pyfuse3.FUSEError(code)

    def alive():
        if state["frozen"]:
            fail(errno.EIO)

    def cut(dest, mode, seed, freeze=True):
        state["frozen"] = state["frozen"] or freeze
        started = time.monotonic()
        stats = model.materialize(dest, mode, seed)
        stats["seconds"] = round(time.monotonic() - started, 3)
        say("cut (%s, seed %s): %s" % (mode, seed, stats))
        return stats

    def change():
        """Called before every operation that changes the disk: an armed cut
        falls when its count runs out, before the operation."""
        alive()
        armed = state["armed"]
        if armed is not None:
            armed["left"] -= 1
            if armed["left"] < 0:
                state["armed"] = None
                armed["stats"] = cut(armed["dest"], armed["mode"], armed["seed"])
                state["last_cut"] = armed["stats"]
                fail(errno.EIO)

    def matches(kind, node_id):
        pattern = faults[kind]
        if pattern is None or node_id not in model.files:
            return False
        return any(fnmatch.fnmatchcase(p, pattern) for p in model.rel_names(node_id))

    def attrs(node_id):
        if node_id in model.files:
            st = os.lstat(model.inode_path(node_id))
            nlink = max(st.st_nlink - 1, 0)  # our own link under --work is not the program's
        elif node_id in model.dirs:
            st = os.lstat(model.dir_path(node_id))
            nlink = st.st_nlink
        else:
            fail(errno.ENOENT)
        a = pyfuse3.EntryAttributes()
        a.st_ino = node_id
        a.generation = 0
        a.entry_timeout = 1.0
        a.attr_timeout = 1.0
        a.st_mode = st.st_mode
        a.st_nlink = nlink
        a.st_uid = st.st_uid
        a.st_gid = st.st_gid
        a.st_rdev = 0
        a.st_size = st.st_size
        a.st_blksize = 4096
        a.st_blocks = st.st_blocks
        a.st_atime_ns = st.st_atime_ns
        a.st_mtime_ns = st.st_mtime_ns
        a.st_ctime_ns = st.st_ctime_ns
        return a

    def child(parent, name):
        node_id = model.dirs[parent].live.get(name)
        if node_id is None:
            fail(errno.ENOENT)
        return node_id

    def oserror(fn, *args):
        try:
            return fn(*args)
        except OSError as e:
            fail(e.errno)

    class Ops(pyfuse3.Operations):
        enable_writeback_cache = False

        async def lookup(self, parent, name, ctx):
            alive()
            return attrs(child(parent, name))

        async def getattr(self, node_id, ctx):
            alive()
            return attrs(node_id)

        async def setattr(self, node_id, attr, fields, fh, ctx):
            change()
            is_file = node_id in model.files
            path = model.inode_path(node_id) if is_file else model.dir_path(node_id)
            if fields.update_size:
                if not is_file:
                    fail(errno.EISDIR)
                model.record_truncate(node_id, attr.st_size)
                oserror(os.truncate, path, attr.st_size)
            if fields.update_mode:
                oserror(os.chmod, path, stat.S_IMODE(attr.st_mode))
            if fields.update_uid or fields.update_gid:
                oserror(os.chown, path, attr.st_uid if fields.update_uid else -1,
                        attr.st_gid if fields.update_gid else -1)
            if fields.update_atime or fields.update_mtime:
                st = os.lstat(path)
                oserror(os.utime, path, None,
                        (attr.st_atime_ns if fields.update_atime else st.st_atime_ns,
                         attr.st_mtime_ns if fields.update_mtime else st.st_mtime_ns))
            return attrs(node_id)

        async def mkdir(self, parent, name, mode, ctx):
            change()
            if name in model.dirs[parent].live:
                fail(errno.EEXIST)
            oserror(os.mkdir, os.path.join(model.dir_path(parent), name), mode)
            return attrs(model.add_dir(parent, name))

        async def create(self, parent, name, mode, flags, ctx):
            change()
            if name in model.dirs[parent].live:
                fail(errno.EEXIST)
            path = os.path.join(model.dir_path(parent), name)
            fd = oserror(os.open, path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
            node_id = model.add_file(parent, name, path)
            handles[fd] = node_id
            return pyfuse3.FileInfo(fh=fd), attrs(node_id)

        async def mknod(self, parent, name, mode, rdev, ctx):
            alive()
            if not stat.S_ISREG(mode):
                fail(errno.EPERM)
            fi, a = await self.create(parent, name, mode, os.O_WRONLY, ctx)
            os.close(fi.fh)
            del handles[fi.fh]
            return a

        async def link(self, node_id, new_parent, new_name, ctx):
            change()
            if node_id not in model.files:
                fail(errno.EPERM)
            if new_name in model.dirs[new_parent].live:
                fail(errno.EEXIST)
            oserror(os.link, model.inode_path(node_id), os.path.join(model.dir_path(new_parent), new_name))
            model._bind(new_parent, new_name, node_id)
            return attrs(node_id)

        async def unlink(self, parent, name, ctx):
            change()
            node_id = child(parent, name)
            if node_id in model.dirs:
                fail(errno.EISDIR)
            oserror(os.unlink, os.path.join(model.dir_path(parent), name))
            model.unbind(parent, name)

        async def rmdir(self, parent, name, ctx):
            change()
            node_id = child(parent, name)
            if node_id not in model.dirs:
                fail(errno.ENOTDIR)
            oserror(os.rmdir, os.path.join(model.dir_path(parent), name))
            model.unbind(parent, name)

        async def rename(self, old_parent, old, new_parent, new, flags, ctx):
            change()
            node_id = child(old_parent, old)
            if flags & pyfuse3.RENAME_EXCHANGE:
                fail(errno.EINVAL)
            victim = model.dirs[new_parent].live.get(new)
            if victim is not None and flags & pyfuse3.RENAME_NOREPLACE:
                fail(errno.EEXIST)
            if victim == node_id:
                return
            oserror(os.rename, os.path.join(model.dir_path(old_parent), old),
                    os.path.join(model.dir_path(new_parent), new))
            model.rename(old_parent, old, new_parent, new)

        async def open(self, node_id, flags, ctx):
            alive()
            if node_id not in model.files:
                fail(errno.EISDIR)
            if flags & os.O_TRUNC:
                change()
                model.record_truncate(node_id, 0)
            access = flags & os.O_ACCMODE
            keep = flags & (os.O_TRUNC | os.O_SYNC | os.O_DSYNC)
            mode = os.O_RDONLY if access == os.O_RDONLY else os.O_RDWR
            fd = oserror(os.open, model.inode_path(node_id), mode | keep | os.O_CLOEXEC)
            handles[fd] = node_id
            return pyfuse3.FileInfo(fh=fd, keep_cache=False)

        async def read(self, fh, off, size):
            alive()
            node_id = handles[fh]
            if matches("read_eio", node_id):
                hits["read_eio"] += 1
                say("read error on %s" % model.rel_names(node_id))
                fail(errno.EIO)
            return oserror(os.pread, fh, size, off)

        async def write(self, fh, off, buf):
            change()
            node_id = handles[fh]
            if matches("write_eio", node_id):
                hits["write_eio"] += 1
                say("write error on %s" % model.rel_names(node_id))
                fail(errno.EIO)
            budget = faults["enospc_after"]
            if budget is not None:
                if len(buf) > budget:
                    hits["enospc"] += 1
                    fail(errno.ENOSPC)
                faults["enospc_after"] = budget - len(buf)
            model.record_write(node_id, fh, off, buf)
            return oserror(os.pwrite, fh, buf, off)

        async def fsync(self, fh, datasync):
            change()
            node_id = handles[fh]
            if matches("fsync_eio", node_id):
                hits["fsync_eio"] += 1
                say("fsync error on %s" % model.rel_names(node_id))
                fail(errno.EIO)
            model.sync_file(node_id)

        async def flush(self, fh):
            pass

        async def release(self, fh):
            handles.pop(fh, None)
            os.close(fh)

        async def opendir(self, node_id, ctx):
            alive()
            if node_id not in model.dirs:
                fail(errno.ENOTDIR)
            fh = next_dir_fh[0]
            next_dir_fh[0] += 1
            dir_handles[fh] = (node_id, sorted(model.dirs[node_id].live.items()))
            return fh

        async def readdir(self, fh, start_id, token):
            alive()
            _, entries = dir_handles[fh]
            for i in range(start_id, len(entries)):
                name, node_id = entries[i]
                try:
                    a = attrs(node_id)
                except pyfuse3.FUSEError:
                    continue
                if not pyfuse3.readdir_reply(token, name, a, i + 1):
                    break

        async def fsyncdir(self, fh, datasync):
            change()
            model.sync_dir(dir_handles[fh][0])

        async def releasedir(self, fh):
            dir_handles.pop(fh, None)

        async def statfs(self, ctx):
            st = os.statvfs(model.backing)
            out = pyfuse3.StatvfsData()
            for field in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
                          "f_favail", "f_namemax"):
                setattr(out, field, getattr(st, field))
            return out

        async def forget(self, inode_list):
            pass  # ids are never reused

    def handle(request):
        cmd = request.get("cmd")
        if cmd == "cut":
            if state["frozen"]:
                return {"ok": False, "error": "already cut"}
            stats = cut(request["dest"], request.get("mode", "random"), request.get("seed", 0),
                        request.get("freeze", True))
            return {"ok": True, "stats": stats}
        if cmd == "arm":
            state["armed"] = {"dest": request["dest"], "mode": request.get("mode", "random"),
                              "seed": request.get("seed", 0), "left": int(request["after"])}
            return {"ok": True}
        if cmd == "fault":
            for key in faults:
                if key in request:
                    faults[key] = request[key]
            return {"ok": True, "faults": faults}
        if cmd == "stats":
            return {"ok": True, "hits": hits, "frozen": state["frozen"], "last_cut": state.get("last_cut")}
        return {"ok": False, "error": "unknown command"}

    async def serve_control(listener):
        while True:
            conn, _ = await listener.accept()
            async with trio.open_nursery() as n:
                n.start_soon(serve_one, conn)

    async def serve_one(conn):
        buf = b""
        async with trio.SocketStream(conn) as stream:
            while True:
                data = await stream.receive_some(65536)
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    try:
                        answer = handle(json.loads(line))
                    except Exception as e:  # a bad request must not take the mount down
                        answer = {"ok": False, "error": repr(e)}
                    await stream.send_all((json.dumps(answer) + "\n").encode())

    async def main():
        listener = trio.socket.socket(trio.socket.AF_UNIX, trio.socket.SOCK_STREAM)
        if os.path.exists(control):
            os.unlink(control)
        await listener.bind(control)
        listener.listen(4)
        async with trio.open_nursery() as nursery:
            nursery.start_soon(serve_control, listener)
            nursery.start_soon(pyfuse3.main)
            print("ready", flush=True)
            with trio.open_signal_receiver(signal.SIGTERM, signal.SIGINT) as signals:
                async for _ in signals:
                    break
            nursery.cancel_scope.cancel()

    options = set(pyfuse3.default_options)
    options.add("fsname=faultfs")
    pyfuse3.init(Ops(), mountpoint, options)
    try:
        trio.run(main)
    finally:
        pyfuse3.close(unmount=True)


# ---------------------------------------------------------------- for tests

class FaultFs:
    """One faultfs mount for a test: mount(), control(), cut(), unmount()."""

    def __init__(self, backing, mountpoint, work):
        self.backing, self.mountpoint, self.work = backing, mountpoint, work
        self.control_path = os.path.join(work, "control.sock")
        self.log_path = os.path.join(work, "faultfs.log")
        self.proc = None

    def mount(self, timeout=20):
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.mountpoint, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "faultfs.py"), self.backing, self.mountpoint,
             "--work", self.work, "--control", self.control_path],
            stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            self.proc.wait(timeout)
            raise AssertionError("faultfs did not mount:\n" + self.log_text())
        deadline = time.monotonic() + timeout
        while not os.path.ismount(self.mountpoint):
            if time.monotonic() > deadline:
                raise AssertionError("faultfs mount did not appear:\n" + self.log_text())
            time.sleep(0.01)
        return self

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def control(self, **request):
        import socket
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(120)
            s.connect(self.control_path)
            s.sendall((json.dumps(request) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                data = s.recv(65536)
                if not data:
                    break
                buf += data
        answer = json.loads(buf)
        if not answer.get("ok"):
            raise AssertionError("faultfs: %r" % answer)
        return answer

    def cut(self, dest, mode="random", seed=0, freeze=True):
        """Freezes the mount and writes the state a power cut leaves into dest
        (freeze=False: writes it and carries on, to look at several cuts of
        one history)."""
        return self.control(cmd="cut", dest=dest, mode=mode, seed=seed, freeze=freeze)["stats"]

    def fault(self, **faults):
        return self.control(cmd="fault", **faults)

    def arm(self, dest, after, mode="random", seed=0):
        """Cuts by itself just before the (after+1)th further change to the disk."""
        return self.control(cmd="arm", dest=dest, after=after, mode=mode, seed=seed)

    def stats(self):
        return self.control(cmd="stats")

    def hits(self):
        return self.stats()["hits"]

    def unmount(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if os.path.ismount(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], capture_output=True)
        self.proc.stdout.close()
        self.log.close()
        self.proc = None
        shutil.rmtree(os.path.join(self.work, "inodes"), ignore_errors=True)


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--work", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    run_daemon(args.backing, args.mountpoint, args.work, args.control)
