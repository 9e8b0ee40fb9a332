"""What the page reads off Claude Code's own screen (ui/src/claude-screen.js), read off the
real Claude Code's screen in the real window: the folder-trust question (and the keys that
answer it), the working word while a reply is on its way, the retry line while the model server
refuses, and the permission mode of the footer as Shift+Tab steps through it. Each reading is a pattern over what Claude Code draws,
so a release that draws it otherwise fails here first (`make test-claude-newest`)."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "stubs", "model-server"))
from btwindow import ENTER, PAGE, WindowTest, claude_on_path  # noqa: E402
from model_server import ModelServer, claude_program, failure, text  # noqa: E402
from test_turns import make_repo  # noqa: E402

SHIFT, TAB = "\ue008", "\ue004"

# The page's own readings of a console's screen.
SCREEN = "const c = " + PAGE + ".P.consoles.get(arguments[0]); return c ? c.screen : null;"


@unittest.skipUnless(claude_program(), "Claude Code is not installed under tests/claude (npm ci)")
class ClaudeCodesScreenAsThePageReadsIt(WindowTest):
    MODEL = ModelServer

    @classmethod
    def prepare(cls):
        cls.trusted = os.path.realpath(os.path.join(cls.sandbox.home, "projects", "trusted"))
        cls.untrusted = os.path.realpath(os.path.join(cls.sandbox.home, "projects", "unpacked"))
        make_repo(cls.trusted)
        make_repo(cls.untrusted)
        claude_on_path(cls.sandbox.home, [cls.trusted])

    def screen(self, sid):
        return self.app.run(SCREEN, sid) or {}

    def test_the_trust_question_is_read_and_its_answer_lets_claude_start(self):
        self.app.run(PAGE + ".createSessions({folder: arguments[0], name: 'unpacked'}); return 1;", self.untrusted)
        sid = self.app.wait("const r = " + PAGE + ".P.state.sessions.find((s) => s.name === 'unpacked'); return r && r.id;")
        self.app.wait_screen(sid, "trust", timeout=90)
        keys = self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); const l = c && c.screen && c.screen.trust;"
                             "return l || null;", sid, timeout=30, what="the trust question read")
        # The reading holds the keys for yes and no; yes, written as the page writes it, lets
        # Claude Code go on to its prompt.
        yes = keys.split("|")[0]
        self.assertTrue(yes.endswith("\r"), keys)
        self.app.driver.invoke("session_write", {"id": sid, "data": yes})
        self.app.wait_status(sid, ["idle"], timeout=90)
        self.app.wait_screen(sid, "❯", timeout=60)
        self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && !c.screen.trust;", sid,
                      what="the trust reading gone once answered")

    def test_the_working_word_the_retry_line_and_the_mode_footer(self):
        sid = self.app.start_session(self.trusted, "trusted", timeout=90)
        # Shift+Tab steps through the permission modes, each named in the footer.
        seen = [self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && c.screen.mode;",
                              sid, timeout=30, what="the mode of the footer Claude Code starts with")]
        for _ in range(4):
            before = seen[-1]
            self.app.run(PAGE + ".select(arguments[0]); " + PAGE + ".P.consoles.get(arguments[0]).focus(); return 1;", sid)
            self.app.driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": SHIFT}, {"type": "keyDown", "value": TAB},
                {"type": "keyUp", "value": TAB}, {"type": "keyUp", "value": SHIFT}]}]})
            mode = self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); const m = c && c.screen && c.screen.mode;"
                                 "return m && m !== arguments[1] ? m : null;", sid, before, timeout=30,
                                 what=f"a mode other than {before} after Shift+Tab")
            seen.append(mode)
        # Claude Code 2.1.348 to 2.1.358 start in auto mode and step on to manual, accept edits and plan.
        self.assertLessEqual({"default", "acceptEdits", "plan"}, set(seen), seen)
        # A reply that takes its time: the spinner's word is read while it runs.
        self.model.script(text("Slow but here.", delay=8))
        self.app.type_keys(sid, "take your time" + ENTER)
        word = self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && c.screen.word;",
                             sid, timeout=30, what="the working word")
        self.assertRegex(word, r"^[A-Z][a-zA-Z' -]+$")
        self.app.wait_screen(sid, "Slow but here.", timeout=60)
        self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && !c.screen.word;", sid,
                      timeout=30, what="the working word gone once the reply is in")

        # Refused as overloaded, Claude Code tries again and says so on its status line. Four
        # refusals: its waits between tries grow from half a second, and a loaded machine may
        # read the screen between the first ones only once.
        self.model.script(*[failure("Overloaded", status=529, kind="overloaded_error") for _ in range(4)],
                          text("Through at last."))
        self.app.type_keys(sid, "try again" + ENTER)
        retry = self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && c.screen.retry;",
                              sid, timeout=60, what="the retry line")
        attempt, of = (int(x) for x in retry.split("|")[1:3])
        self.assertGreaterEqual(attempt, 1)
        self.assertGreater(of, attempt)
        self.app.wait_screen(sid, "Through at last.", timeout=120)
        self.app.wait("const c = " + PAGE + ".P.consoles.get(arguments[0]); return c && c.screen && !c.screen.retry;", sid,
                      timeout=30, what="the retry line gone once through")


if __name__ == "__main__":
    unittest.main()
