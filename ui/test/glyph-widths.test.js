import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as C from '../src/glyph-widths.js';

test('glyph widths are measured once for every terminal, per style, text and scale', () => {
  let reads = 0, scale = 1;
  const widths = new C.GlyphWidths((el) => { reads++; return el.real; }, () => scale);
  const span = (style, text, real) => { const el = { style: { cssText: style }, className: 'm', textContent: text, real }; widths.share(el); return el; };
  const a = span('font-size: 13px', 'WW', 18), b = span('font-size: 13px', 'WW', 99);
  assert.equal(a.offsetWidth, 18);
  assert.equal(b.offsetWidth, 18, 'another terminal\'s span of the same style and text is not measured again');
  assert.equal(reads, 1);
  b.textContent = 'ii';
  b.real = 8;
  assert.equal(b.offsetWidth, 8);
  const bold = span('font-size: 13px; font-weight: bold', 'WW', 20);
  assert.equal(bold.offsetWidth, 20);
  scale = 2;
  assert.equal(a.offsetWidth, 18);
  assert.equal(reads, 4, 'a new scale measures again');
  const hidden = span('font-size: 14px', 'x', 0);
  assert.equal(hidden.offsetWidth, 0);
  hidden.real = 9;
  assert.equal(hidden.offsetWidth, 9, 'a span not laid out yet is measured again later');
  widths.forget();
  a.real = 17;
  assert.equal(a.offsetWidth, 17, 'after a font arrived, measured afresh');
  // The widget puts the font family and size on the spans' container: a new text size in
  // Settings changes only the container, and the same span then measures anew.
  const box = { style: { cssText: 'font-family: mono; font-size: 13px;' } };
  const inBox = span('font-weight: normal', 'W', 8);
  inBox.parentElement = box;
  assert.equal(inBox.offsetWidth, 8);
  box.style.cssText = 'font-family: mono; font-size: 20px;';
  inBox.real = 12;
  assert.equal(inBox.offsetWidth, 12, 'a new size on the container is measured afresh');
  box.style.cssText = 'font-family: mono; font-size: 13px;';
  assert.equal(inBox.offsetWidth, 8, 'and the old size is still known');
});
