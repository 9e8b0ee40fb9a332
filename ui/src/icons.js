// The small symbols of the page's labels (plus, history, close, arrows, the
// more-actions dots, the group carets, the pin, a folder), drawn as inline SVG in the
// text's colour. A font cannot be relied on for them: where the system's
// fonts lack a glyph it shows as an empty box.

const PATHS = {
  plus: 'M8 3v10M3 8h10',
  history: 'M3.5 8a4.5 4.5 0 1 0 1.4-3.3M3.2 2.6v2.6h2.6M8 5.5V8l1.8 1.4',
  close: 'M4 4l8 8M12 4l-8 8',
  up: 'M8 13V3M4 7l4-4 4 4',
  down: 'M8 3v10M4 9l4 4 4-4',
  more: 'M3 8h.01M8 8h.01M13 8h.01',
  caretRight: 'M6 4l4 4-4 4',
  caretDown: 'M4 6l4 4 4-4',
  pin: 'M6 2.5h4M7 2.5v4L4.5 9h7L9 6.5v-4M8 9v4.5',
  git: 'M5 2.5v11M5 6a3 3 0 0 0 6 0M11 6a1.5 1.5 0 1 0 0-.1',
  phone: 'M5 1.5h6v13H5zM7.5 12.5h1',
  folder: 'M1.5 3.5h4.5l1.5 1.5h7v8h-13z',
};

export const ICON_NAMES = Object.keys(PATHS);

// The markup of one icon; aria-hidden, since the label's text or the
// button's title names the control.
export function iconSvg(name) {
  const d = PATHS[name];
  if (!d) throw new Error('no icon ' + name);
  const wide = name === 'more' ? ' stroke-width="2.6"' : '';
  return `<svg class="ic ic-${name}" viewBox="0 0 16 16" aria-hidden="true" focusable="false"><path d="${d}"${wide}/></svg>`;
}

// Fills every element marked data-ic="<name>" under root with its icon.
export function drawIcons(root) {
  for (const e of root.querySelectorAll('[data-ic]')) {
    if (!e.firstElementChild) e.insertAdjacentHTML('afterbegin', iconSvg(e.dataset.ic));
  }
}

// One icon as an element, for labels built with el().
export function iconEl(name) {
  const i = document.createElement('i');
  i.className = 'icw';
  i.innerHTML = iconSvg(name);
  return i;
}
