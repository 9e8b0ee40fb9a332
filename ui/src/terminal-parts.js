// The terminal widget and its add-ons: the bulk of the page's script,
// loaded apart from the page so its first paint does not wait for it.
import { Terminal as Plain } from '@xterm/xterm';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { reusingLines } from './term-lines.js';

export const Terminal = reusingLines(Plain);
export { FitAddon } from '@xterm/addon-fit';
export { SearchAddon } from '@xterm/addon-search';
export { WebLinksAddon } from '@xterm/addon-web-links';
export { halvedFloodRender } from './term-render.js';

// Cell widths of current Unicode (emoji and other wide characters take two
// cells, as the C library, xterm and Claude Code count them): a terminal
// that counted one would put everything after an emoji a cell off what the
// program drew, and break the borders of its tables.
export function currentWidths(term) {
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
}

// The terminal asks for its selection to be drawn again whenever it
// scrolls, and drawing a selection redraws every row at once, past the
// terminal's own frame pacing and its synchronized-output mode. With no
// selection before or after, there is nothing to draw: a console that
// scrolls thousands of lines a second would otherwise paint its whole
// screen twice a frame. Opened terminals only; a terminal whose inner
// parts are not as expected is left as it is.
export function quietSelectionRedraw(term) {
  const rs = term && term._core && term._core._renderService;
  if (!rs || typeof rs.handleSelectionChanged !== 'function') return;
  const draw = rs.handleSelectionChanged.bind(rs);
  let had = true;
  rs.handleSelectionChanged = (start, end, columnSelectMode) => {
    const has = !!(start && end);
    if (!has && !had) return;
    had = has;
    draw(start, end, columnSelectMode);
  };
}
