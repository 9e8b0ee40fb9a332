import { test } from 'node:test';
import assert from 'node:assert/strict';
import { halvedFloodRender } from '../src/term-inner.js';

// A terminal's inner render service, as far as the halving touches it: what it was asked to
// draw, and what it was asked to draw next.
function fakeTerm(rows) {
  const drawn = [], asked = [];
  const rs = { _renderRows(a, b) { drawn.push([a, b]); }, refreshRows(a, b) { asked.push([a, b]); } };
  const term = { rows, modes: { synchronizedOutputMode: false }, _core: { _renderService: rs } };
  return { term, rs, drawn, asked };
}

test('a flooding screen is drawn half at a time, each half in turn, and whole otherwise', () => {
  const t = fakeTerm(40);
  let flooding = true;
  halvedFloodRender(t.term, () => flooding);
  for (let i = 0; i < 4; i++) t.rs._renderRows(0, 39);
  assert.deepEqual(t.drawn, [[0, 19], [20, 39], [0, 19], [20, 39]], 'the half left is drawn first the next time');
  assert.deepEqual(t.asked, [[20, 39], [0, 19], [20, 39], [0, 19]], 'the half left is asked for at once');
  // Odd ranges lose no row between the halves.
  t.drawn.length = t.asked.length = 0;
  t.rs._renderRows(3, 31);
  assert.deepEqual([t.drawn[0], t.asked[0]], [[3, 16], [17, 31]]);

  // However many rows, the half asked for is drawn whole the next time: a half halved again
  // would leave rows undrawn once the flood's painting is held again.
  for (const rows of [48, 49, 25, 3]) {
    const u = fakeTerm(rows);
    halvedFloodRender(u.term, () => true);
    u.rs._renderRows(0, rows - 1);
    u.rs._renderRows(...u.asked[0]);
    const seen = new Set();
    for (const [a, b] of u.drawn) for (let y = a; y <= b; y++) seen.add(y);
    assert.equal(seen.size, rows, `${rows} rows: drawn ${JSON.stringify(u.drawn)}`);
    assert.equal(u.asked.length, 1, `${rows} rows: asked ${JSON.stringify(u.asked)}`);
  }

  const cases = [
    ['a range of half the rows', () => t.rs._renderRows(10, 29), [10, 29]],
    ['no flood', () => { flooding = false; t.rs._renderRows(0, 39); flooding = true; }, [0, 39]],
    ['painting held (the service keeps the range for later)', () => {
      t.term.modes.synchronizedOutputMode = true; t.rs._renderRows(0, 39); t.term.modes.synchronizedOutputMode = false;
    }, [0, 39]],
  ];
  for (const [what, run, whole] of cases) {
    t.drawn.length = t.asked.length = 0;
    run();
    assert.deepEqual(t.drawn, [whole], what);
    assert.deepEqual(t.asked, [], what);
  }
});

test('a terminal whose inner parts are not as expected is left as it is', () => {
  for (const term of [null, {}, { _core: {} }, { _core: { _renderService: { _renderRows() {} } } }]) {
    const before = term?._core?._renderService?._renderRows;
    assert.doesNotThrow(() => halvedFloodRender(term, () => true));
    assert.equal(term?._core?._renderService?._renderRows, before);
  }
});

test('the window hands output to its terminals only through the paced writer', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const dir = new URL('../src/', import.meta.url);
  // The writer and the paced replays live in console-writer.js; a hidden console's held output
  // feeds the terminal that holds it in slices of its own (console-log.js); the phone's page is a
  // page of its own, with one terminal at a time.
  const allowed = new Set(['console-writer.js', 'console-log.js', 'phone-session.js']);
  const writing = readdirSync(dir).filter((f) => f.endsWith('.js') &&
    /\bterm\.write\(/.test(readFileSync(new URL(f, dir), 'utf8')));
  assert.deepEqual(writing.filter((f) => !allowed.has(f)), []);
});
