// The history viewer's pure parts: the commit graph's lanes, the file tree,
// ref badges, dates, the log query and the branch list. No DOM.
import { plural, statusWord } from './git-model.js';
import { shownPath } from './model.js';

export const ROW_H = 26;
export const LANE_W = 14;
export const MAX_LANES = 12;
export const PAGE_SIZE = 300;

// The graph rows of the loaded entries (newest first). Each row: the
// commit's lane and colour, its segments {from, to, top, bottom, color}
// (lanes; top and bottom as fractions of the row: 0, 0.5 or 1) and the
// row's width in lanes.
export function commitGraph(entries) {
  return graphBuilder().add(entries).rows;
}

// The same, built page by page: a row depends only on the entries above it,
// so a page of older commits adds its rows and leaves the others as they are.
// `width` is the widest row so far, in lanes.
export function graphBuilder() {
  const lanes = []; // {wait: hash or null, color}
  let colors = 0;
  const freeLane = () => {
    const i = lanes.findIndex((l) => l.wait === null);
    if (i >= 0) return i;
    lanes.push({ wait: null, color: 0 });
    return lanes.length - 1;
  };
  const b = { rows: [], width: 0 };
  b.add = (entries) => {
    for (const e of entries) {
      const before = lanes.length;
      const waiting = lanes.map((l, i) => (l.wait === e.hash ? i : -1)).filter((i) => i >= 0);
      let lane;
      if (waiting.length) lane = waiting[0];
      else { lane = freeLane(); lanes[lane].color = colors++; }
      const color = lanes[lane].color;
      const segs = [];
      for (const i of waiting) {
        segs.push({ from: i, to: lane, top: 0, bottom: 0.5, color: lanes[i].color });
        if (i !== lane) lanes[i].wait = null;
      }
      // Lanes that wait for another commit before this row and still do run straight through.
      const through = lanes.map((l, i) => (i !== lane && l.wait !== null && l.wait !== e.hash ? i : -1)).filter((i) => i >= 0);

      const parents = e.parents || [];
      const first = parents[0];
      if (!first) lanes[lane].wait = null;
      else if (lanes.some((l, i) => i !== lane && l.wait === first)) lanes[lane].wait = null;
      else lanes[lane].wait = first;
      for (const p of parents.slice(1)) {
        if (lanes.some((l) => l.wait === p)) continue;
        const i = freeLane();
        lanes[i].wait = p;
        lanes[i].color = colors++;
      }
      for (const p of parents) {
        const i = lanes.findIndex((l) => l.wait === p);
        if (i < 0) continue;
        segs.push({ from: lane, to: i, top: 0.5, bottom: 1, color: i === lane ? color : lanes[i].color });
      }
      for (const i of through) segs.push({ from: i, to: i, top: 0, bottom: 1, color: lanes[i].color });
      while (lanes.length && lanes[lanes.length - 1].wait === null) lanes.pop();
      const row = { lane, color, segs, width: Math.max(before, lanes.length, lane + 1) };
      b.rows.push(row);
      if (row.width > b.width) b.width = row.width;
    }
    return b;
  };
  return b;
}

export const laneX = (lane) => 8 + LANE_W * lane;
export const lanesWidth = (lanes) => 10 + LANE_W * Math.min(MAX_LANES, Math.max(1, lanes));
export const graphWidth = (rows) => lanesWidth(rows.reduce((m, r) => Math.max(m, r.width), 0));

// The rows of a fixed-height list worth drawing for a scroll position: those
// in view and `spare` more on each side, as [first, end) of `count` rows.
export function rowWindow(scrollTop, height, count, rowH = ROW_H, spare = 20) {
  const first = Math.max(0, Math.min(count, Math.floor(Math.max(0, scrollTop) / rowH) - spare));
  const end = Math.max(first, Math.min(count, Math.ceil((Math.max(0, scrollTop) + Math.max(0, height)) / rowH) + spare));
  return [first, end];
}

// SVG path data of one segment: a line when straight, else a curve whose
// control points lie at half height under its ends.
export function segPath(s, dy = 0) {
  const x1 = laneX(s.from);
  const x2 = laneX(s.to);
  const y1 = dy + ROW_H * s.top;
  const y2 = dy + ROW_H * s.bottom;
  if (x1 === x2) return `M${x1} ${y1}L${x2} ${y2}`;
  const ym = (y1 + y2) / 2;
  return `M${x1} ${y1}C${x1} ${ym} ${x2} ${ym} ${x2} ${y2}`;
}

// The path data of rows [start, end) drawn one under the other, one text per colour (its
// number modulo `colors`), so that a block of rows needs a few paths instead of one per segment.
export function graphPaths(rows, start, end, colors) {
  const out = new Map();
  for (let i = start; i < end; i++) {
    const dy = (i - start) * ROW_H;
    for (const seg of rows[i].segs) {
      const c = seg.color % colors;
      out.set(c, (out.get(c) || '') + segPath(seg, dy));
    }
  }
  return out;
}

// ---- files --------------------------------------------------------------------

// A tree of the changed files: folders sorted by name, files by path; a
// folder with no files and exactly one subfolder is merged with it.
export function fileTree(files) {
  const root = { name: '', count: 0, folders: new Map(), files: [] };
  for (const f of files || []) {
    const parts = String(f.path).split(/[\\/]/);
    let node = root;
    root.count++;
    for (const name of parts.slice(0, -1)) {
      if (!node.folders.has(name)) node.folders.set(name, { name, count: 0, folders: new Map(), files: [] });
      node = node.folders.get(name);
      node.count++;
    }
    node.files.push({ ...f, name: parts[parts.length - 1] });
  }
  const finish = (node, isRoot) => {
    let folders = [...node.folders.values()].map((n) => finish(n, false)).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    let out = { name: node.name, count: node.count, folders, files: [...node.files].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0)) };
    while (!isRoot && !out.files.length && out.folders.length === 1) {
      const only = out.folders[0];
      out = { ...only, name: `${out.name}\\${only.name}` };
    }
    return out;
  };
  return finish(root, true);
}

// Rows to draw: {kind "root" | "folder" | "file", depth, indent, ...}.
export function treeRows(tree) {
  const rows = [{ kind: 'root', depth: 0, indent: 8, text: plural(tree.count, 'file') }];
  // A folder's files are indented one step more than the folder itself.
  const walk = (node, depth) => {
    for (const f of node.folders) {
      rows.push({ kind: 'folder', depth: depth + 1, indent: 8 + 14 * (depth + 1), name: shownPath(f.name), count: f.count });
      walk(f, depth + 1);
    }
    for (const f of node.files) {
      rows.push({ kind: 'file', depth, indent: 22 + 14 * depth, file: f, name: shownPath(f.name),
        title: `${statusWord(f.status)}: ${shownPath(f.path)}${f.old_path ? ` (from ${shownPath(f.old_path)})` : ''}` });
    }
  };
  walk(tree, 0);
  return rows;
}

// ---- refs, dates, queries --------------------------------------------------------

export function refBadge(ref) {
  if (ref.startsWith('HEAD|')) return { kind: 'head', text: `⌂ ${ref.slice(5)}`, title: `HEAD → ${ref.slice(5)}` };
  if (ref === 'HEAD') return { kind: 'head', text: 'HEAD', title: 'HEAD' };
  if (ref.startsWith('tag: ')) return { kind: 'tag', text: `◇ ${ref.slice(5)}`, title: ref };
  return { kind: ref.includes('/') ? 'remote' : 'local', text: ref, title: ref };
}

const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// Date formats made once per locale and kind: making one is what costs in a long log, not
// using it (the log draws its rows' dates again as it scrolls).
const FORMATS = new Map();
const KINDS = {
  time: { hour: 'numeric', minute: '2-digit' },
  day: { day: 'numeric', month: 'short' },
  dayYear: { day: 'numeric', month: 'short', year: 'numeric' },
  full: { dateStyle: 'medium', timeStyle: 'short' },
};
function format(kind, locale) {
  const key = `${kind}|${locale ?? ''}`;
  let f = FORMATS.get(key);
  if (!f) { f = new Intl.DateTimeFormat(locale, KINDS[kind]); FORMATS.set(key, f); }
  return f;
}

export function logDate(ms, now = Date.now(), locale = undefined) {
  const d = new Date(ms);
  const n = new Date(now);
  const s = (now - ms) / 1000;
  if (s < 60) return 'just now';
  if (s < 3600) { const m = Math.floor(s / 60); return `${m} minute${m === 1 ? '' : 's'} ago`; }
  const time = format('time', locale).format(d);
  if (sameDay(d, n)) return `Today ${time}`;
  const y = new Date(n);
  y.setDate(n.getDate() - 1);
  if (sameDay(d, y)) return `Yesterday ${time}`;
  return format(d.getFullYear() !== n.getFullYear() ? 'dayYear' : 'day', locale).format(d);
}

export const fullDate = (ms, locale = undefined) => format('full', locale).format(new Date(ms));

export const DATE_CHOICES = [['', 'Date: any'], ['1', 'Last 24 hours'], ['7', 'Last 7 days'], ['30', 'Last 30 days'], ['90', 'Last 90 days'], ['365', 'Last year']];

export function logQuery(f, skip) {
  const text = (v) => (v && String(v).trim() ? String(v) : null);
  return {
    branch: f.branch || null, text: text(f.text), author: f.author || null,
    since_days: f.since ? Number(f.since) : null, path: text(f.path), skip, limit: PAGE_SIZE,
  };
}

export const isFiltered = (f) => !!((f.text && f.text.trim()) || f.author || (f.path && f.path.trim()));

export function noCommitsText(f) {
  return isFiltered(f) || f.branch ? 'No commits match the filters.' : 'No commits.';
}

// The branch column's entries: all, HEAD, local, then remote by remote.
export function branchEntries(branches, search) {
  const q = String(search || '').toLowerCase();
  const match = (b) => !q || b.name.toLowerCase().includes(q);
  const out = [{ kind: 'item', value: '', text: 'All branches' }];
  if (branches.some((b) => b.head)) out.push({ kind: 'item', value: 'HEAD', text: 'HEAD (Current Branch)' });
  const local = branches.filter((b) => !b.remote && match(b));
  out.push({ kind: 'heading', text: 'Local' });
  if (!local.length) out.push({ kind: 'none', text: 'none' });
  for (const b of local) out.push({ kind: 'branch', value: b.name, text: b.name, branch: b });
  const remote = branches.filter((b) => b.remote);
  if (remote.length) {
    out.push({ kind: 'heading', text: 'Remote' });
    const byRemote = new Map();
    for (const b of remote.filter(match)) {
      const r = b.name.split('/')[0];
      if (!byRemote.has(r)) byRemote.set(r, []);
      byRemote.get(r).push(b);
    }
    for (const [r, list] of byRemote) {
      out.push({ kind: 'subheading', text: r });
      for (const b of list) out.push({ kind: 'branch', value: b.name, text: b.name.slice(r.length + 1), branch: b });
    }
  }
  return out;
}

export function branchLook(b) {
  return {
    sign: b.head ? '◆' : b.remote ? '◇' : '⎇',
    title: `${b.name} · ${b.hash}${b.upstream ? ` · tracks ${b.upstream}` : ''}`,
    ahead: b.ahead ? { icon: 'up', text: `${b.ahead}`, title: `${b.ahead} to push` } : null,
    behind: b.behind ? { icon: 'down', text: `${b.behind}`, title: `${b.behind} to pull` } : null,
    gone: !!b.gone,
  };
}

// A commit's message may change when the repository has no remote branch at
// all, or when the commit is not pushed.
export const isLocal = (entry, branches) => !branches.some((b) => b.remote) || !entry.pushed;

// How many newer commits get new ids, or -1 when that cannot be told here.
export function newerCount(entries, index, branches, filters) {
  if (isFiltered(filters) || filters.branch || index < 0) return -1;
  const above = entries.slice(0, index);
  return branches.some((b) => b.remote) ? above.filter((e) => !e.pushed).length : above.length;
}

export function branchesLine(names) {
  if (!names || !names.length) return '';
  const shown = names.slice(0, 12).join(', ');
  return `In ${names.length} ${names.length === 1 ? 'branch' : 'branches'}: ${shown}${names.length > 12 ? '…' : ''}`;
}

// Whether a commit line needs "committed by/on" after the author line.
export function committedLine(d) {
  const other = d.committer !== d.author || d.committer_email !== d.email;
  if (!other && d.commit_ms === d.author_ms) return null;
  return { by: other ? d.committer : null, ms: d.commit_ms };
}

// The origin line's text parts: waiting, none, or the session.
export function originText(origin, nameOf) {
  if (origin === undefined) return { text: 'looking for the session that made it...' };
  if (!origin) return { text: 'Not made in a session Brambletide can trace.' };
  return { session: origin.session, name: nameOf(origin.session) || String(origin.session).slice(0, 8), label: origin.label || '', turn: origin.turn ?? null };
}
