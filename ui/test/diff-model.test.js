import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  inlineChange, changeBlocks, diffGrid, noteDiff, changesLabel, readSplits, saveSplit, dragSize, SPLITS_KEY,
} from '../src/diff-model.js';

test('inline change: the changed middle, widened to whole words', () => {
  for (const [a, b, want] of [
    ['same', 'same', null],
    ['line 10', 'line 12', [['line ', '10', ''], ['line ', '12', '']]],
    ['let total = count;', 'let total = amount;', [['let total = ', 'count', ';'], ['let total = ', 'amount', ';']]],
    ['foo(a, b)', 'foo(a, b, c)', [['foo(a, b', '', ')'], ['foo(a, b', ', c', ')']]],
    ['abc', 'abd', [['', 'abc', ''], ['', 'abd', '']]],
    ['', 'new', [['', '', ''], ['', 'new', '']]],
    ['aaa', 'aa', [['', 'aaa', ''], ['', 'aa', '']]],
    ['x = 1', 'x = 1 ', [['x = 1', '', ''], ['x = 1', ' ', '']]],
    ['café noir', 'café blanc', [['café ', 'noir', ''], ['café ', 'blanc', '']]],
    ['a 😀 b', 'a 😁 b', [['a ', '😀', ' b'], ['a ', '😁', ' b']]],
  ]) {
    const got = inlineChange(a, b);
    assert.deepEqual(got && [got.a, got.b], want, `${a} | ${b}`);
  }
});

test('change blocks start after same or gap rows, numbered from 1', () => {
  const k = (...kinds) => kinds.map((kind) => ({ kind }));
  for (const [rows, starts, count] of [
    [k('change', 'same', 'del'), [1, 0, 2], 2],
    [k('same', 'del', 'add', 'change', 'same'), [0, 1, 0, 0, 0], 1],
    [k('change', 'gap', 'change'), [1, 0, 2], 2],
    [k('gap', 'same'), [0, 0], 0],
    [[], [], 0],
  ]) {
    assert.deepEqual(changeBlocks(rows), { starts, count }, rows.map((r) => r.kind).join(','));
  }
});

const row = (kind, left, right) => ({ kind, left: left && { no: left[0], text: left[1] }, right: right && { no: right[0], text: right[1] } });

test('the grid: cells per row kind, marks in changed pairs, escaping, blocks', () => {
  const diff = {
    old_path: 'a<b>.txt', new_path: 'a<b>.txt', base: 'HEAD', binary: false,
    rows: [
      row('change', [10, 'n = 10'], [12, 'n = 12']),
      row('same', [11, ''], [13, '']),
      row('gap'),
      row('add', null, [20, '<script>']),
      row('del', [30, 'gone & done'], null),
    ],
  };
  const { html, changes } = diffGrid(diff, 'Before', 'After');
  assert.equal(changes, 2);
  assert.ok(html.includes('<div>Before a&lt;b&gt;.txt</div><div>After a&lt;b&gt;.txt</div>'));
  assert.ok(html.includes('<div class="dr change" data-chg="1"><div class="dn">10</div><div class="dt">n = <mark>10</mark></div><div class="dn">12</div><div class="dt">n = <mark>12</mark></div></div>'));
  assert.ok(html.includes('<div class="dr same"><div class="dn">11</div><div class="dt"> </div><div class="dn">13</div><div class="dt"> </div></div>'), 'an empty text keeps the row height');
  assert.match(html, /<div class="dr gap"><div class="dn"><\/div><div class="dt"><svg class="ic ic-more"[^]*?<\/svg><\/div><div class="dn"><\/div><div class="dt"><svg class="ic ic-more"/);
  assert.ok(html.includes('<div class="dr add" data-chg="2"><div class="dn"></div><div class="dt blank"></div><div class="dn">20</div><div class="dt">&lt;script&gt;</div></div>'));
  assert.ok(html.includes('<div class="dr del"><div class="dn">30</div><div class="dt">gone &amp; done</div><div class="dn"></div><div class="dt blank"></div></div>'));
  assert.ok(!html.includes('<script>'));
});

test('a diff with a note shows the header and the note only', () => {
  const { html, changes } = diffGrid(noteDiff('x.bin', 'binary file <not shown>'), 'Old', 'New');
  assert.equal(changes, 0);
  assert.equal(html, '<div class="dg-head"><div>Old x.bin</div><div>New x.bin</div></div><div class="dg-note">binary file &lt;not shown&gt;</div>');
  assert.deepEqual([changesLabel(1), changesLabel(0), changesLabel(3)], ['1 change', '0 changes', '3 changes']);
});

const store = (text, failWrite = false) => {
  const m = new Map(text === undefined ? [] : [[SPLITS_KEY, text]]);
  return { m, getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => { if (failWrite) throw new Error('full'); m.set(k, v); } };
};

test('saved split sizes: read, change one key, remove; bad storage counts as empty', () => {
  for (const text of [undefined, 'not json', '[1]', 'null', '"x"']) assert.deepEqual(readSplits(store(text)), {}, String(text));
  const s = store('{"--gv-left":"260px","--other":"90px"}');
  saveSplit(s, '--cw-rows', '300px');
  assert.deepEqual(JSON.parse(s.m.get(SPLITS_KEY)), { '--gv-left': '260px', '--other': '90px', '--cw-rows': '300px' });
  saveSplit(s, '--gv-left', null);
  assert.deepEqual(readSplits(s), { '--other': '90px', '--cw-rows': '300px' });
  assert.doesNotThrow(() => saveSplit(store('{}', true), '--x', '1px'));
  assert.deepEqual(readSplits({ getItem() { throw new Error('denied'); } }), {});
});

test('drag sizes: travel added for prev, taken away for next, held within bounds', () => {
  for (const [args, want] of [
    [{ start: 300, travel: 50, of: 'prev', container: 1000 }, 350],
    [{ start: 300, travel: 50, of: 'next', container: 1000 }, 250],
    [{ start: 300, travel: -500, of: 'prev', container: 1000 }, 120],
    [{ start: 300, travel: 900, of: 'prev', container: 1000 }, 880],
    [{ start: 300, travel: 3000, of: 'prev', container: 5000 }, 2000],
    [{ start: 300, travel: 10, of: 'prev', container: 1000, min: 200, max: 400 }, 310],
    [{ start: 300, travel: 200, of: 'prev', container: 1000, min: 200, max: 400 }, 400],
    [{ start: 300.4, travel: 0.4, of: 'prev', container: 1000 }, 301],
  ]) {
    assert.equal(dragSize(args), want, JSON.stringify(args));
  }
});
