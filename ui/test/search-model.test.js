import { test } from 'node:test';
import assert from 'node:assert/strict';
import { markHtml, request, view, SearchRuns, LIMIT, TYPING_PAUSE_MS } from '../src/search-model.js';

test('marking finds the query in the raw text and escapes every piece', () => {
  const cases = [
    // [text, query, html]
    ['a<b', 'lt', 'a&lt;b'],
    ['a<b and alt', 'lt', 'a&lt;b and a<mark>lt</mark>'],
    ['x &amp; y', 'amp', 'x &amp;<mark>amp</mark>; y'],
    ['fish & chips', '&', 'fish <mark>&amp;</mark> chips'],
    ['<script>', '<scr', '<mark>&lt;scr</mark>ipt&gt;'],
    ['axb a.b', 'a.b', 'axb <mark>a.b</mark>'],
    ['(x) [y]', '(x)', '<mark>(x)</mark> [y]'],
    ['Deploy DEPLOY deploy', 'deploy', '<mark>Deploy</mark> <mark>DEPLOY</mark> <mark>deploy</mark>'],
    ['Ünïcode ünïcode', 'ÜNÏ', '<mark>Ünï</mark>code <mark>ünï</mark>code'],
    ['say "hi"', 'hi', 'say &quot;<mark>hi</mark>&quot;'],
    ['nothing here', 'zz', 'nothing here'],
    ['a<b', '', 'a&lt;b'],
  ];
  for (const [text, q, want] of cases) assert.equal(markHtml(text, q), want, `${text} / ${q}`);
});

test('a query asks only from two letters, or three by file', () => {
  assert.equal(request('a', false), null);
  assert.equal(request('  ab  ', true), null);
  assert.deepEqual(request('  ab  ', false), { cmd: 'transcript_search', args: { query: 'ab', limit: LIMIT } });
  assert.deepEqual(request('abc', true), { cmd: 'sessions_touching', args: { query: 'abc', limit: LIMIT } });
});

const NOW = Date.UTC(2026, 0, 10, 12);
const roots = ['/home/u/work', '/home/u/work/app'];

test('the panel texts for hints, empty answers and errors', () => {
  const base = { results: [], touches: [], error: '', searching: false };
  const cases = [
    [{ query: 'a', byFile: false }, 'hint', 'Search every conversation in every workspace.'],
    [{ query: 'ab', byFile: true }, 'hint', 'Which sessions touched a file?'],
    [{ query: 'zebra', byFile: false }, 'empty', 'No conversation mentions “zebra”.'],
    [{ query: 'main.rs', byFile: true }, 'empty', 'No session read or edited a file matching “main.rs”.'],
    [{ query: 'zebra', byFile: false, error: 'disk gone' }, 'error', 'The search failed: disk gone'],
    [{ query: 'z', byFile: false, error: 'disk gone' }, 'hint', 'Search every conversation in every workspace.'],
    [{ query: 'zebra', byFile: false, searching: true }, 'hint', 'Searching…'],
  ];
  for (const [st, kind, text] of cases) {
    const v = view({ ...base, ...st }, roots, NOW);
    assert.equal(v.kind, kind, JSON.stringify(st));
    assert.equal(v.text, text);
  }
});

test('text results: workspace, age, match count and marked hits', () => {
  const results = [
    { id: 's1', cwd: '/home/u/work/app/ui', title: 'Fix <b>', modified_ms: NOW - 3 * 3600e3, total: 1, hits: [{ role: 'user', snippet: 'why a<b fails' }] },
    { id: 's2', cwd: '/elsewhere/proj', title: '', modified_ms: NOW - 5 * 60e3, total: 4, hits: [{ role: 'assistant', snippet: 'B is <b>' }] },
  ];
  const v = view({ query: 'b', byFile: false, results }, roots, NOW);
  assert.equal(v.kind, 'hint'); // one letter
  const w = view({ query: ' <b ', byFile: false, results }, roots, NOW);
  assert.equal(w.kind, 'cards');
  assert.deepEqual(w.cards.map((c) => [c.title, c.meta, c.tip]), [
    ['Fix <b>', 'app · 3h · 1 match', '/home/u/work/app/ui'],
    ['(untitled)', 'proj · 5m · 4 matches', '/elsewhere/proj'],
  ]);
  assert.deepEqual(w.cards[0].lines, [{ who: 'you', html: 'why a<mark>&lt;b</mark> fails' }]);
  assert.deepEqual(w.cards[1].lines, [{ who: 'claude', html: 'B is <mark>&lt;b</mark>&gt;' }]);
  assert.equal(w.cards[1].open, results[1]);
});

test('file results: edits and reads, marked paths, and an entry without hits', () => {
  const touches = [{ id: 'f1', cwd: '/home/u/work/lib', title: 'T', modified_ms: 5, last_ms: NOW - 2 * 86400e3, reads: 3, edits: 1, paths: ['/home/u/work/lib/src/main.ts'] }];
  const v = view({ query: 'main.ts', byFile: true, touches }, roots, NOW);
  assert.equal(v.cards[0].meta, 'work · 2d · edited 1×, read 3×');
  assert.deepEqual(v.cards[0].lines, [{ who: '', html: '/home/u/work/lib/src/<mark>main.ts</mark>' }]);
  assert.deepEqual(v.cards[0].open, { id: 'f1', cwd: '/home/u/work/lib', title: 'T', modified_ms: 5, hits: [] });
});

// A fake clock and a core whose answers the test releases by hand.
function harness() {
  const timers = new Map();
  let next = 1;
  const asked = [];
  const runs = new SearchRuns({
    ask: (cmd, args) => new Promise((resolve, reject) => asked.push({ cmd, args, resolve, reject })),
    changed: () => {},
    timers: { set: (fn, ms) => { timers.set(next, { fn, ms }); return next++; }, clear: (h) => timers.delete(h) },
  });
  const fire = () => { for (const [h, t] of [...timers]) { timers.delete(h); assert.equal(t.ms, TYPING_PAUSE_MS); t.fn(); } };
  return { runs, asked, timers, fire };
}

test('typing fast sends one search after the pause, and a late older answer is ignored', async () => {
  const h = harness();
  for (const t of ['de', 'dep', 'depl']) h.runs.typed(t);
  assert.equal(h.timers.size, 1);
  assert.equal(h.asked.length, 0);
  h.fire();
  assert.deepEqual(h.asked.map((a) => a.args.query), ['depl']);
  const second = h.runs.run('deploy');
  const first = h.asked[0];
  h.asked[1].resolve([{ id: 'new' }]);
  await second;
  first.resolve([{ id: 'old' }]);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(h.runs.st.results, [{ id: 'new' }]);
  assert.equal(h.runs.st.searching, false);
});

test('an error empties the results and keeps its text until the next run; a short query clears', async () => {
  const h = harness();
  const p1 = h.runs.run('alpha');
  h.asked[0].resolve([{ id: 'a' }]);
  await p1;
  const p2 = h.runs.run('beta');
  h.asked[1].reject(new Error('worker lost'));
  await p2;
  assert.deepEqual(h.runs.st.results, []);
  assert.equal(h.runs.st.error, 'worker lost');
  await h.runs.run('b');
  assert.equal(h.runs.st.error, '');
  assert.equal(h.asked.length, 2);
  const p3 = h.runs.setByFile(true, 'ma');
  await p3;
  assert.equal(h.asked.length, 2, 'two letters by file ask nothing');
  const p4 = h.runs.setByFile(true, 'main');
  assert.equal(h.asked[2].cmd, 'sessions_touching');
  h.asked[2].resolve([{ id: 't' }]);
  await p4;
  assert.deepEqual(h.runs.st.touches, [{ id: 't' }]);
});
