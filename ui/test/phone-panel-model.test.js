import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import {
  portCheck, panelView, phoneRow, lookingMap, readByPhones, phonePlace, placeOf, autoShowCode, codeBox, fullConfirm, connectedCount,
  PORT_SENTENCE, AWAKE_FAILED, AWAKE_NOTE,
} from '../src/phone-panel-model.js';

const state = (over = {}) => fromContract('command:phone_state', {
  enabled: true, port: 8790, address: 'https://desk.ts.net', address_manual: false, running: true, error: null,
  pairing_until: null, pc: 'desk', phones: [], awake: true, awake_held: true, looking: [], ...over,
});
const ready = { state: 'ready', address: 'https://desk.ts.net', serve: 'ours', other: null, url: null, problem: null };

test('the port is a whole number from 1024 to 65535', () => {
  const cases = [['8790', 8790], ['1024', 1024], ['65535', 65535], ['80', null], ['65536', null], ['8790.5', null], ['', null], ['abc', null], [' 9000 ', 9000]];
  for (const [text, port] of cases) {
    const r = portCheck(text);
    if (port === null) assert.equal(r.error, PORT_SENTENCE, text);
    else assert.equal(r.port, port, text);
  }
});

test('controls follow the state', () => {
  const cases = [
    ['no state yet', null, { pairDisabled: true, removeAllDisabled: true, testDisabled: true, off: true }],
    ['running with an address', state(), { pairDisabled: false, testDisabled: false, off: false }],
    ['running without an address', state({ address: '' }), { pairDisabled: true, testDisabled: true }],
    ['stopped', state({ running: false }), { pairDisabled: true }],
    ['phones to remove', state({ phones: [{ id: 'a' }] }), { removeAllDisabled: false }],
    ['awake refused', state({ awake_held: false }), { awakeNote: AWAKE_FAILED }],
    ['awake not wanted', state({ awake: false, awake_held: false }), { awakeNote: AWAKE_NOTE, awake: false }],
    ['awake while stopped', state({ running: false, awake_held: false }), { awakeNote: AWAKE_NOTE }],
  ];
  for (const [name, st, expected] of cases) {
    const v = panelView(st, ready);
    for (const [k, val] of Object.entries(expected)) assert.equal(v[k], val, name + ': ' + k);
  }
  assert.equal(panelView(state(), ready, { testing: true }).testDisabled, true);
  assert.equal(panelView(state({ port: 9001 }), ready).serve, 'tailscale serve --bg 9001');
  assert.equal(panelView(state(), ready, { codeShown: true }).pairLabel, 'Show a new code');
  assert.equal(panelView(state(), ready).steps.length, 4);
});

test('a phone row says where it is and what it is told', () => {
  const now = 1000 * 3600 * 24 * 10;
  const r = phoneRow({ id: 'a', name: 'Pixel', level: 'full', connected: false, seen_ms: now - 2 * 3600 * 1000, notified: false, notify: {} }, now);
  assert.match(r.line, /^last seen 2 h · no notifications/);
  assert.equal(r.canTest, false);
  assert.match(r.levelTip, /start sessions/);
  const c = phoneRow({ id: 'b', name: 'Tab', level: 'view', connected: true, seen_ms: 0, notified: true, notify: { needs: true, done: true } }, now);
  assert.match(c.line, /^connected now · told when a session needs you or is done/);
  assert.equal(c.canTest, true);
});

test('looking and connected phones count only while running', () => {
  const st = state({ looking: [{ session: 's1', name: 'Pixel' }, { session: 's1', name: 'Tab' }], phones: [{ id: 'a', connected: true }, { id: 'b', connected: false }] });
  assert.deepEqual([...lookingMap(st).get('s1')], ['Pixel', 'Tab']);
  assert.equal(connectedCount(st), 1);
  assert.equal(lookingMap({ ...st, running: false }).size, 0);
  assert.equal(connectedCount({ ...st, running: false }), 0);
});

test('a session a phone looks at is read on the computer', () => {
  const recs = [
    { id: 's1', status: 'done', unread: 2 },
    { id: 's2', status: 'needs', unread: 1 },
    { id: 's3', status: 'done', unread: 1 },
  ];
  const looking = lookingMap(state({ looking: [{ session: 's1', name: 'Pixel' }, { session: 's2', name: 'Pixel' }] }));
  assert.equal(readByPhones(recs, looking), true);
  assert.deepEqual(recs.map((r) => [r.status, r.unread]), [['idle', 0], ['needs', 0], ['done', 1]]);
  assert.equal(readByPhones(recs, looking), false, 'nothing left to change');
  assert.equal(readByPhones(recs, undefined), false);
});

test("a phone notice's place: the workspace's name and the path under it", () => {
  const roots = ['/home/me/work', '/home/me/work/big'];
  const cases = [
    ['/home/me/work/api/src', 'work / api/src'],
    ['/home/me/work/big/x', 'big / x'],
    ['/home/me/work/', 'work'],
    ['/tmp/elsewhere', 'elsewhere'],
    ['', ''],
  ];
  for (const [cwd, want] of cases) assert.equal(phonePlace(cwd, roots), want, cwd);
});

test('a folder is placed in the workspace that holds it', () => {
  const roots = ['/home/me/code', '/home/me/code/app'];
  assert.deepEqual(placeOf('/home/me/code/app/src', roots), { ws: '/home/me/code/app', folder: 'src' });
  assert.deepEqual(placeOf('/home/me/code/', roots), { ws: '/home/me/code', folder: '' });
  assert.deepEqual(placeOf('/home/me/codex', roots), { ws: '/home/me/codex', folder: '' });
});

test('a code shows by itself only for the first phone', () => {
  const memo = { autoShown: false, codeShown: false };
  const linkOff = { ...ready, serve: 'none' };
  assert.equal(autoShowCode(state(), ready, memo), true);
  assert.equal(autoShowCode(state({ phones: [{ id: 'a' }] }), ready, memo), false);
  assert.equal(autoShowCode(state(), ready, { ...memo, autoShown: true }), false);
  assert.equal(autoShowCode(state({ address: '' }), ready, memo), false);
  assert.equal(autoShowCode(state(), linkOff, memo), false);
});

test('the pairing box counts down and ends', () => {
  const pairing = { code: 'ABCDE23456', url: 'https://desk.ts.net/#pair=ABCDE23456', until_ms: 120000 };
  const at = codeBox(pairing, 1000);
  assert.equal(at.url, 'https://desk.ts.net/');
  assert.equal(at.code, 'ABCDE 23456');
  assert.equal(at.left, 'This code works once, for 1:59 more.');
  assert.equal(at.over, false);
  assert.equal(codeBox(pairing, 120000).over, true);
  assert.equal(codeBox(pairing, 120000).left, 'This code works once, for 0:00 more.');
});

test('giving Full asks with the phone name', () => {
  assert.equal(fullConfirm('Pixel')[0], 'Give "Pixel" the Full level?');
  assert.equal(fullConfirm('')[0], 'Give "This phone" the Full level?');
  assert.equal(fullConfirm('Pixel')[2], 'Give Full');
});
