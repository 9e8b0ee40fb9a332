import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  awayPanels, panelToShow, validMessage, diffObject, applyDiff, buildCopy, parseCopy, mergeCopy,
  screensSay, screenChoices, screenMenuItems, emptyState, pageRole,
} from '../src/screens/model.js';

test('away panels and the panel a window shows', () => {
  const info = { shown: { main: 'docs', screen2: 'git', screen3: 'jobs' } };
  assert.deepEqual(awayPanels(info, 'main'), { git: 2, jobs: 3 });
  assert.deepEqual(awayPanels(info, 'screen2'), { docs: 1, jobs: 3, active: 1, all: 1, phone: 1 });
  assert.deepEqual(awayPanels(null, 'screen2'), {});
  const cases = [
    // wanted, label, expected
    ['git', 'main', 'active'],          // away
    ['phone', 'main', 'phone'],
    ['nonsense', 'main', 'active'],
    ['usage', 'screen3', 'usage'],
    ['phone', 'screen3', 'roadmaps'],   // not allowed in a secondary window
    ['git', 'screen3', 'roadmaps'],     // away: the first free screen panel
  ];
  for (const [wanted, label, expected] of cases) {
    assert.equal(panelToShow(wanted, awayPanels(info, label), label), expected, `${wanted} in ${label}`);
  }
  const everything = Object.fromEntries(['git', 'roadmaps', 'activity', 'jobs', 'search', 'usage', 'docs', 'reminders'].map((p) => [p, 1]));
  assert.equal(panelToShow('docs', everything, 'screen2'), 'git');
});

test('messages of the known shapes only', () => {
  const valid = [
    { k: 'call', name: 'select', args: ['s1'] },
    { k: 'prefs' },
    { k: 'prefs', settings: { set: { a: 1 }, drop: ['b'] }, ui: { drop: [] } },
    { k: 'poke', what: 'git' },
    { k: 'show', panel: 'docs' },
    { k: 'input' },
  ];
  const invalid = [
    null, 'poke', [], { k: 1 }, { k: 'other' },
    { k: 'call', name: 'select' }, { k: 'call', name: 3, args: [] },
    { k: 'prefs', settings: [] }, { k: 'prefs', ui: { set: 1 } }, { k: 'prefs', ui: { drop: [1] } },
    { k: 'poke' }, { k: 'show', panel: null },
  ];
  for (const m of valid) assert.equal(validMessage(m), true, JSON.stringify(m));
  for (const m of invalid) assert.equal(validMessage(m), false, JSON.stringify(m));
});

test('differences and their application', () => {
  const base = { a: 1, b: { c: 2 }, gone: true, panel: 'git' };
  const now = { a: 1, b: { c: 3 }, added: 'x', panel: 'docs' };
  const change = diffObject(base, now, ['panel']);
  assert.deepEqual(change, { set: { b: { c: 3 }, added: 'x' }, drop: ['gone'] });
  assert.deepEqual(applyDiff(base, change, ['panel']), { a: 1, b: { c: 3 }, panel: 'git', added: 'x' });
  assert.equal(diffObject({ a: [1] }, { a: [1] }), null);
});

test('the shared copy leaves window keys out and is read strictly', () => {
  const text = buildCopy({ roots: ['/r'], settings: { theme: 'dark' }, ui: { panel: 'git', width: 300, collapsed: false, order: [], zoom: 2 }, sessions: [{ id: 's1' }] });
  assert.deepEqual(JSON.parse(text), { roots: ['/r'], settings: { theme: 'dark' }, ui: { zoom: 2 }, sessions: [{ id: 's1' }], activeId: null });
  assert.deepEqual(parseCopy(text).ui, { zoom: 2 });
  assert.equal(parseCopy(JSON.stringify({ ...JSON.parse(text), activeId: 5 })).activeId, null);
  for (const bad of ['{', '[]', JSON.stringify({ roots: [1], settings: {}, ui: {}, sessions: [] }),
    JSON.stringify({ roots: [], settings: {}, ui: {}, sessions: [{}] }),
    JSON.stringify({ roots: [], settings: null, ui: {}, sessions: [] })]) {
    assert.equal(parseCopy(bad), null, bad);
  }
});

test('a new copy keeps the unconfirmed changes and the window keys', () => {
  const lastCopy = { settings: { theme: 'dark', font: 12 }, ui: { zoom: 1 } };
  const mine = { settings: { theme: 'light', font: 12 }, ui: { zoom: 1, panel: 'docs', width: 400 } };
  const copy = { settings: { theme: 'dark', font: 14 }, ui: { zoom: 3 } };
  assert.deepEqual(mergeCopy(copy, mine, lastCopy), {
    settings: { theme: 'light', font: 14 },
    ui: { zoom: 3, panel: 'docs', width: 400 },
  });
  assert.deepEqual(mergeCopy(copy, mine, null).settings, { theme: 'dark', font: 14 });
});

test('texts of Settings, the rail menu and the empty state', () => {
  assert.equal(screensSay(null), 'More than one screen is not available in this window.');
  assert.equal(screensSay({ monitors: 3 }), "This computer has 3 screens now. A new window opens on a screen that has none of Brambletide's yet.");
  assert.equal(screensSay({ monitors: 1 }), 'This computer has one screen now: a second window opens beside this one, and you can move it when another screen is there.');
  const info = { set: [{ on: true, tab: 'git' }, { on: false, tab: 'docs' }] };
  const three = screenChoices(info, 3);
  assert.equal(three.value, '');
  assert.equal(three.options[0].text, 'Not used');
  assert.ok(!three.options.some((o) => o.value === 'git'));
  assert.equal(screenChoices(info, 2).value, 'git');
  assert.ok(screenChoices(info, 2).options.some((o) => o.value === 'docs'));
  assert.equal(screenChoices(null, 2).disabled, true);
  assert.deepEqual(screenMenuItems('docs', 'main').map((i) => [i.text, i.title]), [
    ['Show on screen 2', 'Docs gets a window of its own, for your second screen. A panel is on one screen at a time.'],
    ['Show on screen 3', 'Docs gets a window of its own, for your third screen. A panel is on one screen at a time.'],
  ]);
  assert.deepEqual(screenMenuItems('phone', 'main'), []);
  assert.deepEqual(screenMenuItems('docs', 'screen2'), []);
  assert.equal(emptyState('jobs').heading, 'Jobs on this screen');
});

test('the window a page runs in', () => {
  const cases = [
    ['screen2', '', 'screen2'],
    ['screen3', '?screen=2', 'screen3'],
    ['main', '?screen=3', 'screen3'],
    [null, '?screen=2', 'screen2'],
    [null, '?screen=4', 'main'],
    ['main', '', 'main'],
    [null, '', 'main'],
    ['other', undefined, 'main'],
  ];
  for (const [label, search, want] of cases) assert.equal(pageRole(label, search), want, `${label} ${search}`);
});
