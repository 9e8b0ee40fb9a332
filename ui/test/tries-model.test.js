import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  isTryFolder, mainFolderOf, groupMembers, triesOf, trySummary, canJudge, canTake, canRemove, headLine, takeNote, firstChange,
} from '../src/tries-model.js';

test('a try folder is one name directly under .claude/worktrees; the main folder is before it', () => {
  const cases = [
    // [path, is a try, main folder]
    ['/r/.claude/worktrees/try-abc123-1', true, '/r'],
    ['/r/.claude/worktrees/try-abc123-1/', true, '/r'],
    ['C:\\r\\.claude\\worktrees\\t-2', true, 'C:\\r'],
    ['/r/.claude/worktrees/t/sub', false, null],
    ['/r/.claude/worktrees', false, null],
    ['/r/.claude/worktrees/', false, null],
    ['/r', false, null],
    ['', false, null],
    [undefined, false, null],
  ];
  for (const [path, is, main] of cases) {
    assert.equal(isTryFolder(path), is, String(path));
    assert.equal(mainFolderOf(path), main, String(path));
  }
});

test('the members of a group by try number, and the tries the core is asked about', () => {
  const sessions = [
    { id: 'c', group: 'g', tryNo: 3, cwd: '/r/.claude/worktrees/t-3', status: 'idle', running: true },
    { id: 'x', group: 'other', tryNo: 1, cwd: '/q/.claude/worktrees/t-1' },
    { id: 'a', group: 'g', tryNo: 1, cwd: '/r', status: 'starting' },
    { id: 'b', group: 'g', tryNo: 2, cwd: '/r/.claude/worktrees/t-2', status: 'done' },
    { id: 'n', cwd: '/r' },
  ];
  const members = groupMembers(sessions, 'g');
  assert.deepEqual(members.map((m) => m.id), ['a', 'b', 'c']);
  assert.deepEqual(triesOf(members), {
    tries: [{ session: 'b', path: '/r/.claude/worktrees/t-2' }, { session: 'c', path: '/r/.claude/worktrees/t-3' }],
    main: '/r',
  });
  assert.deepEqual(triesOf(groupMembers(sessions, null)), { tries: [], main: null });
});

test('summaries and which actions a try offers', () => {
  const wt = { cwd: '/r/.claude/worktrees/t-1', running: false };
  const changed = { session: 's', files: [{ path: 'a', status: 'M' }, { path: 'b', status: 'A' }], added: 5, deleted: 2, error: null };
  const one = { session: 's', files: [{ path: 'a', status: 'M' }], added: 1, deleted: 0, error: null };
  const none = { session: 's', files: [], added: 0, deleted: 0, error: null };
  const gone = { session: 's', files: [], added: 0, deleted: 0, error: 'the worktree folder no longer exists' };
  const cases = [
    // [record, member, summary, take, remove]
    [changed, wt, '2 files, +5 -2', true, true],
    [one, wt, '1 file, +1 -0', true, true],
    [none, wt, 'no changes yet', false, true],
    [gone, wt, 'the worktree folder no longer exists', false, true],
    [changed, { ...wt, running: true }, '2 files, +5 -2', true, false],
    [null, wt, '', false, false],
    [null, { cwd: '/r', running: true }, 'starting - no worktree yet', false, false],
  ];
  for (const [info, member, summary, take, remove] of cases) {
    assert.equal(trySummary(info, member), summary);
    assert.equal(canTake(info), take, summary);
    assert.equal(canRemove(info, member), remove, summary);
  }
});

test('judging needs two tries with a worktree and nothing busy', () => {
  const ok = { error: null }, bad = { error: 'gone' };
  assert.equal(canJudge([ok, ok], null), true);
  assert.equal(canJudge([ok, ok], 'Comparing'), false);
  assert.equal(canJudge([ok, bad, bad], null), false);
  assert.equal(canJudge([], null), false);
});

test('the head line, the first change and the note after taking a try', () => {
  assert.equal(headLine('Fix the parser\r\nand more', '/r'), 'Fix the parser - /r');
  assert.equal(headLine('Fix it', null), 'Fix it');
  assert.deepEqual(firstChange([{ session: 'a', error: 'x', files: [{ path: 'q' }] }, { session: 'b', files: [] }, { session: 'c', files: [{ path: 'z' }, { path: 'y' }] }]),
    { session: 'c', file: 'z' });
  assert.equal(firstChange([]), null);
  const cases = [
    [{ reverted: ['a', 'b'], skipped: [] }, 'Copied 2 files into the main folder as uncommitted changes.'],
    [{ reverted: ['a'], skipped: [['b', 'changed in the main folder since the tries started - not touched'], ['c', 'already the same as this try']] },
      'Copied 1 file into the main folder as uncommitted changes. Left alone: b (changed in the main folder since the tries started - not touched); c (already the same as this try).'],
    [{ reverted: [], skipped: [] }, 'Nothing was copied.'],
  ];
  for (const [outcome, note] of cases) assert.equal(takeNote(outcome), note);
});
