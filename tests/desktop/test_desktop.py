#!/usr/bin/python3
"""vex-storage end to end, as a user and a phone meet it: the real program
under Xvfb, with its own session bus, accessibility bus and keychain, driven
through the accessibility tree (AT-SPI) like a screen reader would. The QR
code is read back from a screenshot and an independent phone (PyNaCl) pairs
with it over loopback.

The whole run happens in a private network namespace, so that the wizard's
fixed port 7345 is free and nothing leaves the machine. Needs root (for the
namespace), Xvfb, at-spi2-core, python3-pyatspi, imagemagick, zbar-tools,
libfaketime (a pairing request expires without two minutes of waiting) and
the keychain helper; without them the test reports itself skipped (exit 77).

    VEX_STORAGE_GUI=build/src/gui/vex-storage WITH_KEYRING=tests/tools/with-keyring test_desktop.py
"""
import ctypes
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import socket
import tempfile
import threading
import time
import unittest

SKIP = 77
APP = os.environ.get("VEX_STORAGE_GUI", "")
WITH_KEYRING = os.environ.get("WITH_KEYRING", "")
TIMEOUT = 30


def english_environment(env):
    """Whether the program reads English in env: the first of LANGUAGE (its
    first entry), LC_ALL, LC_MESSAGES and LANG that is set names en or en_*."""
    for variable in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
        name = env.get(variable, "").split(":")[0]
        if name:
            return name == "en" or name.startswith(("en_", "en.", "en@"))
    return False


# The run reads the window in the language of its own environment
# (ctest runs it once under LANG=en_US.UTF-8 too).
ENGLISH = english_environment(os.environ)
EN = {
    "Шаг 1 из 4": "Step 1 of 4", "Шаг 2 из 4": "Step 2 of 4", "Шаг 3 из 4": "Step 3 of 4",
    "Шаг 4 из 4": "Step 4 of 4", "Только локальная сеть": "Local network only", "Хранилище готово": "Storage ready",
    "Новый код": "New code", "Подтвердите подключение": "Confirm the pairing", "Разрешить": "Allow",
    "Отклонить": "Deny", "Закрыть": "Close", "Журнал операций": "Activity log",
    "Объект сохранён · успешно": "Object stored · succeeded", "Объект прочитан · успешно": "Object read · succeeded",
    "Назад": "Back", "Содержимое хранилища": "Storage contents", "Сегодня": "Today", "Настройки": "Settings",
    "Расширенные настройки": "Advanced settings", "Порт HTTP": "HTTP port", "Применить": "Apply",
    "Порт обновлён: 7347": "Port updated: 7347", "Сопряжённые пиры": "Paired devices",
    "Отключить устройство": "Unpair the device", "Отключить устройство?": "Unpair the device?",
    "Удалить зашифрованные объекты устройства": "Delete the device's encrypted objects", "Отозвать": "Revoke",
    "Нет подключённых устройств": "No paired devices",
}


def t(text):
    """A text of the window as this run's language shows it."""
    return EN[text] if ENGLISH else text


def shows_failure(messages, russian, english):
    """Whether the snack bars' messages hold this failure, in this run's
    language (the cause comes from the node's own catalog)."""
    return (english if ENGLISH else russian) in messages


def missing_prerequisites():
    needs = {"Xvfb": "xvfb", "import": "imagemagick", "zbarimg": "zbar-tools", "unshare": "util-linux",
             "ip": "iproute2", "xwininfo": "x11-utils", "trayer": "trayer"}
    missing = [pkg for tool, pkg in needs.items() if not shutil.which(tool)]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi2-core")
    if not os.path.exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"):
        missing.append("libfaketime")
    try:
        import pyatspi  # noqa: F401
        import nacl.signing  # noqa: F401
        import requests  # noqa: F401
    except ImportError as e:
        missing.append(str(e))
    if not APP or not os.access(APP, os.X_OK):
        missing.append("VEX_STORAGE_GUI (the vex-storage program)")
    if not WITH_KEYRING or not os.access(WITH_KEYRING, os.X_OK):
        missing.append("WITH_KEYRING (the keychain helper)")
    if os.geteuid() != 0:
        missing.append("root, for a private network namespace")
    return missing


# ---------------------------------------------------------------- X11 helpers

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def window_id(title):
    """The program's top-level window with this title (the tray icon's window carries the same name)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        # Children of the root are indented by five spaces; "0x400006 "VEX Storage": ("vex-storage" ...)  820x760+..."
        if line.startswith("     0x") and ('"%s": ("vex-storage"' % title) in line:
            return int(line.split()[0], 16)
    return None


def window_mapped(title):
    win = window_id(title)
    if win is None:
        return False
    out = subprocess.run(["xwininfo", "-id", hex(win)], capture_output=True, text=True).stdout
    return "IsViewable" in out


def tray_icon_centre(app_name="vex-storage"):
    """Where the tray host shows our icon: the app's window embedded in trayer's panel."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    in_panel = False
    for line in tree.splitlines():
        if '"panel": ("panel" "trayer")' in line:
            in_panel = True
            continue
        if in_panel and ('("%s" ' % app_name in line or ' "%s")' % app_name in line):
            geometry = line.split(")")[-1].split()  # "22x30+0+0  +1257+993"
            w, h = (int(v) for v in geometry[0].split("+")[0].split("x"))
            x, y = (int(v) for v in geometry[1].lstrip("+").split("+"))
            return x + w // 2, y + h // 2
    return None


def click(x, y, button):
    """A real pointer click through the XTEST extension."""
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = xlib.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    xlib.XFlush(dpy)
    time.sleep(0.1)
    xtst.XTestFakeButtonEvent(dpy, button, 1, 0)
    xtst.XTestFakeButtonEvent(dpy, button, 0, 0)
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)


def press_keys(*names):
    """Real key presses through XTEST, by keysym name ("Down", "Return")."""
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = xlib.XOpenDisplay(None)
    for name in names:
        code = xlib.XKeysymToKeycode(dpy, xlib.XStringToKeysym(name.encode()))
        xtst.XTestFakeKeyEvent(dpy, code, 1, 0)
        xtst.XTestFakeKeyEvent(dpy, code, 0, 0)
        xlib.XFlush(dpy)
        time.sleep(0.15)
    xlib.XCloseDisplay(dpy)


def move_pointer(x, y):
    """The pointer over a point of the screen (where keys go without a window manager)."""
    xlib = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    dpy = xlib.XOpenDisplay(None)
    xtst.XTestFakeMotionEvent(dpy, -1, x, y, 0)
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)


def press_close_button(title):
    """What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    win = window_id(title)
    assert dpy and win, "no display or no window %r" % title
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = win
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, win, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def save_window_shot(name):
    """With VEX_E2E_SHOTS=DIR, keeps a picture of the program's window for a person to look at."""
    folder = os.environ.get("VEX_E2E_SHOTS")
    win = window_id("VEX Storage")
    if folder and win:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["import", "-window", hex(win), os.path.join(folder, name + ".png")], check=False)


def wait_until(predicate, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


# ------------------------------------------------------------- AT-SPI helpers

class Screen:
    """The program as a screen reader sees it."""

    def __init__(self, name="vex-storage"):
        import pyatspi
        self.pyatspi = pyatspi
        self.name = name

    def app(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == self.name:
                return a
        return None

    def find(self, name, role=None):
        """The first showing object with this accessible name (and role), or None."""
        app = self.app()
        if app is None:
            return None
        pyatspi = self.pyatspi

        def match(o):
            try:
                if o.name != name:
                    return False
                if role is not None and o.getRole() != role:
                    return False
                return o.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:
                return False
        return pyatspi.findDescendant(app, match)

    def wait(self, name, role=None, timeout=TIMEOUT):
        return wait_until(lambda: self.find(name, role), "%r on screen" % name, timeout)

    def press(self, name, timeout=TIMEOUT):
        button = wait_until(lambda: self._enabled_button(name), "an enabled %r" % name, timeout)
        action = button.queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("Press", "press", "click", "Toggle", "toggle"):
                action.doAction(i)
                return
        action.doAction(0)

    def _enabled_button(self, name):
        o = self.find(name, self.pyatspi.ROLE_PUSH_BUTTON) or self.find(name, self.pyatspi.ROLE_TOGGLE_BUTTON) \
            or self.find(name, self.pyatspi.ROLE_CHECK_BOX)
        if o is not None and o.getState().contains(self.pyatspi.STATE_ENABLED):
            return o
        return None

    def snack(self):
        """The messages of the showing snack bars, found breadth first: a snack bar
        lasts seconds, and a walk of the whole tree can take that long."""
        app = self.app()
        if app is None:
            return []
        pyatspi = self.pyatspi

        def match(o):
            try:
                return o.name == "snack bar" and o.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:
                return False
        o = pyatspi.findDescendant(app, match, True)
        try:
            return [o.description] if o is not None else []
        except Exception:
            return []

    def focused(self, name):
        """Whether the object with this name has the keyboard focus."""
        o = self.find(name)
        return o is not None and o.getState().contains(self.pyatspi.STATE_FOCUSED)

    def texts(self):
        """Every showing label's text, and the message of a showing snack bar."""
        app = self.app()
        out = []
        if app is None:
            return out
        pyatspi = self.pyatspi

        def shown(o):
            try:
                if o.getRole() == pyatspi.ROLE_LABEL:
                    return o.getState().contains(pyatspi.STATE_SHOWING)
                return o.name == "snack bar" and o.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:
                return False
        for o in pyatspi.findAllDescendants(app, shown):
            try:
                out.append(o.description if o.name == "snack bar" else o.name)
            except Exception:
                pass
        return out


def read_qr(path):
    """The text of the one QR code in a screenshot."""
    for scale in (None, "300%"):
        src = path
        if scale:
            src = path + ".big.png"
            subprocess.run(["convert", path, "-filter", "point", "-resize", scale, src], check=True)
        r = subprocess.run(["zbarimg", "--raw", "-q", src], capture_output=True)
        if r.returncode == 0 and r.stdout.strip():
            return r.stdout.decode().strip()
    return None


def wait_for_login_keyring(timeout=TIMEOUT):
    """The keychain helper returns before GNOME Keyring has unlocked its login
    collection; until then every keychain write fails."""
    query = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
             "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
             "string:org.freedesktop.Secret.Collection", "string:Locked"]
    wait_until(lambda: subprocess.run(query, capture_output=True, timeout=TIMEOUT).stdout.rstrip()
               .endswith(b"boolean false"), "the keychain's login collection", timeout)


# ---------------------------------------------------------------- the phone

def health(port):
    import requests
    try:
        return requests.get("http://127.0.0.1:%d/ryx/health" % port, timeout=5).status_code
    except requests.ConnectionError:
        return None


class Phone:
    """A paired phone: every request signed with its Ed25519 key."""

    def __init__(self, key, node_id, port):
        import base64
        self.key, self.node_id, self.port = key, node_id, port
        self.pubkey = "ed25519:" + base64.b64encode(key.verify_key.encode()).decode()

    def signed(self, method, path, body=b""):
        import base64
        import hashlib
        import requests
        ts = str(int(time.time()))
        message = "\n".join([method, path, ts, hashlib.sha256(body).hexdigest()]).encode()
        headers = {"X-RYX-Node-Id": self.node_id, "X-RYX-Pubkey": self.pubkey, "X-RYX-Timestamp": ts,
                   "X-RYX-Signature": base64.b64encode(self.key.sign(message).signature).decode()}
        return requests.request(method, "http://127.0.0.1:%d%s" % (self.port, path), data=body, headers=headers,
                                timeout=TIMEOUT)

    def put(self, data):
        import hashlib
        digest = hashlib.sha256(data).hexdigest()
        r = self.signed("PUT", "/ryx/blob/%s/%s" % (self.node_id, digest), data)
        assert r.status_code == 200, (r.status_code, r.text)
        return digest

    def get(self, digest):
        return self.signed("GET", "/ryx/blob/%s/%s" % (self.node_id, digest))


def blob_files(root, digests):
    """The files under the storage folder named after one of these digests."""
    return [name for _, _, names in os.walk(root) for name in names if name in digests]


# What a person must never read: a source file, a library's name, an exception class.
INTERNALS = (".hpp", ".cpp", "boost", "Error:", "std::", "what()")


def internals_shown(texts):
    # The English window's own "Error: " before a failure is no kind name.
    def own_part(t):
        return t[len("Error: "):] if ENGLISH and t.startswith("Error: ") else t
    return [t for t in texts if any(mark in own_part(t) for mark in INTERNALS)]


def asan_runtime():
    """The AddressSanitizer runtime the program links, or None."""
    out = subprocess.run(["ldd", APP], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None


class FakeClock:
    """The program's wall clock, moved by libfaketime (its monotonic clock stays real)."""
    LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

    def __init__(self, folder):
        self.path = os.path.join(folder, "faketime.rc")
        # AddressSanitizer's runtime must come first in the preload list, and
        # behind it the fake clock hangs the program: a sanitized program
        # keeps the real clock, and what needs the fake one is left to the plain run.
        self.available = asan_runtime() is None
        self.set(0)

    def env(self):
        if not self.available:
            return {}
        return {"LD_PRELOAD": self.LIBRARY, "FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_CACHE_DURATION": "1",
                "DONT_FAKE_MONOTONIC": "1"}

    def set(self, offset_seconds):
        with open(self.path, "w") as f:
            f.write("%+ds\n" % offset_seconds)
        time.sleep(1.5)  # the library reads the file at most once a second


# ---------------------------------------------------------------------- test

class DesktopCase(unittest.TestCase):
    """A display, a tray host and accessibility for the program; its files in a temporary folder."""

    def setUp(self):
        wait_for_login_keyring()
        self.dir = tempfile.mkdtemp(prefix="vex-desktop-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.display = ":%d" % (90 + os.getpid() % 9)
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop, self.xvfb)
        os.environ["DISPLAY"] = self.display
        wait_until(lambda: subprocess.run(["xwininfo", "-root"], capture_output=True).returncode == 0, "Xvfb")
        # A tray host, so that closing the window hides it into the tray.
        self.trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                        "--height", "32", "--SetDockType", "true"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self._stop, self.trayer)
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        os.environ["NO_AT_BRIDGE"] = "0"
        self.root = os.path.join(self.dir, "data", "vex-storage", "storage-app", "data")

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def user_env(self):
        """The environment of the person's programs: their folders under the test's one."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("RYX_") and k != "VEX_STORAGE_TEST"}
        env.update(HOME=os.path.join(self.dir, "home"), XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"), TMPDIR=self.dir, LC_ALL="C.UTF-8",
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        if ENGLISH:
            # The texts' language from the run's own variables, which LC_ALL
            # would hide; characters stay UTF-8 without an en_US locale installed.
            del env["LC_ALL"]
            env["LC_CTYPE"] = "C.UTF-8"
        return env

    def start_app(self, extra_env=None, args=()):
        env = self.user_env()
        env.update(QT_QPA_PLATFORM="xcb")
        env.update(extra_env or {})
        self.log = open(os.path.join(self.dir, "app.log"), "w+")
        proc = subprocess.Popen([APP] + list(args), env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop, proc)
        return proc, env

    def app_log(self):
        self.log.seek(0)
        return self.log.read()

    def report_failure(self, screen):
        """What a person needs to see why a step failed: the screen, its texts, the program's output."""
        save_window_shot("failure")
        sys.stderr.write("---- what the screen shows ----\n" + "\n".join(screen.texts()) + "\n")
        sys.stderr.write("---- vex-storage output ----\n" + self.app_log())
        sys.stderr.write("---- windows ----\n" + subprocess.run(["xwininfo", "-root", "-tree"],
                                                               capture_output=True, text=True).stdout)


class DesktopTest(DesktopCase):
    def test_first_run_wizard_qr_pairing_close_and_quit(self):
        import nacl.signing
        import requests
        import base64
        clock = FakeClock(self.dir)
        app, env = self.start_app(clock.env())
        screen = Screen()
        try:
            wait_until(screen.app, "vex-storage on the accessibility bus")
            # The four wizard pages, with the keyboard alone.
            screen.wait(t("Шаг 1 из 4"))
            save_window_shot("wizard-1")
            move_pointer(640, 512)
            press_keys("Return")
            screen.wait(t("Шаг 2 из 4"))
            wait_until(lambda: self.root in screen.texts(), "the proposed folder")
            save_window_shot("wizard-2")
            press_keys("Return")
            screen.wait(t("Шаг 3 из 4"))
            self.assertIsNotNone(screen.find(t("Только локальная сеть")))
            # Tab reaches the selected card; the arrow key moves the choice, and back.
            for _ in range(4):
                press_keys("Tab")
                if screen.focused(t("Только локальная сеть")):
                    break
            wait_until(lambda: screen.focused(t("Только локальная сеть")), "the focus on the first card")
            press_keys("Down")
            wait_until(lambda: screen.focused("LAN + Relay"), "the focus on the second card")
            save_window_shot("wizard-3-keyboard")
            press_keys("Up")
            wait_until(lambda: screen.focused(t("Только локальная сеть")), "the focus back on the first card")
            press_keys("Return")
            screen.wait(t("Шаг 4 из 4"))
            save_window_shot("wizard-4")
            press_keys("Return")

            # The pairing dialog opens by itself with the QR code.
            screen.wait("qr code", timeout=60)
            time.sleep(0.5)
            shot = os.path.join(self.dir, "screen.png")
            subprocess.run(["import", "-window", "root", shot], check=True, env=env | {"DISPLAY": self.display})
            save_window_shot("pairing-dialog")
            text = read_qr(shot)
            self.assertIsNotNone(text, "no QR code in the screenshot")
            payload = json.loads(text)
            self.assertEqual(list(payload)[:5], ["v", "kind", "intent", "code", "qr_secret"])
            self.assertEqual((payload["v"], payload["kind"], payload["reach"]["port"]), (2, "vex_ryx_pair", 7345))

            # An independent phone pairs with what it scanned.
            key = nacl.signing.SigningKey.generate()
            body = {"code": payload["code"], "qr_secret": payload["qr_secret"], "node_id": "e2e-phone",
                    "name": "E2E Phone", "peer_pubkey": "ed25519:" + base64.b64encode(key.verify_key.encode()).decode()}
            r = requests.post("http://127.0.0.1:7345/ryx/pair", data=json.dumps(body),
                              headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
            self.assertEqual((r.status_code, r.json()), (200, {"storage_pubkey": payload["storage_pubkey"]}))

            # The dialog closes by itself and the home screen says the storage is ready.
            wait_until(lambda: screen.find("qr code") is None, "the dialog to close", timeout=10)
            screen.wait(t("Хранилище готово"), timeout=10)
            time.sleep(0.5)
            save_window_shot("home")
            with open(os.path.join(self.dir, "config", "vex-storage", "settings.json")) as f:
                self.assertTrue(json.load(f)["local_network_only"], "the keyboard's choice was not kept")

            # A second phone asks without the QR secret; the request expires while the
            # dialog still shows it: approving it says so, and the QR comes back.
            screen.press(t("Новый код"))  # the code just used is still the shown one until it expires
            screen.wait("qr code")
            time.sleep(0.5)
            subprocess.run(["import", "-window", "root", shot], check=True, env=env | {"DISPLAY": self.display})
            second = json.loads(read_qr(shot))
            late = nacl.signing.SigningKey.generate()
            r = requests.post("http://127.0.0.1:7345/ryx/pair", timeout=TIMEOUT, data=json.dumps({
                "code": second["code"], "node_id": "late-phone", "name": "Late Phone",
                "peer_pubkey": "ed25519:" + base64.b64encode(late.verify_key.encode()).decode()}))
            self.assertEqual(r.status_code, 202, r.text)
            screen.wait(t("Подтвердите подключение"), timeout=10)
            if clock.available:
                clock.set(+200)  # past the request's two minutes, within the code's five
                failure = "Ошибка: запрос уже не действует: попросите телефон подключиться ещё раз"
                failure_en = "Error: the request is no longer valid: ask the phone to pair again"
                # A press can land on the button of a dialog page being rebuilt and be lost;
                # while the button is still there, nothing happened, and it is pressed again.
                for attempt in range(3):
                    screen.press(t("Разрешить"))
                    try:
                        wait_until(lambda: shows_failure(screen.snack(), failure, failure_en),
                                   "the refused approval on the screen",
                                   timeout=6)
                        break
                    except AssertionError:
                        if attempt == 2 or screen.find(t("Разрешить")) is None:
                            raise
                save_window_shot("approval-expired")
                clock.set(0)
            else:
                sys.stderr.write("no fake clock under AddressSanitizer: the request is denied, not left to expire\n")
                screen.press(t("Отклонить"))
            screen.wait("qr code", timeout=10)
            self.assertEqual(internals_shown(screen.texts()), [])
            screen.press(t("Закрыть"))
            wait_until(lambda: screen.find("qr code") is None, "the dialog to close", timeout=10)

            # Close: the window hides into the tray; the server still answers.
            self.assertTrue(window_mapped("VEX Storage"))
            press_close_button("VEX Storage")
            wait_until(lambda: not window_mapped("VEX Storage"), "the window to hide", timeout=10)
            self.assertIsNone(app.poll(), "closing the window ended the program")
            r = requests.get("http://127.0.0.1:7345/ryx/health", timeout=TIMEOUT)
            self.assertEqual(r.status_code, 200)

            # The node in this window serves the control socket like any node:
            # the terminal client reaches it.
            status = subprocess.run([os.environ["VEX_STORAGE_NODE"], "status"], env=env, capture_output=True,
                                    text=True, timeout=TIMEOUT)
            self.assertEqual(status.returncode, 0, status.stdout + status.stderr)
            self.assertTrue(status.stdout.startswith("Server running\n" if ENGLISH else "Сервер запущен\n"),
                            status.stdout)

            # The tray icon: its menu stops and starts the server; a primary click brings the window back.
            icon = wait_until(tray_icon_centre, "the tray icon in the tray host", timeout=10)

            for expected in (None, 200):  # "Остановить сервер", then "Запустить сервер"
                click(icon[0], icon[1], 3)
                time.sleep(1)
                press_keys("Down", "Down", "Return")
                wait_until(lambda: health(7345) == expected, "the server to answer %r" % expected, timeout=15)
            click(icon[0], icon[1], 1)
            wait_until(lambda: window_mapped("VEX Storage"), "the window to come back from the tray")
            press_close_button("VEX Storage")
            wait_until(lambda: not window_mapped("VEX Storage"), "the window to hide again", timeout=10)

            # A second start brings the running window back and exits 0.
            second = subprocess.run([APP], env=env, capture_output=True, timeout=TIMEOUT)
            self.assertEqual(second.returncode, 0, second.stderr)
            wait_until(lambda: window_mapped("VEX Storage"), "the window to come back")

            # The phone stores two blobs and reads one back; the screens show what happened.
            phone = Phone(key, "e2e-phone", 7345)
            digests = [phone.put(data) for data in (b"first ciphertext", b"second ciphertext")]
            self.assertEqual(phone.get(digests[0]).content, b"first ciphertext")
            self.assertEqual(len(blob_files(self.root, digests)), 2)

            screen.press(t("Журнал операций"))
            wait_until(lambda: {t("Объект сохранён · успешно"), t("Объект прочитан · успешно")} <= set(screen.texts()),
                       "the stored and read objects in the activity list")
            save_window_shot("activity")
            screen.press(t("Назад"))

            screen.press(t("Содержимое хранилища"))
            screen.wait(t("Сегодня"))
            save_window_shot("storage-browser")
            screen.press(t("Назад"))

            # Settings: a port another program holds is refused in words; the old one keeps serving.
            screen.press(t("Настройки"))
            screen.press(t("Расширенные настройки"))
            field = screen.wait(t("Порт HTTP"), screen.pyatspi.ROLE_TEXT)
            with socket.socket() as holder:
                holder.bind(("0.0.0.0", 7347))
                holder.listen()
                field.queryEditableText().setTextContents("7347")
                screen.press(t("Применить"))
                refused = "Ошибка: порт 7347 занят другой программой"
                refused_en = "Error: port 7347 is taken by another program"
                wait_until(lambda: shows_failure(screen.snack(), refused, refused_en), "the refusal on the screen",
                           timeout=15)
                save_window_shot("settings-port-taken")
                texts = screen.texts()
                self.assertEqual(internals_shown(texts), [])
                self.assertNotIn(t("Порт обновлён: 7347"), texts)
                self.assertEqual(health(7345), 200)
            with open(os.path.join(self.dir, "config", "vex-storage", "settings.json")) as f:
                self.assertEqual(json.load(f)["port"], 7345)

            # A free port takes effect at once; the old one is closed. (7346 is
            # the web page of the desktop's own node.)
            field.queryEditableText().setTextContents("7348")
            screen.press(t("Применить"))
            wait_until(lambda: health(7348) == 200, "the server on the new port", timeout=15)
            wait_until(lambda: health(7345) is None, "the old port to close", timeout=15)
            save_window_shot("settings")
            screen.press(t("Назад"))

            # Peers: revoking with the wipe option locks the phone out and deletes its
            # objects, at the first press, while the phone keeps storing.
            phone.port = 7348
            screen.press(t("Сопряжённые пиры"))
            screen.wait("E2E Phone")
            save_window_shot("peers")
            storing = threading.Event()
            storing.set()
            stored = []

            def keep_storing():
                i = 0
                while storing.is_set():
                    data = b"parallel %d" % i
                    digest = hashlib.sha256(data).hexdigest()
                    r = phone.signed("PUT", "/ryx/blob/%s/%s" % (phone.node_id, digest), data)
                    if r.status_code != 200:
                        break
                    stored.append(digest)
                    i += 1
            storer = threading.Thread(target=keep_storing, daemon=True)
            storer.start()
            wait_until(lambda: len(stored) >= 5, "the phone to store in parallel", timeout=15)
            screen.press(t("Отключить устройство"))
            screen.wait(t("Отключить устройство?"), timeout=5)  # the first press opened the dialog
            screen.press(t("Удалить зашифрованные объекты устройства"))
            screen.press(t("Отозвать"))
            storer.join(timeout=30)
            storing.clear()
            self.assertFalse(storer.is_alive())
            wait_until(lambda: phone.get(digests[1]).status_code == 401, "the revoked phone to be refused",
                       timeout=15)
            wait_until(lambda: not blob_files(self.root, digests), "the phone's objects to be wiped", timeout=15)
            screen.wait(t("Нет подключённых устройств"))
            screen.press(t("Назад"))

            # The tray's "Выход": the node shuts down, the program exits 0, only the encrypted database remains.
            click(icon[0], icon[1], 3)
            time.sleep(1)
            press_keys("Down", "Down", "Down", "Return")
            self.assertEqual(app.wait(timeout=TIMEOUT), 0)
            files = os.listdir(self.root)
            self.assertIn("meta.db.enc", files)
            for plain in ("meta.db", "meta.db-wal", "meta.db-shm"):
                self.assertNotIn(plain, files)
        except Exception:
            self.report_failure(screen)
            raise


def run_isolated(script, missing):
    """Runs the tests of script in our own network namespace (port 7345 and
    loopback to ourselves), with a session bus and keychain of their own;
    skipped (exit 77) when something in missing is."""
    if "--inner" in sys.argv:
        sys.argv.remove("--inner")
        unittest.main()
        return
    if missing:
        print("SKIPPED: missing " + ", ".join(missing))
        sys.exit(SKIP)
    argv = ["unshare", "--net", "--", WITH_KEYRING, sys.executable, os.path.abspath(script), "--inner"] + sys.argv[1:]
    sys.exit(subprocess.call(argv))


def main():
    run_isolated(__file__, missing_prerequisites())


if __name__ == "__main__":
    main()
