// The console plumbing: the output frame, the long poll over every console, size reports,
// file paths in console lines, glyph widths, the kept output and the writers that hand it to a
// terminal. What Claude Code's own screen says is read in claude-screen.js.
import { Packed, packPiece, unpacked } from './byte-pack.js';
import { ParserState } from './term-ground.js';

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
  constructor({ invoke, deliver, held = () => [], log = () => {}, sleep = sleepMs, handWait = 250, retryMs = 1000, waitMs = 25000, lateMs = 3000, frameBytes = 262144 }) {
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
      return readFrame(await this.invoke('console_next', args));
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
      .then(() => this.invoke('console_next', { after: this.seq, waitMs: 0, maxBytes: 1, hold: this.held() }))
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
// Glyph widths measured once for the whole page. A terminal's renderer measures
// every character it draws, in a span with the font set on it, by reading
// offsetWidth, and every read lays the page out: a console shown on a switch
// gets a new terminal, which measured some thirty characters while it drew its
// first screen, a millisecond or more each on a loaded machine. The width
// depends only on the span's and its container's style, its text and the screen's scale, so one
// reading serves every terminal. read(el) is the real measurement; scale()
// answers what else the width depends on (the pixel ratio).
export const GLYPH_WIDTHS_KEPT = 4096;
export class GlyphWidths {
  constructor(read, scale = () => '') {
    this.read = read;
    this.scale = scale;
    this.known = new Map();
  }

  // el's offsetWidth answers from the shared readings from now on.
  share(el) {
    const widths = this;
    Object.defineProperty(el, 'offsetWidth', { configurable: true, get() { return widths.width(this); } });
  }

  // The widget sets the font family and size on the measuring span's container and only the
  // weight and style on the span, so the container's style is part of what the width depends on.
  width(el) {
    const box = el.parentElement;
    const key = `${this.scale()}|${box ? box.style.cssText : ''}|${el.style.cssText}|${el.className}|${el.textContent}`;
    let w = this.known.get(key);
    if (w === undefined) {
      w = this.read(el);
      // Nothing is kept of a span not laid out (no width), which a later reading may have.
      if (w > 0) {
        if (this.known.size >= GLYPH_WIDTHS_KEPT) this.known.clear();
        this.known.set(key, w);
      }
    }
    return w;
  }

  // A font that arrived since changes what the same style measures.
  forget() { this.known.clear(); }
}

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

// ---- a console's kept output --------------------------------------------

// A run of small byte chunks is joined into one piece of at most this much, in room that
// starts at JOIN_ROOM.
const JOIN_LIMIT = 65536;
const JOIN_ROOM = 4096;
// Pieces shorter than this are not worth packing.
const PACK_MIN = 512;

// A console's output kept compactly, to rebuild its terminal from: a
// serialized terminal (or nothing at first), then every piece written
// since, in order. A piece is a string, bytes, or { cols, rows } for a
// resize. Bytes are copied: the poller's chunks are views into a frame of
// up to several megabytes.
//
// For a console that goes on writing, the output can instead be held in a
// terminal that takes each piece as it arrives (hold), and is written out
// once, when the output pauses or the console is shown (release): folding
// pieces again and again would rebuild a whole terminal for every few
// megabytes. The holder keeps only its screen and recent lines as cells
// (see HeldOutput); its older lines are kept as text.
export class OutputLog {
  constructor({ cols, rows, base = '', cap = 1 << 20 }) {
    this.size = { cols, rows };
    this.base = base;
    this.pieces = [];
    this.bytes = 0;
    this.cap = cap;
    this.sealed = 0; // pieces before this one are being folded and must not grow
    this.holder = null;    // the terminal holding the output, while held
    this.run = null;       // { room, view }: the last piece, while it is a run still growing
    this.releasing = null; // { promise, finish, holder } while the holder is written out
    this.packed = 0;       // pieces before this one have been looked at by pack()
  }

  // Answers the release a resize starts while the output is held (see below).
  add(piece) {
    let released;
    if (this.holder) {
      // Lines already written out as text were laid out for the old width, and the
      // terminal would reflow them with the rest: a resize writes the holder out first.
      if (typeof piece === 'string' || piece instanceof Uint8Array || !this.holder.spilled()) {
        this.holder.add(piece);
        return undefined;
      }
      released = this.release();
    }
    const n = this.pieces.length;
    const last = this.pieces[n - 1];
    if (piece instanceof Uint8Array && last instanceof Uint8Array && n > this.sealed &&
        last.length + piece.length <= JOIN_LIMIT) {
      this.pieces[n - 1] = this.join(last, piece);
    } else {
      this.closeRun();
      if (piece instanceof Uint8Array) piece = piece.slice();
      else if (typeof piece !== 'string') piece = { cols: piece.cols, rows: piece.rows };
      this.pieces.push(piece);
    }
    this.bytes += pieceLength(piece);
    return released;
  }

  // Runs of small byte chunks are joined so each costs its bytes and no more. A run grows
  // in room of its own that doubles, so its bytes are copied a few times in all, not once
  // for every chunk that follows them (a console redrawing a spinner sends hundreds of
  // small chunks). Only bytes past the run's end are ever written: a piece handed out
  // before (to a replay) keeps what it held.
  join(last, piece) {
    let run = this.run;
    const need = last.length + piece.length;
    if (!run || run.view !== last || need > run.room.length) {
      const room = new Uint8Array(Math.min(JOIN_LIMIT, Math.max(JOIN_ROOM, 2 * need)));
      room.set(last);
      run = this.run = { room, view: null };
    }
    run.room.set(piece, last.length);
    run.view = run.room.subarray(0, need);
    return run.view;
  }

  // The run at the end is done with: it keeps no more room than its bytes need.
  closeRun() {
    const run = this.run;
    this.run = null;
    const n = this.pieces.length;
    if (run && this.pieces[n - 1] === run.view && run.room.length - run.view.length > JOIN_ROOM) {
      this.pieces[n - 1] = run.view.slice();
    }
  }

  // True once the pieces outgrow the cap (at least the base's own length,
  // so folding them in costs no more than twice what it saves).
  full() { return this.bytes > Math.max(this.cap, this.base.length); }

  // Everything to write into a fresh terminal, in order, starting with its size.
  replay() {
    const out = [{ ...this.size }];
    if (this.base) out.push(unpacked(this.base));
    for (const p of this.pieces) out.push(unpacked(p));
    return out;
  }

  // Packs what is kept (see byte-pack.js), about `budget` bytes of it at a time: a console
  // gone quiet keeps its output in a fraction of its bytes. Answers whether more is left to
  // pack. The order and number of the pieces stay as they were, so a fold under way keeps
  // its mark.
  pack(budget = Infinity) {
    this.closeRun();
    let done = 0;
    if (typeof this.base === 'string' && this.base.length >= PACK_MIN) {
      done += this.base.length;
      this.base = packPiece(this.base);
    }
    for (let i = this.packed; i < this.pieces.length; i++) {
      if (done >= budget) { this.packed = i; return true; }
      const p = this.pieces[i];
      if (pieceLength(p) < PACK_MIN) continue;
      done += pieceLength(p);
      this.pieces[i] = packPiece(p);
    }
    // The last piece, left as bytes, may still grow by the chunks that follow: it is looked
    // at again next time.
    const n = this.pieces.length;
    this.packed = n && this.pieces[n - 1] instanceof Uint8Array ? n - 1 : n;
    return false;
  }

  // Starts folding the pieces into the base: answers what to replay and a
  // mark; settle() with the new base drops what was folded and keeps what
  // arrived meanwhile.
  take() {
    this.sealed = this.pieces.length;
    return { replay: this.replay(), mark: this.sealed };
  }

  settle(base, mark, size) {
    const folded = this.pieces.slice(0, mark);
    this.pieces = this.pieces.slice(mark);
    this.packed = Math.max(0, this.packed - mark);
    this.bytes -= folded.reduce((n, p) => n + pieceLength(p), 0);
    this.base = base;
    this.sealed = 0;
    if (size) this.size = { cols: size.cols, rows: size.rows };
  }

  // A fold that could not finish: the pieces may grow again.
  abandon() { this.sealed = 0; }

  // From now on the output is held in s ({ term, serialize(opts), rowsText(start,
  // end, opts), dispose() }, a terminal of this.size with the console's whole
  // scrollback, see HeldOutput): what the log keeps is written into it, and so
  // is every piece added until release(). Not while a fold or a release is
  // under way.
  hold(s) {
    const h = new HeldOutput(s, this.base.length + this.bytes);
    for (const p of this.replay().slice(1)) h.add(p);
    this.base = '';
    this.pieces = [];
    this.packed = 0;
    this.run = null;
    this.bytes = 0;
    this.sealed = 0;
    this.holder = h;
  }

  held() { return this.holder !== null; }

  // Ends hold(): pieces added from now on are kept again, after the text of
  // the holder, which becomes the base once the holder has parsed what was
  // written into it. Resolves then (at once when nothing is held), or
  // rejects when it could not be written out; until then, the log must not
  // be replayed.
  release() {
    if (this.releasing) return this.releasing.promise;
    const s = this.holder;
    if (!s) return Promise.resolve();
    this.holder = null;
    let finish, fail;
    const promise = new Promise((res, rej) => { finish = res; fail = rej; });
    this.releasing = { promise, finish, holder: s };
    s.whenParsed(() => {
      if (this.releasing?.promise !== promise) return;
      this.releasing = null;
      try {
        this.base = s.text();
        this.size = { cols: s.term.cols, rows: s.term.rows };
        finish();
      } catch (e) {
        fail(e);
      } finally {
        s.dispose();
      }
    });
    return promise;
  }

  // Resolves once no release is under way.
  settled() { return this.releasing ? this.releasing.promise.catch(() => {}) : Promise.resolve(); }

  // The console is gone: the holder goes too, and a release under way ends.
  dispose() {
    const s = this.holder;
    this.holder = null;
    if (s) s.dispose();
    const r = this.releasing;
    this.releasing = null;
    if (r) { r.holder.dispose(); r.finish(); }
  }
}

// How a held console's output is fed to its terminal: in slices this small,
// so that between two looks at the terminal (after each slice) at most this
// many lines can have scrolled in.
export const HOLD_SLICE = 1024;
// Lines above the screen written out as text at a time.
export const SPILL_LINES = 512;
// The held terminal's own scrollback: the lines not yet written out, with
// room for what one slice can add.
export const HOLD_LINES = SPILL_LINES + HOLD_SLICE + 64;

// Text kept as UTF-8 in one buffer, in pieces that go oldest first, their
// room used again by later pieces: a piece of a flood's text lives long
// enough for the script engine to keep it until a full collection, so
// strings would pile up for as long as the flood goes on.
class TextStore {
  // bytes: about how much it will keep, so that it need not grow meanwhile.
  constructor(bytes = 0) {
    this.buf = new Uint8Array(65536 + 2 * bytes);
    this.start = 0;
    this.end = 0;
    this.pieces = [];  // { bytes, rows }
    this.rows = 0;
  }

  push(text, rows) {
    const room = text.length * 3;  // the most UTF-8 a UTF-16 text can take
    if (this.buf.length - this.end < room) {
      const used = this.end - this.start;
      if (this.buf.length - used < room || used > this.buf.length / 2) {
        const bigger = new Uint8Array(Math.max(this.buf.length * 2, used * 2 + room));
        bigger.set(this.buf.subarray(this.start, this.end));
        this.buf = bigger;
      } else {
        this.buf.copyWithin(0, this.start, this.end);
      }
      this.start = 0;
      this.end = used;
    }
    const { written } = UTF8.encodeInto(text, this.buf.subarray(this.end));
    this.end += written;
    this.pieces.push({ bytes: written, rows });
    this.rows += rows;
  }

  shift() {
    const p = this.pieces.shift();
    this.start += p.bytes;
    this.rows -= p.rows;
  }

  text() { return new TextDecoder().decode(this.buf.subarray(this.start, this.end)); }
}

const UTF8 = new TextEncoder();

// The output of a hidden console that goes on writing, held in a terminal
// that keeps its screen and last lines as cells, and its older lines as
// text: a terminal costs about twelve bytes a cell for every line it keeps,
// the text about one byte a character. Whenever SPILL_LINES whole lines have
// scrolled off the screen, they are written out (rowsText) and stay in the
// terminal only until it reuses their rows, so the flood allocates no rows.
// The text is cut to the console's scrollback by whole pieces, and the
// terminal's own text follows it (text()): replayed into a fresh terminal,
// the two give the terminal the console would have had holding everything.
//
// A line longer than the held terminal can keep unwritten (it cannot be cut
// in the middle), or output before a resize that is still to be parsed,
// gives the terminal its whole scrollback meanwhile. A resize once lines are
// written out is not taken here (see OutputLog.add): they were laid out for
// the old width.
export class HeldOutput {
  // bytes: about how much output it starts with.
  constructor(s, bytes = 0) {
    this.s = s;
    this.term = s.term;
    this.lines = s.term.options.scrollback;  // the console's scrollback
    this.queue = [];       // { piece, at } still to be written, or { done } marks
    this.busy = false;     // a slice is in the terminal, its callback not yet run
    this.gone = false;
    this.older = new TextStore(bytes);  // the older lines' text, oldest first
    this.cut = false;      // older pieces were dropped from the front
    this.mark = null;      // a marker on the last row written out
    this.resizes = 0;      // resizes still to be parsed
    this.small = this.lines > HOLD_LINES;
    this.hooks = [];
    if (!this.small) return;
    this.term.options.scrollback = HOLD_LINES;
    // A program that clears the scrollback (or resets the terminal) clears the
    // lines written out too, exactly where it does so in its output.
    const erased = (params) => {
      if (params[0] === 3 && this.term.buffer.active.type === 'normal') this.forget();
      return false;
    };
    const p = this.term.parser;
    this.hooks.push(p.registerCsiHandler({ final: 'J' }, erased),
      p.registerCsiHandler({ prefix: '?', final: 'J' }, erased),
      p.registerEscHandler({ final: 'c' }, () => { this.forget(); return false; }));
  }

  // Lines have been written out (and a resize would reflow them with the rest).
  spilled() { return this.older.rows > 0 || this.cut || this.mark !== null; }

  add(piece) {
    if (this.gone) return;
    if (typeof piece !== 'string' && !(piece instanceof Uint8Array)) {
      piece = { cols: piece.cols, rows: piece.rows };
      this.resizes++;
      this.whole();
    }
    this.queue.push({ piece, at: 0 });
    if (!this.busy) this.pump();
  }

  // Runs fn once everything added before is parsed.
  whenParsed(fn) {
    this.queue.push({ done: fn });
    if (!this.busy) this.pump();
  }

  pump() {
    while (!this.gone && !this.busy && this.queue.length) {
      const e = this.queue[0];
      if (e.done) {
        this.queue.shift();
        this.busy = true;
        this.term.write('', () => { this.busy = false; e.done(); this.pump(); });
        return;
      }
      const p = e.piece;
      if (typeof p !== 'string' && !(p instanceof Uint8Array)) {
        this.queue.shift();
        this.term.resize(p.cols, p.rows);
        this.resizes--;
        continue;
      }
      const end = Math.min(p.length, e.at + HOLD_SLICE);
      const part = e.at === 0 && end === p.length ? p : typeof p === 'string' ? p.slice(e.at, end) : p.subarray(e.at, end);
      e.at = end;
      if (end >= p.length) this.queue.shift();
      this.busy = true;
      this.term.write(part, () => {
        if (this.gone) return;
        this.busy = false;
        this.spill();
        this.pump();
      });
    }
  }

  // The first row not yet written out.
  from() { return this.mark && !this.mark.isDisposed ? this.mark.line + 1 : 0; }

  spill() {
    if (!this.small || this.resizes) return;
    const t = this.term, b = t.buffer.normal;
    if (t.buffer.active.type !== 'normal') return;  // the alternate screen has no scrollback
    const from = this.from();
    let end = b.baseY;
    while (end > from && b.getLine(end).isWrapped) end--;
    if (end - from >= SPILL_LINES) {
      this.older.push(this.s.rowsText(from, end, { scrolled: this.spilled() }), end - from);
      if (this.mark) this.mark.dispose();
      this.mark = t.registerMarker(end - 1 - (b.baseY + b.cursorY));
      // Whole pieces go while the rest fills the scrollback with a screen to spare: the
      // first piece left was written where rows scroll in, and its first screen of rows,
      // replayed onto a fresh screen, is pushed out of the scrollback.
      while (this.older.pieces.length > 1 && this.older.rows - this.older.pieces[0].rows >= this.lines + 2 * t.rows) {
        this.older.shift();
        this.cut = true;
      }
    }
    const waiting = b.baseY - this.from();
    if (waiting > HOLD_LINES - HOLD_SLICE - t.rows) this.whole();
    else if (t.options.scrollback > HOLD_LINES && b.length - this.from() <= HOLD_LINES) t.options.scrollback = HOLD_LINES;
  }

  // The terminal keeps every line meanwhile, written out or not.
  whole() { if (this.small) this.term.options.scrollback = this.lines; }

  // The scrollback is gone: so are the lines written out.
  forget() {
    this.older = new TextStore();
    this.cut = false;
    if (this.mark) this.mark.dispose();
    this.mark = null;
  }

  // Everything held, as text for a fresh terminal of the terminal's size.
  text() {
    if (!this.spilled()) return this.s.serialize();
    return this.older.text() + this.s.serialize({ after: true, start: this.from() });
  }

  dispose() {
    if (this.gone) return;
    this.gone = true;
    this.queue = [];
    for (const h of this.hooks) h.dispose();
    if (this.mark) this.mark.dispose();
    this.s.dispose();
  }
}

function pieceLength(p) {
  return typeof p === 'string' || p instanceof Uint8Array || p instanceof Packed ? p.length : 0;
}

// The most handed to a terminal in one write. The terminal parses a write
// whole before it yields to the page, so a big one holds up everything
// else (painting, and the answers of the page's quick commands) for as long
// as its parse takes; slices of this size parse in a few milliseconds.
export const WRITE_SLICE = 16384;

// term.write in slices of at most WRITE_SLICE; done (if any) runs once the
// last slice is parsed. Output cut inside a character is fine: the terminal
// keeps the part it has until the rest arrives.
export function writeSliced(term, data, done) {
  const n = data.length;
  if (n <= WRITE_SLICE) { term.write(data, done); return; }
  for (let at = 0; at < n; at += WRITE_SLICE) {
    const part = typeof data === 'string' ? data.slice(at, at + WRITE_SLICE) : data.subarray(at, at + WRITE_SLICE);
    term.write(part, at + WRITE_SLICE >= n ? done : undefined);
  }
}

// A console's output on its way into its terminal, a few milliseconds of
// parsing at a time. The terminal parses what it is given in one go before
// the page has its thread back, so a console that floods would keep the
// thread from one frame to the next, and a key's echo, a quick answer or a
// click would wait behind it. Here a turn hands the terminal slices for up
// to budgetMs (counted from the first slice it has parsed), and what is
// left waits for the next frame. Output is written whole and in order;
// write(data, done) runs done once data is parsed, inside the terminal's own
// callback (write('', done) runs it once everything before is parsed).
// While more than floodBytes wait (and for floodHoldMs after), a turn may
// take floodMs instead, and the next turn starts with the next task
// (nextTask) rather than the next frame: a program that writes as fast as it
// can is held back to what the terminal parses, and a few milliseconds a
// frame would make it many times slower than in a plain terminal. The turns
// stay short all the same, so an answer, a key or a click waits behind one
// turn at most, never behind the whole flood. For the same reason a flood's
// screen is painted only every paintEveryMs: drawing every row of the
// terminal costs more than parsing what scrolled through it, and a screen
// that scrolls by that fast has nothing to read. The terminal's own
// synchronized-output mode holds the painting; it is turned on and off only
// right after a line break where the parser is in its ground state (see
// ParserState), so no sequence of the program's is open.
// With settleFrames, a flood's painting once let go is given that many frames
// with nothing more parsed, so a screen drawn over more than one frame (see
// halvedFloodRender) is the screen of one moment.
// Output arrives in deliveries, each fetched once the last is parsed, so the
// writer runs out of output between two of them many times a second: the
// painting is let go only once nothing more has come for idlePaintMs (or
// right away when no flood is on), so the last screen of a flood shows
// without holding every delivery's end up for a paint.
// DEC private mode 2026: the terminal holds its painting until it is reset.
const PAINT_HOLD = '\x1b[?2026h';
const PAINT_GO = '\x1b[?2026l';

export class FrameWriter {
  constructor(term, { nextFrame, nextTask = nextFrame, later = (fn, ms) => setTimeout(fn, ms), now = () => performance.now(), budgetMs = 6, slice = WRITE_SLICE, floodMs = budgetMs, floodBytes = Infinity, floodHoldMs = 0, paintEveryMs = 0, idlePaintMs = 0, settleFrames = 0 }) {
    this.term = term;
    this.settleFrames = settleFrames;
    this.nextFrame = nextFrame;
    this.nextTask = nextTask;
    this.later = later;
    this.idlePaintMs = idlePaintMs;
    this.idleCheck = false; // a look whether the output has stopped is due
    this.wroteAt = -Infinity; // when output was last written to this writer
    this.now = now;
    this.budgetMs = budgetMs;
    this.floodMs = floodMs;
    this.floodBytes = floodBytes;
    this.floodHoldMs = floodHoldMs;
    this.floodUntil = -Infinity; // a flood's budget holds until then
    this.paintEveryMs = paintEveryMs;
    this.flooding = false;
    this.paintHeld = null; // when the terminal was told to hold its painting
    this.painted = true;   // a frame was drawn since painting last went on
    this.parser = new ParserState(); // where the terminal's parser stands after what it was handed
    this.atBreak = true;  // what was handed ends in a line break, the parser in its ground state
    this.slice = slice;
    this.waitingBytes = 0; // written to this writer, not yet handed to the terminal
    this.queue = [];      // { data, at, done }: at is how much of data is in the terminal
    this.busy = false;    // a slice is in the terminal, its callback not yet run
    this.waiting = false; // the turn is over: the next starts with the next frame (or task)
    this.turn = null;     // when the turn's first slice was parsed
    this.gone = false;
  }

  write(data, done) {
    if (this.gone) { if (done) done(); return; }
    this.wroteAt = this.now();
    this.queue.push({ data, at: 0, done });
    this.waitingBytes += data.length;
    if (!this.busy && !this.waiting) this.next();
  }

  // Runs fn once everything written before is parsed, inside the
  // terminal's callback; when fn answers a promise, nothing more is written
  // until it settles, so fn may read the terminal over several frames and
  // find it as it stood.
  still(fn) {
    if (this.gone) { fn(); return; }
    this.queue.push({ data: '', at: 0, done: fn, still: true });
    if (!this.busy && !this.waiting) this.next();
  }

  // Nothing is waiting to be written or parsed.
  idle() { return !this.busy && this.queue.length === 0; }

  next() {
    const e = this.queue[0];
    if (!e) { this.turn = null; this.ranOut(); return; }
    if (this.settleFrames && this.flooding && this.atBreak && this.paintHeld !== null && this.paintSwitchDue()) {
      this.letPaintAndWait();
      return;
    }
    const n = e.data.length;
    let end = Math.min(n, e.at + this.slice);
    // A slice that is to switch the painting after it ends at its last line break outside
    // any sequence: a slice ends right after one only now and then, and until then a
    // flood's screen would be painted every frame, or not held again for a while. (Right
    // after one, holdPaint switches before this slice.) A carriage return counts: a
    // progress line redrawn in place has no line feed at all.
    if (end < n && !this.atBreak && this.paintSwitchDue()) {
      const cut = this.parser.lastBreak(e.data, e.at, end);
      if (cut > e.at) end = cut;
    }
    const part = e.at === 0 && end === n ? e.data
      : typeof e.data === 'string' ? e.data.slice(e.at, end) : e.data.subarray(e.at, end);
    this.waitingBytes -= end - e.at;
    e.at = end;
    this.busy = true;
    this.holdPaint();
    if (part.length) {
      this.parser.feed(part);
      const last = typeof part === 'string' ? part.charCodeAt(part.length - 1) : part[part.length - 1];
      this.atBreak = (last === 10 || last === 13) && this.parser.ground;
    }
    this.term.write(part, () => this.parsed(e));
  }

  // The painting is to be held or let go at the next line start.
  paintSwitchDue() {
    if (!this.paintEveryMs) return false;
    if (this.paintHeld === null) return this.flooding && this.painted;
    return !this.flooding || this.now() - this.paintHeld >= this.paintEveryMs;
  }

  // Starts or ends holding the terminal's painting, where that is safe.
  holdPaint() {
    if (!this.atBreak || !this.paintSwitchDue()) return;
    if (this.paintHeld === null) {
      this.paintHeld = this.now();
      this.term.write(PAINT_HOLD);
    } else {
      this.letPaint();
    }
  }

  // Nothing is left to write: painting goes on, at once when no flood is on,
  // else once no more output has come for idlePaintMs.
  ranOut() {
    if (this.paintHeld === null) return;
    if (!this.flooding || !this.idlePaintMs) { this.letPaint(); return; }
    if (this.idleCheck) return;
    this.idleCheck = true;
    const look = () => {
      if (this.gone || !this.idle()) { this.idleCheck = false; return; } // writing: it runs out again
      const quiet = this.now() - this.wroteAt;
      if (quiet < this.idlePaintMs) { this.later(look, this.idlePaintMs - quiet); return; }
      this.idleCheck = false;
      this.flooding = false;
      this.letPaint();
    };
    this.later(look, this.idlePaintMs);
  }

  // A flood's screen is drawn: painting goes on, and nothing more is parsed
  // for settleFrames frames, so the screen drawn (over more than one frame,
  // see halvedFloodRender) is the screen of one moment.
  letPaintAndWait() {
    this.paintHeld = null;
    this.painted = false;
    this.turn = null;
    this.waiting = true;
    this.term.write(PAINT_GO, async () => {
      for (let i = 0; i < this.settleFrames && !this.gone; i++) await this.nextFrame();
      this.painted = true;
      this.waiting = false;
      if (!this.gone && !this.busy) this.next();
    });
  }

  // Painting goes on, and is not held again before a frame has been drawn.
  letPaint() {
    if (this.paintHeld === null) return;
    this.paintHeld = null;
    this.painted = false;
    this.term.write(PAINT_GO, () => this.nextFrame().then(() => { this.painted = true; }));
  }

  parsed(e) {
    if (this.gone) return;
    this.busy = false;
    if (e.at >= e.data.length) {
      this.queue.shift();
      const r = e.done ? e.done() : undefined;
      if (this.gone) return;
      if (e.still && r && typeof r.then === 'function') {
        this.turn = null;
        this.waiting = true;
        const on = () => {
          this.waiting = false;
          if (!this.gone && !this.busy) this.next();
        };
        r.then(on, on);
        return;
      }
    }
    const t = this.now();
    if (this.turn === null) this.turn = t;
    if (this.waitingBytes > this.floodBytes) this.floodUntil = t + this.floodHoldMs;
    this.flooding = this.waitingBytes > this.floodBytes || t < this.floodUntil;
    const budget = this.flooding ? this.floodMs : this.budgetMs;
    if (t - this.turn < budget) { this.next(); return; }
    this.turn = null;
    if (!this.queue.length) { this.ranOut(); return; }
    this.waiting = true;
    (this.flooding ? this.nextTask : this.nextFrame)().then(() => {
      this.waiting = false;
      if (!this.gone && !this.busy) this.next();
    });
  }

  // What is still to be written goes to another writer, in order, with its
  // callbacks, and this one writes nothing more.
  moveTo(writer) {
    const q = this.queue;
    this.queue = [];
    this.waitingBytes = 0;
    this.gone = true;
    for (const e of q) {
      if (e.still) writer.still(e.done);
      else writer.write(e.at ? e.data.slice(e.at) : e.data, e.done);
    }
  }

  // The terminal is gone: nothing more is written, and every done runs.
  dispose() {
    if (this.gone) return;
    this.gone = true;
    const q = this.queue;
    this.queue = [];
    this.waitingBytes = 0;
    for (const e of q) if (e.done) e.done();
  }
}

// Writes replay pieces into a terminal in order; a size piece resizes it
// once everything before it is parsed. Resolves when all are parsed.
export function replayInto(term, pieces) {
  return new Promise((resolve) => {
    writePieces(term, pieces);
    term.write('', resolve);
  });
}

function writePieces(term, pieces) {
  for (const p of pieces) {
    if (typeof p === 'string' || p instanceof Uint8Array) writeSliced(term, p);
    else term.write('', () => term.resize(p.cols, p.rows));
  }
}

// Folds the log into one serialized terminal, built in a
// scratch terminal that lives only meanwhile. scratch(size) answers
// { term, serialize(), dispose() }. Answers { base, mark, size } for
// OutputLog.settle(). The scratch terminal is filled as replayPaced fills
// one (perFrame bytes, then next()); nothing else writes to it, so its text
// once the replay is parsed is the fold's.
export async function foldLog(log, scratch, { next = async () => {}, perFrame = Infinity } = {}) {
  const { replay, mark } = log.take();
  const s = scratch(replay[0]);
  try {
    await replayPaced(s.term, replay.slice(1), next, perFrame);
    const base = s.serialize();
    return { base, mark, size: { cols: s.term.cols, rows: s.term.rows } };
  } finally {
    s.dispose();
  }
}

// replayInto in slices of at most perFrame bytes, one slice per frame (or
// whatever next waits for), so a long replay never holds back the page: a
// piece longer than a slice (a whole serialized scrollback is one) is cut.
export async function replayPaced(term, pieces, next, perFrame = 256 * 1024) {
  let slice = [], bytes = 0;
  for (const p of pieces) {
    const n = pieceLength(p);
    if (!n) { slice.push(p); continue; }
    for (let at = 0; at < n;) {
      const end = Math.min(n, at + perFrame - bytes);
      slice.push(at === 0 && end === n ? p : typeof p === 'string' ? p.slice(at, end) : p.subarray(at, end));
      bytes += end - at;
      at = end;
      if (bytes >= perFrame) {
        await replayInto(term, slice);
        await next();
        slice = [];
        bytes = 0;
      }
    }
  }
  await replayInto(term, slice);
}

// A terminal filled from a replay, paced as replayPaced does, that takes
// output arriving meanwhile through add(): that output waits until the
// whole replay is written, as written at once it would land among the
// older lines, and is written straight in afterwards. What waited is
// written paced too: a console that floods while it is rebuilt has
// megabytes waiting, and the terminal parses what it is given in turns of
// its own that hold the page's thread a dozen milliseconds each. Each round
// writes what waited, and what arrives meanwhile waits for the next; the
// rebuilt terminal parses faster than the live one it catches up with, so
// what waits shrinks from round to round, and once it is under perFrame
// (or after CATCH_UP_ROUNDS) the rest is written at once. done resolves
// once the replay and what waited are parsed.
const CATCH_UP_ROUNDS = 16;
const waitingBytes = (pieces) => pieces.reduce((n, p) => n + pieceLength(p), 0);

export function catchUp(term, pieces, nextFrame, perFrame) {
  let waiting = [];
  const done = replayPaced(term, pieces, nextFrame, perFrame).then(async () => {
    for (let round = 0; round < CATCH_UP_ROUNDS && waitingBytes(waiting) > perFrame; round++) {
      const w = waiting;
      waiting = [];
      await nextFrame();
      await replayPaced(term, w, nextFrame, perFrame);
    }
    await nextFrame();
    const w = waiting;
    waiting = null;
    return replayInto(term, w);
  });
  return {
    add(piece) {
      if (waiting) waiting.push(piece);
      else replayInto(term, [piece]);
    },
    done,
  };
}
