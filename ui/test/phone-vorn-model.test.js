import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { boardState } from '../src/vorn-board-model.js';
import {
  readMark, buttonsOff, mayPress, mayNotNote, phoneButtons, describeWords, lastIdea, readyToOpen, todoItems,
  checkLine, scanLine, shipLine, taskMeter, tapOption, optionChip, ownWordsPlaceholder,
} from '../src/phone-vorn-model.js';

const fixture = (name) => JSON.parse(readFileSync(new URL(`./fixtures/vorn/${name}.json`, import.meta.url), 'utf8'));
const row = (o) => ({ id: 's', status: 'idle', at: 10, running: true, ...o });

test('the board is read again when the state or the last event changes, not for other changes', () => {
  const base = readMark(row());
  const cases = [
    ['the same row', row(), false],
    ['a new name', row({ name: 'other' }), false],
    ['a new message', row({ msg: 'Reading files' }), false],
    ['working now', row({ status: 'working' }), true],
    ['a later event', row({ at: 11 }), true],
  ];
  for (const [what, r, changed] of cases) assert.equal(readMark(r) !== base, changed, what);
  assert.equal(readMark(undefined), '');
});

test('who may press and when the buttons are off', () => {
  const cases = [
    // [level, online, row, sending, off]
    ['full', true, row(), '', false],
    ['reply', true, row(), '', false],
    ['view', true, row(), '', true],
    ['full', false, row(), '', true],
    ['full', true, row({ status: 'working' }), '', true],
    ['full', true, row({ status: 'starting' }), '', true],
    ['full', true, row({ status: 'needs' }), '', true],
    ['full', true, row({ status: 'done' }), '', false],
    ['full', true, row(), 'card:0', true],
    ['full', true, undefined, '', false],
  ];
  for (const [lvl, on, r, sending, off] of cases) assert.equal(buttonsOff(mayPress(lvl, on), r, sending), off, `${lvl} ${on} ${r && r.status} ${sending}`);
  assert.equal(mayNotNote(true), 'This phone may look but not answer. Its level is set on the computer, under Phone.');
  assert.equal(mayNotNote(false), 'Not connected to the computer.');
});

// A fixture with some parts replaced.
function variant(name, change) {
  const f = fixture(name);
  change(f);
  return f;
}

test('each card\'s buttons on the phone: keys, what a tap sends, no Open it', () => {
  const show = (buttons) => buttons.map((b) => `${b.key} ${b.primary ? '*' : ''}${b.label} ${b.how}${b.ask ? ' (' + b.ask + ')' : ''}`);
  const questions = { step: 'idea', at: 2100, questions: [{ id: 'q1', ask: 'Who uses it?', options: ['Me', 'Family (recommended)'], answer: null }] };
  const cases = [
    ['a new project: one wide button with the description', fixture('new'), ['card:0 *Start describe']],
    ['an idea: approve, and change with words', variant('new', (f) => { f.idea = { text: '# Box', at: 2000 }; }),
      ['card:0 *Yes, make the plan key', 'card:1 Change something words (What should be different?)']],
    ['building: Open it has no button, its key stays taken', fixture('building'), ['card:0 *Build next key']],
    ['questions: the answers', variant('building', (f) => { f.questions = questions; }), ['card:0 *Send my answers answers']],
    ['stuck: try again, and more words', variant('building', (f) => { f.status = { step: 'build', state: 'stuck', said: 'x', task: 'T3', at: 5100 }; }),
      ['card:0 *Try again key', 'card:1 Tell Claude more words (What should Claude know?)']],
  ];
  for (const [what, files, want] of cases) {
    const b = boardState(files);
    assert.deepEqual(show(phoneButtons(b.card.actions, 'card:', b.card.kind === 'describe')), want, what);
  }
  const b = boardState(fixture('building'));
  assert.deepEqual(show(phoneButtons(b.always, 'always:', false)), [
    'always:0 Something is wrong words (What is wrong? Say it the way you would to a friend.)',
    'always:1 Change something words (What should be different?)',
  ]);
  // The check card's Open it sits between its buttons: the keys count it.
  const check = boardState(variant('building', (f) => { f.roadmap.tasks.forEach((t) => { t.status = 'done'; }); }));
  assert.equal(check.card.kind, 'check');
  assert.deepEqual(show(phoneButtons(check.card.actions, 'card:', false)), ['card:0 *Check it key']);
  assert.equal(readyToOpen(check.card), true);
  assert.equal(readyToOpen(boardState(variant('building', (f) => { f.roadmap.tasks.forEach((t) => { t.status = 'done'; }); delete f.app; })).card), false);
  assert.equal(readyToOpen(boardState(fixture('new')).card), false);
});

test('the description sent: the typed words, else the last idea request', () => {
  const withLast = variant('new', (f) => { f.project.last = { step: 'idea', text: 'a recipe box' }; });
  const otherLast = variant('new', (f) => { f.project.last = { step: 'build', text: 'T1' }; });
  const cases = [
    ['typed', 'a family calendar', withLast, 'a family calendar'],
    ['blank typed falls back to the last idea', '   ', withLast, 'a recipe box'],
    ['nothing typed, no idea request', undefined, otherLast, ''],
    ['nothing typed, no project file', '', {}, ''],
  ];
  for (const [what, typed, files, want] of cases) assert.equal(describeWords(typed, files), want, what);
  assert.equal(lastIdea(withLast), 'a recipe box');
});

test('the lines of checks, findings and fine points', () => {
  const cases = [
    [checkLine({ name: 'Add a recipe', ok: true, plain: 'It saves.' }), '✓ Add a recipe|It saves.'],
    [checkLine({ name: 'Log in', ok: false, needs_you: true, plain: 'Needs your password.' }), '! Waits for you: Log in|Needs your password.'],
    [checkLine({ name: 'Search', ok: false, plain: 'Finds nothing.' }), '✗ Search|Finds nothing.'],
    [scanLine({ level: 'must', history: true, plain: 'A key was saved before.' }), '! In an earlier version|A key was saved before.'],
    [scanLine({ level: 'must', plain: 'A key is in the code.' }), '! Must fix first|A key is in the code.'],
    [scanLine({ level: 'should', plain: 'Old package.' }), 'Good to know|Old package.'],
    [shipLine({ level: 'must', fixed: true, plain: 'Passwords are hashed.' }), '✓ Fixed|Passwords are hashed.'],
    [shipLine({ level: 'must', plain: 'No password.' }), '! Must fix first|No password.'],
    [shipLine({ level: 'should' }), 'Good to know|'],
  ];
  for (const [l, want] of cases) assert.equal(l.head + '|' + l.plain, want);
  assert.deepEqual(todoItems({ todo: ['Make an account', ' ', 3, null] }), ['Make an account']);
  assert.deepEqual(todoItems(null), []);
});

test('the task meter and marks', () => {
  const b = boardState(fixture('building'));
  assert.deepEqual(taskMeter(b.tasks, b.next), { text: '1 of 3 done', share: 33, rows: [
    { title: 'Show the recipes', mark: 'done' }, { title: 'Search them', mark: 'later' }, { title: 'Save a recipe', mark: 'next' }] });
  assert.deepEqual(taskMeter([], null), { text: '0 of 0 done', share: 0, rows: [] });
  assert.equal(taskMeter([{ id: 'T1', status: 'done' }, { id: 'T2', status: 'done' }, { id: 'T3' }], null).share, 67);
});

test('tapping options: radio with a second tap clearing it, check boxes for several', () => {
  const one = { id: 'q', options: ['Me', 'Family (recommended)'] };
  const many = { id: 'q', multi: true, options: ['Photos', 'Tags', 'Search'] };
  const cases = [
    ['one: pick', one, [], 'Me', ['Me'], true],
    ['one: another replaces', one, ['Me'], 'Family (recommended)', ['Family (recommended)'], true],
    ['one: a second tap clears', one, ['Me'], 'Me', [], true],
    ['several: add', many, ['Photos'], 'Search', ['Photos', 'Search'], false],
    ['several: a second tap removes', many, ['Photos', 'Search'], 'Photos', ['Search'], false],
  ];
  for (const [what, q, picks, option, want, clears] of cases) {
    assert.deepEqual(tapOption(q, picks, option), { picks: want, clearTyped: clears }, what);
  }
  assert.deepEqual(optionChip('Family  (Recommended) ', ['Family  (Recommended) ']), { text: 'Family', suggested: true, on: true });
  assert.deepEqual(optionChip('Me', []), { text: 'Me', suggested: false, on: false });
  assert.equal(ownWordsPlaceholder(one), 'Or in your own words');
  assert.equal(ownWordsPlaceholder({ id: 'q' }), 'Your answer');
});
