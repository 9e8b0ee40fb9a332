// The terminal widget and its add-ons: the bulk of the page's script,
// loaded apart from the page so its first paint does not wait for it.
import { Terminal as Plain } from '@xterm/xterm';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { reusingLines } from './term-inner.js';

export const Terminal = reusingLines(Plain);
export { FitAddon } from '@xterm/addon-fit';
export { SearchAddon } from '@xterm/addon-search';
export { WebLinksAddon } from '@xterm/addon-web-links';
export { halvedFloodRender, quietSelectionRedraw, measuringSpans, innerProblems } from './term-inner.js';

// Cell widths of current Unicode (emoji and other wide characters take two
// cells, as the C library, xterm and Claude Code count them): a terminal
// that counted one would put everything after an emoji a cell off what the
// program drew, and break the borders of its tables.
export function currentWidths(term) {
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
}
