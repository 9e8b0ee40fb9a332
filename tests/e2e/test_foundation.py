"""The built program as a whole: the lean executable, and the harness running the real setup."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from btharness import BUILD, Harness, Sandbox, installed_copy  # noqa: E402

PROGRAM = os.path.join(BUILD, "brambletide")


class LeanExecutable(unittest.TestCase):
    def test_links_to_libc_only(self):
        out = subprocess.run(["readelf", "-d", PROGRAM], capture_output=True, text=True, check=True).stdout
        needed = {line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}
        self.assertTrue(needed, "no dynamic section read")
        self.assertLessEqual(needed, {"libc.so.6", "ld-linux-x86-64.so.2"})

    def test_command_line_modes_end_quietly(self):
        sandbox = Sandbox()
        try:
            for args in (["--hook"], ["--hook", "x", "y"], ["--browser"]):
                with self.subTest(args=args):
                    done = subprocess.run([PROGRAM, *args], input=b'{"hook_event_name":"Stop"}',
                                          capture_output=True, env=sandbox.env(), timeout=20)
                    self.assertEqual(done.returncode, 0)
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual(done.stderr, b"")
            # Neither mode creates the data folder or a log: they are not the application.
            self.assertFalse(os.path.exists(os.path.join(sandbox.data, "logs")))
        finally:
            sandbox.close()


class HarnessSetup(unittest.TestCase):
    def test_first_start_and_stores(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        with Harness(sandbox, program=installed_copy(sandbox)) as h:
            self.assertEqual(h.call("store_save", {"value": 1}, window="screen2")["err"],
                             "this is the main window's to do")
            self.assertIsNone(h.ok("store_load"))
            h.ok("store_save", {"value": {"version": 1, "sessions": [], "activeId": None}})
            self.assertEqual(h.ok("store_load", window="screen3"), {"version": 1, "sessions": [], "activeId": None})
            self.assertEqual(h.call("kv_save", {"name": "a-b", "value": 1})["err"], 'bad store name "a-b"')
            self.assertEqual(h.call("nope_nope")["err"], "The command nope_nope is not known.")
            log = h.sandbox.log_text()
            self.assertRegex(log, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z INFO  start Brambletide 0\.24\.0 exe=\S+ "
                                  r"claude=\S+ minimized=false\n")
            self.assertIn("WARN  screens: screen2 asked for store_save; refused\n", log)
            with open(os.path.join(h.sandbox.data, "autostart-initialised")) as f:
                self.assertEqual(f.read(), "1")
            self.assertEqual(os.stat(h.sandbox.data).st_mode & 0o777, 0o700)

    def test_corrupt_state_falls_back_to_the_previous_save(self):
        sandbox = Sandbox()
        try:
            with Harness(sandbox) as h:
                h.ok("store_save", {"value": {"n": 1}})
                h.ok("store_save", {"value": {"n": 2}})
            with open(os.path.join(sandbox.data, "state.json"), "w") as f:
                f.write('{"n": 3')
            with Harness(sandbox) as h:
                self.assertEqual(h.ok("store_load"), {"n": 1})
            sandbox.wait_logged("WARN  state.json could not be read; the previous save was used")
        finally:
            sandbox.close()

    def test_autostart_switched_on_only_once_and_never_by_a_build_folder(self):
        sandbox = Sandbox()
        try:
            with Harness(sandbox) as h:
                calls = [c["call"] for c in h.harness("calls")["ok"]]
                self.assertNotIn("autostart_enable", calls)
            self.assertFalse(os.path.exists(os.path.join(sandbox.data, "autostart-initialised")))
            installed = installed_copy(sandbox)
            with Harness(sandbox, program=installed) as h:
                calls = [c["call"] for c in h.harness("calls")["ok"]]
                self.assertIn("autostart_enable", calls)
            # An entry naming another copy (the clone's build) is made to name the one that runs.
            entry = os.path.join(sandbox.root, "config", "autostart", "brambletide.desktop")
            os.makedirs(os.path.dirname(entry), exist_ok=True)
            with open(entry, "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=Brambletide\nExec=/old/clone/build/brambletide --minimized\n"
                        "X-Mine=kept\n")
            with Harness(sandbox, program=installed) as h:
                calls = [c["call"] for c in h.harness("calls")["ok"]]
                self.assertNotIn("autostart_enable", calls)
            with open(entry) as f:
                self.assertEqual(f.read(), "[Desktop Entry]\nType=Application\nName=Brambletide\nExec=" + installed
                                 + " --minimized\nX-Mine=kept\n")
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
