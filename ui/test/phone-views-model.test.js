import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as Sx from '../src/phone-session-model.js';
import * as G from '../src/phone-git-model.js';
import * as L from '../src/phone-list-model.js';
import * as P from '../src/phone-push-model.js';
import * as Mo from '../src/phone-more-model.js';
import { FoldStore } from '../src/lists-model.js';
import { fromContract } from './contract.js';

const row = (o) => ({ id: 'a', name: 'api', status: 'idle', unread: 0, msg: '', ws: 'work', folder: '', running: true, pinned: false, at: 1, mode: '', ask: '', ctx: null, ...o });

test('ask cards by kind and level', () => {
  const perm = { id: 1, session: 'a', title: 'Bash', kind: 'permission', detail: 'rm -rf x', always: true, rule: 'Bash(rm:*)' };
  const cases = [
    ['permission, reply', perm, 'reply', ['allow', 'always', 'deny'], 'same'],
    ['permission cut: only No', { ...perm, cut: true }, 'full', ['deny'], ''],
    ['permission, view level', perm, 'view', [], 'look'],
    ['plan', { id: 2, kind: 'plan', html: '<p>x</p>' }, 'reply', ['allow', 'keep'], ''],
    ['plan cut', { id: 2, kind: 'plan', html: '', cut: true }, 'reply', ['keep'], ''],
  ];
  for (const [name, ask, level, buttons, last] of cases) {
    const c = Sx.askCard(row({ status: 'needs' }), ask, level);
    assert.deepEqual(c.buttons, buttons, name);
    assert.equal(c.last, last, name);
  }
  assert.equal(Sx.askCard(row({ status: 'needs' }), perm, 'full').rule, 'Bash(rm:*)');
  const one = Sx.askCard(row(), { id: 3, kind: 'question', questions: [{ question: 'Go?', options: [{ label: 'Yes' }, { label: 'No' }] }] }, 'reply');
  assert.equal(one.oneTap, true);
  assert.equal(one.sendButton, false);
  const two = Sx.askCard(row(), { id: 4, kind: 'question', questions: [{ question: 'A?', options: [] }, { question: 'B?', options: [] }] }, 'reply');
  assert.equal(two.oneTap, false);
  assert.equal(two.sendButton, true);
  assert.deepEqual(Sx.pickAnswers(two.questions, { 0: ['x'] }), { error: 'Choose an answer for each question.' });
  assert.deepEqual(Sx.pickAnswers(two.questions, { 0: ['x', 'y'], 1: ['z'] }), { answers: { 'A?': 'x, y', 'B?': 'z' } });
  assert.deepEqual(Sx.toggleChoice(['x'], 'y', false), ['y']);
  assert.deepEqual(Sx.toggleChoice(['x', 'y'], 'x', true), ['y']);
  // No ask: a session that needs the person gets the waiting card by level and running.
  assert.equal(Sx.askCard(row({ status: 'idle' }), null, 'full'), null);
  const w = (o, lv) => Sx.askCard(row({ status: 'needs', ...o }), null, lv);
  assert.equal(w({ ask: 'Proceed?' }, 'full').question, 'Proceed?');
  assert.equal(w({}, 'full').question, 'It needs your input.');
  assert.equal(w({}, 'full').hint, 'keys');
  assert.equal(w({ running: false }, 'reply').hint, 'notrunning');
  assert.equal(w({}, 'view').hint, 'look');
});

test('echo, keys, chips, console scale and fit', () => {
  const echo = { session: 'a', text: 'hi', time: 100000 };
  assert.equal(Sx.echoShown(echo, 'a', [], 100000), true);
  assert.equal(Sx.echoShown(echo, 'a', [{ who: 'you', ms: 95000 }], 100000), false, 'the chat holds it');
  assert.equal(Sx.echoShown(echo, 'a', [{ who: 'you', ms: 94000 }], 100000), true, 'an older message is not it');
  assert.equal(Sx.echoShown(echo, 'a', [], 130000), false, 'thirty seconds pass');
  assert.equal(Sx.echoShown(echo, 'b', [], 100000), false);
  assert.equal(Sx.echoText('', 1), '1 photo');
  assert.equal(Sx.echoText('', 3), '3 photos');
  assert.equal(Sx.keyPressedText('Mode'), 'Mode pressed: the session moves to the next permission mode (shown above in a moment).');
  assert.equal(Sx.keyPressedText('Stop'), 'Stop pressed: Claude is interrupted.');
  assert.equal(Sx.keyPressedText('Esc'), 'Esc pressed in the console on the computer.');
  assert.deepEqual(Sx.sessionChips(row({ mode: 'plan', browser: 'busy', ctx: 1.2 })).map((c) => c.text), ['plan mode', 'browser in use', '1%']);
  assert.equal(Sx.sessionChips(row({ ctx: 1.2 }))[0].fill, 2);
  assert.equal(Sx.sessionChips(row({ ctx: 130 }))[0].fill, 100);
  assert.equal(Sx.modeChip('weird'), 'weird mode');
  assert.deepEqual(Sx.sessionChips(row()), []);
  assert.deepEqual(Sx.consoleScale(800, 400, 416), { scale: 0.5, width: 400, height: 200 });
  assert.equal(Sx.consoleScale(300, 400, 416).scale, 1);
  assert.deepEqual(Sx.fitSize(400, 300, 8, 17), { cols: 48, rows: 16 });
  assert.deepEqual(Sx.fitSize(100, 50, 8, 17), { cols: 20, rows: 8 });
  assert.equal(Sx.eventIsFor({ ev: 'exit', id: 'b' }, 'a'), false);
  assert.equal(Sx.eventIsFor({ ev: 'size' }, 'a'), true);
});

test('changes: turn lines, results, letters and diff rows', () => {
  // The phone's turns, revert outcomes and diffs are the same values the window's turns_list,
  // turn_revert and turn_diff answer.
  const t = (o) => fromContract('command:turns_list', [{ kind: 'turn', started_ms: 0, ended_ms: 5, files: [], ...o }])[0];
  const outcome = (o) => fromContract('command:turn_revert', o);
  const diff = (o) => fromContract('command:turn_diff', o);
  const tt = () => '10:00';
  assert.equal(Sx.turnLine(t({ ended_ms: null }), tt), '10:00 · still running');
  assert.equal(Sx.turnLine(t({ files: [{}] }), tt), '10:00 · 1 file');
  assert.equal(Sx.turnLine(t({}), tt), '10:00 · nothing changed');
  assert.equal(Sx.turnResultText(outcome({ reverted: ['a', 'b'], skipped: [] })), '2 files put back.');
  assert.equal(Sx.turnResultText(outcome({ reverted: ['a'], skipped: [['b', 'changed since'], ['c', 'gone']] })), '1 file put back. Left alone: b (changed since), c (gone).');
  assert.deepEqual(['', 'modified', '?', 'added'].map((s) => Sx.statusLetter(s)), [
    { letter: 'M', isNew: false }, { letter: 'M', isNew: false }, { letter: '?', isNew: true }, { letter: 'A', isNew: true }]);
  assert.deepEqual(Sx.diffLines(diff({ note: 'no content change', rows: [] })), { note: 'no content change' });
  assert.deepEqual(Sx.diffLines(diff({ binary: true, rows: [] })), { note: 'A binary file: there are no lines to show.' });
  assert.deepEqual(Sx.diffLines(diff({ rows: [] })), { note: 'No changed lines.' });
  const d = Sx.diffLines(diff({ rows: [
    { kind: 'same', left: { no: 1, text: 'a' }, right: { no: 1, text: 'a' } },
    { kind: 'gap', left: null, right: null },
    { kind: 'change', left: { no: 5, text: 'b' }, right: { no: 5, text: 'B' } },
    { kind: 'add', left: null, right: { no: 6, text: 'c' } },
  ] }));
  assert.deepEqual(d.lines.map((l) => [l.kind, l.no ?? null, l.text]), [['same', 1, 'a'], ['gap', null, '⋯'], ['del', 5, 'b'], ['add', 5, 'B'], ['add', 6, 'c']]);
});

test('git: sync texts, file groups, ticks and push question', () => {
  const cases = [
    [{ has_remote: false, changes: 0 }, 'no remote · clean'],
    [{ has_remote: true, upstream: '', changes: 2 }, 'not published · 2 changed'],
    [{ has_remote: true, upstream: 'o/m', ahead: 2, behind: 3 }, '2 to push, 3 behind · clean'],
    [{ has_remote: true, upstream: 'o/m', ahead: 1 }, '1 to push · clean'],
    [{ has_remote: true, upstream: 'o/m', behind: 4 }, '4 behind · clean'],
    [{ has_remote: true, upstream: 'o/m' }, 'up to date · clean'],
  ];
  for (const [r, want] of cases) assert.equal(G.syncText(r), want);
  const files = [
    { path: 'u', staged: '', unstaged: '?', conflict: false },
    { path: 'm', staged: 'M', unstaged: 'M', conflict: false },
    { path: 'c', staged: '', unstaged: '', conflict: true },
    { path: 's', staged: 'A', unstaged: '', conflict: false },
  ];
  const { groups, ordered } = G.fileGroups(files);
  assert.deepEqual(groups.map((g) => [g.title, g.files.map((f) => f.path + f.n)]), [['Conflicts', ['c0']], ['Changes', ['m1', 's2']], ['Unversioned files', ['u3']]]);
  assert.deepEqual(ordered.map((f) => f.path), ['c', 'm', 's', 'u']);
  assert.deepEqual(files.map(G.tickState), ['off', 'half', 'none', 'on']);
  assert.deepEqual(files.map(G.fullyStaged), [false, false, false, true]);
  assert.deepEqual(files.map(G.fileLetter), ['?', 'M', '!', 'A']);
  assert.equal(G.pushQuestion(1, ''), 'Push 1 commit to the remote?');
  assert.equal(G.pushQuestion(3, 'origin/main'), 'Push 3 commits to origin/main?');
});

test('jobs: dots, lines and a run with no report', () => {
  const m = () => 'today 10:00';
  assert.deepEqual(G.jobLines({ enabled: false }, m), ['switched off', 'switched off']);
  assert.deepEqual(G.jobLines({ enabled: true, schedule: 'every day at 9' }, m), ['has not run yet', 'every day at 9']);
  assert.deepEqual(G.jobLines({ enabled: true, next_ms: 5, last: { status: 'timeout', started_ms: 1, summary: 'x' } }, m), ['today 10:00 · ran out of time · x', 'next today 10:00']);
  assert.deepEqual(G.jobLines({ running: true, enabled: true, next_ms: 5 }, m)[0], 'running now');
  assert.deepEqual(G.jobLines({ error: 'bad schedule', enabled: true }, m)[0], 'bad schedule');
  assert.deepEqual([{ running: true }, { last: { status: 'ok' } }, { last: { status: 'error' } }, {}].map(G.jobDot), ['working', 'done', 'needs', 'idle']);
  assert.deepEqual(G.runBody({ status: 'error', report: '  ', error: 'claude exited with 1', finished_ms: 9 }), { text: 'claude exited with 1' });
  assert.deepEqual(G.runBody({ status: 'running' }), { text: 'This run is still going.' });
  assert.deepEqual(G.runBody({ status: 'ok', report: '# Done', finished_ms: 9 }), { report: '# Done' });
  assert.deepEqual(G.runBody({ status: 'ok', report: '', finished_ms: 9 }), { text: 'This run wrote no report.' });
});

test('session list: segments, search, folding and the earlier cut', () => {
  const rows = [row({ id: 'a', name: 'api server', status: 'needs' }), row({ id: 'b', name: 'web', status: 'working', ws: 'home' })];
  const earlier = Array.from({ length: 7 }, (_, i) => row({ id: 'e' + i, name: 'old ' + i, ws: 'attic', running: false, status: 'suspended', earlier: true, at: i }));
  assert.deepEqual(L.activeList(rows, [], '').groups.map((g) => g.label), ['Needs you', 'Working']);
  assert.equal(L.activeList(rows, [], 'zzz').empty, 'No running session matches.');
  assert.equal(L.activeList([], earlier, '').empty, 'No session is running on the computer. All shows the earlier ones.');
  assert.equal(L.activeList([], [], '').empty, 'No sessions yet. Start one on the computer.');
  assert.deepEqual(L.activeList(rows, [], 'api work').groups.flatMap((g) => g.rows.map((r) => r.id)), ['a'], 'two words must both match');
  const store = new Map();
  const fold = new FoldStore('k', 'open', { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) });
  const all = L.allList(rows, earlier, '', fold, new Set());
  const attic = all.groups.find((g) => g.ws === 'attic');
  assert.equal(attic.earlier.length, 5);
  assert.equal(attic.more, 'Show 2 more');
  assert.equal(all.foldAll, 'Fold all');
  assert.equal(L.allList(rows, earlier, '', fold, new Set(['attic'])).groups.find((g) => g.ws === 'attic').more, 'Show fewer');
  assert.equal(L.allList(rows, earlier, 'old', fold, new Set()).groups[0].earlier.length, 7, 'a search shows all');
  fold.set(['work', 'home', 'attic'], true);
  const folded = L.allList(rows, earlier, '', fold, new Set());
  assert.equal(folded.foldAll, 'Open all');
  assert.equal(folded.groups.find((g) => g.ws === 'work').counts, '1 needs you · 1 open');
  assert.equal(folded.groups.find((g) => g.ws === 'work').marked, true);
  assert.equal(L.allList(rows, earlier, 'api', fold, new Set()).groups[0].folded, false, 'folding is ignored while searching');
  assert.equal(L.rowSecondLine(row({ status: 'needs', msg: 'm' })), 'm');
  assert.equal(L.rowSecondLine(row({ status: 'needs' })), 'needs your input');
  assert.equal(L.headerLine('off', new Date(2026, 0, 1, 9, 30).getTime(), () => '09:30'), 'not reachable · as of 09:30');
  assert.equal(L.headerLine('on', 5, () => ''), 'connected');
});

test('start forms', () => {
  const form = { place: '/gone', template: 't9', mode: 'plan', model: 'opus', prompt: 'go' };
  L.settleForm(form, [{ path: '/a' }, { path: '/b' }], [{ id: 't1' }]);
  assert.equal(form.place, '/a');
  assert.equal(form.template, '');
  assert.deepEqual(L.startArgs(form), { cwd: '/a', mode: 'plan', model: 'opus', prompt: 'go' });
  assert.deepEqual(L.startArgs({ ...form, template: 't1' }), { template: 't1', prompt: 'go' });
  assert.equal(L.canStart({ place: '', template: '' }), false);
  assert.deepEqual(L.vornCheck({ what: '  ', name: 'x' }), { error: 'Say in a sentence or two what you want to make.' });
  assert.deepEqual(L.vornCheck({ what: 'recipes', name: ' ' }), { error: 'Give it a name.' });
  assert.deepEqual(L.vornCheck({ what: ' recipes ', name: ' Box ', parent: '/w', model: 'auto' }).args, { parent: '/w', name: 'Box', what: 'recipes', model: 'auto' });
  const earlier = [row({ id: 'x', ws: 'w', folder: 'api' }), row({ id: 'y', ws: 'w', folder: '' })];
  assert.deepEqual(L.earlierAt(earlier, { ws: 'w', folder: '' }).map((r) => r.id), ['y']);
});

test('notices, help text and push keys', () => {
  const cases = [
    [undefined, 'Brambletide', '', 'brambletide', '#/'],
    [{ t: 'api', b: 'needs you', s: 'abc' }, 'api', 'needs you', 'abc', '#/s/abc'],
    [{ t: 'nightly', s: 'j1', k: 'job' }, 'nightly', '', 'j1', '#/jobs/j1'],
    [{ k: 'job' }, 'Brambletide', '', 'brambletide', '#/jobs/'],
  ];
  for (const [payload, title, body, tag, go] of cases) {
    const n = P.noticeFor(payload);
    assert.deepEqual([n.title, n.options.body, n.options.tag, n.options.data.go, n.options.icon], [title, body, tag, go, '/phone/icon-256.png']);
  }
  assert.deepEqual(P.parsePush('not json'), {});
  assert.deepEqual(P.parsePush('[1]'), {});
  const iphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)';
  assert.equal(P.notifyHelp({ sw: true, push: true, notifications: true }), '');
  assert.match(P.notifyHelp({ sw: true, push: false, notifications: true, ua: iphone, secure: true }), /^On an iPhone, add this page/);
  assert.equal(P.notifyHelp({ sw: true, push: false, secure: true, ua: '' }), 'This browser cannot show notifications for a page that is closed.');
  assert.equal(P.notifyHelp({ sw: false, secure: false, ua: '' }), 'Notifications need the https address of your computer.');
  assert.deepEqual([...P.base64UrlBytes('_-8')], [255, 239]);
  assert.equal(P.offerKind({ notified: false }, true, false, 'help', iphone), 'apple');
  assert.equal(P.offerKind({ notified: false }, true, false, 'help', 'Android'), '');
  assert.equal(P.offerKind({ notified: false }, true, true, '', ''), '');
  assert.equal(P.offerKind({ notified: false }, true, false, '', ''), 'offer');
  const sw = P.switches({ notified: true }, '', false);
  assert.deepEqual([sw.needs.on, sw.done.on, sw.text.on], [true, true, false], 'missing switches count as needs and done on');
  const iph = P.switches({ notified: false }, 'help', false);
  assert.deepEqual([iph.needs.on, iph.needs.disabled, iph.done.disabled], [false, true, true]);
});

test('more pages: usage bars, roadmap lines, docs roots and the picture cache', () => {
  const bars = Mo.usageBars([{ day: 'a', cost: 0 }, { day: 'b', cost: 4 }, { day: 'c', cost: 1 }]);
  assert.deepEqual(bars.map((b) => [b.pct, b.top]), [[2, false], [100, true], [25, false]]);
  assert.equal(Mo.usageBars([{ day: 'a', cost: 0 }])[0].pct, 2);
  assert.equal(Mo.roadmapLine({ pct_done: 42.6, tasks: 10, blocked: 2, updated: '2026-01-02' }), '43% done · 10 tasks · 2 blocked · updated 2026-01-02');
  assert.equal(Mo.roadmapLine({ pct_done: 0, tasks: 1 }), '0% done · 1 task');
  assert.equal(Mo.meterPct(140), 100);
  assert.deepEqual(['phone', 'needs', 'git-error', 'job-attention', 'job-ok', 'start', 'other'].map(Mo.activityLead), ['phone', 'needs', 'needs', 'needs', 'done', 'working', 'idle']);
  const root = { root: '/r', name: 'r', files: Array.from({ length: 30 }, (_, i) => ({ path: 'd' + i + '.md' })) };
  const d = Mo.docsRoot(root, '', false);
  assert.equal(d.files.length, 12);
  assert.equal(d.showAll, 'Show all 30');
  assert.equal(Mo.docsRoot(root, '', true).files.length, 30);
  assert.equal(Mo.docsRoot(root, 'd1', false).files.length, 11, 'a search shows every match');
  assert.equal(Mo.docsRoot(root, 'zzz', false), null);
  assert.equal(Mo.docsEmpty([], ''), 'No session is open on the computer, so there is no repository to list.');
  assert.equal(Mo.docHref('/r', 'a b/c.md'), '#/more/doc/%2Fr/a%20b/c.md');
  assert.equal(Mo.usageSessionName({ session: 'x', cwd: '/w/api', agents: 2 }, [], (p) => p.split('/').pop()), 'api · 2 agents');
  const c = new Mo.PictureCache();
  for (let i = 0; i < 40; i++) c.set('k' + i, i);
  assert.equal(c.get('k0'), 0);
  c.set('k40', 40);
  assert.equal(c.get('k0'), undefined, 'a full cache is cleared whole for a new entry');
  assert.equal(c.get('k40'), 40);
});
