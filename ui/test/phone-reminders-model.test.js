import { test } from 'node:test';
import assert from 'node:assert/strict';
import { remindHint, reminderGroups, dueLabel, remindersLine, remindersSub } from '../src/phone-more-model.js';

// Wednesday 16 December 2026, 14:00 local time.
const NOW = new Date(2026, 11, 16, 14, 0).getTime();
const at = (m, d, h = 9, min = 0, y = 2026) => new Date(y, m, d, h, min).getTime();
const rem = (id, o) => ({ id, text: id, due: null, timed: false, done: false, created: 0, from: '', ...o });

test('the add box hint reads the date the computer will find', () => {
  const cases = [
    ['', 'empty', 'A date in it (Friday 10:00, 17 Nov) becomes its time.'],
    ['   ', 'empty', 'A date in it (Friday 10:00, 17 Nov) becomes its time.'],
    ['buy milk', 'none', 'No date found: it goes under No date.'],
    ['lower-case may 3 is no date', 'none', 'No date found: it goes under No date.'],
    ['call the dentist Friday 10:00', 'date', 'Friday, 10:00'],
    ['dentist 17 Nov', 'date', 'Wed 17 Nov 2027'],
    ['tomorrow', 'date', 'Tomorrow'],
    ['tonight', 'date', 'Today 20:00'],
    ['in 20 minutes, not Friday', 'date', 'Today 14:20'],
    ['standup at 9', 'date', 'Tomorrow 09:00'],
  ];
  for (const [text, kind, words] of cases) assert.deepEqual(remindHint(text, NOW), { kind, text: words }, text);
});

test('buckets: order, sorting, counts and the caps on what is shown', () => {
  const list = [
    rem('later', { due: at(11, 20), created: 2 }),
    rem('late', { due: at(11, 16, 10), timed: true }),
    rem('done-old', { done: true, doneAt: 5 }),
    rem('nodate', { created: 1 }),
    rem('today', { due: at(11, 16) }),
    rem('done-new', { done: true, doneAt: 9, due: at(11, 1) }),
    rem('yesterday', { due: at(11, 15) }),
    rem('soon', { due: at(11, 16, 15), timed: true, from: 'api', sid: 'a1' }),
  ];
  const g = reminderGroups(list, NOW);
  assert.deepEqual(g.map((b) => [b.key, b.name, b.count, b.items.map((x) => x.id)]), [
    ['overdue', 'Overdue', 2, ['yesterday', 'late']],
    ['today', 'Today', 2, ['today', 'soon']],
    ['upcoming', 'Coming up', 1, ['later']],
    ['nodate', 'No date', 1, ['nodate']],
    ['done', 'Done', 2, ['done-new', 'done-old']],
  ]);
  const many = [...Array(250)].map((_, i) => rem('o' + i, { created: i })).concat([...Array(40)].map((_, i) => rem('d' + i, { done: true, doneAt: i })));
  const cut = reminderGroups(many, NOW);
  assert.deepEqual(cut.map((b) => [b.key, b.count, b.items.length]), [['nodate', 250, 200], ['done', 40, 30]]);
  assert.equal(cut[1].items[0].id, 'd39', 'Done shows the newest');
  assert.deepEqual(reminderGroups(undefined, NOW), []);
});

test('due labels, the index line and the header line', () => {
  assert.equal(dueLabel(rem('a', { due: at(11, 16, 15), timed: true }), NOW), 'Today 15:00');
  assert.equal(dueLabel(rem('a', { due: at(11, 18) }), NOW), 'Friday');
  assert.equal(dueLabel(rem('a', { due: at(0, 5, 9, 0, 2027), timed: true }), NOW), 'Tue 5 Jan 2027, 09:00');
  assert.equal(dueLabel(rem('a'), NOW), '');
  const mixed = [rem('a', { due: at(11, 15) }), rem('b', { due: at(11, 16, 18), timed: true }), rem('c', { due: at(11, 16, 8), timed: true }), rem('d'), rem('e', { done: true })];
  const cases = [
    [undefined, 'Things to remember, with or without a date', 'Kept on the computer'],
    [[], 'Nothing open', 'Nothing open · kept on the computer'],
    [[rem('e', { done: true })], 'Nothing open', 'Nothing open · kept on the computer'],
    [mixed, '4 open, 2 overdue, 1 today', '4 open · kept on the computer'],
  ];
  for (const [list, line, sub] of cases) {
    assert.equal(remindersLine(list, NOW), line);
    assert.equal(remindersSub(list, NOW), sub);
  }
});
