"""Drives build/bt-harness for black-box tests: one JSON request per line in, one JSON line
per answer or event out. Every harness runs in its own temporary HOME and data folder."""

import base64
import json
import math
import os
import queue
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import contract


# A loopback port free at this moment, from below the system's range for the local ends of
# outgoing connections: a port of that range can be taken by any connection opened meanwhile
# (a test run opens many), and the program then started on it finds it in use.
def free_port():
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randrange(max(1024, low // 2), low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


BUILD = os.environ.get("BT_BUILD") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
BUILD = os.path.abspath(BUILD)


def wait_until(check, timeout=30, what=None, poll=0.05):
    """`check()`'s first truthy value. When the time runs out: its last value, so that the
    caller's assertion can say what was left; or, when `what` names the wait, an AssertionError
    that names it."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            if what is not None:
                raise AssertionError("timed out waiting for " + what)
            return value
        time.sleep(poll)


def _faketime_library():
    import glob
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    return found[0] if found else None


def test_clock(moment, tz="UTC", lang="en_US.UTF-8"):
    """The environment that runs a program and everything it starts on one clock that reads
    `moment` ("YYYY-MM-DD HH:MM:SS", a wall time in `tz`) now and runs on from there, in that time
    zone and language: the core, its pages (the web process inherits it), Claude Code and git
    all read the same time, so what a view shows does not depend on when the test runs. Timers
    and timeouts keep the real monotonic clock. None where libfaketime is not installed."""
    library = _faketime_library()
    if library is None:
        return None
    import datetime
    import zoneinfo
    start = datetime.datetime.strptime(moment, "%Y-%m-%d %H:%M:%S").replace(tzinfo=zoneinfo.ZoneInfo(tz))
    # One offset from the real clock for every process, whenever it starts: a start time
    # ("@...") would begin again in each child, and Claude Code and git are children. Whole
    # seconds rounded up, so that the clock never reads a moment before `moment`.
    offset = math.ceil(start.timestamp() - time.time())
    return {
        "LD_PRELOAD": library,
        "FAKETIME": f"{offset:+d}",
        "FAKETIME_DONT_FAKE_MONOTONIC": "1",
        "TZ": tz,
        "LANG": lang,
        "LANGUAGE": lang.split(".")[0],
    }


def clock_time(clock):
    """What the clock of `test_clock` reads now, in seconds since the epoch (the real time
    without one)."""
    return time.time() + (int(clock["FAKETIME"]) if clock else 0)


def clock_date(clock, days_ago=0):
    """The calendar day ("YYYY-MM-DD") that the clock of `test_clock` reads now in its time zone,
    or `days_ago` days before it (the local day without a clock)."""
    import datetime
    import zoneinfo
    zone = zoneinfo.ZoneInfo(clock["TZ"]) if clock else None
    day = datetime.datetime.fromtimestamp(clock_time(clock), zone).date() - datetime.timedelta(days=days_ago)
    return day.isoformat()


def wait_for_text(path, done, timeout=30):
    """The file's text once `done(text)` holds (a text, or a predicate), or its last text when
    the time runs out. A file that another process is still writing may exist before it holds
    what the caller checks, so this waits for the content, never for the file."""
    check = done if callable(done) else (lambda t: t == done)
    deadline = time.monotonic() + timeout
    text = ""
    while True:
        try:
            with open(path, encoding="utf-8", newline="") as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        if check(text) or time.monotonic() >= deadline:
            return text
        time.sleep(0.05)


def live_processes(what="cmdline"):
    """Each live process (zombies left out) with the bytes of its /proc file `what`
    ("cmdline": its arguments, NUL-separated; "environ": its environment)."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/{what}", "rb") as f:
                text = f.read()
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            found[int(pid)] = text
    return found


def processes_with(marker):
    """The ids of the live processes whose argument list holds `marker`."""
    return [pid for pid, args in live_processes().items() if marker.encode() in args]


class Sandbox:
    """A temporary HOME, XDG_CONFIG_HOME and data folder, removed on close."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="bt-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        # Claude Code's own temporary folder (its shells' output, its sockets) inside the
        # sandbox: else every run leaves a folder per project in /tmp, shared by every test.
        self.claude_tmp = os.path.join(self.root, "claude-tmp")
        os.makedirs(self.home)
        os.makedirs(self.claude_tmp)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   BRAMBLETIDE_DATA_DIR=self.data, CLAUDE_CODE_TMPDIR=self.claude_tmp)
        env.pop("BRAMBLETIDE_ENDPOINT_FILE", None)
        env.pop("BRAMBLETIDE_TAB", None)
        env.pop("BRAMBLETIDE_JOB", None)
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def log_text(self):
        path = os.path.join(self.data, "logs", "brambletide.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_logged(self, text, timeout=30):
        """The program's log once it holds `text`: a line another thread writes (a socket's end,
        a timer, a child's exit) may come a moment after the answer that caused it."""
        deadline = time.monotonic() + timeout
        log = self.log_text()
        while text not in log and time.monotonic() < deadline:
            time.sleep(0.05)
            log = self.log_text()
        if text not in log:
            raise AssertionError(f"{text!r} not in the program's log; its end:\n{log[-3000:]}")
        return log

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def installed_copy(sandbox):
    """The harness copied out of the build folder, as an installed program is: a run from the
    build folder leaves start at login alone."""
    folder = os.path.join(sandbox.root, "installed")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "bt-harness")
    if not os.path.exists(path):
        shutil.copy2(os.path.join(BUILD, "bt-harness"), path)
    return path


class Harness:
    def __init__(self, sandbox=None, args=(), env=None, program=None):
        self.sandbox = sandbox or Sandbox()
        self._own_sandbox = sandbox is None
        self.proc = subprocess.Popen(
            [program or os.path.join(BUILD, "bt-harness"), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env or self.sandbox.env(), text=True, bufsize=1)
        self._answers = {}
        self._answer_cv = threading.Condition()
        self.events = queue.Queue()
        self.all_events = []
        self._next_id = 1
        # Every answer and event of the real core is held to the written contract; what does
        # not fit fails the test at close. BT_CONTRACT_CHECK=0 turns it off; BT_CONTRACT_RECORD
        # names a file that gets each answer and event as one JSON line.
        self._sent = {}
        self.contract_faults = []
        self._check = os.environ.get("BT_CONTRACT_CHECK", "1") != "0"
        self._record = os.environ.get("BT_CONTRACT_RECORD")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.ready = self._wait_ready()

    def _wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        with self._answer_cv:
            while "ready" not in self._answers:
                left = deadline - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    raise RuntimeError("bt-harness did not get ready: " + self.proc.stderr.read()
                                       if self.proc.poll() is not None else "bt-harness did not get ready")
                self._answer_cv.wait(left)
        return True

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line:
                continue
            msg = json.loads(line)
            if "event" in msg:
                self._held(msg["event"], None, msg.get("payload"), event=True)
                self.all_events.append(msg)
                self.events.put(msg)
                continue
            with self._answer_cv:
                key = "ready" if msg.get("ready") else msg.get("id")
                sent = self._sent.pop(key, None)
                if sent and "ok" in msg:
                    self._held(sent[0], sent[1], msg["ok"])
                elif sent and "bytes" in msg:
                    self._held(sent[0], sent[1], base64.b64decode(msg["bytes"]))
                self._answers[key] = msg
                self._answer_cv.notify_all()
        with self._answer_cv:
            self._answer_cv.notify_all()

    def _held(self, name, args, value, event=False):
        if self._record:
            with open(self._record, "a", encoding="utf-8") as f:
                kept = {"bytes": base64.b64encode(value).decode()} if isinstance(value, bytes) else value
                f.write(json.dumps({"event" if event else "cmd": name, "args": args, "value": kept}) + "\n")
        if self._check:
            found = contract.event_faults(name, value) if event else contract.answer_faults(name, args, value)
            self.contract_faults.extend(found)

    def send(self, cmd, args=None, window="main"):
        """Sends a request and returns its id without waiting."""
        rid = self._next_id
        self._next_id += 1
        req = {"id": rid, "window": window, "cmd": cmd, "args": args if args is not None else {}}
        self._sent[rid] = (cmd, req["args"])
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        return rid

    def harness(self, verb, **fields):
        rid = self._next_id
        self._next_id += 1
        self.proc.stdin.write(json.dumps({"id": rid, "harness": verb, **fields}) + "\n")
        self.proc.stdin.flush()
        return self.wait(rid)

    def wait(self, rid, timeout=30):
        deadline = time.time() + timeout
        with self._answer_cv:
            while rid not in self._answers:
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError(f"no answer to request {rid}")
                self._answer_cv.wait(left)
            return self._answers.pop(rid)

    def call(self, cmd, args=None, window="main", timeout=30):
        """Sends a request and waits for its answer line ({"ok":..}, {"err":..} or {"bytes":..})."""
        return self.wait(self.send(cmd, args, window), timeout)

    def ok(self, cmd, args=None, window="main", timeout=30):
        answer = self.call(cmd, args, window, timeout)
        if "err" in answer:
            raise AssertionError(f"{cmd} failed: {answer['err']}")
        if "bytes" in answer:
            return base64.b64decode(answer["bytes"])
        return answer["ok"]

    def next_event(self, name, timeout=30, where=None):
        """The next event of that name (others are skipped but kept in all_events)."""
        deadline = time.time() + timeout
        while True:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError(f"no {name} event")
            try:
                msg = self.events.get(timeout=left)
            except queue.Empty:
                raise TimeoutError(f"no {name} event")
            if msg["event"] == name and (where is None or where(msg)):
                return msg

    def close(self, timeout=30):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        if self._own_sandbox:
            self.sandbox.close()
        if self.contract_faults:
            faults, self.contract_faults = self.contract_faults, []
            raise AssertionError("the core's answers and events differ from src/app/contract.json:\n  "
                                 + "\n  ".join(dict.fromkeys(faults)))
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
