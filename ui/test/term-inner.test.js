import { test } from 'node:test';
import assert from 'node:assert/strict';
import xterm from '@xterm/xterm';
import { innerProblems, currentAttributes } from '../src/term-inner.js';

const { Terminal } = xterm;

// The widget's private parts the page reaches into, against the real widget as installed: an
// upgrade that moves or reshapes any of them fails here. (The renderer's parts need a terminal
// drawn in a page: the window's own test checks them in its consoles.)
test('the terminal widget has every private part the page reaches into, in the shape it expects', async () => {
  const term = new Terminal({ cols: 30, rows: 5, scrollback: 100, allowProposedApi: true });
  await new Promise((res) => term.write('\x1b[1;31mred\r\n漢字 🙂', res));
  assert.deepEqual(innerProblems(term), []);
  assert.ok(currentAttributes(term).isBold(), 'the attributes the program set last');
  term.dispose();
  // What the check says of a terminal whose parts are gone.
  assert.ok(innerProblems({}).length >= 5);
  assert.ok(innerProblems({ _core: {}, element: {} }).some((p) => p.includes('_renderRows')));
});

test('no other page module reaches into the widget\'s private parts', async () => {
  const { readdirSync, readFileSync } = await import('node:fs');
  const dir = new URL('../src/', import.meta.url);
  const reaching = readdirSync(dir).filter((f) => f.endsWith('.js') && f !== 'term-inner.js' &&
    /\._core\b|_renderService|_inputHandler|_curAttrData|xterm-char-measure-element/.test(readFileSync(new URL(f, dir), 'utf8')));
  assert.deepEqual(reaching, []);
});
