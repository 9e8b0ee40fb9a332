import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sizeText, ageText, samePath, shownRoots, buildTree, defaultOpen, resolveDocPath, pictureSource, linkTarget, uniqueSlugs,
  markParts, isMarkdownName, filterWords, fileMatches, HtmlRuns, RunSlicer,
} from '../src/docs-model.js';
import { fromContract } from './contract.js';

test('sizes and ages', () => {
  for (const [n, want] of [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1048576, '1.0 MB'], [3 * 1048576 + 100, '3.0 MB']]) {
    assert.equal(sizeText(n), want, String(n));
  }
  for (const [ms, want] of [[0, 'now'], [59999, 'now'], [60000, '1m'], [3600000, '1h'], [86400000 * 3, '3d']]) assert.equal(ageText(ms), want);
});

test('hand-added paths', () => {
  assert.ok(samePath('/a/b/', '/a/b'));
  assert.ok(!samePath('/a/B', '/a/b'));
  assert.ok(samePath('/a/B', '/a/b', false));
  assert.ok(isMarkdownName('X.MarkDown') && !isMarkdownName('x.txt') && !isMarkdownName('md'));
});

test('roots order and filter', () => {
  const roots = fromContract('command:docs_list', [
    { root: '/z', name: 'zeta', is_repo: true, files: [], sessions: [], added: [] },
    { root: '/e', name: 'empty', is_repo: false, files: [], sessions: [], added: [] },
    { root: '/a', name: 'alpha', is_repo: false, files: [{ path: 'x.md' }], sessions: [], added: [] },
    { root: '/s', name: 'sess', is_repo: true, files: [], sessions: ['s2'], added: [] },
    { root: '/act', name: 'active', is_repo: false, files: [{ path: 'a.md' }], sessions: ['s1'], added: [] },
  ]);
  assert.deepEqual(shownRoots(roots, 's1').map((r) => r.root), ['/act', '/s', '/z', '/a']);
  const words = filterWords('  Doc  X ');
  assert.ok(fileMatches('docs/x.md', words) && !fileMatches('docs/y.md', words));
});

test('tree: merged single folders, README first, default open set', () => {
  const files = ['a/b/c/one.md', 'z.md', 'README.md', 'd/readme.markdown', 'd/A.md', 'd/10.md', 'd/9.md'].map((path) => ({ path }));
  const t = buildTree(files);
  assert.deepEqual(t.dirs.map((d) => d.name), ['a/b/c', 'd']);
  assert.deepEqual(t.files.map((f) => f.path), ['README.md', 'z.md']);
  assert.deepEqual(t.dirs[1].files.map((f) => f.path), ['d/readme.markdown', 'd/9.md', 'd/10.md', 'd/A.md']);
  assert.equal(t.dirs[1].count, 4);
  const many = Array.from({ length: 41 }, (_, i) => ({ path: `d${i % 3}/f${i}.md` }));
  assert.deepEqual(defaultOpen(buildTree(many), 41), []);
  assert.equal(defaultOpen(buildTree(many.slice(0, 40)), 40).length, 3);
});

test('paths, links and pictures of a document', () => {
  assert.equal(resolveDocPath('docs/a.md', '../../x.md'), null);
  assert.equal(resolveDocPath('docs/a.md', '../x.md'), 'x.md');
  assert.equal(resolveDocPath('docs/a.md', './img/p%20q.png?x=1#y'), 'docs/img/p q.png');
  assert.equal(resolveDocPath('docs/a.md', '/top.md'), 'top.md');
  assert.deepEqual(linkTarget('guide.md#Setup', 'docs/a.md'), { kind: 'doc', path: 'docs/guide.md', anchor: 'Setup' });
  assert.deepEqual(linkTarget('#x%20y', 'a.md'), { kind: 'anchor', anchor: 'x y' });
  assert.deepEqual(linkTarget('//h.org/p', 'a.md'), { kind: 'outside', url: 'https://h.org/p' });
  assert.deepEqual(linkTarget('mailto:a@b', 'a.md'), { kind: 'outside', url: 'mailto:a@b' });
  assert.deepEqual(linkTarget('javascript:x', 'a.md'), { kind: 'none' });
  assert.deepEqual(linkTarget('src/main.cpp', 'a.md'), { kind: 'file', path: 'src/main.cpp' });
  assert.deepEqual(linkTarget('../../up.md', 'docs/a.md'), { kind: 'none' });
  assert.deepEqual(pictureSource('//cdn.x/p.png', 'a.md'), { kind: 'remote', url: 'https://cdn.x/p.png', host: 'cdn.x' });
  assert.deepEqual(pictureSource('data:image/png;base64,AA', 'a.md'), { kind: 'none' });
  assert.deepEqual(pictureSource('pics/p.png', 'docs/a.md'), { kind: 'local', path: 'docs/pics/p.png' });
  assert.deepEqual(pictureSource('', 'a.md'), { kind: 'none' });
});

test('slugs and marks', () => {
  assert.deepEqual(uniqueSlugs(['Notes', 'Notes', 'Hello, World!', ' Ça va ']), ['notes', 'notes-1', 'hello-world', 'ça-va']);
  assert.deepEqual(markParts('Needle needle', 'NEEDLE'), [['Needle', true], [' ', false], ['needle', true]]);
  assert.deepEqual(markParts('İx', 'x'), [['İx', false]]);
});

test('heading slugs stay unique across the slices of a document', () => {
  const seen = new Map();
  const slices = [['Notes', 'Setup'], ['Notes'], ['Setup', 'Notes']].map((texts) => uniqueSlugs(texts, seen));
  assert.deepEqual(slices.flat(), ['notes', 'setup', 'notes-1', 'setup-1', 'notes-2']);
  assert.deepEqual(slices.flat(), uniqueSlugs(['Notes', 'Setup', 'Notes', 'Setup', 'Notes']));
});

// Builds the tree the page would: each run parsed inside its prefix, its new content put where
// the elements it goes on in are. A tiny parser of the core's well-formed HTML stands in for
// the browser's.
const VOIDS = ['br', 'hr', 'img', 'input', 'wbr', 'col', 'area'];
function parse(html) {
  const root = { name: '#root', kids: [] };
  const stack = [root];
  const re = /<(\/?)([a-z][a-z0-9]*)([^>]*)>|([^<]+)/g;
  for (let m = re.exec(html); m; m = re.exec(html)) {
    const top = stack[stack.length - 1];
    if (m[4] !== undefined) top.kids.push(m[4]);
    else if (m[1]) stack.pop();
    else {
      const e = { name: m[2], attrs: m[3], kids: [] };
      top.kids.push(e);
      if (!VOIDS.includes(m[2])) stack.push(e);
    }
  }
  return root;
}
const lastElement = (e) => [...e.kids].reverse().find((k) => typeof k !== 'string');
const show = (e) => (typeof e === 'string' ? e : VOIDS.includes(e.name) ? `<${e.name}${e.attrs}>` : `<${e.name}${e.attrs}>${e.kids.map(show).join('')}</${e.name}>`);

function assemble(html, size) {
  const runs = new HtmlRuns(html);
  const body = { name: '#root', kids: [] };
  let open = [];
  const pieces = [];
  for (let guard = 0; !runs.done(); guard++) {
    assert.ok(guard < 10000, 'the runs come to an end');
    const run = runs.next(size);
    assert.ok(run.html.length > 0, 'no empty run');
    pieces.push(run);
    const parsed = [parse(run.prefix + run.html)];
    for (let i = 0; i < run.depth; i++) parsed.push(parsed[i].kids[0]);
    const target = (i) => (i === 0 ? body : open[i - 1]);
    const next = open.slice(0, run.low);
    for (let i = run.low; i < run.end; i++) next.push(lastElement(i === run.low ? parsed[i] : next[i - 1]));
    for (let i = run.depth; i >= run.low; i--) {
      const kids = i === run.depth ? parsed[i].kids : parsed[i].kids.slice(parsed[i].kids.indexOf(parsed[i + 1]) + 1);
      target(i).kids.push(...kids);
    }
    open = next;
  }
  assert.equal(open.length, 0, 'nothing is left open at the end');
  return { shown: body.kids.map(show).join(''), pieces };
}

test('a long document taken a run at a time builds the same tree, cut only between blocks', () => {
  const items = Array.from({ length: 60 }, (_, i) => `<li><p>item ${i} <code>x&lt;y</code></p>\n<ul>\n<li>sub ${i}</li>\n</ul>\n</li>\n`).join('');
  const rows = Array.from({ length: 40 }, (_, i) => `<tr>\n<td>row ${i}</td>\n<td align="right">${i * 7}</td>\n</tr>\n`).join('');
  const html = '<h1>Title</h1>\n<p>A <em>long</em> paragraph with a <a href="x.md" title="a &gt; b">link</a> and<br>a break.</p>\n'
    + `<ol start="3">\n${items}</ol>\n<table>\n<thead>\n<tr>\n<th>name</th>\n</tr>\n</thead>\n<tbody>\n${rows}</tbody>\n</table>\n`
    + '<pre>\n<code class="language-js">let a = 1;\nlet b = 2;\n</code></pre>\n<blockquote>\n<p>quoted</p>\n</blockquote>\n<hr>\n<p>end</p>\n';
  for (const size of [1, 20, 100, 700, 1e9]) {
    const { shown, pieces } = assemble(html, size);
    assert.equal(shown, html, `size ${size}`);
    for (const run of pieces) {
      // A run never starts inside text-level content (a paragraph, a heading, a code block).
      assert.doesNotMatch(run.prefix, /<(p|h1|pre|code|a|em|td|th)[ >]/, `size ${size}: ${run.prefix}`);
      if (size >= 1e9) assert.equal(run.html, html);
    }
    if (size === 1) assert.ok(pieces.some((r) => r.depth >= 3), 'a small size cuts inside nested lists and tables');
  }
});

// The page's slice loop on a clock of its own: every character of a run costs `cost` ms, a
// frame 16 ms; `clock` is what the page reads of the time.
function fill(html, cost, clock) {
  let t = 0;
  const runs = new RunSlicer(new HtmlRuns(html), () => clock(t), { sliceMs: 5, most: 8192 });
  const slices = [];
  while (!runs.done()) {
    assert.ok(slices.length < 10000, 'the slices come to an end');
    const begun = t;
    const these = [];
    for (let run = runs.next(); run; run = runs.next()) { these.push(run.html); t += run.html.length * cost; }
    assert.ok(these.length > 0, 'every slice adds a run');
    slices.push({ runs: these, ms: t - begun });
    t += 16;
  }
  return slices;
}

test('a document goes in slices of about their time and runs of at most a quarter part, also on a clock of whole milliseconds', () => {
  const html = Array.from({ length: 10000 }, (_, i) => `<h2>Notes</h2>\n<p>text ${i} with <em>emphasis</em> and <code>code</code>.</p>\n<ul>\n<li>item</li>\n<li>another</li>\n</ul>\n`).join('');
  const block = 200;
  // The size the runs settle at: a quarter of a slice's work, at most a quarter part.
  for (const [what, cost, clock, settled] of [
    // A run of the first size takes under a millisecond: read as no time at all.
    ['a fast page, whole milliseconds', 0.0002, Math.floor, 6250],
    ['a fast page, a fine clock', 0.0002, (t) => t, 6250],
    ['a faster page, whole milliseconds', 0.00004, Math.floor, 8192],
    ['a slow page, whole milliseconds', 0.01, Math.floor, 1024],
  ]) {
    const slices = fill(html, cost, clock);
    const runs = slices.flatMap((s) => s.runs);
    assert.equal(runs.join(''), html, what);
    for (const r of runs) assert.ok(r.length <= 8192 + block, `${what}: a run of ${r.length}`);
    // A slice ends at most a clock step after its time, with the run begun before it.
    for (const s of slices) assert.ok(s.ms <= 5 + 1 + (8192 + block) * cost, `${what}: a slice of ${s.ms} ms`);
    const later = slices.slice(3, -1).flatMap((s) => s.runs).map((r) => r.length);
    assert.ok(later.length > 0, what);
    for (const n of later) assert.ok(n >= settled * 0.7 && n <= settled * 1.3 + block, `${what}: a run of ${n}, not about ${settled}`);
  }
});
