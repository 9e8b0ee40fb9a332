import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import serializeAddon from '@xterm/addon-serialize';
import { terminalText } from '../src/console-text.js';
import { state, parsed } from '../test-support/terminal-state.js';

const { Terminal } = xterm;
const { SerializeAddon } = serializeAddon;

async function terminal(cols, rows, scrollback, data) {
  const term = new Terminal({ cols, rows, scrollback, allowProposedApi: true });
  for (const d of [].concat(data)) term.write(d);
  await parsed(term);
  return term;
}

const lines = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join('');

const FIXTURES = [
  ['empty', 20, 5, 100, ''],
  ['plain lines without scrollback, cursor left mid-screen', 30, 10, 100, 'one\r\ntwo\r\n\x1b[5;12Hthere\x1b[2;3H'],
  ['16 colours, bright ones, backgrounds',
    40, 6, 100, lines(16, (i) => `\x1b[${30 + (i % 8)}m${i}\x1b[${i < 8 ? 40 + i : 100 + i - 8}mbg\x1b[${90 + (i % 8)}mX\x1b[0m `)],
  ['256 colours and true colour, foreground and background',
    40, 6, 100, lines(12, (i) => `\x1b[38;5;${i * 20}mA\x1b[48;5;${255 - i}mB\x1b[38;2;${i * 20};7;200mC\x1b[48;2;1;${i * 20};3mD\x1b[39;49m-`)],
  ['every flag, set and cleared one at a time',
    60, 5, 100, '\x1b[1mbold\x1b[3mital\x1b[4munder\x1b[7minv\x1b[2mdim\x1b[9mstrike\x1b[5mblink\x1b[53mover\x1b[8mhid' +
      '\x1b[22mx\x1b[23my\x1b[24mz\x1b[27mw\x1b[29mv\x1b[25mu\x1b[55mt\x1b[28ms\x1b[0mplain' +
      '\r\n\x1b[2;31mdim\x1b[22mnot \x1b[1mbold\x1b[22mnot'],
  ['wide characters, emoji and combining marks',
    21, 6, 100, '漢字かな交じり文とemoji 😀👍🏽 and e\u0301 cafe\u0301\r\n全角全角全角全角全角全角全角全角全角全角全角'],
  ['wrapped lines, a wide character pushed to the next row, wraps with blanks before them',
    11, 5, 100, ['a'.repeat(30) + '\r\n', 'abcdefghij漢x\r\n', 'ab   \x1b[Kcdefghi', '\x1b[11Gz y\r\n',
      'abcdefghi\x1b[11G漢字\r\n', lines(20, (i) => `${i}`.repeat(13) + '\r\n')]],
  ['blank cells with a background, inside and at the end of rows, erased with a colour',
    30, 8, 100, lines(12, (i) => `x\x1b[4${i % 8}m   \x1b[0m y \x1b[45m\x1b[K\x1b[0m\r\n`) + '\x1b[41m    \x1b[0m\x1b[44m\x1b[2K\x1b[0mend'],
  ['rows erased in a colour past the first screenful',
    12, 4, 100, lines(10, (i) => `${i % 3 ? '\x1b[44m' : '\x1b[0m'}ab\x1b[K\x1b[0m\r\n\x1b[4${i % 8}m  \x1b[0m\x1b[4${(i + 1) % 8}m\x1b[K\r\n`)],
  ['more lines than the scrollback keeps',
    25, 6, 50, lines(300, (i) => `\x1b[3${i % 8}mline ${i}\x1b[0m ${i % 7 === 0 ? 'x'.repeat(40) : ''}\r\n`)],
  ['alternate screen over a normal screen with scrollback',
    30, 8, 100, [lines(40, (i) => `normal ${i} \x1b[32mgreen\x1b[0m\r\n`), '\x1b[?1049h\x1b[H\x1b[44m\x1b[2J',
      '\x1b[3;4H\x1b[1;33mmenu\x1b[0m\x1b[6;1H\x1b[7m selected \x1b[0m\x1b[8;20H漢字\x1b[5;6H']],
  ['every mode a program sets, and a pen left coloured',
    30, 6, 100, 'text\x1b[?1h\x1b[?66h\x1b[?2004h\x1b[4h\x1b[?45h\x1b[?1004h\x1b[?7l\x1b[?1002h\x1b[38;5;200;1;3m'],
  ['origin mode and any-motion mouse', 30, 6, 100, 'a\r\nb\x1b[?6h\x1b[?1003h\x1b[?9h'],
  ['a pen reset after colours, cursor moved back up into the scrollback region',
    20, 4, 100, lines(10, (i) => `\x1b[4${i % 8}m${i}\x1b[0m\r\n`) + '\x1b[2A\x1b[5Cq\x1b[31m\x1b[0m'],
  ['a full scrollback of coloured, wrapped and wide output, its first line cut off mid-wrap',
    97, 30, 2000, lines(3000, (i) => `\x1b[38;5;${i % 256}m${i}\x1b[0m ${'word '.repeat(i % 31)}${i % 11 === 0 ? '漢字😀' : ''}` +
      `${i % 13 === 0 ? '\x1b[48;2;10;20;30m    \x1b[49m' : ''}\r\n`)],
];

test('a terminal written out and replayed comes back as the serialize add-on would bring it back', async () => {
  for (const [name, cols, rows, scrollback, data] of FIXTURES) {
    const source = await terminal(cols, rows, scrollback, data);
    const addon = new SerializeAddon();
    source.loadAddon(addon);
    const theirs = await terminal(cols, rows, scrollback, addon.serialize());
    const ours = await terminal(cols, rows, scrollback, terminalText(source));
    assert.deepEqual(state(ours), state(theirs), name);
    // And further output lands in the same place and colours.
    const more = '\x1b[0mtail' + 'x'.repeat(cols) + '\x1b[1mbold\r\n\x1b[?1049l after';
    ours.write(more);
    theirs.write(more);
    await parsed(ours);
    await parsed(theirs);
    assert.deepEqual(state(ours), state(theirs), name + ', written on');
    for (const t of [source, theirs, ours]) t.dispose();
  }
});

test('a row scrolled in under a row that ends in a colour comes back in its own colours', async () => {
  // The line a scroll brings in takes the colour in use at the foot of the screen (the
  // add-on leaves the plain row's blanks red here, so this compares with the terminal itself).
  const source = await terminal(12, 4, 100, 'r0\r\nr1\r\nr2\r\nr3\x1b[41m\x1b[K\x1b[0m\r\nab\r\nend');
  for (const recent of [Infinity, 1]) {
    const ours = await terminal(12, 4, 100, terminalText(source, recent));
    const got = state(ours).buffers.normal.lines, want = state(source).buffers.normal.lines;
    assert.deepEqual(got, want.slice(want.length - got.length), `${recent} recent lines`);
    ours.dispose();
  }
  source.dispose();
});

test('a terminal written out with only its recent lines comes back with its screen and those lines', async () => {
  for (const [name, cols, rows, scrollback, data] of FIXTURES) {
    const source = await terminal(cols, rows, scrollback, data);
    // What the whole text brings back, cut to the screen and the recent lines.
    const whole = await terminal(cols, rows, scrollback, terminalText(source));
    const want = state(whole);
    whole.dispose();
    for (const recent of [0, 3, 40]) {
      const ours = await terminal(cols, rows, recent, terminalText(source, recent));
      const got = state(ours);
      const normal = want.buffers.normal;
      const kept = Math.min(normal.length, rows + recent);
      const lines = normal.lines.slice(normal.length - kept);
      // The first line kept may have begun above the cut: it starts a line of its own now.
      const first = (l) => l.map((x, i) => (i === 0 ? { ...x, wrapped: false } : x));
      assert.deepEqual(
        { ...got, buffers: { ...got.buffers, normal: { ...got.buffers.normal, lines: first(got.buffers.normal.lines) } } },
        { ...want, buffers: { ...want.buffers, normal: {
          length: kept, baseY: kept - Math.min(kept, rows), cursor: normal.cursor, lines: first(lines) } } },
        `${name}, ${recent} recent lines`);
      ours.dispose();
    }
    source.dispose();
  }
});
