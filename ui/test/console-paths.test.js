import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as C from '../src/console-paths.js';

test('file path candidates in console lines', () => {
  const paths = (s) => C.pathCandidates(s).map((c) => [c.path, c.line, c.col]);
  assert.deepEqual(paths('edit src/app.js:12:4 now'), [['src/app.js', 12, 4]]);
  assert.deepEqual(paths('see README.md'), [['README.md', null, null]]);
  assert.deepEqual(paths('mail me@host.com'), []);
  assert.deepEqual(paths('version 1.2.3'), []);
  assert.deepEqual(paths('Cargo.TOML and Makefile.am'), [['Cargo.TOML', null, null], ['Makefile.am', null, null]]);
  assert.deepEqual(paths('foo.Tsx:3'), [['foo.Tsx', 3, null]]);
  assert.deepEqual(paths('./a/b.c'), [['./a/b.c', null, null]]);
});

test('path cache asks again only after 20 s and treats failures as no file', async () => {
  let now = 0;
  const asked = [];
  let fail = false;
  const cache = new C.PathCache(async (cwd, list) => { asked.push(list); if (fail) throw new Error('x'); return list.map((c) => (c === 'a.js' ? '/w/a.js' : null)); }, () => now);
  assert.deepEqual(await cache.lookup('/w', ['a.js', 'b.js']), ['/w/a.js', null]);
  now = 20000;
  await cache.lookup('/w', ['a.js']);
  assert.equal(asked.length, 1);
  now = 20001;
  fail = true;
  assert.deepEqual(await cache.lookup('/w', ['a.js']), [null]);
  assert.equal(asked.length, 2);
});
