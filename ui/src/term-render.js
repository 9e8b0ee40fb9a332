// While a console floods, its screen is drawn half at a time. Laying out
// and painting a whole screen of rows holds the page's thread in one piece
// (some 20 ms for a large window where the page is drawn without a graphics
// card), and a key, a click or an answer that comes meanwhile waits behind
// all of it; a screen that scrolls by that fast has nothing to read, so each
// half is drawn every other time, the half not drawn asked for at once and
// drawn first the next time. A screen drawn while the console does not flood
// is drawn whole, and so is every range of half the rows or fewer (rounded
// up: the larger half of an odd screen is drawn whole, not halved again).
export function halvedFloodRender(term, flooding) {
  const rs = term && term._core && term._core._renderService;
  if (!rs || typeof rs._renderRows !== 'function' || typeof rs.refreshRows !== 'function') return;
  const draw = rs._renderRows.bind(rs);
  let bottomFirst = false;
  rs._renderRows = (start, end) => {
    if (!flooding() || term.modes.synchronizedOutputMode || end - start + 1 <= Math.ceil(term.rows / 2)) {
      draw(start, end);
      return;
    }
    const mid = start + ((end - start + 1) >> 1);
    const top = [start, mid - 1], bottom = [mid, end];
    const [now, next] = bottomFirst ? [bottom, top] : [top, bottom];
    bottomFirst = !bottomFirst;
    draw(now[0], now[1]);
    rs.refreshRows(next[0], next[1]);
  };
}
