"""A scripted stand-in for the Anthropic Messages API on 127.0.0.1, for running the real
Claude Code in tests without any network.

Use from Python (add this folder to sys.path):

    from model_server import ModelServer, text, tool_use, failure, claude_env, prepare_claude_home, claude_program

    with ModelServer() as srv:                       # listens on 127.0.0.1, a free port
        srv.script(tool_use("Write", {"file_path": "/abs/a.txt", "content": "hi\\n"}),
                   text("Done."))                    # replies, consumed in order
        prepare_claude_home(home, [project_folder])  # onboarding done, folders trusted, key approved
        env = claude_env(srv, home)                  # ANTHROPIC_BASE_URL and the offline switches
        subprocess.run([claude_program(), "-p", "do it"], cwd=project_folder, env=env, timeout=120)
        srv.requests                                 # every request: {"method","path","headers","body"}
        srv.conversation_requests()                  # only those that consumed (or asked for) a reply

Scripted replies: `text(...)` and `tool_use(name, input)` build one assistant message each;
`usage={...}` gives a reply known token counts (input_tokens, output_tokens,
cache_creation_input_tokens, cache_read_input_tokens, cache_creation) in place of the estimate,
and `model=` the model name the reply reports;
`reply(*blocks, stop_reason=None)` joins several blocks (text and tool_use) into one message;
`failure(message, status=400, kind=...)` makes the server refuse that request with an API error.
Each reply goes to the next "conversation" request: a POST /v1/messages whose body carries
a non-empty "tools" list (Claude Code's agent loop). Other message requests (titles, topic
checks, quota probes) get a short text and leave the script alone. When the script is used up,
conversation requests get `text("Done.")`, so Claude Code always comes to an end.
A reply may carry `when=callable(body) -> bool`: it is then given only to a conversation request
for which the callable is true (requests before it get the fallback text).

Both forms are served: server-sent events when the body has "stream": true, plain JSON
otherwise. POST /v1/messages/count_tokens answers {"input_tokens": n}. Any other request gets
200 with {} and is recorded.

Notes on Claude Code here: with claude_env() a `claude -p` run takes about a second and reaches
nothing but the server. Tool calls that write need `--permission-mode acceptEdits` (or a
settings file that allows them) in -p mode. Interactive runs in a pseudo-terminal work too
(TERM=xterm-256color): the prompt shows within a few seconds, typed text plus "\r" submits,
and the reply is drawn with cursor moves between words, so look for single words in the output.
`--session-id <uuid>` fixes the session id that hook events carry.

Command line: `python3 model_server.py [--port N] [--script FILE.json] [--record FILE.jsonl]`
prints {"port": N} on one line once listening; the script file holds a JSON array of replies in
the dict form that text()/tool_use()/reply() return; each request is appended to the record file
as one JSON line. It runs until killed.
"""

import itertools
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL = "claude-sonnet-4-5"
DUMMY_KEY = "sk-ant-api03-test-key-0000000000000000000000000000000000000000000000000000000000000000-AAAAAAAA"
_ids = itertools.count(1)


def text(words, when=None, usage=None, model=None, delay=None):
    return reply({"type": "text", "text": words}, when=when, usage=usage, model=model, delay=delay)


def tool_use(name, tool_input, when=None, usage=None, model=None):
    return reply({"type": "tool_use", "name": name, "input": tool_input}, when=when, usage=usage, model=model)


def failure(message, status=400, kind="invalid_request_error", when=None):
    """A reply the server refuses: the request gets `status` with an API error body of `kind`."""
    r = {"error": {"status": status, "type": kind, "message": message}, "content": [], "stop_reason": None}
    if when is not None:
        r["when"] = when
    return r


def reply(*blocks, stop_reason=None, when=None, usage=None, model=None, delay=None):
    blocks = [dict(b) for b in blocks]
    for b in blocks:
        if b["type"] == "tool_use" and "id" not in b:
            b["id"] = "toolu_%024d" % next(_ids)
    if stop_reason is None:
        stop_reason = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
    r = {"content": blocks, "stop_reason": stop_reason}
    if when is not None:
        r["when"] = when
    if usage is not None:
        r["usage"] = dict(usage)
    if model is not None:
        r["model"] = model
    if delay is not None:
        r["delay"] = delay
    return r


def _is_conversation(body):
    return isinstance(body, dict) and bool(body.get("tools"))


def _estimate_tokens(body):
    return max(1, len(json.dumps(body)) // 4)


class ModelServer:
    def __init__(self, port=0, record_path=None):
        self._lock = threading.Lock()
        self._script = []
        self.requests = []
        self._record_path = record_path
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _body(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n) if n else b""
                try:
                    return json.loads(raw) if raw else None
                except ValueError:
                    return raw.decode("utf-8", "replace")

            def do_GET(self):
                server._record(self, None, False)
                self._json(200, {})

            def do_HEAD(self):
                server._record(self, None, False)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self._body()
                path = self.path.split("?", 1)[0]
                if path.endswith("/v1/messages/count_tokens"):
                    server._record(self, body, False)
                    return self._json(200, {"input_tokens": _estimate_tokens(body)})
                if not path.endswith("/v1/messages"):
                    server._record(self, body, False)
                    return self._json(200, {})
                conv = _is_conversation(body)
                server._record(self, body, conv)
                r = server._next_reply(body) if conv else text("OK.")
                if r.get("delay"):
                    # A model that takes its time: the client waits as for a slow answer.
                    time.sleep(r["delay"])
                if r.get("error"):
                    e = r["error"]
                    return self._json(e["status"], {"type": "error", "error": {"type": e["type"], "message": e["message"]}})
                message = server._message(r, body)
                if isinstance(body, dict) and body.get("stream"):
                    self._stream(message)
                else:
                    self._json(200, message)

            def _json(self, status, value):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("request-id", "req_stub")
                self.end_headers()
                self.wfile.write(data)

            def _stream(self, message):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("request-id", "req_stub")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

                def ev(kind, data):
                    self.wfile.write(("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode())

                start = dict(message, content=[], stop_reason=None)
                start["usage"] = dict(message["usage"], output_tokens=1)
                ev("message_start", {"type": "message_start", "message": start})
                ev("ping", {"type": "ping"})
                for i, block in enumerate(message["content"]):
                    if block["type"] == "text":
                        ev("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "text", "text": ""}})
                        ev("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "text_delta", "text": block["text"]}})
                    else:
                        ev("content_block_start", {"type": "content_block_start", "index": i,
                                                   "content_block": {"type": "tool_use", "id": block["id"],
                                                                     "name": block["name"], "input": {}}})
                        ev("content_block_delta", {"type": "content_block_delta", "index": i,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps(block["input"])}})
                    ev("content_block_stop", {"type": "content_block_stop", "index": i})
                ev("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                                     "usage": {k: v for k, v in message["usage"].items() if k != "cache_creation"}})
                ev("message_stop", {"type": "message_stop"})
                self.wfile.flush()

        self._httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    # --- scripting ---

    def script(self, *replies):
        with self._lock:
            self._script.extend(replies)

    def clear(self):
        """Drops the scripted replies not given yet."""
        with self._lock:
            self._script.clear()

    def pending(self):
        """How many scripted replies have not been given yet."""
        with self._lock:
            return len(self._script)

    def conversation_requests(self):
        with self._lock:
            return [r for r in self.requests if r["conversation"]]

    def _next_reply(self, body):
        with self._lock:
            if self._script:
                when = self._script[0].get("when")
                if when is None or when(body):
                    return self._script.pop(0)
        return text("Done.")

    def _message(self, r, body):
        model = r.get("model") or (body.get("model", MODEL) if isinstance(body, dict) else MODEL)
        out_tokens = max(1, len(json.dumps(r["content"])) // 4)
        usage = {"input_tokens": _estimate_tokens(body), "output_tokens": out_tokens,
                 "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        usage.update(r.get("usage") or {})
        return {"id": "msg_%024d" % next(_ids), "type": "message", "role": "assistant", "model": model,
                "content": r["content"], "stop_reason": r["stop_reason"], "stop_sequence": None,
                "usage": usage}

    def _record(self, handler, body, conversation):
        entry = {"method": handler.command, "path": handler.path, "headers": dict(handler.headers.items()),
                 "body": body, "conversation": conversation, "at": time.time()}
        with self._lock:
            self.requests.append(entry)
            if self._record_path:
                with open(self._record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- running Claude Code against it ---

HERE = os.path.dirname(os.path.abspath(__file__))
# The pinned Claude Code of tests/claude, or the one BT_CLAUDE_DIR names (a folder with its own
# node_modules: `make test-claude-newest` puts the newest release there).
CLAUDE_DIR = os.environ.get("BT_CLAUDE_DIR") or os.path.normpath(os.path.join(HERE, "..", "..", "claude"))


def claude_version():
    """The version of the Claude Code the tests run, or None when it is not installed."""
    try:
        with open(os.path.join(CLAUDE_DIR, "node_modules", "@anthropic-ai", "claude-code", "package.json"),
                  encoding="utf-8") as f:
            return json.load(f).get("version")
    except (OSError, ValueError):
        return None


def claude_program():
    """The Claude Code of CLAUDE_DIR, or None when `npm ci` has not run there."""
    path = os.path.join(CLAUDE_DIR, "node_modules", ".bin", "claude")
    return path if os.path.exists(path) else None


def prepare_claude_home(home, trusted_folders=(), api_key=DUMMY_KEY):
    """Writes HOME/.claude.json so that Claude Code starts without onboarding, trust or key
    questions. Keeps what is already there."""
    path = os.path.join(home, ".claude.json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    data["hasCompletedOnboarding"] = True
    data.setdefault("lastOnboardingVersion", claude_version() or "2.1.348")
    data["customApiKeyResponses"] = {"approved": [api_key[-20:]], "rejected": []}
    projects = data.setdefault("projects", {})
    for folder in trusted_folders:
        entry = projects.setdefault(os.path.realpath(folder), {})
        entry.update(hasTrustDialogAccepted=True, hasCompletedProjectOnboarding=True,
                     projectOnboardingSeenCount=1)
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)


def claude_env(server, home, base=None, api_key=DUMMY_KEY, **extra):
    """The environment for a Claude Code run against `server` with HOME at `home`: no network
    beyond loopback, no updater, no telemetry."""
    env = dict(os.environ if base is None else base)
    for key in list(env):
        # Whatever the calling shell's Claude Code set goes, but not the sandbox's own folder
        # for Claude Code's temporary files.
        if key.startswith(("ANTHROPIC_", "CLAUDE_CODE_", "CLAUDECODE")) and key != "CLAUDE_CODE_TMPDIR":
            del env[key]
    env.update(HOME=home, ANTHROPIC_BASE_URL=server.url, ANTHROPIC_API_KEY=api_key,
               DISABLE_AUTOUPDATER="1", DISABLE_TELEMETRY="1", DISABLE_ERROR_REPORTING="1",
               DISABLE_BUG_COMMAND="1", CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1",
               CLAUDE_CODE_DISABLE_TERMINAL_TITLE="1", DISABLE_COST_WARNINGS="1",
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost",
               XDG_CONFIG_HOME=os.path.join(home, ".config"))
    for key in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(key, None)
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def _main(argv):
    import argparse
    p = argparse.ArgumentParser(description="scripted Anthropic Messages API on 127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script")
    p.add_argument("--record")
    a = p.parse_args(argv)
    srv = ModelServer(a.port, a.record)
    if a.script:
        with open(a.script, encoding="utf-8") as f:
            srv.script(*[reply(*r["content"], stop_reason=r.get("stop_reason")) for r in json.load(f)])
    print(json.dumps({"port": srv.port}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    _main(sys.argv[1:])
