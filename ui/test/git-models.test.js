import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import {
  stageState, statusLetter, fileTitle, fileGroups, groupTick, commitBlocker, Drafts, draftKey, filterRepos, sortRepos,
  emptyListText, ageShort, inRepo, repoBadges, repoSubline, listedFiles, operationLine, pushQuestion, lastLine, fullMessage,
  commitReport,
} from '../src/git-model.js';
import {
  ownerGroups, headText, shelfAge, pickSelection, fileReads, autoPick, blockResult, wholeFile, undecided, typedChoice,
  settleRest, simpleNote, foldedText, resultRows, wholeSideChoice, keepChoices,
} from '../src/commit-model.js';
import { rewordInfo, savingText, busyText } from '../src/reword-model.js';

const file = (path, staged = '', unstaged = '', extra = {}) => ({ path, old_path: null, staged, unstaged, conflict: false, ...extra });

test('stage state, status letter and title of a file', () => {
  for (const [f, state, letter, title] of [
    [file('a', 'M', ''), 'all', 'M', 'modified: a'],
    [file('a', 'M', 'M'), 'part', 'M', 'modified: a'],
    [file('a', '', 'D'), 'none', 'D', 'deleted: a'],
    [file('n', '', '?'), 'none', '?', 'not in git yet: n'],
    [file('c', 'U', 'U', { conflict: true }), 'none', '!', 'in conflict: c'],
    [file('new', 'R', '', { old_path: 'old' }), 'all', 'R', 'renamed: new (from old)'],
    [file('x', '', ''), 'none', 'M', 'modified: x'],
  ]) {
    assert.deepEqual([stageState(f), statusLetter(f), fileTitle(f)], [state, letter, title], f.path);
  }
});

test('groups, group ticks and the commit blocker', () => {
  const files = [file('c', '', '', { conflict: true }), file('a', 'M'), file('b', '', 'M'), file('n', '', '?')];
  const g = fileGroups(files);
  assert.deepEqual([g.conflicts, g.changes, g.unversioned].map((l) => l.map((f) => f.path)), [['c'], ['a', 'b'], ['n']]);
  assert.deepEqual([groupTick([file('a', 'M')]), groupTick([file('a', 'M'), file('b', '', 'M')]), groupTick([file('a', 'M', 'M')]), groupTick([file('b', '', 'M')]), groupTick([])],
    ['all', 'some', 'some', 'none', 'none']);
  for (const [status, msg, want] of [
    [null, 'x', null],
    [{ files }, 'x', 'Resolve the conflicts first.'],
    [{ files: [file('b', '', 'M')] }, 'x', 'Tick the files or hunks to commit.'],
    [{ files: [], operation: 'rebase' }, 'finish', ''],
    [{ files: [file('a', 'M')] }, '  \n', 'Write a commit message.'],
    [{ files: [file('a', 'M')] }, 'fix', ''],
  ]) {
    assert.equal(commitBlocker(status, msg), want, JSON.stringify(status));
  }
});

test('drafts are shared per repository path as it is, letter case kept', () => {
  const d = new Drafts();
  d.set('/w/Repo/', 'typed in the panel');
  assert.equal(d.get('/w/Repo'), 'typed in the panel');
  assert.equal(d.get('/w/repo'), '');
  d.set('/w/Repo', '');
  assert.equal(d.get('/w/Repo'), '');
  d.set('/w/Repo', 'again');
  d.drop('/w/Repo//');
  assert.equal(d.get('/w/Repo'), '');
  assert.deepEqual([draftKey('/'), draftKey('/a//'), inRepo('/w/api/sub', '/w/api'), inRepo('/w/api2', '/w/api'), inRepo('/w/api', '/w/api/')], ['/', '/a', true, false, true]);
});

test('the repository list: filter, order, empty texts, badges, lines, ages', () => {
  const repos = [
    { path: '/w/api', name: 'api', branch: 'main', last_commit: { subject: 'Fix the parser' }, last_change_ms: 2, changes: 3, ahead: 1, behind: 0 },
    { path: '/w/web', name: 'web', branch: 'dev', last_commit: null, last_change_ms: 5, changes: 0, ahead: 0, behind: 2 },
  ];
  assert.deepEqual(filterRepos(repos, ' PARSER ').map((r) => r.name), ['api']);
  assert.deepEqual(filterRepos(repos, 'dev').map((r) => r.name), ['web']);
  assert.deepEqual(sortRepos(repos, true).map((r) => r.name), ['web', 'api']);
  assert.deepEqual(sortRepos(repos, false).map((r) => r.name), ['api', 'web']);
  assert.equal(emptyListText({ loading: true }), 'Scanning repos…');
  assert.equal(emptyListText({ error: 'boom', filter: '' }), 'git scan failed: boom');
  assert.equal(emptyListText({ error: 'boom', filter: 'x' }), 'No repo matches.');
  assert.equal(emptyListText({}), 'No git repos found under your workspaces.');
  assert.deepEqual(repoBadges(repos[0]).map((b) => [b.icon, b.text, b.title]),
    [['up', '1', '1 commit(s) to push'], [null, '●3', '3 changed file(s) - open the repository to see and commit them']]);
  assert.equal(repoSubline(repos[0], ['/w']), 'Fix the parser · w');
  assert.equal(repoSubline({ ...repos[1], path: '/x/web', name: 'web' }, ['/x/web']), 'no commits yet');
  assert.equal(repoSubline({ ...repos[0], error: 'broken' }, []), 'broken');
  const now = 10 * 86400000;
  assert.deepEqual([0, 59, 60, 3599, 3600, 86399, 86400 * 3].map((s) => ageShort(now - s * 1000, now)), ['now', 'now', '1m', '59m', '1h', '23h', '3d']);
});

test('at most 60 files are listed, conflicts first, and the rest counted', () => {
  const many = (n, pre, extra) => Array.from({ length: n }, (_, i) => file(`${pre}${i}`, '', 'M', extra));
  const groups = { conflicts: many(5, 'c', { conflict: true }), changes: many(50, 'm'), unversioned: many(20, 'u') };
  const { groups: shown, hidden } = listedFiles(groups, false);
  assert.deepEqual([shown.conflicts.length, shown.changes.length, shown.unversioned.length, hidden], [5, 50, 5, 15]);
  assert.equal(listedFiles(groups, true).hidden, 0);
});

test('operation lines, the push question and action replies', () => {
  assert.equal(operationLine({ files: [] }), null);
  assert.deepEqual(operationLine({ operation: 'merge', files: [file('c', '', '', { conflict: true })] }),
    { ok: false, text: 'A merge is in progress. Resolve the conflicts in the commit window, then commit to finish it.' });
  assert.deepEqual(operationLine({ operation: 'rebase', files: [] }), { ok: true, text: 'A rebase is in progress. Everything is resolved - commit to finish it.' });
  assert.equal(pushQuestion({ name: 'api', branch: 'main', ahead: 2, upstream: 'origin/main' }), 'Push 2 commit(s) on main in api to origin/main?');
  assert.equal(pushQuestion({ name: 'api', branch: 'topic', ahead: 0, upstream: null }), 'Push the commit(s) on topic in api to origin (new upstream)?');
  assert.equal(lastLine('From x\n * branch main\n\n', 'fetch'), '* branch main');
  assert.equal(lastLine('', 'fetch'), 'fetch done');
  assert.equal(fullMessage({ subject: 's', body: 'b' }), 's\n\nb');
});

test('files are grouped by the session that last edited them, newest group first', () => {
  const files = [file('a'), file('b'), file('c'), file('x', '', '', { conflict: true }), file('free')];
  const owners = [
    { path: 'a', session: 'sess-old-123456', ms: 10 }, { path: 'b', session: 'sess-new-abcdef', ms: 50 },
    { path: 'c', session: 'sess-old-123456', ms: 90 }, { path: 'x', session: 'sess-new-abcdef', ms: 99 },
  ];
  const names = { 'sess-new-abcdef': 'Refactor' };
  const g = ownerGroups(files, owners, (id) => names[id]);
  assert.deepEqual(g.map((x) => [x.title, x.files.map((f) => f.path)]), [['Session sess-old', ['a', 'c']], ['Refactor', ['b']], ['Other changes', ['free']]]);
  assert.deepEqual(ownerGroups([file('a')], [], () => null).map((x) => x.title), ['Changes']);
});

test('the commit window head, shelf ages, the selection after a refresh and what a file reads', () => {
  const status = { branch: 'main', ahead: 2, behind: 0, files: [file('a', 'M'), file('b', 'M', 'M'), file('c', '', 'M'), file('x', '', '', { conflict: true })] };
  assert.equal(headText('/w/api', status), 'api - main, 2 to push - 2 of 3 files staged (1 in part)');
  assert.equal(headText('/w/api', { detached: true, files: [] }), 'api - detached HEAD - Nothing to commit');
  const now = 1e9;
  assert.deepEqual([30, 90, 5400, 86400 * 2].map((s) => shelfAge(now - s * 1000, now)), ['just now', '2m ago', '2h ago', '2d ago']);
  assert.equal(pickSelection(status.files, 'b'), 'b');
  assert.equal(pickSelection(status.files, 'gone'), 'x');
  assert.equal(pickSelection([file('a')], null), 'a');
  assert.equal(pickSelection([], 'a'), null);
  assert.deepEqual(fileReads(file('n', '', '?'), false), { stagedHunks: false, unstagedHunks: false, diff: { staged: false } });
  assert.deepEqual(fileReads(file('a', 'M', 'M'), false), { stagedHunks: true, unstagedHunks: true, diff: null });
  assert.deepEqual(fileReads(file('a', 'M', ''), true), { stagedHunks: true, unstagedHunks: false, diff: { staged: true } });
});

const conflict = (ours, base, theirs) => ({ type: 'conflict', ours, base, theirs });

test('merge editor: automatic picks, results, the whole file and settling the rest', () => {
  for (const [b, want] of [
    [conflict(['x'], ['a'], ['x']), 'ours'],
    [conflict(['a'], ['a'], ['y']), 'theirs'],
    [conflict(['x'], ['a'], ['a']), 'ours'],
    [conflict(['x'], ['a'], ['y']), null],
    [conflict([], [], []), 'ours'],
  ]) {
    assert.equal(autoPick(b), want, JSON.stringify(b));
  }
  const blocks = [{ type: 'text', lines: ['head'] }, conflict(['o1', 'o2'], ['b'], ['t']), { type: 'text', lines: ['mid'] }, conflict(['o'], ['b'], ['b'])];
  const choices = new Map();
  assert.equal(wholeFile(blocks, choices), null);
  assert.equal(undecided(blocks, choices), 2);
  assert.deepEqual([['ours'], ['theirs'], ['both']].map(([p]) => blockResult(blocks[1], { pick: p })), [['o1', 'o2'], ['t'], ['o1', 'o2', 't']]);
  assert.equal(blockResult(blocks[1], undefined), null);
  assert.equal(settleRest(blocks, choices, autoPick), 1);
  assert.equal(simpleNote(1), 'Settled 1 conflict that needed no decision.');
  assert.equal(simpleNote(0), 'Every conflict left needs your decision.');
  assert.equal(undecided(blocks, choices), 1);
  choices.set(1, typedChoice('typed\r\nlines'));
  assert.equal(undecided(blocks, choices), 0);
  assert.deepEqual(wholeFile(blocks, choices), ['head', 'typed', 'lines', 'mid', 'o']);
  choices.set(1, typedChoice(''));
  assert.deepEqual(wholeFile(blocks, choices), ['head', 'mid', 'o']);
  const rest = new Map([[3, { pick: 'ours' }]]);
  assert.equal(settleRest(blocks, rest, 'theirs'), 1);
  assert.deepEqual(rest.get(1), { pick: 'theirs' });
  assert.deepEqual(rest.get(3), { pick: 'ours' });
});

test('merge editor: folded text, box heights, whole-side choices and kept choices', () => {
  const l = (n) => Array.from({ length: n }, (_, i) => `l${i}`);
  assert.deepEqual(foldedText(l(7)), { head: l(7), hidden: 0, tail: [] });
  assert.deepEqual(foldedText(l(10)), { head: ['l0', 'l1', 'l2'], hidden: 4, tail: ['l7', 'l8', 'l9'] });
  assert.deepEqual([0, 1, 5, 30].map((n) => resultRows(l(n))), [2, 2, 5, 14]);
  assert.deepEqual(wholeSideChoice('deleted-by-us'), { text: 'Your side deleted this file; the incoming side changed it. Choose which side to keep.', ours: 'Keep yours (delete the file)', theirs: 'Keep theirs' });
  assert.equal(wholeSideChoice('deleted-by-them').theirs, 'Keep theirs (delete the file)');
  assert.equal(wholeSideChoice('binary').text, 'This is a binary (or very large) file - it cannot be merged line by line. Choose which side to keep.');
  assert.equal(wholeSideChoice('text'), null);
  const kept = new Map([[1, { pick: 'ours' }]]);
  const v = (path, n) => ({ path, blocks: Array(n).fill({}) });
  assert.equal(keepChoices(v('a', 3), v('a', 3), kept), kept);
  assert.equal(keepChoices(v('a', 3), v('a', 5), kept).size, 0);
  assert.equal(keepChoices(v('a', 3), v('b', 3), kept).size, 0);
  assert.equal(keepChoices(null, v('a', 3), kept).size, 0);
});

test('commit message dialog texts', () => {
  const t = { repoName: 'api', short: 'abc1234', pushed: false };
  assert.equal(rewordInfo({ ...t, later: 2 }), 'api · abc1234 · not pushed yet, safe to change. The 2 newer commits get new ids; their files do not change.');
  assert.equal(rewordInfo({ ...t, later: 1 }), 'api · abc1234 · not pushed yet, safe to change. The 1 newer commit gets a new id; its files do not change.');
  assert.equal(rewordInfo({ ...t, later: 0 }), 'api · abc1234 · not pushed yet, safe to change.');
  assert.equal(rewordInfo({ ...t, later: -1 }), 'api · abc1234 · not pushed yet, safe to change. Newer commits on the branch get new ids; their files do not change.');
  assert.equal(rewordInfo({ ...t, pushed: true }), 'api · abc1234 · already pushed. Changing it would rewrite history others may have pulled and needs a force-push, so Brambletide only shows it.');
  assert.deepEqual([2, -1, 0].map(savingText), ['Saving - re-creating 3 commits...', 'Saving - the newer commits on the branch are being re-created...', 'Saving...']);
  assert.deepEqual([2, 3, 4, 5].map((s) => busyText('Saving...', s)), ['Saving...', 'Saving... (3 s)', 'Saving... (4 s)', 'Saving... (5 s)']);
});

test("a commit's answer: the note, the Activity entry and the draft", () => {
  const made = (pushed, pushError) => fromContract('command:work_commit', { committed: { hash: 'abc1234', subject: 'Fix the parser' }, pushed, push_error: pushError });
  const cases = [
    [made(false, null), false, { note: { ok: true, text: 'Committed abc1234 Fix the parser' },
      activity: { kind: 'git', text: 'commit api: Committed abc1234 Fix the parser' }, drop: true }],
    [made(true, null), true, { note: { ok: true, text: 'Committed and pushed abc1234 Fix the parser' },
      activity: { kind: 'git', text: 'commit and push api: Committed and pushed abc1234 Fix the parser' }, drop: true }],
    // The commit exists: the draft is spent, and only the push is reported as failed.
    [made(false, '! [remote rejected] main -> main (pre-receive hook declined)'), true, {
      note: { ok: false, text: 'Committed Fix the parser; the push failed: ! [remote rejected] main -> main (pre-receive hook declined)' },
      activity: { kind: 'git-error', text: 'Committed Fix the parser; the push failed: ! [remote rejected] main -> main (pre-receive hook declined)' },
      drop: true }],
  ];
  for (const [reply, push, want] of cases) assert.deepEqual(commitReport(reply, 'api', push), want, JSON.stringify(reply));
});
