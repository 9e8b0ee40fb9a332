import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  inlineChange, changeBlocks, diffGrid, noteDiff, changesLabel, readSplits, saveSplit, dragSize, SPLITS_KEY,
  diffRowsHtml, rowLines, chunkHeights, chunksInBand, CHUNK,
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
    const got = changeBlocks(rows);
    assert.deepEqual({ starts: Array.from(got.starts), count: got.count }, { starts, count }, rows.map((r) => r.kind).join(','));
    assert.deepEqual(got.at, starts.flatMap((s, i) => (s ? [i] : [])), 'where each block starts');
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

test('a long diff in chunks: rows drawn piecewise join into the whole grid', () => {
  const rows = [];
  // One change in the first chunk, one in the second.
  const changed = [Math.floor(CHUNK * 0.75), Math.floor(CHUNK * 1.5)];
  for (let i = 1; i <= 2 * CHUNK + 7; i++) rows.push(changed.includes(i) ? row('change', [i, `old ${i}`], [i, `new ${i}`]) : row('same', [i, `l ${i}`], [i, `l ${i}`]));
  const { starts, at } = changeBlocks(rows);
  const pieces = [];
  for (let at = 0; at < rows.length; at += CHUNK) pieces.push(diffRowsHtml(rows, starts, at, at + CHUNK));
  assert.equal(`<div class="dg">${pieces.join('')}</div>`, diffGrid({ rows }, '', '').html.replace(/^<div class="dg-head">.*?<\/div><\/div>/, ''));
  assert.ok(pieces[1].includes('data-chg="2"'), 'block numbers run on across chunks');
  assert.deepEqual(at, [changed[0] - 1, changed[1] - 1]);
});

test('chunk heights from wrapped lines, and the chunks that cover a band', () => {
  for (const [r, cols, lines] of [
    [row('same', [1, ''], [1, '']), 10, 1],
    [row('change', [1, 'x'.repeat(25)], [1, 'y'.repeat(5)]), 10, 3],
    [row('add', null, [1, 'z'.repeat(10)]), 10, 1],
    [row('gap'), 10, 1],
    [row('del', [1, 'a'.repeat(11)], null), 0, 11],
    [{ kind: 'same', left: { no: 1, text: 12345678901 }, right: null }, 10, 2],
  ]) {
    assert.equal(rowLines(r, cols), lines, `${r.kind} ${cols}`);
    assert.deepEqual(chunkHeights([r], cols, 1), [lines], `chunkHeights agrees: ${r.kind} ${cols}`);
  }
  const rows = Array.from({ length: CHUNK + 1 }, (_, i) => row('same', [i, 'x'.repeat(i === 0 ? 30 : 1)], [i, '']));
  assert.deepEqual(chunkHeights(rows, 10, 16), [(CHUNK - 1 + 3) * 16, 16]);
  assert.deepEqual(chunkHeights([], 10, 16), []);
  const h = [100, 100, 100, 100, 100];
  for (const [top, bottom, spare, want] of [
    [0, 50, 0, [0, 1]],
    [150, 260, 0, [1, 3]],
    [150, 260, 1, [0, 4]],
    [390, 900, 1, [2, 5]],
    [5000, 5100, 1, [3, 5]],
    [100, 200, 0, [1, 2]],
  ]) assert.deepEqual(chunksInBand(h, top, bottom, spare), want, `${top}-${bottom}`);
  assert.deepEqual(chunksInBand([], 0, 100), [0, 0]);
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
