"""The setup sequence and the application shell's own commands, black-box through bt-harness
(the real setup on the recording window shell)."""

import json
import os
import re
import unittest

from btharness import Harness, Sandbox, installed_copy


def calls_named(h, *names):
    return [c for c in h.harness("calls")["ok"] if c["call"] in names]


class Setup(unittest.TestCase):
    def test_first_start_builds_the_main_window_hidden_then_the_tray_then_shows(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        with Harness(sandbox, program=installed_copy(sandbox)) as h:
            calls = [c["call"] for c in h.harness("calls")["ok"]]
            self.assertEqual(calls[0], "window_build")
            build = calls_named(h, "window_build")[0]
            self.assertEqual((build["label"], build["page"], build["visible"]), ("main", "index.html", False))
            tray = calls_named(h, "tray_build")[0]
            self.assertEqual(tray["id"], "main")
            self.assertEqual(tray["tooltip"], "Brambletide")
            self.assertEqual(tray["menu"], [{"id": "show", "label": "Show Brambletide"},
                                            {"id": "quit", "label": "Quit (ends all sessions)"}])
            self.assertLess(calls.index("tray_build"), calls.index("autostart_enable"))
            self.assertEqual(calls[-3:], ["window_unminimize", "window_show", "window_focus"])
            with open(os.path.join(h.sandbox.data, "autostart-initialised")) as f:
                self.assertEqual(f.read(), "1")
            log = h.sandbox.log_text().splitlines()
            self.assertRegex(log[-1], r"INFO  hook endpoint 127\.0\.0\.1:\d+$")
            self.assertRegex(log[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z INFO  start Brambletide 0\.24\.0 "
                                     r"exe=\S+ claude=none minimized=false$")

    def test_minimised_start_shows_nothing_and_a_second_start_keeps_autostart_as_left(self):
        sandbox = Sandbox()
        try:
            with Harness(sandbox, args=["--minimized"], program=installed_copy(sandbox)) as h:
                self.assertEqual(calls_named(h, "window_show", "window_focus"), [])
                self.assertEqual(len(calls_named(h, "autostart_enable")), 1)
                sandbox.wait_logged("minimized=true")
            with Harness(sandbox, program=installed_copy(sandbox)) as h:
                self.assertEqual(calls_named(h, "autostart_enable"), [])
                self.assertEqual(len(calls_named(h, "window_show")), 1)
        finally:
            sandbox.close()

    def test_a_data_folder_that_cannot_be_written_gives_a_startup_error_and_the_program_runs(self):
        sandbox = Sandbox()
        try:
            # A regular file where a folder should be stops every write, also for root.
            blocker = os.path.join(sandbox.root, "blocker")
            open(blocker, "w").close()
            env = sandbox.env(BRAMBLETIDE_DATA_DIR=os.path.join(blocker, "data"))
            with Harness(sandbox, env=env) as h:
                info = h.ok("app_info")
                errors = info["startup_error"].split("; ")
                self.assertEqual([e.split(":")[0] for e in errors], ["log file", "session hooks", "hook server"])
                self.assertIsNone(info["hook_port"])
                report = h.ok("diagnostics")
                self.assertTrue(report.endswith("---- last 200 log lines ----"), report)
                self.assertIn("startup error: log file: ", report)
        finally:
            sandbox.close()


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.close()

    def test_app_info_keys_and_values(self):
        info = self.h.ok("app_info", window="screen2")
        self.assertEqual(list(info), ["version", "data_dir", "exe", "claude", "hook_port", "global_hooks",
                                      "user_settings", "startup_error", "startup_problems", "autostart_managed", "log_file", "os"])
        self.assertEqual(info["version"], "0.24.0")
        self.assertEqual(info["data_dir"], self.h.sandbox.data)
        self.assertIsNone(info["claude"])
        with open(os.path.join(self.h.sandbox.data, "endpoint.json")) as f:
            self.assertEqual(info["hook_port"], json.load(f)["port"])
        self.assertIsNone(info["startup_error"])
        self.assertIs(info["autostart_managed"], True)
        self.assertEqual(info["os"], "linux")
        self.assertEqual(info["log_file"], os.path.join(self.h.sandbox.data, "logs", "brambletide.log"))
        self.assertEqual(info["user_settings"], os.path.join(self.h.sandbox.home, ".claude", "settings.json"))

    def test_ui_log_levels_cannot_forge_lines(self):
        h = self.h
        cases = [("warn", "x", "WARN  ui    x"), ("error", "y", "ERROR ui    y"),
                 ("critical", "z", "CRITICAL ui    z"),
                 ("info\n2026-01-01 00:00:00.000Z WARN", "forged", "INFOZWARN ui    forged"),
                 ("", "empty", "INFO  ui    empty"),
                 ("info", "two\nlines", "INFO  ui    two | lines")]
        for level, msg, want in cases:
            with self.subTest(level=level):
                self.assertIsNone(h.ok("ui_log", {"level": level, "msg": msg}, window="screen3"))
                last = h.sandbox.log_text().splitlines()[-1]
                self.assertEqual(last[25:], want)
        self.assertEqual(h.call("ui_log", {"level": "info"})["err"], "command ui_log missing required key msg")

    def test_path_is_dir(self):
        root = self.h.sandbox.root
        os.makedirs(os.path.join(root, "folder"), exist_ok=True)
        open(os.path.join(root, "file"), "w").close()
        if not os.path.lexists(os.path.join(root, "link")):
            os.symlink(os.path.join(root, "folder"), os.path.join(root, "link"))
        for path, want in [("folder", True), ("link", True), ("file", False), ("missing", False)]:
            with self.subTest(path=path):
                self.assertIs(self.h.ok("path_is_dir", {"path": os.path.join(root, path)}), want)
        self.assertIs(self.h.ok("path_is_dir", {"path": ""}), False)

    def test_paths_with_nul_name_nothing(self):
        h = self.h
        self.assertIs(h.ok("path_is_dir", {"path": "/tmp\u0000/x"}), False)
        self.assertEqual(h.ok("paths_resolve", {"cwd": "/", "candidates": ["/etc/hosts\u0000junk", "/etc/hosts"]}),
                         [None, "/etc/hosts"])
        self.assertEqual(h.ok("folder_status", {"path": "/tmp\u0000/x"}), {"is_dir": False, "git": False, "trusted": False})
        self.assertEqual(h.ok("list_dirs", {"path": "/\u0000tmp"}), [])

    def test_named_values_never_reach_the_programs_own_files(self):
        h = self.h
        state = os.path.join(h.sandbox.data, "state.json")
        before = open(state).read() if os.path.exists(state) else None
        for name in ("state", "endpoint", "screens", "workers"):
            with self.subTest(name=name):
                self.assertEqual(h.call("kv_save", {"name": name, "value": 1}, window="screen2")["err"],
                                 f'bad store name "{name}"')
                self.assertEqual(h.call("kv_load", {"name": name}, window="screen2")["err"], f'bad store name "{name}"')
        self.assertEqual(open(state).read() if os.path.exists(state) else None, before)
        self.assertIn('"port"', open(os.path.join(h.sandbox.data, "endpoint.json")).read())

    def test_deeply_nested_request_is_refused_and_the_next_is_served(self):
        h = self.h
        depth = 48000
        h.proc.stdin.write('{"id":"deep","cmd":"ui_log","args":{"level":"info","msg":' + "[" * depth + "]" * depth + "}}\n")
        h.proc.stdin.flush()
        self.assertEqual(h.wait(None)["err"], "the request nests deeper than 256 levels")
        self.assertIs(h.ok("path_is_dir", {"path": "/"}), True)

    def test_voice_typing_is_refused(self):
        self.assertEqual(self.h.call("voice_typing")["err"], "an app cannot start dictation on this system")
        self.assertEqual(self.h.call("voice_typing", window="screen2")["err"], "this is the main window's to do")

    def test_history_set_config_logs_the_days_as_asked_and_refuses_other_numbers(self):
        h = self.h
        for days in (0, 1000):
            self.assertIsNone(h.ok("history_set_config", {"enabled": True, "keepDays": days}))
            self.assertTrue(h.sandbox.log_text().endswith(f"INFO  hist  config enabled=true keep_days={days}\n"))
        for bad in (-1, 1.5, "3", 4294967296):
            with self.subTest(bad=bad):
                self.assertIn("keepDays", h.call("history_set_config", {"enabled": False, "keepDays": bad})["err"])
        self.assertIsNone(h.ok("models_download_cancel", {"id": "nothing-running"}))


class Toast(unittest.TestCase):
    def test_click_logs_brings_windows_forward_and_tells_the_pages(self):
        with Harness() as h:
            session = "0123456789abcdef0123456789abcdef0123"
            self.assertIsNone(h.ok("toast", {"title": "Done", "body": "It ran.", "session": session}))
            note = calls_named(h, "notify")[-1]
            self.assertEqual(note, {"call": "notify", "app_name": "Brambletide", "icon": "brambletide",
                                    "summary": "Done", "body": "It ran.", "action": "Open", "tag": session})
            shown_before = len(calls_named(h, "window_show"))
            self.assertTrue(h.harness("notify_finish", action="default")["ok"])
            event = h.next_event("toast-clicked", timeout=5)
            self.assertEqual((event["to"], event["payload"]), ("*", {"id": session}))
            h.sandbox.wait_logged("INFO  notification clicked -> 01234567\n")
            self.assertEqual(len(calls_named(h, "window_show")), shown_before + 1)

    def test_a_sessions_notice_is_withdrawn_by_its_session(self):
        with Harness() as h:
            self.assertIsNone(h.ok("toast", {"session": "abc", "withdraw": True}))
            self.assertIsNone(h.ok("toast", {"withdraw": True}))
            self.assertEqual(calls_named(h, "notify", "notify_withdraw"), [{"call": "notify_withdraw", "tag": "abc"}])
            self.assertIn("title", h.call("toast", {"session": "abc", "withdraw": False})["err"])

    def test_without_a_session_or_with_an_empty_one(self):
        with Harness() as h:
            h.ok("toast", {"title": "a", "body": "b"})
            h.harness("notify_finish", action="default")
            self.assertEqual(h.next_event("toast-clicked", timeout=5)["payload"], {"id": None})
            self.assertTrue(h.sandbox.log_text().endswith("notification clicked -> -\n"))
            h.ok("toast", {"title": "a", "body": "b", "session": ""})
            h.harness("notify_finish", action="default")
            self.assertEqual(h.next_event("toast-clicked", timeout=5)["payload"], {"id": ""})
            self.assertTrue(h.sandbox.log_text().endswith("notification clicked -> \n"))

    def test_closed_other_action_failure_and_other_windows(self):
        with Harness() as h:
            h.ok("toast", {"title": "a", "body": "b"})
            h.harness("notify_finish")  # closed
            h.ok("toast", {"title": "a", "body": "b"})
            h.harness("notify_finish", action="snooze")
            h.harness("notify_fails", sentence="the desktop could not show the notification: no service")
            self.assertEqual(h.call("toast", {"title": "a", "body": "b"})["err"],
                             "the desktop could not show the notification: no service")
            self.assertEqual(h.call("toast", {"title": "a", "body": "b"}, window="screen2")["err"],
                             "this is the main window's to do")
            self.assertNotIn("notification clicked", h.sandbox.log_text())
            self.assertEqual([e for e in h.all_events if e["event"] == "toast-clicked"], [])


class QuitAndDiagnostics(unittest.TestCase):
    def test_tray_quit_and_page_quit(self):
        for how in ("tray", "ui"):
            with self.subTest(how=how), Harness() as h:
                if how == "tray":
                    h.harness("tray_click", item="quit")
                else:
                    self.assertEqual(h.call("quit_app", window="screen2")["err"], "this is the main window's to do")
                    self.assertEqual(calls_named(h, "exit"), [])
                    self.assertIsNone(h.ok("quit_app"))
                self.assertEqual(calls_named(h, "exit"), [{"call": "exit", "code": 0}])
                self.assertTrue(h.sandbox.log_text().endswith(f"INFO  quit ({how})\n"))

    def test_tray_show_brings_the_windows_forward(self):
        with Harness(args=["--minimized"]) as h:
            h.harness("tray_click", item="show")
            h.harness("tray_click", item="other")
            self.assertEqual([c["call"] for c in calls_named(h, "window_show", "window_unminimize", "window_focus")],
                             ["window_unminimize", "window_show", "window_focus"])

    def test_report_lines_and_log_tail(self):
        sandbox = Sandbox()
        try:
            logs = os.path.join(sandbox.data, "logs")
            os.makedirs(logs)
            with open(os.path.join(logs, "brambletide.log.1"), "wb") as f:
                f.write(b"".join(b"old %d\n" % i for i in range(500)))
            with open(os.path.join(logs, "brambletide.log"), "wb") as f:
                # A line that is not UTF-8 must not hide the lines after it.
                f.write(b"".join(b"new %d\r\n" % i for i in range(148)) + b"bad \xff line\n")
            with Harness(sandbox) as h:
                lines = h.ok("diagnostics", window="screen2").split("\n")
                port = h.ok("app_info")["hook_port"]
        finally:
            sandbox.close()
        self.assertEqual(lines[0], "Brambletide 0.24.0 (release)")
        self.assertTrue(lines[1].startswith("exe: "))
        self.assertEqual(lines[2:4], ["system: linux", "claude: NOT FOUND"])
        self.assertTrue(lines[4].startswith("job secrets kept by: "))
        self.assertEqual(lines[5:12], [f"hook endpoint: 127.0.0.1:{port}",
                                       "session hooks file: " + os.path.join(sandbox.data, "session-hooks.json"),
                                       "global hooks installed: false", "startup error: none", "phone access: off",
                                       "running consoles: []", ""])
        self.assertEqual(lines[12], "---- last 200 log lines ----")
        tail = lines[13:]
        self.assertEqual(len(tail), 200)
        # 148 plain lines, the bad one, the start line and the hook endpoint line are 151 in the log:
        # 49 come from the rotated file.
        self.assertEqual(tail[0], "old 451")
        self.assertEqual(tail[48], "old 499")
        self.assertEqual(tail[49], "new 0")
        self.assertEqual(tail[197], "bad \ufffd line")
        self.assertIn("start Brambletide", tail[198])
        self.assertIn("hook endpoint", tail[199])


if __name__ == "__main__":
    unittest.main()
