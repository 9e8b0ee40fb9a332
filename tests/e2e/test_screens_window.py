"""Secondary windows in the real program, under a private X server and D-Bus session bus,
driven through WebKitGTK's WebDriver: a panel moved to screen 2 opens that window, which
shares the main window's state and receives its mail; moving it is remembered and survives a
restart; closing the main window hides everything; closing screen 2 switches it off; a
clicked desktop notification brings the main window back."""

import json
import os
import sys
import time
import unittest

from btdesktop import Desktop, Driver, missing_tools, notification_service_missing, start_notification_service, stop
from btharness import Sandbox
from xwindows import XDisplay

DESKTOP = None
X = None


def setUpModule():
    global DESKTOP, X
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing))
    DESKTOP = Desktop()
    X = XDisplay(DESKTOP.env["DISPLAY"])


def tearDownModule():
    if X:
        X.close()
    if DESKTOP:
        DESKTOP.close()


def eventually(check, timeout=15, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def layout(sandbox):
    with open(os.path.join(sandbox.data, "screens.json"), encoding="utf-8") as f:
        return json.load(f)["screens"]


def start(sandbox, extra_env=None):
    driver = Driver(DESKTOP, sandbox, extra_env)
    try:
        driver.start()
        driver.wait_for("return !!window.__brambletide")
        driver.watch_contract()
    except Exception:
        log = driver.driver_log()
        driver.close()
        raise AssertionError("the program did not start:\n" + log[-3000:])
    return driver


def switch_to_label(driver, label):
    for handle in driver.s("GET", "/window/handles"):
        driver.s("POST", "/window", {"handle": handle})
        if driver.run("return window.__brambletide && window.__brambletide.label") == label:
            return handle
    raise AssertionError("no window labelled " + label)


# Collects the events of a page under window.__seen[name].
COLLECT = ("window.__seen = window.__seen || {};"
           "for (const name of arguments[0]) { window.__seen[name] = window.__seen[name] || [];"
           " window.__brambletide.listen(name, p => window.__seen[name].push(p)); }")


class ScreenWindow(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.close()

    def test_screen2_follows_the_main_window_and_comes_back_where_it_was(self):
        d = start(self.sandbox)
        try:
            main_handle = d.s("GET", "/window")
            self.assertEqual(d.invoke("screens_open", {"n": 2, "panel": "git"}), {"ok": None})
            screen2 = X.wait_find("Brambletide - Git")
            self.assertTrue(X.viewable(screen2))
            switch_to_label(d, "screen2")
            d.wait_for("return !!window.__brambletide")
            d.run(COLLECT, ["screens-mail", "screens-state"])
            self.assertEqual(d.invoke("screens_info")["ok"]["tab"], "git")

            d.s("POST", "/window", {"handle": main_handle})
            self.assertEqual(d.invoke("screens_put", {"state": '{"roots":["/r"]}'}), {"ok": None})
            self.assertEqual(d.invoke("screens_send", {"to": "others", "msg": {"k": "poke", "what": "git"}}), {"ok": None})

            switch_to_label(d, "screen2")
            d.wait_for("return window.__seen['screens-mail'].length > 0 && window.__seen['screens-state'].length > 0")
            # The main page puts copies of its own too, so the version counts those as well, and
            # one of its saves may come after the test's copy: then the test puts its copy again.
            copy = d.invoke("screens_state", {"have": 0})["ok"]
            for _ in range(5):
                if copy["state"] == '{"roots":["/r"]}':
                    break
                self.assertIn('"sessions"', copy["state"])
                d.s("POST", "/window", {"handle": main_handle})
                self.assertEqual(d.invoke("screens_put", {"state": '{"roots":["/r"]}'}), {"ok": None})
                switch_to_label(d, "screen2")
                copy = d.invoke("screens_state", {"have": 0})["ok"]
            self.assertEqual(copy["state"], '{"roots":["/r"]}')
            self.assertGreaterEqual(copy["v"], 1)
            # The page takes its mail itself on the event; whatever is left is that poke.
            left = d.invoke("screens_take")["ok"]
            self.assertIn(left, ([], [{"from": "main", "msg": {"k": "poke", "what": "git"}}]))
            self.assertEqual(d.invoke("screens_put", {"state": "x"}), {"err": "this is the main window's to do"})

            # Moves right after the open stay in memory; one after 3 s reaches the file. The page
            # saves the layout once as it starts (its panel and rail); that is let pass first.
            d.wait_for("return document.body && document.body.dataset.ready")
            # Its empty state names its panel and offers one way: to the main window.
            empty = d.run("const e = document.getElementById('empty');"
                          "return { heading: e.querySelector('h1').textContent,"
                          " buttons: [...e.querySelectorAll('button')].filter(b => b.offsetParent).map(b => b.textContent) };")
            self.assertEqual(empty, {"heading": "Git on this screen", "buttons": ["Go to the main window"]})
            d.run("window.__asked = []; window.__bt_tap = (cmd, args) => window.__asked.push([cmd, args]);"
                  "document.getElementById('btnMainWindow').click(); return 1;")
            asked = d.wait_for("const a = window.__asked.filter(a => a[0] === 'screens_focus'); return a.length && a")
            self.assertEqual(asked, [["screens_focus", {"label": "main"}]])
            time.sleep(1.0)
            before = layout(self.sandbox)[0]["place"]
            d.s("POST", "/window/rect", {"x": 300, "y": 200, "width": 1000, "height": 700})
            eventually(lambda: d.s("GET", "/window/rect")["x"] == 300, what="the first move")
            time.sleep(0.3)
            self.assertEqual(layout(self.sandbox)[0]["place"], before)
            time.sleep(3.2)
            d.s("POST", "/window/rect", {"x": 320, "y": 210})
            eventually(lambda: layout(self.sandbox)[0]["place"], what="the place in screens.json")
            self.assertEqual(layout(self.sandbox)[0]["place"]["x"], 320)
            d.s("POST", "/window/rect", {"x": 340, "y": 230})
            time.sleep(0.5)
            self.assertEqual(layout(self.sandbox)[0]["place"]["x"], 320)

            # Quitting keeps the newest place and leaves the screen on.
            d.s("POST", "/window", {"handle": main_handle})
            try:
                d.run("window.__brambletide.invoke('quit_app'); return null;")
            except RuntimeError:
                pass  # the program may end before the driver has its answer
            eventually(lambda: "quit (ui)" in self.sandbox.log_text(), what="the quit")
        finally:
            d.close()
        place = layout(self.sandbox)[0]["place"]
        self.assertEqual((place["x"], place["y"], place["w"], place["h"]), (340, 230, 1000, 700))
        self.assertTrue(layout(self.sandbox)[0]["on"])

        d = start(self.sandbox)
        try:
            screen2 = X.wait_find("Brambletide - Git")
            eventually(lambda: X.viewable(screen2), what="screen2 shown again")
            switch_to_label(d, "screen2")
            rect = d.s("GET", "/window/rect")
            self.assertEqual((rect["x"], rect["y"]), (340, 230))

            # Closed by its frame: the screen is off and its window gone.
            X.close_window(screen2)
            eventually(lambda: not X.find_all("Brambletide - Git"), what="screen2 closed")
            eventually(lambda: not layout(self.sandbox)[0]["on"], what="screen2 switched off")
            self.sandbox.wait_logged("INFO  screens: screen2 was closed; that screen is off")
        finally:
            d.close()

    def test_closing_the_main_window_hides_every_window_and_the_application_goes_on(self):
        d = start(self.sandbox)
        try:
            self.assertEqual(d.invoke("screens_open", {"n": 3, "panel": "docs"}), {"ok": None})
            screen3 = X.wait_find("Brambletide - Docs")
            main = X.find("Brambletide")
            self.assertTrue(X.viewable(main))
            X.close_window(main)
            eventually(lambda: not X.viewable(main) and not X.viewable(screen3), what="every window hidden")
            # Still running, with every window kept for the tray to bring back.
            self.assertEqual(d.invoke("window_focused"), {"ok": False})
            self.assertEqual(d.invoke("screens_info")["ok"]["open"], ["screen3"])
            self.assertTrue(layout(self.sandbox)[1]["on"])
        finally:
            d.close()


class Notification(unittest.TestCase):
    def test_a_clicked_notification_brings_the_main_window_forward(self):
        missing = notification_service_missing()
        if missing:
            self.skipTest("missing " + missing)
        sandbox = Sandbox()
        record = os.path.join(sandbox.root, "notify")
        env = sandbox.env(**DESKTOP.env, NOTIFY_RECORD=record, NOTIFY_ANSWER="click")
        server = start_notification_service(env)
        try:
            d = start(sandbox)
            try:
                d.run(COLLECT, ["toast-clicked"])
                main = X.find("Brambletide")
                X.close_window(main)
                eventually(lambda: not X.viewable(main), what="the main window hidden")
                self.assertEqual(d.invoke("toast", {"title": "Session done", "body": "ready for you",
                                                    "session": "0123456789abcdef"}), {"ok": None})
                eventually(lambda: X.viewable(main), what="the main window shown again")
                seen = d.wait_for("return window.__seen['toast-clicked'].length && window.__seen['toast-clicked']")
                self.assertEqual(seen, [{"id": "0123456789abcdef"}])
                # Besides the note of the first close on a desktop without a tray.
                with open(record) as f:
                    (sent,) = [n for n in map(json.loads, f) if n["summary"] != "Brambletide keeps running"]
                self.assertEqual((sent["app_name"], sent["app_icon"], sent["summary"], sent["body"]),
                                 ("Brambletide", "brambletide", "Session done", "ready for you"))
                self.assertEqual(sent["actions"][:2], ["default", "Open"])
                sandbox.wait_logged("INFO  notification clicked -> 01234567")
            finally:
                d.close()
        finally:
            stop(server)
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
