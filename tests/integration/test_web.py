#!/usr/bin/python3
"""The node's web page against the real vex-storage-node: its security at the
HTTP level (SecurityTest, ListenerTest) and a person using it in a real
browser, headless Chromium driven through Selenium, with an independent phone
(PyNaCl) on loopback (BrowserTest).

Run one class: VEX_STORAGE_NODE=build/vex-storage-node tests/tools/with-keyring python3 test_web.py SecurityTest
VEX_WEB_SCREENSHOTS=DIR keeps the browser's screenshots in DIR.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import requests

from test_cli import CYRILLIC, TIMEOUT, Node, Phone, free_port
from test_control import ControlTestCase

SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


class WebTestCase(ControlTestCase):
    def setUp(self):
        super().setUp()
        self.web_port = free_port()
        self.base = "http://127.0.0.1:%d" % self.web_port

    def start_web_node(self, *args, **kw):
        return self.start_service("--web", "127.0.0.1:%d" % self.web_port, *args, **kw)

    def login_link(self):
        out = self.ok("web")
        lines = out.splitlines()
        self.assertEqual(lines[0], "Веб-страница: %s/" % self.base, out)
        link = lines[-1]
        self.assertRegex(link, r"^%s/login\?t=[A-Za-z0-9_-]{43}$" % re.escape(self.base))
        return link

    def session(self):
        """A requests session logged in through a fresh link."""
        s = requests.Session()
        r = s.get(self.login_link(), timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200, r.text)
        return s

    def command(self, s, cmd, *args, origin=None, host=None):
        headers = {"Content-Type": "application/json", "Origin": origin or self.base}
        if host:
            # The cookie jar would match its cookies against the Host header.
            headers["Host"] = host
            headers["Cookie"] = "; ".join("%s=%s" % (c.name, c.value) for c in s.cookies)
        return s.post(self.base + "/api/command", data=json.dumps({"cmd": cmd, "args": list(args)}),
                      headers=headers, timeout=TIMEOUT)

    def set_password(self, text):
        """`vex-storage-node web-password`, the password on standard input."""
        r = subprocess.run([os.environ["VEX_STORAGE_NODE"], "web-password"], input=(text + "\n").encode(),
                           env=self.env(), capture_output=True, timeout=TIMEOUT)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def lan_page(self):
        """The page on all addresses of this computer, over HTTPS with a password set
        first on loopback: the node, the page's base as the test reaches it (loopback
        only), and the password."""
        import urllib3
        urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
        node = self.start_web_node()
        password = "a long web password"
        self.assertEqual(self.set_password(password)[0], 0)
        self.ok("shutdown")
        node.wait()
        node = self.start_service("--web", "0.0.0.0:%d" % self.web_port)
        return node, "https://127.0.0.1:%d" % self.web_port, password

    def assert_secure_headers(self, r):
        csp = r.headers.get("Content-Security-Policy", "")
        self.assertIn("frame-ancestors 'none'", csp, r.url)
        self.assertIn("default-src 'none'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertNotIn("unsafe-eval", csp)
        for name, value in SECURITY_HEADERS.items():
            self.assertEqual(r.headers.get(name), value, "%s on %s %s" % (name, r.request.method, r.url))
        self.assertFalse([h for h in r.headers if h.lower().startswith("access-control-")], r.headers)


class SecurityTest(WebTestCase):
    ROUTES = [("GET", "/"), ("GET", "/app.js"), ("GET", "/style.css"), ("GET", "/icon.svg"),
              ("GET", "/api/events"), ("GET", "/api/qr.svg"), ("GET", "/api/texts"), ("POST", "/api/command"),
              ("POST", "/logout"),
              ("GET", "/metrics"), ("GET", "/no-such-page"), ("GET", "/login"), ("GET", "/login?t=forged")]

    def test_every_route_needs_a_session_and_every_answer_is_guarded(self):
        self.start_web_node()
        stranger = requests.Session()
        for method, path in self.ROUTES:
            with self.subTest(route=path, method=method):
                r = stranger.request(method, self.base + path, headers={"Origin": self.base},
                                     data=json.dumps({"cmd": "status"}), timeout=TIMEOUT)
                self.assertIn(r.status_code, (401, 403), r.text)
                self.assertNotIn("server_running", r.text)
                self.assert_secure_headers(r)
        # With a forged cookie too.
        r = requests.get(self.base + "/app.js", cookies={"vex_session_%d" % self.web_port: "A" * 43}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 401)
        # A cross-site preflight gets no CORS answer.
        r = requests.options(self.base + "/api/command", headers={
            "Origin": "http://attacker.example", "Access-Control-Request-Method": "POST"}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 405)
        self.assert_secure_headers(r)

    def test_a_link_logs_in_once_and_log_out_ends_the_session(self):
        self.start_web_node()
        link = self.login_link()
        s = requests.Session()
        r = s.get(link, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        cookie = r.headers["Set-Cookie"]
        self.assertRegex(cookie, r"^vex_session_%d=[A-Za-z0-9_-]{43}; " % self.web_port)
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/", "Max-Age="):
            self.assertIn(attribute, cookie)
        self.assertNotIn(link.split("t=")[1], cookie)
        self.assert_secure_headers(r)

        page = s.get(self.base + "/", timeout=TIMEOUT)
        self.assertEqual(page.status_code, 200)
        self.assertIn('<script type="module" src="/app.js">', page.text)
        self.assertEqual(s.get(self.base + "/app.js", timeout=TIMEOUT).headers["Content-Type"],
                         "text/javascript; charset=utf-8")
        self.assertEqual(requests.get(link, timeout=TIMEOUT).status_code, 403, "a link works once")
        # Another link starts a second, independent session.
        other = self.session()

        r = s.post(self.base + "/logout", headers={"Origin": self.base}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200)
        self.assertIn("Max-Age=0", r.headers["Set-Cookie"])
        self.assertEqual(s.get(self.base + "/", timeout=TIMEOUT).status_code, 401)
        self.assertEqual(self.command(other, "status").status_code, 200, "only the one session ended")

    def test_texts_follow_the_browsers_language(self):
        self.start_web_node()
        s = self.session()
        cases = [(None, "ru"), ("en", "en"), ("en-US,en;q=0.9", "en"), ("ru-RU,ru;q=0.9,en;q=0.8", "ru"),
                 ("de-DE,en;q=0.5", "ru"), ("fr;q=0.2, en-GB;q=0.8", "en"), ("english", "ru")]
        for header, language in cases:
            with self.subTest(header=header):
                headers = {"Accept-Language": header} if header else {}
                texts = s.get(self.base + "/api/texts", headers=headers, timeout=TIMEOUT).json()
                self.assertEqual(texts["language"], language)
        # Russian needs only its plural forms; English has every text.
        russian = s.get(self.base + "/api/texts", timeout=TIMEOUT).json()["texts"]
        self.assertEqual(russian["%1 файлов"], ["%1 файлов"] * 3)
        self.assertTrue(all(isinstance(v, list) for v in russian.values()), russian)
        english = s.get(self.base + "/api/texts", headers={"Accept-Language": "en"}, timeout=TIMEOUT).json()["texts"]
        self.assertEqual(english["Хранилище готово"], "Storage ready")
        self.assertEqual(english["%1 файлов"], ["%1 file", "%1 files"])

        # The node's own answers to the page follow the same header.
        en = {"Accept-Language": "en", "Content-Type": "application/json", "Origin": self.base}
        r = s.post(self.base + "/api/command", data=json.dumps({"cmd": "pin", "args": ["1"]}), headers=en,
                   timeout=TIMEOUT)
        self.assertEqual((r.status_code, r.json()["message"]), (409, "the PIN must have 8–12 digits"))
        r = s.post(self.base + "/api/command", data=json.dumps({"cmd": "approve", "args": ["x"]}), headers=en,
                   timeout=TIMEOUT)
        self.assertEqual((r.status_code, r.json()["message"]), (400, "Request not found: x"))
        r = requests.get(self.base + "/login?t=forged", headers={"Accept-Language": "en"}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 403)
        self.assertIn('<html lang="en">', r.text)
        self.assertIn("<h1>Link not valid</h1>", r.text)
        self.assertIsNone(CYRILLIC.search(r.text), r.text)

    def test_foreign_origin_and_wrong_host_are_refused(self):
        self.start_web_node()
        s = self.session()
        cases = [
            # (what, origin, host, expected status)
            ("own origin", self.base, None, 200),
            ("localhost by name", "http://localhost:%d" % self.web_port, "localhost:%d" % self.web_port, 200),
            ("foreign origin", "http://attacker.example", None, 403),
            ("foreign origin on our port", "http://attacker.example:%d" % self.web_port, None, 403),
            ("https origin", "https://127.0.0.1:%d" % self.web_port, None, 403),
            ("opaque origin", "null", None, 403),
            ("DNS rebinding", "http://attacker.example:%d" % self.web_port, "attacker.example:%d" % self.web_port, 421),
            ("wrong port in Host", self.base, "127.0.0.1:%d" % (self.web_port + 1), 421),
        ]
        for what, origin, host, status in cases:
            with self.subTest(what):
                r = self.command(s, "pin", "off", origin=origin, host=host)
                self.assertEqual(r.status_code, status, r.text)
                self.assert_secure_headers(r)
        # No Origin at all on a change is refused; a page read with a wrong Host as well.
        r = s.post(self.base + "/api/command", data='{"cmd":"pin","args":["off"]}',
                   headers={"Content-Type": "application/json"}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 403)
        r = s.get(self.base + "/", headers={"Host": "attacker.example:%d" % self.web_port}, timeout=TIMEOUT)
        self.assertEqual(r.status_code, 421)
        self.assertNotIn("app.js", r.text)

    def test_bad_input_is_refused_in_words_by_the_same_commands(self):
        self.start_web_node()
        s = self.session()
        raw = [
            ("not JSON", "{", "application/json", 400, "Неверный запрос"),
            ("no cmd", '{"args":[]}', "application/json", 400, "Неверный запрос"),
            ("args not strings", '{"cmd":"pin","args":[12345678]}', "application/json", 400, "Неверный запрос"),
            ("a form post", "cmd=status", "application/x-www-form-urlencoded", 415, "Неверный запрос"),
        ]
        for what, body, ctype, status, words in raw:
            with self.subTest(what):
                r = s.post(self.base + "/api/command", data=body, timeout=TIMEOUT,
                           headers={"Content-Type": ctype, "Origin": self.base})
                self.assertEqual((r.status_code, r.json()["ok"]), (status, False))
                self.assertIn(words, r.json()["message"])
        commands = [
            (("pin", "1234567"), 409, "PIN должен содержать 8–12 цифр"),
            (("approve", "no-such-request"), 400, "Запрос не найден: no-such-request"),
            (("revoke",), 400, "Использование: revoke ID [wipe]"),
            (("port", "80"), 409, None),
            (("shutdown",), 400, "Команда shutdown недоступна на веб-странице."),
            (("web",), 400, "Команда web недоступна на веб-странице."),
            (("watch",), 400, "Команда watch недоступна на веб-странице."),
            (("no-such-command",), 400, "Команда no-such-command недоступна на веб-странице."),
        ]
        for args, status, message in commands:
            with self.subTest(args=args):
                r = self.command(s, *args)
                answer = r.json()
                self.assertEqual((r.status_code, answer["ok"]), (status, False), answer)
                if message:
                    self.assertEqual(answer["message"], message)
                self.assertNotRegex(answer["message"], r"Error|std::|vex::")
        # The socket's client gets the same refusal from the same command.
        self.assertIn("PIN должен содержать 8–12 цифр", self.client("pin", "1234567")[2])
        big = s.post(self.base + "/api/command", data='{"cmd":"status","args":["' + "x" * 20000 + '"]}',
                     headers={"Content-Type": "application/json", "Origin": self.base}, timeout=TIMEOUT)
        self.assertEqual(big.status_code, 413)
        self.assertEqual(self.command(s, "status").status_code, 200)

    def test_events_stream_live_from_the_node(self):
        self.start_web_node()
        s = self.session()
        stream = s.get(self.base + "/api/events", stream=True, timeout=TIMEOUT)
        self.assertEqual(stream.headers["Content-Type"], "text/event-stream")
        self.assert_secure_headers(stream)
        lines = stream.iter_lines(chunk_size=1, decode_unicode=True)
        self.assertEqual(next(lines), ": stream open")
        self.ok("pair")
        code = json.loads(self.ok("--json", "pair"))["code"]
        status, body = Phone(self.port, "phone-live", "Live").pair(code)
        self.assertEqual(status, 202)
        deadline = time.monotonic() + TIMEOUT
        seen = []
        while time.monotonic() < deadline:
            line = next(lines)
            seen.append(line)
            if line.startswith("data: ") and json.loads(line[6:]).get("event") == "pair_request_created":
                self.assertEqual(json.loads(line[6:])["node_id"], "phone-live")
                break
        else:
            self.fail(seen)
        self.assertIn("event: node", seen)
        stream.close()
        # After log-out the session cannot open a stream again.
        s.post(self.base + "/logout", headers={"Origin": self.base}, timeout=TIMEOUT)
        self.assertEqual(s.get(self.base + "/api/events", timeout=TIMEOUT).status_code, 401)

    def test_metrics_with_the_session_or_the_read_only_token(self):
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            self.skipTest("not installed: python3-prometheus-client")
        self.start_web_node(env=self.env(RYX_GC_ON_START="1"))  # a collection run to report
        out = self.ok("web-token")
        self.assertEqual(out.splitlines()[0].split(" (")[0], "Токен для %s/metrics" % self.base)
        token = out.splitlines()[1]
        self.assertRegex(token, r"^[A-Za-z0-9_-]{43}$")
        with open(self.settings) as f:
            self.assertNotIn(token, f.read(), "only the token's digest is kept")

        code = json.loads(self.ok("--json", "pair"))
        phone = Phone(self.port, "phone-m", "Metered \"quoted\"")
        self.assertEqual(phone.pair(code["code"], json.loads(code["payload"])["qr_secret"])[0], 200)
        self.assertEqual(phone.put(b"x" * 1000)[1].status_code, 200)
        Phone(self.port, "phone-waiting", "W").pair(json.loads(self.ok("--json", "pair"))["code"])

        def scrape(headers):
            return requests.get(self.base + "/metrics", headers=headers, timeout=TIMEOUT)
        bearer = {"Authorization": "Bearer " + token}
        scrape(bearer)
        r = scrape(bearer)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertEqual(r.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assert_secure_headers(r)
        samples = {}
        for family in text_string_to_metric_families(r.text):
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
        expected = {
            ("vex_storage_device_blobs", (("device", "phone-m"),)): 1,
            ("vex_storage_device_bytes", (("device", "phone-m"),)): 1000,
            ("vex_storage_blobs", ()): 1,
            ("vex_storage_bytes", ()): 1000,
            ("vex_storage_blobs_stored_total", ()): 1,
            ("vex_storage_blob_bytes_stored_total", ()): 1000,
            ("vex_storage_server_running", ()): 1,
            ("vex_storage_relay_connected", ()): 0,
            ("vex_storage_discovery_registered", ()): 0,
            ("vex_storage_pairing_requests_pending", ()): 1,
            ("vex_storage_paired_devices", ()): 1,
            ("vex_web_requests_total", (("route", "/metrics"), ("status", "200"))): 1,
            ("vex_storage_requests_total", (("route", "pair"), ("status", "200"))): 1,
            ("vex_storage_requests_total", (("route", "pair"), ("status", "202"))): 1,
            ("vex_storage_requests_total", (("route", "blob_put"), ("status", "200"))): 1,
            ("vex_storage_last_collection_collected", ()): 0,
            ("vex_storage_last_collection_failed", ()): 0,
        }
        for key, value in expected.items():
            self.assertEqual(samples.get(key), value, (key, r.text))
        self.assertGreater(samples[("vex_web_received_bytes_total", ())], 0)
        self.assertGreater(samples[("vex_web_sent_bytes_total", ())], 0)
        self.assertGreaterEqual(samples[("vex_storage_received_bytes_total", ())], 1000)
        self.assertGreater(samples[("vex_storage_sent_bytes_total", ())], 0)
        self.assertAlmostEqual(samples[("vex_storage_last_collection_timestamp_seconds", ())], time.time(), delta=300)

        # The session reads them as well; the token opens nothing else.
        self.assertEqual(self.session().get(self.base + "/metrics", timeout=TIMEOUT).status_code, 200)
        self.assertEqual(requests.get(self.base + "/", headers=bearer, timeout=TIMEOUT).status_code, 401)
        r = requests.post(self.base + "/api/command", data='{"cmd":"status"}', timeout=TIMEOUT,
                          headers=dict(bearer, **{"Content-Type": "application/json", "Origin": self.base}))
        self.assertEqual(r.status_code, 401)
        altered = token[:-1] + ("A" if token[-1] != "A" else "B")
        for wrong in ("Bearer " + altered, "Bearer ", token, "Basic " + token, "bearer " + token):
            self.assertEqual(scrape({"Authorization": wrong}).status_code, 401, wrong)
        # A new token replaces the old one, also after a restart.
        newer = self.ok("web-token").splitlines()[1]
        self.assertEqual(scrape(bearer).status_code, 401)
        self.assertEqual(scrape({"Authorization": "Bearer " + newer}).status_code, 200)
        self.ok("shutdown")
        self.start_web_node()
        self.assertEqual(scrape({"Authorization": "Bearer " + newer}).status_code, 200)

    def test_password_login_and_the_lock_out_after_wrong_passwords(self):
        self.start_web_node()
        self.assertNotIn('name="password"', requests.get(self.base + "/", timeout=TIMEOUT).text)
        # A refusal in words, without the name of an error kind.
        self.assertEqual(self.set_password("short"), (1, "", "Пароль должен быть не короче 10 символов\n"))
        password = "correct horse battery"
        rc, out, err = self.set_password(password)
        self.assertEqual((rc, out), (0, "Пароль веб-страницы сохранён: вход возможен и по паролю.\n"), err)
        with open(self.settings) as f:
            kept = json.load(f)["web_password_argon2id"]
        self.assertTrue(kept.startswith("$argon2id$"), kept)
        self.assertNotIn(password, kept)
        self.assertIn("(вход: vex-storage-node web или пароль)", self.ok("status"))

        page = requests.get(self.base + "/", timeout=TIMEOUT)
        self.assertEqual(page.status_code, 401)
        self.assertIn('<form method="post" action="/login">', page.text)
        self.assert_secure_headers(page)
        self.assertIn("form-action 'self'", page.headers["Content-Security-Policy"])

        def attempt(text, origin=None, session=None):
            return (session or requests).post(self.base + "/login", data={"password": text},
                                              headers={"Origin": origin or self.base}, timeout=TIMEOUT)
        self.assertEqual(attempt(password, origin="http://attacker.example").status_code, 403)
        s = requests.Session()
        r = attempt(password, session=s)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertRegex(r.headers["Set-Cookie"], r"HttpOnly; SameSite=Strict")
        self.assertEqual(self.command(s, "status").status_code, 200)

        for i in range(1, 5):
            r = attempt("wrong guess %d" % i)
            self.assertEqual(r.status_code, 403)
            self.assertIn("Неверный пароль.", r.text)
        r = attempt("the fifth wrong guess")
        self.assertEqual(r.status_code, 429)
        self.assertIn("Слишком много неверных паролей: вход по паролю закрыт на минуту.", r.text)
        r = attempt(password)
        self.assertEqual(r.status_code, 429, "locked out: not even the right password is checked")
        self.assertNotIn("Set-Cookie", r.headers)
        self.assertEqual(self.command(s, "status").status_code, 200, "sessions already started go on")
        self.assertEqual(requests.get(self.login_link(), timeout=TIMEOUT).status_code, 200, "links still work")

        self.assertEqual(self.ok("web-password", "off"), "Пароль веб-страницы удалён.\n")
        self.assertNotIn('name="password"', requests.get(self.base + "/", timeout=TIMEOUT).text)
        self.assertEqual(attempt(password).status_code, 403)


class ListenerTest(WebTestCase):
    def test_an_address_off_this_computer_without_a_password_leaves_the_page_off_and_serves_phones(self):
        for address in ("0.0.0.0:%d", "[::]:%d", "192.0.2.7:%d"):
            with self.subTest(address):
                node = self.start_service("--web", address % self.web_port)
                status = self.ok("status")
                self.assertIn("Сервер запущен", status)
                self.assertIn("страница открывается только с паролем", status)
                self.assertEqual(json.loads(self.ok("--json", "status"))["web"]["state"], "failed")
                self.assertTrue(any("web page not started" in l and "no password" in l for l in node.errors),
                                node.transcript())
                self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port,
                                              timeout=TIMEOUT).status_code, 200)
                with socket.socket() as probe:
                    self.assertNotEqual(probe.connect_ex(("127.0.0.1", self.web_port)), 0, "the page is off")
                self.ok("shutdown")
                node.wait()

    def test_web_password_brings_up_a_lan_page_that_waited_for_one(self):
        import urllib3
        urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
        self.start_service("--web", "0.0.0.0:%d" % self.web_port)
        rc, out, err = self.set_password("short")
        self.assertEqual(rc, 1)
        self.assertIn("Пароль должен быть не короче 10 символов", err)
        self.assertNotIn("Error", err)
        self.assertEqual(self.set_password("a long web password")[0], 0)
        self.assertIn("Отпечаток сертификата веб-страницы", self.ok("status"))
        page = requests.get("https://127.0.0.1:%d/" % self.web_port, verify=False, timeout=TIMEOUT)
        self.assertEqual(page.status_code, 401)
        self.assertIn('name="password"', page.text)

    def test_a_lan_page_cannot_be_talked_out_of_its_password(self):
        self.lan_page()
        rc, out, err = self.client("web-password", "off")
        self.assertEqual((rc, out), (1, ""), err)
        self.assertIn("Пароль нельзя удалить, пока страница открыта для других компьютеров (0.0.0.0:%d)"
                      % self.web_port, err)
        self.assertIn("--web 127.0.0.1:%d" % self.web_port, err)
        self.assertNotIn("Error", err)
        self.assertIn("вход: vex-storage-node web или пароль", self.ok("status"))

    def test_a_busy_port_is_told_in_words_and_the_node_serves_on(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.web_port))
            holder.listen()
            node = self.start_web_node()
            status = self.ok("status")
            self.assertIn("Веб-страница: порт %d занят другой программой: веб-страница не запущена." % self.web_port,
                          status)
            self.assertIn("Сервер запущен", status)
            rc, out, err = self.client("web")
            self.assertEqual(rc, 1)
            self.assertIn("Веб-страница не запущена: порт %d занят" % self.web_port, err)
            self.assertEqual(json.loads(self.ok("--json", "status"))["web"]["state"], "failed")
            self.assertTrue(any("web page not started" in l for l in node.errors), node.transcript())
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port, timeout=TIMEOUT).status_code, 200)

    def test_the_address_is_saved_like_the_port_and_off_turns_the_page_off(self):
        node = self.start_web_node()
        self.assertIn("Веб-страница: %s/ (вход: vex-storage-node web)" % self.base, self.ok("status"))
        self.ok("shutdown")
        node.wait()
        with open(self.settings) as f:
            self.assertEqual(json.load(f)["web_address"], "127.0.0.1:%d" % self.web_port)

        node = self.start_service()  # no --web: the saved address
        self.assertEqual(json.loads(self.ok("--json", "status"))["web"]["url"], self.base + "/")
        self.assertEqual(requests.get(self.base + "/", timeout=TIMEOUT).status_code, 401)
        self.ok("shutdown")
        node.wait()

        node = self.start_service("--web", "off")
        self.assertIn("Веб-страница: выключена", self.ok("status"))
        rc, _, err = self.client("web")
        self.assertEqual(rc, 1)
        self.assertIn("Веб-страница выключена", err)
        with self.assertRaises(requests.ConnectionError):
            requests.get(self.base + "/", timeout=TIMEOUT)
        self.ok("shutdown")
        node.wait()
        node = self.start_service()
        self.assertIn("Веб-страница: выключена", self.ok("status"))

    def test_an_address_off_loopback_is_served_over_https_with_the_password(self):
        import hashlib
        import ssl
        node, base, password = self.lan_page()
        status = self.ok("status")
        fingerprint = re.search(r"^Отпечаток сертификата веб-страницы \(SHA-256\): ([0-9A-F:]{95})$", status, re.M)
        self.assertTrue(fingerprint, status)
        served = ssl.get_server_certificate(("127.0.0.1", self.web_port))
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(served)).hexdigest().upper()
        self.assertEqual(fingerprint.group(1), ":".join(digest[i:i + 2] for i in range(0, 64, 2)))
        pem = os.path.join(os.path.dirname(self.settings), "web-tls.pem")
        self.assertEqual(os.stat(pem).st_mode & 0o777, 0o600)

        # The page is named by an address of this computer a browser can use, not the wildcard.
        shown = re.search(r"^Веб-страница: (https://\S+:%d/) " % self.web_port, status, re.M)
        self.assertTrue(shown, status)
        self.assertNotIn("0.0.0.0", shown.group(1))
        page = requests.get(base + "/", verify=False, timeout=TIMEOUT)
        self.assertEqual(page.status_code, 401)
        self.assertIn('name="password"', page.text)
        self.assert_secure_headers(page)
        with self.assertRaises(requests.RequestException):
            requests.get("http://127.0.0.1:%d/" % self.web_port, timeout=TIMEOUT).raise_for_status()

        def attempt(origin):
            return requests.post(base + "/login", data={"password": password}, verify=False, timeout=TIMEOUT,
                                 headers={"Origin": origin})
        self.assertEqual(attempt("http://127.0.0.1:%d" % self.web_port).status_code, 403, "the scheme counts")
        r = attempt(base)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertTrue(r.headers["Set-Cookie"].endswith("; Secure"), r.headers["Set-Cookie"])
        # A name is refused, an address literal of this computer is not.
        r = requests.get(base + "/", verify=False, timeout=TIMEOUT,
                         headers={"Host": "attacker.example:%d" % self.web_port})
        self.assertEqual(r.status_code, 421)

        self.ok("shutdown")
        node.wait()
        self.start_service("--web", "0.0.0.0:%d" % self.web_port)
        self.assertIn(fingerprint.group(0), self.ok("status"), "the certificate is kept")

    def test_bad_web_options_exit_2(self):
        for value, fragment in [("127.0.0.1", "АДРЕС:ПОРТ"), ("127.0.0.1:80", "от 1024 до 65535"),
                                ("localhost:7346", "не IP-адрес")]:
            with self.subTest(value):
                r = subprocess.run([os.environ["VEX_STORAGE_NODE"], "--web", value], capture_output=True,
                                   timeout=TIMEOUT, env=self.env(), stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2)
                self.assertIn(fragment, r.stderr.decode())


class AttackTest(WebTestCase):
    """The page against someone on the home network who wants the owner out:
    idle and slow connections from another address, event streams from
    another page of the same host."""

    def raw(self, source="127.0.0.1", tls=False):
        """A TCP connection to the page from the given loopback address."""
        sock = socket.create_connection(("127.0.0.1", self.web_port), timeout=TIMEOUT, source_address=(source, 0))
        if tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock)
        return sock

    def owner_logs_in_and_runs_a_command(self, base, password):
        owner = requests.Session()
        r = owner.post(base + "/login", data={"password": password}, headers={"Origin": base}, timeout=TIMEOUT,
                       verify=False)
        self.assertEqual(r.status_code, 200, r.text)
        r = owner.post(base + "/api/command", data=json.dumps({"cmd": "status", "args": []}), timeout=TIMEOUT,
                       headers={"Content-Type": "application/json", "Origin": base}, verify=False)
        self.assertEqual(r.status_code, 200, r.text)
        self.assertTrue(r.json()["result"]["server_running"])

    def test_idle_and_slow_connections_from_another_address_do_not_keep_the_owner_out(self):
        _, base, password = self.lan_page()
        stop = threading.Event()
        held = []

        def slowloris():
            # Completes TLS, then sends a request header one line every second, never ending it.
            while not stop.is_set():
                try:
                    sock = self.raw("127.0.0.2", tls=True)
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.web_port)
                    while not stop.wait(1):
                        sock.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    pass  # closed by the node: open another

        slow = [threading.Thread(target=slowloris, daemon=True) for _ in range(20)]
        for t in slow:
            t.start()
        self.addCleanup(stop.set)
        # 500 connections that never even start TLS.
        for _ in range(500):
            try:
                held.append(self.raw("127.0.0.2"))
            except OSError:
                pass
        self.addCleanup(lambda: [c.close() for c in held])
        self.assertGreater(len(held), 400)
        self.owner_logs_in_and_runs_a_command(base, password)
        # And again after the first-byte deadline has passed for the first of them.
        time.sleep(6)
        self.owner_logs_in_and_runs_a_command(base, password)
        # The storage port never noticed.
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % self.port, timeout=TIMEOUT).status_code,
                         200)

    def test_a_page_full_of_signed_in_connections_refuses_in_words(self):
        self.start_web_node()
        s = self.session()
        cookie = "; ".join("%s=%s" % (c.name, c.value) for c in s.cookies)
        request = ("GET /api/texts HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                   % (self.web_port, cookie)).encode()
        def next_answer(f):
            """One whole answer off a kept-alive connection: its status line."""
            status = f.readline()
            length = 0
            while True:
                line = f.readline()
                if line in (b"\r\n", b""):
                    break
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            f.read(length)
            return status

        kept = []
        for _ in range(16):  # one address's share, each signed in and kept alive
            c = self.raw("127.0.0.3")
            c.sendall(request)
            f = c.makefile("rb")
            self.assertIn(b" 200 ", next_answer(f))
            kept.append((c, f))
        self.addCleanup(lambda: [c.close() for c, _ in kept])
        refused = self.raw("127.0.0.3")
        refused.sendall(request)
        answer = refused.makefile("rb").read().decode()
        refused.close()
        self.assertTrue(answer.startswith("HTTP/1.1 503 "), answer)
        self.assertIn("Веб-страница сейчас занята другими соединениями", answer)
        # Another address is still served, and the signed-in connections were kept.
        self.assertEqual(self.command(s, "status").status_code, 200)
        c, f = kept[0]
        c.sendall(request)
        self.assertIn(b" 200 ", next_answer(f))

    def open_stream(self, cookie, headers=()):
        c = self.raw()
        lines = ["GET /api/events HTTP/1.1", "Host: 127.0.0.1:%d" % self.web_port, "Cookie: " + cookie]
        c.sendall(("\r\n".join(lines + list(headers)) + "\r\n\r\n").encode())
        status = c.makefile("rb").readline().decode()
        return c, int(status.split()[1])

    def test_event_streams_go_only_to_the_page_and_let_go_at_once(self):
        self.start_web_node()
        s = self.session()
        cookie = "; ".join("%s=%s" % (c.name, c.value) for c in s.cookies)
        other = "http://127.0.0.1:%d" % (self.web_port + 1)
        cases = [
            ("the page's own EventSource", ["Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"], 200),
            ("a client without fetch headers", [], 200),
            ("opened as a tab", ["Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate", "Sec-Fetch-Dest: document"],
             200),
            ("a page on another port", ["Origin: " + other, "Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors"],
             403),
            ("another port, no Origin", ["Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: no-cors"], 403),
            ("a frame of another page", ["Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate",
                                         "Sec-Fetch-Dest: iframe"], 403),
            ("a foreign Origin alone", ["Origin: http://attacker.example"], 403),
        ]
        for name, headers, expected in cases:
            with self.subTest(name):
                c, status = self.open_stream(cookie, headers)
                c.close()
                self.assertEqual(status, expected)
        # The QR and /metrics follow the same rule.
        for path in ("/api/qr.svg", "/metrics"):
            r = s.get(self.base + path, headers={"Origin": other, "Sec-Fetch-Site": "same-site"}, timeout=TIMEOUT)
            self.assertEqual(r.status_code, 403, path)

        # 60 streams opened and closed, 8 at a time (a session's own cap): each
        # closed one gives its place back at once, not at its next keep-alive.
        own = ["Sec-Fetch-Site: same-origin"]
        opened = 0
        while opened < 60:
            streams = []
            deadline = time.monotonic() + 2
            while len(streams) < 8:
                c, status = self.open_stream(cookie, own)
                if status == 200:
                    streams.append(c)
                    opened += 1
                    continue
                c.close()
                self.assertEqual(status, 429)
                self.assertLess(time.monotonic(), deadline, "closed streams kept their places")
                time.sleep(0.05)
            c, status = self.open_stream(cookie, own)
            c.close()
            self.assertEqual(status, 429, "a ninth stream of one session")
            for c in streams:
                c.close()
        self.assertEqual(self.command(s, "status").status_code, 200)


class BrowserTest(WebTestCase):
    """A person at the page in headless Chromium: every click goes through the
    page, every check looks at what the page shows or at the node itself."""
    PAGES = ["", "pairing", "requests", "devices", "activity", "storage", "settings"]

    def setUp(self):
        super().setUp()
        missing = [tool for tool in ("chromium", "chromedriver", "zbarimg") if not shutil.which(tool)]
        try:
            import selenium  # noqa: F401
        except ImportError:
            missing.append("python3-selenium")
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        self.shots = os.environ.get("VEX_WEB_SCREENSHOTS") or os.path.join(self.dir, "screenshots")
        os.makedirs(self.shots, exist_ok=True)

    def browser(self, language="ru"):
        """Headless Chromium asking for pages in language (its Accept-Language)."""
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.dir)
        # Nothing but the page on loopback: no updates, sync, metrics or proxy lookups.
        for arg in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                    "--no-default-browser-check", "--disable-default-apps", "--disable-extensions",
                    "--no-proxy-server", "--lang=" + language, "--accept-lang=" + language,
                    "--window-size=1280,800", "--user-data-dir=" + profile):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver"),
                                                  log_path=os.path.join(self.dir, "chromedriver.log")),
                                  options=options)
        self.addCleanup(driver.quit)
        driver.set_script_timeout(TIMEOUT)
        return driver

    def wait_for(self, driver, condition, what):
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        # The page redraws itself on every event: an element may go between finding and reading it.
        try:
            return WebDriverWait(driver, TIMEOUT, poll_frequency=0.1, ignored_exceptions=(
                NoSuchElementException, StaleElementReferenceException)).until(lambda d: condition(d))
        except Exception:
            self.fail("%s; the page shows:\n%s\nmessage: %s" % (what, driver.find_element("id", "main").text,
                                                               driver.find_element("id", "snack").text))

    def wait_text(self, driver, text, element_id="main"):
        self.wait_for(driver, lambda d: text in d.find_element("id", element_id).text, "no %r" % text)

    def open_page(self, driver, page):
        driver.find_element("css selector", 'nav a[href="#/%s"]' % page).click()
        self.wait_for(driver, lambda d: d.find_element("css selector", 'nav a[aria-current="page"]')
                      .get_attribute("href").endswith("#/" + page), "page %s not shown" % page)

    def shoot(self, driver, name):
        """Screenshots at a desktop's 1280 × 800 and a phone's 390 × 844; on the
        phone nothing may stick out sideways. Returns the desktop one's path."""
        paths = []
        for width, height, label in ((1280, 800, "desktop"), (390, 844, "phone")):
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
            time.sleep(0.3)
            overflow = driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "%s is wider than %d px" % (name, width))
            path = os.path.join(self.shots, "web-%s-%s.png" % (name, label))
            driver.save_screenshot(path)
            paths.append(path)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        return paths[0]

    def qr_payload(self, path):
        r = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, "no QR code in %s" % path)
        return json.loads(r.stdout.decode().strip())

    def click_button(self, driver, text, scope="main"):
        from selenium.common.exceptions import StaleElementReferenceException

        def find_and_click(d):
            try:
                for button in d.find_element("id" if scope == "main" else "tag name", scope).find_elements(
                        "tag name", "button"):
                    if button.text.strip() == text and button.is_displayed():
                        button.click()
                        return True
            except StaleElementReferenceException:
                pass  # redrawn meanwhile: look again
            return False
        self.wait_for(driver, find_and_click, "no button %r" % text)

    def test_a_new_user_pairs_approves_revokes_and_changes_settings(self):
        self.start_web_node()
        d = self.browser()
        d.get(self.login_link())
        self.wait_text(d, "Закончим настройку")
        self.assertEqual(d.current_url, self.base + "/", "the login page leads on to the page")
        self.shoot(d, "home")

        # Pairing by the QR read off the screen.
        self.open_page(d, "pairing")
        self.wait_for(d, lambda d: d.execute_script(
            "const i = document.querySelector('img[alt=\"qr code\"]'); return i && i.complete && i.naturalWidth > 0"),
            "no QR image")
        payload = self.qr_payload(self.shoot(d, "pairing"))
        self.assertEqual(payload["code"], d.find_element("id", "pair-code").text)
        self.assertEqual(payload["reach"]["port"], self.port)
        scanner = Phone(self.port, "phone-qr", "Pixel")
        self.assertEqual(scanner.pair(payload["code"], payload["qr_secret"])[0], 200)
        self.wait_text(d, "Устройство подключено.")

        # A manual request appears without a reload and is approved.
        d.execute_script("window.vexNotReloaded = true")
        self.click_button(d, "Новый код")
        self.wait_for(d, lambda d: d.find_element("id", "pair-code").text != payload["code"], "no new code")
        code = d.find_element("id", "pair-code").text
        typist = Phone(self.port, "phone-typed", "Galaxy")
        status, body = typist.pair(code)
        self.assertEqual((status, body["status"]), (202, "pending"))
        self.wait_text(d, "Подтвердите подключение")
        self.wait_text(d, "Galaxy просит доступ к этому хранилищу.")
        self.assertTrue(d.execute_script("return window.vexNotReloaded === true"), "the page was reloaded")
        self.assertEqual(d.find_element("id", "request-count").text, "1")
        self.shoot(d, "approval")
        self.click_button(d, "Разрешить")
        self.wait_text(d, "Подключить телефон")
        self.assertEqual(typist.pair(code)[0], 200)

        # Revoke with wipe, behind its confirmation.
        digest, r = scanner.put(b"ciphertext from the scanner")
        self.assertEqual(r.status_code, 200)
        folder = os.path.join(self.root, "users", "phone-qr")
        self.assertTrue(os.path.isdir(folder))
        self.open_page(d, "devices")
        self.wait_text(d, "Galaxy")
        self.wait_text(d, "27 B · 1 файлов")
        self.shoot(d, "devices")
        d.find_element("css selector", 'button[aria-label="Отключить устройство Pixel"]').click()
        self.wait_text(d, "Устройство «Pixel» потеряет доступ.", "dialog")
        self.click_button(d, "Отмена", scope="dialog")
        self.assertTrue(os.path.isdir(folder), "cancelling keeps the device and its data")
        d.find_element("css selector", 'button[aria-label="Отключить устройство Pixel"]').click()
        d.find_element("id", "wipe").click()
        self.shoot(d, "revoke")
        self.click_button(d, "Отозвать", scope="dialog")
        self.wait_text(d, "Устройство отключено, его данные удалены", "snack")
        self.wait_for(d, lambda d: "Pixel" not in d.find_element("id", "main").text, "Pixel still listed")
        self.assertFalse(os.path.exists(folder))
        self.assertEqual(scanner.get(digest).status_code, 401)
        self.assertIn("Доступ отозван · успешно · устройство: phone-qr · ui+wipe", self.ok("audit"))

        self.open_page(d, "activity")
        self.wait_text(d, "Доступ отозван · успешно")
        self.shoot(d, "activity")
        self.open_page(d, "storage")
        self.wait_text(d, "По устройствам")
        self.shoot(d, "storage")
        self.open_page(d, "requests")
        self.wait_text(d, "Запросов нет")
        self.shoot(d, "requests")

        # Settings: a PIN refused, set, removed; the port changed.
        self.open_page(d, "settings")
        self.wait_text(d, "PIN выключен")
        self.shoot(d, "settings")
        for pin, outcome in (("1234567", "Ошибка: PIN должен содержать 8–12 цифр"), ("12345678", "PIN сохранён")):
            self.click_button(d, "Задать" if "выключен" in d.find_element("id", "pin-state").text else "Сменить")
            field = self.wait_for(d, lambda d: d.find_element("id", "pin-input"), "no PIN field")
            field.send_keys(pin)
            self.click_button(d, "Сохранить", scope="dialog")
            self.wait_text(d, outcome, "snack")
        self.wait_text(d, "PIN включён")
        self.assertTrue(json.loads(self.ok("--json", "status"))["pairing_pin_enabled"])
        self.click_button(d, "Выключить")
        self.wait_text(d, "PIN выключен")
        self.assertFalse(json.loads(self.ok("--json", "status"))["pairing_pin_enabled"])

        port_field = d.find_element("id", "port-input")
        for text in ("80", "порт"):
            port_field.clear()
            port_field.send_keys(text)
            self.click_button(d, "Применить")
            self.wait_text(d, "Порт должен быть 1024–65535", "snack")
        new_port = free_port()
        port_field.clear()
        port_field.send_keys(str(new_port))
        self.click_button(d, "Применить")
        self.wait_text(d, "Порт обновлён: %d" % new_port, "snack")
        status = json.loads(self.ok("--json", "status"))
        self.assertEqual((status["port"], status["server_running"]), (new_port, True))
        self.assertEqual(requests.get("http://127.0.0.1:%d/ryx/health" % new_port, timeout=TIMEOUT).status_code, 200)

    def test_a_hostile_name_cannot_turn_the_pages_sentences_around(self):
        # A right-to-left override left open would reverse the rest of every
        # sentence the name sits in ("…esol lliw…").
        hostile = "Pixel\u202E 2\u2066"
        shown = "Pixel 2"
        self.start_web_node()
        d = self.browser()
        d.get(self.login_link())
        self.wait_text(d, "Закончим настройку")
        self.open_page(d, "pairing")
        self.wait_for(d, lambda d: re.fullmatch(r"\d{6}", d.find_element("id", "pair-code").text), "no code")
        code = d.find_element("id", "pair-code").text
        phone = Phone(self.port, "phone-bidi", hostile)
        self.assertEqual(phone.pair(code)[0], 202)
        self.wait_text(d, "Подтвердите подключение")
        sentence = shown + " просит доступ к этому хранилищу. Разрешайте только запрос, который вы только что начали в VEX Messenger."

        def in_order(element):
            """The name (its <bdi>) is drawn before the words that follow it, on the same line."""
            return d.execute_script("""
                const bdi = arguments[0].querySelector('bdi');
                const after = document.createRange();
                after.setStart(bdi.nextSibling, 0); after.setEnd(bdi.nextSibling, 3);
                const name = bdi.getBoundingClientRect(), rest = after.getClientRects()[0];
                return name.right <= rest.left + 1 && Math.abs(name.top - rest.top) < 4;""", element)

        prompt = d.find_element("xpath", "//p[bdi]")
        self.assertEqual(prompt.text, sentence)
        self.assertTrue(in_order(prompt), "the sentence was reordered")
        self.shoot(d, "bidi-approval")
        self.click_button(d, "Разрешить")
        self.wait_text(d, "Подключить телефон")
        self.assertEqual(phone.pair(code)[0], 200)

        self.open_page(d, "devices")
        self.wait_text(d, shown)
        self.assertNotIn("\u202E", d.find_element("id", "main").text)
        d.find_element("css selector", 'button.danger').click()
        self.wait_text(d, "Устройство «%s» потеряет доступ." % shown, "dialog")
        self.assertTrue(in_order(d.find_element("xpath", "//dialog//p[bdi]")), "the revoke sentence was reordered")
        self.shoot(d, "bidi-revoke")
        self.click_button(d, "Отмена", scope="dialog")
        self.open_page(d, "activity")
        self.wait_text(d, "Устройство подключено")
        self.assertNotIn("\u202E", d.find_element("id", "main").text)
        self.shoot(d, "bidi-activity")
        # The terminal isolates the name where it sits inside a sentence.
        peers = self.ok("peers")
        self.assertIn("\u2068" + shown + "\u2069", peers)
        self.assertNotIn("\u202E", peers)

    def test_an_english_browser_reads_the_page_in_english(self):
        self.start_web_node()  # the node's own locale is C: Russian
        d = self.browser(language="en-US")
        d.get(self.login_link())
        self.wait_text(d, "Let's finish setting up")
        self.wait_for(d, lambda d: d.find_element("css selector", "nav").text.startswith("Home"), "nav not in English")
        shown = d.find_element("tag name", "body").text
        self.assertIsNone(CYRILLIC.search(shown), shown)
        self.assertEqual(d.execute_script("return [document.documentElement.lang, document.title]"),
                         ["en", "Personal storage"])
        self.shoot(d, "home-english")
        self.open_page(d, "settings")
        self.wait_text(d, "Storage settings")
        shown = d.find_element("id", "main").text
        self.assertIsNone(CYRILLIC.search(shown), shown)

        # The first load stays within 150 KiB with the English catalog.
        s = self.session()
        sizes = {path: len(s.get(self.base + path, headers={"Accept-Language": "en-GB,en;q=0.9"}, timeout=TIMEOUT).content)
                 for path in ("/", "/app.js", "/style.css", "/icon.svg", "/api/texts")}
        self.assertLessEqual(sum(sizes.values()), 150 * 1024, sizes)

    def test_a_busy_port_is_shown_in_words(self):
        self.start_web_node()
        d = self.browser()
        d.get(self.login_link())
        self.wait_text(d, "Закончим настройку")
        self.open_page(d, "settings")
        with socket.socket(socket.AF_INET6) as holder:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            holder.bind(("::", 0))
            holder.listen()
            busy = holder.getsockname()[1]
            field = d.find_element("id", "port-input")
            field.clear()
            field.send_keys(str(busy))
            self.click_button(d, "Применить")
            self.wait_for(d, lambda d: d.find_element("id", "snack").text.startswith("Ошибка: "), "no error shown")
            message = d.find_element("id", "snack").text
            self.assertIn(str(busy), message)
            self.assertNotRegex(message, r"Error|errno|std::|vex::")
            self.shoot(d, "busy-port")

    def test_keyboard_names_and_no_inline_script(self):
        self.start_web_node()
        d = self.browser()
        d.get(self.login_link())
        self.wait_text(d, "Закончим настройку")
        for page in self.PAGES:
            with self.subTest(page=page or "home"):
                d.get(self.base + "/#/" + page)
                self.wait_for(d, lambda d: "Загрузка" not in d.find_element("id", "main").text, "page not drawn")
                controls = d.find_elements("css selector", "button, a[href], input, select, summary")
                hidden = "return arguments[0].tagName !== 'SUMMARY' && !!arguments[0].closest('details:not([open])')"
                unnamed = [c.get_attribute("outerHTML")[:80] for c in controls
                           if c.is_displayed() and not d.execute_script(hidden, c) and not c.accessible_name.strip()]
                self.assertEqual(unnamed, [], "controls without an accessible name")

        # Everything by keyboard: Tab to the PIN button, Enter, type, Enter.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        d.get(self.base + "/#/settings")
        self.wait_text(d, "PIN выключен")
        for _ in range(80):
            if d.execute_script("return document.activeElement && document.activeElement.id") == "pin-set":
                break
            ActionChains(d).send_keys(Keys.TAB).perform()
        else:
            self.fail("the PIN button cannot be reached with Tab")
        ActionChains(d).send_keys(Keys.ENTER).perform()
        self.wait_for(d, lambda d: d.execute_script("return document.activeElement.id") == "pin-input",
                      "the PIN field is not focused")
        ActionChains(d).send_keys("87654321", Keys.ENTER).perform()
        self.wait_text(d, "PIN включён")
        self.assertTrue(json.loads(self.ok("--json", "status"))["pairing_pin_enabled"])

        # The policy stops a script put into the page, and no handler text runs.
        ran = d.execute_script(
            "const s = document.createElement('script'); s.textContent = 'window.vexInline = 1';"
            "document.body.append(s); return window.vexInline === 1")
        self.assertFalse(ran, "an inline script ran")
        log = [e["message"] for e in d.get_log("browser")] if "browser" in d.log_types else []
        self.assertFalse([m for m in log if "Content Security Policy" in m and "app.js" in m], log)


if __name__ == "__main__":
    unittest.main()
