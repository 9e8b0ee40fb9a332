// The picture behind the consoles: what is kept (the named value
// console_bg), the popover of the rail's button, the Settings controls, and
// painting the kept picture behind the consoles. The picture work itself is
// in console-bg-model.js; this module decodes, encodes and paints.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { iconSvg } from './icons.js';
import { P, PAGE, log, banner } from './page.js';
import { look } from './theme.js';
import {
  normaliseBg, choosePicture, pickPicture, forgetPicture, changeBg, zoomUp, zoomDown, drawWhat, offerStarters, isPicture,
  labPixels, boxBlur, paletteOf, gridOf, pixelArt, renderPixels, coverSize, fitInside, blurRadius, edgeRadius, lightnessOf,
  LOOKS, BLOCKS, JPEG_QUALITIES, MAX_PICTURE, bgButtonTip, chooseLabel, BAD_FILE, keptKb,
} from './console-bg-model.js';

const NAME = 'console_bg';

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('the picture could not be decoded'));
    img.src = src;
  });
}

function canvas(w, h) {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  return c;
}

// Draws an image at w × h with good smoothing, halving it first while it is
// more than twice the target both ways.
function drawAt(img, w, h, under = null) {
  let src = img, sw = img.naturalWidth || img.width, sh = img.naturalHeight || img.height;
  while (sw > 2 * w && sh > 2 * h) {
    const nw = Math.max(w, Math.round(sw / 2)), nh = Math.max(h, Math.round(sh / 2));
    const half = canvas(nw, nh);
    const g = half.getContext('2d');
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    g.drawImage(src, 0, 0, nw, nh);
    src = half; sw = nw; sh = nh;
  }
  const out = canvas(w, h);
  const g = out.getContext('2d', { willReadFrequently: true });
  if (under) { g.fillStyle = under; g.fillRect(0, 0, w, h); }
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = 'high';
  g.drawImage(src, 0, 0, w, h);
  return out;
}

// A chosen file as a JPEG data address of at most MAX_PICTURE characters
// (the last quality tried when none fits).
export async function takeInFile(file) {
  const url = URL.createObjectURL(file);
  try {
    const img = await loadImage(url);
    const size = fitInside(img.naturalWidth, img.naturalHeight, 480);
    const c = drawAt(img, size.w, size.h, '#101418');
    let out = '';
    for (const q of JPEG_QUALITIES) {
      out = c.toDataURL('image/jpeg', q);
      if (out.length <= MAX_PICTURE) break;
    }
    return out;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// A kept picture processed for its look and pixel size.
export async function processPicture(what) {
  const img = await loadImage(what.master);
  const W = img.naturalWidth, H = img.naturalHeight;
  if (what.look === 'blur') {
    const s = fitInside(W, H, 96);
    const px = drawAt(img, s.w, s.h).getContext('2d').getImageData(0, 0, s.w, s.h).data;
    return { master: what.master, look: what.look, blocks: what.blocks, w: s.w, h: s.h, px: boxBlur(px, s.w, s.h, blurRadius(s.w, s.h), 3) };
  }
  const { cols, rows, k } = gridOf(W, H, what.blocks);
  const w = cols * k, h = rows * k;
  const px = drawAt(img, w, h).getContext('2d').getImageData(0, 0, w, h).data;
  const lab = labPixels(px);
  const blurLab = k > 1 ? labPixels(boxBlur(px, w, h, edgeRadius(k), 3)) : null;
  const art = pixelArt(lab, blurLab, cols, rows, k, paletteOf(lab, 20));
  return { master: what.master, look: what.look, blocks: what.blocks, w: cols, h: rows, art };
}

// The made picture toned for the current theme, as a PNG data address.
export function paintPicture(made, bright) {
  const css = getComputedStyle(document.documentElement);
  const B = lightnessOf(css.getPropertyValue('--bg')) ?? 0.19;
  const D = lightnessOf(look().solid.brightBlack);
  const px = renderPixels(made, bright, B, D);
  const c = canvas(made.w, made.h);
  c.getContext('2d').putImageData(new ImageData(px, made.w, made.h), 0, 0);
  return c.toDataURL('image/png');
}

export class ConsoleBackground {
  constructor() {
    this.st = normaliseBg(null);
    this.made = null;
    this.painted = null;
    this.showing = 0;
    this.bg = $('termsBg');
    this.pop = $('bgPop');
    this.file = $('setBgFile');
    this.errorsTo = [];
    this.file.addEventListener('change', () => this.onFile());
    new ResizeObserver(() => this.place()).observe(this.bg);
    this.bindPopover();
    this.bindSettings();
  }

  async start() {
    let loaded = true, value = null;
    try { value = await invoke('kv_load', { name: NAME }); } catch { loaded = false; }
    const before = normaliseBg(value);
    let st = before;
    if (st.given < 2) {
      try {
        const m = await import('./console-bg-starters.js');
        st = offerStarters(st, m.STARTERS, m.STARTER_SET, m.RETIRED);
      } catch (e) {
        log('warn', `console background: the pictures Brambletide comes with could not be loaded (${errText(e)})`);
      }
    }
    this.st = st;
    this.fill();
    this.show();
    if (loaded && JSON.stringify(st) !== JSON.stringify(before)) {
      try {
        await invoke('kv_save', { name: NAME, value: st });
        log('info', `console background: the pictures Brambletide comes with were given (set ${st.given}, ${st.recent.length} pictures now)`);
      } catch (e) {
        log('warn', `console background: the pictures Brambletide comes with could not be kept (${errText(e)})`);
      }
    }
  }

  state() { return this.st; }

  async keep(st, description) {
    this.st = st;
    this.fill();
    this.show();
    try {
      await invoke('kv_save', { name: NAME, value: st });
      if (description) log('info', 'console background: ' + description);
    } catch (e) {
      banner.show('The console background could not be kept: ' + errText(e));
    }
  }

  // ---- showing -------------------------------------------------------------

  async show() {
    const mine = ++this.showing;
    const what = drawWhat(this.st);
    if (!what) {
      this.bg.classList.add('hidden');
      this.bg.style.backgroundImage = '';
      this.made = null;
      $('setBgPreview').classList.add('hidden');
      $('terms').classList.remove('seethrough');
      this.seeThrough(false);
      return;
    }
    const m = this.made;
    if (!m || m.master !== what.master || m.look !== what.look || m.blocks !== what.blocks) {
      try {
        const made = await processPicture(what);
        if (mine !== this.showing) return;
        this.made = made;
      } catch (e) {
        log('warn', `console background: the kept picture could not be shown (${errText(e)})`);
        return;
      }
    }
    if (mine !== this.showing) return;
    this.paint(what.bright);
    this.bg.classList.remove('hidden');
    this.place();
    $('setBgPreview').classList.remove('hidden');
    $('terms').classList.add('seethrough');
    this.seeThrough(true);
  }

  paint(bright) {
    if (!this.made) return;
    const png = paintPicture(this.made, bright);
    const pixel = this.made.look !== 'blur';
    for (const node of [this.bg, $('setBgPreview')]) {
      node.style.backgroundImage = `url("${png}")`;
      node.classList.toggle('blocks', pixel);
    }
  }

  repaint() {
    if (this.made && this.st.shown) this.paint(this.st.bright);
  }

  place(zoom = this.st.zoom) {
    if (!this.made || this.bg.classList.contains('hidden')) return;
    const r = this.bg.getBoundingClientRect();
    const size = coverSize(r.width, r.height, this.made.w, this.made.h, zoom);
    this.bg.style.backgroundSize = size ? `${size.w}px ${size.h}px` : '';
  }

  seeThrough(on) {
    if (P.seeThrough === on) return;
    P.seeThrough = on;
    PAGE.applyTheme && PAGE.applyTheme();
  }

  // ---- choosing a file -----------------------------------------------------

  chooseFile() { this.file.click(); }

  async onFile() {
    const f = this.file.files && this.file.files[0];
    this.file.value = '';
    if (!f) return;
    let url = '';
    try { url = await takeInFile(f); } catch { url = ''; }
    if (!isPicture(url)) { this.error(BAD_FILE); return; }
    this.error('');
    await this.keep(choosePicture(this.st, url), `a picture was chosen (kept as ${keptKb(url)} KB)`);
  }

  // Takes a picture data address as if it had been chosen from a file.
  async chooseUrl(url) {
    if (!isPicture(url)) { this.error(BAD_FILE); return false; }
    this.error('');
    await this.keep(choosePicture(this.st, url), `a picture was chosen (kept as ${keptKb(url)} KB)`);
    return true;
  }

  error(text) {
    $('setBgErr').textContent = text;
    const e = this.pop.querySelector('#bgPopErr');
    if (e) e.textContent = text;
  }

  // ---- the controls --------------------------------------------------------

  fill() {
    const st = this.st;
    const b = $('btnConsoleBg');
    if (b) {
      b.classList.toggle('has', !!st.shown);
      b.title = bgButtonTip(st);
    }
    $('setBgChoose').textContent = chooseLabel(st);
    $('setBgRemove').classList.toggle('hidden', !st.shown);
    $('setBgOptions').classList.toggle('hidden', !st.shown);
    $('setBgLook').value = st.look;
    $('setBgBlocks').value = st.blocks;
    $('setBgBlocks').disabled = st.look === 'blur';
    $('setBgBright').value = st.bright;
    $('setBgZoom').value = st.zoom;
    $('setBgZoomSays').textContent = st.zoom + '%';
    if (this.isOpen()) this.drawPopover();
  }

  bindSettings() {
    const look = $('setBgLook'), blocks = $('setBgBlocks');
    for (const [v, t] of LOOKS) look.appendChild(el('option', { value: v }, t));
    for (const [v, t] of BLOCKS) blocks.appendChild(el('option', { value: v }, t));
    $('setBgChoose').addEventListener('click', () => this.chooseFile());
    $('setBgRemove').addEventListener('click', () => this.keep(pickPicture(this.st, null), 'the picture was taken away'));
    look.addEventListener('change', () => this.keep(changeBg(this.st, { look: look.value }), 'look ' + look.value));
    blocks.addEventListener('change', () => this.keep(changeBg(this.st, { blocks: blocks.value }), 'pixel size ' + blocks.value));
    const bright = $('setBgBright');
    bright.addEventListener('input', () => this.paint(Number(bright.value)));
    bright.addEventListener('change', () => this.keep(changeBg(this.st, { bright: Number(bright.value) }), 'brightness ' + bright.value));
    const zoom = $('setBgZoom');
    zoom.addEventListener('input', () => { $('setBgZoomSays').textContent = zoom.value + '%'; this.place(Number(zoom.value)); });
    zoom.addEventListener('change', () => this.keep(changeBg(this.st, { zoom: Number(zoom.value) }), 'zoom ' + zoom.value + '%'));
  }

  isOpen() { return !this.pop.classList.contains('hidden'); }

  toggle() {
    if (this.isOpen()) this.closePopover(true);
    else this.openPopover();
  }

  openPopover() {
    this.drawPopover();
    this.pop.classList.remove('hidden');
    const b = $('btnConsoleBg').getBoundingClientRect();
    const h = this.pop.offsetHeight;
    const bottom = Math.min(window.innerHeight - 8, b.bottom + 36);
    this.pop.style.left = Math.round(b.right + 8) + 'px';
    this.pop.style.top = Math.max(8, Math.round(bottom - h)) + 'px';
    (this.pop.querySelector('.bgthumb[aria-pressed="true"]') || this.pop.querySelector('#bgPopChoose'))?.focus();
  }

  closePopover(refocus) {
    if (!this.isOpen()) return;
    this.pop.classList.add('hidden');
    if (refocus) $('btnConsoleBg')?.focus();
  }

  bindPopover() {
    this.pop.setAttribute('role', 'dialog');
    this.pop.setAttribute('aria-label', 'Picture behind the console');
    this.pop.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.closePopover(true); } });
    document.addEventListener('pointerdown', (e) => {
      if (!this.isOpen() || this.pop.contains(e.target) || e.target.closest('#btnConsoleBg')) return;
      this.closePopover(false);
    }, true);
    window.addEventListener('resize', () => this.closePopover(false));
  }

  drawPopover() {
    const st = this.st;
    const p = this.pop;
    p.innerHTML = '';
    p.appendChild(el('div', { class: 'bgtitle' }, 'Picture behind the console'));
    const recent = el('div', { id: 'bgRecent' });
    if (!st.recent.length) recent.appendChild(el('div', { class: 'hint' }, 'No picture here. Choose one: it shows behind the console as pixel art, or very blurred.'));
    st.recent.forEach((url, i) => {
      const on = url === st.shown;
      const img = el('img', { src: url, alt: `Picture ${i + 1} of ${st.recent.length}` });
      const forget = el('button', { class: 'bgforget', title: 'Forget this picture', 'aria-label': 'Forget this picture', onclick: () => this.keep(forgetPicture(this.st, url), 'a picture was forgotten') });
      forget.innerHTML = iconSvg('close');
      recent.appendChild(el('span', { class: 'bgitem' },
        el('button', { class: 'bgthumb', 'aria-pressed': on ? 'true' : 'false', title: on ? 'This picture is behind the console' : 'Put this picture behind the console', onclick: () => this.keep(pickPicture(this.st, url), 'picture ' + (i + 1) + ' shown') }, img),
        forget));
    });
    p.appendChild(recent);
    const looks = el('div', { id: 'bgLooks', class: st.recent.length ? '' : 'hidden' });
    for (const [v, t] of LOOKS) looks.appendChild(el('button', { 'aria-pressed': st.look === v ? 'true' : 'false', class: st.look === v ? 'on' : '', onclick: () => this.keep(changeBg(this.st, { look: v }), 'look ' + v) }, t));
    p.appendChild(looks);
    if (st.shown) {
      p.appendChild(el('div', { id: 'bgZoom' },
        el('button', { title: 'Smaller', disabled: st.zoom <= 25, onclick: () => this.keep(changeBg(this.st, { zoom: zoomDown(this.st.zoom) }), 'zoom') }, '−'),
        el('span', { class: 'bgzoomsays' }, st.zoom + '%'),
        el('button', { title: 'Larger', disabled: st.zoom >= 300, onclick: () => this.keep(changeBg(this.st, { zoom: zoomUp(this.st.zoom) }), 'zoom') }, '+'),
        el('button', { disabled: st.zoom === 100, onclick: () => this.keep(changeBg(this.st, { zoom: 100 }), 'zoom') }, 'Fill')));
    }
    p.appendChild(el('div', { id: 'bgPopErr', class: 'err' }, $('setBgErr').textContent));
    p.appendChild(el('div', { class: 'bgactions' },
      el('button', { id: 'bgPopChoose', onclick: () => this.chooseFile() }, chooseLabel(st)),
      el('button', { id: 'bgPopOff', disabled: !st.shown, onclick: () => this.keep(pickPicture(this.st, null), 'no picture') }, 'No picture'),
      el('button', { id: 'bgPopMore', onclick: () => { this.closePopover(false); PAGE.openSettings && PAGE.openSettings('appearance'); } }, 'More...')));
  }
}

export function startConsoleBg() {
  const c = new ConsoleBackground();
  PAGE.consoleBg = c;
  return c.start().catch((e) => log('warn', 'console background: ' + errText(e)));
}
