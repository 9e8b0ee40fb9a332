import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import {
  turnSummary, changesLabel, pickTurn, revertNote, restoreNote, shownName, kindWord, keepHint, pickSnapshot, savedNote,
  revertTurnText, restoreAllText, turnDot, manyRepos,
} from '../src/turns-model.js';

const turn = (fields) => fromContract('command:turns_list', [fields])[0];
const ran = (id, files, kind = 'turn') => turn({ id, kind, label: 'p' + id, after: 't', files: files.map((p) => ({ path: p, status: 'M' })), repo: '/r' });
const running = (id) => turn({ id, kind: 'turn', label: '', after: null, files: [], repo: '/r' });

test('turn summaries, the changes button and the dots', () => {
  const cases = [
    [running('1'), 'running', 'working'],
    [ran('2', ['a']), '1 file changed', 'done'],
    [ran('3', ['a', 'b']), '2 files changed', 'done'],
    [ran('4', []), 'no file changes', ''],
  ];
  for (const [t, summary, dot] of cases) {
    assert.equal(turnSummary(t), summary);
    assert.equal(turnDot(t), dot);
  }
  assert.equal(changesLabel([]), '');
  assert.equal(changesLabel([running('9'), ran('8', ['a', 'b']), ran('7', ['c'])]), '2 files changed');
  assert.equal(changesLabel([ran('6', ['x'], 'revert'), ran('5', [])]), 'Changes');
  assert.equal(manyRepos([ran('1', []), { ...ran('2', []), repo: '/other' }]), true);
});

test('the selection after a read keeps a listed turn, else takes the newest ended one with files', () => {
  const turns = [running('9'), ran('8', []), ran('7', ['a'])];
  assert.deepEqual(pickTurn(turns, '8'), { sel: '8', note: null, cleared: false });
  assert.deepEqual(pickTurn(turns, null), { sel: '7', note: null, cleared: true });
  assert.deepEqual(pickTurn(turns, 'gone'),
    { sel: '7', note: 'That turn is no longer in the record (the last 100 are kept).', cleared: true });
  assert.equal(pickTurn([running('1')], null).sel, '1');
  assert.equal(pickTurn([], 'x').sel, null);
});

test('the notes after reverts and restores name what was left alone', () => {
  const skipped = [['b.txt', 'changed again since this turn - not touched'], ['c.txt', 'already as it was before this turn']];
  const revert = (fields) => fromContract('command:turn_revert', fields);
  assert.equal(revertNote(revert({ reverted: ['a'], skipped: [] })), 'Restored 1 file.');
  assert.equal(revertNote(revert({ reverted: [], skipped: [] })), 'Nothing to restore.');
  assert.equal(revertNote(revert({ reverted: ['a', 'd'], skipped })),
    'Restored 2 files. Left alone: b.txt (changed again since this turn - not touched); c.txt (already as it was before this turn).');
  assert.equal(restoreNote(revert({ reverted: [], skipped: [['x', 'could not be restored']] })), 'Nothing was restored. Left alone: x (could not be restored).');
  assert.equal(restoreNote(revert({ reverted: ['a', 'b'], skipped: [] })),
    'Restored 2 files. The state before this restore was saved, so it can be undone from the list.');
  assert.match(revertTurnText(1), /^1 file go back/);
});

test('snapshot names, kinds, the keep hint and the selection', () => {
  assert.equal(shownName({ kind: 'auto', label: 'Before: fix it' }), 'fix it');
  assert.equal(shownName({ kind: 'auto', label: 'Before: ' }), '(empty prompt)');
  assert.equal(shownName({ kind: 'manual', label: 'Before: mine' }), 'Before: mine');
  assert.equal(kindWord('safety'), 'before a restore');
  assert.equal(kindWord('odd'), 'odd');
  assert.match(keepHint(14), /Automatic ones are kept 14 days;/);
  const snaps = [{ id: 'a' }, { id: 'b' }];
  assert.equal(pickSnapshot(snaps, 'b'), 'b');
  assert.equal(pickSnapshot(snaps, 'gone'), 'a');
  assert.equal(pickSnapshot([], 'gone'), null);
  assert.equal(savedNote(null), 'Nothing to save.');
  assert.equal(savedNote({ label: 'v1' }), 'Saved "v1".');
  assert.match(restoreAllText(3, { kind: 'auto', label: 'Before: p' }), /^3 files go back to how they were in "p": /);
});
