// Handing a console's output to a terminal: sliced writes (writeSliced), the writer that
// parses a few milliseconds a frame and holds a flood's painting (FrameWriter), the replay
// of kept output into a fresh terminal, whole or paced (replayInto, replayPaced), the fold
// of the kept output into one serialized terminal (foldLog), and a rebuilt terminal catching
// up with what arrives meanwhile (catchUp). How fast a console's output may go is in
// console-pace.js.
import { pieceLength } from './console-log.js';
import { ParserState } from './term-ground.js';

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
