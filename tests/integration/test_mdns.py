#!/usr/bin/python3
"""DNS-SD on a private LAN made by tests/tools/netns-lan: the node host (10.213.7.1) runs its
own Avahi daemon and the announcers; a phone host (10.213.7.2) browses with
python-zeroconf and calls the node over the LAN, as the companion app does.

Needs root and `ip netns`; otherwise the whole file is skipped: it prints the
reason and exits with SKIP_EXIT (CTest reports it as skipped). Nothing is
announced or browsed on this machine's own interfaces.

  MDNS_HARNESS=build/tests/mdns_harness VEX_STORAGE_NODE=build/vex-storage-node \\
  NETNS_LAN=tests/tools/netns-lan /usr/bin/python3 test_mdns.py -v
"""
import fcntl
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NETNS_LAN = os.environ.get("NETNS_LAN", "")
HARNESS = os.environ.get("MDNS_HARNESS", "")
NODE = os.environ.get("VEX_STORAGE_NODE", "")
SERVICE = "_vex-ryx._tcp.local."
NODE_ADDRESS = "10.213.7.1"
PHONE_ADDRESS = "10.213.7.2"
READY = "Введите help, чтобы увидеть команды."
TIMEOUT = 20
# Interface names are cut to 8 characters by netns-lan: keep the name that short.
LAN = "vxm%05d" % (os.getpid() % 100000)
LOCK_FILE = "/tmp/vex-netns-lan.lock"

KEY_TEXT = "ed25519:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="  # bytes 0..31
FINGERPRINT = "00:01:02:03:04:05:06:07"


# ---------------------------------------------------------------- phone side

def phone_main():
    """Runs inside the phone namespace: browses the service type and prints one
    JSON line per event; answers "resolve <name>" lines from stdin."""
    import requests
    from zeroconf import ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

    out_lock = threading.Lock()

    def say(**event):
        event["time"] = time.time()
        with out_lock:
            print(json.dumps(event), flush=True)

    def txt_entries(raw):
        entries, i = [], 0
        while i < len(raw):
            n = raw[i]
            entries.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
            i += 1 + n
        return entries

    def describe(zc, name):
        info = zc.get_service_info(SERVICE, name, timeout=3000)
        if info is None:
            return None
        addresses = info.parsed_addresses()
        health = None
        ipv4 = [a for a in addresses if ":" not in a]
        if ipv4:
            try:
                r = requests.get("http://%s:%d/ryx/health" % (ipv4[0], info.port), timeout=5)
                health = {"status": r.status_code, "body": r.text}
            except requests.RequestException as e:
                health = {"error": type(e).__name__}
        return {"port": info.port, "addresses": addresses, "txt": txt_entries(info.text or b""), "health": health}

    class Listener(ServiceListener):
        def add_service(self, zc, type_, name):
            say(event="added", name=name, info=describe(zc, name))

        def remove_service(self, zc, type_, name):
            say(event="removed", name=name)

        def update_service(self, zc, type_, name):
            pass

    zc = Zeroconf(interfaces=[PHONE_ADDRESS])
    browser = ServiceBrowser(zc, SERVICE, Listener())
    own = None
    say(event="browsing")
    for line in sys.stdin:
        verb, _, argument = line.strip().partition(" ")
        if verb == "resolve":
            say(event="resolved", name=argument, info=describe(zc, argument))
        elif verb == "register":
            # Another host that holds the name first.
            own = ServiceInfo(SERVICE, "storage-app." + SERVICE, port=int(argument),
                              addresses=[socket.inet_aton(PHONE_ADDRESS)], properties={"fp": "phone"},
                              server="vex-phone.local.")
            zc.register_service(own)
            say(event="registered")
        elif verb == "unregister":
            zc.unregister_service(own)
            say(event="unregistered")
    browser.cancel()
    zc.close()


# ---------------------------------------------------------------- test side

def lan(host, *command):
    return [NETNS_LAN, "exec", host, LAN, "--"] + list(command)


def avahi_state():
    """The Avahi daemon's server state over the system bus (2 = running), or None."""
    r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                        "org.freedesktop.Avahi.Server.GetState"], capture_output=True, timeout=TIMEOUT)
    m = re.search(rb"int32 (\d+)", r.stdout)
    return int(m.group(1)) if m else None


SYSTEM_BUS_SOCKET = "/run/dbus/system_bus_socket"
SYSTEM_BUS_PID = "/run/dbus/pid"
AVAHI_PID = "/run/avahi-daemon/pid"


def clear_dead_system_bus():
    """A system bus that netns-lan started in an earlier run may have been
    killed since, leaving its socket and pid file behind: netns-lan would then
    take the dead socket for a running bus (and dbus-daemon refuses to start
    over the pid file), so Avahi could never register. Remove only the files
    of a bus that is gone: a running bus accepts on its socket."""
    if os.path.exists(SYSTEM_BUS_SOCKET):
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(SYSTEM_BUS_SOCKET)
            return
        except (ConnectionRefusedError, FileNotFoundError):
            pass
        finally:
            probe.close()
    elif pid_file_names_running(SYSTEM_BUS_PID, "dbus-daemon"):
        return  # still starting: its socket is not there yet
    remove_if_present(SYSTEM_BUS_SOCKET, SYSTEM_BUS_PID)


def pid_file_names_running(pid_file, program):
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except (OSError, ValueError):
        return False
    # "pid (comm) state ...": a zombie runs nothing
    return ("(%s)" % program) in stat and stat.rsplit(")", 1)[1].split()[0] != "Z"


def clear_dead_avahi_pid_file():
    """Avahi refuses to start while its pid file names a live process, even
    one that only reuses the number of a daemon killed long ago."""
    if not pid_file_names_running(AVAHI_PID, "avahi-daemon"):
        remove_if_present(AVAHI_PID)


def remove_if_present(*paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def wait_until(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.1)


def start_daemon():
    subprocess.run(lan("node", "avahi-daemon", "-f", "/tmp/%s-avahi.conf" % LAN, "--no-drop-root", "--no-chroot",
                       "-D"), check=True, timeout=TIMEOUT)
    wait_until(lambda: avahi_state() == 2, "the Avahi daemon to run")


def kill_daemon():
    subprocess.run(lan("node", "avahi-daemon", "-k"), check=True, timeout=TIMEOUT)
    wait_until(lambda: avahi_state() is None, "the Avahi daemon to leave the bus")


class Process:
    """A process with its standard output collected line by line."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.output, self.errors = [], []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines, self.output), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, None, self.errors), daemon=True).start()

    @staticmethod
    def _pump(stream, q, store):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            store.append(line)
            if q is not None:
                q.put(line)
        if q is not None:
            q.put(None)

    def transcript(self):
        return "stdout:\n" + "\n".join(self.output) + "\nstderr:\n" + "\n".join(self.errors)

    def next_line(self, timeout=TIMEOUT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            line = None
        if line is None:
            raise AssertionError("no more output\n" + self.transcript())
        return line

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def expect_line(self, wanted):
        while self.next_line() != wanted:
            pass

    def terminate(self, timeout=TIMEOUT):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("did not exit on SIGTERM\n" + self.transcript())

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


class Phone(Process):
    """The browsing phone: every event it prints, kept for the test to wait on."""

    def __init__(self):
        super().__init__(lan("phone", "/usr/bin/python3", os.path.abspath(__file__), "--phone"))
        self.events = []
        self._event_lines = self.lines
        self.lines = queue.Queue()
        self.expect(lambda e: e["event"] == "browsing", "browsing")

    def expect(self, match, what, timeout=TIMEOUT):
        """Returns the first event, seen before or arriving within timeout, that matches."""
        seen = len(self.events)
        for e in self.events[:seen]:
            if match(e) and not e.get("taken"):
                e["taken"] = True
                return e
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self._event_lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None
                if left <= 0:
                    raise AssertionError("the phone did not see %s\nevents: %s\n%s" %
                                         (what, self.events, self.transcript()))
                continue
            if line is None:
                raise AssertionError("the phone stopped\n" + self.transcript())
            e = json.loads(line)
            self.events.append(e)
            if match(e):
                e["taken"] = True
                return e

    def added(self, instance, timeout=TIMEOUT):
        name = instance + "." + SERVICE
        return self.expect(lambda e: e["event"] == "added" and e["name"] == name, "%r added" % instance, timeout)

    def removed(self, instance, timeout=TIMEOUT):
        name = instance + "." + SERVICE
        return self.expect(lambda e: e["event"] == "removed" and e["name"] == name, "%r removed" % instance,
                           timeout)

    def resolve(self, instance):
        name = instance + "." + SERVICE
        self.send("resolve " + name)
        return self.expect(lambda e: e["event"] == "resolved" and e["name"] == name, "%r resolved" % instance)["info"]

    def hold_name(self, port):
        self.send("register %d" % port)
        self.expect(lambda e: e["event"] == "registered", "its own service registered")

    def release_name(self):
        self.send("unregister")
        self.expect(lambda e: e["event"] == "unregistered", "its own service withdrawn")

    def forget(self):
        """Events so far belong to earlier tests."""
        while True:
            try:
                line = self._event_lines.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.events.append(json.loads(line))
        self.events = []

    def removals_of(self, instance):
        name = instance + "." + SERVICE
        return [e for e in self.events if e["event"] == "removed" and e["name"] == name]


_lock = None
_phone = None
_skip = None


SKIP_EXIT = 77


def skip_reason():
    """Why no private LAN can be made on this machine, or None."""
    if not NETNS_LAN:
        return "NETNS_LAN is not set"
    check = subprocess.run([NETNS_LAN, "check"], capture_output=True, text=True)
    if check.returncode == 0:
        return None
    return check.stdout.strip() or "netns-lan check failed"


def setUpModule():
    global _lock, _phone, _skip
    _skip = skip_reason()
    if _skip:
        return
    # netns-lan runs one LAN (one Avahi daemon) at a time on this machine.
    _lock = open(LOCK_FILE, "w")
    fcntl.flock(_lock, fcntl.LOCK_EX)
    clear_dead_system_bus()
    wait_until(lambda: avahi_state() is None, "another LAN's Avahi daemon to go", timeout=120)
    clear_dead_avahi_pid_file()
    try:
        subprocess.run([NETNS_LAN, "up", LAN], check=True, timeout=60, stdout=subprocess.DEVNULL)
        wait_until(lambda: avahi_state() == 2, "the Avahi daemon to run")
        _phone = Phone()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global _lock, _phone
    if _phone is not None:
        _phone.kill()
        _phone = None
    if _lock is not None:
        subprocess.run([NETNS_LAN, "down", LAN], timeout=60)
        _lock.close()
        _lock = None


class LanTestCase(unittest.TestCase):
    def setUp(self):
        if _skip:
            self.skipTest(_skip)
        self.phone = _phone
        self.phone.forget()


class HarnessTest(LanTestCase):
    """The advertiser alone, with the system platform, on the node host."""

    def setUp(self):
        super().setUp()
        if not HARNESS:
            self.skipTest("MDNS_HARNESS is not set")

    def announce(self, port, fingerprint=FINGERPRINT, key=KEY_TEXT):
        harness = Process(lan("node", HARNESS, fingerprint, str(port), key))
        self.addCleanup(harness.kill)
        line = harness.next_line()
        self.assertRegex(line, r"^announced \d+$", harness.transcript())
        return harness

    def test_txt_record_is_fingerprint_then_key_cut_to_48_characters(self):
        harness = self.announce(7401)
        info = self.phone.added("storage-app")["info"]
        self.assertEqual(info["port"], 7401)
        self.assertIn(NODE_ADDRESS, info["addresses"])
        self.assertEqual(info["txt"], ["fp=" + FINGERPRINT, "pk=" + KEY_TEXT[:48]])
        self.assertEqual(len(info["txt"][1]), 3 + 48)

        self.assertEqual(harness.terminate(), 0, harness.transcript())
        self.assertEqual(harness.output[-1], "stopped")
        self.phone.removed("storage-app")
        self.assertIsNone(self.phone.resolve("storage-app"))

    def test_announcement_returns_after_the_daemon_restarts(self):
        harness = self.announce(7402)
        self.assertEqual(self.phone.added("storage-app")["info"]["port"], 7402)
        try:
            kill_daemon()
            self.phone.removed("storage-app")
            self.assertIsNone(harness.proc.poll(), harness.transcript())
        finally:
            start_daemon()
        # Announced again by the same process, without being asked.
        self.assertEqual(self.phone.added("storage-app")["info"]["port"], 7402)
        self.assertEqual(harness.terminate(), 0, harness.transcript())
        self.phone.removed("storage-app")

    def test_name_held_by_another_host_is_announced_under_an_alternative(self):
        self.phone.hold_name(7500)
        try:
            harness = self.announce(7404)
            info = self.phone.added("storage-app #2")["info"]
            self.assertEqual((info["port"], info["txt"]), (7404, ["fp=" + FINGERPRINT, "pk=" + KEY_TEXT[:48]]))
            self.assertEqual(harness.terminate(), 0, harness.transcript())
            self.phone.removed("storage-app #2")
        finally:
            self.phone.release_name()

    def test_refused_when_no_daemon_runs(self):
        kill_daemon()
        try:
            harness = Process(lan("node", HARNESS, FINGERPRINT, "7403", KEY_TEXT))
            self.addCleanup(harness.kill)
            self.assertEqual(harness.next_line(), "failed: DnsSdError: Daemon not running")
            self.assertEqual(harness.terminate(), 0, harness.transcript())
        finally:
            start_daemon()


class NodeTest(LanTestCase):
    """vex-storage-node on the node host, found and called by the phone."""

    def setUp(self):
        super().setUp()
        if not NODE:
            self.skipTest("VEX_STORAGE_NODE is not set")
        self.dir = tempfile.mkdtemp(prefix="vex-mdns-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def start_node(self, name, port):
        home = os.path.join(self.dir, name)
        # A runtime folder of its own: each node has its own control socket there.
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("RYX_", "DBUS_")) and k != "VEX_STORAGE_TEST"}
        # Plaintext keys and no session bus: no keychain in this test. The
        # system bus (Avahi) stays reachable.
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.dir, "no-bus"),
                   RYX_INSECURE_KEYS="1", RYX_ALLOW_INSECURE_KEY_STORAGE="OK_TO_STORE_KEYS_UNGUARDED",
                   LC_ALL="C.UTF-8")
        began = time.monotonic()
        node = Process(lan("node", NODE, "--root", os.path.join(home, "storage"), "--settings",
                           os.path.join(home, "settings.json"), "--port", str(port), "--local-only"), env)
        self.addCleanup(node.kill)
        info = {}
        while True:
            line = node.next_line()
            if line == READY:
                break
            key, sep, value = line.partition(": ")
            if sep:
                info.setdefault(key, value)
        return node, info, began

    def test_node_is_found_on_the_lan_and_answers_there(self):
        node, info, began = self.start_node("a", 7345)
        found = self.phone.added("storage-app", timeout=30)
        print("\nfound on the LAN %.2f s after the node was launched" % (time.monotonic() - began), file=sys.stderr)
        details = found["info"]
        self.assertEqual(details["port"], 7345)
        self.assertIn(NODE_ADDRESS, details["addresses"])
        self.assertEqual(details["txt"], ["fp=" + info["Fingerprint"], "pk=" + info["Публичный ключ"][:48]])
        self.assertEqual(len(info["Публичный ключ"]), 52)
        self.assertEqual(details["health"]["status"], 200, details)
        self.assertEqual(json.loads(details["health"]["body"]), {"status": "ok", "version": "0.0.1"})
        node.send("status")
        node.expect_line("mDNS: активен")

        self.assertEqual(node.terminate(), 0, node.transcript())
        self.phone.removed("storage-app")
        self.assertIsNone(self.phone.resolve("storage-app"))

    def test_two_nodes_on_one_host_are_both_found(self):
        first, first_info, _ = self.start_node("a", 7345)
        self.assertEqual(self.phone.added("storage-app", timeout=30)["info"]["port"], 7345)
        # Not 7346: the first node's web page listens there on loopback.
        second, second_info, _ = self.start_node("b", 7347)
        details = self.phone.added("storage-app #2", timeout=30)["info"]
        self.assertEqual(details["port"], 7347)
        self.assertEqual(details["txt"][0], "fp=" + second_info["Fingerprint"])
        self.assertNotEqual(first_info["Fingerprint"], second_info["Fingerprint"])
        self.assertEqual(details["health"]["status"], 200, details)

        self.assertEqual(second.terminate(), 0, second.transcript())
        self.phone.removed("storage-app #2")
        still = self.phone.resolve("storage-app")
        self.assertEqual((still["port"], still["txt"][0]), (7345, "fp=" + first_info["Fingerprint"]))
        self.assertEqual(self.phone.removals_of("storage-app"), [])

        self.assertEqual(first.terminate(), 0, first.transcript())
        self.phone.removed("storage-app")


if __name__ == "__main__":
    if sys.argv[1:] == ["--phone"]:
        phone_main()
    else:
        reason = skip_reason()
        if reason:
            print("SKIPPED: " + reason, flush=True)
            sys.exit(SKIP_EXIT)
        unittest.main()
