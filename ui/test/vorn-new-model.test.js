import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  needsOf, joinNames, isReady, readySentence, notReadyView, needButtons, phoneNotReady, modelHint, placeLine, projectFolder,
  dialogError, underWorkspace, proposedPlace, folderNameAsked,
} from '../src/vorn-new-model.js';

const need = (id, name, ok, more = {}) => ({ id, name, ok, plain: '', steps: [], link: '', fix: '', ...more });

test('the ready sentence names what is here', () => {
  const cases = [
    [[need('claude', 'Claude Code', true)], 'Ready: Claude Code is here.'],
    [[need('claude', 'Claude Code', true), need('login', 'Claude account', true)], 'Ready: Claude Code is here, and Claude is logged in.'],
    [[need('claude', 'Claude Code', true), need('git', 'git', true)], 'Ready: Claude Code and git are here.'],
    [[need('claude', 'Claude Code', true), need('login', 'Claude account', true), need('git', 'git', true), need('node', 'Node', true)],
      'Ready: Claude Code, git and Node are here, and Claude is logged in.'],
  ];
  for (const [needs, want] of cases) {
    assert.equal(isReady(needs), true);
    assert.equal(readySentence(needs), want);
  }
  assert.deepEqual([[], ['a'], ['a', 'b'], ['a', 'b', 'c', 'd']].map(joinNames), ['', 'a', 'a and b', 'a, b, c and d']);
});

test('a failed or empty check counts as Claude Code being here; odd entries are made whole', () => {
  for (const answer of [null, [], 'no', [null, 3]]) {
    const needs = needsOf(answer);
    assert.equal(isReady(needs), true, JSON.stringify(answer));
    assert.equal(readySentence(needs), 'Ready: Claude Code is here.');
  }
  assert.deepEqual(needsOf([{ id: 'node', name: 'Node', ok: 0, steps: 'x' }]), [need('node', 'Node', false)]);
});

test('a computer that is not ready: the title, the buttons of each need, what is here already', () => {
  const needs = [
    need('claude', 'Claude Code', true), need('login', 'Claude account', false, { fix: 'login', link: 'https://plans' }),
    need('git', 'git', true), need('node', 'Node', false, { fix: 'install', link: 'https://node', steps: ['Open', 'Install'] }),
  ];
  assert.equal(isReady(needs), false);
  const v = notReadyView(needs);
  assert.equal(v.title, 'First, your computer needs 2 things');
  assert.deepEqual(v.unmet.map((n) => n.id), ['login', 'node']);
  assert.equal(v.already, 'Already here: Claude Code and git.');
  assert.equal(notReadyView([need('node', 'Node', false)]).title, 'First, your computer needs one thing');
  assert.equal(notReadyView([need('node', 'Node', false)]).already, '');
  assert.deepEqual(needButtons(needs[1], null).map((b) => b.label), ['Log in', 'Its page']);
  assert.deepEqual(needButtons(needs[3], null).map((b) => b.label), ['Install Node', 'Its page']);
  assert.deepEqual(needButtons(needs[3], 'node').map((b) => b.label), ['Installing…', 'Its page']);
  assert.deepEqual(needButtons(need('git', 'git', false), null), []);
  assert.equal(phoneNotReady(needs), 'The computer is not ready yet (Claude account, Node). On the computer: New session, Vorn mode shows how to fix it.');
  assert.equal(phoneNotReady(needsOf(null)), null);
});

test('the model hint', () => {
  const cases = [
    ['auto', 'Opus thinks through the idea, the plan, changes and the safety check; Sonnet does the building, fixing and checking.'],
    ['default', 'Whatever Claude Code would use, as in your other sessions.'],
    ['opus', 'Every step uses this one.'], ['haiku', 'Every step uses this one.'],
  ];
  for (const [model, want] of cases) assert.equal(modelHint(model), want, model);
});

test('where the project will be made, with the folder name the core gave', () => {
  const cases = [
    ['/home/ann/work', 'recipe-box', 'It will be made in /home/ann/work/recipe-box'],
    ['/home/ann/work/', 'my-project', 'It will be made in /home/ann/work/my-project'],
    ['/', 'tide-log', 'It will be made in /tide-log'],
    ['', 'recipe-box', 'Choose a folder to keep it in.'],
    ['   ', 'recipe-box', 'Choose a folder to keep it in.'],
    // Until the core answers, no folder is named.
    ['/home/ann/work', '', ''],
  ];
  for (const [place, folder, want] of cases) assert.equal(placeLine(place, folder), want, `${place}|${folder}`);
  assert.equal(projectFolder('', 'x'), '');
});

test('the folder name is asked for the first 1,000 characters of the name, counted as characters', () => {
  assert.equal(folderNameAsked('Recipe Box'), 'Recipe Box');
  assert.equal(folderNameAsked(undefined), '');
  const pasted = '\u{1F600}'.repeat(999) + 'ab' + 'x'.repeat(4_000_000);
  assert.equal(folderNameAsked(pasted), '\u{1F600}'.repeat(999) + 'a');
});

test('the dialog says the first thing missing, in order', () => {
  const full = { what: 'a recipe box for my family', name: 'Recipe Box', place: '/w', ready: true };
  const cases = [
    [{}, 'Say in a sentence or two what you want to make.'],
    [{ ...full, what: '  \n' }, 'Say in a sentence or two what you want to make.'],
    [{ ...full, name: ' ', place: '', ready: false }, 'Give it a name.'],
    [{ ...full, place: '', ready: false }, 'Choose a folder to keep it in.'],
    [{ ...full, ready: false }, 'First get your computer ready (above).'],
    [full, null],
  ];
  for (const [fields, want] of cases) assert.equal(dialogError(fields), want, JSON.stringify(fields));
});

test('a folder under a workspace', () => {
  const roots = ['/home/ann/work/', '/srv/x'];
  const cases = [['/home/ann/work/recipe-box', true], ['/home/ann/work', true], ['/home/ann/workshop/a', false], ['/srv/x/y/z', true], ['/tmp/a', false]];
  for (const [folder, want] of cases) assert.equal(underWorkspace(folder, roots), want, folder);
  assert.equal(underWorkspace('/a', []), false);
});

test('a new project is proposed beside the repository its workspace lies in, never inside it', () => {
  // [workspace, the git top folder of the workspace or null, proposed place]
  const cases = [
    ['/home/p/work', null, '/home/p/work'],
    ['/home/p/work', '/home/p/work', '/home/p'],
    ['/home/p/repo/apps', '/home/p/repo', '/home/p'],
    ['/home/p/repo/apps', '/home/p/repo/', '/home/p'],
    ['/repo', '/repo', '/'],
  ];
  for (const [ws, root, want] of cases) assert.equal(proposedPlace(ws, root), want, ws);
});
