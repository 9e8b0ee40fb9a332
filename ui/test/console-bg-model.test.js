import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isPicture, normaliseBg, choosePicture, pickPicture, forgetPicture, changeBg, zoomUp, zoomDown, drawWhat, pictureKey, offerStarters,
  toOklab, fromOklab, parseColor, boxBlur, paletteOf, labPixels, gridOf, pixelArt, despeckle, toneBand, toneMapper, renderPixels,
  coverSize, fitInside,
} from '../src/console-bg-model.js';
import { STARTERS, STARTER_SET, RETIRED } from '../src/console-bg-starters.js';

const pic = (n, type = 'jpeg') => `data:image/${type};base64,${'A'.repeat(n)}`;

test('what counts as a picture', () => {
  const cases = [
    [pic(10), true], [pic(10, 'png'), true], [pic(10, 'webp'), true],
    [pic(10, 'gif'), false], ['data:image/jpeg;base64,ab cd', false], ['data:image/jpeg,abc', false],
    [pic(200000 - 'data:image/jpeg;base64,'.length), true], [pic(200001 - 'data:image/jpeg;base64,'.length), false],
    [null, false], [42, false],
  ];
  for (const [v, want] of cases) assert.equal(isPicture(v), want, String(v).slice(0, 30));
});

test('a stored value is normalised on load', () => {
  assert.deepEqual(normaliseBg(null), { shown: null, look: 'pixelart', blocks: 'medium', bright: 50, zoom: 100, recent: [], given: 0 });
  const odd = normaliseBg({ look: 'sepia', blocks: 'huge', bright: 500, zoom: 'big', given: 1.5 });
  assert.deepEqual([odd.look, odd.blocks, odd.bright, odd.zoom, odd.given], ['pixelart', 'medium', 100, 100, 0]);
  assert.deepEqual([normaliseBg({ bright: 3.4, zoom: 312 }).bright, normaliseBg({ bright: 3.4, zoom: 24 }).zoom], [10, 25]);
  assert.equal(normaliseBg({ bright: 66.6 }).bright, 67);
  // An older value with only a master still shows it.
  const old = normaliseBg({ master: pic(5) });
  assert.equal(old.shown, pic(5));
  assert.deepEqual(old.recent, [pic(5)]);
  // Another image type is dropped; repeats go; at most six.
  const many = normaliseBg({ recent: [pic(1), pic(2, 'gif'), pic(1), pic(3), pic(4), pic(5), pic(6), pic(7), pic(8)], shown: pic(8) });
  assert.deepEqual(many.recent, [pic(1), pic(3), pic(4), pic(5), pic(6), pic(7)]);
  assert.equal(many.shown, null);
  assert.equal(normaliseBg({ shown: pic(2, 'gif') }).shown, null);
});

test('choosing, picking, forgetting and the zoom steps', () => {
  let st = normaliseBg({ recent: [pic(1), pic(2), pic(3), pic(4), pic(5), pic(6)] });
  st = choosePicture(st, pic(7));
  assert.equal(st.shown, pic(7));
  assert.deepEqual(st.recent, [pic(7), pic(1), pic(2), pic(3), pic(4), pic(5)]);
  st = choosePicture(st, pic(3));
  assert.deepEqual(st.recent.slice(0, 3), [pic(3), pic(7), pic(1)]);
  assert.equal(pickPicture(st, pic(1)).shown, pic(1));
  assert.equal(pickPicture(st, null).shown, null);
  assert.deepEqual(pickPicture(st, null).recent, st.recent);
  const gone = forgetPicture(st, pic(3));
  assert.equal(gone.shown, null);
  assert.ok(!gone.recent.includes(pic(3)));
  assert.equal(forgetPicture(st, pic(1)).shown, pic(3));
  assert.equal(changeBg(st, { bright: 5 }).bright, 10);
  assert.deepEqual(drawWhat(st), { master: pic(3), look: 'pixelart', blocks: 'medium', bright: 50, zoom: 100 });
  assert.equal(drawWhat(gone), null);
  const steps = [[100, 110, 90], [25, 33, 25], [300, 300, 250], [104, 110, 100], [20, 25, 25], [310, 300, 300]];
  for (const [z, up, down] of steps) assert.deepEqual([zoomUp(z), zoomDown(z)], [up, down], String(z));
});

test('the starter pictures are offered once, retired ones replaced in place', () => {
  assert.equal(STARTERS.length, 3);
  assert.equal(STARTER_SET, 2);
  assert.equal(Object.keys(RETIRED).length, 3);
  for (const s of STARTERS) assert.ok(isPicture(s));
  // A known key: FNV-1a over the code units, with the length.
  assert.equal(pictureKey(''), '0:811c9dc5');
  assert.equal(pictureKey('a'), '1:e40c292c');

  const first = offerStarters(normaliseBg(null), STARTERS, STARTER_SET, RETIRED);
  assert.deepEqual(first.recent, STARTERS);
  assert.equal(first.shown, null);
  assert.equal(first.given, 2);

  const oldPic = pic(40);
  const retired = { [pictureKey(oldPic)]: 1 };
  const mine = pic(12, 'png');
  const had = normaliseBg({ recent: [mine, oldPic], shown: oldPic, given: 1 });
  const now = offerStarters(had, STARTERS, 2, retired);
  // Replaced where it was and still shown; the replacement's index is not added again.
  assert.deepEqual(now.recent, [mine, STARTERS[1], STARTERS[0], STARTERS[2]]);
  assert.equal(now.shown, STARTERS[1]);
  const later = offerStarters(normaliseBg({ recent: [mine], given: 1 }), STARTERS, 2, retired);
  assert.deepEqual(later.recent, [mine, STARTERS[0], STARTERS[2]]);
  const full = offerStarters(normaliseBg({ recent: [pic(1), pic(2), pic(3), pic(4), pic(5)] }), STARTERS, 2, {});
  assert.equal(full.recent.length, 6);
  assert.equal(full.recent[5], STARTERS[0]);
});

test('colours: Oklab both ways and the CSS forms', () => {
  const white = toOklab(255, 255, 255);
  assert.ok(Math.abs(white[0] - 1) < 1e-3 && Math.abs(white[1]) < 1e-3 && Math.abs(white[2]) < 1e-3);
  assert.ok(Math.abs(toOklab(0, 0, 0)[0]) < 1e-9);
  for (const c of [[12, 200, 90], [255, 0, 0], [16, 20, 24], [128, 128, 128]]) assert.deepEqual(fromOklab(...toOklab(...c)), c);
  const cases = [['#abc', [170, 187, 204]], ['#101418', [16, 20, 24]], ['rgb(1, 2, 3)', [1, 2, 3]], ['rgba(10,20,30,0.5)', [10, 20, 30]], ['blue', null], ['#12', null]];
  for (const [t, want] of cases) assert.deepEqual(parseColor(t), want, t);
});

test('box blur: radius 0 changes nothing, a flat picture stays flat, a spike spreads evenly', () => {
  const flat = new Uint8ClampedArray(4 * 5 * 4).fill(100);
  assert.deepEqual(boxBlur(flat, 5, 4, 2), flat);
  const spike = new Uint8ClampedArray(9 * 9 * 4);
  spike[(4 * 9 + 4) * 4] = 255;
  assert.deepEqual(boxBlur(spike, 9, 9, 0), spike);
  const once = boxBlur(spike, 9, 9, 1, 1);
  // 255 spread over 3 × 3 pixels.
  assert.equal(once[(4 * 9 + 4) * 4], Math.round(255 / 9));
  assert.equal(once[(3 * 9 + 5) * 4], Math.round(255 / 9));
  assert.equal(once[(2 * 9 + 4) * 4], 0);
});

function picture(w, h, at) {
  const px = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) { px.set(at(x, y), (y * w + x) * 4); px[(y * w + x) * 4 + 3] = 255; }
  return px;
}

test('palette and pixel art', () => {
  // A flat picture gives one colour and stops choosing early.
  const flat = labPixels(picture(8, 8, () => [40, 90, 160]));
  assert.equal(paletteOf(flat).length, 1);
  const halves = labPixels(picture(8, 8, (x) => (x < 4 ? [250, 250, 250] : [10, 10, 10])));
  const pal = paletteOf(halves);
  assert.equal(pal.length, 2);

  // 100 × 50 in "fine": 1-pixel blocks, no blurred copy needed.
  assert.deepEqual(gridOf(100, 50, 'fine'), { cols: 100, rows: 50, k: 1 });
  assert.deepEqual(gridOf(480, 300, 'coarse'), { cols: 96, rows: 60, k: 5 });
  assert.deepEqual(gridOf(1, 900, 'medium'), { cols: 1, rows: 900, k: 1 });

  const art = pixelArt(halves, null, 4, 4, 2, pal);
  assert.equal(art.grid.length, 16);
  assert.deepEqual(art.count.reduce((a, b) => a + b), 16);
  assert.equal(art.grid[0] === art.grid[3], false);
});

test('despeckling: an isolated block takes its neighbours\' colour, one with a like neighbour keeps its own', () => {
  const pal = [[0.2, 0, 0], [0.8, 0, 0], [0.5, 0.1, 0], [0.82, 0, 0]];
  const lone = [0, 0, 0, 0, 1, 0, 0, 0, 0];
  assert.deepEqual(despeckle(lone, 3, 3, pal), [0, 0, 0, 0, 0, 0, 0, 0, 0]);
  const pair = [0, 0, 0, 0, 1, 1, 0, 0, 0];
  assert.deepEqual(despeckle(pair, 3, 3, pal)[4], 1);
  const close = [0, 0, 0, 0, 1, 3, 0, 0, 0];
  assert.equal(despeckle(close, 3, 3, pal)[4], 1);
  // Most common neighbour wins, the lower index on a tie; grids under 3 × 3 are left.
  const mixed = [2, 2, 2, 0, 1, 0, 0, 2, 0];
  assert.equal(despeckle(mixed, 3, 3, pal)[4], 0);
  assert.deepEqual(despeckle([0, 1], 2, 1, pal), [0, 1]);
});

test('tone: the band sits next to the background, and the picture stays inside it', () => {
  const dark = toneBand(0.2, 50, null);
  assert.deepEqual([dark.lo, +dark.hi.toFixed(6), dark.light], [0.2, 0.5, false]);
  const light = toneBand(0.95, 100, null);
  assert.deepEqual([+light.lo.toFixed(6), light.hi, light.light], [0.65, 0.95, true]);
  // The dim text colour narrows the band.
  assert.equal(+toneBand(0.2, 100, 0.4).hi.toFixed(6), 0.48);
  assert.equal(+toneBand(0.2, 100, 0.22).hi.toFixed(6), 0.4);

  // Brightness 10: within a tenth of the band limit of the background.
  const lights = [0, 0.1, 0.3, 0.5, 0.7, 0.9, 1];
  for (const B of [0.19, 0.95]) {
    const band = toneBand(B, 10, null);
    const map = toneMapper(lights, lights.map(() => 1), band);
    for (const L of lights) {
      const m = map(L);
      assert.ok(Math.abs(m.L - B) <= 0.06 + 1e-9, `${B} ${L} → ${m.L}`);
      assert.ok(m.chroma <= 1 && m.chroma >= (band.light ? 0.4 : 0.2));
    }
  }
  // Order is kept: a lighter colour stays lighter.
  const map = toneMapper(lights, lights.map(() => 1), toneBand(0.19, 100, null));
  for (let i = 1; i < lights.length; i++) assert.ok(map(lights[i]).L >= map(lights[i - 1]).L);

  const art = { art: { cols: 2, rows: 1, grid: [0, 1], pal: [[0.1, 0, 0], [0.9, 0, 0]], count: [1, 1] } };
  const px = renderPixels(art, 50, 0.19, null);
  assert.equal(px.length, 8);
  assert.equal(px[3], 255);
  assert.ok(px[4] > px[0]);
  const blur = renderPixels({ px: picture(2, 1, (x) => (x ? [200, 200, 200] : [20, 20, 20])) }, 50, 0.19, null);
  assert.ok(blur[4] > blur[0] && blur[7] === 255);
});

test('cover size and decoding targets', () => {
  assert.deepEqual(coverSize(1000, 500, 100, 100, 100), { w: 1000, h: 1000 });
  assert.deepEqual(coverSize(1000, 500, 200, 50, 50), { w: 1000, h: 250 });
  assert.deepEqual(coverSize(10, 10, 1000, 1, 25), { w: 2500, h: 3 });
  assert.equal(coverSize(0, 500, 100, 100, 100), null);
  assert.deepEqual(fitInside(1920, 1080, 480), { w: 480, h: 270 });
  assert.deepEqual(fitInside(40, 30, 480), { w: 40, h: 30 });
  assert.deepEqual(fitInside(5000, 2, 96), { w: 96, h: 1 });
});
