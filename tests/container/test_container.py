"""The container image as a NAS runs it: built with scripts/container, run by
podman with a volume and its ports published on loopback only, managed with
`podman exec`, and used by an independent phone (PyNaCl) through the
published storage port.

Runs only when VEX_CONTAINER_TEST=1 (bash scripts/test --container,
bash scripts/test-container): building the package and the image takes
minutes. Reports itself skipped where podman cannot run containers here."""
import hashlib
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from test_cli import Phone, free_port  # noqa: E402  the phone that pairs and signs

import requests  # noqa: E402
import urllib3  # noqa: E402

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
IMAGE = "localhost/vex-storage:latest"
SKIP_CODE = 77
READY = "Введите help, чтобы увидеть команды."
STOPPED = "Хранилище остановлено."
NODE_UID = 10001
# The machine may be busy: these bound waits for things that normally take a second.
TIMEOUT = 120
PREFIX = "vex-container-test-%d" % os.getpid()
ENV = dict(os.environ)
ENV.pop("VEX_BUILD_DIR", None)  # scripts/test's build folder, not the package's


def podman(*args, check=True, timeout=TIMEOUT, input=None):
    r = subprocess.run(["podman"] + list(args), capture_output=True, text=True, timeout=timeout,
                       env=ENV, input=input)
    if check and r.returncode != 0:
        raise AssertionError("podman %s: status %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r


def reason_podman_cannot_run():
    if os.environ.get("VEX_CONTAINER_TEST") != "1":
        return "the container test runs only when asked (bash scripts/test --container)"
    if not shutil.which("podman"):
        return "podman is not installed (scripts/install-deps installs it)"
    if os.geteuid() != 0:
        return "the container test runs podman as root"
    conf = subprocess.run(["bash", os.path.join(REPO, "scripts/container"), "conf"], capture_output=True,
                          text=True, timeout=TIMEOUT)
    if conf.returncode != 0:
        return "scripts/container conf failed: " + conf.stderr.strip()
    ENV["CONTAINERS_CONF"] = conf.stdout.strip()
    # The smallest container podman can run: /usr/bin/true and the libraries it loads.
    name = PREFIX + "-probe"
    libraries = re.findall(r"(/\S+) \(0x", subprocess.run(["ldd", "/usr/bin/true"], capture_output=True,
                                                          text=True, timeout=TIMEOUT).stdout)
    try:
        made = subprocess.run(["sh", "-c", 'tar --dereference -cf - "$@" 2>/dev/null | podman import - ' + name,
                               "sh", "/usr/bin/true"] + libraries,
                              capture_output=True, text=True, timeout=TIMEOUT, env=ENV)
        if made.returncode != 0:
            return "podman cannot import an image: " + made.stderr.strip()[-300:]
        run = podman("run", "--rm", "--network=none", name, "/usr/bin/true", check=False)
        if run.returncode != 0:
            return "podman cannot run a container here: " + run.stderr.strip()[-300:]
    finally:
        podman("rmi", "-f", name, check=False)
    return None


def setUpModule():
    started = time.monotonic()
    r = subprocess.run(["bash", os.path.join(REPO, "scripts/container")], cwd=REPO, env=ENV,
                       capture_output=True, text=True, timeout=7200)
    if r.returncode != 0:
        raise AssertionError("scripts/container failed\n" + r.stdout[-5000:] + r.stderr[-5000:])
    print("image built in %.0f s" % (time.monotonic() - started), file=sys.stderr)


class Container:
    """One podman container of the image, removed when the test ends."""
    count = 0

    def __init__(self, test, volume, options=(), env=None, args=(), storage_port=None, web_port=None):
        Container.count += 1
        self.name = "%s-%d" % (PREFIX, Container.count)
        self.storage_port = storage_port or free_port()
        argv = ["run", "-d", "--name", self.name, "-p", "127.0.0.1:%d:7345" % self.storage_port]
        if volume:
            argv += ["-v", volume + ":/data"]
        if web_port:
            argv += ["-p", "127.0.0.1:%d:%d" % (web_port, web_port)]
        for key, value in (env or {}).items():
            argv += ["-e", "%s=%s" % (key, value)]
        argv += list(options) + [IMAGE] + list(args)
        test.addCleanup(podman, "rm", "-f", "-t", "0", self.name, check=False)
        podman(*argv)

    def logs(self):
        r = podman("logs", self.name, check=False)
        return r.stdout + r.stderr

    def inspect(self, template):
        return podman("inspect", "--format", template, self.name).stdout.strip()

    def wait_ready(self, starts=1):
        """Until the node has said it is ready `starts` times (podman logs keeps earlier runs' lines)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            logs = self.logs()
            if logs.count(READY) >= starts:
                return logs
            if self.inspect("{{.State.Status}}") not in ("running", "created", "configured"):
                raise AssertionError("the container stopped before the node was ready\n" + logs)
            time.sleep(0.5)
        raise AssertionError("the node did not get ready\n" + self.logs())

    def node(self, *args, check=True, input=None):
        """`podman exec NAME vex-storage-node ARGS`, as a person manages it."""
        return podman("exec", "-i" if input is not None else "-t=false", self.name, "vex-storage-node",
                      *args, check=check, input=input)

    def health(self):
        return self.inspect("{{.State.Health.Status}}")

    def node_host_pid(self):
        """The node's process id on this machine (PID 1 inside is tini)."""
        for line in podman("top", self.name, "hpid", "comm").stdout.splitlines()[1:]:
            hpid, comm = line.split(None, 1)
            if comm.strip() == "vex-storage-nod":  # comm keeps 15 characters
                return int(hpid)
        raise AssertionError("no node process in " + self.name)

    def wait_exited(self):
        deadline = time.monotonic() + TIMEOUT
        while self.inspect("{{.State.Status}}") != "exited":
            if time.monotonic() > deadline:
                raise AssertionError("the container did not stop\n" + self.logs())
            time.sleep(0.5)
        return int(self.inspect("{{.State.ExitCode}}"))


def pair(container, phone):
    """A pairing code from `podman exec … pair`, used with its QR secret as a phone scanning it would."""
    shown = json.loads(container.node("--json", "pair").stdout)
    payload = json.loads(shown["payload"])
    status, body = phone.pair(shown["code"], payload["qr_secret"])
    if status != 200:
        raise AssertionError("pairing failed: %d %r" % (status, body))
    return body["storage_pubkey"]


def certificate_fingerprint(port):
    served = ssl.get_server_certificate(("127.0.0.1", port))
    digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(served)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


class ContainerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vex-container-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def named_volume(self):
        name = "%s-volume-%d" % (PREFIX, Container.count + 1)
        podman("volume", "create", name)
        self.addCleanup(podman, "volume", "rm", "-f", name, check=False)
        return name, podman("volume", "inspect", "--format", "{{.Mountpoint}}", name).stdout.strip()

    def password_file(self, text):
        path = os.path.join(self.dir, "web-password")
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, 0o644)  # read by the node's uid inside
        return path

    def test_image_size_labels_and_user(self):
        size = int(podman("image", "inspect", "--format", "{{.Size}}", IMAGE).stdout.strip())
        self.assertLess(size, 150 * 1000 * 1000, "the image is %d bytes" % size)
        labels = json.loads(podman("image", "inspect", "--format", "{{json .Labels}}", IMAGE).stdout)
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            version = re.search(r"project\(vex_storage VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(labels.get("org.opencontainers.image.version"), version)
        self.assertEqual(labels.get("org.opencontainers.image.licenses"), "LicenseRef-proprietary")
        self.assertTrue(labels.get("org.opencontainers.image.source"), labels)
        self.assertTrue(podman("image", "exists", "localhost/vex-storage:" + version, check=False).returncode == 0)
        config = json.loads(podman("image", "inspect", "--format", "{{json .Config}}", IMAGE).stdout)
        self.assertEqual(config.get("User"), "vex-storage")
        self.assertIn("/data", config.get("Volumes") or {})
        self.assertEqual(sorted(config.get("ExposedPorts") or {}), ["7345/tcp", "7346/tcp"])
        healthcheck = podman("image", "inspect", "--format", "{{json .HealthCheck}}", IMAGE).stdout
        self.assertIn("healthcheck", healthcheck)

    def test_a_nas_life_on_one_volume(self):
        volume, on_host = self.named_volume()
        web_port = free_port()
        password = "a long web password"
        secret = self.password_file(password)
        run_options = ["--read-only", "-v", secret + ":/run/secrets/web-password:ro"]
        web_env = {"VEX_WEB": "0.0.0.0:%d" % web_port, "VEX_WEB_PASSWORD_FILE": "/run/secrets/web-password"}
        box = Container(self, volume, run_options, web_env, web_port=web_port)
        self.assertEqual(box.health(), "starting")
        logs = box.wait_ready()

        # Non-root, a read-only root, everything kept on the volume.
        self.assertEqual(podman("exec", box.name, "id", "-u").stdout.strip(), str(NODE_UID))
        self.assertEqual(os.stat("/proc/%d" % box.node_host_pid()).st_uid, NODE_UID)
        self.assertNotEqual(podman("exec", box.name, "touch", "/usr/probe", check=False).returncode, 0)
        keys = os.path.join(on_host, "storage", "keys.json")
        self.assertEqual(os.stat(keys).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(keys).st_uid, NODE_UID)
        self.assertTrue(os.path.isfile(os.path.join(on_host, "config", "vex-storage", "settings.json")))

        podman("healthcheck", "run", box.name)
        self.assertEqual(box.health(), "healthy")

        # A phone pairs with the code `podman exec … pair` prints and keeps blobs.
        phone = Phone(box.storage_port, "phone-nas", "Pixel")
        pubkey = pair(box, phone)
        blobs = {}
        for i in range(3):
            data = os.urandom(50000 + i)
            digest, r = phone.put(data)
            self.assertEqual((r.status_code, r.json()), (200, {"ok": True, "size": len(data)}))
            blobs[digest] = data
        for digest, data in blobs.items():
            r = phone.get(digest)
            self.assertEqual((r.status_code, r.content), (200, data))

        # The page: all addresses, HTTPS, the password from the file; the log names the certificate.
        fingerprint = re.search(r"Отпечаток сертификата веб-страницы \(SHA-256\): ([0-9A-F:]{95})", logs)
        self.assertTrue(fingerprint, logs)
        self.assertEqual(fingerprint.group(1), certificate_fingerprint(web_port))
        self.web_login(web_port, password)
        self.assertNotIn(password, box.logs())

        # SIGKILL while a phone uploads: what was acknowledged is there after the restart.
        acknowledged = {}
        stop_uploading = threading.Event()

        def upload():
            while not stop_uploading.is_set():
                data = os.urandom(200000)
                try:
                    digest, r = phone.put(data)
                except requests.RequestException:
                    return
                if r.status_code == 200:
                    acknowledged[digest] = data
        uploader = threading.Thread(target=upload)
        uploader.start()
        deadline = time.monotonic() + TIMEOUT
        while len(acknowledged) < 10 and time.monotonic() < deadline and uploader.is_alive():
            time.sleep(0.05)
        podman("kill", "--signal", "KILL", box.name)
        stop_uploading.set()
        uploader.join(TIMEOUT)
        self.assertGreaterEqual(len(acknowledged), 10)
        self.assertNotEqual(box.wait_exited(), 0)
        podman("start", box.name)
        restarted = time.monotonic()
        box.wait_ready(starts=2)
        for digest, data in list(acknowledged.items()) + list(blobs.items()):
            r = phone.get(digest)
            self.assertEqual((r.status_code, r.content), (200, data), digest)

        # Unhealthy when the node stops answering (frozen) or takes its server off the network.
        # Failed checks count once the image's start period (60 s) after the start is over.
        podman("healthcheck", "run", box.name)
        self.assertEqual(box.health(), "healthy")
        time.sleep(max(0.0, restarted + 62 - time.monotonic()))
        node = box.node_host_pid()
        os.kill(node, signal.SIGSTOP)
        try:
            for _ in range(3):
                self.assertNotEqual(podman("healthcheck", "run", box.name, check=False).returncode, 0)
            self.assertEqual(box.health(), "unhealthy")
        finally:
            os.kill(node, signal.SIGCONT)
        podman("healthcheck", "run", box.name)
        self.assertEqual(box.health(), "healthy")
        box.node("stop")
        self.assertNotEqual(podman("healthcheck", "run", box.name, check=False).returncode, 0)
        box.node("start")
        podman("healthcheck", "run", box.name)

        # SIGTERM: the node stops cleanly, well within podman's 10 s.
        started = time.monotonic()
        podman("stop", "-t", "60", box.name)
        took = time.monotonic() - started
        self.assertLess(took, 10, "podman stop took %.1f s" % took)
        self.assertEqual(box.wait_exited(), 0, box.logs())
        self.assertIn(STOPPED, box.logs())
        # The database was closed: its write-ahead log is folded in and gone.
        storage = os.path.join(on_host, "storage")
        self.assertFalse(os.path.exists(os.path.join(storage, "meta.db-wal")), os.listdir(storage))

        # A new container on the same volume: the same node, the phone still paired, the blobs there.
        podman("rm", box.name)
        again = Container(self, volume, ["--read-only"], {"VEX_WEB": "0.0.0.0:%d" % web_port}, web_port=web_port)
        logs = again.wait_ready()
        self.assertIn("Публичный ключ: " + pubkey, logs)
        phone.base = "http://127.0.0.1:%d" % again.storage_port
        for digest, data in list(acknowledged.items()) + list(blobs.items()):
            r = phone.get(digest)
            self.assertEqual((r.status_code, r.content), (200, data), digest)
        self.assertIn("ID: phone-nas", again.node("peers").stdout)
        self.assertEqual(certificate_fingerprint(web_port), fingerprint.group(1), "the certificate is kept")
        self.web_login(web_port, password)

    def web_login(self, port, password):
        base = "https://127.0.0.1:%d" % port
        page = requests.get(base + "/", verify=False, timeout=TIMEOUT)
        self.assertEqual(page.status_code, 401)
        self.assertIn('name="password"', page.text)

        def attempt(text):
            return requests.post(base + "/login", data={"password": text}, verify=False, timeout=TIMEOUT,
                                 headers={"Origin": base})
        self.assertEqual(attempt("not the password").status_code, 403)
        r = attempt(password)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertTrue(r.headers["Set-Cookie"].endswith("; Secure"), r.headers["Set-Cookie"])

    def test_a_folder_of_another_user_and_a_missing_password_file(self):
        folder = os.path.join(self.dir, "data")
        os.mkdir(folder, 0o700)
        os.chown(folder, 4242, 4242)
        web_port = free_port()
        web_env = {"VEX_WEB": "0.0.0.0:%d" % web_port, "VEX_WEB_PASSWORD_FILE": "/run/secrets/none"}

        # The image's uid cannot write there: it says which uid it runs as and which owns the folder.
        box = Container(self, folder, ["--read-only"], web_env)
        self.assertEqual(box.wait_exited(), 1)
        logs = box.logs()
        self.assertIn("/data belongs to uid 4242", logs)
        self.assertIn("uid %d" % NODE_UID, logs)
        self.assertIn("--user 4242:4242", logs)

        # Run as the folder's owner; with no password the phones are served and the page stays off.
        box = Container(self, folder, ["--read-only", "--user", "4242:4242"], web_env, web_port=web_port)
        logs = box.wait_ready()
        self.assertIn("the password file /run/secrets/none cannot be read", logs)
        self.assertIn("web page not started on 0.0.0.0:%d: no password" % web_port, logs)
        self.assertIn("Веб-страница: на адресе 0.0.0.0:%d страница открывается только с паролем" % web_port,
                      box.node("status").stdout)
        phone = Phone(box.storage_port, "phone-owner", "Galaxy")
        pair(box, phone)
        digest, r = phone.put(b"ciphertext")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(phone.get(digest).content, b"ciphertext")
        self.assertEqual(os.stat(os.path.join(folder, "storage", "keys.json")).st_uid, 4242)
        with self.assertRaises(requests.RequestException):
            requests.get("https://127.0.0.1:%d/" % web_port, verify=False, timeout=10)
        podman("stop", "-t", "60", box.name)
        self.assertEqual(box.wait_exited(), 0)

    def test_no_volume_is_refused(self):
        # --image-volume ignore: /data is then the image's own folder, as where a runtime skips VOLUME.
        r = podman("run", "--rm", "--image-volume", "ignore", IMAGE, check=False)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("/data is not a volume", r.stderr)
        # Unless asked for.
        box = Container(self, None, ["--image-volume", "ignore"], {"VEX_ALLOW_UNMOUNTED_DATA": "1"})
        box.wait_ready()


if __name__ == "__main__":
    why = reason_podman_cannot_run()
    if why:
        print("SKIPPED: " + why)
        sys.exit(SKIP_CODE)
    unittest.main()
