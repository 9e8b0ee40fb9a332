// What a terminal holds, read through its public interface (and the pen it writes in), for
// tests that compare two terminals.

const FLAG_NAMES = ['isInverse', 'isBold', 'isUnderline', 'isOverline', 'isBlink', 'isInvisible',
  'isItalic', 'isDim', 'isStrikethrough'];

const attrs = (c) => [c.getFgColorMode(), c.getFgColor(), c.getBgColorMode(), c.getBgColor(),
  ...FLAG_NAMES.map((f) => !!c[f]())];

// Everything a person or a program can tell of a terminal: every cell of both
// buffers with its colours and flags, wrapping, the cursor, the buffer shown,
// the modes, and the style further output is written in.
export function state(term) {
  const buffers = {};
  for (const name of ['normal', 'alternate']) {
    const b = term.buffer[name];
    const cell = b.getNullCell();
    const lines = [];
    for (let y = 0; y < b.length; y++) {
      const line = b.getLine(y);
      const cells = [];
      for (let x = 0; x < line.length; x++) {
        line.getCell(x, cell);
        cells.push([cell.getChars(), cell.getWidth(), ...attrs(cell)].join('|'));
      }
      lines.push({ wrapped: line.isWrapped, cells });
    }
    buffers[name] = { length: b.length, baseY: b.baseY, cursor: [b.cursorX, b.cursorY], lines };
  }
  return {
    active: term.buffer.active.type, buffers, modes: { ...term.modes },
    pen: attrs(term._core._inputHandler._curAttrData),
  };
}

export const parsed = (term) => new Promise((res) => term.write('', res));
