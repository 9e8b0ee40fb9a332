"""The phone page in headless Chromium (playwright-core under tests/phone driving Debian's
chromium at a phone's size, with touch) against the real phone gateway on loopback: pairing with
a code, the session list, a console's live output, typing and a message from the phone, the
installation files, phone access switched off and on again (the page shows what it missed),
notifications switched on from the page (its push subscription a double aimed at the push
stand-in, which decrypts what the computer sends; the payload then goes to the page's service
worker through DevTools), and, with the real Claude Code against the scripted model server, a
prompt sent and a permission request answered from the page. Screenshots go to BT_PHONE_SHOTS (else a temporary folder)."""

import base64
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from btharness import free_port  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402
from test_consoles import ready_for_keys  # noqa: E402

PHONE_TESTS = os.path.join(HERE, "..", "phone")
PROGRAM = os.path.join(btharness.BUILD, "brambletide")
SHOTS = os.environ.get("BT_PHONE_SHOTS") or os.path.join(tempfile.gettempdir(), "bt-phone-shots")


def driver_missing():
    if not os.path.isdir(os.path.join(PHONE_TESTS, "node_modules", "playwright-core")):
        return "playwright-core is not installed under tests/phone (run npm ci there)"
    if not shutil.which("node") or not os.path.exists(os.environ.get("BT_CHROMIUM", "/usr/bin/chromium")):
        return "node or chromium is missing"
    return None



class Browser:
    """The phone: one page in headless Chromium, driven step by step through tests/phone/drive.mjs."""

    def __init__(self):
        self.proc = subprocess.Popen(["node", os.path.join(PHONE_TESTS, "drive.mjs")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.errors = []
        threading.Thread(target=lambda: self.errors.extend(self.proc.stderr), daemon=True).start()
        ready = self._answer()
        assert ready.get("value") == "ready", ready

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the browser driver ended: " + "".join(self.errors)[-2000:])
        return json.loads(line)

    def step(self, **m):
        self.proc.stdin.write(json.dumps(m) + "\n")
        self.proc.stdin.flush()
        a = self._answer()
        if not a["ok"]:
            raise AssertionError("%s: %s" % (m, a["error"]))
        return a["value"]

    def text(self, has, timeout=30000):
        return self.step(**{"do": "text", "has": has, "timeout": timeout})

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.step(**{"do": "shot", "path": os.path.join(SHOTS, "gateway-" + name + ".png")})

    def close(self):
        try:
            self.proc.stdin.write(json.dumps({"do": "quit"}) + "\n")
            self.proc.stdin.flush()
            self.proc.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def row(sid, name, **extra):
    r = {"id": sid, "name": name, "status": "idle", "unread": 0, "msg": "", "ws": "work", "folder": "",
         "running": True, "pinned": False, "at": int(time.time() * 1000), "mode": "default", "ask": "", "ctx": None}
    r.update(extra)
    return r


class PageBase(unittest.TestCase):
    def setUp(self):
        missing = driver_missing()
        if missing:
            self.skipTest(missing)
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.work = os.path.realpath(os.path.join(self.sandbox.root, "work"))
        os.makedirs(self.work)
        self.port = free_port()
        os.makedirs(self.sandbox.data)
        with open(os.path.join(self.sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "enabled": True, "port": self.port, "address": "https://desk.example"}, f)

    def start(self, env):
        env.setdefault("COMPUTERNAME", "Test desk")
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)
        self.assertTrue(self.h.ok("phone_state")["running"])
        self.b = Browser()
        self.addCleanup(self.b.close)

    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def pair(self):
        code = self.h.ok("phone_pair_start")["code"]
        self.b.step(**{"do": "goto", "url": self.base() + "/#pair=" + code})
        self.b.text("connected")
        self.assertEqual(self.b.step(**{"do": "eval", "js": "() => location.hash"}), "#/")


class StandInConsole(PageBase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.bin)
        path = os.path.join(self.bin, "claude")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho READY-$BRAMBLETIDE_TAB\nstty -echo\nexec cat\n")
        os.chmod(path, stat.S_IRWXU)
        self.start(self.sandbox.env(PATH=self.bin + ":" + os.environ["PATH"]))

    def test_pair_watch_type_install_and_come_back(self):
        b, h = self.b, self.h
        # The first load, as the gateway sends it, stays small.
        b.step(**{"do": "goto", "url": self.base() + "/"})
        b.text("Connect this phone to Test desk")
        b.shot("pair")
        first = sum(r["bytes"] for r in b.step(**{"do": "responses"}) if "/api/" not in r["url"])
        self.assertLess(first, 200 * 1024)
        self.pair()

        h.ok("session_spawn", {"id": "s1", "cwd": self.work, "args": [], "cols": 80, "rows": 24})
        h.ok("phone_sessions", {"list": [row("s1", "api", status="working", msg="Reading files")], "roots": [self.work]})
        b.text("Reading files")
        b.shot("list")
        b.step(**{"do": "tap", "css": 'a[href="#/s/s1"]'})
        b.step(**{"do": "tap", "role": "link", "name": "Console"})
        self.assertTrue(b.step(**{"do": "eval", "js": "() => new Promise((res) => { const t = Date.now();"
                                   " (function look() { const r = document.querySelector('.xterm-rows');"
                                   " if (r && r.textContent.includes('READY-s1')) res(true);"
                                   " else if (Date.now() - t > 30000) res(false); else setTimeout(look, 50); })(); })"}))
        # A new sessions list redraws the view; the console stays as it is.
        h.ok("phone_sessions", {"list": [row("s1", "api", status="needs", ask="Go on?")], "roots": [self.work]})
        b.text("needs you")
        # Typing into the console from the phone reaches the console, and its output comes back.
        b.step(**{"do": "fill", "placeholder": "Type into the console", "value": "typed on the phone"})
        b.step(**{"do": "press", "placeholder": "Type into the console", "key": "Enter"})
        self.assertTrue(b.step(**{"do": "eval", "js": "() => new Promise((res) => { const t = Date.now();"
                                   " (function look() { const r = document.querySelector('.xterm-rows');"
                                   " if (r && r.textContent.includes('typed on the phone')) res(true);"
                                   " else if (Date.now() - t > 30000) res(false); else setTimeout(look, 50); })(); })"}))
        b.shot("console")

        # Phone access switched off: the page says so and keeps trying; on again, it shows what it missed.
        h.ok("phone_enable", {"on": False})
        b.text("Phone access was switched off on Test desk.")
        b.shot("off")
        h.ok("phone_enable", {"on": True})
        h.ok("phone_sessions", {"list": [row("s1", "api", status="done", msg="All finished"), row("s2", "docs")],
                                "roots": [self.work]})
        b.step(**{"do": "goto", "url": self.base() + "/#/"})
        b.text("All finished", timeout=60000)
        b.text("docs")
        b.step(**{"do": "gone", "has": "switched off"})

        # Installation: the manifest and both icons come from the gateway.
        got = b.step(**{"do": "eval", "js": "async () => { const m = await (await fetch(document.querySelector('link[rel=manifest]').href)).json();"
                         " const sizes = []; for (const i of m.icons) { const img = new Image(); img.src = i.src; await img.decode();"
                         " sizes.push(img.naturalWidth + 'x' + img.naturalHeight); } return { name: m.name, display: m.display, sizes }; }"})
        self.assertEqual(got, {"name": "Brambletide", "display": "standalone", "sizes": ["256x256", "512x512"]})
        h.ok("session_kill", {"id": "s1"})


class PushStandIn:
    """A browser's push service for the phone page: the browser's own cannot be reached here, so
    the page's subscription is a double pointing at tests/stubs/push-service, which checks and
    decrypts what the computer sends. The computer reaches it through a curl, first on its PATH
    (`bin`), that takes it for fcm.googleapis.com. Raises SkipTest without python3-cryptography."""

    def __init__(self, root):
        try:
            from cryptography.hazmat.primitives import serialization
            from cryptography.hazmat.primitives.asymmetric import ec
        except ImportError:
            raise unittest.SkipTest("python3-cryptography is missing")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", os.path.join(root, "key.pem"), "-out", os.path.join(root, "cert.pem"), "-days", "1",
                        "-subj", "/CN=fcm.googleapis.com", "-addext", "subjectAltName=DNS:fcm.googleapis.com"],
                       check=True, capture_output=True)
        b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
        browser = ec.generate_private_key(ec.SECP256R1())
        self.p256dh = b64(browser.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))
        self.auth = b64(os.urandom(16))
        with open(os.path.join(root, "browser.json"), "w") as f:
            json.dump({"private": b64(browser.private_numbers().private_value.to_bytes(32, "big")), "auth": self.auth}, f)
        self.record = os.path.join(root, "record")
        self.proc = subprocess.Popen([os.path.join(HERE, "..", "stubs", "push-service"), "--cert", os.path.join(root, "cert.pem"),
                                      "--key", os.path.join(root, "key.pem"), "--record", self.record,
                                      "--browser", os.path.join(root, "browser.json")], stdout=subprocess.PIPE, text=True)
        port = self.proc.stdout.readline().split()[1]
        self.bin = os.path.join(root, "bin")
        os.makedirs(self.bin, exist_ok=True)
        with open(os.path.join(self.bin, "curl"), "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/curl \"$@\" --connect-to fcm.googleapis.com:443:127.0.0.1:%s --cacert %s\n"
                    % (port, os.path.join(root, "cert.pem")))
        os.chmod(os.path.join(self.bin, "curl"), stat.S_IRWXU)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def page_script(self):
        """An init script for the phone page: its PushManager subscribes with the double."""
        return (
            "(() => { if (typeof PushManager === 'undefined') return;"
            " const sub = { endpoint: 'https://fcm.googleapis.com/fcm/send/phone-1', unsubscribe: async () => true,"
            "  toJSON() { return { endpoint: this.endpoint, keys: { p256dh: %s, auth: %s } }; } };"
            " PushManager.prototype.subscribe = async function (o) { localStorage.setItem('bt-test-key', o.applicationServerKey.byteLength); return sub; };"
            " PushManager.prototype.getSubscription = async function () { return localStorage.getItem('bt-test-key') ? sub : null; }; })()"
        ) % (json.dumps(self.p256dh), json.dumps(self.auth))

    def entries(self):
        """Every message the service took, as the record holds them."""
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def notices(self):
        """The decrypted payloads of the messages taken so far."""
        return [json.loads(e["plaintext"]) for e in self.entries() if "plaintext" in e]


class PushNotice(PageBase):
    """Web Push from the page, through the push stand-in; the decrypted payload is then handed to
    the page's service worker."""

    def setUp(self):
        super().setUp()
        self.push = PushStandIn(self.sandbox.root)
        self.addCleanup(self.push.close)
        self.record = self.push.record
        self.start(self.sandbox.env(PATH=self.push.bin + ":" + os.environ["PATH"]))

    def test_switched_on_from_the_page_and_a_notice_shown(self):
        b, h = self.b, self.h
        b.step(**{"do": "init", "js": self.push.page_script()})
        b.step(**{"do": "grant", "origin": self.base()})
        self.pair()
        b.step(**{"do": "goto", "url": self.base() + "/#/more"})
        b.text("Tell me when a session needs you")
        b.step(**{"do": "tap", "css": '[data-keep="sw-needs"]'})
        b.text("Send a test notification")
        # The computer's public key reached the browser's subscribe as 65 raw bytes.
        self.assertEqual(b.step(**{"do": "eval", "js": "() => localStorage.getItem('bt-test-key')"}), "65")
        b.shot("notifications-on")
        (phone,) = h.ok("phone_state")["phones"]
        self.assertTrue(h.ok("phone_push_test", {"id": phone["id"]}).startswith("Sent."))
        records = btharness.wait_for_text(self.record, lambda t: "plaintext" in t or "decrypt_error" in t)
        entry = json.loads(records.splitlines()[0])
        self.assertTrue(entry["jwt_ok"], entry)
        self.assertNotIn("decrypt_error", entry)
        payload = json.loads(entry["plaintext"])
        self.assertTrue(payload.get("t"), payload)
        # The same message as if the browser's push service had delivered it; then a session's notice.
        # Each is checked as it shows: a headless browser may put an older notice away by itself.
        tag = payload["s"] if isinstance(payload.get("s"), str) and payload["s"] else "brambletide"
        cases = [
            (entry["plaintext"], {"title": payload["t"], "body": payload.get("b", ""), "tag": tag, "go": "#/s/" + tag if payload.get("s") else "#/"}),
            (json.dumps({"t": "api", "b": "Claude is waiting for you", "s": "s1", "k": "needs"}),
             {"title": "api", "body": "Claude is waiting for you", "tag": "s1", "go": "#/s/s1"}),
            # The same session's next notice takes the place of the one before.
            (json.dumps({"t": "api is done", "b": "All finished", "s": "s1", "k": "done"}),
             {"title": "api is done", "body": "All finished", "tag": "s1", "go": "#/s/s1"}),
        ]
        for data, want in cases:
            # The developer tools' delivery into a headless browser is not the push service: on a
            # loaded machine it can be lost while the worker starts, so an unseen message is handed
            # over again; what the worker shows for it is what is checked.
            for _ in range(3):
                b.step(**{"do": "push", "data": data})
                shown = b.step(**{"do": "eval", "js": (
                    "() => new Promise((res) => { const t = Date.now(); (async function look() {"
                    " const n = await (await navigator.serviceWorker.ready).getNotifications();"
                    " if (n.some((x) => x.tag === %s && x.title === %s) || Date.now() - t > 15000) res(n.map((x) => ({ title: x.title, body: x.body, tag: x.tag, go: x.data.go })));"
                    " else setTimeout(look, 50); })(); })") % (json.dumps(want["tag"]), json.dumps(want["title"]))})
                if any(n["tag"] == want["tag"] and n["title"] == want["title"] for n in shown):
                    break
            self.assertIn(want, shown)
        self.assertEqual([n["title"] for n in shown if n["tag"] == "s1"], ["api is done"])


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (run npm ci there)")
class RealClaudeAsk(PageBase):
    def test_a_permission_request_answered_from_the_page(self):
        model = ModelServer()
        self.addCleanup(model.close)
        model.script(tool_use("Bash", {"command": "touch proof.txt", "description": "make the proof"}), text("ALL_DONE_MARKER"))
        prepare_claude_home(self.sandbox.home, [self.work])
        env = claude_env(model, self.sandbox.home, base=self.sandbox.env(APPIMAGE=PROGRAM))
        env["PATH"] = os.path.dirname(claude_program()) + ":" + env["PATH"]
        self.start(env)
        self.pair()
        b, h = self.b, self.h
        sid = str(uuid.uuid4())
        h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": ["--session-id", sid, "--permission-mode", "default"], "cols": 120, "rows": 40})
        h.ok("phone_sessions", {"list": [row(sid, "proof", status="working")], "roots": [self.work]})
        b.step(**{"do": "goto", "url": self.base() + "/#/s/" + sid})
        h.next_event("hook-event", timeout=90, where=lambda m: m["payload"].get("hook_event_name") == "SessionStart")
        ready_for_keys(h, sid)
        # The prompt is sent from the phone's message box.
        b.step(**{"do": "fill", "label": "Message to Claude", "value": "make the proof file"})
        b.step(**{"do": "tap", "role": "button", "name": "Send"})
        b.text("Claude wants to run", timeout=120000)
        b.text("touch proof.txt")
        b.shot("ask")
        self.assertFalse(os.path.exists(os.path.join(self.work, "proof.txt")), "the tool waits for the answer")
        b.step(**{"do": "tap", "role": "button", "name": "Allow"})
        h.next_event("hook-event", timeout=120,
                     where=lambda m: m["payload"].get("hook_event_name") == "Stop" and m["payload"].get("bt_tab") == sid)
        self.assertTrue(os.path.exists(os.path.join(self.work, "proof.txt")))
        b.step(**{"do": "gone", "has": "Claude wants to run"})
        # The chat shows the conversation once the session moves on.
        # The transcript's last line may land a moment after the Stop event: each new row makes the page read the chat again.
        deadline = time.time() + 30
        while True:
            h.ok("phone_sessions", {"list": [row(sid, "proof", status="done", at=int(time.time() * 1000))], "roots": [self.work]})
            try:
                b.text("ALL_DONE_MARKER", timeout=3000)
                break
            except AssertionError:
                if time.time() > deadline:
                    raise
        b.shot("chat")
        h.ok("session_kill", {"id": sid})


if __name__ == "__main__":
    unittest.main()
