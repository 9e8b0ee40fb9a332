// The console plumbing that needs no terminal widget: the output frame,
// the long poll over every console, size reports, and reading the
// screen's bottom lines for what Claude shows there.

// Reads the binary answer of console_next. Answers { next, chunks } or
// null when the frame is short or a chunk is cut off anywhere.
export function readFrame(buf) {
  let bytes;
  if (buf instanceof Uint8Array) bytes = buf;
  else if (buf instanceof ArrayBuffer) bytes = new Uint8Array(buf);
  else if (ArrayBuffer.isView(buf)) bytes = new Uint8Array(buf.buffer, buf.byteOffset, buf.byteLength);
  else return null;
  if (bytes.length < 8) return null;
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const next = Number(dv.getBigUint64(0, true));
  const chunks = [];
  const dec = new TextDecoder();
  let at = 8;
  while (at < bytes.length) {
    if (at + 2 > bytes.length) return null;
    const n = dv.getUint16(at, true);
    at += 2;
    if (at + n > bytes.length) return null;
    const id = dec.decode(bytes.subarray(at, at + n));
    at += n;
    if (at + 4 > bytes.length) return null;
    const m = dv.getUint32(at, true);
    at += 4;
    if (at + m > bytes.length) return null;
    chunks.push({ id, data: bytes.subarray(at, at + m) });
    at += m;
  }
  return { next, chunks };
}

const sleepMs = (ms) => new Promise((res) => setTimeout(res, ms));

// How many chunks the core dropped between the position asked for and the
// frame's first chunk: it keeps a bounded queue and lets its oldest output
// go when the page falls too far behind.
export function skippedBefore(after, frame) {
  const first = frame.next - frame.chunks.length;
  return frame.chunks.length && first > after ? first - after : 0;
}

// The line a console shows where output was lost.
export const SKIPPED_LINE = '[… output skipped: the window fell more than 32 MB behind …]';

// One long poll carries the output of every console. Frames are asked for
// at most frameBytes of output: the window hands a frame to the page in
// small messages, and a quick command's answer waits behind what is still
// in line, so smaller frames keep the window quick while a console floods.
// deliver(id, bytes) answers a promise that settles once the console has
// taken the bytes (at once when no console has that id). skipped(id) is
// told, before its bytes, for every console with output in a frame that
// follows a gap.
export class ConsolePoller {
  constructor({ invoke, deliver, skipped = () => {}, log = () => {}, sleep = sleepMs, handWait = 250, retryMs = 1000, waitMs = 25000, lateMs = 3000, frameBytes = 262144 }) {
    this.invoke = invoke;
    this.deliver = deliver;
    this.skipped = skipped;
    this.log = log;
    this.sleep = sleep;
    this.handWait = handWait;
    this.retryMs = retryMs;
    this.waitMs = waitMs;
    this.lateMs = lateMs;
    this.frameBytes = frameBytes;
    this.ahead = null;
    this.seq = 0;
    this.waiters = [];
    this.stopped = false;
    this.started = false;
    this.firstOutput = false;
  }

  async ask(after, waitMs) {
    try {
      return readFrame(await this.invoke('console_next', { after, waitMs, maxBytes: this.frameBytes }));
    } catch {
      return null;
    }
  }

  // Takes the queue's end as the starting point so output made before
  // the page existed is not replayed. An unreadable first answer is asked
  // again: starting from 0 would replay every console's old output.
  async begin() {
    for (;;) {
      if (this.stopped) return false;
      const f = await this.ask(null, 0);
      if (f) { this.seq = f.next; this.started = true; this.runWaiters(); return true; }
      await this.sleep(this.retryMs);
    }
  }

  async run() {
    if (!(await this.begin())) return;
    while (!this.stopped) await this.step();
  }

  async step() {
    const ahead = this.ahead;
    this.ahead = null;
    const f = await (ahead && ahead.after === this.seq ? ahead.frame : this.ask(this.seq, this.waitMs));
    if (this.stopped) return;
    if (!f) { await this.sleep(this.retryMs); return; }
    // While output flows, the next frame is on its way while this one is handed over.
    if (f.chunks.length) this.ahead = { after: f.next, frame: this.ask(f.next, this.waitMs) };
    const gap = skippedBefore(this.seq, f);
    if (gap) {
      this.log('warn', `console output skipped: ${gap} chunk(s) were dropped before position ${this.seq + gap}`);
      for (const id of new Set(f.chunks.map((c) => c.id))) {
        try { this.skipped(id, gap); } catch { /* that console is gone */ }
      }
    }
    const hands = f.chunks.map((c) => {
      if (!this.firstOutput) { this.firstOutput = true; this.log('info', 'console output is arriving'); }
      try {
        return Promise.resolve(this.deliver(c.id, c.data)).catch(() => {});
      } catch {
        return Promise.resolve();
      }
    });
    if (hands.length) {
      let timer;
      await Promise.race([
        Promise.all(hands),
        new Promise((res) => { timer = setTimeout(res, this.handWait); }),
      ]);
      clearTimeout(timer);
    }
    this.seq = f.next;
    this.runWaiters();
  }

  runWaiters() {
    const due = this.waiters.filter((w) => w.seq <= this.seq);
    this.waiters = this.waiters.filter((w) => w.seq > this.seq);
    for (const w of due) w.fire();
  }

  // Runs fn once the poll has passed position seq, or after lateMs at the
  // latest; exactly once either way.
  waitFor(seq, fn) {
    let done = false;
    const fire = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      this.waiters = this.waiters.filter((w) => w.fire !== fire);
      try { fn(); } catch (e) { this.log('error', 'console end: ' + (e && e.message)); }
    };
    let timer = null;
    if (seq === null || seq === undefined || (this.started && seq <= this.seq)) { fire(); return; }
    this.waiters.push({ seq, fire });
    timer = setTimeout(fire, this.lateMs);
  }

  stop() { this.stopped = true; }
}

// Remembers the last size told to the core so equal reports send nothing.
export class SizeTeller {
  constructor(send) { this.send = send; this.told = null; }
  tell(cols, rows) {
    const t = cols + 'x' + rows;
    if (t === this.told) return false;
    this.told = t;
    Promise.resolve()
      .then(() => this.send(cols, rows))
      .catch(() => { if (this.told === t) this.told = null; });
    return true;
  }
  know(cols, rows) { this.told = cols + 'x' + rows; }
  forget() { this.told = null; }
}

// ---- screen reading ---------------------------------------------------

// The bottom lines: the last non-blank line of the screen and up to 15
// lines above it. lines: the visible screen's lines, top to bottom.
export function bottomLines(lines) {
  let last = lines.length - 1;
  while (last >= 0 && !String(lines[last]).trim()) last--;
  if (last < 0) return [];
  return lines.slice(Math.max(0, last - 15), last + 1);
}

// The key strings that answer Claude's folder-trust question, or null.
export function trustAnswer(lines) {
  if (!lines.some((l) => /trust this folder/i.test(l))) return null;
  const yes = lines.findIndex((l) => /Yes,? I trust this folder/i.test(l));
  const no = lines.findIndex((l) => /No,? exit/i.test(l));
  const cur = lines.findIndex((l) => /^\s*❯/.test(l));
  if (yes < 0 || no < 0 || cur < 0) return null;
  const keys = (to) => {
    const d = to - cur;
    return (d >= 0 ? '\x1b[B'.repeat(d) : '\x1b[A'.repeat(-d)) + '\r';
  };
  return { yes: keys(yes), no: keys(no) };
}

const WORKING = /^\s*[✻✽✶✳✢·*●]\s+([A-Z][a-zA-Z' -]{1,30})(?:…|\.\.\.)/;
export function workingWord(lines) {
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = WORKING.exec(lines[i]);
    if (m && /esc to interrupt|\(\d+s\)|tokens/i.test(lines[i])) return m[1];
  }
  return null;
}

const MODE_WORDS = {
  'accept edits': 'acceptEdits', 'plan mode': 'plan', 'auto mode': 'auto',
  'bypass permissions': 'bypassPermissions', "don't ask": 'dontAsk', 'dont ask': 'dontAsk',
};
export function permissionMode(lines) {
  const tail = lines.slice(-8);
  for (let i = tail.length - 1; i >= 0; i--) {
    const m = /(?:⏵⏵|⏸)\s*([a-z' ]+?) on\b/i.exec(tail[i]);
    if (m) return MODE_WORDS[m[1].toLowerCase()] || null;
  }
  if (tail.some((l) => l.includes('? for shortcuts'))) return 'default';
  return null;
}

// Claude's own message after it copied its selection.
export function claudeCopied(lines) {
  return lines.some((l) => /\bcopied\s+([\d,.\s]*\d)\s+(?:chars?|characters?)\s+to\s+(?:the\s+)?clipboard\b/i.test(l) ||
    /\bcopied\s+to\s+(?:the\s+)?clipboard\b/i.test(l));
}

// ---- file paths in console lines ---------------------------------------

const PATH_RE = /(?<![\w/\\.:@-])((?:[A-Za-z]:[\\/]|\/[a-z]\/|\.{1,2}[\\/])?(?:[\w.@+-]+[\\/])*[\w.@+-]+\.[A-Za-z][A-Za-z0-9]{0,7})(?::(\d{1,7})(?::(\d{1,5}))?)?/g;

export function pathCandidates(text) {
  const out = [];
  for (const m of String(text).matchAll(PATH_RE)) {
    const path = m[1];
    const slash = /[\\/]/.test(path);
    const hasLine = m[2] !== undefined;
    const ext = /\.(?:[a-z]{1,4}|[A-Z]{2,4})$/.test(path);
    if (!(slash || hasLine || ext)) continue;
    if (!(slash || !path.includes('@'))) continue;
    out.push({
      start: m.index, end: m.index + m[0].length, path,
      line: hasLine ? Number(m[2]) : null, col: m[3] !== undefined ? Number(m[3]) : null,
    });
  }
  return out;
}

// Resolution cache for path candidates: 20 s freshness, 2000 entries.
export class PathCache {
  constructor(resolve, now = () => Date.now()) { this.resolve = resolve; this.now = now; this.map = new Map(); }
  async lookup(cwd, candidates) {
    const t = this.now();
    const ask = [...new Set(candidates.filter((c) => {
      const e = this.map.get(cwd + '\n' + c);
      return !e || t - e.at > 20000;
    }))];
    if (ask.length) {
      let answer;
      try { answer = await this.resolve(cwd, ask); } catch { answer = null; }
      if (this.map.size > 2000) this.map.clear();
      ask.forEach((c, i) => this.map.set(cwd + '\n' + c, { at: t, file: (Array.isArray(answer) && answer[i]) || null }));
    }
    return candidates.map((c) => (this.map.get(cwd + '\n' + c) || {}).file || null);
  }
}
