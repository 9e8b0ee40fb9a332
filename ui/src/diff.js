// Draws a diff into an element and installs the draggable split handles of a
// view. The markup and the arithmetic live in diff-model.js.
import {
  diffGrid, diffHeader, diffRowsHtml, changeBlocks, chunkHeights, chunksInBand, CHUNK,
  readSplits, saveSplit, dragSize,
} from './diff-model.js';

// Filled chunks kept beyond the ones in view before the farthest are emptied again.
const KEEP_FILLED = 16;
// Chunks drawn ahead of the view on each side once the view itself is drawn, one
// at a time with a pause between, so that the page answers whatever else waits.
const SPARE = 2;
const SPARE_PAUSE_MS = 20;
// From this many rows, the view is drawn in the frame after the heights are guessed.
const LONG_ROWS = 20000;
// Up to this many rows, the heights of the chunks not drawn are guessed from their texts' lengths.
const GUESS_ROWS = 200000;

const views = new WeakMap(); // element -> its DiffChunks

// The nearest box that scrolls the element (the element itself when it does).
function scrollerOf(el) {
  for (let n = el; n && n !== document.body && n !== document.documentElement; n = n.parentElement) {
    const o = getComputedStyle(n).overflowY;
    if (o === 'auto' || o === 'scroll') return n;
  }
  return document.scrollingElement || document.documentElement;
}

// One drawn diff: its rows in chunks, of which only those near the view are in
// the page. A drawn chunk is placed at the sum of the heights of the chunks
// before it, each known once drawn and estimated until then, in a box as high as
// all of them: the page lays out only the rows it holds, however long the diff.
class DiffChunks {
  constructor(el, rows, blocks) {
    this.el = el;
    this.rows = rows;
    this.starts = blocks.starts;
    this.blockAt = blocks.at;
    this.current = 0;
    this.filled = new Map(); // chunk -> its node
    this.scroller = null;
    this.width = -1;
    this.box = el.appendChild(document.createElement('div'));
    this.box.className = 'dgv';
    // A first guess of one line a row; measure() guesses better once the element is laid out.
    // Typed arrays: a diff of a million rows has 40,000 chunks, set up while the diff opens.
    const chunks = Math.ceil(rows.length / CHUNK);
    this.heights = new Float64Array(chunks);
    for (let c = 0; c < chunks; c++) this.heights[c] = Math.min(CHUNK, rows.length - c * CHUNK) * 16;
    this.tops = new Float64Array(chunks);
    this.place();
    this.onScroll = () => this.schedule();
    // In the page, the next frame draws what is in view; a diff drawn before its element is in
    // the page shows its first rows meanwhile.
    if (this.heights.length && !el.isConnected) this.fill(0, false);
    this.schedule();
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.update(); });
  }

  attach() {
    if (this.scroller) return true;
    if (!this.el.isConnected) return false;
    this.scroller = scrollerOf(this.el);
    this.target = this.scroller === document.scrollingElement ? window : this.scroller;
    this.target.addEventListener('scroll', this.onScroll, { passive: true });
    this.resize = new ResizeObserver(() => this.schedule());
    this.resize.observe(this.scroller);
    return true;
  }

  stop() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    clearTimeout(this.pause);
    this.target?.removeEventListener('scroll', this.onScroll);
    this.resize?.disconnect();
    this.scroller = null;
  }

  // Where each chunk starts, the box's height, and each drawn chunk at its place.
  place() {
    let y = 0;
    for (let c = 0; c < this.heights.length; c++) { this.tops[c] = y; y += this.heights[c]; }
    this.box.style.height = `${y}px`;
    for (const [c, node] of this.filled) node.style.top = `${this.tops[c]}px`;
  }

  // Line height and characters per text column, measured on a probe row;
  // the chunks not drawn get heights from them, the drawn ones their own.
  measure() {
    const width = this.scroller.clientWidth;
    if (width === this.width || !width) return false;
    this.width = width;
    const probe = this.box.insertBefore(document.createElement('div'), this.box.firstChild);
    probe.className = 'dg';
    probe.innerHTML = '<div class="dr same"><div class="dn">0</div><div class="dt"><span>0000000000</span></div><div class="dn">0</div><div class="dt"></div></div>';
    const cell = probe.children[0].children[1];
    const charW = cell.firstChild.getBoundingClientRect().width / 10;
    const lineH = cell.getBoundingClientRect().height;
    const cols = charW > 0 ? Math.floor(cell.clientWidth / charW) : 80;
    probe.remove();
    if (!(lineH > 0)) return false;
    // Over a very long diff that guess would hold the page too long: a line a row, until drawn.
    const guess = this.rows.length <= GUESS_ROWS ? chunkHeights(this.rows, cols, lineH) : null;
    for (let c = 0; c < this.heights.length; c++) {
      this.heights[c] = this.filled.has(c) ? this.filled.get(c).offsetHeight : guess ? guess[c] : Math.min(CHUNK, this.rows.length - c * CHUNK) * lineH;
    }
    this.place();
    return !!guess;
  }

  // The band of the box the scroller shows, in the box's own pixels.
  band() {
    const top = this.scroller.getBoundingClientRect().top - this.box.getBoundingClientRect().top
      + (this.scroller === document.scrollingElement ? -this.scroller.getBoundingClientRect().top : 0);
    return [top, top + this.scroller.clientHeight];
  }

  // Draws the chunks in view; in a frame that had none to draw, the nearest
  // chunk not yet drawn around them, so that the rows are there before they are
  // scrolled to, without drawing many chunks at once.
  update() {
    if (!this.el.isConnected) { this.stop(); return; }
    if (!this.attach()) return;
    // Guessing the heights of a long diff is work enough for one frame: the rows come with the next.
    if (this.measure() && this.rows.length > LONG_ROWS) { this.schedule(); return; }
    if (this.pending) {
      const n = this.pending;
      this.pending = 0;
      this.reveal(n, Math.floor(this.rowOf(n) / CHUNK));
      return;
    }
    this.drew = false;
    const [first, end] = this.fillView();
    if (this.filled.size > end - first + KEEP_FILLED) {
      for (const c of [...this.filled.keys()]) if (c < first - SPARE - 1 || c >= end + SPARE + 1) this.empty(c);
    }
    if (this.drew) { this.schedule(); return; }
    for (let k = 1; k <= SPARE; k++) {
      const next = [end - 1 + k, first - k].find((c) => c >= 0 && c < this.heights.length && !this.filled.has(c));
      if (next !== undefined) {
        this.fill(next, true);
        clearTimeout(this.pause);
        this.pause = setTimeout(() => this.schedule(), SPARE_PAUSE_MS);
        return;
      }
    }
  }

  // Fills the chunks the scroller shows; answers their range [first, end).
  fillView() {
    const [top, bottom] = this.band();
    const [first, end] = chunksInBand(this.heights, top, bottom, 0);
    for (let c = first; c < end; c++) this.fill(c, true);
    return [first, end];
  }

  // Draws the rows of chunk c, in the page's order of chunks. A chunk that
  // starts above the view and turns out higher or lower than its estimate moves
  // the scroll position by as much, so what is in view stays put.
  fill(c, keepView) {
    if (this.filled.has(c) || c < 0 || c >= this.heights.length) return;
    const above = keepView && this.scroller && this.tops[c] < this.band()[0];
    const node = document.createElement('div');
    node.className = 'dg';
    node.style.top = `${this.tops[c]}px`;
    node.innerHTML = diffRowsHtml(this.rows, this.starts, c * CHUNK, (c + 1) * CHUNK);
    let next = null;
    for (const [k, n] of this.filled) if (k > c && (next === null || k < next[0])) next = [k, n];
    this.box.insertBefore(node, next ? next[1] : null);
    this.filled.set(c, node);
    this.drew = true;
    if (this.current) node.querySelector(`[data-chg="${this.current}"]`)?.classList.add('current');
    if (!this.scroller) return;
    const delta = node.offsetHeight - this.heights[c];
    if (!delta) return;
    this.heights[c] += delta;
    this.place();
    if (above) this.scroller.scrollTop += delta;
  }

  empty(c) {
    this.filled.get(c).remove();
    this.filled.delete(c);
  }

  // The row where change block n starts, or -1.
  rowOf(n) { return n >= 1 && n <= this.blockAt.length ? this.blockAt[n - 1] : -1; }

  // Scrolls change block n to the middle of the view; `current` marks it as
  // the current block. Answers the block's row, or null when its rows are drawn
  // with the next frame (a chunk not drawn yet, in the page): the page answers
  // in between instead of drawing the diff and its change in one go.
  show(n, current) {
    const i = this.rowOf(n);
    if (i < 0) return null;
    if (current) {
      this.current = n;
      for (const r of this.box.querySelectorAll('.dr.current')) r.classList.remove('current');
    }
    const c = Math.floor(i / CHUNK);
    if (!this.filled.has(c) && this.el.isConnected) {
      this.pending = n;
      this.schedule();
      return null;
    }
    return this.reveal(n, c);
  }

  // Draws chunk c, which holds the start of change block n, and scrolls that
  // row to the middle of the view.
  reveal(n, c) {
    const attached = this.attach();
    if (attached) this.measure();
    // The rest of the view comes with the next frame, so that the page answers in between.
    this.fill(c, attached);
    const row = this.filled.get(c).querySelector(`[data-chg="${n}"]`);
    if (!row) return null;
    if (this.current === n) row.classList.add('current');
    const cell = row.firstElementChild;
    if (this.scroller && cell) {
      const at = cell.getBoundingClientRect();
      const view = this.scroller === document.scrollingElement ? { top: 0 } : this.scroller.getBoundingClientRect();
      this.scroller.scrollTop += at.top - view.top - (this.scroller.clientHeight - at.height) / 2;
      this.schedule();
    }
    return row;
  }
}

// Draws the diff; answers the number of change blocks. Only the rows near
// the view are in the page at any time, so a file of any length opens at once.
export function drawDiff(el, diff, leftLabel, rightLabel) {
  views.get(el)?.stop();
  views.delete(el);
  const d = diff || {};
  if (d.note) {
    el.innerHTML = diffGrid(d, leftLabel, rightLabel).html;
    return 0;
  }
  const rows = d.rows || [];
  const blocks = changeBlocks(rows);
  el.innerHTML = diffHeader(d, leftLabel, rightLabel);
  views.set(el, new DiffChunks(el, rows, blocks));
  return blocks.count;
}

// Scrolls change block n (from 1) of a drawn diff to the middle of its
// scroller; with `current` it also becomes the outlined current block.
export function showChange(el, n, current = false) {
  return views.get(el)?.show(n, current) ?? null;
}

const storage = () => {
  try { return globalThis.localStorage; } catch { return null; }
};

const memoryStore = () => {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)) };
};

// Installs the handles of one view, once. Handles are [data-split] elements
// inside `root`; data-of says which neighbour they size, class x marks a
// vertical handle (widths).
export function installSplitHandles(root, store = storage() || memoryStore()) {
  for (const [prop, value] of Object.entries(readSplits(store))) root.style.setProperty(prop, String(value));
  let drag = null;

  const handleOf = (ev) => {
    const h = ev.target.closest?.('[data-split]');
    return h && root.contains(h) ? h : null;
  };

  root.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0) return;
    const handle = handleOf(ev);
    if (!handle) return;
    const of = handle.dataset.of === 'next' ? 'next' : 'prev';
    const neighbour = of === 'next' ? handle.nextElementSibling : handle.previousElementSibling;
    if (!neighbour) return;
    const wide = handle.classList.contains('x');
    const box = neighbour.getBoundingClientRect();
    const parent = handle.parentElement.getBoundingClientRect();
    drag = {
      handle, of, wide, prop: handle.dataset.split,
      start: wide ? box.width : box.height,
      container: wide ? parent.width : parent.height,
      at: wide ? ev.clientX : ev.clientY,
      min: handle.dataset.min ? Number(handle.dataset.min) : undefined,
      max: handle.dataset.max ? Number(handle.dataset.max) : undefined,
    };
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
    try { handle.setPointerCapture(ev.pointerId); } catch { /* the drag still works without capture */ }
    ev.preventDefault();
  });

  root.addEventListener('pointermove', (ev) => {
    if (!drag) return;
    const travel = (drag.wide ? ev.clientX : ev.clientY) - drag.at;
    root.style.setProperty(drag.prop, `${dragSize({ ...drag, travel })}px`);
  });

  const end = () => {
    if (!drag) return;
    drag.handle.classList.remove('dragging');
    document.body.classList.remove('resizing');
    const value = root.style.getPropertyValue(drag.prop).trim();
    if (value) saveSplit(store, drag.prop, value);
    drag = null;
  };
  root.addEventListener('pointerup', end);
  root.addEventListener('pointercancel', end);
  root.addEventListener('lostpointercapture', end);

  root.addEventListener('dblclick', (ev) => {
    const handle = handleOf(ev);
    if (!handle) return;
    root.style.removeProperty(handle.dataset.split);
    saveSplit(store, handle.dataset.split, null);
  });
}
