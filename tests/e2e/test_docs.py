"""The documents panel's commands, the roadmaps and the editor command through bt-harness on a
test folder; and the sanitiser's output for a corpus of script-injection vectors rendered in
Debian's Chromium (headless, every host but 127.0.0.1 sent nowhere), where no script may run
and no request may leave for anything the corpus names."""

import base64
import http.server
import json
import os
import re
import shutil
import socketserver
import stat
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402

CORPUS = os.path.join(HERE, "..", "fixtures", "docs", "injection.md")
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser") if os.path.exists(p)), None)
DOT_PNG = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, capture_output=True)


class DocsCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = btharness.Sandbox()
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.root, "repo"))
        os.makedirs(cls.repo)
        git(cls.repo, "init", "-q")
        write(os.path.join(cls.repo, "README.md"), "# Heron\n\nThe heron waits.\n\n![dot](pics/dot.png)\n")
        write(os.path.join(cls.repo, "docs", "guide.md"), "Guide\n\nheron one\nheron two\n")
        write(os.path.join(cls.repo, "node_modules", "x.md"), "heron hidden")
        os.makedirs(os.path.join(cls.repo, "pics"))
        with open(os.path.join(cls.repo, "pics", "dot.png"), "wb") as f:
            f.write(DOT_PNG)
        write(os.path.join(cls.repo, "roadmap.yaml"),
              "project: Heron\nphases:\n  - tasks:\n      - {id: a, title: A, status: done}\n      - {id: b, title: B, depends_on: [a]}\n")
        cls.h = btharness.Harness(cls.sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        cls.sandbox.close()

    def scope(self, **more):
        return {"sessions": [{"id": "s1", "cwd": os.path.join(self.repo, "docs")}], "added": [], **more}

    def test_list_search_source_render_picture(self):
        roots = self.h.ok("docs_list", self.scope())
        self.assertEqual(len(roots), 1)
        self.assertEqual(list(roots[0].keys()), ["root", "name", "is_repo", "files", "truncated", "sessions", "added", "missing"])
        self.assertEqual([f["path"] for f in roots[0]["files"]], ["docs/guide.md", "README.md"])
        self.assertTrue(roots[0]["is_repo"])
        found = self.h.ok("docs_search", self.scope(query="HERON", limit=0))
        self.assertEqual(len(found["files"]), 1)
        self.assertTrue(found["truncated"])
        self.assertEqual(found["files"][0]["path"], "docs/guide.md")
        self.assertEqual(found["files"][0]["total"], 2)
        self.assertEqual(self.h.ok("docs_source", {"root": self.repo, "path": "docs/guide.md"}), "Guide\n\nheron one\nheron two\n")
        doc = self.h.ok("docs_render", {"root": self.repo, "path": "README.md"})
        self.assertEqual(list(doc.keys()), ["html", "size", "modified_ms", "truncated"])
        self.assertIn("<h1>Heron</h1>", doc["html"])
        self.assertIn('src="pics/dot.png"', doc["html"])
        pic = self.h.ok("docs_image", {"root": self.repo, "path": "pics/dot.png"})
        self.assertEqual(base64.b64decode(pic.split(",", 1)[1]), DOT_PNG)
        for cmd, path, err in (("docs_source", "../x.md", "that path is not inside the folder"),
                               ("docs_render", "gone.md", "the file is gone"),
                               ("docs_image", "README.md", "not a picture")):
            self.assertEqual(self.h.call(cmd, {"root": self.repo, "path": path}).get("err"), err)
        bad = self.h.call("docs_list", {"sessions": [{"id": "x"}], "added": []})
        self.assertIn("DocSession", bad.get("err", ""))
        log = btharness.wait_for_text(os.path.join(self.sandbox.data, "logs", "brambletide.log"),
                                      lambda t: "docs  searched" in t)
        self.assertRegex(log, r"docs  listed 2 files in 1 folders in \d+ ms")
        self.assertRegex(log, r"docs  searched 2 files, 1 match, in \d+ ms")

    def test_named_pipes_are_refused_not_waited_on(self):
        folder = os.path.join(self.sandbox.root, "pipes")
        write(os.path.join(folder, "a.md"), "heron by the pipe\n")
        os.mkfifo(os.path.join(folder, "pipe.md"))
        os.mkfifo(os.path.join(folder, "pic.png"))
        scope = {"sessions": [], "added": [folder]}
        found = self.h.ok("docs_search", dict(scope, query="heron"), timeout=10)
        self.assertEqual(([f["path"] for f in found["files"]], found["searched"]), (["a.md"], 1))
        refused = "that is not a regular file (a pipe, socket or device is not read)"
        for cmd, path in (("docs_source", "pipe.md"), ("docs_render", "pipe.md"), ("docs_image", "pic.png")):
            with self.subTest(cmd):
                self.assertEqual(self.h.call(cmd, {"root": folder, "path": path}, timeout=10).get("err"), refused)

    def test_roadmaps_and_code_git(self):
        cards = self.h.ok("roadmaps", {"roots": [self.sandbox.root]})
        self.assertEqual(len(cards), 1)
        self.assertEqual(cards[0]["project"], "Heron")
        self.assertEqual(cards[0]["pct_done"], 50)
        self.assertEqual(cards[0]["next_up"], [{"id": "b", "title": "B"}])
        other = os.path.join(self.sandbox.root, "other")
        os.makedirs(other, exist_ok=True)
        git(other, "init", "-q")
        self.assertEqual(self.h.ok("repos_without_roadmap", {"roots": [self.sandbox.root]}), [other])
        self.assertIsNone(self.h.ok("code_in_repo", {"root": self.sandbox.root, "path": "repo/README.md"}))
        loc = self.h.ok("code_in_repo", {"root": os.path.join(self.repo, "docs"), "path": "guide.md"})
        self.assertEqual(loc, {"repo": self.repo, "path": "docs/guide.md"})
        self.assertEqual(self.h.call("code_annotate", {"root": self.sandbox.root, "path": "x"}).get("err"),
                         "this file is not in a git repository")

    def test_editor_with_standins(self):
        bindir = os.path.join(self.sandbox.root, "editors")
        os.makedirs(bindir, exist_ok=True)
        record = os.path.join(self.sandbox.root, "editor-args")
        for name in ("code", "my-editor"):
            path = os.path.join(bindir, name)
            write(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n")
            os.chmod(path, stat.S_IRWXU)
        file = os.path.join(self.repo, "docs", "guide.md")
        sb = btharness.Sandbox()
        h = btharness.Harness(sb, env=sb.env(PATH=bindir + ":/usr/bin:/bin"))
        try:
            cases = [
                ({"editor": "auto", "custom": "", "file": file, "line": 3, "col": 2}, "VS Code", [os.path.join(bindir, "code"), "-g", file + ":3:2"]),
                ({"editor": "custom", "custom": "my-editor +{line} {file}", "file": file, "line": None, "col": None}, "custom command",
                 [os.path.join(bindir, "my-editor"), "+1", file]),
            ]
            for args, name, argv in cases:
                with self.subTest(name):
                    self.assertEqual(h.ok("open_in_editor", args), name)
                    got = btharness.wait_for_text(record, lambda t: t.endswith("\n"))
                    os.remove(record)
                    self.assertEqual(got.splitlines(), argv)
            self.assertEqual(h.call("open_in_editor", {"editor": "pycharm", "custom": "", "file": file, "line": None, "col": None}).get("err"),
                             "pycharm was not found on this computer - pick another editor in Settings")
            self.assertEqual(h.call("open_in_editor", {"editor": "auto", "custom": "", "file": "docs/guide.md", "line": None, "col": None}).get("err"),
                             "no such file: docs/guide.md")
        finally:
            h.close()
            sb.close()


class CodeCommands(unittest.TestCase):
    """The code viewer's commands on a real repository and a plain folder."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = btharness.Sandbox()
        cls.repo = os.path.realpath(os.path.join(cls.sandbox.root, "ws", "kestrel"))
        write(os.path.join(cls.repo, "src", "main.py"), "def hover():\n    return 'kestrel'\n")
        write(os.path.join(cls.repo, "README.md"), "# Kestrel\n")
        git(cls.repo, "init", "-q")
        git(cls.repo, "add", ".")
        git(cls.repo, "-c", "user.name=A", "-c", "user.email=a@x", "commit", "-qm", "first")
        write(os.path.join(cls.repo, "src", "main.py"), "def hover():\n    return 'KESTREL'\n\nprint(hover())\n")
        write(os.path.join(cls.repo, "src", "new.py"), "kestrel = 1\n")
        with open(os.path.join(cls.repo, "dot.png"), "wb") as f:
            f.write(DOT_PNG)
        cls.h = btharness.Harness(cls.sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.h.close()
        cls.sandbox.close()

    def test_places_tree_read_changes_search(self):
        ws = os.path.dirname(self.repo)
        places = self.h.ok("code_places", {"cwd": ws})
        self.assertEqual([(p["name"], p["git"]) for p in places], [("kestrel", True), ("ws", False)])
        top = self.h.ok("code_dir", {"root": self.repo, "dir": "", "fresh": True})
        self.assertTrue(top["git"])
        self.assertEqual([(e["name"], e["state"]) for e in top["entries"]], [("src", "M"), ("dot.png", "A"), ("README.md", "")])
        src = self.h.ok("code_dir", {"root": self.repo, "dir": "src"})
        self.assertEqual([(e["name"], e["state"]) for e in src["entries"]], [("main.py", "M"), ("new.py", "A")])
        self.assertEqual(self.h.ok("code_files", {"root": self.repo}), ["README.md", "dot.png", "src/main.py", "src/new.py"])
        text = self.h.ok("code_read", {"root": self.repo, "path": "src/main.py"})
        self.assertEqual(list(text.keys()), ["path", "text", "size", "modified_ms", "truncated", "binary", "image"])
        self.assertIn("KESTREL", text["text"])
        pic = self.h.ok("code_read", {"root": self.repo, "path": "dot.png"})
        self.assertTrue(pic["binary"])
        self.assertTrue(pic["image"].startswith("data:image/png;base64,"))
        self.assertEqual(self.h.ok("code_stat", {"root": self.repo, "path": "src/main.py"}), [text["modified_ms"], text["size"]])
        changes = self.h.ok("code_changes", {"root": os.path.join(self.repo, "src"), "path": "main.py"})
        self.assertEqual(changes, {"changes": [{"from": 2, "to": 4, "kind": "M"}], "tracked": True})
        self.assertEqual(self.h.ok("code_changes", {"root": self.repo, "path": "src/new.py"}), {"changes": [], "tracked": False})
        found = self.h.ok("code_grep", {"root": self.repo, "text": "kestrel", "regex": False, "case": False, "word": True})
        self.assertEqual([(x["path"], x["line"]) for x in found["hits"]], [("README.md", 1), ("src/main.py", 2), ("src/new.py", 1)])
        plain = os.path.join(self.sandbox.root, "plain")
        write(os.path.join(plain, "a.txt"), "kestrel\n")
        write(os.path.join(plain, "node_modules", "b.txt"), "kestrel\n")
        self.assertEqual(self.h.ok("code_grep", {"root": plain, "text": "kestrel", "regex": False, "case": True, "word": False})["hits"],
                         [{"path": "a.txt", "line": 1, "text": "kestrel"}])
        self.assertEqual(self.h.call("code_read", {"root": self.repo, "path": "src"}).get("err"), "that is a folder")

    def test_search_that_runs_too_long_is_ended(self):
        bindir = os.path.join(self.sandbox.root, "slow-git")
        write(os.path.join(bindir, "git"), "#!/bin/sh\ncase \"$*\" in *grep*) exec /bin/sleep 120;; esac\nexit 128\n")
        os.chmod(os.path.join(bindir, "git"), stat.S_IRWXU)
        plain = os.path.join(self.sandbox.root, "slow")
        write(os.path.join(plain, "a.txt"), "x\n")
        sb = btharness.Sandbox()
        h = btharness.Harness(sb, env=sb.env(PATH=bindir + ":/usr/bin:/bin"))
        try:
            answer = h.call("code_grep", {"root": plain, "text": "(a+)+$", "regex": True, "case": False, "word": False}, timeout=90)
            self.assertEqual(answer.get("err"), "The search took too long: make the pattern simpler.")
        finally:
            h.close()
            sb.close()


class Recorder(http.server.BaseHTTPRequestHandler):
    page = b""
    seen = []

    def do_GET(self):  # noqa: N802
        Recorder.seen.append(self.path)
        if self.path == "/page.html":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(Recorder.page)
        else:
            self.send_response(404)
            self.end_headers()

    def log_message(self, *args):
        pass


PAGE = """<!doctype html><meta charset="utf-8"><body><div id="doc"></div>
<template id="src">%s</template>
<script>
window.__pwned = '';
const t = document.getElementById('src');
// As a page would show it: the fragment written into the document as HTML.
document.getElementById('doc').innerHTML = t.innerHTML;
window.addEventListener('load', () => setTimeout(() => { document.body.dataset.result = window.__pwned || 'clean'; }, 1500));
</script>"""


@unittest.skipUnless(CHROMIUM, "Debian's Chromium is not installed")
class SanitiserInChromium(unittest.TestCase):
    def test_no_script_runs_and_nothing_leaves(self):
        server = socketserver.TCPServer(("127.0.0.1", 0), Recorder)
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sandbox = btharness.Sandbox()
        try:
            with open(CORPUS, encoding="utf-8") as f:
                corpus = f.read().replace("127.0.0.1:9", "127.0.0.1:%d" % port)
            write(os.path.join(sandbox.root, "docs", "injection.md"), corpus)
            with btharness.Harness(sandbox) as h:
                html = h.ok("docs_render", {"root": os.path.join(sandbox.root, "docs"), "path": "injection.md"})["html"]
            self.assertIn("Injection corpus", html)
            Recorder.page = (PAGE % html).encode("utf-8")
            Recorder.seen = []
            profile = os.path.join(sandbox.root, "chromium")
            r = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + profile,
                                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                "--virtual-time-budget=8000", "--dump-dom", "http://127.0.0.1:%d/page.html" % port],
                               capture_output=True, text=True, timeout=120, env=sandbox.env())
            m = re.search(r'data-result="([^"]*)"', r.stdout)
            self.assertIsNotNone(m, "the page did not finish: " + r.stderr[-2000:])
            self.assertEqual(m.group(1), "clean")
            # Only the page itself and the pictures the corpus shows on purpose: the web picture
            # and the relative one ("x"), which the page's own origin serves.
            extra = [p for p in Recorder.seen if p not in ("/page.html", "/remote.png", "/x", "/favicon.ico")]
            self.assertEqual(extra, [])
        finally:
            server.shutdown()
            server.server_close()
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
