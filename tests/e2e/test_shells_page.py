"""The background shells dock, the picture behind the consoles and the update checks in the real
window (the real program under Xvfb, driven through WebKitGTK's WebDriver), with a stand-in
claude in the console and a transcript that records Claude's background shells."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from btwindow import PAGE, WindowTest, wait  # noqa: E402

LOG_TEXT = ("const t = " + PAGE + ".shellDock.term; if (!t) return ''; const b = t.buffer.active; const out = [];"
            "for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true));"
            "return out.join('\\n');")
# A small picture made in the page, handed to the file input as a chosen file.
CHOOSE_FILE = """
const [kind, done] = [arguments[0], arguments[arguments.length - 1]];
let blob;
if (kind === 'text') blob = new Blob(['not a picture'], { type: 'text/plain' });
else {
  const c = document.createElement('canvas'); c.width = 900; c.height = 600;
  const g = c.getContext('2d');
  const grad = g.createLinearGradient(0, 0, 900, 600); grad.addColorStop(0, '#204080'); grad.addColorStop(1, '#e0a040');
  g.fillStyle = grad; g.fillRect(0, 0, 900, 600); g.fillStyle = '#ffffff'; g.fillRect(300, 200, 200, 150);
  blob = await new Promise((r) => c.toBlob(r, 'image/png'));
}
const dt = new DataTransfer();
dt.items.add(new File([blob], kind === 'text' ? 'notes.txt' : 'harbour.png', { type: blob.type }));
const input = document.getElementById('setBgFile');
input.files = dt.files;
input.dispatchEvent(new Event('change'));
done(1);
"""


class ShellsPage(WindowTest):
    """One program for the file; the tests run in name order on its state."""

    @classmethod
    def prepare(cls):
        cls.project = os.path.realpath(os.path.join(cls.sandbox.root, "harbour"))
        cls.tasks = os.path.join(cls.sandbox.root, "tasks")
        os.makedirs(cls.project)
        os.makedirs(cls.tasks)

    def js(self, script, *args):
        return self.app.run(script, *args)

    def wait(self, script, *args, what=None, timeout=30):
        return wait(self.app, script, *args, what=what, timeout=timeout)

    def write_transcript(self, sid):
        """Two background shells: the dev server still running, the build finished with exit code 2."""
        folder = os.path.join(self.sandbox.home, ".claude", "projects", "-harbour")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(self.tasks, "bgdev01.output"), "w") as f:
            f.write("server listening on 5173\n")
        with open(os.path.join(self.tasks, "bgbuild2.output"), "w") as f:
            f.write("compiling\nerror: no tide tables\n")

        def launch(tu, task, command, description, at):
            return [
                {"type": "assistant", "timestamp": at, "message": {"content": [{"type": "tool_use", "id": tu, "name": "Bash",
                 "input": {"command": command, "description": description, "run_in_background": True}}]}},
                {"type": "user", "timestamp": at, "toolUseResult": {"backgroundTaskId": task}, "message": {"content": [
                    {"type": "tool_result", "tool_use_id": tu,
                     "content": "Command running in background with ID: " + task + ". Output is being written to: "
                     + os.path.join(self.tasks, task + ".output")}]}},
            ]
        lines = launch("tu1", "bgdev01", "npm run dev\nnpm run watch", "Dev server", "2026-12-16T10:00:00.000Z")
        lines += launch("tu2", "bgbuild2", "make tides", "", "2026-12-16T10:00:05.000Z")
        lines.append({"type": "user", "timestamp": "2026-12-16T10:01:00.000Z", "message": {"content":
                      "<task-notification><task-id>bgbuild2</task-id><status>completed</status>"
                      "<summary>Background command \"make tides\" completed (exit code 2)</summary></task-notification>"}})
        with open(os.path.join(folder, sid + ".jsonl"), "w") as f:
            f.write("".join(json.dumps(l) + "\n" for l in lines))

    def test_1_the_dock_follows_a_shell_and_stops_it(self):
        try:
            self.js(PAGE + ".createSessions({folder: arguments[0], name: 'harbour'}); return 1;", self.project)
            sid = self.wait("const r = " + PAGE + ".P.state.sessions.find(s => s.name === 'harbour'); return r && r.running && r.id;",
                            what="the session running")
            self.write_transcript(sid)
            self.js(PAGE + ".shellsRefresh(arguments[0]); return 1;", sid)
            self.wait("return document.getElementById('btnShells').textContent === '1 shell'", what="the header bar's count")
            # The list row folds the live shell away until asked.
            summary = self.wait("const s = document.querySelector('#activeList [data-shsum]'); return s && [s.textContent, s.title];",
                                what="the shell summary row")
            self.assertEqual(summary, ["1 shell running", "Show the commands Claude runs in the background here"])
            self.js("document.querySelector('#activeList [data-shsum]').click(); return 1;")
            row = self.wait("const r = document.querySelector('#activeList [data-shrow]');"
                            "return r && [r.querySelector('.nm').textContent, r.title, !!r.querySelector('[data-shstop]')];",
                            what="the shell's row")
            self.assertEqual(row, ["Dev server", "npm run dev\nnpm run watch - click to see its output", True])

            self.js("document.getElementById('btnShells').click(); return 1;")
            self.wait("return !document.getElementById('shelldock').classList.contains('hidden')", what="the dock")
            self.assertTrue(self.js("return document.getElementById('btnShells').classList.contains('on')"))
            self.wait("return (() => {" + LOG_TEXT + "})().includes('server listening on 5173')", what="the dev server's output")
            info = self.js("const i = document.getElementById('shInfo'); return [i.querySelector('.shcmd').textContent,"
                           " i.querySelector('.shcmd').title, [...i.querySelectorAll('button')].map(b => b.textContent)];")
            self.assertEqual(info, ["npm run dev …", "npm run dev\nnpm run watch", ["Stop", "Copy", "Open file"]])
            self.assertIn("Bash · running · started", self.js("return document.getElementById('shInfo').textContent"))
            self.assertEqual(self.js("return [...document.querySelectorAll('#shList .shitem .nm')].map(n => n.textContent)"), ["Dev server"])
            self.assertTrue(self.js("return document.getElementById('shStopAll').classList.contains('hidden')"))
            # With BT_SCREENSHOT set, the window as it is now (a session running, its shells in the dock)
            # is kept there: the README shows it.
            if os.environ.get("BT_SCREENSHOT"):
                with open(os.environ["BT_SCREENSHOT"], "wb") as f:
                    f.write(self.app.screenshot_png())

            # The output grows while the dock polls; a file written anew is shown from its start.
            with open(os.path.join(self.tasks, "bgdev01.output"), "a") as f:
                f.write("GET /tides 200\n")
            self.wait("return (() => {" + LOG_TEXT + "})().includes('GET /tides 200')", what="the new output")
            with open(os.path.join(self.tasks, "bgdev01.output"), "w") as f:
                f.write("restarted\n")
            self.wait("const t = (() => {" + LOG_TEXT + "})(); return t.includes('restarted') && !t.includes('server listening')",
                      what="the replaced file from its start")

            # Stopping a command that is no longer running marks it ended, with no banner.
            self.js("[...document.querySelectorAll('#shInfo button')].find(b => b.textContent === 'Stop').click(); return 1;")
            self.wait("return document.getElementById('dlgConfirm').open", what="the confirmation")
            self.assertEqual(self.js("return [document.getElementById('confirmTitle').textContent, document.getElementById('confirmText').textContent]"),
                             ["Stop this command?", '"Dev server" ends now, with whatever it started. Claude is told it ended.'])
            self.js("document.querySelector('#dlgConfirm button[value=ok]').click(); return 1;")
            self.wait("return document.getElementById('shInfo').textContent.includes('Bash · ended')", what="the shell ended")
            self.assertTrue(self.js("return document.getElementById('banner').classList.contains('hidden')"))
            self.wait("return document.getElementById('btnShells').classList.contains('hidden')", what="the count gone")
            self.assertIsNone(self.js("return document.querySelector('#activeList [data-shsum]')"))

            # Escape closes the dock.
            self.js("document.getElementById('shList').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;")
            self.wait("return document.getElementById('shelldock').classList.contains('hidden')", what="the dock closed")
        except AssertionError as e:
            self.fail_with_log(e)

    def test_2_a_picture_goes_behind_the_consoles(self):
        try:
            # The first start gave the three pictures that come with the page, none shown.
            kept = self.app.invoke("kv_load", {"name": "console_bg"})["ok"]
            self.assertEqual((len(kept["recent"]), kept["shown"], kept["given"]), (3, None, 2))
            self.sandbox.wait_logged("console background: the pictures Brambletide comes with were given (set 2, 3 pictures now)")
            self.assertEqual(self.js("return document.getElementById('btnConsoleBg').title"), "Picture behind the console: choose one")
            self.js("document.getElementById('btnConsoleBg').click(); return 1;")
            self.wait("return !document.getElementById('bgPop').classList.contains('hidden')", what="the popover")
            self.assertEqual(self.js("return document.querySelectorAll('#bgRecent .bgthumb').length"), 3)
            self.assertTrue(self.js("return document.getElementById('bgPopOff').disabled"))
            self.js("document.querySelectorAll('#bgRecent .bgthumb')[1].click(); return 1;")
            self.wait("const b = document.getElementById('termsBg'); return !b.classList.contains('hidden') && b.style.backgroundImage.includes('data:image/png')",
                      what="the picture behind the consoles")
            self.assertTrue(self.js("return document.getElementById('terms').classList.contains('seethrough')"))
            self.assertTrue(self.js("return document.getElementById('termsBg').classList.contains('blocks')"))
            self.assertTrue(self.js("return document.getElementById('btnConsoleBg').classList.contains('has')"))
            kept = self.app.invoke("kv_load", {"name": "console_bg"})["ok"]
            self.assertEqual(kept["shown"], kept["recent"][1])
            # The picture covers the area: its drawn size is at least the area's.
            size = self.js("const b = document.getElementById('termsBg'); const r = b.getBoundingClientRect();"
                           "const [w, h] = b.style.backgroundSize.split(' ').map(parseFloat); return [w >= Math.round(r.width), h >= Math.round(r.height)];")
            self.assertEqual(size, [True, True])

            # Zoom steps and Fill.
            self.wait("return document.querySelector('#bgZoom .bgzoomsays')?.textContent === '100%'", what="the zoom row")
            self.assertTrue(self.js("return [...document.querySelectorAll('#bgZoom button')].find(b => b.textContent === 'Fill').disabled"))
            self.js("[...document.querySelectorAll('#bgZoom button')].find(b => b.textContent === '+').click(); return 1;")
            self.wait("return document.querySelector('#bgZoom .bgzoomsays')?.textContent === '110%'", what="zoom 110%")
            self.js("[...document.querySelectorAll('#bgZoom button')].find(b => b.textContent === 'Fill').click(); return 1;")
            self.wait("return document.querySelector('#bgZoom .bgzoomsays')?.textContent === '100%'", what="back to 100%")

            # The blurred look is drawn smooth.
            self.js("[...document.querySelectorAll('#bgLooks button')].find(b => b.textContent === 'Very blurred').click(); return 1;")
            self.wait("return !document.getElementById('termsBg').classList.contains('blocks')", what="the blurred look")
            self.assertEqual(self.app.invoke("kv_load", {"name": "console_bg"})["ok"]["look"], "blur")

            # A chosen file is kept first among the pictures; a file that is no picture is refused.
            self.app.run_async(CHOOSE_FILE, "text")
            self.wait("return document.getElementById('setBgErr').textContent", what="the refusal")
            self.assertEqual(self.js("return document.getElementById('setBgErr').textContent"),
                             "That file could not be read as a picture. Choose a JPEG, PNG or WebP.")
            self.app.run_async(CHOOSE_FILE, "png")
            self.wait("return document.querySelectorAll('#bgRecent .bgthumb').length === 4", what="the chosen picture")
            kept = self.app.invoke("kv_load", {"name": "console_bg"})["ok"]
            self.assertTrue(kept["recent"][0].startswith("data:image/jpeg;base64,"))
            self.assertEqual(kept["shown"], kept["recent"][0])
            self.assertRegex(self.sandbox.log_text(), r"console background: a picture was chosen \(kept as \d+ KB\)")
            self.assertEqual(self.js("return document.getElementById('setBgErr').textContent"), "")

            # No picture: the consoles take their own background again; the pictures stay.
            self.js("document.getElementById('bgPopOff').click(); return 1;")
            self.wait("return document.getElementById('termsBg').classList.contains('hidden')", what="no picture")
            self.assertFalse(self.js("return document.getElementById('terms').classList.contains('seethrough')"))
            self.assertEqual(len(self.app.invoke("kv_load", {"name": "console_bg"})["ok"]["recent"]), 4)
            self.js("document.getElementById('bgPop').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); return 1;")
            self.wait("return document.getElementById('bgPop').classList.contains('hidden')", what="the popover closed")
        except AssertionError as e:
            self.fail_with_log(e)

    def test_3_checking_for_updates(self):
        try:
            self.js(PAGE + ".openSettings('general'); return 1;")
            self.wait("return document.getElementById('dlgSettings').open", what="Settings")
            self.js("document.getElementById('setCheckUpdate').click(); return 1;")
            said = self.wait("const t = document.getElementById('setUpdateSay').textContent; return t !== 'Checking...' && t;",
                             what="the check's answer")
            # This build has no update key, and says so.
            self.assertEqual(said, "Could not check for updates (updates are not set up for this build).")
            self.sandbox.wait_logged("update check failed: updates are not set up for this build")
            self.assertTrue(self.js("return document.getElementById('btnUpdate').classList.contains('hidden')"))
            self.js("document.getElementById('dlgSettings').close(); return 1;")

            # The dialog of a found update, over one running session.
            self.js(PAGE + ".updater.found = {version: '9.0.0', notes: '**Faster** tides.', installer: 'appimage'};"
                    + PAGE + ".updater.openDialog(); return 1;")
            shown = self.js("return ['updTitle', 'updInfo', 'updWarn'].map(id => document.getElementById(id).textContent)"
                            ".concat([document.querySelector('#updNotes b')?.textContent, document.getElementById('updGo').hidden"
                            " || document.getElementById('updGo').classList.contains('hidden')])")
            version = self.app.invoke("app_info", {})["ok"]["version"]
            self.assertEqual(shown, ["Brambletide 9.0.0 is available", f"You have {version}.",
                                     "Brambletide restarts to finish. 1 running session is ended and can be resumed afterwards.",
                                     "Faster", False])
            # Installed by the package manager: the dialog says where to update and offers no install.
            self.js(PAGE + ".updater.found.installer = 'package'; " + PAGE + ".updater.openDialog(); return 1;")
            self.assertIn("system's package manager", self.js("return document.getElementById('updWarn').textContent"))
            self.assertTrue(self.js("return document.getElementById('updGo').classList.contains('hidden')"))
            self.js("document.getElementById('updLater').click(); return 1;")
            self.wait("return !document.getElementById('dlgUpdate').open", what="the dialog closed")
        except AssertionError as e:
            self.fail_with_log(e)


if __name__ == "__main__":
    unittest.main()
