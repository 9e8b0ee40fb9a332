"""The session browser, black-box: bt-harness with Debian's Chromium in headless mode (through
tests/stubs/chromium, which maps every host onto loopback), tool calls over the tool bridge,
pages served by a loopback HTTP server of the test."""

import http.client
import http.server
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import btharness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(HERE, "..", "stubs", "chromium")
HAVE_CHROMIUM = os.path.exists("/usr/lib/chromium/chromium") or os.path.exists("/usr/lib/chromium-browser/chromium-browser")


class Site:
    """A loopback HTTP server that serves one small page for every path and logs each request
    (with its Host header), so a test can see what reached it."""

    def __init__(self):
        site = self
        self.log = []
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with site.lock:
                    site.log.append((self.headers.get("Host", ""), self.path))
                body = b"<!doctype html><title>Test page</title><p id=x>hello</p>"
                if self.path.startswith("/jump?to="):
                    # A page that leaves for another address once it has loaded.
                    target = self.path[len("/jump?to="):]
                    body = ("<!doctype html><title>Jump</title><script>addEventListener('load', () => "
                            "setTimeout(() => { location.href = %s; }, 50));</script>" % json.dumps(target)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hosts(self):
        with self.lock:
            return [h for h, _ in self.log]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chromium_pids_under(root):
    """Pids of running processes whose command line names a profile folder under `root`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if root in cmd and "chromium" in cmd and state != "Z":
            found.append(int(pid))
    return found


@unittest.skipUnless(HAVE_CHROMIUM, "Chromium is not installed (bash scripts/deps.sh)")
class SessionBrowser(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.work = os.path.join(self.sandbox.root, "work")
        os.makedirs(self.work)
        self.bin = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.bin)
        claude = os.path.join(self.bin, "claude")
        with open(claude, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(claude, stat.S_IRWXU)
        self.site = Site()
        self.addCleanup(self.site.close)

    def harness(self, **env):
        h = btharness.Harness(self.sandbox, env=self.sandbox.env(
            PATH=self.bin + ":" + os.environ["PATH"], BRAMBLETIDE_BROWSER=os.path.abspath(WRAPPER), **env))
        self.addCleanup(self.reap, h)
        return h

    def reap(self, h):
        h.close()
        deadline = time.time() + 10
        while chromium_pids_under(self.sandbox.root) and time.time() < deadline:
            time.sleep(0.1)

    def session(self, h, sid):
        """Starts a console for `sid` and answers the bridge port and the session's token."""
        h.ok("session_spawn", {"id": sid, "cwd": self.work, "args": [], "cols": 80, "rows": 24})
        path = os.path.join(self.sandbox.data, "browser", "mcp", sid + ".json")
        text = btharness.wait_for_text(path, lambda t: t.strip().endswith("}"))
        env = json.loads(text)["mcpServers"]["brambletide"]["env"]
        port = int(env["BRAMBLETIDE_BROWSER"].rsplit(":", 1)[1])
        return port, env["BRAMBLETIDE_BROWSER_TOKEN"]

    def post(self, port, token, body, method="POST", path="/call", header="X-Brambletide-Browser", timeout=120):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        headers = {"Content-Type": "application/json", "Connection": "close"}
        if token is not None:
            headers[header] = token
        conn.request(method, path, body=json.dumps(body) if not isinstance(body, bytes) else body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, (json.loads(data) if data else None)

    def call(self, port, token, tool, args=None, **kw):
        status, reply = self.post(port, token, {"tab": "whatever", "tool": tool, "args": args or {}}, **kw)
        self.assertEqual(status, 200)
        return reply

    def test_open_a_page_refusals_and_stop(self):
        h = self.harness()
        port, token = self.session(h, "sess-open")

        # Refusals from the head: no token, another token, wrong letter case, GET, a query.
        for kw in ({"token": None}, {"token": "0" * 32}, {"token": token.upper()}, {"token": token, "method": "GET"},
                   {"token": token, "path": "/call?x=1"}):
            with self.subTest(**kw):
                t = kw.pop("token")
                status, reply = self.post(port, t, {"tool": "browser_open"}, **kw)
                self.assertEqual((status, reply), (403, None))
        self.assertEqual(self.site.log, [])

        url = f"http://localhost:{self.site.port}/first"
        reply = self.call(port, token, "browser_open", {"url": url}, header="x-brambletide-browser")
        self.assertEqual(reply, {"ok": True, "text": f'Now at {url} - "Test page"\nbrowser_read lists what is on it.', "image": None})
        self.assertIn(("localhost:%d" % self.site.port), self.site.hosts())
        h.next_event("browser-state", where=lambda m: m["payload"].get("starting"))
        opened = h.next_event("browser-state", where=lambda m: m["payload"].get("title") == "Test page")
        self.assertEqual(opened["payload"], {"id": "sess-open", "open": True, "url": url, "title": "Test page",
                                             "width": 1280, "height": 800, "mobile": False})
        # The session's MCP server (the --browser mode) carries a call to the same browser.
        mcp = subprocess.Popen([os.path.join(btharness.BUILD, "brambletide"), "--browser"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=dict(os.environ, BRAMBLETIDE_BROWSER=f"127.0.0.1:{port}",
                                                                          BRAMBLETIDE_BROWSER_TOKEN=token, BRAMBLETIDE_TAB="sess-open"))
        second = f"http://127.0.0.1:{self.site.port}/second"
        out, _ = mcp.communicate("\n".join(json.dumps(m) for m in (
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "browser_open", "arguments": {"url": second}}},
        )) + "\n", timeout=120)
        answers = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([a["id"] for a in answers], [1, 2])
        self.assertEqual(answers[1]["result"], {"content": [{"type": "text", "text": f'Now at {second} - "Test page"\nbrowser_read lists what is on it.'}],
                                                "isError": False})
        states = h.ok("browser_states")
        self.assertEqual([s["id"] for s in states], ["sess-open"])

        # A frame of the page reaches browser_frame as raw bytes with its header.
        frame = h.ok("browser_frame", {"id": "sess-open", "have": 0, "waitMs": 20000})
        self.assertGreater(len(frame), 16)
        self.assertEqual(frame[12:16], b"\0\0\0\0")
        self.assertEqual(frame[16:18], b"\xff\xd8")  # JPEG
        self.assertEqual(h.ok("browser_frame", {"id": "nobody", "have": 0, "waitMs": 5000}), b"")

        # An unknown tool and a body that is not JSON get the tool runner's sentence.
        self.assertEqual(self.call(port, token, "browser_scroll"), {"ok": False, "text": "This browser has no tool called browser_scroll."})
        status, reply = self.post(port, token, b"not json")
        self.assertEqual((status, reply), (200, {"ok": False, "text": "This browser has no tool called ."}))

        # Addresses the site rules refuse never leave the browser.
        reply = self.call(port, token, "browser_open", {"url": "http://169.254.169.254/latest/meta-data"})
        self.assertEqual(reply["text"], "169.254.169.254 is never opened: it is an address that hands out a computer's own keys.")
        reply = self.call(port, token, "browser_open", {"url": "ftp://example.com/"})
        self.assertEqual(reply["text"], "This browser opens http and https addresses, and files of this session's folder, not ftp://example.com/.")
        reply = self.call(port, token, "browser_open", {"url": "file:///etc/passwd"})
        self.assertEqual(reply["text"], "This browser opens files of this session's folder only. Read another file with your own file tools.")

        # Stop ends the browser; the next call is refused once, the one after starts anew.
        self.assertTrue(h.ok("browser_stop", {"id": "sess-open"}))
        h.next_event("browser-state", where=lambda m: m["payload"] == {"id": "sess-open", "open": False, "why": "Stopped"})
        self.assertEqual(self.call(port, token, "browser_close")["text"],
                         "The person stopped this session's browser with Stop. Ask them before you open it again.")
        self.assertEqual(self.call(port, token, "browser_close"), {"ok": True, "text": "There was no browser open.", "image": None})

    def test_the_persons_refusal_keeps_the_request_from_the_site(self):
        h = self.harness()
        port, token = self.session(h, "sess-ask")
        # A public name: the wrapper maps it onto the test's server on loopback.
        result = {}
        t = threading.Thread(target=lambda: result.update(reply=self.call(
            port, token, "browser_open", {"url": f"http://refused.example:{self.site.port}/secret"})))
        t.start()
        ask = h.next_event("browser-ask", timeout=60, where=lambda m: "gone" not in m["payload"])["payload"]
        self.assertEqual((ask["id"], ask["site"]), ("sess-ask", "refused.example"))
        self.assertTrue(h.ok("browser_allow", {"ask": ask["ask"], "allow": False}))
        self.assertFalse(h.ok("browser_allow", {"ask": ask["ask"], "allow": True}))
        t.join(60)
        self.assertEqual(result["reply"], {"ok": False, "text": "The person did not allow refused.example in this session's browser. "
                                                               "Do not try it again; ask them, or go on without it."})
        h.next_event("browser-ask", where=lambda m: m["payload"].get("gone") and m["payload"]["ask"] == ask["ask"])

        # A yes opens it, and the site is remembered for the session.
        t = threading.Thread(target=lambda: result.update(reply=self.call(
            port, token, "browser_open", {"url": f"http://allowed.example:{self.site.port}/page"})))
        t.start()
        ask = h.next_event("browser-ask", timeout=60, where=lambda m: "gone" not in m["payload"])["payload"]
        self.assertTrue(h.ok("browser_allow", {"ask": ask["ask"], "allow": True}))
        t.join(60)
        self.assertTrue(result["reply"]["ok"], result["reply"])
        self.assertEqual(self.call(port, token, "browser_open", {"url": f"http://allowed.example:{self.site.port}/again"})["ok"], True)

        # A page that leaves for a site the person refuses: the request is held until the
        # person has answered, and never sent.
        blocked = f"http://blocked.example:{self.site.port}/x"
        t = threading.Thread(target=lambda: result.update(reply=self.call(
            port, token, "browser_open", {"url": f"http://localhost:{self.site.port}/jump?to={blocked}"})))
        t.start()
        ask = h.next_event("browser-ask", timeout=60, where=lambda m: "gone" not in m["payload"])["payload"]
        self.assertEqual(ask["site"], "blocked.example")
        self.assertTrue(h.ok("browser_allow", {"ask": ask["ask"], "allow": False}))
        h.next_event("browser-ask", where=lambda m: m["payload"].get("gone") and m["payload"]["ask"] == ask["ask"])
        t.join(60)
        hosts = self.site.hosts()
        self.assertFalse(any(x.startswith("refused.example") or x.startswith("blocked.example") for x in hosts), hosts)

    def test_the_browser_ends_when_idle(self):
        h = self.harness(BRAMBLETIDE_BROWSER_IDLE_MS="300,1500")
        port, token = self.session(h, "sess-idle")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        ended = h.next_event("browser-state", timeout=60, where=lambda m: m["payload"].get("open") is False)
        self.assertEqual(ended["payload"], {"id": "sess-idle", "open": False, "why": "not used for 15 minutes"})
        self.assertIn("browser close sess-idl (not used for 15 minutes)", self.sandbox.log_text())


    def test_the_browser_ends_with_its_session_and_with_the_application(self):
        h = self.harness()
        port, token = self.session(h, "sess-kill")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        h.ok("session_kill", {"id": "sess-kill"})
        ended = h.next_event("browser-state", timeout=60, where=lambda m: m["payload"].get("open") is False)
        self.assertEqual(ended["payload"], {"id": "sess-kill", "open": False, "why": "the session ended"})

        # Killed outright, the application takes its browsers with it.
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        self.assertTrue(chromium_pids_under(self.sandbox.root))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        deadline = time.time() + 20
        while chromium_pids_under(self.sandbox.root) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(chromium_pids_under(self.sandbox.root), [])


if __name__ == "__main__":
    unittest.main()
