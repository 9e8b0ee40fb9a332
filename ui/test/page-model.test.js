import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as L from '../src/lists.js';
import * as St from '../src/state.js';
import * as Sp from '../src/start.js';
import * as R from '../src/rail-model.js';

test('workspaces, paths under them and buckets', () => {
  const roots = ['/w', '/w/big', '/x'];
  const cases = [
    ['/w/big/app', '/w/big', 'app', 'app'],
    ['/w/a/b', '/w', 'a/b', 'a'],
    ['/w', '/w', '', ''],
    ['/w/.claude/worktrees/t1', '/w', '.claude/worktrees/t1', ''],
    ['/wx/y', '/wx/y', '', ''],
  ];
  for (const [f, ws, under, bucket] of cases) {
    assert.equal(L.workspaceOf(f, roots), ws, f);
    assert.equal(L.pathUnder(f, ws), under, f);
    assert.equal(L.bucketOf(f, ws), bucket, f);
  }
  const r = { cwd: '/w/app/.claude/worktrees/bt-1', worktree: 'bt-1' };
  assert.equal(L.placeText(r, roots, false), 'app · worktree bt-1');
  assert.equal(L.placeText({ cwd: '/w/app/src' }, roots, true), 'w/app/src');
});

test('relative times', () => {
  const cases = [[59, 'now'], [60, '1m'], [3599, '59m'], [3600, '1h'], [86399, '23h'], [172800, '2d']];
  for (const [s, want] of cases) assert.equal(L.relTime(0, s * 1000), want);
});

test('earlier sessions: names, job sessions and closed-here marks', () => {
  const past = [
    { id: 'a', title: 't', modified_ms: 10000 },
    { id: 'b', title: 't', modified_ms: 20000 },
    { id: 'job', title: 'j', modified_ms: 1 },
  ];
  const m = L.mergeEarlier(past, { names: { a: 'Mine', b: '  ' }, closed: { a: 7000, b: 10000 }, jobIds: new Set(['job']) });
  assert.deepEqual(m.map((e) => [e.id, e.title, e.closed_here]), [['a', 'Mine', true], ['b', 't', false]]);
  assert.equal(L.recentlyActive(m[1], 20000 + 299999), true);
  assert.equal(L.recentlyActive(m[1], 20000 + 300000), false);
  assert.equal(L.recentlyActive(m[0], 10000), false);
});

test('active panel: who shows and in which order', () => {
  const r = (id, o) => ({ id, status: 'idle', unread: 0, running: false, pinned: false, lastEvent: 0, ...o });
  const recs = [
    r('pinnedIdle', { pinned: true, lastEvent: 1 }),
    r('exitedRead', { status: 'exited' }),
    r('needs', { status: 'needs', lastEvent: 0 }),
    r('unread', { unread: 1, lastEvent: 9 }),
    r('running', { running: true, lastEvent: 50 }),
  ];
  const shown = L.activeShown(recs, false);
  assert.deepEqual(L.activeOrder(shown).map((x) => x.id), ['needs', 'pinnedIdle', 'unread', 'running']);
  assert.deepEqual(L.activeShown(recs, true).map((x) => x.id), ['needs', 'unread']);
  assert.deepEqual(L.activeBadge(recs), { text: '1', kind: 'needs' });
  assert.deepEqual(L.activeBadge([r('u', { unread: 3 })]), { text: '3', kind: 'unread' });
});

test('row sub-line', () => {
  const roots = ['/w'];
  const base = { cwd: '/w/api', status: 'idle', lastMsg: 'finished' };
  assert.equal(L.rowSubLine(base, { roots }), 'ready · api · finished');
  assert.equal(L.rowSubLine({ ...base, status: 'needs', ask: 'Allow rm?', group: 'g', tryNo: 2, tries: 3 }, { roots }), 'Allow rm? · try 2 of 3 · api');
  assert.equal(L.rowSubLine({ ...base, external: true, runaway: '600 tool calls' }, { roots, things: '1 shell still running' }), '1 shell running · runaway? 600 tool calls · terminal · ready · api · finished');
  assert.equal(L.rowSubLine({ ...base, status: 'working' }, { roots, things: '1 shell still running' }), 'working · api · finished');
});

test('all sessions: groups, buckets and filter', () => {
  const roots = ['/w', '/empty'];
  const recs = [
    { id: 's1', cwd: '/w/api', status: 'idle', unread: 1, lastEvent: 5, name: 'api work', lastMsg: '' },
    { id: 's2', cwd: '/w', status: 'needs', unread: 0, lastEvent: 3, name: '', lastMsg: '' },
    { id: 's3', cwd: '/other', status: 'idle', unread: 0, lastEvent: 9, name: 'o', lastMsg: '' },
  ];
  const earlier = [{ id: 'e1', cwd: '/w/web', title: 'web', first_prompt: '', modified_ms: 20 }, { id: 'e2', cwd: '/nowhere', title: 'x', modified_ms: 1 }, { id: 's1', cwd: '/w/api', modified_ms: 1 }];
  const g = L.allSessionsModel(recs, earlier, roots, '', 0);
  assert.deepEqual(g.map((x) => x.ws), ['/w', '/other', '/empty']);
  assert.deepEqual(g[0].buckets.map((b) => b.name), ['', 'web', 'api']);
  assert.deepEqual(g[0].buckets[2].live.map((r) => r.id), ['s1']);
  assert.deepEqual(g[0].buckets[1].earlier.map((r) => r.id), ['e1']);
  assert.equal(g[0].needs, 1);
  assert.equal(g[0].unread, 1);
  const f = L.allSessionsModel(recs, earlier, roots, 'WEB', 0);
  assert.deepEqual(f.map((x) => x.ws), ['/w']);
  assert.deepEqual(f[0].buckets.map((b) => b.name), ['web']);
});

test('history: filtered, newest first, by workspace', () => {
  const roots = ['/w', '/x'];
  const earlier = [
    { id: 'a', cwd: '/w/api', title: 'Fix login', modified_ms: 10 },
    { id: 'b', cwd: '/x', title: 'Docs', first_prompt: 'write the login page', modified_ms: 30 },
    { id: 'c', cwd: '/w', title: 'Tidy', modified_ms: 20 },
    { id: 'd', cwd: '/else/login', title: 'Other', modified_ms: 5 },
  ];
  const ids = (groups) => groups.map((g) => [g.ws, g.items.map((e) => e.id)]);
  assert.deepEqual(ids(L.historyGroups(earlier, '', roots)), [['/x', ['b']], ['/w', ['c', 'a']], ['/else/login', ['d']]]);
  assert.deepEqual(ids(L.historyGroups(earlier, ' LOGIN ', roots)), [['/x', ['b']], ['/w', ['a']], ['/else/login', ['d']]]);
  assert.deepEqual(L.historyGroups(earlier, 'nothing like it', roots), []);
});

test('seeding workspaces and the names map', () => {
  assert.deepEqual(L.seedWorkspaces(['/b', '/a/x', '/a', '/b/', '', '/c/d']), ['/a', '/b', '/c/d']);
  let names = {};
  for (let i = 0; i < 501; i++) names = L.writeName(names, ['id' + i], 'n' + i);
  assert.equal(Object.keys(names).length, 500);
  assert.equal(names.id0, undefined);
  assert.equal(names.id500, 'n500');
  names = L.writeName(names, ['id1', 'claude1'], '  New ');
  assert.equal(names.id1, 'New');
  assert.equal(names.claude1, 'New');
  assert.equal(Object.keys(names).pop(), 'claude1');
  names = L.writeName(names, ['id1'], '');
  assert.equal('id1' in names, false);
});

test('loading the stored state', () => {
  const stored = {
    version: 1, roots: ['/w', 3], activeId: 'gone',
    settings: { theme: 'dracula' }, ui: { width: 400 },
    sessions: [
      { id: 'r1', status: 'exited' }, { id: 'r2', status: 'working' }, { id: 'd1', status: 'idle', running: true }, { nope: 1 },
    ],
  };
  const { state, firstRun, reconnected } = St.loadState(stored, ['r1', 'r2']);
  assert.equal(firstRun, false);
  assert.deepEqual(state.roots, ['/w']);
  assert.deepEqual(state.sessions.map((s) => [s.id, s.status, s.running]), [['r1', 'idle', true], ['r2', 'working', true], ['d1', 'suspended', false]]);
  assert.deepEqual(reconnected, ['r1', 'r2']);
  assert.equal(state.activeId, null);
  assert.equal(state.settings.theme, 'dracula');
  assert.equal(state.settings.termSize, 13);
  assert.deepEqual(state.ui, { panel: 'active', collapsed: false, width: 400, gitNewestFirst: true });
  assert.equal(St.loadState({ ...stored, activeId: 'r2' }, []).state.activeId, 'r2');
  assert.equal(St.loadState(null, []).firstRun, true);
  assert.deepEqual(St.loadState({ version: 2, roots: ['/x'] }, []).state.roots, []);
});

test('settings fields', () => {
  const sizes = [[30, 13], [8, 13], ['14.4', 14], [24, 24], ['x', 13]];
  for (const [v, want] of sizes) assert.equal(St.termSizeOf(v), want, String(v));
  const guards = [['', undefined], ['0', 0], ['-3', 0], ['abc', 0], ['12.5', 12.5]];
  for (const [v, want] of guards) assert.equal(St.guardLimitOf(v), want, v);
  assert.equal(St.budgetOf('3.456'), 3.46);
  assert.equal(St.budgetOf('0'), undefined);
  assert.equal(St.settingsTab('bogus', 'phone'), 'general');
  assert.equal(St.settingsTab('', 'phone'), 'phone');
  assert.equal(St.historyDays(400), 30);
});

test('command lines', () => {
  const rec = { id: 'abc', name: 'N', extraArgs: ['--model', 'opus'], hasTranscript: false };
  assert.deepEqual(Sp.commandLine(rec, { prompt: '  go  ' }), ['--session-id', 'abc', '--name', 'N', '--model', 'opus', '--', 'go']);
  assert.deepEqual(Sp.commandLine({ ...rec, name: '' }, { prompt: ' ' }), ['--session-id', 'abc', '--model', 'opus']);
  assert.deepEqual(Sp.commandLine({ ...rec, hasTranscript: true, claudeId: 'cc' }, { resume: true, vorn: ['--v'] }), ['--resume', 'cc', '--v']);
  assert.deepEqual(Sp.commandLine({ ...rec, hasTranscript: true }, { resume: true }), ['--resume', 'abc']);
  assert.deepEqual(Sp.commandLine({ ...rec, hasTranscript: false }, { resume: true }).slice(0, 2), ['--session-id', 'abc']);
});

test('running on a configured model', () => {
  const entries = [{ id: 'local', name: 'Local box', claude: true, models: ['qwen'] }, { id: 'api', name: 'API', claude: false, models: ['m'] }];
  const cases = [
    [['--permission-mode', 'plan', '--model', 'local/qwen'], ['--permission-mode', 'plan'], { entry: 'local', model: 'qwen', label: 'Local box' }],
    [['--model', 'opus'], ['--model', 'opus'], null],
    [['--model', 'local/other'], ['--model', 'local/other'], null],
    [['--model', 'api/m'], ['--model', 'api/m'], null],
    [['--model', '/x'], ['--model', '/x'], null],
  ];
  const rows = [{ id: 'local', name: 'Local box', claudeCode: true, models: [{ id: 'qwen' }] }, { id: 'api', name: 'API', claudeCode: false, models: [{ id: 'm' }] }];
  for (const [flags, want, runsOn] of cases) for (const list of [entries, rows]) {
    const r = Sp.runsOnFrom(flags, list);
    assert.deepEqual(r.flags, want);
    assert.deepEqual(r.runsOn, runsOn);
  }
});

test('planning new sessions: tries and worktrees', () => {
  let n = 0;
  const ids = ['a1b2-c3d4-0000-0000-000000000000', '11111111-aaaa', '22222222-bbbb', '33333333-cccc'];
  const uuid = () => ids[n++];
  const p = Sp.planSessions({ folder: '/w', prompt: 'Make the tests pass', tries: 3, flags: ['--model', 'opus'] }, uuid);
  assert.deepEqual(p.sessions.map((s) => s.rec.name), ['Make the tests pass (try 1)', 'Make the tests pass (try 2)', 'Make the tests pass (try 3)']);
  assert.deepEqual(p.sessions.map((s) => s.args), [1, 2, 3].map((i) => ['--model', 'opus', '--worktree', 'try-a1b2c3-' + i]));
  assert.ok(p.sessions.every((s) => s.rec.group === ids[0] && s.rec.tries === 3 && s.rec.groupTask === 'Make the tests pass'));
  n = 1;
  assert.deepEqual(Sp.planSessions({ folder: '/w', worktree: true, prompt: 'x' }, uuid).sessions[0].args, ['--worktree', 'bt-11111111']);
  assert.deepEqual(Sp.planSessions({ folder: '/w', worktree: true }, uuid).sessions[0].args, ['--worktree']);
  assert.equal(Sp.templateSummary({ folder: '/w/api', mode: 'acceptEdits', model: 'opus', tries: 2, worktree: true }), 'api, accepts edits, opus, 2 tries');
  assert.equal(Sp.templateSummary({ folder: '/w/api', mode: 'default', tries: 1, worktree: true }), 'api, worktree');
  assert.match(Sp.uuid4(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('rail order and sizes', () => {
  assert.deepEqual(R.railOrder(['docs', 'active', 'docs', 'bogus']), ['docs', 'phone', 'reminders', 'active', 'all', 'git', 'roadmaps', 'activity', 'jobs', 'search', 'usage']);
  // A panel missing from a stored order goes after its usual predecessor.
  const stored = R.USUAL.filter((p) => p !== 'search').reverse();
  const o = R.railOrder(stored);
  assert.equal(o[o.indexOf('jobs') + 1], 'search');
  assert.deepEqual(R.railOrder(null), R.USUAL);
  assert.equal(R.isUsualOrder(R.railOrder([])), true);
  assert.deepEqual([100, 300, 700].map(R.clampWidth), [220, 300, 620]);
  assert.equal(R.railTitle('Git', 3, null), 'Git (Alt+3)\nDrag to move it; right-click for more');
  assert.equal(R.railTitle('Phone', 10, 2), 'Phone is on screen 2\nClick to go there');
});
