// The model both pages share: platform words, escaping, themes, report
// Markdown with its charts, and small text helpers. Pure functions and
// constant tables only; nothing here talks to the core.
import { THEMES } from './themes.js';

export { THEMES };
export * from './lists-model.js';
export * from './phone-texts.js';
// The reminder rules: dates in a text, buckets, notices, the calendar file.
export * from './reminders-model.js';

// ---- platform ---------------------------------------------------------

let platform = 'windows';

export function setPlatform(p) {
  platform = p === 'macos' || p === 'linux' ? p : 'windows';
}
export const isMac = () => platform === 'macos';
export const pathsIgnoreCase = () => platform !== 'linux';
export const primaryModifier = () => (isMac() ? 'Cmd' : 'Ctrl');

export function shortcutText(s) {
  if (!isMac()) return s;
  return String(s)
    .replace(/Ctrl\+(?!Tab\b|Shift\+Tab\b)/g, 'Cmd+')
    .replace(/\bAlt(?=\+| or F\d)/g, 'Option');
}

export function trashName() {
  return platform === 'macos' ? 'Trash' : platform === 'linux' ? 'trash' : 'Recycle Bin';
}
export function fileManagerName() {
  return platform === 'macos' ? 'Finder' : platform === 'linux' ? 'your file manager' : 'Explorer';
}
export function dictation() {
  if (platform === 'windows') return { button: true, hint: 'Press Win+H in this box instead.' };
  if (platform === 'macos') return { button: false, hint: 'To dictate, press the microphone key (F5) or Fn twice in this box.' };
  return { button: false, hint: '' };
}

// ---- words --------------------------------------------------------------

// A count with its noun, so that a sentence agrees with its number.
export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// ---- escaping ---------------------------------------------------------

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

// The lasting banner's lines for what keeps sessions from starting or being followed: each
// start-up problem with what it leaves out. Empty when nothing is wrong (the banner hides).
export const DISK_FULL = 'The disk is full: Brambletide cannot save sessions, settings or records until there is room.';

// The lasting banner: what keeps sessions from starting or being followed, and a full disk
// while the page's saves fail for it.
export function startupBannerHtml(info, diskFull = false) {
  const lines = [];
  if (diskFull) lines.push(DISK_FULL);
  if (!info) return lines.join('<br>');
  if (!info.claude) lines.push('The <b>claude</b> CLI was not found on PATH - sessions cannot start. Install it with <code>curl -fsSL https://claude.ai/install.sh | bash</code>, then run <code>claude</code> once to sign in.');
  const problems = Array.isArray(info.startup_problems) ? info.startup_problems : [];
  for (const p of problems) lines.push(`Startup problem: ${esc(p.text)} - ${esc(p.missing)}.`);
  return lines.join('<br>');
}

// ---- themes -------------------------------------------------------------

export const DEFAULT_THEME = 'signal-dark';

export function themeFor(id, prefersDark) {
  if (id === 'system') return themeById(prefersDark ? 'signal-dark' : 'signal-light');
  return themeById(id) || themeById(DEFAULT_THEME);
}
function themeById(id) { return THEMES.find((t) => t.id === id) || null; }

export function themeCssVars(t) {
  const u = t.ui, k = t.term;
  return {
    '--bg': u.bg, '--side': u.side, '--panel': u.panel, '--panel2': u.panel2,
    '--line': u.line, '--text': u.text, '--strong': u.strong, '--muted': u.muted,
    '--faint': u.faint, '--accent': u.accent, '--accent-ink': u.accentInk, '--wire': u.wire,
    '--st-working': u.working, '--st-needs': u.needs, '--st-done': u.done,
    '--st-starting': u.starting, '--on-status': u.onStatus,
    '--t-red': k.red, '--t-green': k.green,
    '--c1': k.blue, '--c2': k.green, '--c3': k.yellow, '--c4': k.magenta,
    '--c5': k.red, '--c6': k.cyan, '--c7': k.brightMagenta, '--c8': k.brightGreen,
    '--focus': focusColor(u),
  };
}

// WCAG's contrast ratio of two #rrggbb colours.
export function contrastRatio(a, b) {
  const lum = (hex) => {
    const c = [0, 1, 2].map((i) => parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [x, y] = [lum(a), lum(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

// The keyboard focus ring: the accent where it stands out at least 3:1 against every
// background the interface draws, else the strongest text colour.
export function focusColor(u) {
  const grounds = [u.bg, u.side, u.panel, u.panel2];
  return [u.accent, u.strong, u.text].find((c) => grounds.every((g) => contrastRatio(c, g) >= 3)) || u.strong;
}

// Mixes colour a into b with weight w for a, per channel.
export function mixHex(a, b, w) {
  const ch = (h, i) => parseInt(h.slice(1 + 2 * i, 3 + 2 * i), 16);
  let out = '#';
  for (let i = 0; i < 3; i++) {
    const v = Math.round(ch(a, i) * w + ch(b, i) * (1 - w));
    out += v.toString(16).padStart(2, '0');
  }
  return out;
}

// Claude Code draws 24-bit colours past the palette (white among them, its reply's bullet): every
// terminal darkens or lightens a colour below this ratio against its background.
export const TERM_MIN_CONTRAST = 3;

export function themeTermColors(t) {
  return {
    background: t.ui.bg,
    foreground: t.ui.text,
    cursor: t.ui.text,
    cursorAccent: t.ui.bg,
    selectionBackground: mixHex(t.ui.accent, t.ui.bg, 0.35),
    ...t.term,
  };
}

// ---- inline and report Markdown --------------------------------------

export function inlineMd(line) {
  let s = esc(line);
  const codes = [];
  s = s.replace(/`([^`]+)`/g, (_, c) => { codes.push(c); return `\u0000${codes.length - 1}\u0000`; });
  s = s.replace(/\[([^\]]+)\]\((https?:\/\/[^)\s]+)\)/g, (_, label, href) => `<a href="${href}" data-ext="1">${label}</a>`);
  s = s.replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
  s = s.replace(/(^|[\s(])\*(?=\S)([^*]+)\*/g, '$1<i>$2</i>');
  s = s.replace(/\u0000(\d+)\u0000/g, (_, i) => `<code>${codes[+i]}</code>`);
  return s;
}

export function parseChart(text) {
  let spec;
  try { spec = JSON.parse(text); } catch { return null; }
  if (!spec || typeof spec !== 'object' || !Array.isArray(spec.labels) || !Array.isArray(spec.series)) return null;
  const series = spec.series.filter((s) => s && typeof s === 'object' && Array.isArray(s.values));
  if (!series.length) return null;
  return {
    type: spec.type === 'line' ? 'line' : 'bar',
    title: typeof spec.title === 'string' ? spec.title : '',
    labels: spec.labels.map((l) => String(l)),
    series: series.map((s) => ({ name: String(s.name ?? ''), values: s.values.map((v) => (typeof v === 'number' && isFinite(v) ? v : 0)) })),
  };
}

// The axis top: the largest value (at least 1) rounded up at its leading digit.
export function chartTop(max) {
  const m = Math.max(1, max);
  const p = Math.pow(10, Math.floor(Math.log10(m)));
  return Math.ceil(m / p) * p;
}

export function axisLabel(v) {
  if (v >= 1000) {
    const k = v / 1000;
    return (Number.isInteger(k) ? String(k) : k.toFixed(1)) + 'k';
  }
  return Number.isInteger(v) ? String(v) : String(+v.toFixed(2));
}

export function chartGrid(max) {
  const top = chartTop(max);
  return [0, 0.25, 0.5, 0.75, 1].map((f) => ({ value: top * f, label: axisLabel(top * f) }));
}

export function chartSvg(c) {
  const X0 = 46, W = 582, Y0 = 186, H = 160;
  const n = Math.max(1, c.labels.length);
  let max = 0;
  for (const s of c.series) for (const v of s.values) max = Math.max(max, v);
  const top = chartTop(max);
  const y = (v) => Y0 - (v / top) * H;
  const slot = W / n;
  const cx = (i) => X0 + slot * i + slot / 2;
  const colour = (i) => `var(--c${(i % 5) + 1})`;
  const fmt = (v) => +v.toFixed(2);
  const parts = [];
  for (const g of chartGrid(max)) {
    const gy = fmt(y(g.value));
    parts.push(`<line x1="${X0}" x2="${X0 + W}" y1="${gy}" y2="${gy}" class="grid"/>`);
    parts.push(`<text x="40" y="${gy}" text-anchor="end" class="axis">${g.label}</text>`);
  }
  const every = Math.ceil(n / 12);
  c.labels.forEach((l, i) => {
    if (i % every === 0) parts.push(`<text x="${fmt(cx(i))}" y="202" text-anchor="middle" class="axis">${esc(l)}</text>`);
  });
  c.series.forEach((s, si) => {
    const col = colour(si);
    if (c.type === 'line') {
      const pts = c.labels.map((_, i) => `${fmt(cx(i))},${fmt(y(s.values[i] || 0))}`).join(' ');
      parts.push(`<polyline fill="none" stroke="${col}" stroke-width="2" points="${pts}"/>`);
      c.labels.forEach((l, i) => {
        const v = s.values[i] || 0;
        parts.push(`<circle cx="${fmt(cx(i))}" cy="${fmt(y(v))}" r="2.5" fill="${col}"><title>${esc(l)}: ${v}</title></circle>`);
      });
    } else {
      const bw = (slot * 0.7) / c.series.length;
      c.labels.forEach((l, i) => {
        const v = s.values[i] || 0;
        const x = cx(i) - (bw * c.series.length) / 2 + bw * si;
        const h = (v / top) * H;
        parts.push(`<rect x="${fmt(x)}" y="${fmt(Y0 - h)}" width="${fmt(Math.max(1, bw - 1))}" height="${fmt(h)}" rx="2" fill="${col}"><title>${esc(l)}: ${v}</title></rect>`);
      });
    }
  });
  if (c.title) parts.push(`<text x="46" y="16" class="title">${esc(c.title)}</text>`);
  if (c.series.length > 1) {
    const legend = c.series.map((s, i) => `<tspan fill="${colour(i)}">■</tspan> ${esc(s.name)}  `).join('');
    parts.push(`<text x="628" y="16" text-anchor="end" class="legend" xml:space="preserve">${legend}</text>`);
  }
  const label = esc(c.title || 'chart');
  return `<svg class="chart" viewBox="0 0 640 220" role="img" aria-label="${label}">${parts.join('')}</svg>`;
}

const NUM_CELL = /^[+-]?[\d,.]+%?$/;
const SEP_ROW = /^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/;
const LIST_ITEM = /^\s*(?:[-*]|\d+\.)\s/;

function cells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

export function reportMd(text) {
  const lines = String(text ?? '').replace(/\r/g, '').split('\n');
  const out = [];
  let i = 0;
  const startsBlock = (k) => {
    const l = lines[k];
    return l.startsWith('```') || /^#{1,4} /.test(l) || LIST_ITEM.test(l) ||
      (l.includes('|') && k + 1 < lines.length && SEP_ROW.test(lines[k + 1]) && lines[k + 1].includes('-'));
  };
  while (i < lines.length) {
    const line = lines[i];
    if (line.startsWith('```')) {
      const lang = line.slice(3).trim().split(/\s+/)[0].toLowerCase();
      const body = [];
      i++;
      while (i < lines.length && !lines[i].startsWith('```')) body.push(lines[i++]);
      i++;
      const text = body.join('\n');
      const chart = lang === 'chart' ? parseChart(text) : null;
      out.push(chart ? `<figure class="mdchart">${chartSvg(chart)}</figure>` : `<pre><code>${esc(text)}</code></pre>`);
      continue;
    }
    const h = /^(#{1,4}) (.*)$/.exec(line);
    if (h) { const lv = h[1].length + 1; out.push(`<h${lv}>${inlineMd(h[2])}</h${lv}>`); i++; continue; }
    if (line.includes('|') && i + 1 < lines.length && SEP_ROW.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = cells(line);
      i += 2;
      const rows = [];
      while (i < lines.length && lines[i].includes('|') && lines[i].trim()) rows.push(cells(lines[i++]));
      const td = (c, tag) => `<${tag}${NUM_CELL.test(c) ? ' class="n"' : ''}>${inlineMd(c)}</${tag}>`;
      out.push(`<table><thead><tr>${head.map((c) => td(c, 'th')).join('')}</tr></thead><tbody>${rows.map((r) => `<tr>${r.map((c) => td(c, 'td')).join('')}</tr>`).join('')}</tbody></table>`);
      continue;
    }
    if (LIST_ITEM.test(line)) {
      const ordered = /^\s*\d+\./.test(line);
      const items = [];
      while (i < lines.length && LIST_ITEM.test(lines[i])) items.push(lines[i++].replace(LIST_ITEM, ''));
      const tag = ordered ? 'ol' : 'ul';
      out.push(`<${tag}>${items.map((t) => `<li>${inlineMd(t)}</li>`).join('')}</${tag}>`);
      continue;
    }
    if (!line.trim()) { i++; continue; }
    const para = [line];
    i++;
    while (i < lines.length && lines[i].trim() && !startsBlock(i)) para.push(lines[i++]);
    out.push(`<p>${para.map(inlineMd).join('<br>')}</p>`);
  }
  return out.join('\n');
}

// ---- small helpers ------------------------------------------------------

export function cleanQuote(text) {
  let lines = String(text ?? '').replace(/\r/g, '').split('\n').map((l) => l.replace(/\s+$/, ''));
  let indent = Infinity;
  for (const l of lines) if (l.trim()) indent = Math.min(indent, l.length - l.trimStart().length);
  if (indent !== Infinity && indent > 0) lines = lines.map((l) => l.slice(Math.min(indent, l.length - l.trimStart().length)));
  let s = lines.join('\n');
  s = s.replace(/^(\s*)[●⏺•]\s*/, '$1');
  s = s.replace(/\n{3,}/g, '\n\n');
  return s.trim();
}

// A text cut into pieces, {text} and {link}, at its bare web addresses: "http://" or
// "https://" and what follows up to white space, an angle bracket or a quote, without a
// trailing ".", ",", ";", ":", "!" or "?" and without a trailing ")" while the address holds
// more ")" than "(". Two rules depend on where the text stands: `backtickEnds` ends an
// address at a backtick, the code mark of text that may hold Markdown; `bareScheme` makes a
// link of a scheme with nothing after it. A document's running text turns both off
// (DOC_LINKS in docs-model.js): its code is already out of it, and a lone scheme leads
// nowhere.
export function splitLinks(text, { backtickEnds = true, bareScheme = true } = {}) {
  const parts = [];
  const re = backtickEnds ? /https?:\/\/[^\s<>"'`]+/g : /https?:\/\/[^\s<>"']+/g;
  let last = 0, m;
  const s = String(text ?? '');
  while ((m = re.exec(s))) {
    let url = m[0];
    for (;;) {
      if (/[.,;:!?]$/.test(url)) { url = url.slice(0, -1); continue; }
      if (url.endsWith(')') && (url.split(')').length - 1) > (url.split('(').length - 1)) { url = url.slice(0, -1); continue; }
      break;
    }
    re.lastIndex = m.index + url.length;
    if (!bareScheme && /^https?:\/\/$/.test(url)) continue;
    if (m.index > last) parts.push({ text: s.slice(last, m.index) });
    parts.push({ link: url });
    last = m.index + url.length;
  }
  if (last < s.length) parts.push({ text: s.slice(last) });
  return parts;
}

function normPath(p) {
  let s = String(p ?? '').replace(/\//g, '\\').replace(/\\+$/, '');
  return pathsIgnoreCase() ? s.toLowerCase() : s;
}
export function samePath(a, b) { return normPath(a) === normPath(b); }

// A file name or path as the pages list it: a line feed in the name is shown as "↵", so it is
// never taken for a blank or breaks a row in two.
export const shownPath = (p) => String(p ?? '').replaceAll('\n', '\u21B5');
