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
