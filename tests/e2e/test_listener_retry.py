"""Listeners whose port cannot be had at start, through bt-harness: the hook intake, the tool
bridge and the answer server are tried again until they bind; the start-up problems name what
is missing and go once the retry binds; a session started afterwards gets its tools file and
the answer address, and the bridge serves its calls.

The test runs itself again inside a private user and network namespace (`unshare`), where the
range of ports the system hands out can be narrowed and every port of it held."""

import http.client
import json
import os
import socket
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import wait_until  # noqa: E402

INSIDE = "BT_LISTENER_RETRY_NAMESPACE"
RANGE = (41000, 41015)


class PortsTaken(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        os.makedirs(self.sandbox.data)
        self.work = os.path.join(self.sandbox.root, "work")
        os.makedirs(self.work)
        self.bin = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.bin)
        claude = os.path.join(self.bin, "claude")
        with open(claude, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(claude, stat.S_IRWXU)
        # Every port the system may hand out is someone else's.
        self.held = []
        for port in range(RANGE[0], RANGE[1] + 1):
            s = socket.socket()
            s.bind(("127.0.0.1", port))
            s.listen(1)
            self.held.append(s)
        self.addCleanup(self.free)

    def free(self):
        for s in self.held:
            s.close()
        self.held = []

    def mcp_file(self, sid):
        return os.path.join(self.sandbox.data, "browser", "mcp", sid + ".json")

    def spawn(self, h, sid):
        self.assertIsNone(h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": [], "cols": 80, "rows": 24}))

    def test_listeners_bind_once_their_port_is_free(self):
        h = btharness.Harness(self.sandbox, env=self.sandbox.env(
            PATH=self.bin + ":" + os.environ["PATH"], BRAMBLETIDE_RETRY_MS="200"))
        self.addCleanup(h.close)
        info = h.ok("app_info")
        self.assertIsNone(info["hook_port"])
        problems = {p["text"]: p["missing"] for p in info["startup_problems"]}
        self.assertEqual(problems, {
            "phone answers: bind: Address already in use":
                "permission requests cannot be answered from the phone or the vorn board; it is tried again until it starts",
            "browser tools: bind: Address already in use":
                "sessions started now have no browser, worker or model tools; it is tried again until it starts",
            "hook server: bind: Address already in use":
                "sessions send no events, so their status highlights stay as they are; it is tried again until it starts",
        })
        with open(os.path.join(self.sandbox.data, "session-hooks.json")) as f:
            self.assertNotIn("/ask/", f.read())
        # A session started meanwhile has no tools.
        self.spawn(h, "before")
        self.assertFalse(os.path.exists(self.mcp_file("before")))

        self.free()
        wait_until(lambda: h.ok("app_info")["startup_problems"] == [], timeout=20, what="no start-up problems")
        info = h.ok("app_info")
        self.assertIsNone(info["startup_error"])
        self.assertIsInstance(info["hook_port"], int)
        h.next_event("startup-changed")
        with open(os.path.join(self.sandbox.data, "session-hooks.json")) as f:
            self.assertIn("http://127.0.0.1:", json.dumps(json.load(f)))
        self.assertNotIn("startup error: hook", h.ok("diagnostics"))

        # Started now: the session has its tools file, and the bridge it names serves it.
        self.spawn(h, "after")
        text = btharness.wait_for_text(self.mcp_file("after"), lambda t: t.strip().endswith("}"))
        env = json.loads(text)["mcpServers"]["brambletide"]["env"]
        port = int(env["BRAMBLETIDE_BROWSER"].rsplit(":", 1)[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/call", body=json.dumps({"tab": "after", "tool": "model_list", "args": {}}),
                     headers={"Content-Type": "application/json", "Connection": "close",
                              "X-Brambletide-Browser": env["BRAMBLETIDE_BROWSER_TOKEN"]})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertIn("ok", json.loads(resp.read()))
        conn.close()
        self.assertFalse(os.path.exists(self.mcp_file("before")))


def main():
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--net", sys.executable, *sys.argv], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("%d %d" % RANGE)
    unittest.main()


if __name__ == "__main__":
    main()
