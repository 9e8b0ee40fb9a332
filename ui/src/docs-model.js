// The Docs panel's and the document view's pure logic: sizes and ages,
// path equality for hand-added entries, the order of roots, the name
// filter, the folder tree, resolving a document's links and pictures,
// heading slugs, bare addresses and find marks.

export const MD_EXTS = ['md', 'markdown', 'mdown', 'mkd'];

export function isMarkdownName(name) {
  const dot = String(name).lastIndexOf('.');
  return dot >= 0 && MD_EXTS.includes(String(name).slice(dot + 1).toLowerCase());
}

export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function ageText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// Hand-added entries are the same when their separators and trailing
// separators agree; file names on Linux differ by case.
export function samePath(a, b, linux = true) {
  const norm = (p) => {
    let s = String(p).replace(/\//g, '\\');
    while (s.length > 1 && s.endsWith('\\')) s = s.slice(0, -1);
    return linux ? s : s.toLowerCase();
  };
  return norm(a) === norm(b);
}

// Made on first use, so the page's start does not load collation data.
let collator = null;
export const naturalCompare = (a, b) => (collator ||= new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })).compare(a, b);

export function repoName(root) {
  if (root.name) return root.name;
  const parts = String(root.root).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : root.root;
}

// The roots worth showing, the active session's root first, then roots
// with sessions, then repositories, then by name.
export function shownRoots(roots, activeId) {
  const shown = roots.filter((r) => r.is_repo || (r.added && r.added.length) || (r.files && r.files.length));
  const rank = (r) => (activeId && r.sessions.includes(activeId) ? 0 : r.sessions.length ? 1 : r.is_repo ? 2 : 3);
  return shown.slice().sort((a, b) => rank(a) - rank(b) || naturalCompare(repoName(a), repoName(b)));
}

export const filterWords = (text) => String(text).trim().toLowerCase().split(/\s+/).filter(Boolean);
export const fileMatches = (path, words) => words.every((w) => path.toLowerCase().includes(w));

// The folder tree of a root's files: folders sorted by name, README files
// first among files; a folder holding only one folder is merged with it.
export function buildTree(files) {
  const root = { name: '', path: '', dirs: new Map(), files: [], count: 0 };
  for (const f of files) {
    const parts = f.path.split('/');
    let node = root;
    node.count++;
    for (let i = 0; i < parts.length - 1; i++) {
      const p = parts.slice(0, i + 1).join('/');
      if (!node.dirs.has(parts[i])) node.dirs.set(parts[i], { name: parts[i], path: p, dirs: new Map(), files: [], count: 0 });
      node = node.dirs.get(parts[i]);
      node.count++;
    }
    node.files.push(f);
  }
  const finish = (node) => {
    let dirs = [...node.dirs.values()].map(finish);
    dirs = dirs.map((d) => {
      let m = d;
      while (m.files.length === 0 && m.dirs.length === 1) {
        const only = m.dirs[0];
        m = { ...only, name: `${m.name}/${only.name}` };
      }
      return m;
    });
    dirs.sort((a, b) => naturalCompare(a.name, b.name));
    const name = (f) => f.path.split('/').pop();
    const files = node.files.slice().sort((a, b) => {
      const ra = name(a).toLowerCase().startsWith('readme') ? 0 : 1;
      const rb = name(b).toLowerCase().startsWith('readme') ? 0 : 1;
      return ra - rb || naturalCompare(name(a), name(b));
    });
    return { name: node.name, path: node.path, dirs, files, count: node.count };
  };
  return finish(root);
}

// Every folder path of a tree: the default open set of a root with at most
// 40 files; a root with more starts folded.
export function defaultOpen(tree, fileCount) {
  const out = [];
  if (fileCount > 40) return out;
  const walk = (n) => { for (const d of n.dirs) { out.push(d.path); walk(d); } };
  walk(tree);
  return out;
}

function percentDecode(s) {
  try { return decodeURIComponent(s); } catch { return s; }
}

// A path named by a document, relative to the root: "/x" from the root,
// anything else from the document's folder; null when ".." climbs above it.
export function resolveDocPath(docPath, target) {
  let t = String(target).split(/[?#]/)[0];
  t = percentDecode(t);
  const base = t.startsWith('/') ? [] : String(docPath).split('/').slice(0, -1);
  const parts = base.slice();
  for (const p of t.split('/')) {
    if (p === '' || p === '.') continue;
    if (p === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(p);
  }
  return parts.length ? parts.join('/') : null;
}

const schemeOf = (s) => { const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(s); return m ? m[1].toLowerCase() : null; };

// Where a picture's address leads: a local file of the root, a web address,
// or nothing that can be shown.
export function pictureSource(src, docPath) {
  const s = String(src || '').trim();
  if (!s) return { kind: 'none' };
  if (s.startsWith('//')) return remote('https:' + s);
  const scheme = schemeOf(s);
  if (scheme === 'http' || scheme === 'https') return remote(s);
  if (scheme) return { kind: 'none' };
  const path = resolveDocPath(docPath, s);
  return path ? { kind: 'local', path } : { kind: 'none' };
}

function remote(url) {
  let host = '';
  try { host = new URL(url).host; } catch { return { kind: 'none' }; }
  return { kind: 'remote', url, host };
}

// What a click on a link does.
export function linkTarget(href, docPath) {
  const t = String(href || '').trim();
  if (!t) return { kind: 'none' };
  if (t.startsWith('#')) return { kind: 'anchor', anchor: percentDecode(t.slice(1)) };
  if (t.startsWith('//')) return { kind: 'outside', url: 'https:' + t };
  const scheme = schemeOf(t);
  if (scheme === 'http' || scheme === 'https' || scheme === 'mailto') return { kind: 'outside', url: t };
  if (scheme) return { kind: 'none' };
  const path = resolveDocPath(docPath, t);
  if (!path) return { kind: 'none' };
  const hash = t.indexOf('#');
  const anchor = hash >= 0 ? percentDecode(t.slice(hash + 1)) : '';
  return isMarkdownName(path) ? { kind: 'doc', path, anchor } : { kind: 'file', path };
}

// A heading's slug: letters, digits, marks, blanks, "_" and "-" kept,
// lower-cased, blanks made "-".
export function slug(text) {
  return String(text).trim().toLowerCase().replace(/[^\p{L}\p{N}\p{M} _-]/gu, '').replace(/ /g, '-');
}

// `seen` carries the slugs given so far, for a document whose headings come in a
// part at a time.
export function uniqueSlugs(texts, seen = new Map()) {
  return texts.map((t) => {
    const s = slug(t);
    const n = seen.get(s);
    seen.set(s, n === undefined ? 0 : n + 1);
    return n === undefined ? s : `${s}-${n + 1}`;
  });
}

// Elements a long document may be cut inside, between their children: block containers,
// never text-level content (a cut there would split a text node in two).
const RUN_CONTAINERS = new Set(['ul', 'ol', 'li', 'blockquote', 'table', 'thead', 'tbody', 'tfoot', 'tr', 'dl', 'dd', 'div', 'details']);
const VOID_ELEMENTS = new Set(['area', 'br', 'col', 'hr', 'img', 'input', 'wbr']);

// The core's sanitised HTML (every element closed, "<" only in tags, attribute values quoted
// and escaped) taken a run at a time, so that a page parses and lays out a long document in
// pieces. A run is whole nodes from where the last one stopped; it ends before the first
// start tag past `size` characters at which every open element is a block container. A run
// may leave elements open (the next goes on inside them) and close elements it did not open:
// `prefix` holds the start tags of the elements open where it begins (so that a parser reads
// it in its place), `depth` their number, `low` how many of them stay open throughout, `end`
// how many elements are open where it ends.
export class HtmlRuns {
  constructor(html) {
    this.html = String(html);
    this.at = 0;
    this.open = []; // {name, tag}
    this.inline = 0; // open elements a run may not end inside
  }

  done() { return this.at >= this.html.length; }

  next(size) {
    const { html, open } = this;
    const start = this.at;
    const depth = open.length;
    const prefix = open.map((e) => e.tag).join('');
    let low = depth;
    let end = html.length;
    const re = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)[^>]*>/g;
    re.lastIndex = start;
    for (let m = re.exec(html); m; m = re.exec(html)) {
      if (m[1]) {
        const e = open.pop();
        if (e && !RUN_CONTAINERS.has(e.name)) this.inline--;
        if (open.length < low) low = open.length;
        continue;
      }
      if (m.index > start && m.index - start >= size && this.inline === 0) { end = m.index; break; }
      const name = m[2].toLowerCase();
      if (VOID_ELEMENTS.has(name)) continue;
      open.push({ name, tag: m[0] });
      if (!RUN_CONTAINERS.has(name)) this.inline++;
    }
    this.at = end;
    return { html: html.slice(start, end), prefix, depth, low, end: open.length };
  }
}

// How splitLinks finds the bare addresses of a document's running text: a backtick there is
// part of the address, and a scheme with nothing after it stays text.
export const DOC_LINKS = Object.freeze({ backtickEnds: false, bareScheme: false });

// The runs of a document handed out a slice at a time: `next()` answers the next run, or
// null when the slice's time is up (the page draws a frame, then asks again) or the runs are
// done. Runs are sized so that a few go into a slice, at the pace of the slices before, and
// no run is longer than `most`. The pace is taken over whole slices, not runs: the page's
// clock moves in steps of up to a millisecond, so a run that takes less reads as no time at
// all, and a pace read from one such run would make the next run the rest of the document.
export class RunSlicer {
  constructor(runs, now, { sliceMs, most, least = 1024, first = 2048 }) {
    this.runs = runs;
    this.now = now;
    this.sliceMs = sliceMs;
    this.most = most;
    this.least = least;
    this.size = Math.min(first, most);
    this.msPerChar = 0;
    this.start = null;
    this.chars = 0;
  }

  done() { return this.runs.done(); }

  next() {
    if (this.runs.done()) { this.start = null; return null; }
    if (this.start === null) {
      this.start = this.now();
      this.chars = 0;
    } else {
      const ms = this.now() - this.start;
      if (ms >= this.sliceMs) {
        this.learn(ms);
        this.start = null;
        return null;
      }
    }
    const run = this.runs.next(this.size);
    this.chars += run.html.length;
    return run;
  }

  learn(ms) {
    const rate = ms / Math.max(this.chars, 1);
    this.msPerChar = this.msPerChar ? (this.msPerChar + rate) / 2 : rate;
    this.size = Math.round(Math.min(Math.max(this.sliceMs / 4 / this.msPerChar, this.least), this.most));
  }
}

// A text cut at every case-insensitive occurrence of the query: pieces of
// [text, marked]. Nothing is marked when lower-casing changes the length.
export function markParts(text, query) {
  const q = String(query).toLowerCase();
  const low = String(text).toLowerCase();
  if (!q || low.length !== String(text).length) return [[String(text), false]];
  const out = [];
  let at = 0;
  for (;;) {
    const i = low.indexOf(q, at);
    if (i < 0) break;
    if (i > at) out.push([text.slice(at, i), false]);
    out.push([text.slice(i, i + q.length), true]);
    at = i + q.length;
  }
  if (at < text.length) out.push([text.slice(at), false]);
  return out;
}

export { plural } from './model.js';
