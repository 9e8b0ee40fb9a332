// The picture behind the consoles, as pure functions: the kept state and its
// changes, the starter pictures, and the pipeline that turns a picture into
// coarse pixel art or a blurred wash toned against the page's background.
// Pixels are RGBA byte arrays; colours are worked on in Oklab.

export const MAX_PICTURE = 200000;
export const MAX_RECENT = 6;
export const LOOKS = [['pixelart', 'Pixel art'], ['blur', 'Very blurred']];
export const BLOCKS = [['fine', 'Small'], ['medium', 'Medium'], ['coarse', 'Large']];
export const BLOCK_COLUMNS = { fine: 192, medium: 144, coarse: 96 };
export const ZOOM_STEPS = [25, 33, 50, 67, 75, 90, 100, 110, 125, 150, 175, 200, 250, 300];

const PICTURE = /^data:image\/(jpeg|png|webp);base64,[A-Za-z0-9+/=]*$/;
export const isPicture = (v) => typeof v === 'string' && v.length <= MAX_PICTURE && PICTURE.test(v);

const num = (v, dflt) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A stored value made sound: anything that is not a picture is dropped.
export function normaliseBg(value) {
  const v = value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  let shown = isPicture(v.shown) ? v.shown : isPicture(v.master) ? v.master : null;
  const recent = [];
  for (const p of [...(Array.isArray(v.recent) ? v.recent : []), shown]) {
    if (recent.length >= MAX_RECENT) break;
    if (isPicture(p) && !recent.includes(p)) recent.push(p);
  }
  if (shown && !recent.includes(shown)) shown = null;
  const given = Number.isInteger(v.given) && v.given > 0 ? v.given : 0;
  return {
    shown,
    look: v.look === 'blur' ? 'blur' : 'pixelart',
    blocks: v.blocks === 'fine' || v.blocks === 'coarse' ? v.blocks : 'medium',
    bright: Math.round(clamp(num(v.bright, 50), 10, 100)),
    zoom: Math.round(clamp(num(v.zoom, 100), 25, 300)),
    recent,
    given,
  };
}

export const choosePicture = (st, url) => normaliseBg({ ...st, shown: url, recent: [url, ...st.recent.filter((p) => p !== url)].slice(0, MAX_RECENT) });
export const pickPicture = (st, url) => normaliseBg({ ...st, shown: url && st.recent.includes(url) ? url : null });
export const forgetPicture = (st, url) => normaliseBg({ ...st, recent: st.recent.filter((p) => p !== url), shown: st.shown === url ? null : st.shown });
export const changeBg = (st, patch) => normaliseBg({ ...st, ...patch });

export function zoomUp(z) {
  const s = ZOOM_STEPS.find((x) => x > z);
  return s === undefined ? 300 : s;
}
export function zoomDown(z) {
  const below = ZOOM_STEPS.filter((x) => x < z);
  return below.length ? below[below.length - 1] : 25;
}

// What the drawing is handed, or null without a shown picture.
export const drawWhat = (st) => (st.shown ? { master: st.shown, look: st.look, blocks: st.blocks, bright: st.bright, zoom: st.zoom } : null);

// A picture's key: its length and the FNV-1a hash of its UTF-16 code units.
export function pictureKey(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return `${s.length}:${(h >>> 0).toString(16)}`;
}

// The starter set offered: retired pictures replaced in place, the current
// ones added up to six, given set to the set's version.
export function offerStarters(st, starters, version, retired) {
  const map = retired || {};
  const list = [];
  let shown = st.shown;
  for (const p of st.recent) {
    let q = p;
    const idx = map[pictureKey(p)];
    if (idx !== undefined && isPicture(starters[idx])) q = starters[idx];
    if (p === shown) shown = q;
    if (!list.includes(q)) list.push(q);
  }
  const targets = new Set(Object.values(map));
  starters.forEach((p, i) => {
    if (list.length >= MAX_RECENT || !isPicture(p) || list.includes(p)) return;
    if (st.given > 0 && targets.has(i)) return;
    list.push(p);
  });
  return normaliseBg({ ...st, recent: list, shown, given: version });
}

// ---- colour ----------------------------------------------------------------

const TO_LINEAR = new Float64Array(256);
for (let i = 0; i < 256; i++) {
  const c = i / 255;
  TO_LINEAR[i] = c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

export function toOklab(r, g, b) {
  const R = TO_LINEAR[r], G = TO_LINEAR[g], B = TO_LINEAR[b];
  const l = Math.cbrt(0.4122214708 * R + 0.5363325363 * G + 0.0514459929 * B);
  const m = Math.cbrt(0.2119034982 * R + 0.6806995451 * G + 0.1073969566 * B);
  const s = Math.cbrt(0.0883024619 * R + 0.2817188376 * G + 0.6299787005 * B);
  return [
    0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
  ];
}

const encode = (v) => {
  const c = v <= 0.0031308 ? 12.92 * v : 1.055 * Math.pow(v, 1 / 2.4) - 0.055;
  return Math.round(clamp(c * 255, 0, 255));
};

export function fromOklab(L, a, b) {
  const l = (L + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m = (L - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s = (L - 0.0894841775 * a - 1.2914855480 * b) ** 3;
  return [
    encode(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
    encode(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
    encode(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s),
  ];
}

// A colour as CSS writes it: "#abc", "#aabbcc", "rgb(...)" or "rgba(...)".
export function parseColor(text) {
  const t = String(text || '').trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(t);
  if (m) return [...m[1]].map((c) => parseInt(c + c, 16));
  m = /^#([0-9a-f]{6})$/.exec(t);
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/.exec(t);
  if (m) return [1, 2, 3].map((i) => Math.round(clamp(Number(m[i]), 0, 255)));
  return null;
}

export function lightnessOf(text) {
  const c = parseColor(text);
  return c ? toOklab(c[0], c[1], c[2])[0] : null;
}

// Oklab of every pixel, three numbers each.
export function labPixels(px) {
  const n = px.length >> 2;
  const out = new Float64Array(n * 3);
  for (let i = 0; i < n; i++) {
    const [L, a, b] = toOklab(px[i * 4], px[i * 4 + 1], px[i * 4 + 2]);
    out[i * 3] = L; out[i * 3 + 1] = a; out[i * 3 + 2] = b;
  }
  return out;
}

const dist2 = (p, i, q, j) => {
  const x = p[i] - q[j], y = p[i + 1] - q[j + 1], z = p[i + 2] - q[j + 2];
  return x * x + y * y + z * z;
};

// ---- blur ------------------------------------------------------------------

// Box blur of all four channels: each pass blurs rows then columns with a
// moving average over 2r+1 pixels, the border pixel repeated past the edges.
export function boxBlur(px, w, h, radius, passes = 3) {
  let src = Uint8ClampedArray.from(px);
  if (radius <= 0) return src;
  const span = 2 * radius + 1;
  const line = (get, set, len) => {
    for (let c = 0; c < 4; c++) {
      let sum = 0;
      for (let k = -radius; k <= radius; k++) sum += get(clamp(k, 0, len - 1), c);
      const out = new Float64Array(len);
      for (let i = 0; i < len; i++) {
        out[i] = sum / span;
        sum += get(Math.min(len - 1, i + radius + 1), c) - get(Math.max(0, i - radius), c);
      }
      for (let i = 0; i < len; i++) set(i, c, out[i]);
    }
  };
  for (let p = 0; p < passes; p++) {
    const mid = new Uint8ClampedArray(src.length);
    for (let y = 0; y < h; y++) line((x, c) => src[(y * w + x) * 4 + c], (x, c, v) => { mid[(y * w + x) * 4 + c] = v; }, w);
    const next = new Uint8ClampedArray(src.length);
    for (let x = 0; x < w; x++) line((y, c) => mid[(y * w + x) * 4 + c], (y, c, v) => { next[(y * w + x) * 4 + c] = v; }, h);
    src = next;
  }
  return src;
}

// ---- palette and pixel art ------------------------------------------------

// At most `size` colours for the pixels (Oklab, three numbers each): the
// farthest-first centres refined by ten rounds of k-means.
export function paletteOf(lab, size = 20) {
  const n = lab.length / 3;
  if (!n) return [];
  const step = Math.max(1, Math.floor(n / 20000));
  const samples = [];
  for (let i = 0; i < n; i += step) samples.push(lab[i * 3], lab[i * 3 + 1], lab[i * 3 + 2]);
  const S = Float64Array.from(samples);
  const count = S.length / 3;
  const centres = [];
  const mean = [0, 0, 0];
  for (let i = 0; i < count; i++) for (let c = 0; c < 3; c++) mean[c] += S[i * 3 + c] / count;
  centres.push(...mean);
  const near = new Float64Array(count).fill(Infinity);
  while (centres.length / 3 < size) {
    const last = centres.length - 3;
    let best = -1, far = 1e-7;
    for (let i = 0; i < count; i++) {
      const d = dist2(S, i * 3, centres, last);
      if (d < near[i]) near[i] = d;
      if (near[i] > far) { far = near[i]; best = i; }
    }
    if (best < 0) break;
    centres.push(S[best * 3], S[best * 3 + 1], S[best * 3 + 2]);
  }
  const k = centres.length / 3;
  let used = new Array(k).fill(true);
  for (let round = 0; round < 10; round++) {
    const sums = new Float64Array(k * 3), counts = new Array(k).fill(0);
    for (let i = 0; i < count; i++) {
      let bi = 0, bd = Infinity;
      for (let j = 0; j < k; j++) {
        const d = dist2(S, i * 3, centres, j * 3);
        if (d < bd) { bd = d; bi = j; }
      }
      counts[bi]++;
      for (let c = 0; c < 3; c++) sums[bi * 3 + c] += S[i * 3 + c];
    }
    for (let j = 0; j < k; j++) if (counts[j]) for (let c = 0; c < 3; c++) centres[j * 3 + c] = sums[j * 3 + c] / counts[j];
    used = counts.map((c) => c > 0);
  }
  const pal = [];
  for (let j = 0; j < k; j++) if (used[j]) pal.push([centres[j * 3], centres[j * 3 + 1], centres[j * 3 + 2]]);
  return pal;
}

const palDist2 = (p, q) => (p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2 + (p[2] - q[2]) ** 2;

function nearest(pal, L, a, b) {
  let bi = 0, bd = Infinity;
  for (let j = 0; j < pal.length; j++) {
    const d = (pal[j][0] - L) ** 2 + (pal[j][1] - a) ** 2 + (pal[j][2] - b) ** 2;
    if (d < bd) { bd = d; bi = j; }
  }
  return bi;
}

// The grid of a picture of w × h pixels for a pixel size.
export function gridOf(w, h, blocks) {
  const cols = Math.max(1, Math.min(BLOCK_COLUMNS[blocks] || BLOCK_COLUMNS.medium, w));
  const rows = Math.max(1, Math.round(h * cols / w));
  const k = Math.max(1, Math.floor(w / cols));
  return { cols, rows, k };
}

// Pixel art from pixels of cols·k × rows·k (lab: their Oklab values, blurLab
// those of the blurred copy or null): each block takes the palette colour
// with the most weight, edges weighing more; isolated blocks are then
// smoothed away.
export function pixelArt(lab, blurLab, cols, rows, k, pal) {
  const w = cols * k;
  const grid = new Array(cols * rows);
  const votes = new Float64Array(pal.length);
  for (let by = 0; by < rows; by++) {
    for (let bx = 0; bx < cols; bx++) {
      votes.fill(0);
      for (let y = by * k; y < by * k + k; y++) {
        for (let x = bx * k; x < bx * k + k; x++) {
          const i = (y * w + x) * 3;
          const j = nearest(pal, lab[i], lab[i + 1], lab[i + 2]);
          const d = blurLab ? Math.sqrt(dist2(lab, i, blurLab, i)) : 0;
          votes[j] += 1 + 3.5 * Math.min(1, d / 0.12);
        }
      }
      let best = 0;
      for (let j = 1; j < pal.length; j++) if (votes[j] > votes[best]) best = j;
      grid[by * cols + bx] = best;
    }
  }
  const clean = despeckle(grid, cols, rows, pal);
  const count = new Array(pal.length).fill(0);
  for (const c of clean) count[c]++;
  return { cols, rows, grid: clean, pal, count };
}

// A block unlike all eight neighbours takes their most common colour.
export function despeckle(grid, cols, rows, pal) {
  if (cols < 3 || rows < 3) return grid.slice();
  const out = grid.slice();
  const close = 0.05 * 0.05;
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < cols; x++) {
      const me = grid[y * cols + x];
      const around = [];
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          if (!dx && !dy) continue;
          const nx = clamp(x + dx, 0, cols - 1), ny = clamp(y + dy, 0, rows - 1);
          if (nx === x && ny === y) continue;
          around.push(grid[ny * cols + nx]);
        }
      }
      if (!around.length || around.some((c) => c === me || palDist2(pal[c], pal[me]) < close)) continue;
      const tally = new Map();
      for (const c of around) tally.set(c, (tally.get(c) || 0) + 1);
      let best = -1, most = 0;
      for (const [c, n] of tally) if (n > most || (n === most && c < best)) { best = c; most = n; }
      out[y * cols + x] = best;
    }
  }
  return out;
}

// ---- tone ------------------------------------------------------------------

// The lightness band the picture is squeezed into, next to the background.
export function toneBand(B, bright, D) {
  let r = 0.6;
  if (typeof D === 'number' && Number.isFinite(D)) r = clamp(2 * (Math.abs(D - B) - 0.06), 0.2, 0.6);
  const i = clamp(bright, 0, 100) / 100 * r;
  if (B >= 0.6) return { lo: Math.max(0.05, B - i / 2), hi: B, light: true };
  return { lo: B, hi: Math.min(0.97, B + i), light: false };
}

// The mapping of lightness into the band for colours of these lightnesses
// and weights: (L) → { L: new lightness, chroma: factor for a and b }.
export function toneMapper(lights, weights, band) {
  const bins = new Float64Array(256);
  let total = 0;
  const binOf = (L) => clamp(Math.round(L * 255), 0, 255);
  lights.forEach((L, i) => { const w = weights[i]; bins[binOf(L)] += w; total += w; });
  let lo = 0, hi = 255;
  for (let acc = 0, b = 0; b < 256; b++) { acc += bins[b]; if (acc >= total * 0.01) { lo = b; break; } }
  for (let acc = 0, b = 255; b >= 0; b--) { acc += bins[b]; if (acc >= total * 0.01) { hi = b; break; } }
  const u = lo / 255, v = Math.max(lo, hi) / 255;
  const p = Math.min(band.hi - band.lo, 3 * (v - u));
  const below = new Float64Array(257);
  for (let b = 0; b < 256; b++) below[b + 1] = below[b] + bins[b];
  return (L) => {
    const t = v <= u ? 0 : clamp((L - u) / (v - u), 0, 1);
    const bin = binOf(L);
    const q = total > 0 ? (band.light ? below[bin + 1] : below[bin]) / total : 0;
    const c = 0.65 * t + 0.35 * q;
    const nl = band.light ? band.hi - (1 - c) * p : band.lo + c * p;
    let f = nl <= L ? nl / Math.max(L, 0.0001) : (1 - nl) / Math.max(1 - L, 0.0001);
    f = Math.max(band.light ? 0.4 : 0.2, Math.min(1, f));
    return { L: nl, chroma: f };
  };
}

// The RGBA pixels drawn for a processed picture, toned for a background of
// lightness B and dim text of lightness D.
export function renderPixels(pic, bright, B, D) {
  const band = toneBand(B, bright, D);
  if (pic.art) {
    const { pal, count, grid } = pic.art;
    const map = toneMapper(pal.map((c) => c[0]), count, band);
    const rgb = pal.map(([L, a, b]) => { const m = map(L); return fromOklab(m.L, a * m.chroma, b * m.chroma); });
    const out = new Uint8ClampedArray(grid.length * 4);
    grid.forEach((c, i) => { out.set(rgb[c], i * 4); out[i * 4 + 3] = 255; });
    return out;
  }
  const lab = labPixels(pic.px);
  const n = lab.length / 3;
  const lights = new Array(n);
  for (let i = 0; i < n; i++) lights[i] = lab[i * 3];
  const map = toneMapper(lights, new Array(n).fill(1), band);
  const out = new Uint8ClampedArray(n * 4);
  for (let i = 0; i < n; i++) {
    const m = map(lab[i * 3]);
    out.set(fromOklab(m.L, lab[i * 3 + 1] * m.chroma, lab[i * 3 + 2] * m.chroma), i * 4);
    out[i * 4 + 3] = 255;
  }
  return out;
}

// The background size that covers the view, times the zoom.
export function coverSize(vw, vh, w, h, zoom) {
  if (!(vw > 0 && vh > 0 && w > 0 && h > 0)) return null;
  const scale = Math.max(vw / w, vh / h) * zoom / 100;
  return { w: Math.max(1, Math.round(w * scale)), h: Math.max(1, Math.round(h * scale)) };
}

// Decoding targets: a chosen file's longer side at most 480 px, the blur's
// at most 96 (never enlarged).
export function fitInside(w, h, longest) {
  const s = Math.min(1, longest / Math.max(w, h));
  return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) };
}

export const blurRadius = (w, h) => Math.max(2, Math.round(Math.max(w, h) / 16));
export const edgeRadius = (k) => Math.max(2, Math.round(2.5 * k));
export const JPEG_QUALITIES = [0.85, 0.75, 0.6, 0.45];

// The rail button's and the popover's words.
export const bgButtonTip = (st) => (st.shown ? 'Picture behind the console: change it' : 'Picture behind the console: choose one');
export const chooseLabel = (st) => (st.shown ? 'Choose another picture...' : 'Choose a picture...');
export const BAD_FILE = 'That file could not be read as a picture. Choose a JPEG, PNG or WebP.';
export const keptKb = (url) => Math.round(url.length / 1024);
