import { test } from 'node:test';
import assert from 'node:assert/strict';
import { terminalText, terminalTextPaced } from '../src/console-text.js';
import { FrameWriter, replayInto, replayPaced, catchUp, writeSliced, WRITE_SLICE } from '../src/console-writer.js';
import { terminal, parsed, lines } from './terminals.js';

const enc = new TextEncoder();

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

test('a paced replay cuts a piece longer than a slice, and ends as one write would', async () => {
  // A whole serialized scrollback is one string; output bytes carry characters of several
  // bytes and escape sequences that a cut lands inside.
  const text = Array.from({ length: 400 }, (_, i) => `\x1b[3${i % 8}mrow ${i} 漢字🙂\x1b[0m\r\n`).join('');
  const pieces = [{ cols: 40, rows: 5 }, text, enc.encode(text), { cols: 30, rows: 6 }, 'end\r\n'];
  for (const perFrame of [1000, 4096]) {
    const paced = terminal(40, 5, 2000), whole = terminal(40, 5, 2000);
    const writes = [];
    const write = paced.term.write.bind(paced.term);
    paced.term.write = (d, cb) => { writes.push(d.length); write(d, cb); };
    let frames = 0;
    await replayPaced(paced.term, pieces, async () => { frames++; }, perFrame);
    await replayInto(whole.term, pieces);
    assert.ok(writes.every((n) => n <= perFrame), `${perFrame}: writes of ${Math.max(...writes)}`);
    assert.ok(frames >= Math.floor((text.length + enc.encode(text).length) / perFrame), `${perFrame}: ${frames} frames`);
    assert.equal(paced.term.cols, 30);
    assert.deepEqual(lines(paced.term), lines(whole.term), `${perFrame}`);
    paced.dispose();
    whole.dispose();
  }
});

test('a terminal catching up on a paced replay writes what arrives meanwhile after it, in order', async () => {
  const { term, dispose } = terminal(40, 5, 1000);
  const pieces = [{ cols: 40, rows: 5 }];
  for (let i = 0; i < 300; i++) pieces.push(enc.encode(`row ${i}\r\n`));
  let next = 300, fill = null;
  const arrive = () => { for (let k = 0; k < 7; k++) fill.add(enc.encode(`row ${next++}\r\n`)); };
  // Output arrives between the frames of the replay, and once more after it.
  fill = catchUp(term, pieces, async () => { arrive(); }, 512);
  await fill.done;
  arrive();
  await parsed(term);
  const rows = lines(term).filter((l) => l).map((l) => Number(l.slice(4)));
  assert.ok(next > 330, 'output arrived during the replay');
  assert.deepEqual(rows, Array.from({ length: next }, (_, i) => i).slice(-rows.length));
  dispose();
});

test('what arrives while a terminal catches up is handed to it paced as well, and the terminal ends in order', async () => {
  const { term, dispose } = terminal(40, 5, 5000);
  // Bytes handed to the terminal between two turns: the terminal parses what it is given
  // in one go of its own, however it is cut.
  let turn = 0, most = 0;
  const write = term.write.bind(term);
  term.write = (d, cb) => { turn += d.length; most = Math.max(most, turn); write(d, cb); };
  const pieces = [{ cols: 40, rows: 5 }];
  for (let i = 0; i < 300; i++) pieces.push(enc.encode(`row ${i}\r\n`));
  let next = 300, calls = 0, fill = null;
  const add = (n) => { for (let k = 0; k < n; k++) fill.add(enc.encode(`row ${next++}\r\n`)); };
  // A flood comes during the replay (some 30 KB at once), and a little more at every turn
  // after it, while what waited is being written.
  fill = catchUp(term, pieces, async () => { turn = 0; add(++calls === 2 ? 3000 : 5); }, 512);
  await fill.done;
  await parsed(term);
  assert.ok(next > 3300, 'the flood arrived during the replay');
  assert.ok(most <= 512, `${most} bytes in one turn`);
  const rows = lines(term).filter((l) => l).map((l) => Number(l.slice(4)));
  assert.deepEqual(rows, Array.from({ length: next }, (_, i) => i).slice(-rows.length));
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

// A terminal whose every parsed write costs 2 ms of a fake clock, and frames the test hands out.
function pacedTerminal(cols, rows, scrollback, options = {}) {
  const t = terminal(cols, rows, scrollback);
  const clock = { now: 0 };
  const slices = [];
  const write = t.term.write.bind(t.term);
  t.term.write = (d, cb) => { slices.push(d.length); write(d, () => { clock.now += 2; if (cb) cb(); }); };
  const frames = [];
  const writer = new FrameWriter(t.term, { nextFrame: () => new Promise((r) => frames.push(r)), now: () => clock.now, budgetMs: 6, slice: 1000, ...options });
  const now = () => clock.now;
  const setNow = (ms) => { clock.now = ms; };
  // Runs until the writer waits for a frame or has nothing left; answers the slices of that turn.
  // A frame asked for while the writer goes on (painting let go waits for one to be drawn) does
  // not end the turn: the terminal parses a turn's slices over several tasks of its own once
  // a parse outlasts its time budget, as on a busy machine.
  const turn = async () => {
    const from = slices.length;
    while (!writer.idle() && !(frames.length && writer.waiting)) await new Promise((r) => setTimeout(r, 1));
    return slices.length - from;
  };
  return { ...t, writer, frames, slices, turn, now, setNow };
}

test('output written a few milliseconds per frame arrives whole and in order, and each write is done once it is parsed', async () => {
  const p = pacedTerminal(60, 10, 5000), whole = terminal(60, 10, 5000);
  const parts = [];
  for (let i = 0; i < 40; i++) {
    // Strings and bytes, cut across slices inside wide characters and surrogate pairs.
    const text = `out ${String(i).padStart(3, '0')} 漢字🙂 ` + 'y'.repeat(i * 37) + '\r\n';
    parts.push(i % 2 ? enc.encode(text) : text);
  }
  const done = [];
  for (const [i, d] of parts.entries()) {
    p.writer.write(d, () => { done.push(i); assert.ok(lines(p.term).some((l) => l.startsWith(`out ${String(i).padStart(3, '0')}`)), `${i} is parsed when done`); });
    whole.term.write(d);
  }
  const turns = [];
  for (;;) {
    turns.push(await p.turn());
    if (!p.frames.length) break;
    p.frames.shift()();
  }
  await parsed(p.term);
  await parsed(whole.term);
  assert.ok(turns.length > 5, 'the output took several frames');
  // The turn's clock starts once its first slice is parsed: 6 ms more at 2 ms a slice.
  assert.ok(turns.every((n) => n <= 4), `slices per turn: ${turns}`);
  assert.ok(p.slices.every((n) => n <= 1000));
  assert.deepEqual(done, parts.map((_, i) => i));
  assert.deepEqual(lines(p.term), lines(whole.term));
  p.dispose();
  whole.dispose();
});

test('while much output waits, a turn takes the flood budget, and the usual one once little is left', async () => {
  const p = pacedTerminal(60, 10, 5000, { floodMs: 20, floodBytes: 8000 });
  const whole = terminal(60, 10, 5000);
  const text = Array.from({ length: 600 }, (_, i) => `line ${i}\r\n`).join('');
  const data = text.repeat(4);
  p.writer.write(data);
  whole.term.write(data);
  const turns = [];
  for (;;) {
    turns.push(await p.turn());
    if (!p.frames.length) break;
    p.frames.shift()();
  }
  await parsed(p.term);
  await parsed(whole.term);
  // 2 ms a slice: 20 ms gives 11 slices while more than 8 slices wait, 6 ms gives 4 after.
  assert.ok(turns[0] >= 10, `slices per turn: ${turns}`);
  assert.ok(turns.slice(-2).every((n) => n <= 4), `slices per turn: ${turns}`);
  assert.deepEqual(lines(p.term), lines(whole.term));
  p.dispose();
  whole.dispose();
});

test('a flood holds the terminal\'s painting, switching only right after a line feed, and lets it go once the flood is over', async () => {
  const p = pacedTerminal(60, 10, 5000, { floodMs: 20, floodBytes: 8000, paintEveryMs: 9 });
  const whole = terminal(60, 10, 5000);
  const seen = [];
  const write = p.term.write.bind(p.term);
  p.term.write = (d, cb) => { seen.push(typeof d === 'string' ? d : new TextDecoder().decode(d)); write(d, cb); };
  // Lines of 7 bytes against slices of 1000: most slices end inside a line, and inside
  // the program's own colour sequences.
  const data = Array.from({ length: 3000 }, (_, i) => `\x1b[3${i % 8}m${String(i % 1000).padStart(3, '0')}\x1b[0m\r\n`).join('');
  p.writer.write(enc.encode(data));
  whole.term.write(data);
  const turns = [];
  for (;;) {
    const from = seen.length;
    await p.turn();
    turns.push(seen.slice(from));
    if (!p.frames.length) break;
    p.frames.shift()();
  }
  await parsed(p.term);
  await parsed(whole.term);
  const switches = seen.map((d, i) => [d, i]).filter(([d]) => d === '\x1b[?2026h' || d === '\x1b[?2026l');
  assert.ok(switches.length >= 4, `painting held and let go during the flood: ${switches.length}`);
  for (const [d, i] of switches.slice(0, -1)) assert.ok(seen[i - 1].endsWith('\n'), `${JSON.stringify(d)} after ${JSON.stringify(seen[i - 1].slice(-12))}`);
  // A frame was drawn before each turn: the painting is held again within the turn's first
  // two slices (the first cut at its last line feed), not once a slice happens to end on one.
  const flooding = turns.filter((t) => t.length).slice(1, -2);
  assert.ok(flooding.length >= 3, `turns: ${turns.length}`);
  for (const [k, t] of flooding.entries()) {
    const at = t.indexOf('\x1b[?2026h');
    assert.ok(at >= 1 && at <= 2, `turn ${k + 1} holds the painting after ${at} slices`);
  }
  assert.equal(p.term.modes.synchronizedOutputMode, false, 'painting goes on once the flood is over');
  assert.deepEqual(lines(p.term), lines(whole.term));
  p.dispose();
  whole.dispose();
});

test('a flood\'s painting switches only where the parser is in its ground state, and at carriage returns too', async () => {
  // An OSC 52 of base64 output wraps at 76 columns: line feeds inside the sequence, which a
  // switch there would end, printing the rest. A DCS and a CSI with a line feed inside too.
  const b64 = Array.from({ length: 400 }, (_, i) => 'QUJD'.repeat(19) + (i % 10)).join('\n');
  const sequences = `\x1b]52;c;${b64}\x07` + `\x1bPq#0;2;0;0;0\n#1!10~\n-\x1b\\` + '\x1b[3\n1mred\x1b[0m\r\n';
  const lineFlood = Array.from({ length: 3000 }, (_, i) => `row ${i}\r\n`).join('');
  // A progress line redrawn in place with carriage returns alone.
  const progress = Array.from({ length: 3000 }, (_, i) => `\r${String(i).padStart(5)} of 3000 [${'#'.repeat(i % 40).padEnd(40)}]`).join('');
  const cases = [
    { name: 'sequences', data: lineFlood + sequences + lineFlood, osc: 1 },
    { name: 'progress', data: progress, osc: 0 },
  ];
  for (const c of cases) {
    const p = pacedTerminal(80, 10, 5000, { floodMs: 20, floodBytes: 8000, paintEveryMs: 9, slice: 700 });
    const whole = terminal(80, 10, 5000);
    const got = [];
    p.term.parser.registerOscHandler(52, (d) => { got.push(d); return true; });
    let switches = 0;
    const write = p.term.write.bind(p.term);
    p.term.write = (d, cb) => { if (d === '\x1b[?2026h' || d === '\x1b[?2026l') switches++; write(d, cb); };
    p.writer.write(enc.encode(c.data));
    whole.term.write(c.data);
    for (;;) {
      await p.turn();
      if (!p.frames.length) break;
      p.frames.shift()();
    }
    await parsed(p.term);
    await parsed(whole.term);
    assert.equal(got.length, c.osc, `${c.name}: the OSC arrives once, whole`);
    if (c.osc) assert.ok(got[0] === 'c;' + b64.replace(/\n/g, ''), `${c.name}: the OSC's payload whole`);
    assert.ok(!lines(p.term).some((l) => l.includes('QUJD')), `${c.name}: no base64 on screen`);
    assert.deepEqual(lines(p.term), lines(whole.term), c.name);
    assert.ok(switches >= 4, `${c.name}: painting held and let go during the flood: ${switches}`);
    assert.equal(p.term.modes.synchronizedOutputMode, false, `${c.name}: painting goes on at the end`);
    p.dispose();
    whole.dispose();
  }
});

test('a flood\'s painting, once let go, is given its frames with nothing more parsed meanwhile', async () => {
  const p = pacedTerminal(60, 10, 5000, { floodMs: 20, floodBytes: 8000, paintEveryMs: 9, settleFrames: 2, nextTask: async () => {} });
  const whole = terminal(60, 10, 5000);
  const seen = [];
  const write = p.term.write.bind(p.term);
  p.term.write = (d, cb) => {
    seen.push(d === '\x1b[?2026l' ? 'go' : d === '\x1b[?2026h' ? 'hold' : 'data');
    write(d, cb);
  };
  const data = Array.from({ length: 4000 }, (_, i) => `line ${i}\r\n`).join('');
  p.writer.write(data);
  whole.term.write(data);
  for (;;) {
    await p.turn();
    if (!p.frames.length) break;
    seen.push('frame');
    p.frames.shift()();
  }
  await parsed(p.term);
  await parsed(whole.term);
  const gos = seen.map((s, i) => [s, i]).filter(([s]) => s === 'go').map(([, i]) => i);
  assert.ok(gos.length >= 3, `painting let go during the flood: ${gos.length}`);
  // The last time is the flood's end, where the screen is drawn whole.
  for (const at of gos.slice(0, -1)) {
    const next = seen.indexOf('data', at);
    const frames = seen.slice(at, next).filter((s) => s === 'frame').length;
    assert.ok(frames >= 2, `${frames} frames before parsing on: ${seen.slice(at, next + 1)}`);
  }
  assert.equal(p.term.modes.synchronizedOutputMode, false, 'painting goes on once the flood is over');
  assert.deepEqual(lines(p.term), lines(whole.term));
  p.dispose();
  whole.dispose();
});

test('a flood goes on in the next task, not the next frame, and the usual turns come back once it is over', async () => {
  let tasks = 0;
  const p = pacedTerminal(60, 10, 5000, { floodMs: 6, floodBytes: 8000, nextTask: async () => { tasks++; } });
  const whole = terminal(60, 10, 5000);
  const data = Array.from({ length: 3000 }, (_, i) => `line ${i}\r\n`).join('');
  p.writer.write(data);
  whole.term.write(data);
  // The whole flood, down to what is left once it is no longer one, is written before the
  // first frame is asked for.
  const first = await p.turn();
  assert.ok(tasks >= 5, `turns in tasks: ${tasks}`);
  // 29,000 bytes in slices of 1000: a flood while more than 8000 wait, 21 slices.
  assert.ok(first >= 21, `slices before the first frame: ${first}`);
  const frames = [];
  for (;;) {
    if (!p.frames.length) break;
    p.frames.shift()();
    frames.push(await p.turn());
  }
  assert.ok(frames.every((n) => n <= 4), `slices per frame once the flood is over: ${frames}`);
  await parsed(p.term);
  await parsed(whole.term);
  assert.deepEqual(lines(p.term), lines(whole.term));
  p.dispose();
  whole.dispose();
});

test('a flood\'s painting is not let go each time its output runs out between deliveries, only once it has stopped', async () => {
  const timers = [];
  const p = pacedTerminal(60, 10, 5000, { floodMs: 1000, floodBytes: 8000, floodHoldMs: 30, paintEveryMs: 100000, idlePaintMs: 50,
    later: (fn, ms) => timers.push({ fn, at: p.now() + ms }) });
  const delivery = (k) => enc.encode(Array.from({ length: 1500 }, (_, i) => `${k}:${i}\r\n`).join(''));
  const drain = async () => { while (!p.writer.idle()) { await p.turn(); if (p.frames.length) p.frames.shift()(); } };
  const fire = (until) => {
    for (const t of timers.splice(0).sort((a, b) => a.at - b.at)) {
      if (t.at > until) { timers.push(t); continue; }
      p.setNow(Math.max(p.now(), t.at));
      t.fn();
    }
  };
  for (let k = 0; k < 4; k++) {
    p.writer.write(delivery(k));
    await drain();
    await parsed(p.term);
    assert.equal(p.term.modes.synchronizedOutputMode, true, `delivery ${k}: still held once it is written`);
    // The next delivery comes 20 ms later, before the look at whether the output stopped.
    p.setNow(p.now() + 20);
    fire(p.now());
  }
  // No more output: the look finds it stopped and painting goes on.
  fire(Infinity);
  fire(Infinity);
  await parsed(p.term);
  assert.equal(p.term.modes.synchronizedOutputMode, false, 'painting goes on once the output has stopped');
  assert.ok(timers.length === 0);
  p.dispose();
});

test('output arriving meanwhile waits behind what is still to be written; a mark is done when everything before it is parsed', async () => {
  const p = pacedTerminal(40, 5, 1000);
  p.writer.write('a'.repeat(5000) + '\r\nfirst\r\n');
  let seen = null;
  p.writer.write('', () => { seen = lines(p.term).join('\n'); });
  p.writer.write('second\r\n');
  await p.turn();
  // A quiet console's line typed during the flood's turn.
  p.writer.write('third\r\n');
  while (p.frames.length || !p.writer.idle()) {
    if (p.frames.length) p.frames.shift()();
    await p.turn();
  }
  await parsed(p.term);
  assert.ok(seen.includes('first') && !seen.includes('second'), seen);
  const text = lines(p.term).join('\n');
  assert.ok(text.indexOf('first') < text.indexOf('second') && text.indexOf('second') < text.indexOf('third'), text);
  p.dispose();
});

test('a writer whose console closes mid-write writes nothing more and runs every done once', async () => {
  const p = pacedTerminal(40, 5, 1000);
  const done = [0, 0, 0];
  p.writer.write('x'.repeat(20000), () => done[0]++);
  p.writer.write('y'.repeat(100), () => done[1]++);
  await p.turn();
  const written = p.slices.length;
  assert.ok(p.frames.length === 1 && written < 20, 'waiting for a frame mid-write');
  p.writer.dispose();
  p.writer.write('z', () => done[2]++);
  p.frames.shift()();
  await new Promise((r) => setTimeout(r, 5));
  await parsed(p.term);
  assert.equal(p.slices.length, written + 1, 'only the empty write that waited for the parse above');
  assert.deepEqual(done, [1, 1, 1]);
  assert.ok(!lines(p.term).join('').includes('y'));
  p.dispose();
});

test('a writer handing over mid-write gives the rest to the next writer in order, each done once', async () => {
  const p = pacedTerminal(40, 5, 1000);
  const q = pacedTerminal(40, 5, 1000);
  const done = [];
  p.writer.write('a'.repeat(9000), () => done.push('a'));
  p.writer.write('b'.repeat(50), () => done.push('b'));
  p.writer.still(() => done.push('still'));
  await p.turn();
  assert.ok(p.frames.length === 1, 'waiting for a frame mid-write');
  p.writer.moveTo(q.writer);
  p.writer.write('gone', () => done.push('gone'));
  p.frames.shift()();
  while (q.frames.length || !q.writer.idle()) { if (q.frames.length) q.frames.shift()(); await q.turn(); }
  await parsed(p.term);
  await parsed(q.term);
  const all = (t) => lines(t).join('').replace(/ /g, '');
  assert.equal(all(p.term) + all(q.term), 'a'.repeat(9000) + 'b'.repeat(50));
  assert.ok(!all(p.term).includes('b') && !all(p.term).includes('gone'));
  assert.deepEqual(done, ['gone', 'a', 'b', 'still'], 'a write after the hand-over is done at once, as after dispose');
  p.dispose();
  q.dispose();
});

test('a terminal written out over several frames, held still meanwhile, gives the same text, or none once it changed', async () => {
  const p = pacedTerminal(50, 8, 3000);
  for (let i = 0; i < 600; i++) p.writer.write(`\x1b[3${i % 8}mrow ${i} 漢字\x1b[0m ` + 'z'.repeat(i % 70) + '\r\n');
  let clock = 0, pauses = 0, text = null, after = null, shown = null;
  // Each row costs 0.01 ms of a fake clock: a turn of 1 ms takes 100 rows.
  const now = () => (clock += 0.01);
  p.writer.still(() => terminalTextPaced(p.term, {
    pause: async () => { pauses++; assert.equal(p.writer.queue.length, 1, 'nothing is written meanwhile'); },
    budgetMs: 1, now,
  }).then((t) => { text = t; after = terminalText(p.term); shown = lines(p.term); }));
  p.writer.write('later\r\n');
  while (p.frames.length || !p.writer.idle()) {
    if (p.frames.length) p.frames.shift()();
    await p.turn();
  }
  await parsed(p.term);
  assert.ok(pauses > 5, `pauses: ${pauses}`);
  assert.equal(text, after, 'the text is the terminal as it stood');
  assert.ok(!text.includes('later') && lines(p.term).includes('later'));
  const copy = terminal(50, 8, 3000);
  await replayInto(copy.term, [text]);
  assert.deepEqual(lines(copy.term), shown);
  let changed = false;
  const none = await terminalTextPaced(p.term, { pause: async () => { changed = true; }, stale: () => changed, budgetMs: 1, now });
  assert.equal(none, null);
  copy.dispose();
  p.dispose();
});
