// Draws a diff into an element and installs the draggable split handles of a
// view. The markup and the arithmetic live in diff-model.js.
import { diffGrid, readSplits, saveSplit, dragSize } from './diff-model.js';

// Draws the diff; answers the number of change blocks.
export function drawDiff(el, diff, leftLabel, rightLabel) {
  const { html, changes } = diffGrid(diff, leftLabel, rightLabel);
  el.innerHTML = html;
  return changes;
}

// Scrolls change block n (from 1) of a drawn diff to the middle of its scroller.
export function showChange(el, n) {
  const row = el.querySelector(`[data-chg="${n}"]`);
  if (row) row.scrollIntoView({ block: 'center' });
  return row;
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
