// Answers to a program's colour queries (OSC 4, 10, 11 and 12 with "?")
// from a terminal that is not in the page. The widget answers them only
// once it draws (its colours live in its renderer), and a console started
// or kept hidden holds a terminal that does not: a program that picks its
// light or dark look from the background would wait for an answer that
// never comes. Such a terminal answers with the theme's colours here; a
// drawn one answers as the widget does, with any colours the program set.

const ANSI_NAMES = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite'];
// The widget's own colours for what a theme leaves out.
const DEFAULT_ANSI = ['#2e3436', '#cc0000', '#4e9a06', '#c4a000', '#3465a4', '#75507b', '#06989a', '#d3d7cf',
  '#555753', '#ef2929', '#8ae234', '#fce94f', '#729fcf', '#ad7fa8', '#34e2e2', '#eeeeec'];
const DEFAULTS = { foreground: '#ffffff', background: '#000000', cursor: '#ffffff' };

// [r, g, b] of a CSS colour as themes write them (#rgb, #rrggbb, #rrggbbaa, rgb(), rgba()), or null.
export function rgbOf(css) {
  const s = String(css ?? '').trim();
  let m = /^#([0-9a-f]{3})$/i.exec(s);
  if (m) return [...m[1]].map((h) => parseInt(h + h, 16));
  m = /^#([0-9a-f]{6})(?:[0-9a-f]{2})?$/i.exec(s);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(s);
  if (m) return [m[1], m[2], m[3]].map((v) => Math.min(255, Number(v)));
  return null;
}

// Colour number n (0-255) of a theme: its 16, then the 6x6x6 cube and the grey ramp.
export function paletteColor(theme, n) {
  if (n < 16) return rgbOf(theme && theme[ANSI_NAMES[n]]) || rgbOf(DEFAULT_ANSI[n]);
  if (n < 232) {
    const v = [0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff];
    const i = n - 16;
    return [v[Math.floor(i / 36) % 6], v[Math.floor(i / 6) % 6], v[i % 6]];
  }
  const g = 8 + (n - 232) * 10;
  return [g, g, g];
}

const hex16 = (v) => { const h = v.toString(16).padStart(2, '0'); return h + h; };
const rgbText = ([r, g, b]) => `rgb:${hex16(r)}/${hex16(g)}/${hex16(b)}`;

// The answer to OSC <ident>;<data> for a theme: the queried colours as the widget writes
// them, in order, or '' when nothing is asked. OSC 10 and 11 take further slots for the
// next of foreground, background and cursor, as xterm does.
export function colorReplies(ident, data, theme) {
  const slots = String(data).split(';');
  let out = '';
  if (ident === 4) {
    for (let i = 0; i + 1 < slots.length; i += 2) {
      const n = Number(slots[i]);
      if (slots[i + 1] !== '?' || !/^\d+$/.test(slots[i]) || n > 255) continue;
      out += `\x1b]4;${n};${rgbText(paletteColor(theme, n))}\x1b\\`;
    }
    return out;
  }
  const special = ['foreground', 'background', 'cursor'];
  for (let i = 0, k = ident - 10; i < slots.length && k < special.length; i++, k++) {
    if (slots[i] !== '?') continue;
    const c = rgbOf(theme && theme[special[k]]) || rgbOf(DEFAULTS[special[k]]);
    out += `\x1b]${10 + k};${rgbText(c)}\x1b\\`;
  }
  return out;
}

// A terminal not in the page answers colour queries with theme()'s colours; a drawn one
// leaves them to the widget.
export function answerColorQueries(term, theme) {
  return [4, 10, 11, 12].map((ident) => term.parser.registerOscHandler(ident, (data) => {
    if (term.element) return false;
    const reply = colorReplies(ident, data, theme());
    if (reply) term.input(reply, false);
    return true;
  }));
}
