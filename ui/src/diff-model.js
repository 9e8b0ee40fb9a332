// The two-column diff every change view draws, the in-line word mark of a
// changed pair, and the arithmetic of the split handles. Pure: no DOM.
import { esc } from './model.js';
import { iconSvg } from './icons.js';

const WORD = /[\p{L}\p{N}_]/u;
const isWord = (ch) => ch !== undefined && WORD.test(ch);

// The changed middle of two texts, widened to whole words, or null when
// they are equal. Each side is [head, middle, tail].
export function inlineChange(a, b) {
  a = String(a ?? '');
  b = String(b ?? '');
  if (a === b) return null;
  const A = [...a];
  const B = [...b];
  let head = 0;
  while (head < A.length && head < B.length && A[head] === B[head]) head++;
  let tail = 0;
  while (tail < A.length - head && tail < B.length - head && A[A.length - 1 - tail] === B[B.length - 1 - tail]) tail++;
  while (head > 0 && isWord(A[head - 1]) && (isWord(A[head]) || isWord(B[head]))) head--;
  while (tail > 0 && isWord(A[A.length - tail]) && (isWord(A[A.length - tail - 1]) || isWord(B[B.length - tail - 1]))) tail--;
  const parts = (S) => [S.slice(0, head).join(''), S.slice(head, S.length - tail).join(''), S.slice(S.length - tail).join('')];
  return { a: parts(A), b: parts(B) };
}

// A view for a diff that could not be read: the error shows where the diff would.
export function noteDiff(path, note) {
  return { old_path: path, new_path: path, base: '', binary: false, rows: [], note: String(note ?? '') };
}

// The rows with the change block each starts (0 when none), and the row where
// each block starts (at[n - 1] for block n): a block starts at a row that is
// not "same" and is the first or follows "same" or "gap".
// One plain loop into a typed array: it runs over every row of a diff of a million rows while
// the diff opens, and a plain array that long is slow to fill and to collect.
export function changeBlocks(rows) {
  const list = rows || [];
  const starts = new Int32Array(list.length);
  const at = [];
  let n = 0;
  let prev = null;
  for (let i = 0; i < list.length; i++) {
    const kind = list[i].kind;
    if (kind !== 'same' && kind !== 'gap' && (prev === null || prev === 'same' || prev === 'gap')) {
      starts[i] = ++n;
      at.push(i);
    }
    prev = kind;
  }
  return { starts, count: n, at };
}

const textCell = (text) => (text === '' ? ' ' : esc(text));

function sideCells(side, parts) {
  if (!side) return '<div class="dn"></div><div class="dt blank"></div>';
  let text;
  if (parts) {
    const [head, mid, tail] = parts;
    text = esc(head) + (mid ? `<mark>${esc(mid)}</mark>` : '') + esc(tail);
    if (text === '') text = ' ';
  } else {
    text = textCell(side.text);
  }
  return `<div class="dn">${esc(side.no ?? '')}</div><div class="dt">${text}</div>`;
}

function rowHtml(r, start) {
  const kind = ['same', 'del', 'add', 'change', 'gap'].includes(r.kind) ? r.kind : 'same';
  const chg = start ? ` data-chg="${start}"` : '';
  if (kind === 'gap') {
    const dots = iconSvg('more');
    return `<div class="dr gap"${chg}><div class="dn"></div><div class="dt">${dots}</div><div class="dn"></div><div class="dt">${dots}</div></div>`;
  }
  const marks = kind === 'change' && r.left && r.right ? inlineChange(r.left.text, r.right.text) : null;
  return `<div class="dr ${kind}"${chg}>${sideCells(r.left, marks?.a)}${sideCells(r.right, marks?.b)}</div>`;
}

// The markup of rows [from, to) of a diff, given the block starts of all its rows.
export function diffRowsHtml(rows, starts, from = 0, to = rows.length) {
  let out = '';
  for (let i = Math.max(0, from); i < Math.min(to, rows.length); i++) out += rowHtml(rows[i], starts[i]);
  return out;
}

export function diffHeader(diff, leftLabel, rightLabel) {
  const d = diff || {};
  return `<div class="dg-head"><div>${esc(leftLabel)} ${esc(d.old_path ?? '')}</div><div>${esc(rightLabel)} ${esc(d.new_path ?? '')}</div></div>`;
}

// The markup of one diff under a header of the two labels, and how many
// change blocks it holds.
export function diffGrid(diff, leftLabel, rightLabel) {
  const d = diff || {};
  const header = diffHeader(d, leftLabel, rightLabel);
  if (d.note) return { html: `${header}<div class="dg-note">${esc(d.note)}</div>`, changes: 0 };
  const rows = d.rows || [];
  const { starts, count } = changeBlocks(rows);
  return { html: `${header}<div class="dg">${diffRowsHtml(rows, starts)}</div>`, changes: count };
}

// ---- drawing only what is in view -------------------------------------------

// A long diff is drawn in chunks of this many rows; only the chunks near the
// view hold their rows, the others are empty boxes of their (estimated) height.
// Laying out a row costs the page's thread up to a third of a millisecond, so a
// chunk is small enough that drawing one never holds the page for long.
export const CHUNK = 25;

// How many screen lines a row takes when a text column holds `cols` characters.
export function rowLines(r, cols) {
  const c = Math.max(1, cols | 0);
  // Code units stand in for characters: an estimate, corrected once the rows are drawn.
  const lines = (side) => (side ? Math.max(1, Math.ceil(String(side.text ?? '').length / c)) : 1);
  return Math.max(lines(r.left), lines(r.right));
}

const textLength = (side) => {
  if (!side) return 0;
  const t = side.text;
  return typeof t === 'string' ? t.length : String(t ?? '').length;
};

// The estimated height in pixels of each chunk of `rows`: rowLines of each row,
// in one plain loop, as it runs over every row of a diff of 100,000 rows.
export function chunkHeights(rows, cols, lineH) {
  const c = Math.max(1, cols | 0);
  const out = [];
  for (let at = 0; at < rows.length; at += CHUNK) {
    let lines = 0;
    const end = Math.min(rows.length, at + CHUNK);
    for (let i = at; i < end; i++) {
      const r = rows[i];
      const longest = Math.max(textLength(r.left), textLength(r.right));
      lines += longest > c ? Math.ceil(longest / c) : 1;
    }
    out.push(lines * lineH);
  }
  return out;
}

// The chunks [first, end) that cover the band [top, bottom) of a stack of
// chunks with these heights, plus `spare` chunks on each side.
export function chunksInBand(heights, top, bottom, spare = 1) {
  let y = 0;
  let first = -1;
  let end = heights.length;
  for (let c = 0; c < heights.length; c++) {
    if (y >= bottom && first >= 0) { end = c; break; }
    if (first < 0 && y + heights[c] > top) first = c;
    y += heights[c];
  }
  if (first < 0) first = Math.max(0, heights.length - 1);
  return [Math.max(0, first - spare), Math.min(heights.length, Math.max(end, first + 1) + spare)];
}

export const changesLabel = (n) => `${n} change${n === 1 ? '' : 's'}`;

// ---- split handles ----------------------------------------------------------

export const SPLITS_KEY = 'bt.splits';
export const SPLIT_MIN = 120;
export const SPLIT_MAX = 2000;

// The saved sizes; a store that cannot be read, or holds no object, is empty.
export function readSplits(store) {
  try {
    const v = JSON.parse(store.getItem(SPLITS_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Sets (value a text) or removes (value null) one saved size; a failed write is ignored.
export function saveSplit(store, prop, value) {
  const all = readSplits(store);
  if (value === null || value === undefined) delete all[prop];
  else all[prop] = value;
  try { store.setItem(SPLITS_KEY, JSON.stringify(all)); } catch { /* memory only */ }
}

// The size a drag sets: the travel added for the previous neighbour and
// taken away for the next, held within the bounds and the container less 120.
export function dragSize({ start, travel, of, min, max, container }) {
  const lo = Number.isFinite(min) ? min : SPLIT_MIN;
  const hi = Math.min(Number.isFinite(max) ? max : SPLIT_MAX, container - SPLIT_MIN);
  const want = of === 'next' ? start - travel : start + travel;
  return Math.round(Math.max(lo, Math.min(hi, want)));
}
