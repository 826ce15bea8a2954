#!/usr/bin/python3
"""A storage folder that outlives the keychain of its computer, tried as a
person would with the real program: the folder started where the keychain
lacks its keys, a key backup exported and imported on a "new computer" (a
second, empty keyring), and recovery without any backup. The phone is the
independent client of test_cli.py.

Run under tests/tools/with-keyring with VEX_STORAGE_NODE set; the new
computer's keyring is another with-keyring run that keeps its files.
"""
import fcntl
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import NODE, TIMEOUT, Node, NodeTestCase, Phone, pair_by_qr  # noqa: E402

WITH_KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "with-keyring")
PASSPHRASE = "korova moloko 42"


class KeysTestCase(NodeTestCase):
    def setUp(self):
        super().setUp()
        self.other_keyring = os.path.join(self.dir, "other-keyring")
        self.passphrase_file = os.path.join(self.dir, "passphrase")
        with open(self.passphrase_file, "w") as f:
            f.write(PASSPHRASE + "\n")

    def run_node(self, *args, elsewhere=False, env=None):
        """One command of the program; elsewhere: on the new computer's keyring."""
        argv = [NODE] + list(args)
        env = env or self.env()
        if elsewhere:
            argv = [WITH_KEYRING] + argv
            env = dict(env, VEX_KEYRING_DIR=self.other_keyring)
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)

    def start_elsewhere(self):
        """The node on the new computer: its own keyring, the same folder and settings."""
        env = dict(self.env(), VEX_KEYRING_DIR=self.other_keyring)
        node = Node(["--root", self.root, "--settings", self.settings, "--port", str(self.port)], env,
                    wrapper=[WITH_KEYRING])
        self.addCleanup(node.kill)
        return node

    def folder_files(self):
        files = {}
        for base, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(base, name)
                if name != ".vex-storage.lock":
                    with open(path, "rb") as f:
                        files[os.path.relpath(path, self.root)] = f.read()
        return files

    def node_with_phones(self, phones):
        """A node that stored each phone's blobs, then stopped; the digests by phone."""
        node = self.start()
        node.ready()
        stored = {}
        for phone, blobs in phones:
            pair_by_qr(node, phone)
            stored[phone.node_id] = []
            for blob in blobs:
                digest, r = phone.put(blob)
                self.assertEqual(r.status_code, 200, r.text)
                stored[phone.node_id].append(digest)
        self.assertEqual(node.stop(signal.SIGTERM), 0, node.transcript())
        return stored

    def assert_start_refused(self, words):
        before = self.folder_files()
        node = self.start_elsewhere()
        self.assertEqual(node.wait(), 1, node.transcript())
        self.assertIn("Ошибка: " + words, "\n".join(node.errors), node.transcript())
        self.assertEqual(self.folder_files(), before, "the refused start changed the folder")



class KeyBackupTest(KeysTestCase):
    def test_a_key_backup_carries_the_folder_to_a_new_computer_with_its_pairings(self):
        phone = Phone(self.port, "phone-1", "Pixel")
        stored = self.node_with_phones([(phone, [b"before the move"])])
        backup = os.path.join(self.dir, "keys.vexkeys")
        r = self.run_node("export-keys", backup, "--passphrase-file", self.passphrase_file, "--settings", self.settings)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        with open(backup, "rb") as f:
            sealed = f.read()
        self.assertNotIn(PASSPHRASE.encode(), sealed)

        # The new computer's keychain is empty: the start says so and changes nothing.
        self.assert_start_refused("в связке ключей нет ключей этой папки хранилища, а данные в ней есть. "
                                  "С резервной копией ключей: vex-storage-node import-keys ФАЙЛ.")

        # A wrong passphrase changes nothing either.
        wrong = os.path.join(self.dir, "wrong")
        with open(wrong, "w") as f:
            f.write("not it\n")
        r = self.run_node("import-keys", backup, "--passphrase-file", wrong, "--settings", self.settings,
                          elsewhere=True)
        self.assertEqual((r.returncode, r.stderr.strip()), (1, "Ошибка: неверная парольная фраза резервной копии ключей"))
        self.assert_start_refused("в связке ключей нет ключей этой папки хранилища")

        r = self.run_node("import-keys", backup, "--passphrase-file", self.passphrase_file, "--settings",
                          self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        node = self.start_elsewhere()
        node.ready()
        # The phone goes on without pairing again: it reads and writes.
        r = phone.get(stored["phone-1"][0])
        self.assertEqual((r.status_code, r.content), (200, b"before the move"))
        _, r = phone.put(b"after the move")
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(node.stop(), 0, node.transcript())
        self.assert_encrypted_at_rest(self.root)

        # The same backup again is nothing to do; other keys are not replaced unasked.
        r = self.run_node("import-keys", backup, "--passphrase-file", self.passphrase_file, "--settings",
                          self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("уже на месте", r.stdout)

    def test_bad_backups_and_targets_change_nothing(self):
        self.node_with_phones([])
        backup = os.path.join(self.dir, "keys.vexkeys")
        r = self.run_node("export-keys", backup, "--passphrase-file", self.passphrase_file, "--settings", self.settings)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(backup, "rb") as f:
            sealed = f.read()

        def variant(name, data):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        newer = bytearray(sealed)
        newer[4] = 9
        cases = [
            ("truncated", variant("cut", sealed[:-50]), "файл резервной копии ключей повреждён или обрезан"),
            ("altered", variant("altered", sealed[:80] + bytes([sealed[80] ^ 1]) + sealed[81:]),
             "файл резервной копии ключей повреждён или обрезан"),
            ("newer version", variant("newer", bytes(newer)),
             "резервная копия ключей сделана более новой версией программы (формат 9): обновите VEX Storage"),
            ("not a backup", variant("text", b"hello\n"), "это не резервная копия ключей VEX Storage"),
        ]
        for name, path, words in cases:
            with self.subTest(name):
                r = self.run_node("import-keys", path, "--passphrase-file", self.passphrase_file, "--settings",
                                  self.settings, elsewhere=True)
                self.assertEqual((r.returncode, r.stderr.strip()), (1, "Ошибка: " + words))
        self.assert_start_refused("в связке ключей нет ключей этой папки хранилища")

        # Unwritable targets: inside a file, and an existing file (never overwritten).
        blocker = variant("plain-file", b"x")
        for target in (os.path.join(blocker, "keys"), backup):
            with self.subTest(target=target):
                r = self.run_node("export-keys", target, "--passphrase-file", self.passphrase_file,
                                  "--settings", self.settings)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("Ошибка: "), r.stderr)
                self.assertNotIn("filesystem", r.stderr)
        with open(backup, "rb") as f:
            self.assertEqual(f.read(), sealed)

        # Keys that are here and differ are replaced only when asked: the new
        # computer already runs a node of its own.
        env = dict(self.env(), VEX_KEYRING_DIR=self.other_keyring)
        own = Node(["--root", os.path.join(self.dir, "own"), "--settings", os.path.join(self.dir, "own.json"),
                    "--port", str(self.port)], env, wrapper=[WITH_KEYRING])
        self.addCleanup(own.kill)
        own.ready()
        self.assertEqual(own.stop(), 0, own.transcript())
        r = self.run_node("import-keys", backup, "--passphrase-file", self.passphrase_file, "--settings",
                          self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("уже есть другие ключи (ключ базы данных, ключ личности хранилища); ничего не изменено", r.stderr)
        self.assertIn("--replace", r.stderr)
        r = self.run_node("import-keys", "--replace", backup, "--passphrase-file", self.passphrase_file,
                          "--settings", self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        node = self.start_elsewhere()
        node.ready()
        self.assertEqual(node.stop(), 0, node.transcript())


class TerminalTest(KeysTestCase):
    def ask(self, args, answers):
        """Runs a command on a terminal of its own and answers its prompts; the exit status and what it showed."""
        master, slave = os.openpty()

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        proc = subprocess.Popen([NODE] + args, stdin=slave, stdout=slave, stderr=slave, env=self.env(),
                                preexec_fn=controlling_terminal)
        os.close(slave)
        shown = b""
        for prompt, answer in answers:
            while prompt.encode() not in shown:
                ready, _, _ = select.select([master], [], [], TIMEOUT)
                self.assertTrue(ready, shown.decode(errors="replace"))
                shown += os.read(master, 4096)
            shown = shown.replace(prompt.encode(), b"", 1)
            os.write(master, (answer + "\n").encode())
        rest = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone with the program
                break
            if not chunk:
                break
            rest += chunk
        os.close(master)
        return proc.wait(timeout=TIMEOUT), (shown + rest).decode()

    def test_the_passphrase_is_asked_twice_without_echo(self):
        self.node_with_phones([])
        backup = os.path.join(self.dir, "keys.vexkeys")
        asked = [("Парольная фраза: ", "first try"), ("Ещё раз: ", "second try")]
        code, shown = self.ask(["export-keys", backup, "--settings", self.settings], asked)
        self.assertEqual(code, 1, shown)
        self.assertIn("парольные фразы не совпадают", shown)
        self.assertFalse(os.path.exists(backup))

        asked = [("Парольная фраза: ", PASSPHRASE), ("Ещё раз: ", PASSPHRASE)]
        code, shown = self.ask(["export-keys", backup, "--settings", self.settings], asked)
        self.assertEqual(code, 0, shown)
        self.assertNotIn(PASSPHRASE, shown)  # never echoed
        # Once for an import; the keys are the ones here already.
        code, shown = self.ask(["import-keys", backup, "--settings", self.settings], asked[:1])
        self.assertEqual(code, 0, shown)
        self.assertIn("уже на месте", shown)


class RecoverTest(KeysTestCase):
    def test_recovery_without_keys_gives_every_phone_its_blobs_back(self):
        phones = [Phone(self.port, "phone-%d" % i, "Phone %d" % i) for i in range(3)]
        stored = self.node_with_phones([(phones[0], [b"a" * 10, b"b" * 20]), (phones[1], [b"c" * 30]),
                                        (phones[2], [b"d" * 40])])
        with open(os.path.join(self.root, "meta.db.enc"), "rb") as f:
            old_database = f.read()
        d = stored["phone-2"][0]
        damaged = os.path.join(self.root, "users", "phone-2", "blobs", d[:2], d[2:4], d)
        with open(damaged, "wb") as f:
            f.write(b"bit rot")

        self.assert_start_refused("в связке ключей нет ключей этой папки хранилища")
        r = self.run_node("recover", "--settings", self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Восстановлено объектов: 3 (60 B) для устройств: 2.", r.stdout)
        self.assertIn("Повреждённых объектов отложено: 1", r.stdout)

        aside = [n for n in os.listdir(self.root) if n.startswith("set-aside-")]
        self.assertEqual(len(aside), 1, os.listdir(self.root))
        aside = os.path.join(self.root, aside[0])
        with open(os.path.join(aside, "meta.db.enc"), "rb") as f:
            self.assertEqual(f.read(), old_database)
        self.assertFalse(os.path.exists(damaged))
        with open(os.path.join(aside, "blobs", os.path.relpath(damaged, self.root)), "rb") as f:
            self.assertEqual(f.read(), b"bit rot")

        # Pairings are gone; a phone that pairs again reads its blobs.
        node = self.start_elsewhere()
        node.ready()
        self.assertEqual(phones[0].get(stored["phone-0"][0]).status_code, 401)
        pair_by_qr(node, phones[0])
        for digest, data in zip(stored["phone-0"], (b"a" * 10, b"b" * 20)):
            r = phones[0].get(digest)
            self.assertEqual((r.status_code, r.content), (200, data))
        usage = phones[0].signed("GET", "/ryx/usage?user_id=phone-0").json()
        self.assertEqual((usage["used_bytes"], usage["used_files"]), (30, 2))
        self.assertEqual(node.stop(), 0, node.transcript())

        # The keys open the folder now: nothing to recover.
        r = self.run_node("recover", "--settings", self.settings, elsewhere=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("восстанавливать нечего", r.stderr)


if __name__ == "__main__":
    unittest.main()
