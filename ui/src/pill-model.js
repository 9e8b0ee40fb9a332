// Where the selection pill stands over a console: just above the selection,
// or just under it when the selection starts on the top line, and always
// inside the console's area.

// sel: { start: {x, y}, end: {x, y} } in buffer cells; viewportY: the
// buffer line at the top of the view; grid: { cols, rows }; area and pill:
// { width, height } in pixels. Answers { left, top } inside the area.
export function pillPlace(sel, viewportY, grid, area, pill) {
  const cellW = area.width / grid.cols, cellH = area.height / grid.rows;
  const top0 = sel.start.y - viewportY;
  const bottom0 = sel.end.y - viewportY;
  const left = Math.min(Math.max(6, sel.start.x * cellW), area.width - pill.width - 6);
  let top = top0 * cellH - pill.height - 6;
  if (top < 0) top = Math.min((bottom0 + 1) * cellH + 6, area.height - pill.height - 6);
  return { left, top };
}
