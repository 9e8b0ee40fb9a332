// The one long poll that carries every console's output: the binary frame console_next
// answers (readFrame), the poller that hands each console its chunks and tells the core which
// consoles the page does not draw (ConsolePoller), and the size a console last told the core
// (SizeTeller). No terminal here: the poller hands bytes to whoever takes them.
import { POLL_FRAME_BYTES, POLL_HAND_WAIT_MS, POLL_SMALL_BYTES } from './console-pace.js';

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

// One long poll carries the output of every console. Frames are asked for
// at most frameBytes of output: the window hands a frame to the page in
// small messages, and a quick command's answer waits behind what is still
// in line, so smaller frames keep the window quick while a console floods.
// deliver(id, bytes) answers a promise that settles once the console has
// taken the bytes (at once when no console has that id). A frame's next
// position may lie beyond its chunks: where the core let a flooding
// console's output go, one chunk of that console says so in its place.
// held() names the consoles the page does not draw now: each call asks the
// core to read those no faster than the page needs them, so a hidden
// flood costs the page little.
export class ConsolePoller {
  constructor({ invoke, deliver, held = () => [], log = () => {}, sleep = sleepMs, handWait = POLL_HAND_WAIT_MS, retryMs = 1000, waitMs = 25000, lateMs = 3000, frameBytes = POLL_FRAME_BYTES, smallBytes = POLL_SMALL_BYTES }) {
    this.invoke = invoke;
    this.deliver = deliver;
    this.held = held;
    this.log = log;
    this.sleep = sleep;
    this.handWait = handWait;
    this.retryMs = retryMs;
    this.waitMs = waitMs;
    this.lateMs = lateMs;
    this.frameBytes = frameBytes;
    this.smallBytes = smallBytes;
    this.small = true;  // the last answer was small: the next is asked for as a message
    this.ahead = null;
    this.seq = 0;
    this.waiters = [];
    this.stopped = false;
    this.started = false;
    this.firstOutput = false;
  }

  async ask(after, waitMs) {
    try {
      const args = { after, waitMs, maxBytes: this.frameBytes };
      const hold = this.held();
      if (hold.length) args.hold = hold;
      const buf = await this.invoke('console_next', args, { small: this.small });
      this.small = !(buf && buf.byteLength >= this.smallBytes);
      return readFrame(buf);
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

  // Tells the core at once which consoles the page does not draw, without
  // waiting for the poll under way: a console just shown hands on what it
  // kept while hidden right away. The answer's output comes again through
  // the poll itself, so it is not handed over here.
  tell() {
    if (!this.started || this.stopped) return;
    Promise.resolve()
      .then(() => this.invoke('console_next', { after: this.seq, waitMs: 0, maxBytes: 1, hold: this.held() }, { small: true }))
      .catch(() => {});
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
