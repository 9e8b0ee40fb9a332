"""Secondary windows, window events, bringing the windows forward, notification clicks and
the calendar hand-over, black-box through bt-harness on the recording window shell."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from btharness import Harness, Sandbox, wait_for_text  # noqa: E402

STUBS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "stubs"))


def screens_file(sandbox):
    with open(os.path.join(sandbox.data, "screens.json"), encoding="utf-8") as f:
        return json.load(f)


def parse_ics(text):
    """Unfolds the lines of an iCalendar text and checks that its components nest; returns
    the components as (name, {property: value}) in the order they end."""
    assert "\r\n" in text, "lines must end with CRLF"
    lines = []
    for raw in text.split("\r\n"):
        if raw.startswith((" ", "\t")) and lines:
            lines[-1] += raw[1:]
        elif raw:
            lines.append(raw)
    stack, done = [], []
    for line in lines:
        name, _, value = line.partition(":")
        assert _, f"no colon in {line!r}"
        if name == "BEGIN":
            stack.append((value, {}))
        elif name == "END":
            assert stack and stack[-1][0] == value, f"END:{value} does not close {stack[-1:]}"
            done.append(stack.pop())
        else:
            assert stack, f"{line!r} outside any component"
            stack[-1][1][name.split(";")[0]] = value
    assert not stack, "components left open"
    return done


class ScreenWindows(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.close()

    def test_screen_follows_main_remembers_its_place_and_switches_off(self):
        with Harness(self.sandbox) as h:
            self.assertEqual(h.ok("screens_claim", {"panel": "git"}), None)
            self.assertEqual(h.ok("screens_open", {"n": 2, "panel": "git"}), None)
            h.next_event("screens-changed")
            win = h.harness("windows")["ok"]
            self.assertEqual(win["screen2"]["title"], "Brambletide - Git")
            self.assertTrue(win["screen2"]["visible"])
            info = h.ok("screens_info", window="screen2")
            self.assertEqual(info["shown"], {"screen2": "git"})
            self.assertEqual(info["tab"], "git")

            # The shared UI state and the mail reach the screen window.
            h.ok("screens_put", {"state": '{"roots":[]}'})
            h.next_event("screens-state", where=lambda e: e["to"] == "screen2")
            self.assertEqual(h.ok("screens_state", {"have": 0}, window="screen2"), {"v": 1, "state": '{"roots":[]}'})
            # A screen that has the newest copy is answered with nothing.
            self.assertIsNone(h.ok("screens_state", {"have": 1}, window="screen2"))
            h.ok("screens_send", {"to": "screen2", "msg": {"k": "poke", "what": "git"}})
            h.next_event("screens-mail", where=lambda e: e["to"] == "screen2")
            self.assertEqual(h.ok("screens_take", window="screen2"),
                             [{"from": "main", "msg": {"k": "poke", "what": "git"}}])
            self.assertEqual(h.call("screens_put", {"state": "x"}, window="screen2")["err"],
                             "this is the main window's to do")

            # A drag right after the open stays in memory; after 3 s the next move is written.
            for x in range(100, 110):
                h.harness("window", label="screen2", event="moved", x=x, y=40, w=1000, h=700)
            self.assertIsNone(screens_file(self.sandbox)["screens"][0]["place"])
            h.harness("clock", advance_ms=3100)
            h.harness("window", label="screen2", event="resized", x=200, y=40, w=1000, h=700)
            self.assertEqual(screens_file(self.sandbox)["screens"][0]["place"],
                             {"x": 200, "y": 40, "w": 1000, "h": 700, "max": False})
            h.harness("window", label="screen2", event="moved", x=210, y=50, w=1000, h=700)
            self.assertEqual(screens_file(self.sandbox)["screens"][0]["place"]["x"], 200)
            # Quitting saves the newest place.
            h.ok("screens_rail", {"width": 5000, "collapsed": True}, window="screen2")
            self.assertEqual(screens_file(self.sandbox)["screens"][0]["place"]["x"], 210)

        # The next start opens screen2 where it was, with its panel and rail.
        with Harness(self.sandbox) as h:
            win = h.harness("windows")["ok"]
            self.assertIn("screen2", win)
            self.assertEqual((win["screen2"]["x"], win["screen2"]["y"]), (210, 50))
            self.assertTrue(win["screen2"]["visible"])
            info = h.ok("screens_info", window="screen2")
            self.assertEqual((info["tab"], info["width"], info["collapsed"]), ("git", 620, True))

            # Closing it by its frame switches that screen off.
            h.harness("window", label="screen2", event="close")
            h.next_event("screens-changed")
            self.assertNotIn("screen2", h.harness("windows")["ok"])
            self.assertFalse(screens_file(self.sandbox)["screens"][0]["on"])
        self.sandbox.wait_logged("INFO  screens: screen2 was closed; that screen is off")

        with Harness(self.sandbox) as h:
            self.assertNotIn("screen2", h.harness("windows")["ok"])

    def test_closing_main_hides_every_window_and_the_application_goes_on(self):
        with Harness(self.sandbox) as h:
            h.ok("screens_open", {"n": 3, "panel": "docs"})
            h.harness("window", label="main", event="close")
            win = h.harness("windows")["ok"]
            self.assertEqual({k: v["visible"] for k, v in win.items()}, {"main": False, "screen3": False})
            self.assertTrue(screens_file(self.sandbox)["screens"][1]["on"])
            # The application goes on: it still answers, and nothing asked it to end.
            self.assertEqual(h.ok("window_focused"), False)
            self.assertFalse(any(c["call"] == "exit" for c in h.harness("calls")["ok"]))

    def test_minimized_start_builds_screens_hidden(self):
        os.makedirs(self.sandbox.data)
        with open(os.path.join(self.sandbox.data, "screens.json"), "w") as f:
            json.dump({"screens": [{"on": True, "tab": "docs"}, {"on": True, "tab": "docs"},
                                   {"on": True, "tab": "jobs"}]}, f)
        with Harness(self.sandbox, args=["--minimized"]) as h:
            win = h.harness("windows")["ok"]
            self.assertEqual({k: v["visible"] for k, v in win.items()},
                             {"main": False, "screen2": False, "screen3": False})
            self.assertEqual(win["screen3"]["title"], "Brambletide - Git")
            self.assertEqual(h.ok("screens_info")["shown"], {"screen2": "docs", "screen3": "git"})
        # The third entry is gone after the next save.
        self.assertEqual(len(screens_file(self.sandbox)["screens"]), 2)


class Attention(unittest.TestCase):
    def test_toast_click_brings_the_main_window_forward(self):
        with Harness() as h:
            h.harness("window", label="main", visible=False, minimized=True)
            self.assertIsNone(h.ok("toast", {"title": "Done", "body": "session ended", "session": "abcdefgh-1234"}))
            self.assertTrue(h.harness("notify_finish", action="default")["ok"])
            event = h.next_event("toast-clicked")
            self.assertEqual(event["payload"], {"id": "abcdefgh-1234"})
            main = h.harness("windows")["ok"]["main"]
            self.assertTrue(main["visible"])
            self.assertFalse(main["minimized"])
            self.assertTrue(main["focused"])
            h.sandbox.wait_logged("INFO  notification clicked -> abcdefgh")

    def test_attention_only_when_the_application_is_not_in_front(self):
        with Harness() as h:
            h.harness("focus", label="main", focused=True)
            h.ok("attention", {"critical": True})
            h.harness("focus", label="main", focused=False)
            h.ok("attention", {"critical": False})
            asked = [c for c in h.harness("calls")["ok"] if c["call"] == "window_request_attention"]
            self.assertEqual(asked, [{"call": "window_request_attention", "label": "main", "critical": False}])


class Calendar(unittest.TestCase):
    def test_reminder_is_written_and_handed_to_the_opener(self):
        sandbox = Sandbox()
        record = os.path.join(sandbox.root, "xdg-open-record")
        env = sandbox.env(PATH=STUBS + os.pathsep + os.environ["PATH"], XDG_OPEN_RECORD=record)
        ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brambletide//Reminders//EN\r\n"
               "BEGIN:VEVENT\r\nUID:rem42@brambletide\r\nDTSTAMP:20270101T080000Z\r\n"
               "DTSTART:20270101T090000Z\r\nSUMMARY:Review the\r\n  pull request\r\n"
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
               "END:VCALENDAR\r\n")
        try:
            with Harness(sandbox, env=env) as h:
                self.assertIsNone(h.ok("reminder_calendar", {"id": "rem42", "ics": ics}, window="screen2"))
                self.assertEqual(h.call("reminder_calendar", {"id": "../x", "ics": ics})["err"], "bad reminder id")
                path = os.path.join(sandbox.data, "calendar", "rem42.ics")
                with open(path, encoding="utf-8", newline="") as f:
                    components = parse_ics(f.read())
                self.assertEqual([name for name, _ in components], ["VALARM", "VEVENT", "VCALENDAR"])
                self.assertEqual(components[1][1]["SUMMARY"], "Review the pull request")
                self.assertEqual(wait_for_text(record, path + "\n--end--\n"), path + "\n--end--\n")
            sandbox.wait_logged("INFO  reminder rem42 handed to the calendar")
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
