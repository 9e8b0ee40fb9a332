import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import { packBytes, unpackBytes, packPiece, Packed } from '../src/byte-pack.js';
import { OutputLog } from '../src/console-log.js';
import { replayInto, foldLog } from '../src/console-writer.js';
import { terminalText } from '../src/console-text.js';
import { state, parsed } from '../test-support/terminal-state.js';

const enc = new TextEncoder();

// A seeded generator, so a failing case is the same on every run.
function random(seed) {
  let x = seed >>> 0 || 1;
  return () => { x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0; return x / 4294967296; };
}

function bytesOf(kind, n, rnd) {
  const b = new Uint8Array(n);
  if (kind === 'same') b.fill(0x41);
  else if (kind === 'noise') for (let i = 0; i < n; i++) b[i] = rnd() * 256;
  else if (kind === 'mixed') {
    // Runs of literals of every length between repeats near and far, some overlapping
    // themselves, some farther back than a match may reach.
    for (let i = 0; i < n;) {
      if (rnd() < 0.5 || i < 100) {
        const lit = 1 + Math.floor(rnd() * (rnd() < 0.1 ? 600 : 20));
        for (const end = Math.min(n, i + lit); i < end; i++) b[i] = 32 + Math.floor(rnd() * 90);
      } else {
        const far = rnd() < 0.2 && i > 70000;
        const dist = far ? 66000 + Math.floor(rnd() * (i - 66000)) : 1 + Math.floor(rnd() * Math.min(i, 400));
        const len = 4 + Math.floor(rnd() * (rnd() < 0.1 ? 700 : 30));
        for (const end = Math.min(n, i + len); i < end; i++) b[i] = b[i - dist];
      }
    }
  }
  return b;
}

test('packed bytes: every kind of input comes back byte for byte, and repetitive output packs small', () => {
  const rnd = random(7);
  const cases = [
    { kind: 'same', n: 64 }, { kind: 'same', n: 100000 },        // one long overlapping match, long length bytes
    { kind: 'mixed', n: 65 }, { kind: 'mixed', n: 5000 }, { kind: 'mixed', n: 300000 },
  ];
  for (const { kind, n } of cases) {
    const b = bytesOf(kind, n, rnd);
    const z = packBytes(b);
    if (z === null) continue;
    assert.ok(z.length < n, `${kind} ${n}`);
    assert.deepEqual(unpackBytes(z, n), b, `${kind} ${n}`);
  }
  for (let r = 0; r < 300; r++) {
    const n = 64 + Math.floor(rnd() * 3000);
    const b = bytesOf('mixed', n, rnd);
    const z = packBytes(b);
    if (z) assert.deepEqual(unpackBytes(z, n), b, `round ${r}`);
  }
  assert.ok(packBytes(bytesOf('same', 100000, rnd)).length < 1000);
  let lines = '';
  for (let i = 0; i < 2000; i++) lines += `\x1b[32mline ${i}\x1b[0m of a console's output\r\n`;
  const text = enc.encode(lines);
  assert.ok(packBytes(text).length * 4 < text.length);
  // What packs badly, and what is too short to bother with, is kept as it is.
  assert.equal(packBytes(bytesOf('noise', 65536, rnd)), null);
  assert.equal(packBytes(enc.encode('short')), null);
  // A packed result is a copy of its own: packing again does not overwrite it.
  const first = packBytes(text), copy = first.slice();
  packBytes(bytesOf('same', 90000, rnd));
  assert.deepEqual(first, copy);
});

test('packed bytes: damaged input is refused with a sentence, not read past its end', () => {
  const b = enc.encode('a line of output, and another\r\n'.repeat(200) + 'the end');
  const z = packBytes(b);
  assert.throws(() => unpackBytes(z.subarray(0, z.length >> 1), b.length), /damaged/);
  assert.throws(() => unpackBytes(Uint8Array.of(0x10, 65, 5, 0), 8), /damaged/);  // a distance before the start
});

test('kept output packed: replays the same bytes, counts the same, and a fold under way keeps its place', () => {
  const log = new OutputLog({ cols: 40, rows: 10, cap: 1 << 30 });
  const pieces = [];
  for (let i = 0; i < 400; i++) {
    const p = i % 50 === 49 ? { cols: 40 + (i % 3), rows: 10 } : i % 37 === 0 ? `notice ${i} ─ ✓\r\n`.repeat(40) : enc.encode(`line ${i} ${'x'.repeat(i % 90)}\r\n`.repeat(30));
    log.add(p);
    pieces.push(p);
  }
  const before = log.replay().map((p) => (typeof p === 'string' ? enc.encode(p) : p));
  const bytes = log.bytes, full = log.full();
  // Packed a slice at a time, with a fold taken midway and settled after.
  assert.equal(log.pack(20000), true);
  const { mark } = log.take();
  while (log.pack(20000));
  assert.ok(log.pieces.some((p) => p instanceof Packed));
  assert.equal(log.bytes, bytes);
  assert.equal(log.full(), full);
  assert.deepEqual(log.replay().map((p) => (typeof p === 'string' ? enc.encode(p) : p)), before);
  log.add(enc.encode('after the fold\r\n'));
  log.settle('the new base', mark, { cols: 40, rows: 10 });
  assert.deepEqual(log.replay().slice(1).map((p) => (typeof p === 'string' ? p : new TextDecoder().decode(p))),
    ['the new base', 'after the fold\r\n']);
  // A base packed comes back as the same text.
  const text = 'é ─ ✓ 漢字 '.repeat(2000);
  const folded = new OutputLog({ cols: 40, rows: 10, base: text });
  folded.pack();
  assert.ok(folded.base instanceof Packed);
  assert.equal(new TextDecoder().decode(folded.replay()[1]), text);
  assert.equal(packPiece({ cols: 1, rows: 2 }).cols, 1);
  // A last piece too short to pack, grown afterwards by small chunks, is packed next time.
  const grown = new OutputLog({ cols: 40, rows: 10, cap: 1 << 30 });
  grown.add(enc.encode('prompt> '));
  grown.pack();
  for (let i = 0; i < 300; i++) grown.add(enc.encode(`tick ${i % 10}\r\n`));
  assert.equal(grown.pieces.length, 1);
  grown.pack();
  assert.ok(grown.pieces[0] instanceof Packed);
});

test('kept output packed: a terminal rebuilt from it is the one rebuilt from the output as it came', async () => {
  const log = new OutputLog({ cols: 60, rows: 12, cap: 1 << 30 });
  const rnd = random(11);
  for (let i = 0; i < 3000; i++) {
    const colour = 31 + Math.floor(rnd() * 7);
    log.add(enc.encode(`\x1b[${colour}mrow ${i}\x1b[0m ${'wide 漢字 '.repeat(i % 4)}${i % 9 ? '' : '\x1b[7mreverse\x1b[27m'}\r\n`));
    if (i % 500 === 499) log.add(`\x1b[90m── a note of the page's own ${i} ──\x1b[0m\r\n`);
  }
  const build = async (pieces) => {
    const term = new xterm.Terminal({ cols: 60, rows: 12, scrollback: 5000, allowProposedApi: true });
    await replayInto(term, pieces.slice(1));
    await parsed(term);
    return term;
  };
  const plain = await build(log.replay());
  while (log.pack(50000));
  const packed = await build(log.replay());
  assert.deepEqual(state(packed), state(plain));
  // Folding a packed log gives the same text too.
  const scratch = (size) => {
    const term = new xterm.Terminal({ ...size, scrollback: 5000, allowProposedApi: true });
    return { term, serialize: () => terminalText(term, Infinity), dispose: () => term.dispose() };
  };
  const { base } = await foldLog(log, scratch);
  assert.equal(base, terminalText(plain, Infinity));
  plain.dispose();
  packed.dispose();
});
