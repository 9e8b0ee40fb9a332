import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as M from '../src/model.js';

test('pairing code and countdown', () => {
  assert.equal(M.pairingCodeText('ABCDE12345'), 'ABCDE 12345');
  assert.equal(M.pairingCodeText('ABCDE1234'), 'ABCDE1234');
  assert.equal(M.countdownText(125001, 0), '2:06');
  assert.equal(M.countdownText(0, 5000), '0:00');
});

test('what a phone did', () => {
  const cases = [
    [['Pixel', 'message', {}, 'api'], 'Message sent from Pixel: api'],
    [['Pixel', 'git', { action: 'reword' }], ''],
    [['Pixel', 'git', { action: 'push' }], 'git push run from Pixel'],
    [['Pixel', 'answer', { how: 'deny' }, 'api'], 'Refused from Pixel: api'],
    [['Pixel', 'answer', { how: 'pick' }], 'Answered from Pixel'],
    [['Pixel', 'answer', { how: 'allow' }], 'Allowed from Pixel'],
    [['Pixel', 'commit', { push: true }, 'api'], 'Commit made from Pixel, and pushed'],
    [['Pixel', 'run_job', {}, '', 'nightly'], 'Job started from Pixel: nightly'],
    [['Pixel', 'end', {}, 'api'], 'Session ended from Pixel'],
    [['Pixel', 'remind', { action: 'done' }], 'Reminder ticked off from Pixel'],
    [['Pixel', 'remind', { action: 'edit' }], ''],
    [['Pixel', 'other', {}], ''],
  ];
  for (const [args, want] of cases) assert.equal(M.phoneDidText(...args), want, JSON.stringify(args));
});

test('also open on phones and what a phone is told', () => {
  assert.equal(M.alsoOpenText([]), '');
  assert.equal(M.alsoOpenText(['b', 'a', 'b']), 'also open on a and b');
  assert.equal(M.alsoOpenText(['a', 'b', 'c']), 'also open on 3 phones');
  assert.equal(M.phoneToldText({ notified: false }), 'no notifications (switched on in the phone app, under More)');
  assert.equal(M.phoneToldText({ notified: true, notify: { needs: false, done: false } }), 'no notifications (both switches are off in the phone app, under More)');
  assert.equal(M.phoneToldText({ notified: true }), 'told when a session needs you or is done, while it is on Tailscale and you are not at this computer');
  assert.equal(M.phoneToldText({ notified: true, notify: { needs: true, done: false } }), 'told when a session needs you - not when one is done, while it is on Tailscale and you are not at this computer');
});

test('tailscale cards, first match wins', () => {
  const cases = [
    [[{ state: 'missing' }, 'https://m', true], 'ready', 'Phones open https://m, the address you entered.'],
    [[null, '', false], 'checking', 'One moment.'],
    [[{ state: 'missing' }, '', false], 'missing', null],
    [[{ state: 'signin', url: 'https://login' }, '', false], 'signin', null],
    [[{ state: 'ready', serve: 'ours', address: 'https://pc.ts.net' }, '', false], 'ready', 'Phones reach this computer at https://pc.ts.net. Only your own Tailscale devices can.'],
    [[{ state: 'ready', serve: 'other' }, '', false], 'other', "It is handed to another program. Brambletide did not change that. Take it away in Tailscale, or enter another address under Advanced."],
    [[{ state: 'ready', serve: 'none', problem: 'rights' }, '', false], 'rights', null],
    [[{ state: 'ready', serve: 'none' }, '', false, 9000], 'failed', null],
  ];
  for (const [args, kind, text] of cases) {
    const c = M.tailscaleCard(...args);
    assert.equal(c.kind, kind);
    if (text) assert.equal(c.text, text);
  }
  assert.equal(M.tailscaleCard({ state: 'signin', url: 'https://login' }).open, 'https://login');
  assert.equal(M.tailscaleCard({ state: 'ready', serve: 'none' }, '', false, 9000).command, 'tailscale serve --bg 9000');
});

test('phone set-up steps', () => {
  const states = (r, a) => M.phoneSetupSteps(r, a).map((s) => s.state);
  assert.deepEqual(states(null, { on: false }), ['now', 'todo', 'todo', 'todo']);
  assert.deepEqual(states({ state: 'missing' }, { on: false }), ['now', 'todo', 'todo', 'todo']);
  assert.deepEqual(states({ state: 'ready', serve: 'none', address: 'https://pc' }, { on: false }), ['done', 'done', 'now', 'todo']);
  const ok = M.phoneSetupSteps({ state: 'ready', serve: 'ours', address: 'https://pc.ts.net' }, { on: true, phones: 2 });
  assert.deepEqual(ok.map((s) => s.state), ['done', 'done', 'done', 'done']);
  assert.equal(ok[1].text, "Signed in on this computer: pc.ts.net. Sign in to the phone's Tailscale app with the same account, and switch it on.");
  assert.equal(ok[3].text, '2 phones are paired. For another one, show a code and scan it.');
  const clash = M.phoneSetupSteps({ state: 'ready', serve: 'other', other: 'x' }, { on: true });
  assert.equal(clash[2].state, 'now');
  assert.match(clash[2].text, /^Tailscale already uses this computer's address for something else\. It is handed to x\./);
  assert.deepEqual(states(null, { manual: true, on: true, phones: 0 }), ['done', 'done', 'done', 'now']);
});

test('photo note and repo filter', () => {
  assert.equal(M.photoNote(' hi ', ['/p/1.jpg']), 'hi\n\n[Photo from my phone, on this computer at: /p/1.jpg]');
  assert.equal(M.photoNote('', ['/a', '/b']), '[Photo 1 from my phone, on this computer at: /a]\n[Photo 2 from my phone, on this computer at: /b]');
  const repos = [{ name: 'b', branch: 'main', path: '/x/b', changed_ms: 1 }, { name: 'a', branch: 'dev', path: '/x/a', changed_ms: 1 }, { name: 'c', branch: 'main', path: '/y/c', changed_ms: 5 }];
  assert.deepEqual(M.filterRepos(repos, 'MAIN').map((r) => r.name), ['c', 'b']);
  assert.deepEqual(M.filterRepos(repos, '/x').map((r) => r.name), ['a', 'b']);
  assert.equal(M.isRecent(1000, 120999), true);
  assert.equal(M.isRecent(1000, 121000), false);
});
