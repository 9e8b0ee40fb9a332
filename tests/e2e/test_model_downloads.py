"""Model files from the Hugging Face site through bt-harness, against a loopback HTTPS server
with a test certificate authority (certificate checking stays on; the site's host names are
mapped to loopback by the test-only connect setting): links resolved, progress events, a
connection cut midway and resumed with Range, the SHA-256 check, and cancel of a slow and of a
stalled transfer."""

import hashlib
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402

CONTENT = bytes((i * 7) % 251 for i in range(3 * 1024 * 1024 + 123))
SHA = hashlib.sha256(CONTENT).hexdigest()


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("site.key", "site.csr", "site.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:huggingface.co,DNS:hf.co,DNS:*.hf.co\n")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=huggingface.co")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class Site:
    """The site's listing and file transfer, with knobs: cut the first transfer after some
    bytes, send slowly, or stall the first transfer after some bytes (the connection stays
    open and nothing more comes until the site closes)."""

    def __init__(self, cert, key):
        self.requests = []
        self.cut_after = None
        self.stall_after = None
        self.released = threading.Event()
        self.slow = False
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                owner.requests.append({"path": self.path, "range": self.headers.get("Range")})
                if self.path == "/api/models/someone/tiny-GGUF/tree/main":
                    body = json.dumps([
                        {"type": "file", "path": "README.md", "size": 10},
                        {"type": "file", "path": "tiny.Q4_K_M.gguf", "size": 99, "lfs": {"size": len(CONTENT), "oid": SHA}},
                        {"type": "file", "path": "wrong.gguf", "size": 99, "lfs": {"size": len(CONTENT), "oid": "0" * 64}},
                    ]).encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if self.path.startswith("/someone/tiny-GGUF/resolve/main/"):
                    start = 0
                    rng = self.headers.get("Range")
                    if rng and rng.startswith("bytes="):
                        start = int(rng[6:].rstrip("-"))
                    data = CONTENT[start:]
                    self.send_response(206 if start else 200)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    cut, owner.cut_after = owner.cut_after, None
                    stall, owner.stall_after = owner.stall_after, None
                    sent = 0
                    step = 64 * 1024
                    while sent < len(data):
                        if cut is not None and sent >= cut:
                            self.close_connection = True
                            self.connection.shutdown(2)
                            return
                        if stall is not None and sent >= stall:
                            owner.released.wait(120)
                            return
                        try:
                            self.wfile.write(data[sent:sent + step])
                            self.wfile.flush()
                        except OSError:
                            return
                        sent += step
                        if owner.slow:
                            time.sleep(0.1)
                    return
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


LINK = "https://huggingface.co/someone/tiny-GGUF/blob/main/tiny.Q4_K_M.gguf?download=true"


class Downloads(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        ca, cert, key = make_certificates(self.sandbox.root)
        self.site = Site(cert, key)
        self.addCleanup(self.site.close)
        self.folder = os.path.join(self.sandbox.root, "models")
        connect = ",".join("%s:443:127.0.0.1:%d" % (h, self.site.port) for h in ("huggingface.co", "hf.co"))
        env = self.sandbox.env(BRAMBLETIDE_TEST_HF_CONNECT_TO=connect, BRAMBLETIDE_TEST_HF_CA=ca)
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)

    def end_of(self, did, timeout=60):
        return self.h.next_event("model-download", timeout,
                                 where=lambda m: m["payload"]["id"] == did and m["payload"]["state"] in ("done", "failed"))["payload"]

    def test_lookup(self):
        info = self.h.ok("models_hf_info", {"link": "  " + LINK + "  "})
        self.assertEqual(info, {"repo": "someone/tiny-GGUF", "revision": "main", "path": "tiny.Q4_K_M.gguf",
                                "url": "https://huggingface.co/someone/tiny-GGUF/resolve/main/tiny.Q4_K_M.gguf",
                                "size": len(CONTENT), "sha256": SHA})
        cases = [
            ("http://huggingface.co/someone/tiny-GGUF/resolve/main/a.gguf", "Paste a link from huggingface.co to a .gguf file."),
            ("https://huggingface.co/someone/tiny-GGUF", "That is not a link to a file: open the file on Hugging Face and copy the link of its page."),
            ("https://huggingface.co/someone/tiny-GGUF/resolve/main/../a.gguf", "That link has a name Hugging Face would not give."),
            ("https://huggingface.co/someone/tiny-GGUF/resolve/main/README.md", "Only .gguf files can be run here (llama.cpp's format)."),
            ("https://hf.co/someone/other/resolve/main/x.gguf", "Hugging Face does not know that model or file."),
            ("huggingface.co/someone/tiny-GGUF/resolve/main/missing.gguf", "missing.gguf is not in that model's files."),
        ]
        for link, sentence in cases:
            with self.subTest(link):
                self.assertEqual(self.h.call("models_hf_info", {"link": link})["err"], sentence)

    def test_cut_resumed_and_checked(self):
        h = self.h
        self.site.cut_after = 1024 * 1024
        did = h.ok("models_download", {"link": LINK, "folder": self.folder})
        self.assertEqual(len(did), 36)
        first = h.next_event("model-download", 30, where=lambda m: m["payload"]["id"] == did)["payload"]
        self.assertEqual((first["state"], first["done"], first["total"]), ("downloading", 0, len(CONTENT)))
        end = self.end_of(did)
        self.assertEqual(end["state"], "failed")
        self.assertTrue(end["error"].startswith("The download was cut off: "), end["error"])
        self.assertTrue(end["error"].endswith(". Downloading it again goes on from there."), end["error"])
        part = os.path.join(self.folder, "tiny.Q4_K_M.gguf.part")
        have = os.path.getsize(part)
        self.assertGreater(have, 0)

        did = h.ok("models_download", {"link": LINK, "folder": self.folder})
        end = self.end_of(did)
        self.assertEqual(end, {"id": did, "state": "done", "file": os.path.join(self.folder, "tiny.Q4_K_M.gguf"), "source": LINK})
        self.assertEqual(self.site.requests[-1]["range"], "bytes=%d-" % have)
        with open(end["file"], "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), SHA)
        self.assertFalse(os.path.exists(part))

        again = h.ok("models_download", {"link": LINK, "folder": self.folder})
        self.assertEqual(self.end_of(again)["error"], os.path.join(self.folder, "tiny.Q4_K_M.gguf") + " is already there.")

        wrong = h.ok("models_download", {"link": LINK.replace("tiny.Q4_K_M", "wrong"), "folder": self.folder})
        self.assertEqual(self.end_of(wrong)["error"],
                         "The file is not the one Hugging Face lists (its SHA-256 differs); it was removed. Download it again.")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "wrong.gguf.part")))
        log = self.sandbox.log_text()
        self.assertIn("models: download %s done" % did, log)

    def test_a_link_that_does_not_resolve_ends_as_a_failed_download(self):
        # The id comes at once; what the site says of the link is the download's end.
        did = self.h.ok("models_download", {"link": "https://hf.co/someone/other/resolve/main/x.gguf", "folder": self.folder})
        self.assertEqual(len(did), 36)
        self.assertEqual(self.end_of(did), {"id": did, "state": "failed", "error": "Hugging Face does not know that model or file."})
        self.assertEqual(self.h.call("models_download", {"link": "not a link", "folder": self.folder}).get("ok"), None)

    def test_cancel_keeps_the_part_and_one_download_per_file(self):
        h = self.h
        self.site.slow = True
        did = h.ok("models_download", {"link": LINK, "folder": self.folder})
        h.next_event("model-download", 30, where=lambda m: m["payload"]["id"] == did and m["payload"]["done"] > 0)
        self.assertEqual(h.call("models_download", {"link": LINK, "folder": self.folder})["err"],
                         os.path.join(self.folder, "tiny.Q4_K_M.gguf") + " is being downloaded already.")
        self.assertIsNone(h.ok("models_download_cancel", {"id": did}))
        self.assertEqual(self.end_of(did)["error"], "Cancelled. What was downloaded is kept: downloading it again goes on from there.")
        self.assertGreater(os.path.getsize(os.path.join(self.folder, "tiny.Q4_K_M.gguf.part")), 0)

    def test_cancel_ends_a_stalled_transfer_and_the_file_can_be_downloaded_again(self):
        h = self.h
        self.site.stall_after = 100 * 1024
        did = h.ok("models_download", {"link": LINK, "folder": self.folder})
        part = os.path.join(self.folder, "tiny.Q4_K_M.gguf.part")
        # The site has sent its first bytes and sends nothing more.
        deadline = time.monotonic() + 30
        while (not os.path.exists(part) or os.path.getsize(part) < 64 * 1024) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(os.path.getsize(part), 64 * 1024)
        asked = time.monotonic()
        self.assertIsNone(h.ok("models_download_cancel", {"id": did}))
        end = self.end_of(did)
        self.assertLess(time.monotonic() - asked, 2.0)
        self.assertEqual(end["error"], "Cancelled. What was downloaded is kept: downloading it again goes on from there.")
        # The same file is taken again, and goes on from what was kept.
        again = h.ok("models_download", {"link": LINK, "folder": self.folder})
        self.assertEqual(self.end_of(again)["state"], "done")
        with open(os.path.join(self.folder, "tiny.Q4_K_M.gguf"), "rb") as f:
            self.assertEqual(f.read(), CONTENT)
        self.assertTrue((self.site.requests[-1]["range"] or "").startswith("bytes="))

    def test_a_transfer_that_receives_nothing_for_a_minute_ends(self):
        self.site.stall_after = 100 * 1024
        did = self.h.ok("models_download", {"link": LINK, "folder": self.folder})
        end = self.end_of(did, timeout=150)
        self.assertEqual(end["error"], "Nothing arrived for 60 seconds, so the download was stopped. "
                                       "What was downloaded is kept: downloading it again goes on from there.")
        self.assertGreater(os.path.getsize(os.path.join(self.folder, "tiny.Q4_K_M.gguf.part")), 0)


if __name__ == "__main__":
    unittest.main()
