import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { ICON_NAMES, iconSvg } from '../src/icons.js';

const read = (p) => readFileSync(new URL(p, import.meta.url), 'utf8');

test('every icon is a hidden SVG drawn in the text colour; an unknown name is an error', () => {
  for (const name of ICON_NAMES) {
    const svg = iconSvg(name);
    assert.match(svg, /^<svg class="ic ic-\w+" viewBox="0 0 16 16" aria-hidden="true"[^>]*><path d="M[^"]+"[^>]*\/><\/svg>$/, name);
  }
  assert.throws(() => iconSvg('nope'), /no icon nope/);
});

test('labels carry no symbol a system font may lack, and every placeholder names an icon', () => {
  // The symbols the labels used to type; each is drawn as an icon now.
  const risky = /[＋⟲⟳✕↑↓⋯▸▾📌📁]/u;
  const html = read('../index.html');
  // The phone page's own modules are left out: phones' system fonts carry
  // the arrows its key and commit labels use.
  const phoneOnly = (f) => f.startsWith('phone') && !f.startsWith('phone-panel') && !f.startsWith('phone-texts');
  const files = [['index.html', html], ...readdirSync(new URL('../src/', import.meta.url))
    .filter((f) => f.endsWith('.js') && f !== 'icons.js' && !phoneOnly(f)).map((f) => [f, read('../src/' + f)])];
  for (const [name, text] of files) {
    const line = text.split('\n').findIndex((l) => risky.test(l));
    assert.equal(line, -1, `${name}:${line + 1} types a label symbol`);
  }
  const named = [...html.matchAll(/data-ic="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(named.length >= 8);
  for (const n of named) assert.ok(ICON_NAMES.includes(n), n);
});
