// The phone's More pages as plain data: reminder buckets and hints, usage
// bars, activity leads, roadmap lines, docs lists and search sections.
import { filterWords, fileMatches } from './docs-model.js';
import { filterRows } from './lists-model.js';
import { findDate, dateWords, buckets, counts, plural } from './model.js';

// ---- reminders: the main page's rules, applied to the list a phone is sent ----

// The line under the add box while typing: the date the computer will read
// from the text, so the person sees it before sending.
export function remindHint(text, now) {
  const t = String(text || '').trim();
  if (!t) return { kind: 'empty', text: 'A date in it (Friday 10:00, 17 Nov) becomes its time.' };
  const d = findDate(t, now);
  if (!d) return { kind: 'none', text: 'No date found: it goes under No date.' };
  return { kind: 'date', text: dateWords(d.at, d.timed, now) };
}

// The list's buckets, each with its full count and at most 30 (Done) or 200 shown.
export function reminderGroups(list, now) {
  return buckets(Array.isArray(list) ? list : [], now).map((b) => ({
    key: b.key, name: b.name, count: b.items.length, items: b.items.slice(0, b.key === 'done' ? 30 : 200),
  }));
}

export const dueLabel = (r, now) => (r.due === null || r.due === undefined ? '' : dateWords(r.due, r.timed, now));

// The More index's second line for Reminders; null: nothing read yet.
export function remindersLine(list, now) {
  if (!Array.isArray(list)) return 'Things to remember, with or without a date';
  const c = counts(list, now);
  if (!c.open) return 'Nothing open';
  return c.open + ' open' + (c.overdue ? ', ' + c.overdue + ' overdue' : '') + (c.today ? ', ' + c.today + ' today' : '');
}

export function remindersSub(list, now) {
  if (!Array.isArray(list)) return 'Kept on the computer';
  const c = counts(list, now);
  return (c.open ? c.open + ' open' : 'Nothing open') + ' · kept on the computer';
}

export function usageBars(days) {
  const list = days || [];
  const top = Math.max(0.01, ...list.map((d) => Number(d.cost) || 0));
  let hi = -1, hiCost = -1;
  list.forEach((d, i) => { if ((Number(d.cost) || 0) > hiCost) { hiCost = Number(d.cost) || 0; hi = i; } });
  return list.map((d, i) => ({
    day: d.day, cost: Number(d.cost) || 0, pct: Math.max(2, ((Number(d.cost) || 0) / top) * 100), top: i === hi,
  }));
}

export function usageSessionName(s, rows, base) {
  const row = rows.find((r) => r.id === s.session);
  let name = row ? row.name : base(s.cwd);
  if (s.agents) name += ' · ' + s.agents + ' ' + (s.agents === 1 ? 'agent' : 'agents');
  return name;
}

export function activityLead(kind) {
  const k = String(kind || '');
  if (k === 'phone') return 'phone';
  if (k === 'needs' || k.endsWith('error') || k === 'job-attention') return 'needs';
  if (k === 'done' || k === 'job-ok') return 'done';
  if (k === 'start' || k === 'git') return 'working';
  return 'idle';
}

export function roadmapLine(c) {
  let s = Math.round(Number(c.pct_done) || 0) + '% done · ' + plural(c.tasks || 0, 'task', 'tasks');
  if (c.blocked) s += ' · ' + c.blocked + ' blocked';
  if (c.updated) s += ' · updated ' + c.updated;
  return s;
}
export const meterPct = (p) => Math.min(100, Math.max(0, Number(p) || 0));

// One docs root as the list shows it. wholeShown: its full list was asked for.
export function docsRoot(root, search, wholeShown) {
  const words = filterWords(search);
  const files = (root.files || []).filter((f) => fileMatches(f.path, words));
  if (!files.length) return null;
  const all = words.length > 0 || wholeShown || files.length <= 12;
  return { root: root.root, name: root.name, count: files.length, cut: !!root.truncated, files: all ? files : files.slice(0, 12), showAll: all ? '' : 'Show all ' + files.length };
}

export function docsEmpty(roots, search) {
  if (search.trim()) return "No file's name matches.";
  if ((roots || []).length) return 'No Markdown file in these folders.';
  return 'No session is open on the computer, so there is no repository to list.';
}

export const docHref = (root, path) => '#/more/doc/' + encodeURIComponent(root) + '/' + path.split('/').map(encodeURIComponent).join('/');

export function searchSessions(rows, earlier, query) {
  return filterRows([...rows, ...earlier], query).slice(0, 8);
}

export function searchDocNames(roots, query) {
  const words = filterWords(query);
  const out = [];
  for (const r of roots || []) for (const f of r.files || []) {
    if (fileMatches(f.path, words)) out.push({ root: r.root, name: r.name, path: f.path });
    if (out.length >= 6) return out;
  }
  return out;
}

// A picture cache that forgets everything once it holds more than 40 entries.
export class PictureCache {
  constructor() { this.map = new Map(); }
  get(k) { return this.map.get(k); }
  set(k, v) { if (this.map.size >= 40 && !this.map.has(k)) this.map.clear(); this.map.set(k, v); }
  drop(k) { this.map.delete(k); }
}
