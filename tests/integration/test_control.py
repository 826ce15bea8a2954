#!/usr/bin/python3
"""A running vex-storage-node managed from outside: the node is started with
standard input at its end, as a service manager starts it, and driven only
through `vex-storage-node COMMAND` and raw clients of its control socket,
with an independent phone (PyNaCl) on loopback.

Run one class: VEX_STORAGE_NODE=build/vex-storage-node tests/tools/with-keyring python3 test_control.py ClientTest
ClientOptionsTest needs no keychain.
"""
import ctypes
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import requests

from test_cli import CYRILLIC, NODE, TIMEOUT, Node, NodeTestCase, Phone, QrModules, free_port, light_modules


def mode(path):
    return os.stat(path).st_mode & 0o777


def parse_pair(text):
    """The code, the QR lines and the payloads from `pair`'s output, as the console prints them."""
    lines = text.splitlines()
    code = next(re.match(r"^Код подключения: (\d{6})$", l).group(1) for l in lines if l.startswith("Код подключения"))
    qr = [l for l in lines if l and set(l) <= set("█▀▄ ")]
    payload = lines[lines.index("Данные QR (не отправляйте их другим людям):") + 1]
    manual = lines[lines.index("Ручной код (без секрета QR):") + 1]
    return code, qr, payload, json.loads(manual)


class ClientCalls:
    """`vex-storage-node COMMAND` from another process, as a person types it."""

    def client(self, *args, env=None, prefix=()):
        r = subprocess.run(list(prefix) + [NODE] + list(args), env=env or self.env(), capture_output=True,
                           timeout=TIMEOUT, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def ok(self, *args, **kw):
        rc, out, err = self.client(*args, **kw)
        self.assertEqual(rc, 0, "%s: %s%s" % (args, out, err))
        return out


class ControlTestCase(ClientCalls, NodeTestCase):
    def setUp(self):
        super().setUp()
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if not runtime:
            self.skipTest("XDG_RUNTIME_DIR is not set (run under tests/tools/with-keyring)")
        self.socket_path = os.path.join(runtime, "vex-storage", "control.sock")

    def start_service(self, *args, **kw):
        """A node as a unit starts it: no console."""
        node = self.start(*args, stdin=subprocess.DEVNULL, **kw)
        node.ready()
        return node


class ClientTest(ControlTestCase):
    def test_pair_by_qr_secret_then_watch_an_upload(self):
        node = self.start_service()
        self.assertEqual(stat.S_IMODE(os.stat(self.socket_path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.socket_path)).st_mode), 0o700)

        code, qr, payload_text, manual = parse_pair(self.ok("pair"))
        payload = json.loads(payload_text)
        self.assertEqual((payload["code"], payload["reach"]["port"]), (code, self.port))
        self.assertNotIn("qr_secret", manual)
        # The terminal QR encodes exactly the payload line.
        dark = QrModules.dark(payload_text)
        light = light_modules(qr)
        size = len(dark) + 8
        self.assertEqual(len(qr), (size + 1) // 2)
        self.assertTrue(all(light[y + 4][x + 4] == (not dark[y][x]) for y in range(len(dark)) for x in range(len(dark))))

        phone = Phone(self.port, "phone-qr", "Pixel")
        self.assertEqual(phone.pair(code, payload["qr_secret"])[0], 200)
        self.assertIn("  ID: phone-qr", self.ok("peers"))

        watch = Node(["watch"], self.env(), stdin=subprocess.DEVNULL)
        self.addCleanup(watch.kill)
        watch.expect("^Слежу за событиями узла", stream=watch.error_lines)
        digest, r = phone.put(b"watched ciphertext")
        self.assertEqual(r.status_code, 200)
        watch.expect("^Объект сохранён: %s  18 B  устройство: phone-qr$" % digest)
        self.assertEqual(watch.stop(signal.SIGINT), 0, watch.transcript())

        status = json.loads(self.ok("--json", "status"))
        self.assertEqual((status["server_running"], status["port"], status["peers"]), (True, self.port, 1))
        out = self.ok("status")
        self.assertTrue(out.startswith("Сервер запущен\nПорт: %d\n" % self.port), out)
        self.assertIsNone(node.proc.poll())

    def test_manual_pairing_is_approved_or_denied_from_the_client(self):
        self.start_service()
        code, _, _, _ = parse_pair(self.ok("pair"))
        admitted, refused = Phone(self.port, "phone-a", "Galaxy"), Phone(self.port, "phone-b", "Moto")

        status, body = admitted.pair(code)
        self.assertEqual((status, body["status"]), (202, "pending"))
        self.assertIn(body["request_id"] + "  Galaxy  ID: phone-a", self.ok("requests"))
        self.assertIn("разрешён", self.ok("approve", body["request_id"]))
        self.assertEqual(admitted.pair(code)[0], 200)

        code, _, _, _ = parse_pair(self.ok("pair"))  # the first code was used up
        status, body = refused.pair(code)
        self.assertEqual(status, 202)
        self.assertEqual(self.ok("deny", body["request_id"]), "Запрос %s отклонён.\n" % body["request_id"])
        self.assertEqual(refused.pair(code)[0], 403)
        peers = json.loads(self.ok("--json", "peers"))["peers"]
        self.assertEqual([p["user_id"] for p in peers], ["phone-a"])

        self.assertEqual(self.client("approve", "no-such-request"), (1, "", "Запрос не найден: no-such-request\n"))
        rc, _, err = self.client("pin", "1234567")
        self.assertEqual((rc, err), (1, "Ошибка: ArgumentError: PIN должен содержать 8–12 цифр\n"))

    def test_each_client_reads_its_own_language_whatever_the_nodes(self):
        node = self.start_service()  # the node's own locale is C: Russian
        english = self.env(LC_ALL="en_US.UTF-8")
        code, _, payload, _ = parse_pair(self.ok("pair"))
        phone = Phone(self.port, "phone-en", "Pixel")
        self.assertEqual(phone.pair(code, json.loads(payload)["qr_secret"])[0], 200)
        self.assertEqual(phone.put(b"one blob")[1].status_code, 200)

        texts = {}
        for args in (["status"], ["pair"], ["peers"], ["requests"], ["audit"], ["blobs"], ["open-pairing", "off"]):
            rc, out, err = self.client(*args, env=english)
            self.assertEqual(rc, 0, err)
            self.assertIsNone(CYRILLIC.search(out + err), "%s: %s%s" % (args, out, err))
            texts[args[0]] = out
        self.assertTrue(texts["status"].startswith("Server running\nPort: %d\n" % self.port), texts["status"])
        self.assertIn("Pairing code: ", texts["pair"])
        self.assertIn("  8 B · 1 file\n", texts["peers"])
        self.assertEqual(texts["requests"], "No access requests.\n")
        # Refusals and failures raised inside the node come back in the asker's language.
        cases = [
            (["approve", "no-such-request"], (1, "", "Request not found: no-such-request\n")),
            (["pin", "1234567"], (1, "", "Error: ArgumentError: the PIN must have 8–12 digits\n")),
            (["revoke", "nobody"], (1, "", "Device not found: nobody\n")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.client(*args, env=english), expected)
        # The Russian client of the same node still reads Russian.
        self.assertEqual(self.client("pin", "1234567"), (1, "", "Ошибка: ArgumentError: PIN должен содержать 8–12 цифр\n"))
        self.assertIn("  8 B · 1 файлов\n", self.ok("peers"))
        self.assertIsNone(node.proc.poll())

    def test_revoke_with_wipe_locks_the_phone_out_and_deletes_its_files(self):
        self.start_service()
        code, _, payload, _ = parse_pair(self.ok("pair"))
        phone = Phone(self.port, "phone-gone", "B")
        self.assertEqual(phone.pair(code, json.loads(payload)["qr_secret"])[0], 200)
        digest, r = phone.put(b"to be wiped")
        self.assertEqual(r.status_code, 200)
        folder = os.path.join(self.root, "users", "phone-gone")
        self.assertTrue(os.path.isdir(folder))

        self.assertEqual(self.ok("revoke", "phone-gone", "wipe"), "Устройство phone-gone отключено, его данные удалены.\n")
        self.assertFalse(os.path.exists(folder))
        r = phone.get(digest)
        self.assertEqual((r.status_code, r.json()), (401, {"error": "unauthorized", "detail": "notPaired"}))
        self.assertIn("Доступ отозван · успешно · устройство: phone-gone · ui+wipe", self.ok("audit"))
        self.assertEqual(self.client("revoke", "phone-gone"), (1, "", "Устройство не найдено: phone-gone\n"))

    def test_stop_start_and_shutdown_leave_only_the_encrypted_database(self):
        node = self.start_service()
        self.assertEqual(self.ok("stop"), "Сервер остановлен.\n")
        self.assertEqual(self.ok("stop"), "Сервер уже остановлен.\n")
        self.assertTrue(self.ok("start").startswith("Сервер запущен\n"))
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port, timeout=TIMEOUT).status_code, 200)

        self.assertEqual(self.ok("shutdown"), "Хранилище остановлено.\n")
        # The answer comes once the database is closed: it is already encrypted.
        database = sorted(f for f in os.listdir(self.root) if f.startswith("meta.db"))
        self.assertEqual(database, ["meta.db.enc"])
        self.assertEqual(node.wait(), 0, node.transcript())
        self.assertFalse(os.path.exists(self.socket_path))
        rc, _, err = self.client("--control-socket", self.socket_path, "status")
        self.assertEqual(rc, 3, err)


class PortChangeTest(ControlTestCase):
    """A new port moves the listener only: what is under way on the old one finishes."""

    def test_transfers_in_flight_finish_and_the_new_port_answers(self):
        node = self.start_service()
        code, _, payload, _ = parse_pair(self.ok("pair"))
        phone = Phone(self.port, "phone-move", "Pixel")
        self.assertEqual(phone.pair(code, json.loads(payload)["qr_secret"])[0], 200)
        big = os.urandom(64 * 1024 * 1024)
        digest, r = phone.put(big)
        self.assertEqual(r.status_code, 200)

        # A download read only as far as its first bytes: the node is blocked
        # writing the rest.
        path = "/ryx/blob/%s/%s" % (phone.node_id, digest)
        download = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        headers = "".join("%s: %s\r\n" % kv for kv in phone.signature_headers("GET", path).items())
        download.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, headers)).encode())
        received = download.recv(65536)
        self.assertTrue(received.startswith(b"HTTP/1.1 200"), received[:200])

        # An upload whose body has only half arrived.
        body = os.urandom(1024 * 1024)
        upload_digest = hashlib.sha256(body).hexdigest()
        upload_path = "/ryx/blob/%s/%s" % (phone.node_id, upload_digest)
        upload = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        headers = "".join("%s: %s\r\n" % kv for kv in phone.signature_headers("PUT", upload_path, body).items())
        upload.sendall(("PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n%s\r\n"
                        % (upload_path, len(body), headers)).encode() + body[:len(body) // 2])

        new_port = free_port()
        self.ok("port", str(new_port))
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % new_port, timeout=TIMEOUT).status_code, 200)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT).close()

        upload.sendall(body[len(body) // 2:])
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = upload.recv(65536)
            self.assertTrue(chunk, answer)
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertIn(b"connection: close", answer.lower())
        upload.close()

        while True:
            chunk = download.recv(1 << 20)
            if not chunk:
                break
            received += chunk
        download.close()
        head, _, downloaded = received.partition(b"\r\n\r\n")
        self.assertEqual(hashlib.sha256(downloaded).hexdigest(), digest, head)

        phone.base = "http://127.0.0.1:%d" % new_port
        self.assertEqual(phone.get(upload_digest).content, body)
        status = json.loads(self.ok("--json", "status"))
        self.assertEqual((status["server_running"], status["port"]), (True, new_port))
        node.expect("^server moved to port %d$" % new_port, stream=node.error_lines)
        self.assertEqual(node.errors.count("metadata database opened"), 1, node.transcript())


class SocketTest(ControlTestCase):
    def raw(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(TIMEOUT)
        s.connect(self.socket_path)
        return s

    @staticmethod
    def lines(s, count=1):
        data = b""
        while data.count(b"\n") < count:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return [json.loads(l) for l in data.splitlines()]

    def test_an_answer_is_in_the_language_its_request_names(self):
        node = self.start(env=self.env(LC_ALL="en_US.UTF-8"), stdin=subprocess.DEVNULL)  # the node's language: English
        node.expect(re.escape("Type help to see the commands."))
        s = self.raw()
        self.addCleanup(s.close)
        requests_and_answers = [
            (b'{"id": 1, "cmd": "approve", "args": ["x"]}',
             {"error": "Request not found: x", "refused": True, "message": "Request not found: x"}),
            (b'{"id": 2, "cmd": "approve", "args": ["x"], "language": "ru"}',
             {"error": "Запрос не найден: x", "refused": True, "message": "Запрос не найден: x"}),
            (b'{"id": 3, "cmd": "pin", "args": ["1"], "language": "en"}',
             {"error": "ArgumentError: the PIN must have 8–12 digits", "refused": False,
              "message": "the PIN must have 8–12 digits"}),
        ]
        for request, answer in requests_and_answers:
            with self.subTest(request=request):
                s.sendall(request + b"\n")
                got = self.lines(s)[0]
                self.assertEqual({k: got[k] for k in answer}, answer)

    def test_malformed_overlong_and_crowds_leave_the_node_serving(self):
        node = self.start_service()
        s = self.raw()
        s.sendall(b'{"id": 1, "cmd": "status"\n')
        self.assertEqual(self.lines(s)[0]["ok"], False)
        s.sendall(b'{"id": 2, "cmd": "requests", "args": []}\n')
        self.assertEqual(self.lines(s), [{"id": 2, "ok": True, "result": {"requests": []}}])

        long = self.raw()
        long.sendall(b'{"id": 3, "cmd": "status", "pad": "' + b"x" * 70000 + b'"}\n')
        answer = self.lines(long)
        self.assertIn("65536", answer[0]["error"])
        self.assertEqual(long.recv(10), b"")  # the node closed its half
        # The rest of the long line is dropped, and the node lets go once we do.
        long.close()
        self.ok("requests")  # a round trip: time for the node to see the close

        crowd = [self.raw() for _ in range(20)]
        served, turned_away = 0, 0
        for c in crowd:
            try:
                c.sendall(b'{"id": 7, "cmd": "status"}\n')
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed unanswered before the request went out
        for c in crowd:
            try:
                answer = self.lines(c)
            except ConnectionResetError:
                answer = []
            if answer and answer[0]["ok"]:
                served += 1
            else:
                turned_away += 1
        # Idle connections give way to newcomers: at least 16 of the crowd are
        # served (one answered already makes room for the next), and a
        # connection closed to make room was told why. s waited longest.
        self.assertGreaterEqual(served, 16)
        self.assertEqual(served + turned_away, 20)
        told = self.lines(s)
        self.assertEqual(len(told), 1, told)
        self.assertIn("простаивало", told[0]["message"])
        for c in crowd + [s]:
            c.close()
        # Twenty idle clients of the node's own user do not lock the user out.
        idle = [self.raw() for _ in range(20)]
        self.assertTrue(self.ok("status").startswith("Сервер запущен"))
        for c in idle:
            c.close()
        time.sleep(0.2)
        self.assertTrue(self.ok("status").startswith("Сервер запущен"))
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port, timeout=TIMEOUT).status_code, 200)
        self.assertIsNone(node.proc.poll())

    def test_a_killed_nodes_socket_is_replaced_and_a_live_one_is_not_taken(self):
        node = self.start_service()
        other_root, other_port = os.path.join(self.dir, "other"), self.port + 1
        second = self.start("--root", other_root, "--port", str(other_port), "--settings",
                            os.path.join(self.dir, "other.json"), standard=False, stdin=subprocess.DEVNULL)
        self.assertEqual(second.wait(), 1, second.transcript())
        self.assertTrue(any("занят" in l for l in second.errors), second.transcript())
        self.assertFalse(os.path.exists(other_root))  # stopped before it touched a node
        self.ok("status")

        node.proc.kill()
        node.proc.wait()
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.socket_path).st_mode))
        self.assertEqual(self.client("--control-socket", self.socket_path, "status")[0], 3)
        self.start_service()
        self.assertTrue(self.ok("status").startswith("Сервер запущен"))

    def test_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another uid needs root")
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")
        # A folder and program the other user can reach, so only the node's own check stands in its way.
        shared = tempfile.mkdtemp(prefix="vex-control-")
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o755)
        program = os.path.join(shared, "vex-storage-node")
        shutil.copy(NODE, program)
        os.chmod(program, 0o755)
        path = os.path.join(shared, "control.sock")
        node = self.start("--control-socket", path, stdin=subprocess.DEVNULL)
        node.ready()
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}

        # The socket's own permissions keep the other user out first...
        rc, out, err = self.client("--control-socket", path, "peers", env=env, prefix=as_nobody)
        self.assertEqual((rc, out), (1, ""), err)
        self.assertIn("нет доступа", err)
        # ...and with them opened, the node's peer check does.
        os.chmod(path, 0o666)
        rc, out, err = self.client("--control-socket", path, "peers", env=env, prefix=as_nobody)
        self.assertEqual((rc, out), (1, ""), err)
        node.expect("^control: refused a client with uid %d$" % int(subprocess.check_output(["id", "-u", "nobody"])),
                    stream=node.error_lines)
        self.assertEqual(self.client("--control-socket", path, "peers")[0], 0)


class FallbackSocketTest(ClientCalls, NodeTestCase):
    """A node and its clients started without XDG_RUNTIME_DIR (sudo -i, su, cron, a
    container's shell) meet at /tmp/vex-storage-UID. The test process moves into
    a mount namespace of its own with a private /tmp first, so it never touches
    the machine's own fallback folder."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("a private /tmp needs root (a mount namespace of the test's own)")
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns = 0x00020000
        if libc.unshare(clone_newns) != 0:
            raise unittest.SkipTest("no mount namespace here: %s" % os.strerror(ctypes.get_errno()))
        # Everything below /tmp from here on is this process's own, and what it mounts stays here.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "vex-tmp", "/tmp"], check=True)

    def setUp(self):
        super().setUp()
        self.folder = "/tmp/vex-storage-%d" % os.geteuid()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.web_port = free_port()

    def start(self, *args, **kw):
        # A page port of the test's own: tests running beside it hold the default one.
        return super().start("--web", "127.0.0.1:%d" % self.web_port, *args, **kw)

    def env(self, **extra):
        env = super().env(DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", RYX_INSECURE_KEYS="1",
                          RYX_ALLOW_INSECURE_KEY_STORAGE="OK_TO_STORE_KEYS_UNGUARDED", **extra)
        if "XDG_RUNTIME_DIR" not in extra:
            env.pop("XDG_RUNTIME_DIR", None)
        return env

    def test_node_and_clients_meet_in_the_fallback_folder(self):
        node = self.start(stdin=subprocess.DEVNULL)
        node.ready()
        self.assertEqual(mode(self.folder), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.lstat(os.path.join(self.folder, "control.sock")).st_mode))
        self.assertFalse(any("control socket off" in l for l in node.errors), node.transcript())
        # Another process, another HOME, no runtime folder either.
        elsewhere = self.env(HOME=os.path.join(self.dir, "other-home"))
        for args, words in ((["status"], "Сервер запущен"), (["pair"], "Код подключения"),
                            (["web"], "Ссылка для входа")):
            with self.subTest(args=args):
                rc, out, err = self.client(*args, env=elsewhere)
                self.assertEqual(rc, 0, err)
                self.assertIn(words, out)
        r = subprocess.run([NODE, "web-password"], input=b"correct horse battery\n", env=elsewhere,
                           capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("Пароль веб-страницы сохранён", r.stdout.decode())
        # A shell that has a runtime folder still finds the node started without one.
        with_runtime = dict(elsewhere, XDG_RUNTIME_DIR=os.path.join(self.dir, "run"))
        os.makedirs(with_runtime["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.assertEqual(self.client("status", env=with_runtime)[0], 0)

    def test_a_folder_others_control_is_refused_and_phones_are_still_served(self):
        nobody = int(subprocess.check_output(["id", "-u", "nobody"]))
        cases = [("another owner", nobody, 0o700, "принадлежит другому пользователю"),
                 ("open to all", os.geteuid(), 0o777, "открыта другим пользователям (права 0777")]
        for name, owner, folder_mode, words in cases:
            with self.subTest(name):
                shutil.rmtree(self.folder, True)
                os.mkdir(self.folder)
                os.chmod(self.folder, folder_mode)
                os.chown(self.folder, owner, -1)
                node = self.start(stdin=subprocess.PIPE)
                self.addCleanup(node.kill)
                node.ready()
                node.expect("^Управляющий сокет не работает: ")
                banner = "\n".join(node.output)
                self.assertIn(words, banner)
                self.assertIn("вход: команда web здесь", banner)
                self.assertFalse(os.path.exists(os.path.join(self.folder, "control.sock")))
                # Phones are served.
                self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port,
                                              timeout=TIMEOUT).status_code, 200)
                # The client will not talk to a socket there, and says why.
                rc, out, err = self.client("status")
                self.assertEqual(rc, 3, err)
                self.assertIn(self.folder + "/control.sock (", err)
                self.assertIn(words, err)
                node.stop()
                self.assertEqual(node.wait(), 0, node.transcript())
                os.chown(self.folder, os.geteuid(), -1)  # so that the cleanup may remove it

    def test_no_node_words_name_every_place_tried(self):
        rc, out, err = self.client("status", env=self.env(XDG_RUNTIME_DIR=os.path.join(self.dir, "run")))
        self.assertEqual(rc, 3, err)
        for place in (os.path.join(self.dir, "run", "vex-storage", "control.sock"),
                      os.path.join(self.folder, "control.sock"), "/run/vex-storage/control.sock"):
            self.assertIn(place, err)


class ClientOptionsTest(unittest.TestCase):
    def setUp(self):
        if not NODE:
            self.skipTest("VEX_STORAGE_NODE is not set")
        self.dir = tempfile.mkdtemp(prefix="vex-client-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_client(self, *args):
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir)
        return subprocess.run([NODE] + list(args), env=env, capture_output=True, timeout=TIMEOUT,
                              stdin=subprocess.DEVNULL)

    def test_bad_command_lines_exit_2(self):
        cases = [
            (["frobnicate"], "frobnicate"),
            (["approve"], "approve ID"),
            (["revoke", "x", "all"], "revoke ID [wipe]"),
            (["open-pairing", "maybe"], "open-pairing on|off"),
            (["--port", "8000", "status"], "--control-socket"),
            (["--json"], "--json"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                r = self.run_client(*args)
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertIn(fragment, r.stderr.decode())
                self.assertEqual(r.stdout, b"")

    def test_no_node_exits_3_with_how_to_start_one(self):
        # Nothing at the path, and a socket file that nobody holds.
        stale = os.path.join(self.dir, "stale.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(stale)
        s.close()
        for path in (os.path.join(self.dir, "none.sock"), stale):
            with self.subTest(path=path):
                r = self.run_client("--control-socket", path, "status")
                self.assertEqual(r.returncode, 3)
                err = r.stderr.decode()
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn("не запущен", err)
                self.assertIn("systemctl", err)

    def test_an_answer_of_another_shape_is_refused_in_words(self):
        # A node of another version: its status lacks the port, its peers are not objects.
        path = os.path.join(self.dir, "other.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen()
        self.addCleanup(listener.close)
        results = {"status": {"server_running": True, "mdns_active": False},
                   "peers": {"peers": ["Pixel"]}}

        def answer_one():
            conn, _ = listener.accept()
            with conn, conn.makefile("rwb") as f:
                request = json.loads(f.readline())
                f.write(json.dumps({"id": request["id"], "ok": True,
                                    "result": results[request["cmd"]]}).encode() + b"\n")
                f.flush()

        for command, words in (("status", "status: нет поля port"), ("peers", "peers.peers")):
            with self.subTest(command=command):
                server = threading.Thread(target=answer_one)
                server.start()
                r = self.run_client("--control-socket", path, command)
                server.join(TIMEOUT)
                err = r.stderr.decode()
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertIn(words, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertNotIn("boost", err)


if __name__ == "__main__":
    unittest.main()
