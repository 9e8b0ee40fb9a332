// The real terminal widget in node, for the tests of the consoles' plumbing: a terminal in
// the shape the kept output takes for a scratch terminal, a wait until what was written to a
// terminal is parsed, and the lines of its buffer.
import xterm from '@xterm/xterm';
import { terminalText, rowsText } from '../src/console-text.js';

const { Terminal } = xterm;

export function terminal(cols, rows, scrollback) {
  const term = new Terminal({ cols, rows, scrollback, allowProposedApi: true });
  return {
    term,
    serialize: (opts) => terminalText(term, Infinity, opts),
    rowsText: (start, end, opts) => rowsText(term, start, end, opts),
    dispose: () => term.dispose(),
  };
}

export const parsed = (term) => new Promise((res) => term.write('', res));

export function lines(term) {
  const b = term.buffer.active, out = [];
  for (let y = 0; y < b.length; y++) out.push(b.getLine(y).translateToString(true));
  return out;
}
