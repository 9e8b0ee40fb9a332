// Builds the stored pages into dist/: index.html and phone.html at the
// top, hashed scripts and styles under assets/.
//
// The whole folder is made in memory first, and only the files whose bytes
// changed are written (and the ones no longer made removed): the program's
// build packs the pages again whenever a file of dist/ is newer, so a build
// with nothing changed must leave them as they are.
import { build } from 'esbuild';
import { readFileSync, writeFileSync, rmSync, mkdirSync, readdirSync, existsSync } from 'node:fs';
import { iconPng } from './phone-icons.mjs';
import { basename, dirname, join, relative } from 'node:path';

const out = 'dist';
const made = new Map(); // path under dist/ -> bytes

const result = await build({
  entryPoints: { index: 'src/main.js', phone: 'src/phone.js', model: 'src/model.js' },
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'safari16',
  minify: true,
  sourcemap: false,
  outdir: out + '/assets',
  write: false,
  entryNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});
for (const f of result.outputFiles) made.set(relative(out, f.path), f.contents);

// Maps each entry to its script and style files.
const files = {};
for (const [file, info] of Object.entries(result.metafile.outputs)) {
  if (!info.entryPoint) continue;
  const name = basename(info.entryPoint).replace(/\.js$/, '');
  // The entry's static imports are named in the page too, so they load beside the entry
  // rather than after it has been read.
  const preload = info.imports.filter((i) => i.kind === 'import-statement').map((i) => '/assets/' + basename(i.path));
  files[name] = { js: '/assets/' + basename(file), css: info.cssBundle ? '/assets/' + basename(info.cssBundle) : null, preload };
}

function page(src, entry, dest) {
  const f = files[entry];
  let html = readFileSync(src, 'utf8');
  const tags = `<script type="module" src="${f.js}"></script>` + (f.css ? `\n<link rel="stylesheet" href="${f.css}">` : '')
    + f.preload.map((p) => `\n<link rel="modulepreload" href="${p}">`).join('');
  html = html.replace(/<script type="module" src="\.\/src\/[a-z]+\.js"><\/script>/, tags);
  made.set(dest, Buffer.from(html));
}
page('index.html', 'main', 'index.html');
page('phone.html', 'phone', 'phone.html');

// The phone page's installation files: the service worker at the top (its
// scope is the whole page), the manifest and the icons under phone/.
const sw = await build({
  entryPoints: ['src/phone-sw.js'],
  bundle: true,
  format: 'iife',
  target: 'safari16',
  minify: true,
  outfile: out + '/phone-sw.js',
  write: false,
  legalComments: 'none',
  logLevel: 'warning',
});
for (const f of sw.outputFiles) made.set(relative(out, f.path), f.contents);
for (const file of files_under('public')) made.set(relative('public', file), readFileSync(file));
for (const size of [256, 512]) made.set('phone/icon-' + size + '.png', iconPng(size));

function files_under(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files_under(join(dir, e.name)) : [join(dir, e.name)]);
}

for (const [path, bytes] of made) {
  const dest = join(out, path);
  if (existsSync(dest) && Buffer.compare(readFileSync(dest), Buffer.from(bytes)) === 0) continue;
  mkdirSync(dirname(dest), { recursive: true });
  writeFileSync(dest, bytes);
}
for (const file of files_under(out)) {
  if (!made.has(relative(out, file))) rmSync(file);
}
