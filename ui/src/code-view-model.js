// The code viewer's rules without the page: badges, sizes, the tree's rows,
// tabs, remembered tabs per place, go-to-file scoring, match marking in
// search hits, and the change and blame gutters' contents.
import { shownPath } from './model.js';

export const MAX_TABS = 12;
export const MAX_PLACES = 12;

export const STATE_WORDS = { M: 'changed', A: 'new', D: 'deleted', R: 'renamed', C: 'in conflict' };
export const stateWord = (letter) => STATE_WORDS[letter] || '';

const BADGE_NAMES = { typescript: 'ts', javascript: 'js', markdown: 'md', python: 'py', yaml: 'yml', jpeg: 'jpg' };
const CATEGORIES = {
  web: 'ts tsx js jsx mjs cjs vue svelte',
  sys: 'rs go c h cpp hpp cs java kt swift zig',
  script: 'py rb php pl lua r sh ps1 bat cmd',
  doc: 'md txt rst adoc',
  data: 'json yml yaml toml ini xml lock env cfg conf',
  markup: 'html css scss less svg',
  image: 'png jpg gif webp ico bmp',
};
const CATEGORY_OF = new Map();
for (const [cat, list] of Object.entries(CATEGORIES)) for (const x of list.split(' ')) CATEGORY_OF.set(x, cat);

// The short kind shown before a file's name, and its colour category.
export function kindBadge(name) {
  const lower = String(name || '').toLowerCase();
  let text;
  if (lower === 'dockerfile') text = 'dk';
  else if (lower === 'makefile') text = 'mk';
  else {
    const dot = lower.lastIndexOf('.');
    const ext = dot > 0 ? lower.slice(dot + 1) : '';
    text = (BADGE_NAMES[ext] || ext).slice(0, 4);
  }
  if (!text) return { text: '·', cat: 'other' };
  return { text, cat: CATEGORY_OF.get(text) || 'other' };
}

export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) {
    const kb = n / 1024;
    return (kb < 10 ? kb.toFixed(1) : String(Math.round(kb))) + ' KB';
  }
  return (n / (1024 * 1024)).toFixed(1) + ' MB';
}

export const group = (n) => Number(n || 0).toLocaleString();

export function summaryLine(total, git, truncated) {
  return `${group(total)} file${total === 1 ? '' : 's'}` + (git ? ' in git' : ' (not a git repository)') + (truncated ? ' - not all of them are listed' : '');
}

// Folders on the way to a file, outermost first ("a/b/c.js" → ["a", "a/b"]).
export function foldersOnWay(path) {
  const parts = String(path).split('/');
  const out = [];
  for (let i = 1; i < parts.length; i++) out.push(parts.slice(0, i).join('/'));
  return out;
}

export const parentOf = (path) => { const i = path.lastIndexOf('/'); return i < 0 ? '' : path.slice(0, i); };
export const nameOf = (path) => { const i = path.lastIndexOf('/'); return i < 0 ? path : path.slice(i + 1); };

// The tree's rows in order: a folder's entries as listed, an opened folder's
// entries right after it. Guards against a folder listing itself.
export function treeRows(dirs, unfolded) {
  const rows = [];
  const seen = new Set();
  const walk = (dir, depth) => {
    if (seen.has(dir)) return;
    seen.add(dir);
    for (const e of dirs.get(dir) || []) {
      const open = e.dir && unfolded.has(e.path);
      rows.push({ entry: e, depth, open });
      if (open && e.path !== dir) walk(e.path, depth + 1);
    }
  };
  walk('', 0);
  return rows;
}

export function rowTitle(e) {
  let t = shownPath(e.path);
  if (e.state) t += ' - ' + stateWord(e.state);
  if (e.dir) t += ` - ${group(e.files)} file${e.files === 1 ? '' : 's'}`;
  return t;
}

// Whether any of the touched paths (lower-cased) lies under a folder.
export function touchedUnder(touched, folder) {
  const pre = folder.toLowerCase() + '/';
  for (const p of touched.keys()) if (p.startsWith(pre)) return true;
  return false;
}

// Adds a tab right after the current one (or at the end) and closes the
// leftmost tabs that are neither new nor current while there are too many.
export function addTab(tabs, current, path, max = MAX_TABS) {
  let out = tabs.slice();
  if (!out.includes(path)) {
    const at = out.indexOf(current);
    if (at < 0) out.push(path); else out.splice(at + 1, 0, path);
  }
  const closed = [];
  while (out.length > max) {
    const i = out.findIndex((t) => t !== path && t !== current);
    if (i < 0) break;
    closed.push(out[i]);
    out.splice(i, 1);
  }
  return { tabs: out, current: path, closed };
}

// Closing a tab: the one now in its place becomes current, else the one before it.
export function closeTab(tabs, current, path) {
  const i = tabs.indexOf(path);
  if (i < 0) return { tabs: tabs.slice(), current };
  const out = tabs.slice(0, i).concat(tabs.slice(i + 1));
  if (current !== path) return { tabs: out, current };
  return { tabs: out, current: out[i] ?? out[i - 1] ?? null };
}

// The remembered tabs per place, the most recently used places kept.
export function rememberTabs(map, root, tabs, current, now, max = MAX_PLACES) {
  const out = { ...(map && typeof map === 'object' ? map : {}) };
  out[root] = { tabs: tabs.slice(0, MAX_TABS), current: current || null, at: now };
  const keys = Object.keys(out).sort((a, b) => (out[b].at || 0) - (out[a].at || 0));
  for (const k of keys.slice(max)) delete out[k];
  return out;
}

export function rememberedOf(map, root) {
  const r = map && typeof map === 'object' ? map[root] : null;
  if (!r || !Array.isArray(r.tabs)) return { tabs: [], current: null };
  const tabs = r.tabs.filter((t) => typeof t === 'string' && t).slice(0, MAX_TABS);
  return { tabs, current: tabs.includes(r.current) ? r.current : tabs[0] || null };
}

// The absolute path of a file in the place, in the root's own separators.
export function absolutePath(root, rel) {
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  const base = root.endsWith(sep) ? root : root + sep;
  return base + rel.split('/').join(sep);
}

// Looks for the query's letters in order; answers their positions or null.
function inOrder(text, q) {
  const at = [];
  let from = 0;
  for (const ch of q) {
    const i = text.indexOf(ch, from);
    if (i < 0) return null;
    at.push(i);
    from = i + 1;
  }
  return at;
}

// The typed query in the form the matcher compares: lower case, "/" for "\\", no blanks.
export const goToQuery = (query) => String(query || '').trim().toLowerCase().replace(/\\/g, '/').replace(/\s+/g, '');

// One path scored against a query (goToQuery's form); null when it does not
// match. Letters in order in the name beat letters in order in the whole
// path; starts and runs count.
function fuzzyScore(path, lower, q) {
  const nameStart = lower.lastIndexOf('/') + 1;
  const name = lower.slice(nameStart);
  let score = null;
  let at = null;
  if (!q.includes('/')) {
    const m = inOrder(name, q);
    if (m) {
      at = m.map((i) => i + nameStart);
      score = 1000 + (name.startsWith(q) ? 400 : name.includes(q) ? 250 : 0);
    }
  }
  if (!at) {
    at = inOrder(lower, q);
    if (!at) return null;
    score = lower.includes(q) ? 300 : 0;
  }
  for (let i = 1; i < at.length; i++) {
    const gap = at[i] - at[i - 1] - 1;
    score += gap === 0 ? 12 : -Math.min(gap, 8);
  }
  score -= path.length / 2;
  return { path, score, at };
}

// Ties go in the person's locale order. The first collator a page makes loads the locale's
// tables (some 15 ms), so the viewer makes this one when it opens, not at a keystroke.
let localeOrder = null;
export const pathOrder = () => (localeOrder ||= new Intl.Collator());

const better = (a, b) => b.score - a.score || a.path.length - b.path.length || pathOrder().compare(a.path, b.path);

// fuzzyScore's score alone, without building anything: most paths of a long
// list are scored and dropped, and a search that allocates for each of them
// spends its time collecting garbage. NaN when the path does not match.
function quickScore(lower, q, slash, length) {
  const nameStart = lower.lastIndexOf('/') + 1;
  const run = (from) => {
    let prev = -1;
    let score = 0;
    for (const ch of q) {
      const i = lower.indexOf(ch, from);
      if (i < 0) return NaN;
      if (prev >= 0) score += i - prev - 1 === 0 ? 12 : -Math.min(i - prev - 1, 8);
      prev = i;
      from = i + 1;
    }
    return score;
  };
  if (!slash) {
    const gaps = run(nameStart);
    if (!Number.isNaN(gaps)) {
      return 1000 + (lower.startsWith(q, nameStart) ? 400 : lower.indexOf(q, nameStart) >= 0 ? 250 : 0) + gaps - length / 2;
    }
  }
  const gaps = run(0);
  return Number.isNaN(gaps) ? NaN : (lower.includes(q) ? 300 : 0) + gaps - length / 2;
}

// Puts a match into a best-first list of at most `limit`; `make` builds it
// only when it gets in.
function keepBest(best, path, score, limit, make) {
  if (best.length >= limit && better({ path, score }, best[best.length - 1]) >= 0) return;
  const m = make();
  let lo = 0;
  let hi = best.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (better(best[mid], m) <= 0) lo = mid + 1; else hi = mid;
  }
  best.splice(lo, 0, m);
  if (best.length > limit) best.pop();
}

// A go-to-file search run a slice at a time, so a long list never holds the
// page: a generator that yields after every `slice` paths and returns
// {best, matched} (the best `limit` matches, and the indexes of every path
// that matched). `among` limits it to the indexes a shorter query matched
// (a path that matches a query matches every query it starts with); `lowers`
// keeps the paths' lower case from one search to the next.
export function* fuzzySteps(paths, query, { limit = 100, among = null, lowers = [], slice = 250 } = {}) {
  const q = goToQuery(query);
  const best = [];
  const matched = [];
  if (!q) return { best, matched };
  const count = among ? among.length : paths.length;
  const slash = q.includes('/');
  for (let k = 0; k < count; k++) {
    if (k && k % slice === 0) yield k;
    const i = among ? among[k] : k;
    const lower = lowers[i] ?? (lowers[i] = paths[i].toLowerCase());
    const score = quickScore(lower, q, slash, paths[i].length);
    if (Number.isNaN(score)) continue;
    matched.push(i);
    keepBest(best, paths[i], score, limit, () => fuzzyScore(paths[i], lower, q));
  }
  return { best, matched };
}

// Runs a generator such as fuzzySteps to its end, `budget` milliseconds of
// work at a time with `pause()` awaited between; answers its result, or null
// when `stop()` says a newer search took over.
export async function runSliced(run, { budget = 8, pause = () => new Promise((r) => setTimeout(r, 0)), stop = () => false } = {}) {
  for (;;) {
    const start = performance.now();
    let r;
    do r = run.next(); while (!r.done && performance.now() - start < budget);
    if (r.done) return r.value;
    await pause();
    if (stop()) return null;
  }
}

// Go to file's searches over one place's file list. The list is asked for once,
// however many keys are typed while it comes; each key's search runs in slices
// and gives way to the next key. A search answers null when a newer key or a new
// list took over, so an older key's matches, or matches over a list the viewer
// dropped meanwhile, never replace a newer key's.
export class GoToFiles {
  // ask(): the place's file paths (a promise; a failure counts as none).
  // pause and budget as runSliced takes them.
  constructor(ask, { pause, budget } = {}) {
    this.ask = ask;
    this.pause = pause;
    this.budget = budget;
    this.asking = null;
    this.seq = 0;
    this.last = null;
    this.lowers = [];
  }

  // Another place, or its files changed: the list is read again at the next key.
  drop() {
    this.asking = null;
    this.last = null;
    this.lowers = [];
    this.seq += 1;
  }

  files() {
    if (!this.asking) {
      this.asking = Promise.resolve().then(() => this.ask()).then((list) => (Array.isArray(list) ? list : []), () => []);
    }
    return this.asking;
  }

  // The best matches of the typed text (fuzzySteps' best), or null when it no
  // longer counts. A query that extends the last one looks only among the files
  // that one matched.
  async search(text, limit = 100) {
    const seq = ++this.seq;
    const asking = this.files();
    const files = await asking;
    const current = () => seq === this.seq && asking === this.asking;
    if (!current()) return null;
    const q = goToQuery(text);
    const last = this.last && this.last.files === files && q.startsWith(this.last.q) ? this.last : null;
    const run = fuzzySteps(files, q, { limit, among: last ? last.matched : null, lowers: this.lowers });
    const opts = { stop: () => !current() };
    if (this.pause) opts.pause = this.pause;
    if (this.budget !== undefined) opts.budget = this.budget;
    const done = await runSliced(run, opts);
    if (!done || !current()) return null;
    this.last = { q, files, matched: done.matched };
    return done.best;
  }
}

// Scores paths against a typed query, best first, all at once.
export function fuzzyFind(paths, query, limit = 100) {
  const run = fuzzySteps(paths, query, { limit });
  for (;;) {
    const r = run.next();
    if (r.done) return r.value.best;
  }
}

// Splits a text into [text, marked] pieces from sorted, non-overlapping ranges.
export function pieces(text, ranges) {
  const out = [];
  let at = 0;
  for (const [a, b] of ranges) {
    if (a > at) out.push([text.slice(at, a), false]);
    out.push([text.slice(a, b), true]);
    at = b;
  }
  if (at < text.length) out.push([text.slice(at), false]);
  return out;
}

// Positions of matched letters of a path split between name and folder, as
// ranges: letters next to each other are one range, so a matched word is
// drawn as one mark rather than one a letter (a list of a hundred matches
// laid out in half the time).
export function splitMarks(path, at) {
  const cut = path.lastIndexOf('/') + 1;
  const toRanges = (list, base) => {
    const out = [];
    for (const i of list) {
      const last = out[out.length - 1];
      if (last && last[1] === i - base) last[1] += 1;
      else out.push([i - base, i - base + 1]);
    }
    return out;
  };
  return { name: toRanges(at.filter((i) => i >= cut), cut), dir: toRanges(at.filter((i) => i < cut), 0) };
}

// Longest part of a hit line that marking looks at; the rest shows unmarked.
export const MARK_SPAN = 400;
const MAX_MARKS = 50;

// Whether a pattern can be run in the page without risk of runaway
// backtracking: no back-references or look-arounds, no quantified group that
// holds a quantifier or an alternation, and at most three repeats in all.
export function patternIsTame(source) {
  if (/\\[1-9]|\\k<|\(\?<?[=!]/.test(source)) return false;
  const stack = [];
  let repeats = 0;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (c === '\\') { i++; continue; }
    if (c === '[') {
      for (i++; i < source.length && source[i] !== ']'; i++) if (source[i] === '\\') i++;
      continue;
    }
    if (c === '(') { stack.push({ inner: false }); continue; }
    if (c === '|') { if (stack.length) stack[stack.length - 1].inner = true; continue; }
    const quant = c === '*' || c === '+' || c === '?' || c === '{';
    if (quant) {
      repeats++;
      if (stack.length) stack[stack.length - 1].inner = true;
      continue;
    }
    if (c === ')') {
      const g = stack.pop() || { inner: false };
      const next = source[i + 1];
      const quantified = next === '*' || next === '+' || next === '?' || next === '{';
      if (quantified && g.inner) return false;
      if (g.inner && stack.length) stack[stack.length - 1].inner = true;
    }
  }
  return repeats <= 3;
}

// The expression that marks matches in hit lines, or null when nothing can be marked.
export function markerOf(query, opts) {
  if (!query) return null;
  let source = opts.regex ? query : query.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  if (opts.regex && !patternIsTame(source)) return null;
  if (opts.word) source = `\\b(?:${source})\\b`;
  try { return new RegExp(source, opts.case ? 'g' : 'gi'); } catch { return null; }
}

// The ranges to mark in one line; an empty match ends the marking.
export function markMatches(line, re) {
  if (!re) return [];
  const text = line.length > MARK_SPAN ? line.slice(0, MARK_SPAN) : line;
  const out = [];
  re.lastIndex = 0;
  let m;
  while (out.length < MAX_MARKS && (m = re.exec(text)) !== null) {
    if (m[0].length === 0) break;
    out.push([m.index, m.index + m[0].length]);
  }
  return out;
}

// Hits grouped by file in the order they came.
export function groupHits(hits) {
  const files = [];
  const by = new Map();
  for (const h of hits || []) {
    let f = by.get(h.path);
    if (!f) { f = { path: h.path, hits: [] }; by.set(h.path, f); files.push(f); }
    f.hits.push(h);
  }
  return files;
}

export function foundText(hits, more) {
  const files = groupHits(hits).length;
  return `${group(hits.length)}${more ? '+' : ''} in ${group(files)} ${files === 1 ? 'file' : 'files'}`;
}

// The change mark of each line: in order of first line, never a line twice, clamped to the text.
export function changeLines(ranges, lineCount) {
  const out = new Map();
  const sorted = (ranges || []).slice().sort((a, b) => a.from - b.from);
  for (const r of sorted) {
    const from = Math.max(1, Math.floor(Number(r.from) || 1));
    const to = Math.min(lineCount, Math.floor(Number(r.to) || from));
    for (let n = from; n <= to; n++) if (!out.has(n)) out.set(n, r.kind);
  }
  return out;
}

export const CHANGE_TITLES = {
  A: 'Added since the last commit',
  M: 'Changed since the last commit',
  D: 'Lines deleted here since the last commit',
};

// Change marks for a file git does not track: the whole file as added.
export const untrackedChanges = (lineCount) => [{ from: 1, to: Math.max(1, lineCount), kind: 'A' }];

const day = (ms) => {
  const d = new Date(Number(ms) || 0);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
};

// Per line: the blame label (first line of a range), its title, shading and newness.
export function blameLines(ranges, lineCount) {
  const out = new Map();
  (ranges || []).forEach((r, k) => {
    const first = (String(r.author || '').split(/\s+/)[0] || '').slice(0, 12);
    const label = r.uncommitted ? 'not committed' : `${first} ${day(r.time_ms)}`;
    const title = r.uncommitted ? 'Not committed yet' : `${r.short}  ${r.author}, ${day(r.time_ms)}\n${r.summary}`;
    const from = Math.max(1, Number(r.from) || 1);
    const to = Math.min(lineCount, Number(r.to) || from);
    for (let n = from; n <= to; n++) {
      if (out.has(n)) continue;
      out.set(n, { label: n === from ? label : '', title, shade: k % 2 === 1, fresh: !!r.uncommitted });
    }
  });
  return out;
}

// The status line under the file.
export function statusText(file, state, editedBy) {
  const parts = [];
  if (file.image) parts.push('picture');
  else if (file.binary) parts.push('binary file');
  else { const n = lineCount(file.text); parts.push(`${group(n)} line${n === 1 ? '' : 's'}`); }
  parts.push(sizeText(file.size));
  if (state) parts.push(stateWord(state));
  if (editedBy) parts.push(`edited by ${editedBy}`);
  if (file.truncated) parts.push(`only the first ${sizeText(new TextEncoder().encode(file.text || '').length)} shown`);
  return parts.join('  ·  ');
}

export function lineCount(text) {
  const t = String(text || '');
  if (!t) return 0;
  let n = 1;
  for (let i = t.indexOf('\n'); i >= 0; i = t.indexOf('\n', i + 1)) n++;
  return t.endsWith('\n') ? n - 1 : n;
}
