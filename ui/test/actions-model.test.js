import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  APP_ACTIONS, currentKeys, keyName, actionForKeys, shortcutRefusal, withKeys, withoutOverride, keymapRows,
  parseQuery, score, rank, paletteGroups, emptyText, searchesLive, actionItems, templateItem, repoItem, ageText, DoubleShift,
} from '../src/actions-model.js';

const press = (spec, key) => {
  const parts = spec.split('+');
  const code = parts.pop();
  return { ctrlKey: parts.includes('Ctrl'), altKey: parts.includes('Alt'), shiftKey: parts.includes('Shift'), metaKey: false, code, key: key ?? code };
};

test('the table: unique ids, unique default keys, the groups in order', () => {
  assert.equal(new Set(APP_ACTIONS.map((a) => a.id)).size, APP_ACTIONS.length);
  const keys = APP_ACTIONS.map((a) => a.keys).filter(Boolean);
  assert.equal(new Set(keys).size, keys.length);
  const groups = [...new Set(APP_ACTIONS.map((a) => a.group))];
  assert.deepEqual(groups, ['Find', 'Sessions', 'This session', 'Git', 'Panels', 'App']);
  assert.equal(currentKeys('palette', {}), 'Ctrl+Shift+P');
  assert.equal(currentKeys('snapshot', {}), '');
});

test('key names: letters and digits by their code, modifiers alone name nothing', () => {
  const cases = [
    [press('Ctrl+Shift+KeyP', 'P'), 'Ctrl+Shift+P'],
    [press('Alt+KeyQ', 'œ'), 'Alt+Q'], // the code, not what the layout types
    [press('Ctrl+Alt+Shift+Digit4', '$'), 'Ctrl+Alt+Shift+4'],
    [press('F5', 'F5'), 'F5'],
    [press('Shift+F12', 'F12'), 'Shift+F12'],
    [press('Ctrl+Space', ' '), 'Ctrl+Space'],
    [press('Alt+Comma', ','), 'Alt+,'],
    [press('Ctrl+Shift+ShiftLeft', 'Shift'), ''],
    [press('ControlLeft', 'Control'), ''],
  ];
  for (const [e, name] of cases) assert.equal(keyName(e), name, JSON.stringify(e));
});

test('new keys for an action: refused with the sentence the rules give, else kept', () => {
  const cases = [
    ['', 'Press a key together with Ctrl+Shift or Alt.'],
    ['Ctrl+3', 'Ctrl+3 is kept for moving between sessions and panels.'],
    ['Alt+9', 'Alt+9 is kept for moving between sessions and panels.'],
    ['Ctrl+Shift+Tab', 'Ctrl+Shift+Tab is kept for moving between sessions and panels.'],
    ['Alt+F4', 'Alt+F4 closes the window.'],
    ['Ctrl+K', "Use Ctrl+Shift, Alt or a function key - plain keys and plain Ctrl keys belong to Claude's console."],
    ['Shift+K', "Use Ctrl+Shift, Alt or a function key - plain keys and plain Ctrl keys belong to Claude's console."],
    ['K', "Use Ctrl+Shift, Alt or a function key - plain keys and plain Ctrl keys belong to Claude's console."],
    ['Ctrl+Shift+P', 'Ctrl+Shift+P is already used by "Search Everywhere". Change or remove that one first.'],
    ['F7', ''],
    ['Shift+F12', ''],
    ['Alt+K', ''],
    ['Ctrl+Shift+E', ''],
    ['Ctrl+Shift+N', ''], // its own default
  ];
  for (const [keys, said] of cases) assert.equal(shortcutRefusal('new', keys, {}), said, keys);
});

test('the key map: removing, restoring the default drops the override, the first action in table order wins', () => {
  let map = withKeys({}, 'new', '');
  assert.deepEqual(map, { new: '' });
  assert.equal(currentKeys('new', map), '');
  assert.equal(actionForKeys('Ctrl+Shift+N', map), null);
  map = withKeys(map, 'new', 'Ctrl+Shift+N');
  assert.deepEqual(map, {});
  assert.equal(actionForKeys('Ctrl+Shift+N', map).id, 'new');
  map = withKeys(map, 'snapshot', 'Alt+S');
  assert.equal(actionForKeys('Alt+S', map).id, 'snapshot');
  assert.deepEqual(withoutOverride(map, 'snapshot'), {});
  // A stored map may give two actions the same keys; the earlier one runs.
  assert.equal(actionForKeys('Alt+X', { quit: 'Alt+X', compose: 'Alt+X' }).id, 'compose');
});

test('the shortcuts list: headings by group, changed marks, Reset or Remove, and the filter', () => {
  const rows = keymapRows({ new: 'Alt+N', snapshot: '' }, '');
  assert.deepEqual(rows[0], { head: 'Find' });
  const row = (id) => rows.find((r) => r.id === id);
  assert.deepEqual(row('new').second, { text: 'Reset', title: 'Back to the default (Ctrl+Shift+N)', disabled: false });
  assert.equal(row('new').keys, 'Alt+N');
  assert.equal(row('new').changed, true);
  assert.deepEqual(row('snapshot').second, { text: 'Reset', title: 'Back to the default (none)', disabled: false });
  assert.equal(row('snapshot').keys, 'none');
  assert.deepEqual(row('review').second, { text: 'Remove', title: 'Remove the shortcut', disabled: true });
  assert.deepEqual(row('palette').second, { text: 'Remove', title: 'Remove the shortcut', disabled: false });
  const git = keymapRows({}, 'GIT');
  assert.deepEqual(git.filter((r) => r.head).map((r) => r.head), ['Git', 'Panels']);
  assert.ok(keymapRows({}, 'ctrl+shift+y').some((r) => r.id === 'localHistory'));
  assert.deepEqual(keymapRows({}, 'zzz'), []);
});

test('scores: a text start beats a word start, subsequences match weakly, a missing letter drops it', () => {
  const log = score('git', 'Git log of this repository');
  const panel = score('git', 'Show the Git panel');
  assert.equal(log, 160);
  assert.equal(panel, 100 + 40 - 9);
  assert.ok(log > panel);
  assert.ok(score('cmt', 'Commit changes') > 0);
  assert.equal(score('cmt', 'Commit changes'), 60 - 4 * 3); // c, m and t span 6 characters
  assert.equal(score('xyz', 'Commit changes'), 0);
  assert.equal(score('git xyz', 'Git log'), 0);
  assert.equal(score('git log', 'Git log of this repository'), 160 + 100 + 40 - 4);
});

test('ranking: title or 0.6 of the sub, ties keep their order, no query keeps the list', () => {
  const items = [{ title: 'Alpha', sub: 'git' }, { title: 'Git two' }, { title: 'Git one' }, { title: 'Beta' }];
  assert.deepEqual(rank(items, 'git', 7).map((i) => i.title), ['Git two', 'Git one', 'Alpha']);
  assert.deepEqual(rank(items, '', 2).map((i) => i.title), ['Alpha', 'Git two']);
});

test('the palette groups: kinds in order, limits with and without a query, actions only after >', () => {
  const many = (kind, n) => Array.from({ length: n }, (_, i) => ({ kind, id: kind + i, title: `${kind} item ${i}` }));
  const lists = {
    session: many('session', 12), action: actionItems({}), template: many('template', 5), past: many('past', 5),
    repo: many('repo', 5), job: many('job', 5), doc: many('doc', 5), hit: many('hit', 2), dochit: many('dochit', 1),
  };
  const empty = paletteGroups('', lists);
  assert.deepEqual(empty.map((g) => [g.kind, g.items.length]),
    [['session', 9], ['template', 3], ['past', 3], ['repo', 3], ['job', 3], ['dochit', 1], ['hit', 2]]);
  const q = paletteGroups('item', lists).filter((g) => g.kind !== 'action');
  assert.deepEqual(q.map((g) => [g.kind, g.items.length]),
    [['session', 7], ['template', 5], ['past', 5], ['repo', 5], ['job', 5], ['doc', 5], ['dochit', 1], ['hit', 2]]);
  const acts = paletteGroups('  >  ', lists);
  assert.deepEqual(acts.map((g) => g.kind), ['action']);
  assert.equal(acts[0].items.length, Math.min(60, APP_ACTIONS.length));
  assert.deepEqual(paletteGroups('> git log', lists)[0].items[0].id, 'gitlog');
  assert.equal(paletteGroups('> git', lists)[0].items[0].keys, 'Ctrl+Shift+L');
  assert.deepEqual(parseQuery(' > new  '), { actionsOnly: true, text: 'new' });
  assert.deepEqual(parseQuery(' new > '), { actionsOnly: false, text: 'new >' });
  assert.equal(emptyText('zz'), 'Nothing matches.');
  assert.equal(emptyText('  '), 'Nothing here yet.');
  assert.equal(emptyText('>'), 'Nothing here yet.');
});

test('live searches start at three characters, never for actions', () => {
  assert.equal(searchesLive('ab'), false);
  assert.equal(searchesLive(' abc '), true);
  assert.equal(searchesLive('> abcdef'), false);
});

test('item words: templates, repositories, ages', () => {
  assert.equal(templateItem({ name: 'T', cwd: '/w/site', mode: 'plan', model: 'opus', tries: 3 }).sub, 'site, plan mode, opus, 3 tries');
  assert.equal(templateItem({ name: 'T', cwd: '/w/site/', worktree: true, tries: 1 }).sub, 'site, worktree');
  assert.equal(repoItem({ name: 'api', path: '/w/api', branch: 'main', changes: 4 }).sub, 'main, 4 changed - /w/api');
  assert.equal(repoItem({ name: 'api', path: '/w/api', branch: 'dev', changes: 0 }).sub, 'dev - /w/api');
  const now = 10 * 86400000;
  assert.deepEqual([now - 30000, now - 5 * 60000, now - 3 * 3600000, now - 2 * 86400000].map((t) => ageText(t, now)), ['now', '5m', '3h', '2d']);
});

test('double Shift: two lone Shift releases within 400 ms; anything between breaks it', () => {
  const shift = { key: 'Shift', ctrlKey: false, altKey: false, metaKey: false, repeat: false };
  const d = new DoubleShift(400);
  d.down(shift); assert.equal(d.up(shift, 1000), false);
  d.down(shift); assert.equal(d.up(shift, 1300), true);
  // Too slow.
  d.down(shift); assert.equal(d.up(shift, 3000), false);
  d.down(shift); assert.equal(d.up(shift, 3500), false);
  // Shift+A between the two presses.
  const e = new DoubleShift(400);
  e.down(shift); e.up(shift, 0);
  e.down(shift); e.down({ key: 'A', shiftKey: true }); assert.equal(e.up(shift, 100), false);
  // A key repeat does not arm it; Ctrl+Shift is not a lone Shift.
  const f = new DoubleShift(400);
  f.down(shift); f.up(shift, 0);
  f.down({ ...shift, repeat: true }); assert.equal(f.up(shift, 100), false);
  f.down({ ...shift, ctrlKey: true }); assert.equal(f.up(shift, 200), false);
});
