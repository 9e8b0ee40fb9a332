"""The browser download, black-box: bt-harness asks a loopback HTTPS server (its certificate
signed by a test authority that only this test trusts; certificates are always checked) for
the version list and the archive, as the download does in the field."""

import http.server
import io
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import btharness  # noqa: E402


def make_ca(folder):
    """A test authority and a server certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Brambletide test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
        "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


def archive(entries):
    """A ZIP made in memory: (name, bytes, unix mode or None) each."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (mode or 0o100644) << 16
            z.writestr(info, data)
    return buf.getvalue()


BROWSER = [("chrome-headless-shell-linux64/", b"", 0o40755),
           ("chrome-headless-shell-linux64/chrome-headless-shell", b"#!/bin/sh\necho headless\n", 0o104755),
           ("chrome-headless-shell-linux64/LICENSE", b"license\n", None)]


class CftServer:
    PATH = "/chrome-for-testing-public/131.0.6778.85/linux64/chrome-headless-shell-linux64.zip"

    def __init__(self, cert, key):
        self.body = b""
        # What a HEAD of the download states as its length, when a test sets it.
        self.head_length = None
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

            def answer(self, with_body):
                if self.path == "/list.json":
                    body = json.dumps({"channels": {"Stable": {"version": "131.0.6778.85", "downloads": {"chrome-headless-shell": [
                        {"platform": "mac-arm64", "url": server.storage + "x/mac.zip"},
                        {"platform": "linux64", "url": server.base + CftServer.PATH}]}}}}).encode()
                elif self.path == CftServer.PATH:
                    body = server.body
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                stated = server.head_length if not with_body and self.path == CftServer.PATH else None
                self.send_header("Content-Length", str(len(body)) if stated is None else stated)
                self.end_headers()
                if with_body:
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.storage = self.base + "/chrome-for-testing-public/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BrowserDownload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        cls.ca, cert, key = make_ca(cls.certs.name)
        cls.server = CftServer(cert, key)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.certs.cleanup()

    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)

    def harness(self, trust=True):
        env = self.sandbox.env(BRAMBLETIDE_CFT_LIST=self.server.base + "/list.json", BRAMBLETIDE_CFT_STORAGE=self.server.storage,
                               PATH="/usr/bin:/bin")
        env.pop("BRAMBLETIDE_BROWSER", None)
        if trust:
            env["BRAMBLETIDE_CFT_CA"] = self.ca
        h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(h.close)
        return h

    def test_download_unpack_check_and_refusals(self):
        h = self.harness()
        chromium = os.path.join(self.sandbox.data, "browser", "chromium")
        self.server.body = archive(BROWSER)
        self.assertEqual(h.ok("browser_offer"), {"version": "131.0.6778.85", "url": self.server.base + CftServer.PATH,
                                                 "size": len(self.server.body)})
        # The size is the HEAD's Content-Length when it is a whole number other than 0, a "+"
        # before it allowed.
        for stated, size in (("+2048", 2048), ("0000000000000000000002048", 2048), ("18446744073709551615", 18446744073709551615),
                             ("0", None), ("+0", None), ("2048x", None), ("-2048", None), ("++2048", None),
                             ("18446744073709551616", None)):
            with self.subTest(stated=stated):
                self.server.head_length = stated
                self.assertEqual(h.ok("browser_offer")["size"], size)
        self.server.head_length = None

        # A truncated archive and one whose entry climbs out are refused; nothing is unpacked.
        for body, want in ((archive(BROWSER)[:300], "the download is not a zip: "),
                           (archive([("../evil", b"x", None)] + BROWSER), "a file in the download has a bad name: ../evil")):
            with self.subTest(want=want):
                self.server.body = body
                r = h.call("browser_get", timeout=60)
                self.assertTrue(r.get("err", "").startswith(want), r)
                self.assertEqual(sorted(os.listdir(chromium)), ["download.zip.part"])
                self.assertFalse(os.path.exists(os.path.join(self.sandbox.data, "browser", "evil")))
                self.assertEqual([n for n in os.listdir(os.path.join(self.sandbox.data, "browser")) if n.startswith(".chromium")], [])

        # The real thing: unpacked, checked, put in place; progress ends with the whole count.
        self.server.body = archive(BROWSER)
        program = os.path.join(chromium, "chrome-headless-shell-linux64", "chrome-headless-shell")
        self.assertEqual(h.ok("browser_get", timeout=60), program)
        last = h.next_event("browser-get", where=lambda m: m["payload"]["done"] == len(self.server.body))
        self.assertEqual(last["payload"], {"done": len(self.server.body), "total": len(self.server.body)})
        self.assertEqual(os.stat(program).st_mode & 0o7777, 0o755)
        self.assertFalse(os.path.exists(os.path.join(chromium, "download.zip.part")))
        self.sandbox.wait_logged("browser downloaded: " + program)

        # An archive without the browser leaves the working one as it was.
        self.server.body = archive([("other/readme", b"nothing here", None)])
        self.assertEqual(h.call("browser_get", timeout=60).get("err"), "the download did not hold the browser")
        self.assertTrue(os.path.isfile(program))
        self.assertFalse(os.path.exists(os.path.join(chromium, "other")))
        self.sandbox.wait_logged("browser download failed: the download did not hold the browser")

    def test_an_untrusted_certificate_is_refused(self):
        h = self.harness(trust=False)
        err = h.call("browser_offer").get("err", "")
        self.assertTrue(err.startswith("could not reach Chrome for Testing: "), err)


if __name__ == "__main__":
    unittest.main()
