// What the side panel's session lists show and in which order: the Active
// inbox, All Sessions by workspace and folder, and the earlier sessions.
import { displayName, lastComponent, statusWord, NO_HOOKS_TEXT } from './sessions.js';

const norm = (p) => String(p ?? '').replace(/\\/g, '/').replace(/\/+$/, '');

// The longest workspace that is the folder or holds it; else the folder.
export function workspaceOf(folder, roots) {
  const f = norm(folder);
  let best = null;
  for (const r of roots) {
    const w = norm(r);
    if ((f === w || f.startsWith(w + '/')) && (!best || w.length > norm(best).length)) best = r;
  }
  return best === null ? folder : best;
}

export function pathUnder(folder, ws) {
  const f = norm(folder), w = norm(ws);
  return f === w ? '' : f.startsWith(w + '/') ? f.slice(w.length + 1) : f;
}

export function bucketOf(folder, ws) {
  const first = pathUnder(folder, ws).split('/')[0];
  return first === '.claude' ? '' : first;
}

export function relTime(at, now) {
  const s = Math.floor((now - at) / 1000);
  if (s < 60) return 'now';
  if (s < 3600) return Math.floor(s / 60) + 'm';
  if (s < 86400) return Math.floor(s / 3600) + 'h';
  return Math.floor(s / 86400) + 'd';
}

// Merges the person's names and the closed-here marks into the past list.
export function mergeEarlier(past, { names = {}, closed = {}, jobIds = new Set() } = {}) {
  return past
    .filter((p) => !jobIds.has(p.id))
    .map((p) => {
      const e = { ...p };
      const n = names[p.id];
      if (typeof n === 'string' && n.trim()) e.title = n;
      const mark = closed[p.id];
      e.closed_here = mark !== undefined && mark >= (p.modified_ms || 0) - 5000;
      return e;
    });
}

export const recentlyActive = (e, now) => !e.closed_here && now - (e.modified_ms || 0) < 300000;

export function activeShown(records, unreadOnly) {
  return records.filter((r) => (unreadOnly
    ? r.status === 'needs' || r.unread > 0
    : r.running || r.pinned || r.unread > 0 || ['needs', 'failed', 'done', 'working', 'starting'].includes(r.status)));
}

export function activeOrder(records) {
  const score = (r) => (r.status === 'needs' ? 4 : 0) + (r.pinned ? 2 : 0) + (r.unread > 0 ? 1 : 0);
  return [...records].sort((a, b) => score(b) - score(a) || (b.lastEvent || 0) - (a.lastEvent || 0));
}

// The place text of a row: path under the workspace without a trailing
// worktree folder, and the worktree's name beside it.
export function placeText(rec, roots, activePanel) {
  const ws = workspaceOf(rec.cwd, roots);
  let p = pathUnder(rec.cwd, ws).replace(/(^|\/)\.claude\/worktrees\/[^/]+$/, '');
  if (activePanel) p = lastComponent(ws) + (p ? '/' + p : '');
  if (rec.worktree) p = (p ? p + ' · ' : '') + 'worktree ' + rec.worktree;
  return p;
}

export function warningText(rec) {
  if (rec.runaway) return 'runaway? ' + rec.runaway;
  if (rec.collide) return 'same file as ' + rec.collide;
  return '';
}

export function tryText(rec) {
  return rec.group ? 'try ' + (rec.tryNo ?? '?') + ' of ' + (rec.tries ?? '?') : '';
}

// The line under a session's name.
export function rowSubLine(rec, { roots, activePanel = false, things = '', noHooks = false }) {
  const parts = [];
  let lead = '';
  if (things && rec.status !== 'working' && rec.status !== 'starting') lead = things.replace(' still running', ' running') + ' · ';
  const place = placeText(rec, roots, activePanel);
  if (noHooks) return lead + [NO_HOOKS_TEXT, tryText(rec), place].filter(Boolean).join(' · ');
  if (rec.status === 'needs' && rec.ask) {
    parts.push(warningText(rec), rec.ask, tryText(rec), place);
  } else {
    parts.push(warningText(rec), rec.external ? 'terminal' : '', statusWord(rec.status), tryText(rec), place,
      rec.status === 'needs' ? rec.ask || rec.lastMsg : rec.lastMsg);
  }
  return lead + parts.filter(Boolean).join(' · ');
}

// All Sessions: groups by workspace, buckets by first subfolder.
export function allSessionsModel(records, earlier, roots, filter, now) {
  const f = String(filter ?? '').toLowerCase();
  const groups = new Map();
  const group = (ws) => {
    if (!groups.has(ws)) groups.set(ws, { ws, needs: 0, unread: 0, latest: 0, buckets: new Map() });
    return groups.get(ws);
  };
  const bucket = (g, name) => {
    if (!g.buckets.has(name)) g.buckets.set(name, { name, live: [], earlier: [], latest: 0 });
    return g.buckets.get(name);
  };
  for (const r of roots) group(r);
  const liveIds = new Set(records.map((r) => r.id));
  for (const r of records) {
    if (f && ![displayName(r), r.cwd, r.lastMsg].some((x) => String(x ?? '').toLowerCase().includes(f))) continue;
    const ws = workspaceOf(r.cwd, roots);
    const g = group(ws);
    const b = bucket(g, bucketOf(r.cwd, ws));
    b.live.push(r);
    if (r.status === 'needs') g.needs++;
    g.unread += r.unread || 0;
    g.latest = Math.max(g.latest, r.lastEvent || 0);
    b.latest = Math.max(b.latest, r.lastEvent || 0);
  }
  for (const e of earlier) {
    if (liveIds.has(e.id)) continue;
    const ws = workspaceOf(e.cwd, roots);
    if (!groups.has(ws)) continue;
    if (f && ![e.title, e.first_prompt, e.cwd].some((x) => String(x ?? '').toLowerCase().includes(f))) continue;
    const g = groups.get(ws);
    const b = bucket(g, bucketOf(e.cwd, ws));
    b.earlier.push(e);
    g.latest = Math.max(g.latest, e.modified_ms || 0);
    b.latest = Math.max(b.latest, e.modified_ms || 0);
  }
  let list = [...groups.values()];
  if (f) list = list.filter((g) => g.buckets.size > 0);
  list.sort((a, b) => ((b.needs > 0) - (a.needs > 0)) || b.latest - a.latest);
  return list.map((g) => {
    const buckets = [...g.buckets.values()].sort((a, b) => (a.name === '' ? -1 : b.name === '' ? 1 : b.latest - a.latest));
    for (const b of buckets) {
      b.live = activeOrder(b.live);
      b.earlier.sort((x, y) => (y.modified_ms || 0) - (x.modified_ms || 0));
    }
    return { ws: g.ws, needs: g.needs, unread: g.unread, latest: g.latest, buckets, now };
  });
}

// The History dialog: the earlier sessions the filter finds, newest first,
// by workspace in the order of each one's newest.
export function historyGroups(earlier, filter, roots) {
  const f = String(filter ?? '').trim().toLowerCase();
  const list = earlier
    .filter((e) => !f || [e.title, e.first_prompt, e.cwd].some((x) => String(x ?? '').toLowerCase().includes(f)))
    .sort((a, b) => (b.modified_ms || 0) - (a.modified_ms || 0));
  const groups = new Map();
  for (const e of list) {
    const ws = workspaceOf(e.cwd, roots);
    if (!groups.has(ws)) groups.set(ws, []);
    groups.get(ws).push(e);
  }
  return [...groups].map(([ws, items]) => ({ ws, items }));
}

export function activeBadge(records) {
  const needs = records.filter((r) => r.status === 'needs').length;
  if (needs) return { text: String(needs), kind: 'needs' };
  const unread = records.reduce((n, r) => n + (r.unread || 0), 0);
  if (unread) return { text: String(unread), kind: 'unread' };
  return { text: '', kind: 'info' };
}

// The workspaces to seed from earlier sessions and project folders.
export function seedWorkspaces(folders) {
  const uniq = [];
  for (const f of folders) if (f && !uniq.some((u) => norm(u) === norm(f))) uniq.push(f);
  const inside = (a, b) => norm(a) !== norm(b) && norm(a).startsWith(norm(b) + '/');
  return uniq.filter((f) => !uniq.some((o) => inside(f, o))).sort();
}

// The name map keeps the 500 most recently written entries.
export function writeName(names, ids, name) {
  const out = { ...names };
  const n = String(name ?? '').trim();
  for (const id of ids.filter(Boolean)) {
    delete out[id];
    if (n) out[id] = n;
  }
  const keys = Object.keys(out);
  for (const k of keys.slice(0, Math.max(0, keys.length - 500))) delete out[k];
  return out;
}
