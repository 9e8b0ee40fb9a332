import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import { colorReplies, answerColorQueries, rgbOf } from '../src/term-colors.js';

const { Terminal } = xterm;
const THEME = { foreground: '#c0c0c0', background: '#1e1e2e', cursor: '#fff', red: 'rgba(200, 10, 20, 0.5)' };

test('a colour query is answered with the theme\'s colours as xterm writes them', () => {
  const cases = [
    [11, '?', '\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\'],
    [10, '?', '\x1b]10;rgb:c0c0/c0c0/c0c0\x1b\\'],
    // Further slots ask for the next special colours.
    [10, '?;?', '\x1b]10;rgb:c0c0/c0c0/c0c0\x1b\\\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\'],
    [12, '?', '\x1b]12;rgb:ffff/ffff/ffff\x1b\\'],
    // Numbered colours: the theme's, the widget's default where the theme has none, the cube, the greys.
    [4, '1;?;2;?', '\x1b]4;1;rgb:c8c8/0a0a/1414\x1b\\\x1b]4;2;rgb:4e4e/9a9a/0606\x1b\\'],
    [4, '196;?;244;?', '\x1b]4;196;rgb:ffff/0000/0000\x1b\\\x1b]4;244;rgb:8080/8080/8080\x1b\\'],
    // Setting a colour or asking past the palette answers nothing.
    [4, '1;rgb:ff/00/00;300;?', ''],
    [11, 'rgb:00/00/00', ''],
  ];
  for (const [ident, data, want] of cases) assert.equal(colorReplies(ident, data, THEME), want, `${ident};${data}`);
  assert.deepEqual(rgbOf('#abc'), [0xaa, 0xbb, 0xcc]);
  assert.equal(rgbOf('transparent'), null);
});

test('a terminal not in the page answers the queries a program sends it, in order', async () => {
  const term = new Terminal({ cols: 40, rows: 5, allowProposedApi: true });
  const sent = [];
  term.onData((d) => sent.push(d));
  answerColorQueries(term, () => THEME);
  await new Promise((res) => term.write('\x1b]11;?\x07before\x1b]10;?\x1b\\\x1b]4;0;?\x07', res));
  assert.deepEqual(sent, ['\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\', '\x1b]10;rgb:c0c0/c0c0/c0c0\x1b\\', '\x1b]4;0;rgb:2e2e/3434/3636\x1b\\']);
  term.dispose();
});
