// The rail's panels and the order the person gave them.
export const PANELS = [
  ['active', 'Active'], ['all', 'All Sessions'], ['git', 'Git'], ['roadmaps', 'Roadmaps'],
  ['activity', 'Activity'], ['jobs', 'Jobs'], ['search', 'Search'], ['usage', 'Usage'],
  ['docs', 'Docs'], ['phone', 'Phone'], ['reminders', 'Reminders'],
];
export const USUAL = PANELS.map((p) => p[0]);
export const panelLabel = (id) => (PANELS.find((p) => p[0] === id) || [id, id])[1];

// The stored order's known panels without repeats, then each missing one
// right after its nearest usual predecessor already placed.
export function railOrder(stored) {
  const out = [];
  for (const p of Array.isArray(stored) ? stored : []) if (USUAL.includes(p) && !out.includes(p)) out.push(p);
  USUAL.forEach((p, i) => {
    if (out.includes(p)) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const k = out.indexOf(USUAL[j]);
      if (k >= 0) { at = k + 1; break; }
    }
    out.splice(at, 0, p);
  });
  return out;
}

export const isUsualOrder = (order) => order.length === USUAL.length && order.every((p, i) => p === USUAL[i]);

export const clampWidth = (w) => Math.min(620, Math.max(220, Math.round(w)));

export function railTitle(label, place, away) {
  const alt = place >= 1 && place <= 9 ? ` (Alt+${place})` : '';
  if (away) return `${label} is on screen ${away}${alt}\nClick to go there`;
  return `${label}${alt}\nDrag to move it; right-click for more`;
}
