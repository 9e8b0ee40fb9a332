// Small page helpers: element lookup, the banner, the confirm and text
// dialogs, and the operating-system wording.
export const $ = (id) => document.getElementById(id);

export function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined && k !== false) e.append(k);
  return e;
}

// ---- banner ---------------------------------------------------------------

export class Banner {
  constructor(node) { this.node = node; this.lasting = ''; this.lastingKind = 'err'; this.timer = null; this.transient = false; }
  show(text, kind = 'warn', ms = 7000) {
    clearTimeout(this.timer);
    this.transient = true;
    this.paint(escapeText(text), kind);
    this.timer = setTimeout(() => { this.transient = false; this.restore(); }, ms);
  }
  setLasting(html, kind = 'err') {
    this.lasting = html || '';
    this.lastingKind = kind;
    if (!this.transient) this.restore();
  }
  restore() {
    if (this.lasting) this.paint(this.lasting, this.lastingKind);
    else { this.node.className = 'banner ' + this.lastingKind + ' hidden'; this.node.innerHTML = ''; }
  }
  paint(html, kind) {
    this.node.innerHTML = html;
    this.node.className = 'banner ' + kind;
  }
}

function escapeText(t) {
  const d = document.createElement('div');
  d.textContent = String(t ?? '');
  return d.innerHTML;
}

// ---- modal helpers ------------------------------------------------------

export function bindCloseButtons(root = document) {
  root.addEventListener('click', (e) => {
    const b = e.target.closest('[data-close]');
    if (!b) return;
    const d = b.closest('dialog');
    if (d) { e.preventDefault(); d.close('cancel'); }
  });
}

function openModal(d) {
  d.returnValue = '';
  if (!d.open) d.showModal();
  return new Promise((res) => d.addEventListener('close', () => res(d.returnValue), { once: true }));
}

// button: the label of the button that agrees ("OK" unless given).
export async function confirmDialog(title, text, button = 'OK') {
  if (text === undefined) {
    const at = String(title).indexOf('\n\n');
    if (at >= 0) { text = title.slice(at + 2); title = title.slice(0, at); }
  }
  $('confirmTitle').textContent = title;
  $('confirmText').textContent = text || '';
  $('confirmOk').textContent = button;
  return (await openModal($('dlgConfirm'))) === 'ok';
}

export async function textPrompt(title, label, value = '') {
  $('textTitle').textContent = title;
  $('textLabel').textContent = label;
  const input = $('textInput');
  input.value = value;
  const p = openModal($('dlgText'));
  input.focus();
  input.select();
  return (await p) === 'ok' ? input.value.trim() : null;
}

// ---- wording for the operating system -----------------------------------

export const LINUX_WORDING = [
  ['as Windows notifications', 'as notifications'],
  ['The Windows default app', "The system's default app"],
  ['encrypted for your Windows account', 'encrypted with a key in your keyring'],
  ['while the PC was off', 'while the computer was off'],
];

export function applyWording(root, table) {
  const fix = (s) => table.reduce((t, [a, b]) => t.split(a).join(b), s);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const v = fix(n.nodeValue);
    if (v !== n.nodeValue) n.nodeValue = v;
  }
  for (const e of root.querySelectorAll('[title],[placeholder]')) {
    for (const a of ['title', 'placeholder']) {
      const v = e.getAttribute(a);
      if (v !== null) { const w = fix(v); if (w !== v) e.setAttribute(a, w); }
    }
  }
}
