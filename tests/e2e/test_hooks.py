"""The hook road end to end: the real Claude Code (pinned under tests/claude) runs against the
scripted model server, its hooks run the built program's --hook command, and bt-harness (the
real setup) receives, logs and emits each event. Also the intake server's refusals and the
hook command's limits, driven over real HTTP."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))

import btharness  # noqa: E402
from model_server import ModelServer, claude_env, claude_program, prepare_claude_home, text, tool_use  # noqa: E402

PROGRAM = os.path.join(btharness.BUILD, "brambletide")


def endpoint(sandbox):
    with open(os.path.join(sandbox.data, "endpoint.json"), encoding="utf-8") as f:
        return json.load(f)


def post(port, body, headers=None, path="/hook", method="POST"):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def run_hook(env, stdin=b"", timeout=10):
    start = time.monotonic()
    r = subprocess.run([PROGRAM, "--hook"], input=stdin, env=env, capture_output=True, timeout=timeout)
    return r, time.monotonic() - start


class CaptureServer:
    """A listener on 127.0.0.1 that does one of: answer 204, never answer, close at once.
    Keeps the raw bytes of each connection."""

    def __init__(self, mode="answer"):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self._held = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.mode == "close":
                conn.close()
                self.received.append(b"")
                continue
            if self.mode == "silent":
                self._held.append(conn)
                self.received.append(b"")
                continue
            data = b""
            conn.settimeout(5)
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(body) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    body += chunk
                data = head + b"\r\n\r\n" + body
                self.received.append(data)  # before the answer, which lets the client end
                data = None
                conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            conn.close()
            if data is not None:
                self.received.append(data)

    def write_endpoint(self, path, token="0" * 32):
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"port": self.port, "token": token, "pid": os.getpid()}, f)

    def close(self):
        self.sock.close()
        for c in self._held:
            c.close()


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class RealClaudeCode(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.project = os.path.join(self.sandbox.root, "project")
        os.makedirs(self.project)
        self.project = os.path.realpath(self.project)
        self.model = ModelServer()
        # APPIMAGE names the program the global hooks run: the built lean program.
        self.harness = btharness.Harness(self.sandbox, env=self.sandbox.env(APPIMAGE=PROGRAM))
        prepare_claude_home(self.sandbox.home, [self.project])

    def tearDown(self):
        self.harness.close()
        self.model.close()
        self.sandbox.close()

    def run_claude(self, extra_args=(), **env):
        session = str(uuid.uuid4())
        base = self.sandbox.env()
        r = subprocess.run([claude_program(), "-p", "please write the file", "--session-id", session,
                            "--permission-mode", "acceptEdits", *extra_args],
                           cwd=self.project, env=claude_env(self.model, self.sandbox.home, base=base, **env),
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        return session

    def events_until_end(self, session):
        self.harness.next_event("hook-event", timeout=30,
                                where=lambda m: m["payload"].get("hook_event_name") == "SessionEnd"
                                and m["payload"].get("session_id") == session)
        return [m["payload"] for m in self.harness.all_events
                if m["event"] == "hook-event" and m["payload"].get("session_id") == session]

    def test_global_hooks_bring_every_session_event(self):
        self.assertTrue(self.harness.ok("global_hooks_set", {"enable": True}))
        with open(os.path.join(self.sandbox.home, ".claude", "settings.json"), encoding="utf-8") as f:
            settings = json.load(f)
        self.assertIn("--hook", settings["hooks"]["Stop"][0]["hooks"][0]["command"])

        target = os.path.join(self.project, "notes.txt")
        self.model.script(tool_use("Write", {"file_path": target, "content": "from the model\n"}), text("Written."))
        session = self.run_claude()
        events = self.events_until_end(session)
        names = [e["hook_event_name"] for e in events]
        for wanted in ("SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop"):
            self.assertIn(wanted, names)
        self.assertLess(names.index("SessionStart"), names.index("UserPromptSubmit"))
        self.assertLess(names.index("UserPromptSubmit"), names.index("Stop"))
        for e in events:
            self.assertEqual(e["cwd"], self.project)
            self.assertNotIn("bt_tab", e)
        with open(target, encoding="utf-8") as f:
            self.assertEqual(f.read(), "from the model\n")

        log = self.sandbox.log_text()
        short = session[:8]
        self.assertRegex(log, r"INFO  hook  SessionStart     %s \(external\) cwd=%s source=startup" % (short, self.project))
        self.assertRegex(log, r"INFO  hook  UserPromptSubmit %s \(external\) cwd=%s\n" % (short, self.project))
        self.assertRegex(log, r"INFO  hook  PreToolUse       %s \(external\) cwd=%s tool_name=Write" % (short, self.project))
        self.assertRegex(log, r"INFO  hook  Stop             %s \(external\) cwd=%s" % (short, self.project))

        # Removing the hooks stops the events.
        self.assertFalse(self.harness.ok("global_hooks_set", {"enable": False}))
        quiet = self.run_claude()
        # Whatever the quiet run sent was handled before its hook commands returned, so a
        # marker posted now is emitted after all of it.
        e = endpoint(self.sandbox)
        marker = {"hook_event_name": "Notification", "session_id": "marker-" + quiet}
        self.assertEqual(post(e["port"], json.dumps(marker).encode(), {"X-Brambletide-Token": e["token"]}), 204)
        self.harness.next_event("hook-event", where=lambda m: m["payload"].get("session_id") == "marker-" + quiet)
        self.assertEqual([m for m in self.harness.all_events if m["payload"].get("session_id") == quiet], [])

    def test_session_settings_file_tags_every_event_with_the_tab(self):
        hooks_file = os.path.join(self.sandbox.data, "session-hooks.json")
        self.model.script(tool_use("Bash", {"command": "echo hi > made-by-bash.txt", "description": "make a file"}),
                          text("Done here."))
        session = self.run_claude(["--settings", hooks_file], BRAMBLETIDE_TAB="console-tab-42")
        events = self.events_until_end(session)
        names = [e["hook_event_name"] for e in events]
        for wanted in ("SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop", "SessionEnd"):
            self.assertIn(wanted, names)
        for e in events:
            self.assertEqual(e["bt_tab"], "console-tab-42")
            self.assertEqual(e["cwd"], self.project)
        self.assertTrue(os.path.exists(os.path.join(self.project, "made-by-bash.txt")))
        log = self.sandbox.log_text()
        self.assertIn("INFO  hook  Stop             console- cwd=%s" % self.project, log)
        self.assertNotIn("(external)", log)


class IntakeServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.harness = btharness.Harness()
        cls.sandbox = cls.harness.sandbox
        cls.endpoint = endpoint(cls.sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.harness.close()

    def test_endpoint_file_is_private_and_well_formed(self):
        path = os.path.join(self.sandbox.data, "endpoint.json")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, encoding="utf-8") as f:
            raw = f.read()
        e = self.endpoint
        self.assertEqual(raw, '{\n  "port": %d,\n  "token": "%s",\n  "pid": %d\n}' % (e["port"], e["token"], e["pid"]))
        self.assertRegex(e["token"], r"^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")
        self.assertEqual(e["pid"], self.harness.proc.pid)
        self.sandbox.wait_logged("INFO  hook endpoint 127.0.0.1:%d" % e["port"])

    def test_refusals_and_acceptance(self):
        port, token = self.endpoint["port"], self.endpoint["token"]
        event = json.dumps({"hook_event_name": "Notification", "session_id": "refusal-test"}).encode()
        cases = [
            ("no token", {}, "/hook", "POST", event, 403),
            ("wrong token", {"X-Brambletide-Token": "f" * 32}, "/hook", "POST", event, 403),
            ("token a byte short", {"X-Brambletide-Token": token[:-1]}, "/hook", "POST", event, 403),
            ("no token, other route", {}, "/elsewhere", "GET", None, 403),
            ("right token, GET", {"X-Brambletide-Token": token}, "/hook", "GET", None, 404),
            ("right token, trailing slash", {"X-Brambletide-Token": token}, "/hook/", "POST", event, 404),
            ("right token, query", {"X-Brambletide-Token": token}, "/hook?x=1", "POST", event, 404),
            ("not JSON", {"X-Brambletide-Token": token}, "/hook", "POST", b"{not json", 400),
            ("lower-case header name", {"x-brambletide-token": token}, "/hook", "POST", event, 204),
        ]
        for name, headers, path, method, body, status in cases:
            with self.subTest(name):
                self.assertEqual(post(port, body, headers, path, method), status)

    def test_two_token_headers_second_right(self):
        port, token = self.endpoint["port"], self.endpoint["token"]
        body = json.dumps({"hook_event_name": "Notification", "session_id": "two-headers"}).encode()
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brambletide-Token: wrong\r\n"
                      b"X-Brambletide-Token: " + token.encode() + b"\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % len(body) + body)
            answer = s.recv(100)
        self.assertTrue(answer.startswith(b"HTTP/1.1 204"), answer)
        self.harness.next_event("hook-event", where=lambda m: m["payload"].get("session_id") == "two-headers")

    def test_not_json_is_neither_logged_nor_emitted(self):
        port, token = self.endpoint["port"], self.endpoint["token"]
        self.assertEqual(post(port, b"nope-" + b"x" * 20, {"X-Brambletide-Token": token}), 400)
        # An array is JSON: answered 204, emitted unchanged, logged with empty fields.
        self.assertEqual(post(port, b"[1, \"two\"]", {"X-Brambletide-Token": token}), 204)
        msg = self.harness.next_event("hook-event", where=lambda m: isinstance(m["payload"], list))
        self.assertEqual(msg["payload"], [1, "two"])
        self.assertEqual(msg["to"], "*")
        self.assertNotIn("nope-", self.sandbox.log_text())
        self.sandbox.wait_logged("INFO  hook  " + " " * 16 + "  (external) cwd=\n")

    def test_deep_body_is_not_json(self):
        port, token = self.endpoint["port"], self.endpoint["token"]
        deep = b'{"hook_event_name":"Notification","session_id":"deep-body","x":' + b"[" * 48000 + b"]" * 48000 + b"}"
        self.assertEqual(post(port, deep, {"X-Brambletide-Token": token}), 400)
        # The application lives on: the next event is handled, and the deep one left no trace.
        shallow = json.dumps({"hook_event_name": "Notification", "session_id": "after-deep"}).encode()
        self.assertEqual(post(port, shallow, {"X-Brambletide-Token": token}), 204)
        self.harness.next_event("hook-event", where=lambda m: isinstance(m["payload"], dict)
                                and m["payload"].get("session_id") == "after-deep")
        self.assertFalse([m for m in self.harness.all_events
                          if isinstance(m["payload"], dict) and m["payload"].get("session_id") == "deep-body"])
        self.assertNotIn("deep-body", self.sandbox.log_text())

    def test_refused_from_the_head_alone(self):
        # A request without the token is answered before its body: the head announces 100 MB
        # and none of it is sent.
        with socket.create_connection(("127.0.0.1", self.endpoint["port"]), timeout=10) as s:
            s.sendall(b"POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n")
            answer = s.recv(100)
        self.assertTrue(answer.startswith(b"HTTP/1.1 403"), answer)

    def test_stalled_bodies_do_not_shut_out_events(self):
        # Heads with the right token whose bodies never come, far more than the intake holds:
        # the next real --hook event is still taken in.
        port, token = self.endpoint["port"], self.endpoint["token"]
        head = ("POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brambletide-Token: %s\r\nContent-Length: 1000\r\n\r\n"
                % token).encode()
        stalled = []
        try:
            for _ in range(200):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(head)
                stalled.append(s)
            event = json.dumps({"hook_event_name": "Notification", "session_id": "past-the-stalled"}).encode()
            r, took = run_hook(self.sandbox.env(), event)
            self.assertEqual(r.returncode, 0)
            self.assertLess(took, 1.0)
            self.harness.next_event("hook-event", where=lambda m: isinstance(m["payload"], dict)
                                    and m["payload"].get("session_id") == "past-the-stalled")
        finally:
            for s in stalled:
                s.close()

    def test_page_event_is_reduced_and_cut(self):
        port, token = self.endpoint["port"], self.endpoint["token"]
        event = {"hook_event_name": "PostToolUse", "bt_tab": "page-tab", "message": "é" * 300,
                 "tool_response": {"backgroundTaskId": "bg-7", "stdout": "secret output"}}
        self.assertEqual(post(port, json.dumps(event).encode(), {"X-Brambletide-Token": token}), 204)
        msg = self.harness.next_event("hook-event", where=lambda m: isinstance(m["payload"], dict)
                                      and m["payload"].get("bt_tab") == "page-tab")
        self.assertEqual(msg["payload"]["tool_response"], {"backgroundTaskId": "bg-7"})
        self.assertEqual(msg["payload"]["message"], "é" * 200)
        self.sandbox.wait_logged(" message=" + "é" * 120 + "\n")


class HookCommand(unittest.TestCase):
    """The --hook command never fails a hook: exit 0, nothing on either stream, always quick."""

    def setUp(self):
        self.sandbox = btharness.Sandbox()
        os.makedirs(self.sandbox.data)
        self.endpoint_file = os.path.join(self.sandbox.data, "endpoint.json")

    def tearDown(self):
        self.sandbox.close()

    def assertQuiet(self, r):
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"")

    def body_of(self, raw):
        return json.loads(raw.partition(b"\r\n\r\n")[2])

    def test_bodies_and_request_head(self):
        server = CaptureServer()
        server.write_endpoint(self.endpoint_file, token="ab" * 16)
        cases = [
            ("empty input with a tab", b"", "t-1", {"bt_tab": "t-1"}),
            ("not JSON, no tab", b"{oops", None, {}),
            ("array stays as it is", b"[1,2]", "t-2", [1, 2]),
            ("existing bt_tab keeps its place", b'{"a":1,"bt_tab":"old","b":2}', "new", {"a": 1, "bt_tab": "new", "b": 2}),
            ("empty tab is a tab", b'{"a":1}', "", {"a": 1, "bt_tab": ""}),
            ("invalid UTF-8 counts as empty", b'{"a":"\xff"}', None, {}),
            ("nested 48,000 deep counts as not JSON", b'{"a":' + b"[" * 48000 + b"]" * 48000 + b"}", "t-3",
             {"bt_tab": "t-3"}),
        ]
        try:
            for i, (name, stdin, tab, expected) in enumerate(cases):
                with self.subTest(name):
                    r, _ = run_hook(self.sandbox.env(BRAMBLETIDE_TAB=tab), stdin)
                    self.assertQuiet(r)
                    self.assertEqual(len(server.received), i + 1)
                    raw = server.received[i]
                    self.assertEqual(self.body_of(raw), expected)
            head = server.received[0].partition(b"\r\n\r\n")[0].split(b"\r\n")
            self.assertEqual(head, [b"POST /hook HTTP/1.1", b"Host: 127.0.0.1", b"Content-Type: application/json",
                                    b"X-Brambletide-Token: " + b"ab" * 16, b"Content-Length: 16",
                                    b"Connection: close"])
        finally:
            server.close()

    def test_input_cut_at_two_mebibytes(self):
        server = CaptureServer()
        server.write_endpoint(self.endpoint_file)
        limit = 2 * 1024 * 1024
        exact = b'"' + b"x" * (limit - 2) + b'"'
        try:
            r, _ = run_hook(self.sandbox.env(), exact)
            self.assertQuiet(r)
            self.assertEqual(len(self.body_of(server.received[0])), limit - 2)
            r, _ = run_hook(self.sandbox.env(BRAMBLETIDE_TAB="big"), exact + b" ")
            r, _ = run_hook(self.sandbox.env(BRAMBLETIDE_TAB="big"), b'"' + b"x" * limit + b'"')
            self.assertQuiet(r)
            self.assertEqual(self.body_of(server.received[1]), "x" * (limit - 2))
            self.assertEqual(self.body_of(server.received[2]), {"bt_tab": "big"})
        finally:
            server.close()

    def test_limits(self):
        event = b'{"hook_event_name":"Stop"}'
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead_port = dead.getsockname()[1]
        dead.close()  # nobody listens here now
        silent = CaptureServer("silent")
        closing = CaptureServer("close")
        counting = CaptureServer()
        try:
            cases = [
                ("no endpoint file", None, {}, 1.0),
                ("no server at the port", dead_port, {}, 1.0),
                ("server never answers", silent.port, {}, 2.0),
                ("server closes at once", closing.port, {}, 1.0),
                ("job run: nothing sent", counting.port, {"BRAMBLETIDE_JOB": ""}, 1.0),
                ("endpoint file is a named pipe", "pipe", {}, 1.0),
            ]
            for name, port, env, bound in cases:
                with self.subTest(name):
                    if port is None or port == "pipe":
                        if os.path.exists(self.endpoint_file):
                            os.remove(self.endpoint_file)
                        if port == "pipe":
                            os.mkfifo(self.endpoint_file)
                    else:
                        with open(self.endpoint_file, "w") as f:
                            json.dump({"port": port, "token": "t", "pid": 1}, f)
                    r, took = run_hook(self.sandbox.env(**env), event)
                    self.assertQuiet(r)
                    self.assertLess(took, bound)
            self.assertEqual(counting.received, [])
            self.assertEqual(len(silent.received), 1)
        finally:
            silent.close()
            closing.close()
            counting.close()

    def test_unusable_endpoint_files_send_nothing(self):
        server = CaptureServer()
        files = [
            ("port above 65535", '{"port": 70000, "token": "t", "pid": 1}'),
            ("a field missing", '{"port": %d, "token": "t"}' % server.port),
            ("a field repeated", '{"port": %d, "port": %d, "token": "t", "pid": 1}' % (server.port, server.port)),
            ("token not text", '{"port": %d, "token": 5, "pid": 1}' % server.port),
            ("text after the object", '{"port": %d, "token": "t", "pid": 1} x' % server.port),
        ]
        try:
            for name, content in files:
                with self.subTest(name):
                    with open(self.endpoint_file, "w") as f:
                        f.write(content)
                    r, _ = run_hook(self.sandbox.env(), b"{}")
                    self.assertQuiet(r)
            self.assertEqual(server.received, [])
            # An extra key is fine, and the file can be moved with the variable.
            moved = os.path.join(self.sandbox.root, "elsewhere.json")
            with open(moved, "w") as f:
                f.write('{"extra": [1], "port": %d, "token": "t", "pid": 1}' % server.port)
            r, _ = run_hook(self.sandbox.env(BRAMBLETIDE_ENDPOINT_FILE=moved), b"{}")
            self.assertQuiet(r)
            self.assertEqual(len(server.received), 1)
        finally:
            server.close()


class EndpointPlace(unittest.TestCase):
    def test_missing_folder_is_created_and_unwritable_place_reported(self):
        sandbox = btharness.Sandbox()
        try:
            nested = os.path.join(sandbox.root, "a", "b", "endpoint.json")
            with btharness.Harness(sandbox, env=sandbox.env(BRAMBLETIDE_ENDPOINT_FILE=nested)):
                with open(nested, encoding="utf-8") as f:
                    port = json.load(f)["port"]
                self.assertEqual(os.stat(nested).st_mode & 0o777, 0o600)
            sandbox.wait_logged("hook endpoint 127.0.0.1:%d" % port)

            blocked = os.path.join(sandbox.root, "a", "b", "endpoint.json", "inside.json")
            with btharness.Harness(sandbox, env=sandbox.env(BRAMBLETIDE_ENDPOINT_FILE=blocked)):
                pass
            self.assertRegex(sandbox.log_text(),
                             r'WARN  hook endpoint failed: \["hook server: mkdir [^"]*/endpoint.json: [^"]+"\]')
        finally:
            sandbox.close()

    def test_planted_link_never_receives_the_token(self):
        sandbox = btharness.Sandbox()
        try:
            os.makedirs(sandbox.data)
            victim = os.path.join(sandbox.root, "victim.txt")
            with open(victim, "w") as f:
                f.write("untouched")
            os.symlink(victim, os.path.join(sandbox.data, "endpoint.json"))
            with btharness.Harness(sandbox):
                pass
            with open(victim) as f:
                self.assertEqual(f.read(), "untouched")
            self.assertFalse(os.path.islink(os.path.join(sandbox.data, "endpoint.json")))
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
