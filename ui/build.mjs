// Builds the stored pages into dist/: index.html and phone.html at the
// top, hashed scripts and styles under assets/.
import { build } from 'esbuild';
import { readFileSync, writeFileSync, rmSync, mkdirSync, cpSync } from 'node:fs';
import { iconPng } from './phone-icons.mjs';
import { basename } from 'node:path';

const out = 'dist';
rmSync(out, { recursive: true, force: true });
mkdirSync(out + '/assets', { recursive: true });

const result = await build({
  entryPoints: { index: 'src/main.js', phone: 'src/phone.js', model: 'src/model.js' },
  bundle: true,
  splitting: true,
  format: 'esm',
  target: 'safari16',
  minify: true,
  sourcemap: false,
  outdir: out + '/assets',
  entryNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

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
  writeFileSync(out + '/' + dest, html);
}
page('index.html', 'main', 'index.html');
page('phone.html', 'phone', 'phone.html');

// The phone page's installation files: the service worker at the top (its
// scope is the whole page), the manifest and the icons under phone/.
await build({
  entryPoints: ['src/phone-sw.js'],
  bundle: true,
  format: 'iife',
  target: 'safari16',
  minify: true,
  outfile: out + '/phone-sw.js',
  legalComments: 'none',
  logLevel: 'warning',
});
cpSync('public', out, { recursive: true });
for (const size of [256, 512]) writeFileSync(out + '/phone/icon-' + size + '.png', iconPng(size));
