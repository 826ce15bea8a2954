#!/usr/bin/python3
"""vex-storage-node as a process: started, driven through its console and
stopped like a user would, with an independent phone (PyNaCl) on loopback.

Run one class: VEX_STORAGE_NODE=build/vex-storage-node python3 test_cli.py PairingTest
The classes other than OptionsTest need a keychain (tests/tools/with-keyring).
"""
import base64
import ctypes
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import nacl.signing
import requests

NODE = os.environ.get("VEX_STORAGE_NODE", "")
READY = "Введите help, чтобы увидеть команды."
TIMEOUT = 20


def free_port():
    """A port the node can listen on: free for IPv4 and IPv6 alike, as the
    node listens dual-stack. A port free on 127.0.0.1 alone may still be the
    source port of another test's connection to [::1]."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
    except OSError:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def b64(data):
    return base64.b64encode(data).decode()


class Node:
    """One running vex-storage-node with its output collected line by line."""

    def __init__(self, args, env, stdin=subprocess.PIPE, wrapper=()):
        """wrapper: a program that runs the node (with-keyring, for another keyring)."""
        self.proc = subprocess.Popen(list(wrapper) + [NODE] + args, env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.error_lines = queue.Queue()
        self.output = []
        self.errors = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, self.output), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.error_lines, self.errors), daemon=True).start()

    @staticmethod
    def _pump(stream, q, store):
        for raw in stream:
            line = raw.decode("utf-8").rstrip("\n")
            store.append(line)
            q.put(line)
        q.put(None)

    def transcript(self):
        return "stdout:\n" + "\n".join(self.output) + "\nstderr:\n" + "\n".join(self.errors)

    def expect(self, pattern, timeout=TIMEOUT, stream=None):
        """Reads standard output (or the given stream's queue) until a line matches;
        returns the match and the lines read before it."""
        lines = self.lines if stream is None else stream
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            try:
                line = lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None
                left = 0
            if line is None:
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError("no line matching %r\n%s" % (pattern, self.transcript()))
                continue
            m = re.search(pattern, line)
            if m:
                return m, seen
            seen.append(line)

    def ready(self):
        _, lines = self.expect(re.escape(READY))
        info = {}
        for line in lines:
            key, sep, value = line.partition(": ")
            if sep:
                info.setdefault(key, []).append(value)
        return info

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def wait(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("node did not exit\n" + self.transcript())

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.wait()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass


class Phone:
    """The companion app as far as the node can see it: pairs, then signs its requests."""

    def __init__(self, port, node_id, name):
        self.base = "http://127.0.0.1:%d" % port
        self.node_id = node_id
        self.name = name
        self.key = nacl.signing.SigningKey.generate()
        self.pubkey = "ed25519:" + b64(self.key.verify_key.encode())

    def pair(self, code, qr_secret=None):
        body = {"code": code, "peer_pubkey": self.pubkey, "node_id": self.node_id, "name": self.name}
        if qr_secret is not None:
            body["qr_secret"] = qr_secret
        r = requests.post(self.base + "/ryx/pair", data=json.dumps(body),
                          headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
        return r.status_code, r.json()

    def signature_headers(self, method, path, body=b""):
        ts = str(int(time.time()))
        message = "\n".join([method, path, ts, hashlib.sha256(body).hexdigest()]).encode()
        return {
            "X-RYX-Node-Id": self.node_id,
            "X-RYX-Pubkey": self.pubkey,
            "X-RYX-Timestamp": ts,
            "X-RYX-Signature": b64(self.key.sign(message).signature),
        }

    def signed(self, method, path, body=b""):
        headers = self.signature_headers(method, path, body)
        return requests.request(method, self.base + path, data=body, headers=headers, timeout=TIMEOUT)

    def put(self, data):
        digest = hashlib.sha256(data).hexdigest()
        r = self.signed("PUT", "/ryx/blob/%s/%s" % (self.node_id, digest), data)
        return digest, r

    def get(self, digest):
        return self.signed("GET", "/ryx/blob/%s/%s" % (self.node_id, digest))

    def get_on(self, conn, digest):
        """A signed GET on an open keep-alive http.client connection: the status
        and the whole body. Checks that read back hundreds of megabytes use it;
        requests reads a body in small pieces, several times slower."""
        path = "/ryx/blob/%s/%s" % (self.node_id, digest)
        conn.request("GET", path, headers=self.signature_headers("GET", path))
        r = conn.getresponse()
        return r.status, r.read()


def wait_for_login_keyring(timeout=TIMEOUT):
    """with-keyring returns before GNOME Keyring has created and unlocked its login
    collection; until then every keychain write fails. Wait for it."""
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return
    query = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
             "string:org.freedesktop.Secret.Collection", "string:Locked"]
    deadline = time.monotonic() + timeout
    answer = b""
    while time.monotonic() < deadline:
        answer = subprocess.run(query, capture_output=True, timeout=TIMEOUT).stdout
        if answer.rstrip().endswith(b"boolean false"):
            return
        time.sleep(0.1)
    raise AssertionError("the keychain's login collection is not ready: %r" % answer)


class NodeTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        wait_for_login_keyring()

    def setUp(self):
        if not NODE:
            self.skipTest("VEX_STORAGE_NODE is not set")
        self.dir = tempfile.mkdtemp(prefix="vex-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "storage")
        self.settings = os.path.join(self.dir, "settings.json")
        self.port = free_port()
        self.nodes = []

    def env(self, **extra):
        # LANGUAGE would outrank LC_ALL: the texts tested here are Russian unless a test says otherwise.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("RYX_") and k not in ("VEX_STORAGE_TEST", "LANGUAGE")}
        env.update(HOME=os.path.join(self.dir, "home"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   LC_ALL="C.UTF-8")
        if "XDG_RUNTIME_DIR" not in env:
            # Each test's nodes keep their control socket to themselves, never in the
            # machine's shared fallback folder where a real node may live.
            runtime = os.path.join(self.dir, "run")
            os.makedirs(runtime, mode=0o700, exist_ok=True)
            env["XDG_RUNTIME_DIR"] = runtime
        env.update(extra)
        return env

    def start(self, *args, env=None, standard=True, stdin=subprocess.PIPE):
        argv = list(args)
        if standard:
            argv = ["--root", self.root, "--settings", self.settings, "--port", str(self.port)] + argv
        node = Node(argv, env or self.env(), stdin)
        self.addCleanup(node.kill)
        return node

    def assert_encrypted_at_rest(self, root):
        self.assertTrue(os.path.isfile(os.path.join(root, "meta.db.enc")), os.listdir(root))
        self.assertFalse(os.path.exists(os.path.join(root, "meta.db")), os.listdir(root))


class QrModules:
    """The module matrix libqrencode gives for a text (ECC level M, 8-bit mode)."""
    lib = None

    class _QRcode(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int), ("width", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte))]

    @classmethod
    def dark(cls, text):
        if cls.lib is None:
            cls.lib = ctypes.CDLL("libqrencode.so.4")
            cls.lib.QRcode_encodeString.restype = ctypes.POINTER(cls._QRcode)
            cls.lib.QRcode_encodeString.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
            cls.lib.QRcode_free.argtypes = [ctypes.POINTER(cls._QRcode)]
        code = cls.lib.QRcode_encodeString(text.encode(), 0, 1, 2, 1)  # version auto, M, 8-bit, case-sensitive
        w = code.contents.width
        matrix = [[bool(code.contents.data[y * w + x] & 1) for x in range(w)] for y in range(w)]
        cls.lib.QRcode_free(code)
        return matrix


def light_modules(qr_lines):
    """Undoes the half-block drawing: a matrix of light modules, two rows per line."""
    top = {"█": True, "▀": True, "▄": False, " ": False}
    bottom = {"█": True, "▀": False, "▄": True, " ": False}
    rows = []
    for line in qr_lines:
        rows.append([top[c] for c in line])
        rows.append([bottom[c] for c in line])
    return rows


class PairingPrint:
    """A pairing code block as the console prints it."""

    def __init__(self, node):
        m, before = node.expect(r"^Код подключения: (\d{6})$")
        self.code = m.group(1)
        self.qr_lines = [l for l in before if l and set(l) <= set("█▀▄ ")]
        node.expect(r"^Данные QR")
        self.payload_text, _ = node.expect(r"^\{.*\}$")
        self.payload_text = self.payload_text.group(0)
        self.payload = json.loads(self.payload_text)
        node.expect(r"^Ручной код")
        manual, _ = node.expect(r"^\{.*\}$")
        self.manual = json.loads(manual.group(0))


def pair_by_qr(node, phone):
    """Asks the console for a code and pairs the phone with it and its QR secret."""
    node.send("pair")
    shown = PairingPrint(node)
    status, body = phone.pair(shown.code, shown.payload["qr_secret"])
    if status != 200:
        raise AssertionError("pairing failed: %d %r" % (status, body))


CYRILLIC = re.compile("[\u0400-\u04ff]")


def locale_env(env, name):
    """env with name as the only locale setting (LANG), so that it decides the language."""
    env = {k: v for k, v in env.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG")}
    env["LANG"] = name
    return env


class OptionsTest(unittest.TestCase):
    def run_node(self, *args, locale="C.UTF-8"):
        with tempfile.TemporaryDirectory(prefix="vex-cli-") as d:
            env = locale_env(dict(os.environ, HOME=d, XDG_CONFIG_HOME=d, XDG_DATA_HOME=d), locale)
            return subprocess.run([NODE] + list(args), env=env, capture_output=True, timeout=TIMEOUT,
                                  stdin=subprocess.DEVNULL)

    def setUp(self):
        if not NODE:
            self.skipTest("VEX_STORAGE_NODE is not set")

    def test_version_and_help(self):
        r = self.run_node("--version")
        self.assertEqual((r.returncode, r.stdout), (0, b"0.0.1\n"))
        r = self.run_node("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--local-only", r.stdout.decode())

    def test_help_and_refusals_in_the_locales_language(self):
        # An English locale reads no Russian; any other reads today's Russian.
        r = self.run_node("--help", locale="en_US.UTF-8")
        self.assertEqual(r.returncode, 0)
        help_text = r.stdout.decode()
        self.assertTrue(help_text.startswith("Usage: vex-storage-node "), help_text)
        self.assertIn("(default 7345)", help_text)
        self.assertIsNone(CYRILLIC.search(help_text), help_text)
        for locale in ("C.UTF-8", "POSIX", "de_DE.UTF-8"):
            with self.subTest(locale=locale):
                r = self.run_node("--help", locale=locale)
                self.assertTrue(r.stdout.decode().startswith("Использование: vex-storage-node "))
        cases = [
            (["--bogus"], "en_US.UTF-8", "vex-storage-node: unknown option: --bogus\nHelp: vex-storage-node --help\n"),
            (["--port", "80"], "en", "vex-storage-node: the port must be a whole number from 1024 to 65535: 80\n"
                                     "Help: vex-storage-node --help\n"),
            (["approve"], "en_GB.UTF-8", "vex-storage-node: usage: vex-storage-node approve ID\n"
                                         "Help: vex-storage-node --help\n"),
            (["--bogus"], "C.UTF-8", "vex-storage-node: неизвестный параметр: --bogus\nСправка: vex-storage-node --help\n"),
        ]
        for args, locale, expected in cases:
            with self.subTest(args=args, locale=locale):
                r = self.run_node(*args, locale=locale)
                self.assertEqual((r.returncode, r.stderr.decode()), (2, expected))

    def test_bad_command_lines_exit_2_with_a_message(self):
        cases = [
            (["--bogus"], "--bogus"),
            (["--port", "80"], "1024"),
            (["--port", "65536"], "1024"),
            (["--port", "12ab"], "1024"),
            (["--port"], "--port"),
            (["--root"], "--root"),
            (["--local-only", "--relay"], "--relay"),
            (["--pair=yes"], "--pair"),
            (["stray"], "stray"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = self.run_node(*args)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertIn(fragment, r.stderr.decode())
                self.assertEqual(r.stdout, b"")


class StartupTest(NodeTestCase):
    def test_zero_configuration_start_uses_the_defaults(self):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", 7345))
            except OSError:
                self.skipTest("the default port 7345 is taken on this machine")
        env = self.env()
        node = self.start(env=env, standard=False)
        info = node.ready()
        folder = os.path.join(env["XDG_DATA_HOME"], "vex-storage", "storage-app", "data")
        self.assertEqual(info["Папка"], [folder])
        self.assertEqual(info["Порт"], ["7345"])
        self.assertRegex(info["Публичный ключ"][0], r"^ed25519:[A-Za-z0-9+/]{43}=$")
        self.assertRegex(info["Fingerprint"][0], r"^([0-9a-f]{2}:){7}[0-9a-f]{2}$")
        health = requests.get("http://127.0.0.1:7345/ryx/health", timeout=TIMEOUT)
        self.assertEqual(health.status_code, 200)

        with open(os.path.join(env["XDG_CONFIG_HOME"], "vex-storage", "settings.json")) as f:
            stored = json.load(f)
        self.assertEqual((stored["allowed_root"], stored["onboarded"], stored["local_network_only"], stored["port"]),
                         (folder, True, True, 7345))

        node.send("status")
        node.expect("^Сервер запущен$")
        self.assertEqual(node.expect("^Порт: ")[0].string, "Порт: 7345")
        self.assertRegex(node.expect("^mDNS: ")[0].string, "^mDNS: (активен|недоступен)$")
        self.assertEqual(node.expect("^Relay: ")[0].string, "Relay: не настроен")
        self.assertEqual(node.expect("^Discovery: ")[0].string, "Discovery: не настроен")

        node.send("quit")
        self.assertEqual(node.wait(), 0, node.transcript())
        self.assert_encrypted_at_rest(folder)
        self.assertFalse(os.path.exists(os.path.join(folder, "keys.json")))

    def test_port_in_use_exits_1_with_the_error(self):
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", self.port))
            holder.listen()
            node = self.start()
            self.assertEqual(node.wait(), 1, node.transcript())
        self.assertIn("Address already in use", "\n".join(node.errors))
        self.assertTrue(any(l.startswith("Ошибка: ") for l in node.errors), node.transcript())
        self.assertNotIn(READY, node.output)

    def test_without_a_keychain_the_node_refuses_unless_plaintext_keys_are_acknowledged(self):
        no_keychain = dict(DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir, "no-bus"),
                           XDG_RUNTIME_DIR=self.dir)
        node = self.start(env=self.env(**no_keychain))
        self.assertEqual(node.wait(), 1, node.transcript())
        self.assertTrue(any(l.startswith("Ошибка: ") for l in node.errors), node.transcript())
        self.assertFalse(os.path.exists(os.path.join(self.root, "keys.json")))

        node = self.start(env=self.env(RYX_INSECURE_KEYS="1",
                                       RYX_ALLOW_INSECURE_KEY_STORAGE="OK_TO_STORE_KEYS_UNGUARDED", **no_keychain))
        node.ready()
        self.assertTrue(os.path.isfile(os.path.join(self.root, "keys.json")))
        self.assertEqual(node.stop(signal.SIGINT), 0, node.transcript())
        # No database key in this mode: the metadata stays as it is.
        self.assertTrue(os.path.isfile(os.path.join(self.root, "meta.db")))


    def test_input_that_cannot_be_polled(self):
        # A regular file: its commands run, and quit ends the node.
        commands = os.path.join(self.dir, "commands.txt")
        with open(commands, "w") as f:
            f.write("status\nquit")  # no line break after the last command
        with open(commands) as f:
            node = self.start(stdin=f)
            node.ready()
            node.expect("^Сервер запущен$")
            self.assertEqual(node.wait(), 0, node.transcript())
        # No input at all (a service): the node runs until a signal.
        node = self.start(stdin=subprocess.DEVNULL)
        node.ready()
        node.expect("^console input closed", stream=node.error_lines)
        self.assertIsNone(node.proc.poll())
        self.assertEqual(node.stop(signal.SIGTERM), 0, node.transcript())
        self.assert_encrypted_at_rest(self.root)


class PairingTest(NodeTestCase):
    def test_qr_and_console_approved_pairing_then_blobs(self):
        node = self.start("--pair")
        info = node.ready()
        pubkey = info["Публичный ключ"][0]
        shown = PairingPrint(node)

        # The payload line is what the QR encodes, and it carries the QR secret.
        p = shown.payload
        self.assertEqual((p["kind"], p["code"], p["storage_pubkey"], p["reach"]["port"]),
                         ("vex_ryx_pair", shown.code, pubkey, self.port))
        self.assertEqual(len(p["qr_secret"]), 43)
        self.assertNotIn("qr_secret", shown.manual)
        dark = QrModules.dark(shown.payload_text)
        size = len(dark) + 8
        light = light_modules(shown.qr_lines)
        self.assertEqual((len(shown.qr_lines), len(shown.qr_lines[0])), ((size + 1) // 2, size))
        for y in range(size):
            for x in range(size):
                inside = 4 <= x < size - 4 and 4 <= y < size - 4
                expected_light = not dark[y - 4][x - 4] if inside else True
                self.assertEqual(light[y][x], expected_light, (x, y))

        # The name is the phone's choice; a C1 control (CSI) must not reach the terminal.
        qr_phone = Phone(self.port, "phone-qr", "Pixel\u009b2J")
        self.assertEqual(qr_phone.pair(p["code"], p["qr_secret"]), (200, {"storage_pubkey": pubkey}))
        node.expect(r"^Устройство подключено: Pixel\?2J \(ID: phone-qr\)$")

        # A used code is gone; without the QR secret a new one waits for the user at the console.
        self.assertEqual(Phone(self.port, "late", "").pair(shown.code, p["qr_secret"])[0], 403)
        node.send("pair")
        shown = PairingPrint(node)
        phone = Phone(self.port, "phone-b", "Galaxy")
        status, body = phone.pair(shown.code)
        self.assertEqual((status, body["status"]), (202, "pending"))
        announced, _ = node.expect(r"^Запрос доступа: Galaxy \(ID: phone-b\), запрос (\S+)$")
        self.assertEqual(announced.group(1), body["request_id"])
        node.send("approve " + body["request_id"])
        node.expect("разрешён")
        self.assertEqual(phone.pair(shown.code), (200, {"storage_pubkey": pubkey}))

        data = os.urandom(100000)
        digest, r = phone.put(data)
        self.assertEqual((r.status_code, r.json()), (200, {"ok": True, "size": len(data)}))
        r = phone.get(digest)
        self.assertEqual((r.status_code, r.content), (200, data))

        node.send("peers")
        node.expect("^  ID: phone-b$")
        node.send("blobs")
        node.expect("^" + digest + " .*устройство: phone-b")
        node.send("approve no-such-request")
        node.expect("^Запрос не найден: no-such-request$")
        node.send("pin 1234567")
        node.expect("^Ошибка: ArgumentError: PIN должен содержать 8–12 цифр$")
        node.send("frobnicate")
        node.expect("^Неизвестная команда: frobnicate")
        node.send("quit")
        self.assertEqual(node.wait(), 0, node.transcript())

    def test_revoke_with_wipe_removes_the_device_and_its_data(self):
        node = self.start()
        node.ready()
        keep, gone = Phone(self.port, "phone-keep", "A"), Phone(self.port, "phone-gone", "B")
        for phone in (keep, gone):
            pair_by_qr(node, phone)
        kept, r = keep.put(b"kept ciphertext")
        self.assertEqual(r.status_code, 200)
        wiped, r = gone.put(b"wiped ciphertext")
        self.assertEqual(r.status_code, 200)
        folder = os.path.join(self.root, "users", "phone-gone")
        self.assertTrue(os.path.isdir(folder))

        node.send("revoke phone-gone wipe")
        node.expect("^Устройство phone-gone отключено, его данные удалены.$")
        self.assertFalse(os.path.exists(folder))
        r = gone.get(wiped)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "unauthorized", "detail": "notPaired"}))
        self.assertEqual(keep.get(kept).content, b"kept ciphertext")

        node.send("audit")
        node.expect(r"Доступ отозван · успешно · устройство: phone-gone · ui\+wipe$")
        node.send("revoke phone-gone")
        node.expect("^Устройство не найдено: phone-gone$")
        self.assertEqual(node.stop(), 0, node.transcript())


class RestartTest(NodeTestCase):
    def test_restart_keeps_identity_devices_and_data_and_sigterm_encrypts(self):
        node = self.start()
        first = node.ready()
        phone = Phone(self.port, "phone-1", "Pixel")
        pair_by_qr(node, phone)
        digest, r = phone.put(b"survives a restart")
        self.assertEqual(r.status_code, 200)

        self.assertEqual(node.stop(signal.SIGTERM), 0, node.transcript())
        self.assert_encrypted_at_rest(self.root)

        # Same settings file: the folder and port come from it.
        node = self.start("--settings", self.settings, standard=False)
        again = node.ready()
        self.assertEqual(again["Публичный ключ"], first["Публичный ключ"])
        self.assertEqual((again["Папка"], again["Порт"]), ([self.root], [str(self.port)]))
        r = phone.get(digest)
        self.assertEqual((r.status_code, r.content), (200, b"survives a restart"))

        # The end of the console's input leaves the node serving.
        node.proc.stdin.close()
        node.expect("^console input closed", stream=node.error_lines)
        r = phone.get(digest)
        self.assertEqual(r.status_code, 200)
        self.assertIsNone(node.proc.poll())
        self.assertEqual(node.stop(signal.SIGINT), 0, node.transcript())
        self.assert_encrypted_at_rest(self.root)

    def test_options_change_a_configured_node_like_the_settings_screen(self):
        node = self.start()
        node.ready()
        self.assertEqual(node.stop(), 0, node.transcript())

        other_root, other_port = os.path.join(self.dir, "moved"), free_port()
        node = self.start("--settings", self.settings, "--root", other_root, "--port", str(other_port),
                          "--local-only", standard=False)
        info = node.ready()
        self.assertEqual((info["Папка"], info["Порт"]), ([other_root], [str(other_port)]))
        with open(self.settings) as f:
            stored = json.load(f)
        self.assertEqual((stored["allowed_root"], stored["port"]), (other_root, other_port))
        self.assertEqual(node.stop(), 0, node.transcript())
        self.assert_encrypted_at_rest(other_root)
        self.assert_encrypted_at_rest(self.root)


if __name__ == "__main__":
    unittest.main()
