import { test } from 'node:test';
import assert from 'node:assert/strict';
import { OutputLog, HOLD_LINES } from '../src/console-log.js';
import { replayInto, foldLog } from '../src/console-writer.js';
import { terminal, parsed, lines } from './terminals.js';

const enc = new TextEncoder();

test('kept output: copies, joins small chunks, counts bytes, folds without losing what arrives meanwhile', () => {
  const a = new OutputLog({ cols: 80, rows: 24, cap: 100 });
  const frame = enc.encode('0123456789');
  a.add(frame.subarray(0, 4));
  frame.fill(0);                        // the poller's frame buffer is reused
  a.add(enc.encode('abc'));
  a.add('\x1b[31mown line\x1b[0m');
  a.add({ cols: 100, rows: 30, extra: 1 });
  assert.deepEqual(a.pieces.map((p) => (p instanceof Uint8Array ? new TextDecoder().decode(p) : p)),
    ['0123abc', '\x1b[31mown line\x1b[0m', { cols: 100, rows: 30 }]);
  assert.equal(a.bytes, 7 + 17);
  assert.deepEqual(a.replay()[0], { cols: 80, rows: 24 });

  // Chunks join only up to 64 KiB.
  const big = new OutputLog({ cols: 80, rows: 24 });
  big.add(new Uint8Array(60000)); big.add(new Uint8Array(6000)); big.add(new Uint8Array(10));
  assert.deepEqual(big.pieces.map((p) => p.length), [60000, 6010]);

  // Thousands of small chunks (a spinner redrawn): every byte kept in order, a replay taken
  // midway keeps what it was given while the run goes on growing, and the pieces hold
  // little more room than their bytes.
  const spin = new OutputLog({ cols: 80, rows: 24, cap: 1 << 30 });
  const sent = [];
  let midway = null, midwayText = null;
  for (let i = 0; i < 6000; i++) {
    const chunk = enc.encode(`\r${'|/-\\'[i % 4]} working ${i}`.slice(0, 1 + (i * 7) % 23));
    sent.push(chunk);
    spin.add(chunk);
    if (i === 2500) {
      midway = spin.replay();
      midwayText = midway.slice(1).map((p) => Buffer.from(p).toString('latin1'));
    }
    if (i % 1000 === 999) spin.add('\x1b[90mown line\x1b[0m');
  }
  assert.deepEqual(midway.slice(1).map((p) => Buffer.from(p).toString('latin1')), midwayText);
  const kept = spin.pieces.filter((p) => p instanceof Uint8Array);
  assert.equal(Buffer.concat(kept).toString('latin1'), Buffer.concat(sent).toString('latin1'));
  assert.ok(kept.every((p) => p.length <= 65536));
  const room = kept.reduce((n, p) => n + p.buffer.byteLength, 0);
  assert.ok(room <= spin.bytes + 4096 * 8, `${room} bytes of room for ${spin.bytes} bytes`);

  // Full past the cap, and never before the pieces outgrow the base.
  const cases = [[50, '', false], [101, '', true], [150, 'x'.repeat(200), false], [201, 'x'.repeat(200), true]];
  for (const [n, base, full] of cases) {
    const s = new OutputLog({ cols: 1, rows: 1, base, cap: 100 });
    s.add(new Uint8Array(n));
    assert.equal(s.full(), full, `${n} bytes over a base of ${base.length}`);
  }

  // While a fold runs, new output neither joins a piece being folded nor is lost.
  const f = new OutputLog({ cols: 80, rows: 24, base: 'old' });
  f.add(enc.encode('one'));
  const { replay, mark } = f.take();
  assert.deepEqual(replay.slice(1).map(String), ['old', String(enc.encode('one'))]);
  f.add(enc.encode('two'));
  f.add({ cols: 90, rows: 20 });
  f.settle('new base', mark, { cols: 70, rows: 10 });
  assert.equal(f.base, 'new base');
  assert.deepEqual(f.size, { cols: 70, rows: 10 });
  assert.equal(f.bytes, 3);
  assert.deepEqual(f.replay().slice(1).map((p) => (p instanceof Uint8Array ? new TextDecoder().decode(p) : p)),
    ['new base', 'two', { cols: 90, rows: 20 }]);
  f.add(enc.encode('three'));
  f.add(enc.encode('four'));            // joining resumes after the fold
  assert.equal(f.pieces.length, 3);
  assert.equal(new TextDecoder().decode(f.pieces[2]), 'threefour');
});

test('a console set aside with a small live scrollback comes back exactly as if it had kept everything', async () => {
  const cols = 60, rows = 10;
  const whole = terminal(cols, rows, 10000);  // what the person would have seen
  const live = terminal(cols, rows, 10000);   // the console's own terminal
  const stream = [];
  for (let i = 0; i < 3000; i++) {
    let s = `line ${String(i).padStart(4, '0')} \x1b[3${i % 8}m${'colour'.repeat(i % 3)}\x1b[0m`;
    if (i % 97 === 0) s += ' a long line that wraps '.repeat(4);
    if (i % 250 === 0) s += '\r\n\x1b[2A\x1b[5Cover\x1b[2B'; // cursor moves over earlier lines
    stream.push(s + '\r\n');
  }
  const both = (s) => { whole.term.write(s); live.term.write(s); };
  stream.slice(0, 400).forEach(both);
  await parsed(live.term);

  // Put aside: serialize, then keep only a few lines live.
  const aside = new OutputLog({ cols, rows, base: live.serialize(), cap: 8192 });
  live.term.options.scrollback = 20;
  let folds = 0;
  for (let i = 400; i < stream.length; i++) {
    const bytes = enc.encode(stream[i]);
    whole.term.write(bytes);
    live.term.write(bytes);
    aside.add(bytes);
    if (i === 900) {                          // a phone resize while hidden
      // Both resize in stream order: a resize called at once would overtake bytes still
      // waiting to be parsed, which the real console never does.
      whole.term.write('', () => whole.term.resize(50, 12));
      live.term.write('', () => live.term.resize(50, 12));
      aside.add({ cols: 50, rows: 12 });
    }
    if (aside.full()) {
      // Every other fold fills its scratch terminal in slices, cut inside the
      // serialized text's escape sequences.
      const paced = folds % 2 ? { perFrame: 700 } : undefined;
      const r = await foldLog(aside, (size) => terminal(size.cols, size.rows, 10000), paced);
      aside.settle(r.base, r.mark, r.size);
      folds++;
    }
  }
  assert.ok(folds >= 2, 'the output was folded several times');
  assert.ok(aside.bytes <= 8192 || aside.bytes <= aside.base.length);
  await parsed(live.term);
  await parsed(whole.term);
  assert.ok(live.term.buffer.active.length <= 20 + 12, 'the live terminal kept only its recent lines');
  assert.equal(lines(live.term).at(-2), lines(whole.term).at(-2), 'the screen stays readable while aside');

  // Bring back: reset, full scrollback, replay.
  live.term.options.scrollback = 10000;
  live.term.write('\x1bc');
  await replayInto(live.term, aside.replay());
  await parsed(whole.term);
  assert.deepEqual(lines(live.term), lines(whole.term));
  assert.equal(live.serialize(), whole.serialize(), 'colours, wrapping and cursor match too');
  assert.ok(lines(live.term).some((l) => l.startsWith('line 0003 ')), 'the early lines are back');
  whole.dispose();
  live.dispose();
});

test('output held in a terminal comes back exactly once, released while output goes on', async () => {
  // A hidden console that floods holds its output in a terminal; it is written out when
  // the output pauses or the console is shown, while more output may still be arriving.
  const cols = 50, rows = 8;
  const whole = terminal(cols, rows, 2000);   // what the person would have seen
  const log = new OutputLog({ cols, rows, cap: 4096 });
  let n = 0;
  const line = () => {
    const i = n++;
    return `line ${String(i).padStart(5, '0')} \x1b[3${i % 8};4${(i + 3) % 8}m${'世界'.repeat(i % 3)}\x1b[0m` +
      (i % 41 === 0 ? ' wraps past the edge '.repeat(3) : '') + '\r\n';
  };
  const feed = (count) => {
    for (let k = 0; k < count; k++) {
      const bytes = enc.encode(line());
      whole.term.write(bytes);
      log.add(bytes);
    }
  };
  const resize = (c, r) => { whole.term.write('', () => whole.term.resize(c, r)); log.add({ cols: c, rows: r }); };
  const back = async () => {
    const t = terminal(log.size.cols, log.size.rows, 2000);
    await replayInto(t.term, log.replay());
    await parsed(whole.term);
    assert.deepEqual(lines(t.term), lines(whole.term));
    assert.equal(t.serialize(), whole.serialize(), 'colours, wide characters, wrapping and cursor match too');
    t.dispose();
  };

  feed(300);
  log.hold(terminal(log.size.cols, log.size.rows, 2000));
  assert.ok(log.held());
  feed(1500);
  resize(44, 9);
  feed(1000);
  assert.equal(log.bytes, 0, 'nothing piles up in the log while it is held');
  whole.term.write('\x1b[?1049h\x1b[Halternate screen\r\n');
  log.add('\x1b[?1049h\x1b[Halternate screen\r\n');
  const released = log.release();
  assert.equal(log.release(), released, 'a second release waits for the same one');
  feed(40);                                    // arrives while the holder is written out
  await released;
  assert.ok(!log.held());
  await back();
  assert.equal(lines(whole.term).filter((l) => l.startsWith(`line ${String(n - 1).padStart(5, '0')} `)).length, 1);

  // Leaving the alternate screen shows the early lines, each once; held and released again.
  whole.term.write('\x1b[?1049l'); log.add('\x1b[?1049l');
  log.hold(terminal(log.size.cols, log.size.rows, 2000));
  feed(200);
  const again = log.release();
  resize(50, 8);
  feed(5);
  await again;
  await back();
  const early = `line ${String(n - 1500).padStart(5, '0')} `;
  assert.equal(lines(whole.term).filter((l) => l.startsWith(early)).length, 1);

  // A holder that cannot be written out: the release says so and the log takes output again.
  log.hold({ ...terminal(log.size.cols, log.size.rows, 2000), serialize: () => { throw new Error('broken'); } });
  await assert.rejects(log.release(), /broken/);
  await log.settled();
  assert.ok(!log.held() && !log.releasing);

  // A console closed mid-release: its release ends and the holder is disposed.
  log.hold(terminal(log.size.cols, log.size.rows, 2000));
  feed(100);
  let disposed = 0;
  log.holder.dispose = ((d) => () => { disposed++; d(); })(log.holder.dispose.bind(log.holder));
  const pending = log.release();
  log.dispose();
  await pending;
  assert.equal(disposed, 1);
  whole.dispose();
});

const many = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('');

// Output, and the steps of holding it: 'hold', or a size.
const HELD_CASES = [
  ['plain lines, written out many times and cut to the scrollback', 80, 24, 3000,
    ['before\r\n', 'hold', many(9000, (i) => `flood ${i} 0123456789abcdefghijklmnopqrstuvwxyz\r\n`)]],
  ['backgrounds left on across line ends, and erased in colour',
    60, 12, 2500, ['hold', many(8000, (i) => `\x1b[${i % 3 ? 40 + (i % 8) : 0}m${i} ${'ab '.repeat(i % 9)}${i % 5 ? '' : '\x1b[K'}` +
      `${i % 7 ? '' : '\x1b[0m'}\r\n${i % 11 ? '' : '\x1b[45m   \x1b[0m\x1b[44m\x1b[2K\x1b[0m'}`)]],
  ['wide characters, wraps and blanks at the ends of rows', 37, 10, 2500,
    [many(100, (i) => `${i}\r\n`), 'hold', many(5000, (i) => `${i} ${'漢字😀'.repeat(i % 7)}${'word '.repeat(i % 13)}` +
      `${i % 17 ? '' : '\x1b[37G  \x1b[41m \x1b[0m'}\r\n`)]],
  ['a line longer than the held terminal keeps, then more lines', 40, 8, 3000,
    ['hold', many(400, (i) => `${i}\r\n`), '\x1b[33m' + 'x'.repeat(40 * (HOLD_LINES + 300)) + '\x1b[0m\r\n',
      many(3000, (i) => `after ${i}\r\n`)]],
  ['the alternate screen entered and left while flooding', 50, 10, 2000,
    ['hold', many(2500, (i) => `${i}\r\n`), '\x1b[?1049h\x1b[H\x1b[44m\x1b[2J', many(300, (i) => `\x1b[${i % 10 + 1};3Hmenu ${i}`),
      '\x1b[?1049l', many(2500, (i) => `again ${i}\r\n`), '\x1b[?1049h\x1b[5;5Hleft on']],
  ['the program clears its scrollback', 50, 10, 2000,
    ['hold', many(3000, (i) => `${i}\r\n`), '\x1b[3J', many(1000, (i) => `kept ${i}\r\n`)]],
  ['the program clears its scrollback selectively', 50, 10, 2000,
    ['hold', many(3000, (i) => `${i}\r\n`), '\x1b[?3J', many(700, (i) => `more ${i}\r\n`)]],
  ['a clear on the alternate screen, which has no scrollback to clear', 50, 10, 2000,
    ['hold', many(3000, (i) => `${i}\r\n`), '\x1b[?1049h\x1b[3J\x1b[?1049l', many(200, (i) => `kept ${i}\r\n`)]],
  ['the program resets the terminal', 50, 10, 2000,
    ['hold', many(3000, (i) => `${i}\r\n`), '\x1bc', many(1000, (i) => `last ${i}\r\n`)]],
  ['resized before it is held, and while held once lines are written out', 50, 10, 2500,
    [many(2000, (i) => `${i} ${'-'.repeat(i % 70)}\r\n`), { cols: 44, rows: 12 }, 'hold',
      many(300, (i) => `${i} ${'='.repeat(i % 70)}\r\n`), { cols: 60, rows: 9 }, many(100, (i) => `${i}\r\n`)]],
  ['resized while held once lines are written out, the lines cut to the scrollback', 50, 10, 2500,
    ['hold', many(4000, (i) => `${i} ${'='.repeat(i % 70)}\r\n`), { cols: 60, rows: 9 }, many(500, (i) => `${i}\r\n`)]],
];

test('output held while it floods comes back as the whole terminal would have it, held in a few lines', async () => {
  for (const [name, cols, rows, scrollback, steps] of HELD_CASES) {
    const whole = terminal(cols, rows, scrollback);
    const log = new OutputLog({ cols, rows, cap: 4096 });
    let most = 0;
    for (const step of steps) {
      if (step === 'hold') { log.hold(terminal(log.size.cols, log.size.rows, scrollback)); continue; }
      if (typeof step !== 'string') {
        whole.term.write('', () => whole.term.resize(step.cols, step.rows));
        const held = log.held(), written = held && log.holder.spilled();
        const released = log.add(step);
        assert.equal(released instanceof Promise, written, `${name}: a resize once lines are written out releases`);
        assert.equal(log.held(), held && !written);
        continue;
      }
      // As the poller hands it over: in chunks of bytes.
      const bytes = enc.encode(step);
      for (let at = 0; at < bytes.length; at += 3000) {
        const chunk = bytes.subarray(at, at + 3000);
        whole.term.write(chunk);
        log.add(chunk);
        if (log.holder) await new Promise((res) => log.holder.whenParsed(res));
        if (log.holder) most = Math.max(most, log.holder.term.buffer.normal.length - log.holder.term.rows);
      }
    }
    if (!name.startsWith('a line longer')) assert.ok(most <= HOLD_LINES, `${name}: held ${most} lines above the screen`);
    await log.release();
    const back = terminal(log.size.cols, log.size.rows, scrollback);
    await replayInto(back.term, log.replay());
    await parsed(whole.term);
    assert.deepEqual(lines(back.term), lines(whole.term), name);
    assert.equal(back.serialize(), whole.serialize(), `${name}: colours, wrapping and cursor match too`);
    whole.dispose();
    back.dispose();
  }
});
