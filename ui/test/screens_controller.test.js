import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createScreens } from '../src/screens/controller.js';
import { fromContract } from './contract.js';

// A window's controller over a scripted core, a recording page and a hand-driven clock.
function rig(label, core = {}, pageExtra = {}) {
  const calls = [];
  const logs = [];
  const timers = [];
  let clock = 0;
  const invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    const handler = core[cmd];
    return handler ? handler(args) : null;
  };
  const page = {
    panel: label === 'main' ? 'git' : 'docs',
    settings: { theme: 'dark' },
    ui: {},
    shownPanel() { return this.panel; },
    showPanel(p) { this.panel = p; },
    markAway(away) { this.away = away; },
    redrawSettings() {},
    showError(text) { this.error = text; },
    reload(what) { (this.reloaded ??= []).push(what); },
    getSettings() { return this.settings; },
    getUi() { return this.ui; },
    setSettings(v) { this.settings = v; },
    setUi(v) { this.ui = v; },
    applyTheme() {},
    save() { this.saved = (this.saved ?? 0) + 1; },
    setGitNewestFirst(v) { this.newestFirst = v; },
    noteSecondaryInput(t) { this.input = t; },
    snapshot() { return { roots: ['/r'], settings: this.settings, ui: this.ui, sessions: [{ id: 's1' }], activeId: 's1' }; },
    applyCopy(copy, flags) { this.copy = copy; this.flags = flags; this.settings = copy.settings; this.ui = copy.ui; },
    operations: {},
    ...pageExtra,
  };
  const screens = createScreens({
    label, invoke, page, log: (level, msg) => logs.push(`${level} ${msg}`),
    timers: {
      setTimeout: (fn, ms) => { timers.push({ at: clock + ms, fn }); return timers.length - 1; },
      clearTimeout: (id) => { if (timers[id]) timers[id].fn = null; },
      now: () => clock,
    },
  });
  const advance = async (ms) => {
    clock += ms;
    for (const t of timers) if (t.fn && t.at <= clock) { const fn = t.fn; t.fn = null; await fn(); }
    await new Promise((r) => setImmediate(r));
  };
  const sent = () => calls.filter(([c]) => c === 'screens_send').map(([, a]) => a);
  return { screens, page, calls, logs, advance, sent };
}

const info = (shown, open = []) => fromContract('command:screens_info', { me: 'main', shown, open, set: [{ on: false, tab: 'git' }, { on: false, tab: 'docs' }], monitors: 1 });

test('main window: a panel sent to screen 2 leaves it, and the copy goes out', async () => {
  let current = info({ main: 'git' });
  const r = rig('main', { screens_info: () => current });
  await r.screens.refresh();
  await r.screens.showing('git');
  await r.screens.sendToScreen('git', 2);
  assert.ok(r.logs.includes('info screens: git was sent to screen 2'));
  current = info({ screen2: 'git' }, ['screen2']);
  await r.screens.events['screens-changed']();
  assert.equal(r.page.panel, 'active');
  assert.deepEqual(r.page.away, { git: 2 });
  assert.ok(r.logs.includes('info screens: git went to screen 2; this window shows active'));
  // A new secondary window gets the shared copy at once, window keys left out.
  const puts = r.calls.filter(([c]) => c === 'screens_put');
  assert.equal(puts.length, 1);
  assert.deepEqual(JSON.parse(puts[0][1].state).sessions, [{ id: 's1' }]);
});

test('main window: the copy is sent 400 ms after a save, only when it changed, and again after a failure', async () => {
  let fail = false;
  const r = rig('main', {
    screens_info: () => info({ screen2: 'git' }, ['screen2']),
    screens_put: () => { if (fail) throw new Error('gone'); return null; },
  });
  await r.screens.refresh(); // one put for the newly open window
  const puts = () => r.calls.filter(([c]) => c === 'screens_put').length;
  r.screens.afterSave();
  r.screens.afterSave();
  await r.advance(399);
  assert.equal(puts(), 1);
  await r.advance(1);
  assert.equal(puts(), 1); // same text as before: nothing sent
  r.page.settings = { theme: 'light' };
  fail = true;
  r.screens.afterSave();
  await r.advance(400);
  assert.equal(puts(), 2);
  assert.ok(r.logs.includes('warn screens: the copy of the sessions was not sent: gone'));
  fail = false;
  r.screens.afterSave();
  await r.advance(400);
  assert.equal(puts(), 3);
});

test('main window: calls, prefs and input from a secondary window', async () => {
  const ran = [];
  const mail = [
    { from: 'screen2', msg: { k: 'call', name: 'select', args: ['s1', null] } },
    { from: 'screen2', msg: { k: 'call', name: 'format', args: [] } },
    { from: 'screen2', msg: { k: 'call', name: 'activityAdd', args: [{ t: 1 }] } },
    { from: 'screen2', msg: { k: 'call', name: 'openSettings', args: [] } },
    { from: 'screen3', msg: { k: 'bogus' } },
    { from: 'screen2', msg: { k: 'prefs', settings: { set: { gitNewestFirst: true }, drop: ['theme'] }, ui: { set: { zoom: 2, panel: 'docs' } } } },
    { from: 'screen3', msg: { k: 'input' } },
  ];
  const r = rig('main', { screens_take: () => mail }, {
    operations: {
      select: (...args) => ran.push(['select', args]),
      activityAdd: (e) => ran.push(['activityAdd', [e]]),
      openSettings: () => { throw new Error('no settings now'); },
    },
  });
  await r.screens.takeMessages();
  assert.deepEqual(ran, [['select', ['s1', undefined]], ['activityAdd', [{ t: 1 }]]]);
  assert.deepEqual(r.logs, [
    'info screens: screen2 asked for select',
    'warn screens: screen2 asked for format, which is not offered',
    'info screens: screen2 asked for openSettings',
    'warn screens: what screen2 asked (call) failed: no settings now',
  ]);
  assert.deepEqual(r.page.settings, { gitNewestFirst: true });
  assert.deepEqual(r.page.ui, { zoom: 2 }); // window keys never travel
  assert.equal(r.page.newestFirst, true);
  assert.equal(r.page.saved, 1);
  assert.equal(r.page.input, 0);
});

test('secondary window: a change survives a copy that crosses it and reaches the main window', async () => {
  let version = 1;
  let state = JSON.stringify({ roots: ['/r'], settings: { theme: 'dark', font: 12 }, ui: { zoom: 1 }, sessions: [{ id: 's1' }], activeId: 's1' });
  const r = rig('screen2', {
    screens_info: () => fromContract('command:screens_info', { me: 'screen2', shown: { screen2: 'docs' }, open: ['screen2'], set: [], tab: 'docs', width: 410, collapsed: false, monitors: 2 }),
    screens_state: ({ have }) => (have === version ? null : fromContract('command:screens_state', { v: version, state })),
    screens_take: () => [],
  });
  const started = await r.screens.startSecondary();
  assert.deepEqual(started, { panel: 'docs', collapsed: false, width: 410 });
  assert.ok(r.logs.includes('info screen 2 is up with docs'));
  assert.equal(r.page.settings.theme, 'dark');

  // The person changes a setting here; before the main window applies it, a copy arrives.
  r.page.settings = { ...r.page.settings, theme: 'light' };
  r.screens.changed();
  version = 2;
  state = JSON.stringify({ roots: ['/r', '/s'], settings: { theme: 'dark', font: 14 }, ui: { zoom: 1 }, sessions: [{ id: 's2' }], activeId: null });
  await r.screens.events['screens-state']();
  assert.deepEqual(r.page.settings, { theme: 'light', font: 14 });
  assert.equal(r.page.ui.width, 410);
  assert.equal(r.page.flags.rootsChanged, true);
  assert.deepEqual(r.page.copy.sessions, [{ id: 's2' }]);

  await r.advance(400);
  const rail = r.calls.find(([c]) => c === 'screens_rail');
  assert.deepEqual(rail[1], { width: 410, collapsed: false });
  assert.deepEqual(r.sent(), [{ to: 'main', msg: { k: 'prefs', settings: { set: { theme: 'light' }, drop: [] } } }]);
  // Nothing new: no second prefs message.
  r.screens.changed();
  await r.advance(400);
  assert.equal(r.sent().length, 1);

  // A copy that cannot be read changes nothing.
  version = 3;
  state = '{"roots":[1]}';
  await r.screens.takeCopy();
  assert.ok(r.logs.includes('warn screens: the copy of the sessions could not be read'));
  assert.deepEqual(r.page.settings, { theme: 'light', font: 14 });
});

test('secondary window: show, pokes, calls to main and input', async () => {
  const r = rig('screen3', {
    screens_take: () => [
      { from: 'main', msg: { k: 'show', panel: 'git' } },
      { from: 'main', msg: { k: 'show', panel: 'usage' } },
      { from: 'main', msg: { k: 'poke', what: 'jobs' } },
      { from: 'main', msg: { k: 'call', name: 'select', args: [] } },
    ],
    screens_claim: ({ panel }) => { if (panel === 'git') throw new Error('screen2'); return null; },
  });
  await r.screens.takeMessages();
  assert.equal(r.page.panel, 'usage');
  assert.deepEqual(r.page.reloaded, ['jobs']);
  assert.ok(r.logs.includes('info screens: git could not come here (screen2)'));

  await r.screens.callMain('resumePast', ['s1', undefined]);
  await r.screens.callMain('activitySeen', []);
  const focus = r.calls.filter(([c]) => c === 'screens_focus');
  assert.deepEqual(focus, [['screens_focus', { label: 'main' }]]);
  assert.deepEqual(r.sent().slice(0, 2), [
    { to: 'main', msg: { k: 'call', name: 'resumePast', args: ['s1', null] } },
    { to: 'main', msg: { k: 'call', name: 'activitySeen', args: [] } },
  ]);

  r.screens.noteInput();
  await r.advance(19999);
  r.screens.noteInput();
  await r.advance(1);
  r.screens.noteInput();
  assert.equal(r.sent().filter((m) => m.msg.k === 'input').length, 2);

  r.screens.poke('activity');
  r.screens.poke('activity');
  await r.advance(2999);
  assert.equal(r.sent().filter((m) => m.msg.k === 'poke').length, 0);
  await r.advance(1);
  r.screens.poke('git');
  assert.deepEqual(r.sent().filter((m) => m.msg.k === 'poke').map((m) => [m.to, m.msg.what]), [['others', 'activity'], ['others', 'git']]);
});

test('claims: refused claims are logged and the screens read again; Settings changes', async () => {
  const r = rig('main', {
    screens_info: () => info({ screen2: 'jobs' }, ['screen2']),
    screens_claim: ({ panel }) => { if (panel === 'jobs') throw new Error('screen2'); return null; },
    screens_open: ({ n }) => { if (n === 3) throw new Error('Docs is on another screen already'); return null; },
  });
  await r.screens.refresh();
  const infos = () => r.calls.filter(([c]) => c === 'screens_info').length;
  await r.screens.showing('search');
  await r.screens.showing('search'); // the last claim is not sent again
  assert.equal(r.calls.filter(([c]) => c === 'screens_claim').length, 1);
  const before = infos();
  await r.screens.showing('jobs');
  assert.ok(r.logs.includes('info screens: jobs is on another screen (screen2)'));
  assert.equal(infos(), before + 1);

  await r.screens.settingsChange(3, 'docs');
  assert.equal(r.page.error, 'Screen 3 could not be changed: Docs is on another screen already');
  await r.screens.settingsChange(2, '');
  assert.ok(r.logs.includes('info screens: screen 2 is not used (Settings)'));
  await r.screens.settingsChange(2, 'usage');
  assert.ok(r.logs.includes('info screens: screen 2 shows usage (Settings)'));
  assert.deepEqual(r.calls.at(-1), ['screens_focus', { label: 'main' }]);
  await r.screens.goToAway('jobs');
  assert.deepEqual(r.calls.at(-1), ['screens_focus', { label: 'screen2' }]);
});
