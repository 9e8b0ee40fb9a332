"""Phone access through bt-harness: the switch, Tailscale (the stand-in under tests/stubs), the
address, pairing over the gateway's real HTTP, levels and removal, the address test, keeping the
computer awake (the systemd-inhibit stand-in) and the diagnostics line."""

import json
import os
import shutil
import socket
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import free_port, wait_until  # noqa: E402

STUBS = os.path.join(HERE, "..", "stubs")
DNS = "desk.tail1234.ts.net"


def request(url, method="GET", headers=None, body=None):
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, {k.lower(): v for k, v in r.headers.items()}, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, {k.lower(): v for k, v in e.headers.items()}, e.read().decode()


class PhoneAccess(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.bin = os.path.join(self.sandbox.root, "bin")
        os.makedirs(self.bin)
        for stub in ("tailscale", "systemd-inhibit"):
            shutil.copy(os.path.join(STUBS, stub), os.path.join(self.bin, stub))
        self.state = os.path.join(self.sandbox.root, "tailscale.json")
        self.calls = os.path.join(self.sandbox.root, "tailscale-calls")
        self.inhibit = os.path.join(self.sandbox.root, "inhibit")
        with open(self.state, "w") as f:
            json.dump({"status": {"BackendState": "Running", "Self": {"DNSName": DNS + "."}}}, f)
        self.port = free_port()
        os.makedirs(self.sandbox.data)
        with open(os.path.join(self.sandbox.data, "phones.json"), "w") as f:
            json.dump({"told_done": True, "port": self.port}, f)
        env = self.sandbox.env(PATH=self.bin + ":" + os.environ["PATH"], TAILSCALE_STATE=self.state,
                               TAILSCALE_RECORD=self.calls, INHIBIT_RECORD=self.inhibit, COMPUTERNAME="Test desk")
        self.h = btharness.Harness(self.sandbox, env=env)

    def tearDown(self):
        self.h.close()
        self.sandbox.close()

    def log(self):
        return self.sandbox.log_text()

    def test_switch_link_pair_and_keep_awake(self):
        h = self.h
        st = h.ok("phone_state")
        self.assertEqual(list(st), ["enabled", "port", "address", "address_manual", "running", "error", "push_key_notice", "pairing_until", "pc",
                                    "phones", "awake", "awake_held", "looking"])
        self.assertFalse(st["running"])
        self.assertEqual(st["pc"], "Test desk")
        self.assertIn("Switch Phone access on first.", h.call("phone_pair_start")["err"])

        st = h.ok("phone_enable", {"on": True})
        self.assertTrue(st["running"] and st["enabled"])
        self.assertTrue(st["awake_held"])
        self.assertTrue(wait_until(lambda: os.path.exists(self.inhibit)))
        with open(self.inhibit) as f:
            self.assertIn("--why=Phone access is on", f.read().split("\n"))
        self.assertIn("phone: this computer is kept awake while Phone access is on", self.log())
        self.assertIn(f"phone access: on (127.0.0.1:{self.port}), 0 paired, 0 connected", h.ok("diagnostics"))
        self.assertIn("Brambletide does not know the address", h.call("phone_pair_start")["err"])

        st = h.ok("phone_link", {"setup": True})
        self.assertEqual(st["link"], {"state": "ready", "address": "https://" + DNS, "serve": "ours", "other": None,
                                      "url": None, "problem": None})
        self.assertEqual(st["address"], "https://" + DNS)
        self.assertFalse(st["address_manual"])

        pairing = h.ok("phone_pair_start")
        self.assertEqual(pairing["url"], f"https://{DNS}/#pair={pairing['code']}")
        self.assertTrue(pairing["svg"].startswith("<svg"))
        self.assertIsInstance(h.ok("phone_state")["pairing_until"], int)
        gateway = f"http://127.0.0.1:{self.port}"
        status, headers, body = request(gateway + "/api/pair", "POST", {
            "Host": DNS, "Origin": "https://" + DNS, "Content-Type": "application/json"},
            json.dumps({"code": pairing["code"].lower(), "name": "Pixel 8"}).encode())
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"name": "Pixel 8", "level": "reply", "pc": "Test desk"})
        cookie = headers["set-cookie"].split(";")[0]
        h.next_event("phone-changed")
        phones = h.ok("phone_state")["phones"]
        self.assertEqual([p["name"] for p in phones], ["Pixel 8"])
        phone_id = phones[0]["id"]
        status, _, body = request(gateway + "/api/hello", headers={"Host": DNS, "Cookie": cookie})
        self.assertEqual(json.loads(body)["phone"], {"name": "Pixel 8", "level": "reply"})

        st = h.ok("phone_level", {"id": phone_id, "level": "full"})
        self.assertEqual(st["phones"][0]["level"], "full")
        self.assertIn(f"phone: level of {phone_id} set to Full", self.log())
        self.assertIn("err", h.call("phone_level", {"id": phone_id, "level": "admin"}))
        self.assertEqual(h.ok("phone_state")["phones"][0]["level"], "full")
        self.assertEqual(h.call("phone_level", {"id": "gone", "level": "view"})["err"], "That phone is not paired any more.")
        self.assertEqual(h.call("phone_push_test", {"id": "a.b"})["err"], "That is not a phone.")
        self.assertEqual(h.call("phone_push_test", {"id": phone_id})["err"],
                         "Notifications are not switched on for this phone. That is done on the phone, in its app under More.")

        # The address test, here against the gateway itself.
        st = h.ok("phone_set", {"address": f"http://127.0.0.1:{self.port}/"})
        self.assertEqual(st["address"], f"http://127.0.0.1:{self.port}")
        self.assertTrue(st["address_manual"])
        self.assertEqual(h.ok("phone_test"), {"ok": True, "text": "The address answers and reaches this Brambletide. A phone on your Tailscale network can open it."})
        self.assertEqual(h.ok("phone_link", {"setup": True})["address"], f"http://127.0.0.1:{self.port}", "a typed address stays")
        self.assertFalse(h.ok("phone_set", {"address": "   "})["address_manual"])

        self.assertEqual(h.ok("phone_remove", {"id": "nobody"})["phones"][0]["id"], phone_id)
        self.assertEqual(h.ok("phone_remove", {})["phones"], [])
        self.assertIn("phone: removed all 1 phone(s)", self.log())

        st = h.ok("phone_set", {"awake": False})
        self.assertFalse(st["awake_held"])
        self.assertIn("phone: this computer is free to sleep again", self.log())

        st = h.ok("phone_enable", {"on": False})
        self.assertFalse(st["running"] or st["enabled"])
        self.assertIsNone(st["pairing_until"])
        self.assertTrue(wait_until(lambda: "phone: Tailscale Serve setup removed (done)" in self.log()))
        self.assertIn("phone access: off", h.ok("diagnostics"))

    def test_port_held_by_another_program(self):
        h = self.h
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            held = holder.getsockname()[1]
            h.ok("phone_set", {"port": held})
            answer = h.call("phone_enable", {"on": True})
            self.assertTrue(answer["err"].startswith(f"Port {held} on this computer cannot be used ("), answer)
            st = h.ok("phone_state")
            self.assertFalse(st["enabled"] or st["running"])
            self.assertEqual(st["error"], answer["err"])
            self.assertNotIn("phone: access switched on", self.log())
            self.assertNotIn("kept awake", self.log())
        self.assertEqual(h.ok("phone_set", {"port": 80})["port"], 8790)
        self.assertIn("err", h.call("phone_set", {"port": 70000}))


if __name__ == "__main__":
    unittest.main()
