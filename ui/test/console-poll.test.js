import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as C from '../src/console-poll.js';

function frame(next, chunks) {
  const enc = new TextEncoder();
  const parts = [];
  const head = new Uint8Array(8);
  new DataView(head.buffer).setBigUint64(0, BigInt(next), true);
  parts.push(head);
  for (const [id, data] of chunks) {
    const idb = enc.encode(id), db = typeof data === 'string' ? enc.encode(data) : data;
    const h = new Uint8Array(2); new DataView(h.buffer).setUint16(0, idb.length, true);
    const l = new Uint8Array(4); new DataView(l.buffer).setUint32(0, db.length, true);
    parts.push(h, idb, l, db);
  }
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out.buffer;
}

test('reading the output frame', () => {
  const f = C.readFrame(frame(7, [['s1', 'hello'], ['é2', new Uint8Array([0, 255])]]));
  assert.equal(f.next, 7);
  assert.deepEqual(f.chunks.map((c) => c.id), ['s1', 'é2']);
  assert.equal(new TextDecoder().decode(f.chunks[0].data), 'hello');
  assert.deepEqual([...f.chunks[1].data], [0, 255]);
  assert.deepEqual(C.readFrame(frame(3, [])), { next: 3, chunks: [] });
  const whole = new Uint8Array(frame(9, [['abcd', 'xyz']]));
  // Cut inside the id length, the id, the data length and the data.
  for (const cut of [9, 12, 15, whole.length - 1]) assert.equal(C.readFrame(whole.slice(0, cut).buffer), null, `cut at ${cut}`);
  assert.equal(C.readFrame(new Uint8Array(7).buffer), null);
  assert.equal(C.readFrame('nope'), null);
});

function fakeCore(answers) {
  const calls = [];
  return {
    calls,
    invoke: async (cmd, args) => {
      calls.push(args);
      const a = answers.shift();
      if (a === undefined) return new Promise(() => {});
      if (a instanceof Error) throw a;
      return a;
    },
  };
}
const noSleep = () => Promise.resolve();

test('poller starts at the end and never replays old output', async () => {
  // The first answer is unreadable, then the core fails once: the poller
  // asks for the end again rather than polling from 0.
  const core = fakeCore([new Uint8Array(3).buffer, new Error('x'), frame(40, []), frame(42, [['a', 'one'], ['b', 'two'], ['a', 'three']])]);
  const got = [];
  const p = new C.ConsolePoller({ invoke: core.invoke, deliver: (id, d) => { got.push(id + ':' + new TextDecoder().decode(d)); }, sleep: noSleep });
  assert.equal(await p.begin(), true);
  const start = { after: null, waitMs: 0, maxBytes: 262144 };
  assert.deepEqual(core.calls, [start, start, start]);
  assert.equal(p.seq, 40);
  await p.step();
  assert.deepEqual(core.calls[3], { after: 40, waitMs: 25000, maxBytes: 262144 });
  assert.deepEqual(got, ['a:one', 'b:two', 'a:three']);
  assert.equal(p.seq, 42);
});

test('poller: a bad frame keeps the position, a failing console does not stop the others', async () => {
  const whole = new Uint8Array(frame(12, [['abc', 'x']]));
  const core = fakeCore([frame(10, []), whole.slice(0, 11).buffer, frame(12, [['bad', 'x'], ['ok', 'y']])]);
  const got = [];
  const logs = [];
  const p = new C.ConsolePoller({
    invoke: core.invoke, sleep: noSleep, log: (l, m) => logs.push(m),
    deliver: (id) => { if (id === 'bad') throw new Error('boom'); got.push(id); },
  });
  await p.begin();
  await p.step();
  assert.equal(p.seq, 10);
  await p.step();
  // The second frame had output, so the next one was asked for at once.
  assert.deepEqual(core.calls.slice(1).map((c) => c.after), [10, 10, 12]);
  assert.deepEqual(got, ['ok']);
  assert.equal(p.seq, 12);
  assert.deepEqual(logs, ['console output is arriving']);
});

test('poller: each ask holds the consoles the page does not draw at that moment', async () => {
  const core = fakeCore([frame(0, []), frame(1, [['a', 'x']]), frame(2, [])]);
  let hidden = ['b', 'c'];
  const p = new C.ConsolePoller({ invoke: core.invoke, deliver: () => { hidden = []; }, held: () => hidden, sleep: noSleep });
  await p.begin();
  await p.step();
  await p.step();
  p.step();
  assert.deepEqual(core.calls.map((c) => [c.after, c.hold]), [
    [null, ['b', 'c']], [0, ['b', 'c']], [1, ['b', 'c']],
    // Everything is drawn now: nothing is held.
    [2, undefined],
  ]);
});

test('poller: a console shown is told at once, beside the poll under way, whose output alone is handed over', async () => {
  const core = fakeCore([frame(5, []), undefined, frame(6, [['b', 'again']])]);
  let hidden = ['b'];
  const got = [];
  const p = new C.ConsolePoller({ invoke: core.invoke, deliver: (id, d) => { got.push(id); }, held: () => hidden, sleep: noSleep });
  p.tell();  // before the poll has begun: nothing to tell
  await p.begin();
  p.step();  // waits: the core has no output
  await new Promise((r) => setTimeout(r, 0));
  hidden = [];
  p.tell();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(core.calls.map((c) => [c.after, c.waitMs, c.hold]), [
    [null, 0, ['b']], [5, 25000, ['b']],
    // The core hears nothing is held now, and answers at once without waiting.
    [5, 0, []],
  ]);
  assert.deepEqual(got, []);
  assert.equal(p.seq, 5);
});

test('poller does not wait for a slow console beyond the hand-over limit', async () => {
  const core = fakeCore([frame(0, []), frame(1, [['slow', 'x']])]);
  const p = new C.ConsolePoller({ invoke: core.invoke, sleep: noSleep, handWait: 20, deliver: () => new Promise(() => {}) });
  await p.begin();
  await p.step();
  assert.equal(p.seq, 1);
});

test('waiting for a position: at once, when reached, or late, exactly once', async (t) => {
  const core = fakeCore([frame(5, []), frame(8, [])]);
  const p = new C.ConsolePoller({ invoke: core.invoke, deliver: () => {}, sleep: noSleep, lateMs: 30 });
  await p.begin();
  const ran = [];
  p.waitFor(null, () => ran.push('none'));
  p.waitFor(5, () => ran.push('reached'));
  p.waitFor(7, () => ran.push('seven'));
  p.waitFor(100, () => ran.push('late'));
  assert.deepEqual(ran, ['none', 'reached']);
  await p.step();
  assert.deepEqual(ran, ['none', 'reached', 'seven']);
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(ran, ['none', 'reached', 'seven', 'late']);
  p.seq = 200;
  p.runWaiters();
  assert.equal(ran.length, 4);
});

test('size teller sends each distinct size once and again after a failure', async () => {
  const sent = [];
  let fail = false;
  const t = new C.SizeTeller(async (c, r) => { sent.push(`${c}x${r}`); if (fail) throw new Error('no'); });
  t.tell(80, 24);
  t.tell(80, 24);
  t.tell(100, 30);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(sent, ['80x24', '100x30']);
  fail = true;
  t.tell(90, 20);
  await new Promise((r) => setTimeout(r, 0));
  fail = false;
  t.tell(90, 20);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(sent, ['80x24', '100x30', '90x20', '90x20']);
  t.know(50, 10);
  t.tell(50, 10);
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(sent.length, 4);
});

test('a frame that steps over positions the core let go is handed over as it is: only the console whose chunk says so shows a gap', async () => {
  // The core replaces a flooding console's lost output by one chunk of that console; the
  // positions of what it let go are simply missing, so a frame's next position can lie
  // further ahead than its chunk count.
  const notice = '\x18\r\n[… output skipped …]\r\n';
  const core = fakeCore([frame(40, []), frame(50, [['q', 'one'], ['f', notice], ['f', 'ffff']]), frame(60, [['q', 'two'], ['f', 'ff']])]);
  const got = [];
  const p = new C.ConsolePoller({
    invoke: core.invoke, sleep: noSleep, log: (level, msg) => got.push(level + ' ' + msg),
    deliver: (id, d) => { got.push(id + ':' + new TextDecoder().decode(d)); },
  });
  await p.begin();
  await p.step();
  await p.step();
  assert.deepEqual(got, [
    'info console output is arriving', 'q:one', 'f:' + notice, 'f:ffff', 'q:two', 'f:ff',
  ]);
  assert.equal(p.seq, 60);
});

test('poller asks by message after a small frame and by fetch while a console floods', async () => {
  // The way each ask goes follows the size of the answer before it: the first ask, and any
  // after a frame under smallBytes, is a message; one after a large frame is a fetch.
  const big = 'x'.repeat(64);
  const answers = [frame(1, []), frame(2, [['a', 'hi']]), frame(3, [['a', big]]), frame(4, [['a', 'end']])];
  const hows = [];
  const p = new C.ConsolePoller({
    invoke: async (cmd, args, how) => {
      hows.push(how && how.small);
      const a = answers.shift();
      return a === undefined ? new Promise(() => {}) : a;
    },
    deliver: () => {},
    sleep: noSleep,
    smallBytes: 48,
  });
  assert.equal(await p.begin(), true);
  await p.step();
  await p.step();
  await p.step();
  assert.deepEqual(hows.slice(0, 4), [true, true, true, false]);
  p.tell();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(hows.at(-1), true);
});
