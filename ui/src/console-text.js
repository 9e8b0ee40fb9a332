// A terminal written out as text that, written into a fresh terminal of
// the same size, gives back its buffers (scrollback, screen, alternate
// screen), cursor, current colours and modes. This is what a console keeps
// of its older output.
//
// The text is built as UTF-8 in one buffer and read out as a string once.
// A string a row (or a part a cell) would make the script engine allocate
// many times the text's own size: a hidden console that floods writes its
// older lines out a few times a second, and the page's memory would swell
// with the garbage until the engine next collects it.

import { currentAttributes } from './term-inner.js';

const ESC = '\x1b[';

// The whole terminal: the normal buffer, then the alternate screen when it
// is the one shown, then the modes that differ from a fresh terminal's.
// With recent, the normal buffer's screen and only that many lines above it.
// after: the text of the rows from start on, to follow rowsText's text of
// the rows before them.
export function terminalText(term, recent = Infinity, { after = false, start = 0 } = {}) {
  const steps = textSteps(term, recent, { after, start });
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

// The same text, built a few milliseconds at a time: between turns it
// awaits pause(), so a whole scrollback (a tenth of a second and more) never
// holds the page's thread at once. The terminal must not change meanwhile:
// stale() is asked after each pause, and when it says the terminal changed
// (or is gone), the text is dropped and the answer is null.
export async function terminalTextPaced(term, { pause, stale = () => false, budgetMs = 6, now = () => performance.now() }) {
  const steps = textSteps(term);
  let turn = now();
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    if (now() - turn < budgetMs) continue;
    await pause();
    if (stale()) return null;
    turn = now();
  }
}

// The text of rows start to end (not included) of the normal buffer, to be
// replayed before the text of the rows from end on (terminalText's after):
// end must start a line (a row that is not a wrapped continuation), and the
// text ends at the start of that line, in the default style. scrolled: the
// text itself follows such rows, where a new row scrolls into place.
export function rowsText(term, start, end, { scrolled = false } = {}) {
  const out = new TextOut((end - start) * (term.cols + 2));
  const steps = bufferText(term, term.buffer.normal, out, start, { end, scrolled });
  while (!steps.next().done) { /* a row at a time */ }
  return out.text();
}

const UTF8 = new TextEncoder();

// Text as UTF-8 bytes in a buffer that doubles as it fills.
class TextOut {
  constructor(size) {
    this.buf = new Uint8Array(Math.max(256, Math.min(size, 1 << 22)));
    this.n = 0;
  }

  room(k) {
    if (this.n + k <= this.buf.length) return;
    const bigger = new Uint8Array(Math.max(this.buf.length * 2, this.n + k));
    bigger.set(this.buf.subarray(0, this.n));
    this.buf = bigger;
  }

  // One character by its code point.
  code(cp) {
    this.room(4);
    const b = this.buf;
    if (cp < 0x80) {
      b[this.n++] = cp;
    } else if (cp < 0x800) {
      b[this.n++] = 0xc0 | (cp >> 6);
      b[this.n++] = 0x80 | (cp & 0x3f);
    } else if (cp < 0x10000) {
      // A lone surrogate has no UTF-8 form: it reads back as the replacement character.
      if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
      b[this.n++] = 0xe0 | (cp >> 12);
      b[this.n++] = 0x80 | ((cp >> 6) & 0x3f);
      b[this.n++] = 0x80 | (cp & 0x3f);
    } else {
      b[this.n++] = 0xf0 | (cp >> 18);
      b[this.n++] = 0x80 | ((cp >> 12) & 0x3f);
      b[this.n++] = 0x80 | ((cp >> 6) & 0x3f);
      b[this.n++] = 0x80 | (cp & 0x3f);
    }
  }

  push(s) {
    this.room(s.length * 3);
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x80) {
        this.n += UTF8.encodeInto(s.slice(i), this.buf.subarray(this.n)).written;
        return;
      }
      this.buf[this.n++] = c;
    }
  }

  // A control sequence with one number: ESC [ n final.
  csi(n, final) {
    this.push(ESC);
    this.num(n);
    this.push(final);
  }

  num(n) {
    if (n >= 10) this.num(Math.floor(n / 10));
    this.room(1);
    this.buf[this.n++] = 48 + (n % 10);
  }

  text() { return new TextDecoder().decode(this.buf.subarray(0, this.n)); }
}

// Yields after every row. after: the normal buffer's text from row start on
// follows the text of the rows before it (rowsText), so each of its rows
// scrolls into place.
function* textSteps(term, recent = Infinity, { after = false, start = 0 } = {}) {
  const normal = term.buffer.normal;
  const first = after ? start : Math.max(0, normal.length - term.rows - recent);
  const out = new TextOut((normal.length - first) * (term.cols + 2));
  yield* bufferText(term, normal, out, first, { scrolled: after });
  if (term.buffer.active.type === 'alternate') {
    out.push(ESC + '?1049h' + ESC + 'H');
    yield* bufferText(term, term.buffer.alternate, out, 0);
  }
  modesText(term.modes, out);
  return out.text();
}

function modesText(m, out) {
  if (m.applicationCursorKeysMode) out.push(ESC + '?1h');
  if (m.applicationKeypadMode) out.push(ESC + '?66h');
  if (m.bracketedPasteMode) out.push(ESC + '?2004h');
  if (m.insertMode) out.push(ESC + '4h');
  if (m.originMode) out.push(ESC + '?6h');
  if (m.reverseWraparoundMode) out.push(ESC + '?45h');
  if (m.sendFocusMode) out.push(ESC + '?1004h');
  if (m.wraparoundMode === false) out.push(ESC + '?7l');
  const mouse = { x10: '?9h', vt200: '?1000h', drag: '?1002h', any: '?1003h' }[m.mouseTrackingMode];
  if (mouse) out.push(ESC + mouse);
}

// The background word's flag for extended attributes (underline styles).
const HAS_EXTENDED = 0x10000000;

const sameFg = (a, b) => a.getFgColorMode() === b.getFgColorMode() && a.getFgColor() === b.getFgColor();
const sameBg = (a, b) => a.getBgColorMode() === b.getBgColorMode() && a.getBgColor() === b.getBgColor();

// The flags SGR can set, with the numbers that set and clear each.
const FLAGS = [
  ['isInverse', 7, 27], ['isBold', 1, 22], ['isUnderline', 4, 24], ['isOverline', 53, 55],
  ['isBlink', 5, 25], ['isInvisible', 8, 28], ['isItalic', 3, 23], ['isDim', 2, 22],
  ['isStrikethrough', 9, 29],
];

// Spelled out: this runs for every cell of the scrollback.
const sameFlags = (a, b) => a.isInverse() === b.isInverse() && a.isBold() === b.isBold() &&
  a.isUnderline() === b.isUnderline() && a.isOverline() === b.isOverline() &&
  a.isBlink() === b.isBlink() && a.isInvisible() === b.isInvisible() &&
  a.isItalic() === b.isItalic() && a.isDim() === b.isDim() &&
  a.isStrikethrough() === b.isStrikethrough();

function colourParams(cell, fg, seq) {
  const c = fg ? cell.getFgColor() : cell.getBgColor();
  const rgb = fg ? cell.isFgRGB() : cell.isBgRGB();
  const palette = fg ? cell.isFgPalette() : cell.isBgPalette();
  if (rgb) seq.push(fg ? 38 : 48, 2, (c >>> 16) & 0xff, (c >>> 8) & 0xff, c & 0xff);
  else if (palette && c >= 16) seq.push(fg ? 38 : 48, 5, c);
  else if (palette) seq.push((fg ? 30 : 40) + (c & 8 ? 60 : 0) + (c & 7));
  else seq.push(fg ? 39 : 49);
}

// The SGR that takes the style of `from` to that of `to`, or '' when they
// look the same. Called for every cell, so the common case allocates nothing.
function styleChange(to, from) {
  const fg = !sameFg(to, from), bg = !sameBg(to, from), flags = !sameFlags(to, from);
  if (!fg && !bg && !flags) return '';
  if (to.isAttributeDefault()) return from.isAttributeDefault() ? '' : ESC + '0m';
  const seq = [];
  if (fg) colourParams(to, true, seq);
  if (bg) colourParams(to, false, seq);
  if (flags) {
    for (const [f, on, off] of FLAGS) if (to[f]() !== from[f]()) seq.push(to[f]() ? on : off);
  }
  return ESC + seq.join(';') + 'm';
}

// One buffer from its line first on, ending with the cursor put back where
// it was and the style output will go on with; or, given an end, its rows
// before that one, ending on a new line in the default style. scrolled:
// the text is written where every new row scrolls in (after other rows),
// not onto a fresh screen.
function* bufferText(term, buffer, out, first, { end: stop = null, scrolled = false } = {}) {
  const last = stop === null ? buffer.length - 1 : stop - 1;
  // Cells styled as the text is so far need no comparing, attribute by
  // attribute: their attribute words are the same (without the extended
  // attributes, whose underline style the flags read).
  const words = typeof buffer.getNullCell().fg === 'number';
  const cell = buffer.getNullCell();
  // A cell of the terminal's own kind tells its code point without making
  // a string of it; a combined one (a character and its marks) is a string.
  const codes = typeof cell.isCombined === 'function' && typeof cell.getCode === 'function';
  const style = buffer.getNullCell();       // the style the text has set so far
  const background = buffer.getNullCell();  // what erased cells get (BCE)
  const probe = [buffer.getNullCell(), buffer.getNullCell(), buffer.getNullCell()];
  let styleRow = first, styleCol = 0, styleLine = null;
  let cursorRow = first, cursorCol = 0;         // where the replayed cursor is
  let contentRow = first, contentCol = 0;       // after the last cell that says something
  let blanks = 0;                               // blank cells not yet written
  // Where each row's text ends in out (before what separates it from the next).
  const rowEnds = [];

  const flushBlanks = (thenMove) => {
    if (!sameBg(style, background)) out.csi(blanks, 'X');
    if (thenMove) out.csi(blanks, 'C');
    blanks = 0;
  };

  let line = buffer.getLine(first);
  for (let row = first; row <= last; row++) {
    if (line) {
      for (let col = 0; col < line.length; col++) {
        line.getCell(col, cell);
        const width = cell.getWidth();
        if (width === 0) continue;            // the second half of a wide character
        const combined = !codes || cell.isCombined();
        const chars = combined ? cell.getChars() : null;
        const blank = combined ? chars === '' : cell.getCode() === 0;
        const same = words && cell.fg === style.fg && cell.bg === style.bg && !(cell.bg & HAS_EXTENDED);
        const sgr = same ? '' : styleChange(cell, style);
        // A blank cell's foreground shows nowhere: only its background counts.
        const changed = blank ? !same && !sameBg(style, cell) : sgr !== '';
        if (changed) {
          if (blanks > 0) flushBlanks(true);
          contentRow = cursorRow = row;
          contentCol = cursorCol = col;
          // An empty change (both styles the default) is written as a reset.
          out.push(sgr || ESC + 'm');
          line.getCell(col, style);
          styleRow = row;
          styleCol = col;
          styleLine = line;
        }
        if (blank) {
          blanks += width;
        } else {
          if (blanks > 0) flushBlanks(true);
          if (combined) out.push(chars);
          else out.code(cell.getCode());
          contentRow = cursorRow = row;
          contentCol = cursorCol = col + width;
        }
      }
    }

    // Blank cells with a background at the end of a row are erased into place.
    if (blanks > 0 && !sameBg(style, background)) out.csi(blanks, 'X');
    rowEnds.push(out.n);

    const next = row < last ? buffer.getLine(row + 1) : null;
    if (row < last) {
      if (scrolled || row - first >= term.rows - 1) (styleLine ?? buffer.getLine(styleRow))?.getCell(styleCol, background);
      if (!next.isWrapped) {
        out.push('\r\n');
        cursorRow = row + 1;
        cursorCol = 0;
      } else if (!wrapsByItself(line, next, blanks, probe)) {
        // Force the wrap: fill the row, step back and erase the character
        // that spilled over, then put back the blanks the fill covered.
        out.push('-'.repeat(blanks + 1) + ESC + '1D' + ESC + '1X');
        if (blanks > 0) {
          const filled = line.length - blanks;
          out.push(ESC + 'A');
          out.csi(filled, 'C');
          out.csi(blanks, 'X');
          out.csi(filled, 'D');
          out.push(ESC + 'B');
        }
        contentRow = cursorRow = row + 1;
        contentCol = cursorCol = 0;
      }
    }
    line = next;
    blanks = 0;
    yield;
  }

  if (stop !== null) {
    // The rows that stay go on from a new line, in the default style, so
    // that the row it starts is as blank as a fresh screen's.
    if (!style.isAttributeDefault()) out.push(ESC + '0m');
    out.push('\r\n');
    return;
  }
  // Without scrollback the text stops after its last content, so that the
  // replayed screen does not scroll.
  if (!scrolled && first === 0 && buffer.length <= term.rows) {
    const end = contentRow + 1 - first;
    if (end > 0 && end < rowEnds.length) out.n = rowEnds[end - 1];
    cursorRow = contentRow;
    cursorCol = contentCol;
  }

  const toRow = buffer.baseY + buffer.cursorY, toCol = buffer.cursorX;
  if (toRow !== cursorRow || toCol !== cursorCol) {
    const down = toRow - cursorRow, right = toCol - cursorCol;
    if (down) out.csi(Math.abs(down), down > 0 ? 'B' : 'A');
    if (right) out.csi(Math.abs(right), right > 0 ? 'C' : 'D');
  }
  // Output after the fold goes on in the colours the program last set.
  const current = currentAttributes(term);
  if (current) {
    const sgr = styleChange(current, style);
    if (sgr) out.push(sgr);
  }
}

// Whether printing the next row's first character at the end of this row
// wraps onto it by itself, with nothing forced.
function wrapsByItself(here, next, blanks, [lastCell, secondLast, nextFirst]) {
  here.getCell(here.length - 1, lastCell);
  here.getCell(here.length - 2, secondLast);
  next.getCell(0, nextFirst);
  const wide = nextFirst.getWidth() > 1;
  if (!(nextFirst.getChars() && wide ? blanks <= 1 : blanks <= 0)) return false;
  const said = (c) => c.getChars() || c.getWidth() === 0;
  if (said(lastCell) && sameBg(lastCell, nextFirst)) return true;
  return wide && said(secondLast) && sameBg(lastCell, nextFirst) && sameBg(secondLast, nextFirst);
}
