import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  kindBadge, sizeText, summaryLine, treeRows, rowTitle, addTab, closeTab, rememberTabs, rememberedOf, absolutePath,
  fuzzyFind, fuzzySteps, GoToFiles, splitMarks, patternIsTame, markerOf, markMatches, MARK_SPAN, groupHits, foundText, changeLines, blameLines,
  statusText, lineCount, foldersOnWay, touchedUnder,
} from '../src/code-view-model.js';
import { fromContract } from './contract.js';

test('kind badges and their categories', () => {
  const cases = [
    ['Dockerfile', 'dk', 'other'], ['MAKEFILE', 'mk', 'other'], ['main.cpp', 'cpp', 'sys'], ['a.typescript', 'ts', 'web'],
    ['x.jpeg', 'jpg', 'image'], ['.gitignore', '·', 'other'], ['README', '·', 'other'], ['notes.markdown', 'md', 'doc'],
    ['a.b.yaml', 'yml', 'data'], ['big.longext', 'long', 'other'], ['run.SH', 'sh', 'script'],
  ];
  for (const [name, text, cat] of cases) assert.deepEqual(kindBadge(name), { text, cat }, name);
});

test('sizes and the tree summary', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [10 * 1024 - 1, '10.0 KB'], [10 * 1024, '10 KB'], [1024 * 1024, '1.0 MB'], [5.5 * 1024 * 1024, '5.5 MB']];
  for (const [n, want] of cases) assert.equal(sizeText(n), want, String(n));
  assert.equal(summaryLine(12345, true, false), `${(12345).toLocaleString()} files in git`);
  assert.equal(summaryLine(3, false, true), '3 files (not a git repository) - not all of them are listed');
});

test('tree rows follow opened folders, and a folder listing itself does not loop', () => {
  const dirs = new Map([
    ['', [{ name: 'src', path: 'src', dir: true, state: 'M', files: 2 }, { name: 'README.md', path: 'README.md', dir: false, state: '' }]],
    ['src', [{ name: 'lib', path: 'src/lib', dir: true, files: 1 }, { name: 'a.js', path: 'src/a.js', dir: false, state: 'A' }]],
    ['src/lib', [{ name: 'src', path: 'src', dir: true, files: 2 }]],
  ]);
  const rows = treeRows(dirs, new Set(['src', 'src/lib']));
  assert.deepEqual(rows.map((r) => [r.entry.path, r.depth]), [['src', 0], ['src/lib', 1], ['src', 2], ['src/a.js', 1], ['README.md', 0]]);
  assert.deepEqual(treeRows(dirs, new Set()).map((r) => r.entry.path), ['src', 'README.md']);
  assert.equal(rowTitle(dirs.get('')[0]), 'src - changed - 2 files');
  assert.equal(rowTitle({ path: 'src/a.js', state: 'A' }), 'src/a.js - new');
  assert.deepEqual(foldersOnWay('a/b/c.js'), ['a', 'a/b']);
  assert.equal(touchedUnder(new Map([['src/lib/x.js', 'n']]), 'src'), true);
  assert.equal(touchedUnder(new Map([['srcs/x.js', 'n']]), 'src'), false);
});

test('tabs: added after the current one, capped without closing the new or current tab, closed to a neighbour', () => {
  assert.deepEqual(addTab(['a', 'b', 'c'], 'a', 'x'), { tabs: ['a', 'x', 'b', 'c'], current: 'x', closed: [] });
  assert.deepEqual(addTab(['a', 'b'], 'b', 'a').tabs, ['a', 'b']);
  const full = Array.from({ length: 12 }, (_, i) => 't' + i);
  const r = addTab(full, 't0', 'new');
  assert.equal(r.tabs.length, 12);
  assert.deepEqual(r.closed, ['t1']);
  assert.ok(r.tabs.includes('t0') && r.tabs.includes('new'));
  const cases = [
    [['a', 'b', 'c'], 'b', 'b', ['a', 'c'], 'c'],
    [['a', 'b', 'c'], 'c', 'c', ['a', 'b'], 'b'],
    [['a', 'b', 'c'], 'a', 'c', ['a', 'b'], 'a'],
    [['a'], 'a', 'a', [], null],
  ];
  for (const [tabs, cur, close, want, wantCur] of cases) assert.deepEqual(closeTab(tabs, cur, close), { tabs: want, current: wantCur });
});

test('remembered tabs keep the most recent places and survive bad stored values', () => {
  let map = {};
  for (let i = 0; i < 14; i++) map = rememberTabs(map, '/r' + i, ['a'], 'a', 1000 + i);
  assert.equal(Object.keys(map).length, 12);
  assert.ok(!map['/r0'] && !map['/r1'] && map['/r13']);
  assert.deepEqual(rememberedOf(map, '/r13'), { tabs: ['a'], current: 'a' });
  assert.deepEqual(rememberedOf({ '/x': { tabs: 'nope' } }, '/x'), { tabs: [], current: null });
  assert.deepEqual(rememberedOf({ '/x': { tabs: ['a', 3, 'b'], current: 'zz' } }, '/x'), { tabs: ['a', 'b'], current: 'a' });
  assert.deepEqual(rememberedOf(null, '/x'), { tabs: [], current: null });
  assert.equal(absolutePath('/w/p', 'src/a.js'), '/w/p/src/a.js');
  assert.equal(absolutePath('C:\\w\\p\\', 'src/a.js'), 'C:\\w\\p\\src\\a.js');
});

test('go to file ranks name matches, starts and runs first', () => {
  const paths = ['src/main.cpp', 'docs/main-notes.md', 'src/domain.cpp', 'tests/m/a/i/n.txt', 'README.md'];
  assert.deepEqual(fuzzyFind(paths, 'main').map((m) => m.path).slice(0, 3), ['src/main.cpp', 'docs/main-notes.md', 'src/domain.cpp']);
  assert.deepEqual(fuzzyFind(paths, '  M A I N ').map((m) => m.path)[0], 'src/main.cpp');
  assert.deepEqual(fuzzyFind(paths, 'src\\dom').map((m) => m.path), ['src/domain.cpp']);
  assert.deepEqual(fuzzyFind(paths, ''), []);
  assert.deepEqual(fuzzyFind(paths, 'zzz'), []);
  assert.equal(fuzzyFind(paths, 'a', 2).length, 2);
  const hit = fuzzyFind(['src/main.cpp'], 'smc')[0];
  assert.deepEqual(splitMarks(hit.path, hit.at), { name: [[0, 1], [5, 6]], dir: [[0, 1]] });
  const m = fuzzyFind(['src/main.cpp'], 'main')[0];
  assert.deepEqual(splitMarks(m.path, m.at).name, [[0, 4]], 'letters next to each other are one mark');
  const across = fuzzyFind(['core/model/index.js'], 'coremodelindex')[0];
  assert.deepEqual(splitMarks(across.path, across.at), { name: [[0, 5]], dir: [[0, 4], [5, 10]] });
});

test('go to file in slices: same answer as all at once, narrowed by the shorter query', () => {
  const words = ['main', 'domain', 'src', 'lib', 'test', 'Mail', 'a', 'index', 'model'];
  const paths = [];
  let seed = 7;
  const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed; };
  for (let i = 0; i < 5000; i++) {
    const depth = 1 + (next() % 4);
    paths.push(Array.from({ length: depth }, () => words[next() % words.length]).join('/') + `${i}.js`);
  }
  const drain = (run) => {
    let yields = 0;
    for (;;) {
      const r = run.next();
      if (r.done) return { ...r.value, yields };
      yields++;
    }
  };
  for (const q of ['m', 'ma', 'main', 'src/ma', 'x9']) {
    const all = drain(fuzzySteps(paths, q, { limit: paths.length }));
    const top = drain(fuzzySteps(paths, q, { slice: 500 }));
    assert.deepEqual(top.best, all.best.slice(0, 100), `${q}: the best 100 kept while scanning are the first 100 of all`);
    assert.equal(top.yields, paths.length / 500 - 1, `${q}: one pause a slice`);
    const shorter = drain(fuzzySteps(paths, q.slice(0, -1) || q));
    const narrowed = drain(fuzzySteps(paths, q, { among: shorter.matched }));
    assert.deepEqual(narrowed.best, top.best, `${q}: narrowed to what the shorter query matched`);
    assert.deepEqual(narrowed.matched, all.matched);
  }
});

test('go to file asks for the list once, and an older key or list never replaces a newer one', async () => {
  const paths = Array.from({ length: 3000 }, (_, i) => `src/part${i % 7}/file${i}.js`).concat(['src/main.rs', 'lib/other/main.py']);
  const asks = [];
  const ask = () => new Promise((resolve) => asks.push(resolve));
  const go = new GoToFiles(ask);
  // Keys typed while the list is on its way: one request, and only the last key gets matches.
  const keys = ['m', 'ma', 'mai', 'main'].map((q) => go.search(q));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(asks.length, 1, 'one request however many keys');
  asks[0](paths);
  const answers = await Promise.all(keys);
  assert.deepEqual(answers.slice(0, 3), [null, null, null]);
  assert.deepEqual(answers[3].map((m) => m.path), fuzzyFind(paths, 'main').map((m) => m.path));

  // A long search gives way to the next key, and its matches never show.
  let release;
  const held = new GoToFiles(() => paths, { budget: 0, pause: () => new Promise((r) => { release = r; }) });
  const slow = held.search('file1');
  await new Promise((r) => setTimeout(r, 0));
  const fast = held.search('main');
  release();
  assert.equal(await slow, null, 'the older key stopped');
  while (release) { const r = release; release = null; r(); await new Promise((t) => setTimeout(t, 0)); }
  assert.deepEqual((await fast).map((m) => m.path), fuzzyFind(paths, 'main').map((m) => m.path));

  // The list is dropped (another place, files changed) while the old one is on its way: the old
  // list never answers a key, and the new one is asked for.
  const moved = new GoToFiles(ask);
  asks.length = 0;
  const before = moved.search('main');
  await new Promise((r) => setTimeout(r, 0));
  moved.drop();
  const after = moved.search('main');
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(asks.length, 2);
  asks[1](['new/main.c']);
  asks[0](paths);
  assert.equal(await before, null);
  assert.deepEqual((await after).map((m) => m.path), ['new/main.c']);
  // A failed read counts as no files.
  const failing = new GoToFiles(() => Promise.reject(new Error('gone')));
  assert.deepEqual(await failing.search('main'), []);
});

test('matches in hit lines are marked by a bounded matcher', () => {
  const cases = [
    ['kestrel', {}, 'a Kestrel and a kestrel', [[2, 9], [16, 23]]],
    ['kestrel', { case: true }, 'a Kestrel and a kestrel', [[16, 23]]],
    ['el', { word: true }, 'el kestrel el', [[0, 2], [11, 13]]],
    ['a.b', {}, 'axb a.b', [[4, 7]]],
    ['a.b', { regex: true }, 'axb a.b', [[0, 3], [4, 7]]],
    ['x*', { regex: true }, 'abc', []],
    ['(', { regex: true }, '(', []],
  ];
  for (const [q, opts, line, want] of cases) assert.deepEqual(markMatches(line, markerOf(q, opts)), want, q);
  for (const p of ['(a+)+$', '(a|aa)*b', '(x+x+)+y', '(\\w+\\s?)*$', '(a)\\1', 'a*a*a*a*b']) assert.equal(patternIsTame(p), false, p);
  for (const p of ['a+b', 'fo[o+]*', '\\(a+\\)+', '(ab)+', 'x{2}y*']) assert.equal(patternIsTame(p), true, p);
  // An untamed pattern is never run and marks nothing, and a long line is looked at only in
  // part: neither can stall the page.
  assert.equal(markerOf('(a+)+$', { regex: true }), null);
  assert.deepEqual(markMatches('a'.repeat(5000) + '!', markerOf('(a+)+$', { regex: true })), []);
  assert.equal(markMatches('b'.repeat(MARK_SPAN) + 'kestrel', markerOf('kestrel', {})).length, 0);
  assert.deepEqual(markMatches('b'.repeat(MARK_SPAN - 7) + 'kestrel', markerOf('kestrel', {})), [[MARK_SPAN - 7, MARK_SPAN]]);
});

test('hits group by file in order and the found count reads as a sentence', () => {
  const hits = [{ path: 'b.js', line: 3 }, { path: 'a.js', line: 1 }, { path: 'b.js', line: 9 }];
  assert.deepEqual(groupHits(hits).map((f) => [f.path, f.hits.length]), [['b.js', 2], ['a.js', 1]]);
  assert.equal(foundText(hits, false), '3 in 2 files');
  assert.equal(foundText(hits.slice(0, 1), true), '1+ in 1 file');
});

test('change marks: ordered, never twice, clamped to the text', () => {
  const m = changeLines([{ from: 5, to: 12, kind: 'M' }, { from: 2, to: 6, kind: 'A' }, { from: 0, to: 1, kind: 'D' }], 8);
  assert.deepEqual([...m.entries()].sort((a, b) => a[0] - b[0]), [[1, 'D'], [2, 'A'], [3, 'A'], [4, 'A'], [5, 'A'], [6, 'A'], [7, 'M'], [8, 'M']]);
  assert.equal(changeLines([{ from: 20, to: 30, kind: 'A' }], 5).size, 0);
});

test('blame lines: label on the first line, titles on all, shading every second range', () => {
  const t = new Date(2025, 2, 4).getTime();
  const b = blameLines(fromContract('command:code_annotate', [
    { from: 1, to: 2, short: 'abc1234', author: 'Ada Lovelace-Byron the first', time_ms: t, summary: 'Start', uncommitted: false },
    { from: 3, to: 3, short: '0000000', author: 'Not Committed Yet', time_ms: 0, summary: '', uncommitted: true },
  ]), 3);
  assert.deepEqual(b.get(1), { label: 'Ada 2025-03-04', title: 'abc1234  Ada Lovelace-Byron the first, 2025-03-04\nStart', shade: false, fresh: false });
  assert.equal(b.get(2).label, '');
  assert.deepEqual(b.get(3), { label: 'not committed', title: 'Not committed yet', shade: true, fresh: true });
});

test('status line', () => {
  assert.equal(statusText({ text: 'a\nb\n', size: 4 }, 'M', 'Fixer'), '2 lines  ·  4 B  ·  changed  ·  edited by Fixer');
  assert.equal(statusText({ image: 'data:', binary: true, size: 2048 }, '', null), 'picture  ·  2.0 KB');
  assert.equal(statusText({ binary: true, size: 10 }, '', null), 'binary file  ·  10 B');
  assert.equal(statusText({ text: 'é', size: 9e6, truncated: true }, '', null), '1 line  ·  8.6 MB  ·  only the first 2 B shown');
  assert.deepEqual(['', 'a', 'a\n', 'a\nb', '\n\n'].map(lineCount), [0, 1, 1, 2, 2]);
});
