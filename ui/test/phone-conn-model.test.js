import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PhoneConnection, CachedRead, parseRoute, routeSession, reloadFor, guessPhoneName, retryDelay, bannerParts,
  momentText, durationText, moneyText, baseName,
} from '../src/phone-conn-model.js';

// A socket, a clock and timers under the test's hand.
function harness() {
  const timers = new Map();
  let nextTimer = 1;
  const sockets = [];
  const seen = { states: [], events: [], bytes: [], neverOpened: 0 };
  const conn = new PhoneConnection({
    open: () => {
      const s = { readyState: 0, sent: [], send(t) { this.sent.push(JSON.parse(t)); }, close() { this.readyState = 3; } };
      sockets.push(s);
      return s;
    },
    url: () => 'ws://x/ws',
    setTimeout: (f, ms) => { const id = nextTimer++; timers.set(id, { f, ms }); return id; },
    clearTimeout: (id) => timers.delete(id),
    onState: (s) => seen.states.push(s),
    onEvent: (e) => seen.events.push(e),
    onBytes: (b) => seen.bytes.push(b),
    onNeverOpened: () => { seen.neverOpened++; },
  });
  const last = () => sockets[sockets.length - 1];
  const opened = () => { last().readyState = 1; last().onopen(); };
  const closed = () => { const s = last(); s.readyState = 3; s.onclose(); };
  const fire = (ms) => { for (const [id, t] of [...timers]) if (t.ms === ms) { timers.delete(id); t.f(); return true; } return false; };
  return { conn, sockets, seen, timers, last, opened, closed, fire };
}

test('a computer that stays away is retried after 1, 2 … 6, 6 seconds, with the refusal check each time', () => {
  const t = harness();
  t.conn.start();
  assert.deepEqual(t.seen.states, ['connecting']);
  const delays = [];
  for (let i = 0; i < 8; i++) {
    t.closed();
    const retry = [...t.timers.values()].find((x) => x.ms >= 1000);
    delays.push(retry.ms);
    t.fire(retry.ms);
  }
  assert.deepEqual(delays, [1000, 2000, 3000, 4000, 5000, 6000, 6000, 6000]);
  assert.equal(t.seen.neverOpened, 8);
  // Later tries keep the state off rather than connecting again.
  assert.deepEqual(t.seen.states, ['connecting', 'off']);
  t.opened();
  assert.equal(t.conn.state, 'on');
  t.closed();
  assert.equal([...t.timers.values()].find((x) => x.ms >= 1000).ms, 1000, 'a successful open resets the count');
  assert.equal(t.seen.neverOpened, 8, 'a socket that had opened needs no refusal check');
  assert.equal(retryDelay(100), 6000);
});

test('calls: not connected, answers, refusals, time-out and a lost socket', async () => {
  const t = harness();
  t.conn.start();
  await assert.rejects(t.conn.call('repos'), { message: 'Not connected to the computer.' });
  t.opened();
  const a = t.conn.call('repos');
  const b = t.conn.call('repo', { repo: '/x' });
  const c = t.conn.call('jobs');
  assert.deepEqual(t.last().sent.map((m) => [m.id, m.cmd, m.args]), [[1, 'repos', {}], [2, 'repo', { repo: '/x' }], [3, 'jobs', {}]]);
  t.last().onmessage({ data: 'not json' });
  t.last().onmessage({ data: JSON.stringify({ id: 99, ok: true, result: 1 }) });
  t.last().onmessage({ data: JSON.stringify({ id: 2, ok: false, error: '' }) });
  t.last().onmessage({ data: JSON.stringify({ id: 1, ok: true, result: [7] }) });
  assert.deepEqual(await a, [7]);
  await assert.rejects(b, { message: 'The computer refused that.' });
  assert.ok(t.fire(20000));
  await assert.rejects(c, { message: 'The computer did not answer.' });
  const d = t.conn.call('jobs');
  t.closed();
  await assert.rejects(d, { message: 'The connection to the computer was lost.' });
});

test('events, bytes and stop', () => {
  const t = harness();
  t.conn.start();
  t.opened();
  t.last().onmessage({ data: JSON.stringify({ ev: 'sessions', list: [] }) });
  const buf = new ArrayBuffer(3);
  t.last().onmessage({ data: buf });
  assert.deepEqual(t.seen.events, [{ ev: 'sessions', list: [] }]);
  assert.equal(t.seen.bytes[0], buf);
  t.conn.stop();
  assert.equal(t.conn.state, 'off');
  assert.equal(t.timers.size, 0, 'no retry after stop');
  // The old socket's late close changes nothing.
  t.sockets[0].onclose();
  assert.equal(t.timers.size, 0);
});

test('a cached read forgets on new arguments, keeps within its age, and drops a late answer', async () => {
  let now = 1000, online = true, draws = 0;
  const answers = [];
  const ctx = { call: (cmd, args) => new Promise((res) => answers.push({ args, res })), online: () => online, now: () => now, redraw: () => { draws++; } };
  const r = new CachedRead('repo', ctx);
  assert.equal(r.maxAge, 5000);
  assert.equal(r.get({ repo: 'a' }), undefined);
  assert.equal(answers.length, 1);
  r.get({ repo: 'a' });
  assert.equal(answers.length, 1, 'no second read while one runs');
  answers[0].res('A');
  await new Promise((res) => setImmediate(res));
  assert.equal(r.get({ repo: 'a' }), 'A');
  assert.equal(answers.length, 1, 'fresh data is not read again');
  now += 5001;
  assert.equal(r.get({ repo: 'a' }), 'A');
  assert.equal(answers.length, 2, 'old data is read again and shown meanwhile');
  // Switching arguments while that read runs: its answer is not kept.
  assert.equal(r.get({ repo: 'b' }), undefined);
  answers[1].res('A2');
  await new Promise((res) => setImmediate(res));
  assert.equal(r.data, undefined);
  online = false;
  r.stale();
  r.get({ repo: 'b' });
  assert.equal(answers.length, 2, 'nothing is read while offline');
  assert.ok(draws >= 2);
});

test('routes', () => {
  const cases = [
    ['', { view: 'list' }],
    ['#/', { view: 'list' }],
    ['#pair=ABCDE%20FGHJK', { view: 'pair', code: 'ABCDE FGHJK' }],
    ['#/s/abc', { view: 'session', id: 'abc', tab: 'chat' }],
    ['#/s/abc/console', { view: 'session', id: 'abc', tab: 'console' }],
    ['#/s/abc/weird', { view: 'session', id: 'abc', tab: 'chat' }],
    ['#/s/abc/changes/t1/x', { view: 'turnfile', id: 'abc', turn: 't1', n: 0 }],
    ['#/s/abc/changes/t1/3', { view: 'turnfile', id: 'abc', turn: 't1', n: 3 }],
    ['#/new/vorn', { view: 'newvorn' }],
    ['#/git/%2Fhome%2Fme%2Fapi', { view: 'repo', repo: '/home/me/api' }],
    ['#/git/%2Fr/2', { view: 'gitfile', repo: '/r', n: 2 }],
    ['#/jobs/j1', { view: 'job', id: 'j1' }],
    ['#/more/doc/%2Fr/docs/a.md', { view: 'more', page: 'doc', root: '/r', path: 'docs/a.md' }],
    ['#/nowhere', { view: 'list' }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(parseRoute(hash), want, hash);
  assert.equal(routeSession(parseRoute('#/s/abc/changes/t/1')), 'abc');
  assert.equal(routeSession(parseRoute('#/git')), '');
});

test('version reload once per version, and the guessed phone name', () => {
  assert.equal(reloadFor('0.24.0', null), false);
  assert.equal(reloadFor('0.25.0', null), true);
  assert.equal(reloadFor('0.25.0', '0.25.0'), false, 'a stale page does not reload twice for one version');
  assert.equal(reloadFor('', null), false);
  assert.equal(reloadFor(25, null), false);
  const cases = [
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8 Build/AP1A) AppleWebKit', 'Pixel 8'],
    ['Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36', 'Android phone'],
    ['Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit', 'SM-S911B'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'iPad'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Phone'],
  ];
  for (const [ua, want] of cases) assert.equal(guessPhoneName(ua), want, ua);
});

test('banner, times and money', () => {
  assert.deepEqual(bannerParts('Box is not reachable. Trying again.', false, 0, () => ''), { head: 'Box is not reachable.', rest: 'Trying again.', retry: true });
  assert.equal(bannerParts('You are offline.', false, 5, () => '10:00').rest, 'Showing what was known at 10:00.');
  assert.equal(bannerParts('You are offline.', true, 5, () => '10:00').retry, false);
  const now = new Date(2026, 5, 10, 12, 0).getTime();
  assert.equal(momentText(new Date(2026, 5, 10, 9, 5).getTime(), now), 'today 09:05');
  assert.equal(momentText(new Date(2026, 5, 9, 23, 0).getTime(), now), 'yesterday 23:00');
  assert.equal(momentText(new Date(2026, 5, 11, 8, 0).getTime(), now), 'tomorrow 08:00');
  assert.equal(momentText(new Date(2026, 5, 7, 8, 0).getTime(), now), 'Sunday 08:00');
  assert.equal(momentText(new Date(2026, 4, 1, 8, 0).getTime(), now), '1 May 08:00');
  assert.deepEqual([89000, 90000, 3599000, 3600000 + 1800000].map(durationText), ['89 s', '2 min', '60 min', '1 h 30 min']);
  assert.deepEqual([0, 3.456, 99.994, 100, 1234.5].map(moneyText), ['$0.00', '$3.46', '$99.99', '$100', '$1235']);
  assert.equal(baseName('/home/me/api/'), 'api');
  assert.equal(baseName('C:\\work\\web'), 'web');
});
