// A console's kept output, to rebuild its terminal from: the log of what it wrote since its
// last serialized terminal (OutputLog), packed once the console is quiet, and the output of a
// hidden console that goes on writing, held in a terminal of a few screens with its older
// lines kept as text (HeldOutput). The writers that hand output to a terminal are in
// console-writer.js.
import { Packed, packPiece, unpacked } from './byte-pack.js';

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

// How many bytes or characters a piece holds (a resize holds none).
export function pieceLength(p) {
  return typeof p === 'string' || p instanceof Uint8Array || p instanceof Packed ? p.length : 0;
}
