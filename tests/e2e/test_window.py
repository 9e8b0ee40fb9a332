"""The real program in its window, under a private X server and D-Bus session bus, driven
through WebKitGTK's WebDriver: the stored main page loads, page commands and shell operations
travel through the bridge with the asking window's own label, events reach the page, outside
addresses are refused, a second launch only raises the first, and a missing tray library stops
the start."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

from btdesktop import PROGRAM, Desktop, Driver, missing_tools, readline_within, stop
from btharness import Sandbox, wait_for_text
from xwindows import XDisplay

DESKTOP = None


def setUpModule():
    global DESKTOP
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing))
    DESKTOP = Desktop()


def tearDownModule():
    if DESKTOP:
        DESKTOP.close()


# Whatever page the build stored, it has loaded and the bridge is in place.
LOADED = "return document.readyState === 'complete' && !!window.__brambletide"


# The stand-in claude's output: many times one read of the page scheme.
LONG_OUTPUT = 300000

# arguments: session id, byte count. Reads console_next from the position given as the third
# argument until that many bytes of the console arrived; answers how many came and where the
# first differs from the stand-in's sequence (-1: nowhere).
READ_CONSOLE = """
const [sid, count, from, done] = arguments;
const api = window.__brambletide;
const parts = [];
let got = 0, after = from;
const until = Date.now() + 30000;
while (got < count && Date.now() < until) {
  const buf = await api.invoke('console_next', {after, waitMs: 1000});
  const v = new DataView(buf);
  let at = 8;
  while (at < buf.byteLength) {
    const n = v.getUint16(at, true); at += 2;
    const id = new TextDecoder().decode(new Uint8Array(buf, at, n)); at += n;
    const m = v.getUint32(at, true); at += 4;
    if (id === sid) { parts.push(new Uint8Array(buf, at, m)); got += m; }
    at += m;
  }
  after = Number(v.getBigUint64(0, true));
}
let index = 0, mismatch = -1, expect = 0;
const nextExpected = () => { let b; do { b = expect % 256; expect += 1; } while (b === 10); return b; };
for (const part of parts) {
  for (const byte of part) {
    if (mismatch < 0 && byte !== nextExpected()) mismatch = index;
    index += 1;
  }
}
done({got, mismatch});
"""

START_POSITION = ("const done = arguments[0];"
                  "window.__brambletide.invoke('console_next', {waitMs: 0})"
                  ".then(b => done(Number(new DataView(b).getBigUint64(0, true))));")


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_log(sandbox, text, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if text in sandbox.log_text():
            return True
        time.sleep(0.1)
    return False


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A stand-in default browser: it writes each address it is given to a file.
        sandbox = Sandbox()
        cls.opened = os.path.join(sandbox.root, "opened.txt")
        apps = os.path.join(sandbox.root, "share", "applications")
        os.makedirs(apps)
        script = os.path.join(sandbox.root, "fake-browser")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{cls.opened}"\n')
        os.chmod(script, 0o755)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        os.makedirs(os.path.join(sandbox.root, "config"), exist_ok=True)
        with open(os.path.join(sandbox.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                    "x-scheme-handler/http=fake-browser.desktop\n")
        # A stand-in claude that writes every byte value but the newline (which the terminal
        # would turn into two) over and over, then waits.
        bin_dir = os.path.join(sandbox.root, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write("#!/bin/sh\nexec python3 -c 'import sys, time; sys.stdout.buffer.write(bytes("
                    f"b for b in (i % 256 for i in range({LONG_OUTPUT})) if b != 10)); sys.stdout.flush(); "
                    "time.sleep(60)'\n")
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        cls.driver = Driver(DESKTOP, sandbox, {"XDG_DATA_HOME": os.path.join(sandbox.root, "share"),
                                               "PATH": bin_dir + ":" + os.environ["PATH"]})
        try:
            cls.driver.start()
            cls.driver.watch_contract()
            cls.driver.wait_for(LOADED)
        except Exception:
            log = cls.driver.driver_log()
            cls.driver.close()
            cls.driver.sandbox.close()
            raise RuntimeError("the program did not start under WebDriver:\n" + log[-4000:])

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.driver.sandbox.close()

    def test_main_page_is_served_from_the_program_under_the_policy(self):
        d = self.driver
        self.assertEqual(d.s("GET", "/url"), "brambletide://localhost/index.html")
        script = d.run("const s = document.querySelector('script[src]'); return s && new URL(s.src).pathname")
        self.assertTrue(script and script.endswith(".js"), script)
        headers = d.run_async(
            "const done = arguments[1];"
            "Promise.all(['/index.html', arguments[0], '/no/such/page'].map(p => fetch(p)"
            ".then(r => [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')])))"
            ".then(done, e => done(String(e)));", script)
        (html, js, unknown) = headers
        self.assertEqual(html[0], 200)
        self.assertTrue(html[1].startswith("text/html"))
        self.assertTrue(html[2].startswith("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'"))
        self.assertEqual(js[:2], [200, "text/javascript"])
        self.assertIsNone(js[2])
        self.assertTrue(unknown[1].startswith("text/html"), "an unknown path is answered with the main page")
        # Inline script is refused by the policy; inline style is not.
        blocked = d.run(
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
            "document.body.append(s);"
            "const p = document.createElement('p'); p.style.color = 'rgb(1, 2, 3)'; document.body.append(p);"
            "return [window.__inline === undefined, getComputedStyle(p).color];")
        self.assertEqual(blocked, [True, "rgb(1, 2, 3)"])

    def test_commands_answer_values_and_sentences(self):
        d = self.driver
        info = d.invoke("app_info")["ok"]
        self.assertEqual(info["version"], "0.24.0")
        self.assertEqual(info["data_dir"], d.sandbox.data)
        self.assertIsNone(info["startup_error"])
        self.assertEqual(d.invoke("path_is_dir", {"path": d.sandbox.data}), {"ok": True})
        self.assertEqual(d.invoke("path_is_dir", {}), {"err": "command path_is_dir missing required key path"})
        self.assertEqual(d.invoke("no_such_command"), {"err": "The command no_such_command is not known."})

    def test_raw_answers_come_as_bytes_from_the_own_origin(self):
        d = self.driver
        # console_next answers its frame as the bytes themselves: the 8-byte position first.
        frame = d.run_async(
            "const done = arguments[0];"
            "window.__brambletide.invoke('console_next', {waitMs: 0})"
            ".then(b => done([b instanceof ArrayBuffer, b.byteLength >= 8]), e => done(String(e.message)));")
        self.assertEqual(frame, [True, True])
        # Asked as small, the same frame comes by message: bytes again, never the base64 text,
        # with a position no earlier than the fetched one's.
        both = d.run_async(
            "const done = arguments[0]; const api = window.__brambletide;"
            "const at = (b) => Number(new DataView(b).getBigUint64(0, true));"
            "(async () => { const fetched = await api.invoke('console_next', {waitMs: 0});"
            " const sent = await api.invoke('console_next', {waitMs: 0}, {small: true});"
            " return [sent instanceof ArrayBuffer, sent.byteLength >= 8, at(sent) >= at(fetched)]; })()"
            ".then(done, e => done(String(e.message)));")
        self.assertEqual(both, [True, True, True])
        # Its argument errors come back as the page's rejected promise with the dispatcher's sentence.
        bad = d.run_async(
            "const done = arguments[0];"
            "window.__brambletide.invoke('console_next', {}).then(v => done({ok: v}), e => done({err: e.message}));")
        by_message = d.run_async(
            "const done = arguments[0];"
            "window.webkit.messageHandlers.bridge.postMessage({cmd: 'console_next', args: {}})"
            ".then(v => done({ok: v}), e => done({err: String(e && e.message || e)}));")
        self.assertIn("waitMs", bad["err"])
        self.assertEqual(bad, by_message)
        # The route carries only the raw-answer commands, and is never a place to go.
        other = d.run_async(
            "const done = arguments[0];"
            "fetch('/__bt/invoke?cmd=app_info&args=%7B%7D').then(r => r.text().then(t => done([r.status, t])),"
            " e => done(String(e)));")
        self.assertEqual(other, [400, "The command app_info is not known."])
        d.run("location.href = '/__bt/invoke?cmd=console_next&args=%7B%22waitMs%22%3A0%7D'; return null;")
        self.assertTrue(wait_log(d.sandbox, "WARN  the window was asked to leave the app; refused"))
        self.assertEqual(d.s("GET", "/url"), "brambletide://localhost/index.html")

    def test_the_bridge_asks_in_json_text_and_a_request_posted_as_an_object_is_answered_alike(self):
        # The page's bridge posts its request as JSON text, so the application's own script
        # engine builds no object for it; a request posted as an object is still read and
        # answered as one, and both get the answer as an object.
        got = self.driver.run_async("""
const done = arguments[0];
const handler = window.webkit.messageHandlers.bridge;
const post = handler.postMessage;
const sent = [];
handler.postMessage = function (m) { sent.push(typeof m); return post.call(this, m); };
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String((e && e.message) || e) }));
(async () => {
  const info = await settle(window.__brambletide.invoke('path_is_dir', { path: '/' }));
  const missing = await settle(window.__brambletide.invoke('path_is_dir', {}));
  const unsent = await settle(window.__brambletide.invoke('path_is_dir', { path: 1n }));
  handler.postMessage = post;
  const text = await settle(handler.postMessage(JSON.stringify({ cmd: 'path_is_dir', args: { path: '/' } })));
  const object = await settle(handler.postMessage({ cmd: 'path_is_dir', args: { path: '/' } }));
  const objectMissing = await settle(handler.postMessage({ cmd: 'path_is_dir', args: {} }));
  done({ sent, info, missing, unsent: 'err' in unsent, text, object, objectMissing });
})();""")
        # (the page's own requests of the moment go through the spy too)
        self.assertGreaterEqual(len(got["sent"]), 2)
        self.assertEqual(set(got["sent"]), {"string"})
        self.assertEqual(got["info"], {"ok": True})
        self.assertEqual(got["text"], {"ok": {"k": "json", "v": True}})
        self.assertEqual(got["object"], got["text"])
        self.assertEqual(got["missing"], {"err": "command path_is_dir missing required key path"})
        self.assertEqual(got["objectMissing"], got["missing"])
        # Arguments that have no JSON text are the caller's rejected promise; nothing is sent.
        self.assertTrue(got["unsent"])

    def test_a_long_diff_read_a_slice_at_a_time_is_the_message_bridges_answer(self):
        d = self.driver
        repo = os.path.join(d.sandbox.root, "work", "slices")
        os.makedirs(repo)
        env = d.sandbox.env(GIT_CONFIG_NOSYSTEM="1")
        git = lambda *a: subprocess.run(("git", "-c", "user.name=T", "-c", "user.email=t@example.com") + a,  # noqa: E731
                                        cwd=repo, env=env, check=True, capture_output=True)
        # Enough rows for many slices, with every kind of text a row line must carry whole.
        def lines(changed):
            out = []
            for i in range(6000):
                text = f'{i} say "hi" \\ back\ttab \u2028 sep \u2029 é {{"rows":[1]}} ,\n'.encode()
                if i % 500 == 7:
                    text = f"{i} bad ".encode() + b"\xff\xfe" + b" mid\rline\n"
                if changed and i % 1000 == 999:
                    text = f"{i} changed \u2028\n".encode()
                out.append(text)
            return b"".join(out)
        with open(os.path.join(repo, "long.txt"), "wb") as f:
            f.write(lines(False))
        with open(os.path.join(repo, "pic.bin"), "wb") as f:
            f.write(b"\0\1\2" * 100)
        git("init", "-q", "-b", "main")
        git("add", ".")
        git("commit", "-q", "-m", "first")
        with open(os.path.join(repo, "long.txt"), "wb") as f:
            f.write(lines(True))
        with open(os.path.join(repo, "pic.bin"), "wb") as f:
            f.write(b"\3\4\0" * 100)
        git("commit", "-q", "-am", "second")
        head = git("rev-parse", "HEAD").stdout.decode().strip()
        asks = [{"path": repo, "hash": hash, "file": name, "oldFile": None, "ignoreWs": False}
                for (hash, name) in ((head, "long.txt"), (head, "pic.bin"), ("--output=x", "long.txt"))]
        got = d.run_async("""
const [asks, done] = arguments;
const bridge = window.webkit.messageHandlers.bridge;
// The message bridge does not keep the order of an object's members: compare with them sorted.
const canon = (v) => JSON.stringify(v, (k, x) => (x && typeof x === 'object' && !Array.isArray(x)
  ? Object.fromEntries(Object.keys(x).sort().map((m) => [m, x[m]])) : x));
(async () => {
  const out = [];
  for (const args of asks) {
    const sliced = await window.__brambletide.invoke('gv_diff', args).then((v) => ({ ok: v }), (e) => ({ err: e.message }));
    const whole = await bridge.postMessage({ cmd: 'gv_diff', args })
      .then((r) => ({ ok: r.v }), (e) => ({ err: String((e && e.message) || e) }));
    const rows = sliced.ok ? sliced.ok.rows : [];
    const wholeRows = whole.ok ? whole.ok.rows : [];
    const at = rows.findIndex((r, i) => canon(r) !== canon(wholeRows[i]));
    out.push({ same: canon(sliced) === canon(whole), rows: rows.length, note: sliced.ok ? sliced.ok.note : null,
      first: at < 0 ? null : [at, rows[at], wholeRows[at]],
      err: sliced.err || null, kinds: [...new Set(rows.map((r) => r.kind))].sort(),
      texts: [rows[7] && rows[7].left.text, rows[8] && rows[8].right.text] });
  }
  done(out);
})();""", asks, timeout=60)
        (long, binary, refused) = got
        self.assertTrue(long["same"], long["first"])
        self.assertEqual((long["rows"], long["kinds"]), (6000, ["change", "same"]))
        self.assertEqual(long["texts"], ["7 bad \ufffd\ufffd mid\rline", '8 say "hi" \\ back\ttab \u2028 sep \u2029 é {"rows":[1]} ,'])
        self.assertEqual((binary["same"], binary["rows"], binary["note"]), (True, 0, "binary file"))
        self.assertTrue(refused["same"])
        self.assertTrue(refused["err"])

    def test_a_long_console_output_reaches_the_page_byte_for_byte(self):
        d = self.driver
        work = os.path.join(d.sandbox.root, "work")
        os.makedirs(work, exist_ok=True)
        start = d.run_async(START_POSITION)
        spawned = d.invoke("session_spawn", {"id": "long", "cwd": work, "args": [], "cols": 80, "rows": 24})
        self.assertNotIn("err", spawned)
        try:
            expected = sum(1 for i in range(LONG_OUTPUT) if i % 256 != 10)
            read = d.run_async("return (async () => {" + READ_CONSOLE + "})();", "long", expected, start, timeout=60)
        finally:
            d.invoke("session_kill", {"id": "long"})
        self.assertEqual(read, {"got": expected, "mismatch": -1})

    def test_an_event_reaches_the_page(self):
        got = self.driver.run_async(
            "const done = arguments[0];"
            "const stop = window.__brambletide.listen('page-note', p => { stop(); done(p); });"
            "window.__brambletide.shell('event:emit', {event: 'page-note', payload: {n: 7, text: 'é\\u2028'}});")
        self.assertEqual(got, {"n": 7, "text": "é\u2028"})

    def test_the_network_library_waits_until_something_is_fetched(self):
        # libcurl and the dozen libraries it alone brings would cost every start their loading;
        # nothing is fetched before the window shows, so none of them is in the program yet.
        program = os.path.realpath(PROGRAM)
        maps = []
        for pid in pids_of(self.driver.sandbox):
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == program:
                    with open(f"/proc/{pid}/maps") as f:
                        maps.append(f.read())
            except OSError:
                pass
        # The keepers of long-lived children run the same program without the desktop module.
        windows = [m for m in maps if "libbrambletide-desktop.so" in m]
        self.assertEqual(len(windows), 1, "the program's window process")
        self.assertIn("libwebkit2gtk", windows[0])
        self.assertEqual(sorted({line.split()[-1] for line in windows[0].splitlines() if "libcurl" in line}), [])

    def test_an_outside_address_is_refused(self):
        d = self.driver
        d.run("location.href = 'https://example.com/'; return null;")
        self.assertTrue(wait_log(d.sandbox, "WARN  the window was asked to leave the app; refused"))
        self.assertEqual(d.s("GET", "/url"), "brambletide://localhost/index.html")
        self.assertNotIn("example.com", d.sandbox.log_text())

    def test_links_meant_to_leave_go_to_the_default_browser(self):
        d = self.driver
        d.run("const a = document.createElement('a'); a.href = 'https://example.org/away'; a.target = '_blank';"
              "a.textContent = 'away'; document.body.append(a); a.click(); a.remove(); return null;")
        self.assertEqual(wait_for_text(self.opened, "https://example.org/away\n"), "https://example.org/away\n")
        refused = d.run_async("const done = arguments[0];"
                              "window.__brambletide.shell('opener:open_url', {url: 'file:///etc/passwd'})"
                              ".then(v => done({ok: v}), e => done({err: e.message}));")
        self.assertEqual(refused, {"err": "only web, mail and telephone addresses can be opened this way"})
        self.assertEqual(d.s("GET", "/url"), "brambletide://localhost/index.html")

    def test_a_secondary_window_is_refused_main_window_work_whatever_it_claims(self):
        d = self.driver
        main = d.s("GET", "/window")
        handle = d.s("POST", "/window/new", {"type": "window"})["handle"]
        try:
            d.s("POST", "/window", {"handle": handle})
            d.wait_for(LOADED)
            self.assertEqual(d.run("return window.__brambletide.label"), "screen2")
            refused = d.run_async(
                "const done = arguments[0];"
                "window.webkit.messageHandlers.bridge.postMessage({cmd: 'quit_app', args: {}, label: 'main', window: 'main'})"
                ".then(v => done({ok: v}), e => done({err: String(e && e.message || e)}));")
            self.assertEqual(refused, {"err": "this is the main window's to do"})
            self.assertTrue(wait_log(d.sandbox, "WARN  screens: screen2 asked for quit_app; refused"))
            self.assertEqual(d.invoke("path_is_dir", {"path": "/"}), {"ok": True})
            # The raw-answer route takes the window's label from its view, as the bridge does.
            self.assertEqual(
                d.run_async("const done = arguments[0];"
                            "fetch('/__bt/invoke?cmd=console_next&args=%7B%22waitMs%22%3A0%7D&label=main')"
                            ".then(r => r.text().then(t => done([r.status, t])), e => done(String(e)));"),
                [400, "this is the main window's to do"])
            self.assertEqual(
                d.run_async("const done = arguments[0];"
                            "window.__brambletide.shell('autostart:is_enabled').then(v => done({ok: v}),"
                            " e => done({err: String(e.message)}));"),
                {"err": "the window screen2 may not ask for autostart:is_enabled"})
        finally:
            d.s("POST", "/window", {"handle": main})
        # The main window may ask; a run from the build folder never switched it on.
        self.assertEqual(
            d.run_async("const done = arguments[0];"
                        "window.__brambletide.shell('autostart:is_enabled').then(v => done({ok: v}));"),
            {"ok": False})

    def test_a_second_launch_raises_the_first_and_ends(self):
        d = self.driver
        started = time.time()
        second = subprocess.run([PROGRAM], env=d.env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace"))
        self.assertLess(time.time() - started, 20)
        self.assertEqual(d.sandbox.log_text().count("INFO  start Brambletide"), 1)
        self.assertEqual(d.invoke("app_info")["ok"]["version"], "0.24.0")


def web_processes_of(pid):
    """The WebKit web processes among a process's descendants."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if parent == pid:
            found += ([int(entry)] if name.startswith("WebKitWebProces") else []) + web_processes_of(int(entry))
    return found


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)


class ScriptHeap(unittest.TestCase):
    """The page's script engine collects its whole heap once it has grown by half since the last
    full collection, not quadrupled, so output a console's page has let go does not pile up; a
    value the person set for the engine wins."""

    def test_the_web_process_gets_the_growth_limit_unless_the_person_set_one(self):
        for given, expected in ((None, "0.5"), ("3", "3")):
            with self.subTest(given=given):
                driver = Driver(DESKTOP, None, {"JSC_heapGrowthMaxIncrease": given})
                try:
                    driver.start()
                    driver.wait_for(LOADED)
                    webs = web_processes_of(driver.proc.pid)
                    self.assertTrue(webs, "no web process under the program")
                    for web in webs:
                        self.assertEqual(environment_of(web).get("JSC_heapGrowthMaxIncrease"), expected)
                finally:
                    driver.close()
                    driver.sandbox.close()


SYSTEM_PYTHON = "/usr/bin/python3"


def system_python_has_gi():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode == 0 \
        if os.path.exists(SYSTEM_PYTHON) else False


# A desktop whose fontconfig gives system-ui a font unlike its sans-serif.
SYSTEM_UI_IS_SYMBOLA = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias><family>system-ui</family><prefer><family>Symbola</family></prefer></alias>
</fontconfig>
"""

# arguments: a text. The width of the text in the page's own font, in system-ui, in sans-serif,
# and the family the window gave the page.
FONT_WIDTHS = """
const text = arguments[0];
const width = (family) => {
  const s = document.createElement('span');
  if (family) s.style.fontFamily = family;
  s.textContent = text;
  document.body.append(s);
  const w = s.getBoundingClientRect().width;
  s.remove();
  return w;
};
return { page: width(''), systemUi: width('system-ui'), sans: width('sans-serif'),
         given: getComputedStyle(document.documentElement).getPropertyValue('--ui-font').trim() };
"""


class InterfaceFont(unittest.TestCase):
    def test_the_page_is_given_the_family_system_ui_stands_for(self):
        sandbox = Sandbox()
        fonts = os.path.join(sandbox.root, "config", "fontconfig")
        os.makedirs(fonts)
        with open(os.path.join(fonts, "fonts.conf"), "w") as f:
            f.write(SYSTEM_UI_IS_SYMBOLA)
        driver = Driver(DESKTOP, sandbox)
        try:
            driver.start()
            driver.wait_for(LOADED)
            seen = driver.run(FONT_WIDTHS, "The quick brown fox jumps over the lazy dog 0123456789")
        finally:
            driver.close()
            sandbox.close()
        self.assertEqual(seen["given"], '"Symbola", system-ui')
        self.assertNotAlmostEqual(seen["systemUi"], seen["sans"], delta=1, msg="the desktop's system-ui differs")
        self.assertAlmostEqual(seen["page"], seen["systemUi"], delta=0.01, msg="the page draws in system-ui's font")


class Notifications(unittest.TestCase):
    @unittest.skipUnless(system_python_has_gi(), "the system's Python has no GObject introspection (python3-gi)")
    def test_toast_goes_to_the_desktop_and_its_click_comes_back(self):
        fake = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "fake_notifications.py")],
                                env={**os.environ, **DESKTOP.env}, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        driver = Driver(DESKTOP)
        try:
            self.assertEqual(json.loads(readline_within(fake.stdout, 20) or "null"), {"ready": True})
            driver.start()
            driver.wait_for(LOADED)
            session = "0123456789abcdef0123456789abcdef0123"
            self.assertEqual(driver.invoke("toast", {"title": "Done", "body": "It ran.", "session": session}),
                             {"ok": None})
            note = json.loads(readline_within(fake.stdout, 20) or "null")
            self.assertEqual(note, {"id": 1, "app": "Brambletide", "icon": "brambletide", "summary": "Done",
                                    "body": "It ran.", "actions": ["default", "Open"]})
            driver.run("window.__got = []; window.__brambletide.listen('toast-clicked', p => window.__got.push(p));"
                       "return null;")
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                            "--object-path", "/org/freedesktop/Notifications",
                            "--method", "org.freedesktop.Notifications.TestInvoke", "1", "default"],
                           env={**os.environ, **DESKTOP.env}, check=True, capture_output=True, timeout=20)
            got = driver.wait_for("return window.__got.length && window.__got")
            self.assertEqual(got, [{"id": session}])
            self.assertTrue(wait_log(driver.sandbox, "INFO  notification clicked -> 01234567"))
        finally:
            driver.close()
            driver.sandbox.close()
            stop(fake)
            fake.stdout.close()


    @unittest.skipUnless(system_python_has_gi(), "the system's Python has no GObject introspection (python3-gi)")
    def test_the_first_close_without_a_tray_says_how_to_quit(self):
        fake = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "fake_notifications.py")],
                                env={**os.environ, **DESKTOP.env}, stdout=subprocess.PIPE, text=True,
                                start_new_session=True)
        driver = Driver(DESKTOP)
        x = XDisplay(DESKTOP.env["DISPLAY"])
        try:
            self.assertEqual(json.loads(readline_within(fake.stdout, 20) or "null"), {"ready": True})
            driver.start()
            driver.wait_for(LOADED)
            # The test desktop has no status notifier host: the tray icon shows nowhere.
            main = x.wait_find("Brambletide")
            x.close_window(main)
            deadline = time.time() + 20
            while x.viewable(main) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(x.viewable(main))
            note = json.loads(readline_within(fake.stdout, 20) or "null")
            self.assertEqual((note["summary"], note["body"]), (
                "Brambletide keeps running",
                "Brambletide keeps running with its sessions. To quit, choose \"Quit Brambletide (ends all sessions)\" "
                "in the command palette (Ctrl+Shift+P)."))
            x.close_window(main)
            # Told once a run: the next notification is the toast sent after the second close.
            self.assertEqual(driver.invoke("toast", {"title": "Done", "body": "It ran.", "session": "x"}), {"ok": None})
            self.assertEqual(json.loads(readline_within(fake.stdout, 20) or "null")["summary"], "Done")
        finally:
            x.close()
            driver.close()
            driver.sandbox.close()
            stop(fake)
            fake.stdout.close()


class Quit(unittest.TestCase):
    def test_quit_from_the_page_ends_the_program(self):
        driver = Driver(DESKTOP)
        try:
            driver.start()
            driver.wait_for(LOADED)
            try:
                driver.run("window.__brambletide.invoke('quit_app'); return null;")
            except RuntimeError:
                pass  # the program may end before the driver hears back
            self.assertTrue(wait_log(driver.sandbox, "INFO  quit (ui)"))
            deadline = time.time() + 15
            gone = False
            while time.time() < deadline and not gone:
                try:
                    driver.s("GET", "/url", timeout=5)
                    time.sleep(0.2)
                except Exception:
                    gone = True
            self.assertTrue(gone, "the program still answers after quit_app")
        finally:
            driver.close()
            driver.sandbox.close()


    def test_a_logout_quits_as_quit_does_with_the_pages_pending_save_written(self):
        driver = Driver(DESKTOP)
        try:
            driver.start()
            driver.wait_for("return !!document.querySelector('#panelActions [data-pa=\"unread\"]')")
            (program,) = [pid for pid in pids_of(driver.sandbox) if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(PROGRAM)]
            # A change the page saves only after its quiet time, then at once what a logout or
            # a shutdown sends.
            driver.run("document.querySelector('#panelActions [data-pa=\"unread\"]').click(); return 1;")
            asked = time.monotonic()
            os.kill(program, signal.SIGTERM)
            self.assertTrue(wait_log(driver.sandbox, "INFO  quit (SIGTERM)"))
            deadline = asked + 5
            while time.monotonic() < deadline and not process_gone(program):
                time.sleep(0.05)
            self.assertLess(time.monotonic() - asked, 5, "the program still runs 5 s after SIGTERM")
            with open(os.path.join(driver.sandbox.data, "state.json")) as f:
                self.assertIs(json.load(f)["ui"]["unreadOnly"], True)
        finally:
            driver.close()
            stop_programs_of(driver.sandbox)
            driver.sandbox.close()

    def test_restart_starts_the_program_again(self):
        driver = Driver(DESKTOP)
        try:
            driver.start()
            driver.wait_for(LOADED)
            try:
                driver.run("window.__brambletide.shell('process:restart'); return null;")
            except RuntimeError:
                pass
            deadline = time.time() + 20
            while time.time() < deadline and driver.sandbox.log_text().count("INFO  start Brambletide") < 2:
                time.sleep(0.1)
            self.assertEqual(driver.sandbox.log_text().count("INFO  start Brambletide"), 2)
        finally:
            driver.close()
            stop_programs_of(driver.sandbox)
            driver.sandbox.close()


def pids_of(sandbox):
    """The processes running on this sandbox's data folder: the program and its children."""
    want = ("BRAMBLETIDE_DATA_DIR=" + sandbox.data).encode()
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def stop_programs_of(sandbox):
    """Ends any program still running on this sandbox's data folder (a restarted one is no
    longer the driver's child)."""
    for pid in pids_of(sandbox):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class MissingTrayLibrary(unittest.TestCase):
    def test_the_start_stops_with_the_tray_error(self):
        sandbox = Sandbox()
        with tempfile.TemporaryDirectory() as libs:
            # Files that are not libraries stand in for both indicator libraries.
            for name in ("libayatana-appindicator3.so.1", "libappindicator3.so.1"):
                open(os.path.join(libs, name), "wb").close()
            env = sandbox.env(**DESKTOP.env, LD_LIBRARY_PATH=libs)
            try:
                run = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
            finally:
                sandbox.close()
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("error while running Brambletide: the tray icon could not be made", run.stderr)


if __name__ == "__main__":
    unittest.main()
