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
FOLDER_ONLY = "This browser opens files of this session's folder only. Read another file with your own file tools."
NEVER = "metadata.google.internal is never opened: it is an address that hands out a computer's own keys."
ENDED = "The browser ended. The next browser tool starts a new one."
HELD = ("Could not {}: the page held the browser up for more than 5 s as it was being left, so its script was stopped. "
        "browser_read shows where the browser is now.")
HAVE_CHROMIUM = os.path.exists("/usr/lib/chromium/chromium") or os.path.exists("/usr/lib/chromium-browser/chromium-browser")


FORM_PAGE = b"""<!doctype html><title>Form</title>
<h1>Hello form</h1>
<label for=name>Your name</label> <input id=name>
<input type=password id=pw aria-label=Password>
<label><input type=checkbox id=agree checked> Agree</label>
<button id=go onclick="document.getElementById('out').textContent = 'Hi ' + document.getElementById('name').value; console.error('boom')">Greet</button>
<button>Save draft</button> <button>Save</button>
<p id=out></p>
<a href="/first">Other page</a>
<input type=hidden name=h value=secret>
<div style="display:none"><button>Hidden</button></div>
<script>document.getElementById('name').addEventListener('keydown', (e) => { if (e.key === 'Enter') document.title = 'Entered'; });</script>
"""


PAGES = {
    # A dialog on a click, answered at once so that the page goes on.
    "/dialogs": b"""<!doctype html><title>Dialogs</title>
<button onclick="document.title = 'confirm ' + confirm('Sure?') + ', prompt ' + prompt('Your name?', 'Ada')">Ask</button>""",
    # A page that never stops opening dialogs.
    "/loop": b"<!doctype html><title>Loop</title><script>let n = 0; while (true) { n += 1; alert('loop ' + n); }</script>",
    # A page whose script keeps it busy a while after it has loaded (saying so to the server
    # first): it cannot be left for another page of its site, which would start in the same
    # busy process.
    "/busy": b"""<!doctype html><title>Busy</title><script>addEventListener('load', () => setTimeout(() => {
const x = new XMLHttpRequest(); x.open('GET', '/spinning', false); x.send(); for (;;) {} }, 1000));</script>""",
    # A page that never lets go once it is being left.
    "/spin": b"""<!doctype html><title>Spin</title><script>addEventListener('beforeunload', () => { for (;;) {} });</script>""",
    # A page that writes one console entry larger than the link's limit of the test (1 MiB).
    "/huge": b"<!doctype html><title>Huge</title><script>console.log('x'.repeat(1536 * 1024))</script>",
    # A page that asks before it is left.
    "/leave": b"""<!doctype html><title>Leave</title><button onclick="document.title = 'touched'">Touch</button>
<script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'Leave?'; });</script>""",
}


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
                if self.path == "/form":
                    body = FORM_PAGE
                elif self.path == "/tall":
                    body = b"<!doctype html><title>Tall</title><body style='margin:0'><div style='height:9000px'>top</div>"
                elif self.path in PAGES:
                    body = PAGES[self.path]
                elif self.path.startswith("/post?from="):
                    # A frame that tells the page on top it has loaded.
                    body = ("<!doctype html><script>top.postMessage(%s, '*')</script>" % json.dumps(self.path[len("/post?from="):])).encode()
                elif self.path.startswith("/logs?n="):
                    n = int(self.path[len("/logs?n="):])
                    body = ("<!doctype html><title>Logs</title><script>for (let i = 0; i < %d; i++) console.log(i + ' ' + 'x'.repeat(700));</script>" % n).encode()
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

    def paths(self):
        with self.lock:
            return [p for _, p in self.log]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chromium_pids_under(root):
    """Pids of running processes whose command line names a profile folder under `root`."""
    return [pid for pid, args in btharness.live_processes().items()
            if root.encode() in args and b"chromium" in args]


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

        # Stop ends the browser, and every later call is refused until the person lets it run.
        self.assertTrue(h.ok("browser_stop", {"id": "sess-open"}))
        h.next_event("browser-state", where=lambda m: m["payload"] == {"id": "sess-open", "open": False, "why": "Stopped"})
        h.next_event("browser-state", where=lambda m: m["payload"].get("stopped") is True)
        stop = "The person stopped this session's browser with Stop. Ask them before you open it again."
        for tool, args in (("browser_close", {}), ("browser_open", {"url": url}), ("browser_read", {})):
            self.assertEqual(self.call(port, token, tool, args), {"ok": False, "text": stop})
        self.assertEqual(h.ok("browser_states"), [{"id": "sess-open", "open": False, "why": "Stopped", "stopped": True}])
        self.assertTrue(h.ok("browser_resume", {"id": "sess-open"}))
        h.next_event("browser-state", where=lambda m: m["payload"].get("stopped") is False)
        self.assertFalse(h.ok("browser_resume", {"id": "sess-open"}))
        self.assertEqual(self.call(port, token, "browser_close"), {"ok": True, "text": "There was no browser open.", "image": None})
        # A Stop while no browser is open holds all the same.
        self.assertFalse(h.ok("browser_stop", {"id": "sess-open"}))
        self.assertEqual(self.call(port, token, "browser_close")["text"], stop)
        self.assertEqual(self.call(port, token, "browser_close")["text"], stop)

    def test_the_tools_on_a_page(self):
        h = self.harness()
        port, token = self.session(h, "sess-tools")
        url = f"http://localhost:{self.site.port}/form"
        self.assertTrue(self.call(port, token, "browser_open", {"url": url})["ok"])

        read = self.call(port, token, "browser_read")
        self.assertTrue(read["ok"], read)
        head, _, items = read["text"].partition("What can be clicked or typed into (use the number as ref):\n")
        self.assertTrue(head.startswith(f'{url} - "Form"\n\nHello form'), head)
        # (Chromium may add its own notes about the form to the console, read or not.)
        self.assertEqual(items.split("\n\n")[0].split("\n"), [
            '[1] text field "Your name"',
            '[2] password field "Password"',
            '[3] checkbox field "Agree" (checked)',
            '[4] button "Greet"',
            '[5] button "Save draft"',
            '[6] button "Save"',
            '[7] link "Other page" -> /first',
        ])

        self.assertEqual(self.call(port, token, "browser_type", {"ref": "[1]", "text": "Ada"}),
                         {"ok": True, "text": 'Typed "Ada" into input "Your name".', "image": None})
        self.assertEqual(self.call(port, token, "browser_type", {"ref": 1, "text": " Lovelace", "clear": False, "secret": True})["text"],
                         'Typed the text into input "Your name".')
        acts = []
        clicked = self.call(port, token, "browser_click", {"text": "greet"})
        self.assertEqual(clicked["text"], f'Clicked button "Greet". Now at {url}\n1 new error in the console (browser_console shows them).')
        act = h.next_event("browser-act", where=lambda m: m["payload"].get("what") == 'Clicking button "Greet"')["payload"]
        self.assertIsInstance(act["x"], (int, float))
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "document.getElementById('out').textContent"})["text"], "Hi Ada Lovelace")
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "({a: 1, b: [2]})"})["text"], '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}')
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "undefined"})["text"], "undefined (or a value that cannot be sent back as JSON)")
        failed = self.call(port, token, "browser_eval", {"script": "Promise.reject(new Error('nope'))"})
        self.assertFalse(failed["ok"])
        self.assertIn("nope", failed["text"])
        self.assertIn("error: boom", self.call(port, token, "browser_console")["text"].split("\n"))
        self.assertEqual(self.call(port, token, "browser_console")["text"], "Nothing new in the console.")
        self.assertIn("error: boom", self.call(port, token, "browser_console", {"all": True})["text"].split("\n"))

        # Targets that find nothing, and the exact name preferred over a longer one.
        for args, want in (({"ref": 99}, "There is no [99] on the page now. Call browser_read again for fresh numbers."),
                           ({"selector": "div["}, "That is not a CSS selector: div["),
                           ({"selector": "#missing"}, "Nothing on the page matches #missing"),
                           ({"text": "no such words"}, 'Nothing on the page says "no such words".'),
                           ({"ref": "[]"}, "Say which element: ref (a number from browser_read), selector or text."),
                           ({"x": 5}, "Say which element: ref (a number from browser_read), selector or text.")):
            with self.subTest(**args):
                self.assertEqual(self.call(port, token, "browser_click", args), {"ok": False, "text": want})
        self.assertTrue(self.call(port, token, "browser_click", {"text": "Save"})["text"].startswith('Clicked button "Save". '))
        self.assertEqual(self.call(port, token, "browser_read", {"selector": "#missing"})["text"], "Nothing on the page matches #missing")

        # Keys: Enter in the field (the page's own handler sees it), an unknown key.
        self.call(port, token, "browser_click", {"selector": "#name"})
        self.assertEqual(self.call(port, token, "browser_key", {"key": "Enter"})["text"], "Pressed Enter.")
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "document.title"})["text"], "Entered")
        self.assertEqual(self.call(port, token, "browser_key", {"key": "F5"})["text"],
                         "This browser does not know the key F5. Try Enter, Tab, Escape, Backspace, Delete, Space, the arrows, PageUp, PageDown, Home or End.")
        self.assertEqual(self.call(port, token, "browser_key", {"key": "  "})["text"], "Say which key, for example Enter, Tab, Escape or PageDown.")

        # Waiting.
        self.assertEqual(self.call(port, token, "browser_wait", {"text": "HI ADA"})["text"], "There after 0.0 s.")
        self.assertEqual(self.call(port, token, "browser_wait", {"selector": "#missing", "gone": True})["text"], "Gone after 0.0 s.")
        self.assertEqual(self.call(port, token, "browser_wait", {"text": "never here", "timeout": 0.1}),
                         {"ok": False, "text": "Still not there after 0.5 s."})
        self.assertEqual(self.call(port, token, "browser_wait", {"ms": 10})["text"], "Waited 10 ms.")
        self.assertEqual(self.call(port, token, "browser_wait", {})["text"], "Say what to wait for: text, selector, or ms.")

        # Size.
        self.assertEqual(self.call(port, token, "browser_size", {"preset": "phone"})["text"], "The page is now 390x844, as a touch screen.")
        h.next_event("browser-state", where=lambda m: m["payload"].get("width") == 390 and m["payload"]["mobile"] is True)
        self.assertEqual(self.call(port, token, "browser_size", {"width": 100})["text"], "The page is now 240x844, as a touch screen.")
        self.assertEqual(self.call(port, token, "browser_size", {"width": 5000, "height": 5000})["text"], "The page is now 3840x4000.")
        self.assertEqual(self.call(port, token, "browser_size", {"preset": "Phone"})["text"], "Give a preset (desktop, tablet, phone) or a width.")
        self.call(port, token, "browser_size", {"preset": "desktop"})

        # Screenshots: into the session's folder, by default into the data folder, refusals.
        shot = self.call(port, token, "browser_screenshot", {"save_to": "shots/a.png"})
        path = os.path.join(os.path.realpath(self.work), "shots", "a.png")
        self.assertEqual(shot["text"], "Saved to " + path)
        self.assertTrue(shot["image"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        element = self.call(port, token, "browser_screenshot", {"selector": "#go"})
        self.assertTrue(element["text"].startswith("Saved to " + os.path.join(self.sandbox.data, "browser", "shots")), element["text"])
        outside = os.path.join(self.sandbox.root, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.work, "out"))
        refusal = "A screenshot is saved inside this session's folder only, as a .png file. Leave save_to out to get the picture back."
        for save_to in ("../x.png", "out/x.png", "a.jpg", os.path.join(outside, "y.png")):
            with self.subTest(save_to=save_to):
                self.assertEqual(self.call(port, token, "browser_screenshot", {"save_to": save_to}), {"ok": False, "text": refusal})
        self.assertEqual(os.listdir(outside), [])
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://localhost:{self.site.port}/tall"})["ok"])
        tall = self.call(port, token, "browser_screenshot", {"full_page": True, "save_to": "tall.png"})
        self.assertEqual(tall, {"ok": True, "image": None, "text": "Saved to " + os.path.join(os.path.realpath(self.work), "tall.png")
                                + " (9000 px tall: too tall to show here; take parts of it with selector or without full_page)"})

    def files_fixture(self):
        """A page in the session's folder that reaches for files outside it in every way a page
        can (frame, nested frame, object, script, picture, style sheet, a frame of its own
        process), next to the same kinds inside the folder. Frames tell the page on top that
        they loaded; the script and the style sheet leave a mark."""
        out = os.path.join(self.sandbox.root, "outside")
        os.makedirs(out)
        os.makedirs(os.path.join(self.work, "sub"))
        pixel = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                              "1f15c4890000000d49444154789c63f8cfc0f01f0005000201d9c65d4a0000000049454e44ae426082")
        frame = "<!doctype html><script>top.postMessage('%s:' + location.search.slice(1), '*')</script>"
        files = {
            os.path.join(out, "frame.html"): frame % "outside",
            os.path.join(out, "secret.txt"): "root:x:0:0:SECRET-LINE",
            os.path.join(out, "outside.js"): "window.outsideRan = true;",
            os.path.join(out, "outside.css"): "body { --out: 1; }",
            os.path.join(self.work, "frame.html"): frame % "inside",
            os.path.join(self.work, "inside.js"): "window.insideRan = true;",
            os.path.join(self.work, "inside.css"): "body { --in: 1; }",
            os.path.join(self.work, "sub", "nest.html"):
                (frame % "inside") + "<iframe src='file://%s/frame.html?nested'></iframe>" % out,
            os.path.join(self.work, "index.html"): """<!doctype html><title>Files</title>
<script>window.got = []; addEventListener('message', (e) => got.push(String(e.data)));</script>
<link rel=stylesheet href="inside.css"><link rel=stylesheet href="file://OUT/outside.css">
<script src="inside.js"></script><script src="file://OUT/outside.js"></script>
<img id=in-img src="pixel.png"><img id=out-img src="file://OUT/pixel.png">
<iframe id=in-frame src="frame.html?frame"></iframe>
<iframe id=out-frame src="file://OUT/frame.html?frame"></iframe>
<iframe id=nest src="sub/nest.html?nest"></iframe>
<object data="file://OUT/frame.html?object" type="text/html"></object>
<iframe src="file://OUT/secret.txt"></iframe>
<iframe src="http://localhost:PORT/post?from=own-process"></iframe>
<a id=in-link href="frame.html?link">Inside</a> <a id=out-link href="file://OUT/frame.html?link">Outside</a>
""".replace("OUT", out).replace("PORT", str(self.site.port)),
        }
        for path, text in files.items():
            with open(path, "w") as f:
                f.write(text)
        for folder in (out, self.work):
            with open(os.path.join(folder, "pixel.png"), "wb") as f:
                f.write(pixel)
        return out

    def messages(self, port, token, count):
        """The frames' messages, sorted, once `count` have come (a frame that should not load
        has had the time the others took and some more)."""
        script = ("new Promise((done) => { const t0 = Date.now(); (function look() {"
                  " if (got.length >= %d) setTimeout(() => done(JSON.stringify(got.slice().sort())), 500);"
                  " else if (Date.now() - t0 > 20000) done(JSON.stringify(got.slice().sort())); else setTimeout(look, 50); })(); })" % count)
        return json.loads(self.call(port, token, "browser_eval", {"script": script})["text"])

    @staticmethod
    def refused(console, address, sentence=FOLDER_ONLY):
        """Whether the console names `address` as a request the program refused, with its sentence."""
        return "failed: %s %s" % (sentence, address) in console.split("\n")

    def console_until(self, port, token, lines, timeout=60):
        """The whole console once it holds every one of `lines` (or at the deadline)."""
        deadline = time.time() + timeout
        while True:
            console = self.call(port, token, "browser_console", {"all": True})["text"]
            if all(l in console.split("\n") for l in lines) or time.time() > deadline:
                return console
            time.sleep(0.2)

    def test_files_outside_the_folder_stay_closed_whatever_asks_for_them(self):
        h = self.harness()
        port, token = self.session(h, "sess-files")
        out = self.files_fixture()
        index = "file://" + os.path.join(self.work, "index.html")
        opened = self.call(port, token, "browser_open", {"url": index})
        self.assertTrue(opened["ok"], opened)
        self.assertTrue(opened["text"].startswith('Now at %s - "Files"' % index), opened["text"])

        self.assertEqual(self.messages(port, token, 3), ["inside:frame", "inside:nest", "own-process"])
        marks = json.loads(self.call(port, token, "browser_eval", {"script": """JSON.stringify({
            insideRan: !!window.insideRan, outsideRan: !!window.outsideRan,
            inCss: getComputedStyle(document.body).getPropertyValue('--in').trim(),
            outCss: getComputedStyle(document.body).getPropertyValue('--out').trim(),
            inImg: document.getElementById('in-img').naturalWidth, outImg: document.getElementById('out-img').naturalWidth })"""})["text"])
        self.assertEqual(marks, {"insideRan": True, "outsideRan": False, "inCss": "1", "outCss": "",
                                 "inImg": 1, "outImg": 0})
        # Each refused request is named in the console.
        console = self.call(port, token, "browser_console")["text"]
        for name in ("outside.css", "outside.js", "pixel.png", "frame.html?frame", "frame.html?nested", "frame.html?object", "secret.txt"):
            with self.subTest(refused=name):
                self.assertTrue(self.refused(console, "file://%s/%s" % (out, name)), console)
        self.assertNotIn("SECRET-LINE", console)

        # A script that sends a frame of the folder elsewhere: the frame stays empty.
        self.call(port, token, "browser_eval", {"script": "document.getElementById('in-frame').src = %s; "
                  "document.getElementById('nest').contentWindow.location.href = %s; 1" % (
                      json.dumps("file://%s/frame.html?moved" % out), json.dumps("file://%s/frame.html?located" % out))})
        self.call(port, token, "browser_wait", {"text": "never shown", "timeout": 1})
        self.assertEqual(self.messages(port, token, 3), ["inside:frame", "inside:nest", "own-process"])
        console = self.call(port, token, "browser_console")["text"]
        for name in ("frame.html?moved", "frame.html?located"):
            with self.subTest(refused=name):
                self.assertTrue(self.refused(console, "file://%s/%s" % (out, name)), console)

        # A link inside the folder opens; one that leads out of it is refused, and the page
        # is left for about:blank.
        inside = self.call(port, token, "browser_click", {"selector": "#in-link"})
        self.assertEqual(inside["text"], 'Clicked link "Inside". Now at file://%s/frame.html?link' % self.work)
        self.call(port, token, "browser_open", {"action": "back"})
        outside = self.call(port, token, "browser_click", {"selector": "#out-link"})
        self.assertEqual(outside, {"ok": False, "text": "This browser opens files of this session's folder only. Read another file with your own file tools."})
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "location.href"})["text"], "about:blank")

    def test_dialogs_are_answered_and_reported(self):
        h = self.harness()
        port, token = self.session(h, "sess-dialogs")
        base = f"http://localhost:{self.site.port}"
        note = "The page opened {} dialog{}, each answered at once (leaving the page is allowed, every other dialog is dismissed):"
        self.assertTrue(self.call(port, token, "browser_open", {"url": base + "/dialogs"})["ok"])
        clicked = self.call(port, token, "browser_click", {"text": "Ask"}, timeout=25)
        self.assertEqual(clicked["text"], 'Clicked button "Ask". Now at %s/dialogs\n%s\n- confirm: Sure?\n- prompt: Your name?'
                         % (base, note.format(2, "s")))
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "document.title"})["text"], "confirm false, prompt null")

        # A page that opens dialog after dialog: the call ends as usual, with the first ten
        # texts and a count; the page can then be left like any other.
        looped = self.call(port, token, "browser_open", {"url": base + "/loop"}, timeout=25)
        self.assertTrue(looped["ok"], looped)
        head, _, rest = looped["text"].partition("\nbrowser_read lists what is on it.\n")
        # The loop ends with the dialog the page was refused.
        self.assertEqual(head, 'Now at %s/loop - "Loop"\n1 new error in the console (browser_console shows them).' % base)
        lines = rest.split("\n")
        self.assertRegex(lines[0], "^The page opened [0-9]+ dialogs")
        count = int(lines[0].split()[3])
        self.assertGreaterEqual(count, 20)
        self.assertEqual(lines[1:], ["- alert: loop %d" % n for n in range(1, 11)] + ["- and %d more" % (count - 10)])
        self.assertTrue(self.call(port, token, "browser_console")["text"].startswith(
            "error: Error: This page opened dialog after dialog; the browser stopped opening them."))
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "document.title"}, timeout=25)["text"], "Loop")
        self.assertEqual(self.call(port, token, "browser_open", {"url": base + "/first"}, timeout=25)["text"],
                         'Now at %s/first - "Test page"\nbrowser_read lists what is on it.' % base)

        # A page that asks before it is left is left.
        self.assertTrue(self.call(port, token, "browser_open", {"url": base + "/leave"})["ok"])
        self.call(port, token, "browser_click", {"text": "Touch"})
        left = self.call(port, token, "browser_open", {"url": base + "/second"}, timeout=25)
        self.assertEqual(left["text"], 'Now at %s/second - "Test page"\nbrowser_read lists what is on it.\n%s\n- beforeunload'
                         % (base, note.format(1, "")))

    def test_a_navigation_that_does_not_happen_is_not_reported_as_done(self):
        h = self.harness()
        port, token = self.session(h, "sess-stays")
        busy = f"http://localhost:{self.site.port}/busy"
        self.assertTrue(self.call(port, token, "browser_open", {"url": busy})["ok"])
        deadline = time.time() + 60
        while "/spinning" not in self.site.paths() and time.time() < deadline:
            time.sleep(0.05)
        first = f"http://localhost:{self.site.port}/first"
        self.assertEqual(self.call(port, token, "browser_open", {"url": first}),
                         {"ok": False, "text": "Could not open %s: the page did not change within 20 s; the browser is still at %s." % (first, busy)})

    def test_the_console_answer_keeps_the_newest_entries(self):
        h = self.harness()
        port, token = self.session(h, "sess-console")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://localhost:{self.site.port}/logs?n=400"})["ok"])
        text = self.call(port, token, "browser_console")["text"]
        self.assertLessEqual(len(text), 40000)
        lines = text.split("\n")
        kept = [l for l in lines[1:] if l.startswith("log: ")]
        self.assertEqual(lines[0], "(%d older entries left out: this answer holds at most 40,000 characters.)" % (300 - len(kept)))
        # The newest entries, oldest first, each cut to 600 characters.
        self.assertEqual(kept[-1], ("log: 399 " + "x" * 700)[:600])
        self.assertEqual([int(l.split()[1]) for l in kept], list(range(400 - len(kept), 400)))
        self.assertGreaterEqual(len(kept), 50)
        # Those left out count as read.
        self.assertEqual(self.call(port, token, "browser_console")["text"], "Nothing new in the console.")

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

    def test_frames_windows_and_requests_of_a_page_meet_the_site_rules(self):
        h = self.harness()
        port, token = self.session(h, "sess-reach")
        # The metadata name reaches the test's server on loopback, were it ever let through.
        meta = "http://metadata.google.internal:%d" % self.site.port
        with open(os.path.join(self.work, "reach.html"), "w") as f:
            f.write("""<!doctype html><title>Reach</title>
<iframe src="META/frame"></iframe><img src="META/image.png">
<form id=out action="META/form" target=_blank><input name=q value=1></form>
<script>fetch('META/fetch').catch(() => {});</script>""".replace("META", meta))
        opened = self.call(port, token, "browser_open", {"url": "file://" + os.path.join(self.work, "reach.html")})
        self.assertTrue(opened["ok"], opened)
        # New windows past the page's own window.open: one opened by a fresh frame (where the
        # browser lets it), and a form sent to a new window.
        self.call(port, token, "browser_eval", {"script": "const f = document.createElement('iframe'); document.body.appendChild(f); "
                                                          "f.contentWindow.open(%s); 1" % json.dumps(meta + "/popup")})
        self.call(port, token, "browser_eval", {"script": "document.getElementById('out').submit(); 1"})
        wanted = ["failed: %s %s/%s" % (NEVER, meta, p) for p in ("frame", "image.png", "fetch", "form?q=1")]
        console = self.console_until(port, token, wanted)
        for line in wanted:
            with self.subTest(line=line):
                self.assertIn(line, console.split("\n"))
        self.assertFalse([x for x in self.site.hosts() if x.startswith("metadata")], self.site.hosts())
        # The page itself stays where it was.
        self.assertEqual(self.call(port, token, "browser_eval", {"script": "document.title"})["text"], "Reach")

    def test_a_frame_or_window_of_an_internet_site_waits_for_the_person(self):
        h = self.harness()
        port, token = self.session(h, "sess-frames")
        with open(os.path.join(self.work, "embeds.html"), "w") as f:
            f.write("""<!doctype html><title>Embeds</title><img src="http://pictures.example:PORT/pic.png">
<iframe src="http://frame.example:PORT/post?from=frame"></iframe>
<form id=out action="http://popup.example:PORT/post" target=_blank><input name=from value=popup></form>""".replace("PORT", str(self.site.port)))
        result = {}
        t = threading.Thread(target=lambda: result.update(reply=self.call(
            port, token, "browser_open", {"url": "file://" + os.path.join(self.work, "embeds.html")})))
        t.start()
        ask = h.next_event("browser-ask", timeout=60, where=lambda m: "gone" not in m["payload"])["payload"]
        self.assertEqual((ask["id"], ask["site"]), ("sess-frames", "frame.example"))
        self.assertTrue(h.ok("browser_allow", {"ask": ask["ask"], "allow": False}))
        t.join(60)
        self.assertTrue(result["reply"]["ok"], result["reply"])
        refusal = ("The person did not allow frame.example in this session's browser. Do not try it again; ask them, or go on without it.")
        address = "http://frame.example:%d/post?from=frame" % self.site.port
        self.assertTrue(self.refused(self.console_until(port, token, ["failed: %s %s" % (refusal, address)]), address, refusal))
        # The picture came without a question; the frame never left the browser.
        hosts = self.site.hosts()
        self.assertIn("pictures.example:%d" % self.site.port, hosts)
        self.assertFalse([x for x in hosts if x.startswith("frame.example")], hosts)

        # A new window asks the same way, and opens once allowed.
        self.call(port, token, "browser_eval", {"script": "document.getElementById('out').submit(); 1"})
        ask = h.next_event("browser-ask", timeout=60, where=lambda m: "gone" not in m["payload"])["payload"]
        self.assertEqual(ask["site"], "popup.example")
        self.assertTrue(h.ok("browser_allow", {"ask": ask["ask"], "allow": True}))
        deadline = time.time() + 60
        while ("popup.example:%d" % self.site.port) not in self.site.hosts() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("popup.example:%d" % self.site.port, self.site.hosts())

    def test_an_oversized_message_ends_the_browser_and_says_so(self):
        h = self.harness(BRAMBLETIDE_BROWSER_MESSAGE_LIMIT=str(1024 * 1024))
        port, token = self.session(h, "sess-huge")
        base = f"http://localhost:{self.site.port}"
        self.assertTrue(self.call(port, token, "browser_open", {"url": base + "/first"})["ok"])
        self.assertEqual(self.call(port, token, "browser_open", {"url": base + "/huge"}), {"ok": False, "text": ENDED})
        h.next_event("browser-state", where=lambda m: m["payload"] == {"id": "sess-huge", "open": False, "why": "it ended"})
        # The next call starts a new browser.
        self.assertEqual(self.call(port, token, "browser_open", {"url": base + "/second"})["text"],
                         'Now at %s/second - "Test page"\nbrowser_read lists what is on it.' % base)

    def test_a_page_that_holds_up_leaving_is_answered_within_six_seconds(self):
        h = self.harness()
        port, token = self.session(h, "sess-spin")
        base = f"http://localhost:{self.site.port}"

        def href_becomes(want):
            deadline = time.time() + 30
            while time.time() < deadline:
                if self.call(port, token, "browser_eval", {"script": "location.href"})["text"] == want:
                    return True
                time.sleep(0.1)
            return False

        for action, args, want, then in (("go back", {"action": "back"}, "go back", base + "/first"),
                                         ("open", {"url": base + "/second"}, "open %s/second" % base, base + "/second")):
            with self.subTest(action=action):
                self.assertTrue(self.call(port, token, "browser_open", {"url": base + "/first"})["ok"])
                self.assertTrue(self.call(port, token, "browser_open", {"url": base + "/spin"})["ok"])
                started = time.time()
                reply = self.call(port, token, "browser_open", args)
                self.assertLess(time.time() - started, 6)
                self.assertEqual(reply, {"ok": False, "text": HELD.format(want)})
                # With the page's script stopped, the navigation it held goes on.
                self.assertTrue(href_becomes(then))

    def test_each_browser_keeps_its_temporary_files_in_a_folder_it_takes_along(self):
        tmp = os.path.join(self.sandbox.root, "tmp")
        os.makedirs(tmp)
        h = self.harness(TMPDIR=tmp)
        port, token = self.session(h, "sess-tmp")

        def sockets():
            return [os.path.join(d, n) for d, names, _ in os.walk(tmp) for n in names if n.startswith("org.chromium.Chromium.")]

        for _ in range(3):
            self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
            # The browser's socket folder is in a folder of its launch's own.
            self.assertEqual([os.path.basename(os.path.dirname(p))[:4] for p in sockets()], ["btb-"])
            self.assertEqual(self.call(port, token, "browser_close")["text"], "Closed.")
        deadline = time.time() + 30
        while os.listdir(tmp) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(os.listdir(tmp), [])

    def test_the_browser_ends_when_idle(self):
        h = self.harness(BRAMBLETIDE_BROWSER_IDLE_MS="300,1500")
        port, token = self.session(h, "sess-idle")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        ended = h.next_event("browser-state", timeout=60, where=lambda m: m["payload"].get("open") is False)
        self.assertEqual(ended["payload"], {"id": "sess-idle", "open": False, "why": "not used for 15 minutes"})
        self.sandbox.wait_logged("browser close sess-idl (not used for 15 minutes)")


    def test_the_browser_ends_with_its_session_and_with_the_application(self):
        h = self.harness()
        port, token = self.session(h, "sess-kill")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        h.ok("session_kill", {"id": "sess-kill"})
        ended = h.next_event("browser-state", timeout=60, where=lambda m: m["payload"].get("open") is False)
        self.assertEqual(ended["payload"], {"id": "sess-kill", "open": False, "why": "the session ended"})

        # Killed outright, the application takes its browsers with it. The ended session's
        # bridge token went with it, so a second session opens this browser.
        port, token = self.session(h, "sess-kill-2")
        self.assertTrue(self.call(port, token, "browser_open", {"url": f"http://127.0.0.1:{self.site.port}/"})["ok"])
        self.assertTrue(chromium_pids_under(self.sandbox.root))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        deadline = time.time() + 20
        while chromium_pids_under(self.sandbox.root) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(chromium_pids_under(self.sandbox.root), [])


class CannedBridge:
    """A stand-in tool bridge on loopback that answers every call with the next canned reply
    (raw bytes) and keeps each request it read."""

    def __init__(self, replies):
        import socket
        self.replies = list(replies)
        self.requests = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
            while len(body) < length:
                body += conn.recv(65536)
            self.requests.append((head.decode(), json.loads(body)))
            conn.sendall(self.replies.pop(0))
            conn.close()

    def close(self):
        self.sock.close()


class McpServerProtocol(unittest.TestCase):
    """The --browser mode's JSON-RPC on standard input and output, against a stand-in bridge."""

    def run_mcp(self, lines, env):
        program = os.path.join(btharness.BUILD, "brambletide")
        base = {k: v for k, v in os.environ.items() if not k.startswith("BRAMBLETIDE_")}
        done = subprocess.run([program, "--browser"], input="".join(l + "\n" for l in lines).encode(), capture_output=True,
                              env=dict(base, **env), timeout=30, cwd="/tmp")
        self.assertEqual(done.returncode, 0)
        return [json.loads(l) for l in done.stdout.decode().splitlines()]

    def test_methods_notifications_and_unreadable_lines(self):
        lines = ["", "   ", "{}", "not json", '{"id":1}{"id":2}', '[{"jsonrpc":"2.0","id":3,"method":"ping"}]',
                 '{"jsonrpc":"2.0","method":"notifications/initialized"}',
                 '{"jsonrpc":"2.0","id":null,"method":"ping"}',
                 '{"jsonrpc":"2.0","id":"a","method":"resources/list"}',
                 '{"jsonrpc":"2.0","id":4}',
                 '{"jsonrpc":"2.0","id":5,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}',
                 '{"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":7}}',
                 '{"jsonrpc":"2.0","id":7,"method":"tools/list"}',
                 '{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"browser_read","arguments":{}}}',
                 '{"jsonrpc":"2.0","id":' + "[" * 200000 + "]" * 200000 + ',"method":"ping"}',
                 '{"jsonrpc":"2.0","id":9,"method":"ping","params":' + "[" * 200000 + "]" * 200000 + '}',
                 '{"jsonrpc":"2.0","id":10,"method":"ping"}']
        answers = self.run_mcp(lines, {})
        # The lines nested 200,000 deep are unreadable lines: skipped, and the next one answered.
        self.assertEqual([a["id"] for a in answers], [None, "a", 4, 5, 6, 7, 8, 10])
        self.assertEqual(answers[0], {"jsonrpc": "2.0", "id": None, "result": {}})
        self.assertEqual(answers[1]["error"], {"code": -32601, "message": "unknown method resources/list"})
        self.assertEqual(answers[2]["error"], {"code": -32601, "message": "unknown method "})
        self.assertEqual(answers[3]["result"]["protocolVersion"], "2024-11-05")
        self.assertEqual(answers[3]["result"]["serverInfo"], {"name": "brambletide", "version": "0.24.0"})
        self.assertEqual(len(answers[3]["result"]["instructions"]), 970)
        self.assertEqual(answers[4]["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual(len(answers[5]["result"]["tools"]), 16)
        self.assertEqual(answers[6]["result"], {"content": [{"type": "text", "text": "This browser works in sessions Brambletide starts."}],
                                                "isError": True})

    def test_calls_through_the_bridge(self):
        image_body = json.dumps({"ok": True, "text": "Saved", "image": "iVBOR"}).encode()
        chunked = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"%x;ext=1\r\n" % 10 + image_body[:10] + b"\r\n"
                   + b"%X\r\n" % (len(image_body) - 10) + image_body[10:] + b"\r\n0\r\n\r\n")
        bridge = CannedBridge([chunked, b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
                               b'HTTP/1.0 200 OK\r\n\r\n{"text":"no ok"}', b"HTTP/1.1 200 OK\r\n\r\nnot json",
                               b'HTTP/1.1 200 OK\r\n\r\n{"ok":true,"text":' + b"[" * 200000 + b"]" * 200000 + b"}"])
        self.addCleanup(bridge.close)
        call = lambda i, args: json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                           "params": {"name": "browser_screenshot", "arguments": args}})
        answers = self.run_mcp([call(1, {"save_to": "shots/a.png", "full_page": True}), call(2, {"save_to": "/abs/b.png"}),
                                call(3, {}), call(4, {}), call(5, {})],
                               {"BRAMBLETIDE_BROWSER": bridge.address, "BRAMBLETIDE_BROWSER_TOKEN": "tok", "BRAMBLETIDE_TAB": "sess-1"})
        results = [a["result"] for a in answers]
        self.assertEqual(results[0], {"content": [{"type": "text", "text": "Saved"}, {"type": "image", "data": "iVBOR", "mimeType": "image/png"}],
                                      "isError": False})
        self.assertEqual(results[1]["content"][0]["text"], "Brambletide did not answer: HTTP/1.1 403 Forbidden")
        self.assertEqual(results[2], {"content": [{"type": "text", "text": "no ok"}], "isError": True})
        self.assertTrue(results[3]["content"][0]["text"].startswith("Brambletide did not answer: "))
        self.assertEqual(results[4]["content"][0]["text"], results[3]["content"][0]["text"])
        head, body = bridge.requests[0]
        self.assertIn("X-Brambletide-Browser: tok\r\n", head)
        self.assertIn("Host: " + bridge.address + "\r\n", head)
        self.assertEqual(body, {"tab": "sess-1", "tool": "browser_screenshot", "args": {"save_to": "/tmp/shots/a.png", "full_page": True}})
        self.assertEqual(bridge.requests[1][1]["args"], {"save_to": "/abs/b.png"})

    def test_nothing_listening(self):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        answers = self.run_mcp(['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_read"}}'],
                               {"BRAMBLETIDE_BROWSER": "127.0.0.1:%d" % port, "BRAMBLETIDE_BROWSER_TOKEN": "t", "BRAMBLETIDE_TAB": "s"})
        self.assertEqual(answers[0]["result"]["content"][0]["text"],
                         "Brambletide is not running, so this session's browser is not there. Start Brambletide, then restart this session.")


if __name__ == "__main__":
    unittest.main()
