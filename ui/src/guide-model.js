// The feature guide's filling-in and search, and choosing what's new to
// show after an update. Pure: the shortcuts and the rail come as functions.
import { GUIDE, GUIDE_AREAS, WHATS_NEW } from './guide-data.js';
import { trashName, fileManagerName } from './model.js';

export { GUIDE, GUIDE_AREAS, WHATS_NEW };

const htmlSafe = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// keys (actionId) → the current shortcut or ''; place (panel) → 1-based place in the rail or 0.
export function fillGuide(text, { keys, place }) {
  let s = String(text)
    .replace(/\{keys:([\w-]+)\}/g, (_, id) => keys(id) || '(no shortcut set)')
    .replace(/\{alt:([\w-]+)\}/g, (_, p) => { const n = place(p); return n ? 'Alt+' + n : 'Alt+?'; })
    .replace(/\{trash\}/g, trashName())
    .replace(/\{files\}/g, fileManagerName());
  s = htmlSafe(s);
  return s.replace(/\{clipboard\}/g, 'Ctrl+C copies when text is selected (otherwise it interrupts Claude); Ctrl+V pastes.');
}

// What the guide shows: {groups: [{area, entries}]} without a filter,
// {hits: [entry]} with one, or {none: sentence}. Texts are filled in (HTML-safe).
export function guideView(filter, fill) {
  const f = (e) => ({ area: fill(e.area), name: fill(e.name), what: fill(e.what), how: fill(e.how) });
  const words = String(filter || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) {
    return { groups: GUIDE_AREAS.map((a) => ({ area: fill(a), entries: GUIDE.filter((e) => e.area === a).map(f) })) };
  }
  const scored = [];
  GUIDE.forEach((raw, i) => {
    const e = f(raw);
    const low = { name: e.name.toLowerCase(), what: e.what.toLowerCase(), how: e.how.toLowerCase(), area: e.area.toLowerCase() };
    let sum = 0;
    for (const w of words) {
      const ww = htmlSafe(w);
      if (low.name.includes(ww)) sum += 4;
      else if (low.what.includes(ww)) sum += 2;
      else if (low.how.includes(ww) || low.area.includes(ww)) sum += 1;
      else return;
    }
    scored.push({ e, sum, i });
  });
  if (!scored.length) return { none: `Nothing in the guide matches "${String(filter).trim()}". Try one word, like revert, shelve or budget.` };
  scored.sort((a, b) => b.sum - a.sum || a.i - b.i);
  return { hits: scored.map((x) => x.e) };
}

// ---- what's new ------------------------------------------------------------------------

export const validVersion = (v) => typeof v === 'string' && /^\d+(\.\d+)*$/.test(v);

export function compareVersions(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d) return d < 0 ? -1 : 1;
  }
  return 0;
}

// The entries to show after an update: newest first, at most three.
export function chooseWhatsNew(list, seen, running) {
  if (!validVersion(running)) return [];
  const upTo = list.filter((v) => validVersion(v.version) && compareVersions(v.version, running) <= 0);
  const picked = validVersion(seen)
    ? upTo.filter((v) => compareVersions(v.version, seen) > 0)
    : upTo.filter((v) => compareVersions(v.version, running) === 0);
  return picked.sort((a, b) => compareVersions(b.version, a.version)).slice(0, 3);
}

// The action's choice: the running version's entry, else the newest.
export function thisVersionNotes(list, running) {
  const own = list.find((v) => validVersion(running) && validVersion(v.version) && compareVersions(v.version, running) === 0);
  if (own) return [own];
  return list.length ? [[...list].sort((a, b) => compareVersions(b.version, a.version))[0]] : [];
}

export const whatsNewTitle = (entries) => (entries.length === 1 ? `What's new in Brambletide ${entries[0].version}` : "What's new in Brambletide");
