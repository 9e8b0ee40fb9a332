import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  sizeText, ageText, samePath, shownRoots, buildTree, defaultOpen, resolveDocPath, pictureSource, linkTarget, uniqueSlugs,
  bareLinks, markParts, isMarkdownName, filterWords, fileMatches,
} from '../src/docs-model.js';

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
  const roots = [
    { root: '/z', name: 'zeta', is_repo: true, files: [], sessions: [], added: [] },
    { root: '/e', name: 'empty', is_repo: false, files: [], sessions: [], added: [] },
    { root: '/a', name: 'alpha', is_repo: false, files: [{ path: 'x.md' }], sessions: [], added: [] },
    { root: '/s', name: 'sess', is_repo: true, files: [], sessions: ['s2'], added: [] },
    { root: '/act', name: 'active', is_repo: false, files: [{ path: 'a.md' }], sessions: ['s1'], added: [] },
  ];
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

test('slugs, bare addresses and marks', () => {
  assert.deepEqual(uniqueSlugs(['Notes', 'Notes', 'Hello, World!', ' Ça va ']), ['notes', 'notes-1', 'hello-world', 'ça-va']);
  const t = 'see https://x.org/a_(b)), and (https://y.org/p). http://z.org?';
  assert.deepEqual(bareLinks(t).map(([s, e]) => t.slice(s, e)), ['https://x.org/a_(b)', 'https://y.org/p', 'http://z.org']);
  assert.deepEqual(markParts('Needle needle', 'NEEDLE'), [['Needle', true], [' ', false], ['needle', true]]);
  assert.deepEqual(markParts('İx', 'x'), [['İx', false]]);
});
