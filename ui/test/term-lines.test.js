import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import { reusingLines, spareLines } from '../src/term-inner.js';
import { state, parsed } from '../test-support/terminal-state.js';

const Plain = xterm.Terminal;
const Reusing = reusingLines(Plain);

const lines = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('');

// Colours, wide characters, marks, long wrapped lines, an underline colour, and enough
// lines to scroll a small scrollback over and over.
const mixed = (n) => lines(n, (i) => `\x1b[3${i % 8}m${i}\x1b[4${(i + 3) % 8}m 漢字 e\u0301 🙂 ` +
  `\x1b[4:3m\x1b[58;5;${i % 256}mwave\x1b[0m ${'x'.repeat(i % 90)}\r\n`);
const MIXED = mixed(700);
const OTHER = lines(400, (i) => `\x1b[1;9${i % 8}mother ${i} ${'#'.repeat(i % 50)}\x1b[0m\r\n`);
const ALT = '\x1b[?1049h\x1b[2J\x1b[H' + lines(30, (i) => `\x1b[7malt ${i}\x1b[0m\r\n`);

async function filled(T, cols, data) {
  const term = new T({ cols, rows: 12, scrollback: 300, allowProposedApi: true });
  term.write(data);
  await parsed(term);
  return term;
}

test('a terminal made after another was disposed of holds exactly what a new terminal holds', async () => {
  const cases = [
    ['same width, fewer lines than the scrollback', 60, 60, mixed(150)],
    ['same width, the scrollback gone round', 60, 60, MIXED],
    ['same width, the alternate screen on top', 60, 60, MIXED + ALT],
    ['the one disposed of was wider', 90, 60, MIXED],
  ];
  for (const [name, donorCols, cols, data] of cases) {
    const donor = await filled(Reusing, donorCols, OTHER + ALT);
    const before = spareLines();
    donor.dispose();
    assert.ok(spareLines() > before, `${name}: its lines were handed over`);
    const kept = spareLines();
    const ours = await filled(Reusing, cols, data);
    const theirs = await filled(Plain, cols, data);
    assert.deepEqual(state(ours), state(theirs), name);
    if (donorCols === cols) assert.ok(spareLines() < kept, `${name}: the new lines took the spare storage`);
    else assert.equal(spareLines(), kept, `${name}: storage of another width is not taken`);
    // Written on, scrolled and resized, it still holds what the plain terminal holds.
    for (const t of [ours, theirs]) { t.write(OTHER); t.resize(cols + 7, 15); t.write(MIXED.slice(0, 5000)); }
    await Promise.all([parsed(ours), parsed(theirs)]);
    assert.deepEqual(state(ours), state(theirs), `${name}, written on and resized`);
    ours.dispose();
    theirs.dispose();
  }
});

test('output reaching a terminal after it was disposed of changes nothing in the one that took its storage', async () => {
  const donor = await filled(Reusing, 60, OTHER);
  donor.dispose();
  const ours = await filled(Reusing, 60, MIXED);
  const theirs = await filled(Plain, 60, MIXED);
  const want = state(theirs);
  assert.deepEqual(state(ours), want);
  // A terminal disposed of still parses what it is given (a write already on its way when
  // the console let it go): it writes into empty lines, not into the storage it handed over.
  await new Promise((res) => donor.write(MIXED + OTHER, res));
  assert.deepEqual(state(ours), want);
  ours.dispose();
  theirs.dispose();
});

test('the window makes its terminals only through its terminal parts', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const dir = new URL('../src/', import.meta.url);
  // The phone's page is a page of its own, with one terminal at a time.
  const allowed = new Set(['terminal-parts.js', 'phone-session.js']);
  const importing = readdirSync(dir).filter((f) => f.endsWith('.js') &&
    /(from\s*|import\s*\(\s*)['"]@xterm\/xterm['"]/.test(readFileSync(new URL(f, dir), 'utf8')));
  assert.deepEqual(importing.filter((f) => !allowed.has(f)), []);
});
