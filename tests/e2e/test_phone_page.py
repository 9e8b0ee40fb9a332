"""The Phone panel in the real window (the real program under Xvfb, driven through WebKitGTK's
WebDriver), with the tailscale and systemd-inhibit stand-ins: switching phone access on sets
Tailscale Serve up and keeps the computer awake, the steps show it, a code with its picture can be
shown and hidden, a phone paired over the gateway appears in the list, and switching off lets the
computer sleep again."""

import json
import os
import shutil
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btharness import free_port  # noqa: E402
from btwindow import PAGE, STANDIN, WindowTest, wait  # noqa: E402

STUBS = os.path.join(HERE, "..", "stubs")
DNS = "desk.tail1234.ts.net"


class PhonePage(WindowTest):
    @classmethod
    def prepare(cls):
        root = cls.sandbox.root
        cls.bin = os.path.join(root, "bin")
        os.makedirs(cls.bin)
        for stub in ("tailscale", "systemd-inhibit"):
            shutil.copy(os.path.join(STUBS, stub), os.path.join(cls.bin, stub))
        cls.state = os.path.join(root, "tailscale.json")
        with open(cls.state, "w") as f:
            json.dump({"status": {"BackendState": "Running", "Self": {"DNSName": DNS + "."}}}, f)
        cls.port = free_port()
        os.makedirs(cls.sandbox.data)
        with open(os.path.join(cls.sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "port": cls.port}, f)
        cls.inhibit = os.path.join(root, "inhibit")

    @classmethod
    def program_env(cls):
        return {
            "PATH": cls.bin + os.pathsep + STANDIN + os.pathsep + os.environ["PATH"],
            "TAILSCALE_STATE": cls.state, "INHIBIT_RECORD": cls.inhibit, "COMPUTERNAME": "Test desk"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.run("document.querySelector('#rail [data-panel=\"phone\"]').click(); return 1;")
        wait(cls.app, "return document.getElementById('phS1').textContent.includes('Installed on this computer') && 1",
             what="the first step")

    def js(self, script, *args):
        return self.app.run(script, *args)

    def confirm(self):
        wait(self.app, "return document.getElementById('dlgConfirm').open && 1", what="the confirmation")
        title = self.js("return document.getElementById('confirmTitle').textContent;")
        self.js("document.querySelector('#dlgConfirm button[value=ok]').click(); return 1;")
        return title

    def test_1_off_at_first(self):
        shown = self.js("return {on: document.getElementById('phOn').checked, off: document.getElementById('phBody').classList.contains('off'),"
                        " pair: document.getElementById('phPair').disabled, list: document.getElementById('phList').textContent,"
                        " step3: document.getElementById('phS3').textContent};")
        self.assertEqual(shown, {"on": False, "off": True, "pair": True, "list": "No phone is paired yet.",
                                 "step3": "3Off: nothing listens. Switch it on and Brambletide sets up the rest by itself."})

    def test_2_switch_on_publishes_and_keeps_awake(self):
        self.js("const b = document.getElementById('phOn'); b.checked = true; b.dispatchEvent(new Event('change')); return 1;")
        self.assertEqual(self.confirm(), "Switch Phone access on?")
        wait(self.app, "return document.getElementById('phS3').textContent.includes('On. Brambletide answers') && 1",
             what="the third step done")
        # With no phone yet, the code shows by itself.
        wait(self.app, "return !document.getElementById('phPairBox').classList.contains('hidden') && 1", what="the pairing box")
        box = self.js("return {url: document.getElementById('phUrl').textContent, code: document.getElementById('phCode').textContent,"
                      " img: document.getElementById('phQr').src.slice(0, 26), left: document.getElementById('phLeft').textContent,"
                      " awake: document.getElementById('phAwake').checked};")
        self.assertEqual(box["url"], "https://" + DNS + "/")
        self.assertRegex(box["code"], r"^[A-Z2-9]{5} [A-Z2-9]{5}$")
        self.assertEqual(box["img"], "data:image/svg+xml;base64,")
        self.assertRegex(box["left"], r"^This code works once, for [12]:\d\d more\.$")
        self.assertTrue(box["awake"])
        self.assertTrue(os.path.exists(self.inhibit))
        self.sandbox.wait_logged("phone: this computer is kept awake while Phone access is on")

        # A phone pairs over the gateway with the code on show; the list follows.
        code = box["code"].replace(" ", "")
        req = urllib.request.Request("http://127.0.0.1:%d/api/pair" % self.port, method="POST",
                                     data=json.dumps({"code": code, "name": "Pixel 8"}).encode(),
                                     headers={"Host": DNS, "Origin": "https://" + DNS, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        wait(self.app, "return document.querySelector('#phList .phname')?.textContent === 'Pixel 8' && 1", what="the paired phone")
        wait(self.app, "return document.getElementById('phPairBox').classList.contains('hidden') && 1",
             what="the code hidden once a phone paired")
        self.assertEqual(self.js("return document.querySelector('#phList select').value;"), "reply")

    def test_3_port_is_checked_on_the_page(self):
        self.js("const p = document.getElementById('phPort'); p.value = '80'; p.dispatchEvent(new Event('change')); return 1;")
        wait(self.app, "return document.getElementById('phErr').textContent === 'The port is a number from 1024 to 65535.' && 1",
             what="the port sentence")
        self.assertEqual(self.app.invoke("phone_state", {})["ok"]["port"], self.port)

    def test_4_switch_off_lets_it_sleep(self):
        self.js("const b = document.getElementById('phOn'); b.checked = false; b.dispatchEvent(new Event('change')); return 1;")
        wait(self.app, "return document.getElementById('phBody').classList.contains('off') && 1", what="the panel off")
        wait(self.app, "return " + PAGE + ".phone.st && !" + PAGE + ".phone.st.running && 1", what="the gateway stopped")
        self.sandbox.wait_logged("phone: this computer is free to sleep again")
        self.assertFalse(self.app.invoke("phone_state", {})["ok"]["enabled"])


if __name__ == "__main__":
    unittest.main()
