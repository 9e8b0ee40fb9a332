// Session rows as both pages draw them: building, ordering, grouping,
// filtering, and the small remembered folding state of grouped lists.

export const STATUS_WORDS = {
  starting: 'starting', idle: 'ready', working: 'working', needs: 'needs you',
  done: 'done', failed: 'failed', exited: 'ended', suspended: 'not running',
};
export const statusWord = (s) => STATUS_WORDS[s] || String(s ?? '');

// fns: { name(rec), place(cwd) -> {ws, folder}, ctx(rec), bg(rec), browser(rec) }
export function sessionRows(records, fns) {
  return records.map((r) => {
    const place = fns.place(r.cwd || '');
    const row = {
      id: r.id,
      name: fns.name(r),
      status: r.status,
      unread: r.unread || 0,
      msg: r.status === 'needs' && r.ask ? r.ask : r.lastMsg || '',
      ws: place.ws,
      folder: place.folder,
      running: !!r.running,
      pinned: !!r.pinned,
      at: r.lastEvent || 0,
      mode: r.permMode || '',
      ask: r.ask || '',
      ctx: fns.ctx ? fns.ctx(r) ?? null : null,
    };
    const bg = fns.bg ? fns.bg(r) : null;
    if (bg) row.bg = bg;
    const br = fns.browser ? fns.browser(r) : null;
    if (br) row.browser = br;
    return row;
  });
}

export function earlierRows(past, shown, place) {
  const ids = new Set(shown.map((r) => r.id));
  return past
    .filter((p) => !ids.has(p.id))
    .sort((a, b) => (b.modified_ms || 0) - (a.modified_ms || 0))
    .slice(0, 300)
    .map((p) => {
      const pl = place(p.cwd || '');
      return {
        id: p.id, name: p.title || p.first_prompt || 'Session', status: 'suspended', unread: 0,
        msg: '', ws: pl.ws, folder: pl.folder, running: false, pinned: false,
        at: p.modified_ms || 0, mode: '', ask: '', ctx: null, earlier: true,
      };
    });
}

export function rowOrder(a, b) {
  if (!!a.pinned !== !!b.pinned) return a.pinned ? -1 : 1;
  return (b.at || 0) - (a.at || 0);
}

const LIVE = [
  ['needs', 'Needs you', (r) => r.status === 'needs'],
  ['failed', 'Failed', (r) => r.status === 'failed'],
  ['working', 'Working', (r) => r.status === 'working' || r.status === 'starting'],
  ['done', 'Done', (r) => r.status === 'done'],
  ['idle', 'Ready', (r) => r.status === 'idle'],
];
export function liveGroups(rows) {
  const live = rows.filter((r) => r.running && r.status !== 'exited' && r.status !== 'suspended');
  const out = [];
  for (const [key, label, test] of LIVE) {
    const g = live.filter(test).sort(rowOrder);
    if (g.length) out.push({ key, label, rows: g });
  }
  return out;
}

export function workspaceGroups(rows, earlier) {
  const map = new Map();
  const group = (ws) => {
    if (!map.has(ws)) map.set(ws, { ws, rows: [], earlier: [] });
    return map.get(ws);
  };
  for (const r of rows) group(r.ws).rows.push(r);
  const shown = new Set(rows.map((r) => r.id));
  for (const e of earlier) if (!shown.has(e.id)) group(e.ws).earlier.push(e);
  const rank = (r) => (r.status === 'needs' ? 0 : r.running ? 1 : 2);
  const groups = [...map.values()];
  for (const g of groups) {
    g.rows.sort((a, b) => rank(a) - rank(b) || rowOrder(a, b));
    g.earlier.sort((a, b) => (b.at || 0) - (a.at || 0));
  }
  groups.sort((a, b) => {
    const ha = a.rows.length > 0, hb = b.rows.length > 0;
    if (ha !== hb) return ha ? -1 : 1;
    return a.ws < b.ws ? -1 : a.ws > b.ws ? 1 : 0;
  });
  return groups;
}

export function filterRows(rows, text) {
  const words = String(text ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return rows;
  return rows.filter((r) => {
    const hay = [r.name, r.ws, r.folder].map((x) => String(x ?? '').toLowerCase()).join(' ');
    return words.every((w) => hay.includes(w));
  });
}

export const needsCount = (rows) => rows.filter((r) => r.status === 'needs').length;

export function ageText(at, now) {
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 45) return 'now';
  if (s < 3600) return Math.max(1, Math.round(s / 60)) + ' min';
  if (s < 86400) return Math.round(s / 3600) + ' h';
  return Math.round(s / 86400) + ' d';
}

// Remembers which named groups differ from the default folding.
export class FoldStore {
  constructor(key, byDefault = 'open', store = globalThis.localStorage) {
    this.key = key;
    this.byDefault = byDefault;
    this.store = store || null;
    this.odd = new Set();
    try {
      const raw = this.store ? JSON.parse(this.store.getItem(key)) : null;
      if (Array.isArray(raw) && raw.every((x) => typeof x === 'string')) this.odd = new Set(raw);
    } catch { /* a broken stored value counts as empty */ }
  }
  folded(name) {
    return this.odd.has(name) ? this.byDefault === 'open' : this.byDefault === 'folded';
  }
  toggle(name) { this.set([name], !this.folded(name)); }
  set(names, folded) {
    for (const n of names) {
      const differs = folded !== (this.byDefault === 'folded');
      this.odd.delete(n);
      if (differs) this.odd.add(n);
    }
    const list = [...this.odd].slice(-400);
    this.odd = new Set(list);
    try { this.store && this.store.setItem(this.key, JSON.stringify(list)); } catch { /* memory only */ }
  }
  allFolded(names) { return names.length > 0 && names.every((n) => this.folded(n)); }
}

export const PHONE_FONTS = [[11, 'Small'], [13, 'Medium'], [15, 'Large'], [17, 'Larger']];
export function readPhonePrefs(v) {
  const o = v && typeof v === 'object' ? v : {};
  return {
    theme: o.theme === 'dark' || o.theme === 'light' ? o.theme : 'system',
    font: PHONE_FONTS.some(([n]) => n === o.font) ? o.font : 13,
  };
}
