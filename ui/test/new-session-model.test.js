import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as N from '../src/new-session-model.js';
import { argsToCore } from './contract.js';

test('the workspace the New session dialog opens on', () => {
  const roots = ['/w', '/x'];
  const rec = (cwd, lastEvent) => ({ cwd, lastEvent });
  const past = (cwd, modified_ms) => ({ cwd, modified_ms });
  // [active, records, past, roots, expected]
  const cases = [
    [rec('/x/api', 1), [], [], roots, '/x'],
    [rec('/elsewhere/api', 1), [], [], roots, '/elsewhere/api'],
    [null, [rec('/x/a', 5), rec('/w/b', 9)], [past('/x/c', 7)], roots, '/w'],
    [null, [rec('/w/b', 5)], [past('/x/c', 7)], roots, '/x'],
    [null, [rec('/w/b', 7)], [past('/x/c', 7)], roots, '/w'],
    [null, [rec('/nowhere', 9)], [], roots, '/w'],
    [null, [], [], [], ''],
  ];
  for (const [active, records, pastList, r, want] of cases) {
    assert.equal(N.currentWorkspace(active, records, pastList, r), want, JSON.stringify({ active, records, pastList }));
  }
});

test('the dialog and template checks before starting', () => {
  // [fields, folder, tries, worktree, problem]
  const cases = [
    [{ folder: ' /w/api ', tries: '1', prompt: '', worktree: false }, '/w/api', 1, false, null],
    [{ folder: '/w', tries: '', prompt: '', worktree: true }, '/w', 1, true, null],
    [{ folder: '/w', tries: '-2', prompt: '', worktree: false }, '/w', 1, false, null],
    [{ folder: '/w', tries: '2.7', prompt: 'go', worktree: false }, '/w', 2, true, null],
    [{ folder: '/w', tries: '3', prompt: '  ', worktree: false }, '/w', 3, true, 'Parallel tries need a first prompt - it is what every try is given.'],
  ];
  for (const [fields, folder, tries, worktree, problem] of cases) {
    const q = N.dialogRequest(fields);
    assert.deepEqual([q.folder, q.tries, q.worktree, q.problem], [folder, tries, worktree, problem], JSON.stringify(fields));
    assert.equal(q.prompt, fields.prompt);
  }
  assert.deepEqual(N.templateRequest({ tries: 2, prompt: '' }), { worktree: true, problem: 'parallel tries need a first prompt.' });
  assert.deepEqual(N.templateRequest({ worktree: true }), { worktree: true, problem: null });
  assert.deepEqual(N.templateRequest({}), { worktree: false, problem: null });

  const git = { git: true, trusted: true };
  const folders = [
    [{ isDir: false, worktree: false }, 'That folder does not exist.'],
    [{ isDir: true, worktree: false, status: null }, null],
    [{ isDir: true, worktree: true, status: null }, 'A worktree needs a git repository - this folder is not inside one.'],
    [{ isDir: true, worktree: true, status: { git: false } }, 'A worktree needs a git repository - this folder is not inside one.'],
    [{ isDir: true, worktree: true, status: { ...git, trusted: false } }, /^Claude has not been trusted in this folder yet/],
    [{ isDir: true, worktree: true, status: git }, null],
  ];
  for (const [facts, want] of folders) {
    const got = N.folderProblemOf(facts);
    if (want instanceof RegExp) assert.match(got, want);
    else assert.equal(got, want, JSON.stringify(facts));
  }
});

test('remembered mode and model per workspace', () => {
  const all = { '/x': { mode: 'plan' } };
  assert.deepEqual(N.withRootDefaults(all, '/w/', 'acceptEdits', ''), { '/x': { mode: 'plan' }, '/w': { mode: 'acceptEdits' } });
  assert.deepEqual(N.withRootDefaults(all, '/w', '', 'opus'), { '/x': { mode: 'plan' }, '/w': { model: 'opus' } });
  assert.deepEqual(N.withRootDefaults(all, '/x/', '', ''), {});
  assert.deepEqual(all, { '/x': { mode: 'plan' } }, 'the stored map is left alone');
  assert.deepEqual(N.withRootDefaults(undefined, '/w', 'plan', 'opus'), { '/w': { mode: 'plan', model: 'opus' } });
});

test('a template made from a session', () => {
  const roots = ['/w'];
  const tries = {
    name: 'Fix tests (try 2)', cwd: '/w/.claude/worktrees/try-abc-2', group: 'g', tryNo: 2, tries: 3, groupTask: 'Fix the tests',
    autoTitle: 'other', worktree: 'try-abc-2', extraArgs: ['--model', 'opus', '--worktree', 'try-abc-2'],
  };
  assert.equal(N.templateNameOf(tries), 'Fix tests');
  assert.deepEqual(N.templateFromRecord(tries, 'Fix tests', roots), {
    name: 'Fix tests', folder: '/w', prompt: 'Fix the tests', model: 'opus', mode: '', worktree: false, tries: 3,
  });
  const single = { name: '', autoTitle: 'look around', cwd: '/w/api', worktree: 'bt-1', extraArgs: ['--permission-mode', 'plan', '--model'] };
  assert.equal(N.templateNameOf(single), 'look around');
  assert.deepEqual(N.templateFromRecord(single, 'Look', roots), {
    name: 'Look', folder: '/w/api', prompt: 'look around', model: '', mode: 'plan', worktree: true, tries: 1,
  });
  // What template_save is given: only fields the core reads (its id comes from the name).
  for (const r of [tries, single]) argsToCore('template_save', { template: N.templateFromRecord(r, 'T', roots) });
  assert.throws(() => argsToCore('template_save', { template: { id: '', name: 'T', folder: '/w' } }), /template\.id is not in the contract/);
});
