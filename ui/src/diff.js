// Draws a diff into an element and installs the draggable split handles of a
// view. The markup and the arithmetic live in diff-model.js.
import {
  diffGrid, diffHeader, diffRowsHtml, changeBlocks, chunkHeights, chunksInBand, blockRow, CHUNK,
  readSplits, saveSplit, dragSize,
} from './diff-model.js';

// Filled chunks kept beyond the ones in view before the farthest are emptied again.
const KEEP_FILLED = 8;

const views = new WeakMap(); // element -> its DiffChunks

// The nearest box that scrolls the element (the element itself when it does).
function scrollerOf(el) {
  for (let n = el; n && n !== document.body && n !== document.documentElement; n = n.parentElement) {
    const o = getComputedStyle(n).overflowY;
    if (o === 'auto' || o === 'scroll') return n;
  }
  return document.scrollingElement || document.documentElement;
}

// One drawn diff: its rows in chunks, of which only those near the view hold
// their rows; the others are empty boxes as high as their rows are thought to be.
class DiffChunks {
  constructor(el, rows, starts) {
    this.el = el;
    this.rows = rows;
    this.starts = starts;
    this.current = 0;
    this.filled = new Set();
    this.scroller = null;
    this.width = -1;
    this.box = el.appendChild(document.createElement('div'));
    this.box.className = 'dgv';
    // A first guess of one line a row; measure() guesses better once the element is laid out.
    this.heights = Array.from({ length: Math.ceil(rows.length / CHUNK) }, (_, c) => Math.min(CHUNK, rows.length - c * CHUNK) * 16);
    this.nodes = this.heights.map((h) => {
      const node = this.box.appendChild(document.createElement('div'));
      node.className = 'dg';
      node.style.height = `${h}px`;
      return node;
    });
    this.onScroll = () => this.schedule();
    if (this.nodes.length) this.fill(0, false);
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
    this.target?.removeEventListener('scroll', this.onScroll);
    this.resize?.disconnect();
    this.scroller = null;
  }

  // Line height and characters per text column, measured on a probe row;
  // the chunks not drawn get heights from them.
  measure() {
    const width = this.scroller.clientWidth;
    if (width === this.width || !width) return;
    this.width = width;
    const probe = this.box.insertBefore(document.createElement('div'), this.box.firstChild);
    probe.className = 'dg';
    probe.innerHTML = '<div class="dr same"><div class="dn">0</div><div class="dt"><span>0000000000</span></div><div class="dn">0</div><div class="dt"></div></div>';
    const cell = probe.children[0].children[1];
    const charW = cell.firstChild.getBoundingClientRect().width / 10;
    const lineH = cell.getBoundingClientRect().height;
    const cols = charW > 0 ? Math.floor(cell.clientWidth / charW) : 80;
    probe.remove();
    if (!(lineH > 0)) return;
    const guess = chunkHeights(this.rows, cols, lineH);
    this.heights.forEach((h, c) => {
      if (this.filled.has(c)) this.heights[c] = this.nodes[c].offsetHeight;
      else { this.heights[c] = guess[c]; this.nodes[c].style.height = `${guess[c]}px`; }
    });
  }

  // The band of the box the scroller shows, in the box's own pixels.
  band() {
    const top = this.scroller.getBoundingClientRect().top - this.box.getBoundingClientRect().top
      + (this.scroller === document.scrollingElement ? -this.scroller.getBoundingClientRect().top : 0);
    return [top, top + this.scroller.clientHeight];
  }

  update() {
    if (!this.el.isConnected) { this.stop(); return; }
    if (!this.attach()) return;
    this.measure();
    const [top, bottom] = this.band();
    const [first, end] = chunksInBand(this.heights, top, bottom);
    for (let c = first; c < end; c++) this.fill(c, true);
    if (this.filled.size > end - first + KEEP_FILLED) {
      for (const c of [...this.filled]) if (c < first - 2 || c >= end + 2) this.empty(c);
    }
  }

  // Draws the rows of chunk c. A chunk above the view that changes height
  // moves the scroll position by as much, so what is in view stays put.
  fill(c, keepView) {
    if (this.filled.has(c) || c < 0 || c >= this.nodes.length) return;
    const node = this.nodes[c];
    const above = keepView && this.scroller && node.getBoundingClientRect().top < this.scroller.getBoundingClientRect().top;
    node.innerHTML = diffRowsHtml(this.rows, this.starts, c * CHUNK, (c + 1) * CHUNK);
    node.style.height = '';
    this.filled.add(c);
    if (this.current) node.querySelector(`[data-chg="${this.current}"]`)?.classList.add('current');
    if (!this.scroller) return;
    const h = node.offsetHeight;
    const delta = h - this.heights[c];
    this.heights[c] = h;
    if (above && delta) this.scroller.scrollTop += delta;
  }

  empty(c) {
    const node = this.nodes[c];
    this.heights[c] = node.offsetHeight || this.heights[c];
    node.style.height = `${this.heights[c]}px`;
    node.replaceChildren();
    this.filled.delete(c);
  }

  // Scrolls change block n to the middle of the view; `current` marks it as
  // the current block. Answers the block's row.
  show(n, current) {
    const i = blockRow(this.starts, n);
    if (i < 0) return null;
    if (current) {
      this.current = n;
      for (const r of this.box.querySelectorAll('.dr.current')) r.classList.remove('current');
    }
    const c = Math.floor(i / CHUNK);
    if (this.attach()) {
      this.measure();
      for (const k of [c - 1, c, c + 1]) this.fill(k, true);
    } else {
      this.fill(c, false);
    }
    const row = this.nodes[c].querySelector(`[data-chg="${n}"]`);
    if (!row) return null;
    if (current) row.classList.add('current');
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
  const { starts, count } = changeBlocks(rows);
  el.innerHTML = diffHeader(d, leftLabel, rightLabel);
  views.set(el, new DiffChunks(el, rows, starts));
  return count;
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
