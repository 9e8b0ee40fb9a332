// Every reach into the terminal widget's private parts, in one place. The
// widget has no public interface for what these do (reusing line storage,
// halving a flood's paint, skipping selection redraws, the colours the
// program last set, the spans it measures glyphs with, a cell's size), so
// each reach is here, and innerProblems() says which of them are missing or
// have changed shape: a test runs it against the real widget, so that an
// upgrade of the widget fails a test rather than the consoles. Each reach
// also checks what it touches and leaves a terminal that is not as expected
// as it is.

// ---- line storage -----------------------------------------------------------

// A terminal keeps twelve bytes a cell for each line it holds, in storage the
// script engine frees only when it next collects everything: a console shown
// again builds a terminal of some fourteen megabytes, and the one it takes the
// place of would stay allocated beside it for two or three switches more. So
// the line storage of a terminal that goes is kept a little while, and the
// next terminal's new lines take it rather than new storage of their own.
//
// The terminal has no interface for this: a new line is its blank line cloned,
// so the clone takes a spare array of the same size when there is one, and a
// terminal disposed of hands its lines' arrays over, each line left empty. A
// write still on its way into a terminal disposed of finds only empty lines,
// never an array another terminal now holds. A terminal whose inner parts are
// not as expected is left to allocate as it always did.

const SPARE_LIMIT = 16384;   // arrays kept at most (a whole scrollback and some screens)
const SPARE_MS = 10000;      // kept this long after the last terminal went
const NO_CELLS = new Uint32Array(0);

const spare = new Map();     // array length -> arrays of that length
let spareCount = 0;
let spareTimer = null;
let patched = null;          // the line prototype patched, or false when it could not be

function forgetSpare() {
  spare.clear();
  spareCount = 0;
  spareTimer = null;
}

function takeSpare(length) {
  const list = spare.get(length);
  if (!list || !list.length) return null;
  spareCount--;
  return list.pop();
}

function patchLines(term) {
  if (patched !== null) return;
  const line = term._core?.buffers?.normal?.lines?.get?.(0);
  const proto = line && Object.getPrototypeOf(line);
  if (!proto || typeof proto.clone !== 'function' || !(line._data instanceof Uint32Array) ||
      typeof line._combined !== 'object' || typeof line._extendedAttrs !== 'object') {
    patched = false;
    return;
  }
  patched = proto;
  const clone = proto.clone;
  // The same copy the terminal makes, into a spare array.
  proto.clone = function cloneIntoSpare() {
    const data = takeSpare(this._data.length);
    if (!data) return clone.call(this);
    const copy = new this.constructor(0);
    data.set(this._data);
    copy._data = data;
    copy.length = this.length;
    for (const k in this._combined) copy._combined[k] = this._combined[k];
    for (const k in this._extendedAttrs) copy._extendedAttrs[k] = this._extendedAttrs[k];
    copy.isWrapped = this.isWrapped;
    return copy;
  };
}

function handOver(term) {
  if (!patched) return;
  const buffers = term._core?.buffers;
  for (const buffer of [buffers?.normal, buffers?.alt]) {
    const lines = buffer?.lines;
    if (!lines || typeof lines.get !== 'function') continue;
    for (let i = 0; i < lines.length && spareCount < SPARE_LIMIT; i++) {
      const line = lines.get(i);
      const data = line && line._data;
      // An array is handed over once: its line is left empty at once.
      if (!(data instanceof Uint32Array) || data.length === 0) continue;
      let list = spare.get(data.length);
      if (!list) spare.set(data.length, list = []);
      list.push(data);
      spareCount++;
      line._data = NO_CELLS;
      line.length = 0;
    }
  }
  clearTimeout(spareTimer);
  spareTimer = setTimeout(forgetSpare, SPARE_MS);
  spareTimer.unref?.();
}

// The terminal class given, its new lines taking the storage of terminals disposed of.
export function reusingLines(Base) {
  return class extends Base {
    constructor(options) {
      super(options);
      patchLines(this);
    }

    dispose() {
      handOver(this);
      super.dispose();
    }
  };
}

// How many arrays are kept for the next terminal (for tests).
export const spareLines = () => spareCount;

// ---- a flood's paint ---------------------------------------------------------

// While a console floods, its screen is drawn half at a time. Laying out
// and painting a whole screen of rows holds the page's thread in one piece
// (some 20 ms for a large window where the page is drawn without a graphics
// card), and a key, a click or an answer that comes meanwhile waits behind
// all of it; a screen that scrolls by that fast has nothing to read, so each
// half is drawn every other time, the half not drawn asked for at once and
// drawn first the next time. A screen drawn while the console does not flood
// is drawn whole, and so is every range of half the rows or fewer (rounded
// up: the larger half of an odd screen is drawn whole, not halved again).
export function halvedFloodRender(term, flooding) {
  const rs = renderService(term);
  if (!rs || typeof rs._renderRows !== 'function' || typeof rs.refreshRows !== 'function') return;
  const draw = rs._renderRows.bind(rs);
  let bottomFirst = false;
  rs._renderRows = (start, end) => {
    if (!flooding() || term.modes.synchronizedOutputMode || end - start + 1 <= Math.ceil(term.rows / 2)) {
      draw(start, end);
      return;
    }
    const mid = start + ((end - start + 1) >> 1);
    const top = [start, mid - 1], bottom = [mid, end];
    const [now, next] = bottomFirst ? [bottom, top] : [top, bottom];
    bottomFirst = !bottomFirst;
    draw(now[0], now[1]);
    rs.refreshRows(next[0], next[1]);
  };
}

// ---- selection redraws --------------------------------------------------------

// The terminal asks for its selection to be drawn again whenever it
// scrolls, and drawing a selection redraws every row at once, past the
// terminal's own frame pacing and its synchronized-output mode. With no
// selection before or after, there is nothing to draw: a console that
// scrolls thousands of lines a second would otherwise paint its whole
// screen twice a frame. Opened terminals only.
export function quietSelectionRedraw(term) {
  const rs = renderService(term);
  if (!rs || typeof rs.handleSelectionChanged !== 'function') return;
  const draw = rs.handleSelectionChanged.bind(rs);
  let had = true;
  rs.handleSelectionChanged = (start, end, columnSelectMode) => {
    const has = !!(start && end);
    if (!has && !had) return;
    had = has;
    draw(start, end, columnSelectMode);
  };
}

const renderService = (term) => (term && term._core && term._core._renderService) || null;

// ---- smaller reads ----------------------------------------------------------------

// The attributes the program set last (what its next character is printed in), or null.
export const currentAttributes = (term) => term?._core?._inputHandler?._curAttrData || null;

// An opened terminal's cell in CSS pixels, { width, height }, or null.
export const cellSize = (term) => renderService(term)?.dimensions?.css?.cell || null;

// The spans an opened terminal measures its glyphs with.
export const MEASURING_SPANS = '.xterm-width-cache-measure-container .xterm-char-measure-element';
export const measuringSpans = (el) => el.querySelectorAll(MEASURING_SPANS);

// ---- the check -----------------------------------------------------------------------

// What of the above the terminal given lacks, as sentences ([] when all is as expected).
// An opened terminal is checked for its renderer's parts too.
export function innerProblems(term) {
  const out = [];
  const need = (ok, what) => { if (!ok) out.push(what); };
  const buffers = term?._core?.buffers;
  const line = buffers?.normal?.lines?.get?.(0);
  need(!!buffers?.normal && !!buffers?.alt, 'the buffers (_core.buffers.normal, .alt)');
  need(typeof buffers?.normal?.lines?.get === 'function' && typeof buffers?.normal?.lines?.length === 'number',
    'a buffer\'s lines (lines.get, lines.length)');
  const proto = line && Object.getPrototypeOf(line);
  need(!!proto && typeof proto.clone === 'function', 'a line\'s clone (BufferLine.prototype.clone)');
  need(line?._data instanceof Uint32Array, 'a line\'s cells (_data, a Uint32Array)');
  need(typeof line?._combined === 'object' && typeof line?._extendedAttrs === 'object',
    'a line\'s combined characters and extended attributes (_combined, _extendedAttrs)');
  need(typeof line?.length === 'number' && typeof line?.isWrapped === 'boolean', 'a line\'s length and isWrapped');
  if (line && proto && typeof proto.clone === 'function') {
    // The copy is the one the reuse makes: the same fields, nothing else.
    const copy = line.clone();
    const fields = Object.keys(copy).sort().join(',');
    need(fields === Object.keys(line).sort().join(','), 'a cloned line has the fields of its original');
    need(['_data', '_combined', '_extendedAttrs', 'length', 'isWrapped'].every((k) => k in copy),
      `a line's fields as the reuse copies them (has ${fields})`);
    need(copy.constructor.length <= 3 && new copy.constructor(0)._data instanceof Uint32Array,
      'a new empty line (new BufferLine(0))');
  }
  const attr = currentAttributes(term);
  need(!!attr && typeof attr.fg === 'number' && typeof attr.bg === 'number' && typeof attr.isBold === 'function',
    'the attributes the program set last (_core._inputHandler._curAttrData)');
  if (term?.element) {
    const rs = renderService(term);
    need(!!rs && typeof rs.handleSelectionChanged === 'function', 'the renderer\'s selection redraw (_renderService.handleSelectionChanged)');
    const cell = cellSize(term);
    need(!!cell && cell.width > 0 && cell.height > 0, 'the renderer\'s cell size (_renderService.dimensions.css.cell)');
    need(!!rs && typeof rs._renderRows === 'function' && typeof rs.refreshRows === 'function',
      'the renderer\'s row drawing (_renderService._renderRows, refreshRows)');
    need(typeof term.element.querySelectorAll === 'function' && measuringSpans(term.element).length > 0,
      'the glyph measuring spans (' + MEASURING_SPANS + ')');
  }
  return out;
}
