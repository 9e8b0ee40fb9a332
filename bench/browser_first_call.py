#!/usr/bin/env python3
"""The first browser tool call of a session, whole: the tool bridge starts the session's
headless Chromium, opens a page served on loopback and answers. Measured against Chromium
started by hand with the same switches (through the same test wrapper), driven over the same
DevTools pipe to load the same page, in the same run. Budget: 1.5x.

    python3 bench/browser_first_call.py [BUILD] [RUNS]
"""

import http.client
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1:
    os.environ["BT_BUILD"] = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import btharness  # noqa: E402
from test_browser import WRAPPER, HAVE_CHROMIUM  # noqa: E402

BODY = b"<!doctype html><title>Bench</title><p>hello</p>"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def by_hand(url):
    """Chromium with the product's switches, driven over the pipe until the page has loaded."""
    profile = tempfile.mkdtemp(prefix="bt-bench-profile-")
    to_r, to_w = os.pipe()
    from_r, from_w = os.pipe()

    def child_fds():
        a, b = os.dup(to_r), os.dup(from_w)
        os.dup2(a, 3, inheritable=True)
        os.dup2(b, 4, inheritable=True)

    args = [WRAPPER, "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile, "--no-first-run",
            "--no-default-browser-check", "--disable-extensions", "--disable-sync", "--disable-component-update",
            "--disable-default-apps", "--mute-audio", "--password-store=basic", "--use-mock-keychain",
            "--window-size=1280,800", "about:blank"]
    started = time.perf_counter()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=child_fds, close_fds=False)
    os.close(to_r)
    os.close(from_w)
    reader = os.fdopen(from_r, "rb")
    buf = b""
    next_id = [0]

    def send(method, params=None, session=None):
        next_id[0] += 1
        msg = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(to_w, json.dumps(msg).encode() + b"\0")
        return next_id[0]

    def until(pred):
        nonlocal buf
        while True:
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if pred(msg):
                    return msg
            chunk = reader.read1(65536)
            if not chunk:
                raise RuntimeError("the browser closed")
            buf += chunk

    rid = send("Target.getTargets")
    targets = until(lambda m: m.get("id") == rid)["result"]["targetInfos"]
    target = next(t["targetId"] for t in targets if t["type"] == "page")
    rid = send("Target.attachToTarget", {"targetId": target, "flatten": True})
    session = until(lambda m: m.get("id") == rid)["result"]["sessionId"]
    rid = send("Page.enable", session=session)
    until(lambda m: m.get("id") == rid)
    send("Page.navigate", {"url": url}, session)
    until(lambda m: m.get("method") == "Page.loadEventFired")
    elapsed = (time.perf_counter() - started) * 1000
    proc.kill()
    proc.wait()
    os.close(to_w)
    reader.close()
    shutil.rmtree(profile, ignore_errors=True)
    return elapsed


def product(h, sandbox, sid, url):
    work = os.path.join(sandbox.root, "work")
    os.makedirs(work, exist_ok=True)
    h.ok("session_spawn", {"id": sid, "cwd": work, "args": [], "cols": 80, "rows": 24})
    path = os.path.join(sandbox.data, "browser", "mcp", sid + ".json")
    env = json.loads(btharness.wait_for_text(path, lambda t: t.strip().endswith("}")))["mcpServers"]["brambletide"]["env"]
    port = int(env["BRAMBLETIDE_BROWSER"].rsplit(":", 1)[1])
    started = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", "/call", body=json.dumps({"tab": sid, "tool": "browser_open", "args": {"url": url}}),
                 headers={"X-Brambletide-Browser": env["BRAMBLETIDE_BROWSER_TOKEN"], "Connection": "close"})
    reply = json.loads(conn.getresponse().read())
    elapsed = (time.perf_counter() - started) * 1000
    conn.close()
    if not reply.get("ok"):
        raise RuntimeError(reply)
    h.ok("session_kill", {"id": sid})
    return elapsed


def main():
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not HAVE_CHROMIUM:
        print("browser_first_call: Chromium is not installed")
        return 1
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/page"
    sandbox = btharness.Sandbox()
    bin_dir = os.path.join(sandbox.root, "bin")
    os.makedirs(bin_dir)
    with open(os.path.join(bin_dir, "claude"), "w") as f:
        f.write("#!/bin/sh\nexec sleep 600\n")
    os.chmod(os.path.join(bin_dir, "claude"), 0o755)
    h = btharness.Harness(sandbox, env=sandbox.env(PATH=bin_dir + ":" + os.environ["PATH"],
                                                   BRAMBLETIDE_BROWSER=os.path.abspath(WRAPPER)))
    ours, ref = [], []
    try:
        by_hand(url)  # warms the caches; not counted
        for i in range(runs):
            ref.append(by_hand(url))
            ours.append(product(h, sandbox, f"bench-{i}", url))
    finally:
        h.close()
        server.shutdown()
    o, r = statistics.median(ours), statistics.median(ref)
    ratio = o / r
    print(f"browser first call: {o:.0f} ms, Chromium by hand {r:.0f} ms, ratio {ratio:.2f} (budget 1.50) "
          f"{'ok' if ratio <= 1.5 else 'OVER'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
