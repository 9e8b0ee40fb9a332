import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../src/model.js';

test('ageText boundaries', () => {
  const cases = [[44, 'now'], [45, '1 min'], [3599, '60 min'], [3600, '1 h'], [86399, '24 h'], [86400, '1 d'], [-5, 'now']];
  for (const [s, want] of cases) assert.equal(M.ageText(0, s * 1000), want, `${s}s`);
});

const row = (id, o = {}) => ({ id, name: id, status: 'idle', unread: 0, ws: 'w', folder: '', running: true, pinned: false, at: 0, ...o });

test('live groups: order, membership and empty groups left out', () => {
  const rows = [
    row('a', { status: 'working', at: 1 }), row('b', { status: 'needs', at: 2 }),
    row('c', { status: 'starting', at: 3 }), row('d', { status: 'exited' }),
    row('e', { status: 'idle', running: false }), row('f', { status: 'idle', at: 5, pinned: true }),
    row('g', { status: 'idle', at: 9 }), row('h', { status: 'failed', at: 4 }), row('i', { status: 'done', at: 4 }),
  ];
  const g = M.liveGroups(rows);
  // A turn ended on a model error lists apart from the finished ones.
  assert.deepEqual(g.map((x) => [x.key, x.label, x.rows.map((r) => r.id)]), [
    ['needs', 'Needs you', ['b']], ['failed', 'Failed', ['h']], ['working', 'Working', ['c', 'a']], ['done', 'Done', ['i']], ['idle', 'Ready', ['f', 'g']],
  ]);
  assert.equal(M.statusWord('failed'), 'failed');
});

test('workspace groups and filtering', () => {
  const rows = [row('x', { ws: 'b', status: 'idle', running: false, at: 9 }), row('y', { ws: 'b', status: 'needs', at: 1 }), row('z', { ws: 'b', running: true, at: 5 })];
  const earlier = [
    { id: 'x', ws: 'b', at: 1 }, { id: 'e1', ws: 'a', at: 3 }, { id: 'e2', ws: 'a', at: 7 }, { id: 'e3', ws: 'b', at: 2 },
  ];
  const g = M.workspaceGroups(rows, earlier);
  assert.deepEqual(g.map((x) => x.ws), ['b', 'a']);
  assert.deepEqual(g[0].rows.map((r) => r.id), ['y', 'z', 'x']);
  assert.deepEqual(g[0].earlier.map((r) => r.id), ['e3']);
  assert.deepEqual(g[1].earlier.map((r) => r.id), ['e2', 'e1']);
  const f = [row('1', { name: 'Fix login', ws: '/src/app', folder: 'web' }), row('2', { name: 'Docs', ws: '/src/site' })];
  assert.deepEqual(M.filterRows(f, 'LOGIN web').map((r) => r.id), ['1']);
  assert.deepEqual(M.filterRows(f, '  ').map((r) => r.id), ['1', '2']);
  assert.deepEqual(M.filterRows(f, 'src').map((r) => r.id), ['1', '2']);
});

test('session rows and earlier rows', () => {
  const recs = [{ id: 's1', cwd: '/w/p', status: 'needs', unread: 2, lastMsg: 'm', ask: 'Allow Bash?', running: true, lastEvent: 5, permMode: 'plan' }];
  const fns = { name: () => 'N', place: (c) => ({ ws: '/w', folder: c.slice(3) }), ctx: () => 40, bg: () => null, browser: () => 'open' };
  const rows = M.sessionRows(recs, fns);
  assert.deepEqual(rows[0], { id: 's1', name: 'N', status: 'needs', unread: 2, msg: 'Allow Bash?', ws: '/w', folder: 'p', running: true, pinned: false, at: 5, mode: 'plan', ask: 'Allow Bash?', ctx: 40, browser: 'open' });
  const past = Array.from({ length: 305 }, (_, i) => ({ id: 'p' + i, cwd: '/w', title: i === 1 ? '' : 'T', first_prompt: i === 1 ? 'FP' : '', modified_ms: i }));
  past.push({ id: 's1', cwd: '/w', modified_ms: 999 });
  const e = M.earlierRows(past, rows, fns.place);
  assert.equal(e.length, 300);
  assert.equal(e[0].id, 'p304');
  assert.ok(e.every((r) => r.earlier && r.status === 'suspended' && r.id !== 's1'));
  const noTitle = M.earlierRows([{ id: 'q', cwd: '/w', title: '', first_prompt: '', modified_ms: 1 }], [], fns.place);
  assert.equal(noTitle[0].name, 'Session');
});

test('fold store: defaults, cap of 400 and broken stored values', () => {
  const mem = () => { const m = new Map(); return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, v), m }; };
  const s = mem();
  const f = new M.FoldStore('k', 'open', s);
  assert.equal(f.folded('a'), false);
  f.toggle('a');
  assert.equal(f.folded('a'), true);
  assert.deepEqual(JSON.parse(s.m.get('k')), ['a']);
  f.set(Array.from({ length: 450 }, (_, i) => 'n' + i), true);
  const kept = JSON.parse(s.m.get('k'));
  assert.equal(kept.length, 400);
  assert.equal(kept[kept.length - 1], 'n449');
  assert.equal(new M.FoldStore('k', 'open', s).folded('a'), false); // dropped as the oldest
  assert.equal(new M.FoldStore('k', 'open', s).folded('n449'), true);
  s.setItem('bad', '{"a":1}');
  assert.equal(new M.FoldStore('bad', 'folded', s).folded('a'), true);
  const folded = new M.FoldStore('x', 'folded', null);
  assert.equal(folded.allFolded(['a', 'b']), true);
  folded.toggle('b');
  assert.equal(folded.allFolded(['a', 'b']), false);
  assert.equal(folded.allFolded([]), false);
});

test('phone preferences', () => {
  assert.deepEqual(M.readPhonePrefs({ theme: 'dark', font: 17 }), { theme: 'dark', font: 17 });
  assert.deepEqual(M.readPhonePrefs({ theme: 'blue', font: 12 }), { theme: 'system', font: 13 });
  assert.deepEqual(M.readPhonePrefs(null), { theme: 'system', font: 13 });
});
