"""Claude Code's settings as the application changes them through bt-harness: the global
hooks (install, remove, the rewrite at start when the program moved) and the per-session
settings files written at every start."""

import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from test_hooks import PROGRAM, CaptureServer  # noqa: E402

EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Notification", "Stop", "StopFailure",
          "SubagentStart", "SubagentStop", "SessionEnd", "PermissionRequest"]
MATCHED = {"PreToolUse", "PostToolUse", "SubagentStart", "SubagentStop", "PermissionRequest"}


def quoted(path):
    return "'" + path.replace("'", "'\\''") + "'"


def hook_command(path):
    """The hook command as Claude Code's settings hold it: a silent success once the file is gone."""
    return f"[ ! -e {quoted(path)} ] || {quoted(path)} --hook"


class Settings(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.claude_dir = os.path.join(self.sandbox.home, ".claude")
        self.settings = os.path.join(self.claude_dir, "settings.json")
        self.backup = self.settings + ".brambletide-backup"

    def tearDown(self):
        self.sandbox.close()

    def harness(self, program=PROGRAM):
        return btharness.Harness(self.sandbox, env=self.sandbox.env(APPIMAGE=program))

    def write_settings(self, text):
        os.makedirs(self.claude_dir, exist_ok=True)
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write(text)

    def read_settings(self):
        with open(self.settings, encoding="utf-8") as f:
            return f.read()

    def test_install_and_remove_keep_everything_else(self):
        other_group = {"matcher": "Bash", "hooks": [{"type": "command", "command": "other-tool check"}]}
        original = {"model": "opus", "hooks": {"PreToolUse": [other_group], "Unrelated": []},
                    "permissions": {"allow": ["Bash(ls)"]}}
        original_text = json.dumps(original, indent=4)
        self.write_settings(original_text)
        os.chmod(self.settings, 0o640)
        with self.harness() as h:
            self.assertTrue(h.ok("global_hooks_set", {"enable": True}))
            self.assertTrue(h.ok("global_hooks_set", {"enable": True}))
            text = self.read_settings()
            self.assertTrue(text.endswith("}\n"))
            value = json.loads(text)
            self.assertEqual(list(value), ["model", "hooks", "permissions"])
            self.assertEqual(list(value["hooks"]), ["PreToolUse"] + [e for e in EVENTS if e != "PreToolUse"])
            command = hook_command(PROGRAM)
            self.assertEqual(value["hooks"]["PreToolUse"][0], other_group)
            for event in EVENTS:
                groups = [g for g in value["hooks"][event] if g != other_group]
                expected = {"hooks": [{"type": "command", "command": command, "timeout": 5}]}
                if event in MATCHED:
                    expected["matcher"] = "*"
                self.assertEqual(groups, [expected], event)
            self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o640)

            self.assertFalse(h.ok("global_hooks_set", {"enable": False}))
            after = json.loads(self.read_settings())
            del original["hooks"]["Unrelated"]
            self.assertEqual(after, original)
        with open(self.backup, encoding="utf-8") as f:
            self.assertEqual(f.read(), original_text)
        log = self.sandbox.log_text()
        self.assertIn("INFO  global hooks install -> ", log)
        self.assertIn("INFO  global hooks remove -> ", log)

    def test_no_settings_file_yet(self):
        with self.harness() as h:
            self.assertTrue(h.ok("global_hooks_set", {"enable": True}))
            self.assertEqual(list(json.loads(self.read_settings())), ["hooks"])
            self.assertFalse(os.path.exists(self.backup))
            self.assertFalse(h.ok("global_hooks_set", {"enable": False}))
            self.assertEqual(json.loads(self.read_settings()), {})

    def test_refusals_leave_the_file_alone(self):
        cases = [
            ("not an object", "[1, 2]\n", "{path} is not a JSON object; not touching it"),
            ("not JSON", "{\"a\": ", "{path} is not valid JSON ("),
            ("hooks not an object", "{\"hooks\": [1]}", "\"hooks\" in settings.json is not an object; not touching it"),
        ]
        with self.harness() as h:
            for name, content, sentence in cases:
                with self.subTest(name):
                    self.write_settings(content)
                    answer = h.call("global_hooks_set", {"enable": True})
                    self.assertIn(sentence.format(path=self.settings), answer["err"])
                    self.assertEqual(self.read_settings(), content)
                    self.assertFalse(os.path.exists(self.backup))
            self.sandbox.wait_logged('global hooks install -> ')

    def test_moved_program_is_written_again_at_start(self):
        old = {"type": "command", "command": "'/old/place/brambletide' --hook", "timeout": 5}
        other = {"hooks": [{"type": "command", "command": "keep-me"}]}
        hooks = {e: [{"hooks": [old], **({"matcher": "*"} if e in MATCHED else {})}] for e in EVENTS}
        hooks["Stop"].insert(0, other)
        self.write_settings(json.dumps({"theme": "dark", "hooks": hooks}))
        with self.harness():
            pass
        value = json.loads(self.read_settings())
        self.assertEqual(value["theme"], "dark")
        self.assertEqual(value["hooks"]["Stop"][0], other)
        commands = {g["hooks"][0]["command"] for e in EVENTS for g in value["hooks"][e] if g != other}
        self.assertEqual(commands, {hook_command(PROGRAM)})
        self.sandbox.wait_logged("INFO  global hooks: written again for where the program is now")

        # The same place again: nothing is written.
        before = os.stat(self.settings).st_mtime_ns
        with self.harness():
            pass
        self.assertEqual(os.stat(self.settings).st_mtime_ns, before)
        self.assertEqual(self.sandbox.log_text().count("written again"), 1)

    def test_hooks_not_installed_are_never_installed_at_start(self):
        self.write_settings('{"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]}}')
        with self.harness():
            pass
        self.assertEqual(self.read_settings(), '{"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]}}')

    def test_installed_command_runs_through_a_shell_from_an_awkward_path(self):
        # A program path with a blank, a quote, a dollar and a backslash still runs as itself.
        odd = os.path.join(self.sandbox.root, "it's $HOME a\\b")
        os.makedirs(odd)
        program = os.path.join(odd, "brambletide")
        shutil.copy2(PROGRAM, program)
        with self.harness(program) as h:
            self.assertTrue(h.ok("global_hooks_set", {"enable": True}))
        command = json.loads(self.read_settings())["hooks"]["Stop"][0]["hooks"][0]["command"]
        server = CaptureServer()
        endpoint_file = os.path.join(self.sandbox.root, "ep.json")
        server.write_endpoint(endpoint_file)
        try:
            r = subprocess.run(["/bin/sh", "-c", command], input=b'{"hook_event_name":"Stop"}',
                               env=self.sandbox.env(BRAMBLETIDE_ENDPOINT_FILE=endpoint_file),
                               capture_output=True, timeout=10)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
            self.assertEqual(len(server.received), 1)
            self.assertIn(b'{"hook_event_name":"Stop"}', server.received[0])
        finally:
            server.close()


class SessionFiles(unittest.TestCase):
    def test_written_at_start(self):
        sandbox = btharness.Sandbox()
        try:
            with btharness.Harness(sandbox) as h:
                harness_program = os.path.realpath(os.path.join(btharness.BUILD, "bt-harness"))
            hooks_path = os.path.join(sandbox.data, "session-hooks.json")
            plain_path = os.path.join(sandbox.data, "session-plain.json")
            self.assertEqual(stat.S_IMODE(os.stat(hooks_path).st_mode), 0o600)
            with open(hooks_path, encoding="utf-8") as f:
                text = f.read()
            self.assertFalse(text.endswith("\n"))
            value = json.loads(text)
            self.assertEqual(list(value), ["hooks", "permissions"])
            self.assertEqual(list(value["hooks"]), EVENTS)
            command_hook = {"type": "command", "command": hook_command(harness_program), "timeout": 5}
            for event in EVENTS:
                (group,) = value["hooks"][event]
                if event == "PermissionRequest":
                    # The answer server runs: its HTTP hook follows the command hook.
                    self.assertEqual(group["hooks"][0], command_hook)
                    answer = group["hooks"][1]
                    self.assertRegex(answer["url"], r"^http://127\.0\.0\.1:\d+/ask/[0-9a-f]{32}$")
                    self.assertEqual({k: v for k, v in answer.items() if k != "url"},
                                     {"type": "http", "timeout": 600, "headers": {"X-Brambletide-Tab": "$BRAMBLETIDE_TAB"},
                                      "allowedEnvVars": ["BRAMBLETIDE_TAB"]})
                else:
                    self.assertEqual(group["hooks"], [command_hook])
                self.assertEqual(group.get("matcher"), "*" if event in MATCHED else None)
            permissions = value["permissions"]
            self.assertEqual(permissions["allow"],
                             ["Read(/" + os.path.join(sandbox.data, "phone-photos") + "/**)", "mcp__brambletide"])
            self.assertEqual(len(permissions["deny"]), 8)
            with open(plain_path, encoding="utf-8") as f:
                self.assertEqual(json.load(f), {"hooks": {"PermissionRequest": [{"hooks": [answer], "matcher": "*"}]},
                                                "permissions": permissions})
            self.assertEqual(stat.S_IMODE(os.stat(plain_path).st_mode), 0o600)
        finally:
            sandbox.close()

    def test_failures_join_the_startup_errors(self):
        sandbox = btharness.Sandbox()
        try:
            os.makedirs(sandbox.data)
            hooks_path = os.path.join(sandbox.data, "session-hooks.json")
            os.mkdir(hooks_path)  # a folder where the file goes
            blocked = os.path.join(hooks_path, "x", "endpoint.json")
            open(os.path.join(hooks_path, "x"), "w").close()
            with btharness.Harness(sandbox, env=sandbox.env(BRAMBLETIDE_ENDPOINT_FILE=blocked)):
                pass
            self.assertIn('WARN  hook endpoint failed: ["session hooks: write %s: Is a directory", '
                          '"hook server: mkdir %s: File exists"]' % (hooks_path, os.path.dirname(blocked)),
                          sandbox.log_text())
            self.assertFalse(os.path.exists(os.path.join(sandbox.data, "session-plain.json")))
        finally:
            sandbox.close()


class FolderCommands(unittest.TestCase):
    """The folder queries and Claude Code inventories as pages call them."""

    def test_answers_through_the_dispatcher(self):
        sandbox = btharness.Sandbox()
        try:
            project = os.path.join(sandbox.home, "proj")
            os.makedirs(os.path.join(project, "sub"))
            os.makedirs(os.path.join(project, "repo", ".git"))
            with open(os.path.join(project, "CLAUDE.md"), "w") as f:
                f.write("one\ntwo\n")
            os.makedirs(os.path.join(project, ".claude", "commands"))
            with open(os.path.join(project, ".claude", "commands", "ship.md"), "w") as f:
                f.write("---\ndescription: Ship it\n---\n")
            with open(os.path.join(project, ".mcp.json"), "w") as f:
                json.dump({"mcpServers": {"docs": {"url": "https://docs.example/mcp"}}}, f)
            with open(os.path.join(sandbox.home, ".claude.json"), "w") as f:
                json.dump({"projects": {project: {"hasTrustDialogAccepted": True}}}, f)
            with btharness.Harness(sandbox) as h:
                self.assertEqual(h.ok("list_dirs", {"path": project}),
                                 [{"name": "repo", "git": True}, {"name": "sub", "git": False}])
                self.assertEqual(h.ok("folder_status", {"path": os.path.join(project, "sub")}),
                                 {"is_dir": True, "git": False, "trusted": True})
                self.assertEqual(h.ok("paths_resolve", {"cwd": project, "candidates": ["CLAUDE.md", "sub", " "]}),
                                 [os.path.join(project, "CLAUDE.md"), None, None])
                rules = h.ok("session_rules", {"cwd": project})
                self.assertEqual(rules, [{"group": "project", "label": "CLAUDE.md (proj)",
                                          "path": os.path.join(project, "CLAUDE.md"), "bytes": 8, "lines": 2}])
                self.assertEqual(h.ok("session_mcp", {"cwd": project}),
                                 [{"name": "docs", "group": "project", "transport": "http", "target": "docs.example",
                                   "state": "asks on first use", "path": os.path.join(project, ".mcp.json")}])
                skills = h.ok("session_skills", {"cwd": project})
                self.assertEqual([(s["kind"], s["name"], s["description"], s["source"]) for s in skills],
                                 [("command", "ship", "Ship it", "proj")])
                self.assertIn("err", h.call("list_dirs", {"path": 5}))
                self.assertIn("err", h.call("session_rules", {}))
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
