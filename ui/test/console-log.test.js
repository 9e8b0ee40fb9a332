import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import { terminalText } from '../src/console-text.js';
import { OutputLog, replayInto, replayPaced, foldLog, textAfter, writeSliced, WRITE_SLICE } from '../src/console-core.js';

const { Terminal } = xterm;
const enc = new TextEncoder();

function terminal(cols, rows, scrollback) {
  const term = new Terminal({ cols, rows, scrollback, allowProposedApi: true });
  return { term, serialize: () => terminalText(term), dispose: () => term.dispose() };
}

const parsed = (term) => new Promise((res) => term.write('', res));

function lines(term) {
  const b = term.buffer.active, out = [];
  for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true));
  return out;
}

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
      const r = await foldLog(aside, (size) => terminal(size.cols, size.rows, 10000));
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

test('a fold takes a terminal as it stands at the fold, without output written into it after', async () => {
  // A console that keeps drawing while it folds: what follows the fold's mark stays in the
  // log as pieces, so were it also in the folded text, a rebuild would show it twice.
  const live = terminal(40, 5, 1000);
  const log = new OutputLog({ cols: 40, rows: 5 });
  const feed = (s) => { log.add(s); live.term.write(s); };
  for (let i = 0; i < 30; i++) feed(`before ${i}\r\n`);
  const { mark } = log.take();
  const folded = textAfter(live.term, [], live.serialize);
  for (let i = 0; i < 30; i++) feed(`after ${i}\r\n`);
  log.settle(await folded, mark);
  const back = terminal(40, 5, 1000);
  await replayInto(back.term, log.replay());
  await parsed(live.term);
  assert.deepEqual(lines(back.term), lines(live.term));
  assert.equal(lines(back.term).filter((l) => l === 'after 0').length, 1);

  // The pieces given are written first, in order, a resize among them.
  const s = terminal(20, 4, 100);
  const text = await textAfter(s.term, ['one\r\n', { cols: 30, rows: 6 }, enc.encode('two')], s.serialize);
  assert.equal(s.term.cols, 30);
  await replayInto(back.term, ['\x1bc', { cols: 30, rows: 6 }, text]);
  assert.deepEqual(lines(back.term).slice(0, 2), ['one', 'two']);
  for (const t of [live, back, s]) t.dispose();
});

test('a paced replay writes everything in order, a slice per frame', async () => {
  const { term, dispose } = terminal(40, 5, 1000);
  const pieces = [{ cols: 30, rows: 6 }];
  for (let i = 0; i < 50; i++) pieces.push(enc.encode(`row ${i}\r\n`.padEnd(100, ' ')));
  let frames = 0;
  await replayPaced(term, pieces, async () => { frames++; }, 1000);
  assert.equal(frames, 5);
  assert.equal(term.cols, 30);
  const text = lines(term).join('\n');
  assert.ok(text.indexOf('row 0') < text.indexOf('row 49') && text.includes('row 25'));
  dispose();
});

test('sliced writes: the terminal ends as with one write, in order, and done runs once after the last slice', async () => {
  // Long runs cut inside multi-byte characters and surrogate pairs at the slice edges.
  const text = ('wide 漢字 and 🙂 ' + 'x'.repeat(37) + '\r\n').repeat(Math.ceil((3 * WRITE_SLICE) / 60));
  for (const data of [text, enc.encode(text), 'short\r\n', enc.encode('')]) {
    const one = terminal(80, 24, 5000), sliced = terminal(80, 24, 5000);
    one.term.write(data);
    const writes = [];
    const write = sliced.term.write.bind(sliced.term);
    sliced.term.write = (d, cb) => { writes.push(d.length); write(d, cb); };
    let done = 0;
    writeSliced(sliced.term, data, () => { done++; });
    sliced.term.write('after\r\n');
    one.term.write('after\r\n');
    await parsed(one.term);
    await parsed(sliced.term);
    assert.ok(writes.every((n) => n <= WRITE_SLICE), 'no write is bigger than a slice');
    assert.equal(done, 1);
    assert.deepEqual(lines(sliced.term), lines(one.term));
    one.dispose();
    sliced.dispose();
  }
});
