#!/usr/bin/python3
"""vex-storage in front of a node that already runs: a headless
vex-storage-node is started first, as a service manager starts it, with a
phone already paired; then the desktop program, under Xvfb and driven through
AT-SPI, finds it on its control socket and shows and manages it. Quitting the
window leaves the node running; a node that stops is shown as stopped, and
the window attaches again by itself when the node comes back.

Same needs as test_desktop.py, plus the node program; without them the test
reports itself skipped (exit 77).

    VEX_STORAGE_GUI=build/src/gui/vex-storage VEX_STORAGE_NODE=build/vex-storage-node \\
    WITH_KEYRING=tests/tools/with-keyring test_attach.py
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time

from test_desktop import (APP, TIMEOUT, DesktopCase, Screen, click, health, press_keys, read_qr, run_isolated,
                          missing_prerequisites, internals_shown, save_window_shot, tray_icon_centre, wait_until)

NODE = os.environ.get("VEX_STORAGE_NODE", "")
PORT = 7345
QUIT_LEAVING_NODE = "Закрыть окно (узел продолжит работу)"


class Phone:
    """A phone that has not paired yet: its key, its id and the name it shows."""

    def __init__(self, node_id, name):
        import nacl.signing
        self.node_id, self.name = node_id, name
        self.key = nacl.signing.SigningKey.generate()
        self.pubkey = "ed25519:" + base64.b64encode(self.key.verify_key.encode()).decode()

    def pair(self, code, qr_secret=None):
        import requests
        body = {"code": code, "peer_pubkey": self.pubkey, "node_id": self.node_id, "name": self.name}
        if qr_secret is not None:
            body["qr_secret"] = qr_secret
        r = requests.post("http://127.0.0.1:%d/ryx/pair" % PORT, data=json.dumps(body),
                          headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
        return r.status_code, r.json()


class MenuEvents:
    """A popup menu as a screen reader hears it. Qt leaves popups out of the
    application's accessibility tree; they are announced by events only."""
    EVENTS = ("object:state-changed:showing", "object:state-changed:focused")

    def __init__(self):
        import pyatspi
        from gi.repository import GLib
        self.pyatspi, self.context = pyatspi, GLib.MainContext.default()
        self.items, self.focused = [], None
        pyatspi.Registry.registerEventListener(self._heard, *self.EVENTS)

    def _heard(self, event):
        try:
            role = event.source.getRole()
            if event.type.endswith("showing") and event.detail1 and role == self.pyatspi.ROLE_POPUP_MENU:
                self.items = [event.source.getChildAtIndex(i).name for i in range(event.source.childCount)]
            elif event.type.endswith("focused") and event.detail1 and role == self.pyatspi.ROLE_MENU_ITEM:
                self.focused = event.source.name
        except Exception:
            pass  # the menu closed while we asked

    def _pump(self):
        while self.context.iteration(False):
            pass
        return True

    def wait(self, predicate, what, timeout=5):
        return wait_until(lambda: self._pump() and predicate(), what, timeout)

    def close(self):
        self.pyatspi.Registry.deregisterEventListener(self._heard, *self.EVENTS)


class AttachTest(DesktopCase):
    def setUp(self):
        super().setUp()
        self.socket_path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "vex-storage", "control.sock")
        self.node = None
        self.node_log = open(os.path.join(self.dir, "node.log"), "w+")
        self.addCleanup(self.node_log.close)

    def start_node(self):
        """The headless node, as the user unit starts it: standard input at its end, the
        person's folders, the keychain of this session. Returns once it answers on both
        its port and its control socket."""
        self.node = subprocess.Popen([NODE, "--root", self.root, "--port", str(PORT), "--local-only"],
                                     env=self.user_env(), stdin=subprocess.DEVNULL, stdout=self.node_log,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(self._stop, self.node)
        wait_until(lambda: self.node.poll() is not None or (health(PORT) == 200 and self.control("status")),
                   "the node to answer")
        self.assertIsNone(self.node.poll(), "the node ended:\n" + self.node_output())

    def control(self, *args):
        """A client command to the running node, its result object; None when it fails."""
        r = subprocess.run([NODE, "--json"] + list(args), env=self.user_env(), capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        return json.loads(r.stdout) if r.returncode == 0 else None

    def paired_ids(self):
        return sorted(p["user_id"] for p in self.control("peers")["peers"])

    def node_output(self):
        self.node_log.seek(0)
        return self.node_log.read()

    def report_failure(self, screen):
        super().report_failure(screen)
        sys.stderr.write("---- vex-storage-node output ----\n" + self.node_output())

    def show_pairing_dialog(self, screen, shot):
        """Opens the pairing dialog from the home screen; the payload its QR code carries."""
        wait_until(lambda: screen._enabled_button("Новый код") or screen._enabled_button("Подключить телефон"),
                   "the pairing button")
        screen.press("Новый код" if screen.find("Новый код") else "Подключить телефон")
        screen.wait("qr code")
        time.sleep(0.5)  # the code's first frame
        subprocess.run(["import", "-window", "root", shot], check=True)
        text = read_qr(shot)
        self.assertIsNotNone(text, "no QR code in the screenshot")
        return json.loads(text)

    def tray_menu(self):
        """Opens the tray icon's menu; the entries it shows, and the listener that heard them."""
        icon = wait_until(tray_icon_centre, "the tray icon in the tray host", timeout=10)
        menu = MenuEvents()
        self.addCleanup(menu.close)
        click(icon[0], icon[1], 3)
        menu.wait(lambda: menu.items, "the tray menu")
        return menu.items, menu

    def choose_entry(self, menu, downs, text):
        """Walks the open menu down to an entry with the keys, checks what it says, and takes it."""
        press_keys(*["Down"] * downs)
        menu.wait(lambda: menu.focused == text, "%r under the keyboard (it is %r)" % (text, menu.focused))
        press_keys("Return")

    def node_with_a_phone(self):
        """A node set up on its first run from the command line, and a phone paired with
        the code its client printed, before any window opened. Returns that code."""
        os.makedirs(self.root, exist_ok=True)
        self.start_node()
        code = self.control("pair")
        first = Phone("first-phone", "Pixel Первый")
        self.storage_pubkey = self.control("status")["storage_pubkey"]
        self.assertEqual(first.pair(code["code"], json.loads(code["payload"])["qr_secret"]),
                         (200, {"storage_pubkey": self.storage_pubkey}))
        return code["code"]

    def test_attaching_shows_no_pairing_code_unasked(self):
        # The pairing dialog opens by itself once, right after the window's own setup
        # wizard. A node set up elsewhere had no such wizard: a window attaching to it
        # must not put a fresh one-time code on the screen unasked.
        used_code = self.node_with_a_phone()
        self.start_app()
        screen = Screen()
        try:
            wait_until(screen.app, "vex-storage on the accessibility bus")
            screen.wait("Хранилище готово")
            time.sleep(2)  # the dialog would open right after the first frame
            self.assertTrue(screen.find("qr code") is None, "the pairing dialog opened by itself")
            self.assertEqual(self.control("view")["snapshot"]["active_pair_code"]["code"], used_code,
                             "the window issued a pairing code nobody asked for")
        except Exception:
            self.report_failure(screen)
            raise

    def test_window_shows_and_manages_the_running_node_and_outlives_it(self):
        self.node_with_a_phone()
        storage_pubkey = self.storage_pubkey
        app, _ = self.start_app()
        screen = Screen()
        shot = os.path.join(self.dir, "screen.png")
        try:
            # The node is set up already: no wizard, its home screen and its phone.
            wait_until(screen.app, "vex-storage on the accessibility bus")
            screen.wait("Хранилище готово")
            self.assertIsNone(screen.find("Шаг 1 из 4"))
            self.assertIn("attached to the node at " + self.socket_path, self.app_log())
            time.sleep(1)
            if screen.find("qr code"):  # opened unasked: test_attaching_shows_no_pairing_code_unasked
                screen.press("Закрыть")
                wait_until(lambda: screen.find("qr code") is None, "the dialog to close", timeout=10)
            save_window_shot("attached-home")
            screen.press("Сопряжённые пиры")
            screen.wait("Pixel Первый")
            screen.wait("ID: first-phone")
            screen.press("Назад")

            # A code opened from the window is the running node's: a second phone pairs with it.
            payload = self.show_pairing_dialog(screen, shot)
            self.assertEqual((payload["kind"], payload["reach"]["port"]), ("vex_ryx_pair", PORT))
            self.assertEqual(payload["storage_pubkey"], storage_pubkey)
            second = Phone("second-phone", "Galaxy Второй")
            status, body = second.pair(payload["code"], payload["qr_secret"])
            self.assertEqual((status, body), (200, {"storage_pubkey": payload["storage_pubkey"]}))
            wait_until(lambda: screen.find("qr code") is None, "the dialog to close", timeout=10)
            self.assertEqual(self.paired_ids(), ["first-phone", "second-phone"])

            # A phone without the QR secret waits; the window approves it; the phone then pairs.
            payload = self.show_pairing_dialog(screen, shot)
            third = Phone("third-phone", "Moto Третий")
            status, body = third.pair(payload["code"])
            self.assertEqual((status, body["status"]), (202, "pending"), body)
            screen.wait("Подтвердите подключение", timeout=10)
            self.assertIn("ID: third-phone", screen.texts())
            save_window_shot("attached-approval")
            screen.press("Разрешить")
            wait_until(lambda: not self.control("requests")["requests"], "the request to be approved", timeout=10)
            self.assertEqual(third.pair(payload["code"])[0], 200)
            self.assertEqual(self.paired_ids(), ["first-phone", "second-phone", "third-phone"])
            wait_until(lambda: screen.find("qr code") is None, "the dialog to close once paired", timeout=10)
            screen.press("Сопряжённые пиры")
            for name in ("Pixel Первый", "Galaxy Второй", "Moto Третий"):
                screen.wait(name, timeout=10)
            screen.press("Назад")
            self.assertEqual(internals_shown(screen.texts()), [])

            # The tray stops and starts the attached node's server; the node process stays.
            for entry, answer in (("Остановить сервер", None), ("Запустить сервер", 200)):
                _, menu = self.tray_menu()
                self.choose_entry(menu, 2, entry)
                wait_until(lambda: health(PORT) == answer, "the node's server to answer %r" % answer, timeout=15)
                self.assertEqual(self.control("status")["server_running"], answer == 200)
            self.assertIsNone(self.node.poll())

            # The tray's last entry says the node stays; it closes the window only.
            entries, menu = self.tray_menu()
            self.assertEqual(entries, ["Показать окно", "Остановить сервер", "", QUIT_LEAVING_NODE])
            self.choose_entry(menu, 3, QUIT_LEAVING_NODE)
            self.assertEqual(app.wait(timeout=TIMEOUT), 0)
            self.assertEqual(health(PORT), 200)
            self.assertIsNone(self.node.poll())
            self.assertEqual(len(self.control("peers")["peers"]), 3)

            # Started again (this time told where the node is), it attaches at once.
            app, env = self.start_app(args=["--control-socket", self.socket_path])
            wait_until(screen.app, "vex-storage on the accessibility bus")
            screen.wait("Хранилище готово")
            # One window still: a second start hands over to it and exits 0.
            again = subprocess.run([APP], env=env, capture_output=True, timeout=TIMEOUT)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertIsNone(app.poll())

            # The node stops: the window says so and offers to start one here.
            self.node.send_signal(signal.SIGTERM)
            self.assertEqual(self.node.wait(timeout=TIMEOUT), 0, self.node_output())
            screen.wait("Узел остановлен", timeout=10)
            self.assertIsNotNone(screen._enabled_button("Запустить узел здесь"))
            self.assertIsNone(screen.find("Хранилище готово"))
            time.sleep(0.5)
            save_window_shot("node-stopped")
            self.assertIsNone(app.poll(), "the window ended with the node")

            # The node comes back: the window attaches again by itself.
            self.start_node()
            screen.wait("Хранилище готово", timeout=10)
            self.assertIsNone(screen.find("Узел остановлен"))
            screen.press("Сопряжённые пиры")
            screen.wait("Moto Третий", timeout=10)
            screen.press("Назад")
            entries, menu = self.tray_menu()
            self.assertEqual(entries[-1], QUIT_LEAVING_NODE)
            press_keys("Escape")

            # SIGTERM to the window (a session logout) leaves the node running too.
            app.send_signal(signal.SIGTERM)
            self.assertEqual(app.wait(timeout=TIMEOUT), 0)
            self.assertEqual(health(PORT), 200)
            self.assertIsNone(self.node.poll())
        except Exception:
            self.report_failure(screen)
            raise


def main():
    missing = missing_prerequisites()
    if not NODE or not os.access(NODE, os.X_OK):
        missing.append("VEX_STORAGE_NODE (the vex-storage-node program)")
    run_isolated(__file__, missing)


if __name__ == "__main__":
    main()
