"""Configured models through bt-harness: entries saved, listed, asked for their models and
checked against loopback servers that speak the Anthropic Messages and the OpenAI chat
formats; local entries served by the llama-server stand-in (started once, leased, stopped at
quit); a console started on an entry gets the model's settings and its key only in its
environment."""

import json
import os
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import btharness  # noqa: E402
from btharness import free_port  # noqa: E402

LLAMA_DIR = os.path.normpath(os.path.join(HERE, "..", "stubs", "llama"))
SECRET = "sk-test-secret-4242"


class Endpoint:
    """A loopback server answering both formats; it records every request."""

    def __init__(self):
        self.requests = []
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def answer(self, value, status=200):
                body = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def record(self, body):
                owner.requests.append({"method": self.command, "path": self.path,
                                       "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})

            def do_GET(self):
                self.record(None)
                if self.path == "/v1/models":
                    self.answer({"data": [{"id": "claude-ish"}, {"id": "claude-ish"}, {"id": "second"}]})
                elif self.path == "/compat/models":
                    self.answer({"data": [{"id": "gpt-ish"}]})
                else:
                    self.answer({"error": {"message": "no such path"}}, 404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(n) or b"{}")
                self.record(body)
                if self.path == "/v1/messages":
                    self.answer({"content": [{"type": "text", "text": " ok "}], "stop_reason": "end_turn",
                                 "usage": {"input_tokens": 7, "output_tokens": 1}})
                elif self.path == "/compat/chat/completions":
                    self.answer({"choices": [{"message": {"content": "ok"}, "finish_reason": "stop"}],
                                 "usage": {"prompt_tokens": 6, "completion_tokens": 1}})
                else:
                    self.answer({"error": {"message": "no such path"}}, 404)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class ModelEntries(unittest.TestCase):
    def setUp(self):
        self.endpoint = Endpoint()
        self.addCleanup(self.endpoint.close)
        self.h = btharness.Harness()
        self.addCleanup(self.h.close)

    def test_save_list_fetch_and_test_in_both_formats(self):
        h = self.h
        # Asking a draft for its models: the OpenAI form gains /v1 and asks /models under it.
        ids = h.ok("models_fetch", {"id": None, "draft": {"kind": "anthropic", "address": self.endpoint.url + "/v1"}, "key": None})
        self.assertEqual(ids, ["claude-ish", "second"])
        self.assertEqual(h.call("models_fetch", {"id": "", "draft": None, "key": None})["err"], "Nothing to ask.")
        self.assertIn("invalid args `draft` for command `models_fetch`",
                      h.call("models_fetch", {"draft": {"kind": "gemini"}})["err"])

        row = h.ok("models_save", {"entry": {"id": "", "name": "Loop Gateway", "kind": "anthropic",
                                             "address": self.endpoint.url + "/v1/messages/",
                                             "models": [{"id": "claude-ish", "context": 131072}]}, "key": None})
        self.assertEqual(row["id"], "loop-gateway")
        self.assertEqual(row["address"], self.endpoint.url)
        self.assertEqual(row["reach"], {"local": True, "says": "Stays on this computer."})
        self.assertEqual(row["local"], None)
        self.assertEqual(row["state"], "")
        self.assertTrue(row["claudeCode"])
        self.assertFalse(row["hasKey"])

        compat = h.ok("models_save", {"entry": {"name": "Compat", "kind": "openai", "address": self.endpoint.url + "/compat",
                                                "models": [{"id": "gpt-ish"}]}})
        self.assertFalse(compat["claudeCode"])
        self.assertEqual([r["id"] for r in h.ok("models_list")], ["loop-gateway", "compat"])

        answer = h.ok("models_test", {"id": "loop-gateway", "model": "not-listed"})
        self.assertEqual((answer["model"], answer["text"], answer["tokensIn"], answer["tokensOut"], answer["cut"]),
                         ("claude-ish", "ok", 7, 1, False))
        answer = h.ok("models_test", {"id": "compat", "model": None})
        self.assertEqual((answer["model"], answer["text"], answer["tokensOut"]), ("gpt-ish", "ok", 1))
        self.assertEqual(h.ok("models_fetch", {"id": "compat", "draft": None, "key": None}), ["gpt-ish"])

        posts = [r for r in self.endpoint.requests if r["method"] == "POST"]
        self.assertEqual(posts[0]["path"], "/v1/messages")
        self.assertEqual(posts[0]["headers"].get("anthropic-version"), "2023-06-01")
        self.assertNotIn("authorization", posts[0]["headers"])
        self.assertEqual(posts[0]["body"], {"model": "claude-ish", "max_tokens": 512,
                                            "messages": [{"role": "user", "content": "Reply with the single word: ok"}]})
        self.assertEqual(posts[1]["path"], "/compat/chat/completions")

        self.assertEqual(h.call("models_test", {"id": "gone"})["err"], "That model entry is not there any more.")
        self.assertIsNone(h.ok("models_remove", {"id": "compat"}))
        self.assertEqual([r["id"] for r in h.ok("models_list")], ["loop-gateway"])
        log = h.sandbox.log_text()
        self.assertIn("models: loop-gateway kept (Anthropic, 1 model(s), no key)", log)
        self.assertIn("models: test of loop-gateway/claude-ish: answered in ", log)
        self.assertIn("models: compat removed", log)

    def test_refusals(self):
        h = self.h
        cases = [
            ({"name": " ", "address": self.endpoint.url, "models": [{"id": "a"}]}, "Give it a name."),
            ({"name": "A", "address": "ftp://x", "models": [{"id": "a"}]}, "The address starts with http:// or https://."),
            ({"name": "A", "address": self.endpoint.url, "models": [{"id": " "}]}, "Name at least one model it serves."),
            ({"name": "A", "local": {"file": "/m/x.bin"}}, "Choose a .gguf file, or download one."),
            ({"name": "A", "local": {"file": "/m/x.gguf", "context": 4096}},
             "The context is between 8k and 1m tokens; Claude Code wants 64k or more."),
        ]
        for entry, sentence in cases:
            with self.subTest(sentence):
                self.assertEqual(h.call("models_save", {"entry": entry, "key": None})["err"], sentence)
        self.assertFalse(os.path.exists(os.path.join(h.sandbox.data, "models.json")))

    def test_key_stays_sealed(self):
        h = self.h
        saved = h.call("models_save", {"entry": {"name": "Keyed", "address": self.endpoint.url, "models": [{"id": "claude-ish"}]},
                                       "key": "  " + SECRET + "  "})
        if saved.get("err") == "Keys cannot be sealed in this build.":
            self.skipTest("sealing is not in this build yet")
        self.assertTrue(saved["ok"]["hasKey"])
        self.assertEqual(h.ok("models_test", {"id": "keyed"})["text"], "ok")
        self.assertEqual(self.endpoint.requests[-1]["headers"].get("authorization"), "Bearer " + SECRET)
        self.assertNotIn(SECRET, read(os.path.join(h.sandbox.data, "models.json")))
        self.assertNotIn(SECRET, h.sandbox.log_text())
        # Moving the entry elsewhere needs the key typed again.
        moved = h.call("models_save", {"entry": {"id": "keyed", "name": "Keyed", "address": "https://elsewhere.example",
                                                 "models": [{"id": "claude-ish"}]}, "key": None})
        self.assertEqual(moved["err"], "The address changed, so the stored key is not sent there. Type the key again, or clear it.")


class LocalModelServer(unittest.TestCase):
    def setUp(self):
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.record = os.path.join(self.sandbox.root, "llama-starts.jsonl")
        self.model = os.path.join(self.sandbox.root, "models", "tiny.Q4_K_M.gguf")
        os.makedirs(os.path.dirname(self.model))
        with open(self.model, "w") as f:
            f.write("GGUF")
        env = self.sandbox.env(PATH=LLAMA_DIR + ":" + os.environ["PATH"], LLAMA_STUB_RECORD=self.record,
                               LLAMA_STUB_LOAD_MS="700")
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)

    def test_ready_starts_one_server_and_quit_stops_it(self):
        h = self.h
        info = h.ok("models_local_info")
        self.assertEqual(info["server"], os.path.join(LLAMA_DIR, "llama-server"))
        self.assertTrue(info["folder"].endswith("/Brambletide models"))

        port = free_port()
        row = h.ok("models_save", {"entry": {"name": "Tiny", "local": {"file": self.model, "port": port, "context": 65536,
                                                                         "template": ""}}})
        self.assertEqual(row["models"][0]["id"], "tiny")
        self.assertEqual(row["state"], "stopped")
        self.assertEqual(row["local"]["port"], port)

        first = h.send("models_ready", {"id": "tiny"})
        second = h.send("models_ready", {"id": "tiny"})
        self.assertEqual(h.wait(first, 60), {"id": first, "ok": None})
        self.assertEqual(h.wait(second, 60), {"id": second, "ok": None})
        self.assertEqual(h.next_event("local-model")["payload"], {"id": "tiny", "state": "starting"})
        running = h.next_event("local-model")["payload"]
        self.assertEqual((running["id"], running["state"]), ("tiny", "running"))
        starts = [json.loads(line) for line in read(self.record).splitlines()]
        self.assertEqual(len(starts), 1)
        self.assertEqual(starts[0]["args"][:2], ["-m", self.model])
        self.assertEqual(h.ok("models_list")[0]["state"], "running")
        self.assertEqual(h.ok("models_test", {"id": "tiny"})["text"], "ok")
        log = os.path.join(self.sandbox.data, "local-models", "tiny.log")
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)

        pid = starts[0]["pid"]
        h.harness("tray_click", item="quit")
        text = btharness.wait_for_text(os.path.join(self.sandbox.data, "logs", "brambletide.log"),
                                       lambda t: "local model tiny: stopped (Brambletide quit)" in t)
        self.assertIn("local model tiny: stopped (Brambletide quit)", text)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid))

    def local_entry(self, h):
        port = free_port()
        h.ok("models_save", {"entry": {"name": "Tiny", "local": {"file": self.model, "port": port, "context": 8192, "template": ""}}})

    def server_pid(self):
        text = btharness.wait_for_text(self.record, lambda t: t.endswith("\n"))
        return json.loads(text.splitlines()[-1])["pid"]

    def loading(self):
        """A program whose local server takes longer to load than any test waits."""
        self.h.close()
        env = self.sandbox.env(PATH=LLAMA_DIR + ":" + os.environ["PATH"], LLAMA_STUB_RECORD=self.record,
                               LLAMA_STUB_LOAD_MS="600000")
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)
        self.local_entry(self.h)
        ready = self.h.send("models_ready", {"id": "tiny"})
        self.assertEqual(self.h.next_event("local-model")["payload"], {"id": "tiny", "state": "starting"})
        return ready, self.server_pid()

    def test_stop_and_quit_end_a_server_that_is_still_loading(self):
        ready, pid = self.loading()
        self.assertEqual(self.h.ok("models_list")[0]["state"], "starting")
        asked = time.monotonic()
        self.assertIsNone(self.h.ok("models_stop", {"id": "tiny"}))
        self.assertEqual(self.h.wait(ready, 30)["err"], "The local model was stopped before it was ready.")
        self.assertLess(time.monotonic() - asked, 5)
        self.assertEqual(self.h.next_event("local-model")["payload"],
                         {"id": "tiny", "state": "stopped", "why": "the person stopped it"})
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        self.assertEqual(self.h.ok("models_list")[0]["state"], "stopped")

        # Quit while it loads: the start under way ends within seconds, and the server with it.
        ready = self.h.send("models_ready", {"id": "tiny"})
        self.h.next_event("local-model", where=lambda m: m["payload"]["state"] == "starting")
        pid = self.server_pid()
        asked = time.monotonic()
        self.h.harness("tray_click", item="quit")
        self.assertEqual(self.h.wait(ready, 30)["err"], "The local model was stopped before it was ready.")
        self.assertLess(time.monotonic() - asked, 5)
        self.sandbox.wait_logged("local model tiny: stopped (Brambletide quit)")
        deadline = time.monotonic() + 5
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid))

    def test_a_killed_program_takes_its_server_along(self):
        h = self.h
        self.local_entry(h)
        self.assertIsNone(h.ok("models_ready", {"id": "tiny"}, timeout=60))
        pid = self.server_pid()
        h.proc.kill()
        h.proc.wait(30)
        deadline = time.monotonic() + 5
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid))
        # The next start finds no server it cannot stop: the entry is stopped, not "outside".
        with btharness.Harness(self.sandbox, env=self.sandbox.env(PATH=LLAMA_DIR + ":" + os.environ["PATH"])) as again:
            self.assertEqual(again.ok("models_list")[0]["state"], "stopped")

    def test_not_there_and_remote_entries(self):
        h = self.h
        self.assertEqual(h.call("models_ready", {"id": "nobody"})["err"], "That model entry is not there any more.")
        h.ok("models_save", {"entry": {"name": "Remote", "address": "https://api.example.com", "models": [{"id": "m"}]}})
        self.assertIsNone(h.ok("models_ready", {"id": "remote"}))
        self.assertIsNone(h.ok("models_stop", {"id": "remote"}))
        self.assertFalse([e for e in h.all_events if e["event"] == "local-model"])


class ConsoleOnModel(unittest.TestCase):
    """A stand-in `claude` records how the console start called it."""

    def setUp(self):
        self.endpoint = Endpoint()
        self.addCleanup(self.endpoint.close)
        self.sandbox = btharness.Sandbox()
        self.addCleanup(self.sandbox.close)
        self.bin = os.path.join(self.sandbox.root, "bin")
        self.work = os.path.join(self.sandbox.root, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        self.record = os.path.join(self.sandbox.root, "called")
        with open(os.path.join(self.bin, "claude"), "w") as f:
            f.write("#!/bin/sh\n"
                    "{ printf '%%s\\n' \"$@\"; echo \"token=$ANTHROPIC_AUTH_TOKEN\"; echo end; } > %s\n"
                    "exec sleep 300\n" % self.record)
        os.chmod(os.path.join(self.bin, "claude"), 0o755)
        env = self.sandbox.env(PATH=self.bin + ":" + os.environ["PATH"])
        self.h = btharness.Harness(self.sandbox, env=env)
        self.addCleanup(self.h.close)

    def test_runs_on_settings_and_environment(self):
        h = self.h
        h.ok("models_save", {"entry": {"name": "Gate", "address": self.endpoint.url,
                                       "models": [{"id": "claude-ish", "context": 131072}]}})
        self.assertIsNone(h.ok("models_ready", {"id": "gate"}))
        h.ok("session_spawn", {"id": "s-model", "cwd": self.work, "args": [], "cols": 80, "rows": 24,
                               "runsOn": {"entry": "gate", "model": "claude-ish", "label": "Gate"}})
        called = btharness.wait_for_text(self.record, lambda t: t.endswith("end\n")).splitlines()
        self.assertIn("token=none", called)
        settings_path = called[called.index("--settings") + 1]
        self.assertEqual(called[called.index("--model") + 1], "claude-ish")
        with open(settings_path, encoding="utf-8") as f:
            env = json.load(f)["env"]
        self.assertEqual(env["ANTHROPIC_BASE_URL"], self.endpoint.url)
        self.assertEqual(env["ANTHROPIC_MODEL"], "claude-ish")
        self.assertEqual(env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "131072")
        self.assertEqual(env["ANTHROPIC_API_KEY"], "")
        self.assertNotIn("ANTHROPIC_AUTH_TOKEN", env)
        self.sandbox.wait_logged("spawn ")
        self.sandbox.wait_logged("runs on gate/claude-ish")
        self.assertEqual(h.call("session_spawn", {"id": "s-two", "cwd": self.work, "args": [], "cols": 80, "rows": 24,
                                                  "runsOn": {"entry": "gone", "model": "x", "label": "G"}})["err"],
                         "The model entry gone is not in Settings, Models any more.")
        h.ok("session_kill", {"id": "s-model"})

    def test_key_only_in_the_environment(self):
        h = self.h
        h.ok("models_save", {"entry": {"name": "Keyed", "address": self.endpoint.url, "models": [{"id": "claude-ish"}]},
                             "key": SECRET})
        h.ok("session_spawn", {"id": "s-key", "cwd": self.work, "args": [], "cols": 80, "rows": 24,
                               "runsOn": {"entry": "keyed", "model": "claude-ish", "label": "Keyed"}})
        called = btharness.wait_for_text(self.record, lambda t: t.endswith("end\n")).splitlines()
        self.assertIn("token=" + SECRET, called)
        args = called[:called.index("token=" + SECRET)]
        self.assertFalse([a for a in args if SECRET in a])
        settings_path = args[args.index("--settings") + 1]
        self.assertNotIn(SECRET, read(settings_path))
        self.assertNotIn(SECRET, read(os.path.join(self.sandbox.data, "models.json")))
        self.assertNotIn(SECRET, self.sandbox.log_text())
        h.ok("session_kill", {"id": "s-key"})


class MissingNetworkLibrary(unittest.TestCase):
    def test_a_fetch_without_libcurl_is_a_sentence_and_the_program_goes_on(self):
        # libcurl is loaded at its first use: a broken one (a file that is not a library stands
        # in for it) fails that use with a sentence, and the program carries on.
        sandbox = btharness.Sandbox()
        try:
            with tempfile.TemporaryDirectory() as libs:
                open(os.path.join(libs, "libcurl.so.4"), "wb").close()
                with btharness.Harness(sandbox, env=sandbox.env(LD_LIBRARY_PATH=libs)) as h:
                    entry = {"name": "Gateway", "kind": "anthropic", "address": "http://127.0.0.1:9/v1",
                             "models": [{"id": "m"}]}
                    err = h.call("models_save", {"entry": entry, "key": None})["err"]
                    self.assertTrue(err.startswith("libcurl.so.4, the network library, could not be loaded: "), err)
                    self.assertEqual(h.ok("models_list"), [])
                    self.assertIsNone(h.proc.poll())
        finally:
            sandbox.close()


if __name__ == "__main__":
    unittest.main()
