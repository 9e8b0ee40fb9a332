import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { pillPlace } from '../src/pill-model.js';
import { notifyWanted, toastTexts } from '../src/activity-model.js';

test('the selection pill stands above the selection, else under it, inside the console', () => {
  // An 80x20 grid of 10x20 pixel cells; the pill is 100x30.
  const grid = { cols: 80, rows: 20 }, area = { width: 800, height: 400 }, pill = { width: 100, height: 30 };
  const sel = (x, y, endY = y) => ({ start: { x, y }, end: { x: 0, y: endY } });
  // [selection, viewport top, expected]
  const cases = [
    [sel(10, 5), 0, { left: 100, top: 64 }],
    [sel(10, 105), 100, { left: 100, top: 64 }], // scrolled back
    [sel(0, 0, 1), 0, { left: 6, top: 46 }], // no room above: under its last line
    [sel(79, 5), 0, { left: 694, top: 64 }], // kept inside on the right
    [sel(3, 0, 19), 0, { left: 30, top: 364 }], // kept inside at the bottom
  ];
  for (const [s, top, want] of cases) assert.deepEqual(pillPlace(s, top, grid, area, pill), want, JSON.stringify(s));
});

test('notifications: which are wanted, and their words', () => {
  const cases = [
    ['needs', {}, true],
    ['needs', { notifyNeeds: false }, false],
    ['done', {}, false],
    ['done', { notifyDone: true }, true],
  ];
  for (const [kind, settings, want] of cases) assert.equal(notifyWanted(kind, settings), want, `${kind} ${JSON.stringify(settings)}`);
  assert.deepEqual(toastTexts('needs', 'api', 'w', 'Bash rm -rf build'), { title: '⚠ api needs you', body: 'w · Bash rm -rf build' });
  assert.deepEqual(toastTexts('done', 'api', 'w', ''), { title: '✓ api is done', body: 'w' });
});

test('every element id of the main page is given once', () => {
  const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
  const seen = new Set(), twice = [];
  for (const [, id] of html.matchAll(/\sid="([^"]+)"/g)) {
    if (seen.has(id)) twice.push(id);
    seen.add(id);
  }
  assert.deepEqual(twice, []);
});

// The commands of the core's table that no page sends, each with the reason. Any other command
// a page never names is served for nobody: a fault on one side or the other.
const NOT_SENT = {
  job_enable: 'the job dialog saves a job switched on or off with the rest of it (job_save)',
  window_focused: 'the page knows its own focus (document.hasFocus)',
  vorn_set_model: "a project's model is given when the project is made (vorn_create)",
};

test('every command of the core is sent by a page, or listed with why not', () => {
  const table = readFileSync(new URL('../../src/app/command_table.cpp', import.meta.url), 'utf8');
  const commands = [...table.matchAll(/^\s*\{ "([a-z0-9_]+)", Owner::/gm)].map((m) => m[1]);
  assert.ok(commands.length > 100, 'the command table was read');
  // The pages' code without its comments: a command named only in a comment is not sent.
  const dir = new URL('../src/', import.meta.url);
  const code = readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.js'))
    .map((f) => readFileSync(new URL(f, dir), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1'))
    .join('\n');
  const named = (c) => new RegExp(`['"\`]${c}['"\`]`).test(code);
  assert.deepEqual(commands.filter((c) => !named(c) && !(c in NOT_SENT)), [], 'commands no page sends');
  assert.deepEqual(Object.keys(NOT_SENT).filter((c) => !commands.includes(c) || named(c)), [], 'listed as not sent, yet sent or gone');
});
