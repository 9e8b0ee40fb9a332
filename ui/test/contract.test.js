import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { CONTRACT, fromContract } from './contract.js';
import { unknownReads } from './contract-reads.js';

test('the contract names every command of the table and every event the core sends, and nothing else', () => {
  const table = readFileSync(new URL('../../src/app/command_table.cpp', import.meta.url), 'utf8');
  const commands = new Set([...table.matchAll(/^\s*\{ "([a-z0-9_]+)", Owner::/gm)].map((m) => m[1]));
  assert.ok(commands.size > 100, 'the command table was read');
  assert.deepEqual(Object.keys(CONTRACT.commands).filter((c) => !commands.has(c)), [], 'not in the command table');
  assert.deepEqual([...commands].filter((c) => !(c in CONTRACT.commands)), [], 'commands src/app/contract.json lacks');
  for (const [name, entry] of Object.entries(CONTRACT.commands)) {
    assert.ok('args' in entry && 'answer' in entry, `${name} has its arguments and its answer`);
  }
  const dir = new URL('../../src/', import.meta.url);
  const core = readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.cpp')).map((f) => readFileSync(new URL(f, dir), 'utf8')).join('\n');
  // Sent through the core's emitter, or by the window shell straight into the page.
  const emitted = new Set([...core.matchAll(/\b(?:emit(?:_to)?\((?:[^,()]+,\s*)?|PageEvent \{ )"([a-z0-9-]+)"/g)].map((m) => m[1]));
  assert.ok(emitted.has('hook-event'), 'the events the core sends were found');
  assert.deepEqual(Object.keys(CONTRACT.events).filter((e) => !emitted.has(e)), [], 'sent by no part of the core');
  assert.deepEqual([...emitted].filter((e) => !(e in CONTRACT.events)), [], 'events src/app/contract.json lacks');
  for (const shape of JSON.stringify(CONTRACT).matchAll(/"@([\w]+)/g)) assert.ok(shape[1] in CONTRACT.shapes, `@${shape[1]} is a shape`);
});

// Reads the check finds that are not faults, each with the reason.
const NOT_READ = {
  'settings.js project_folders p.cwd': 'the page also takes a folder given as an object; the core gives plain paths, and those are read',
  'settings.js project_folders p.path': 'the same',
  // The board's page adds its own fields to the board it read: the scan, while the scan is
  // asked for, and why a folder read as no project.
  'vorn.js vorn_read files.scan': "the page's own field: the answer of vorn_scan, joined on the ship step",
  'vorn.js vorn_read > boardState > blockingFindings files.scan': 'the same',
  'vorn.js vorn_read > boardState f.scanPending': "the page's own field: the scan is asked for",
  'vorn.js vorn_read > boardState f.gone': "the page's own field: the folder went away (vorn_read answered null)",
  'vorn.js vorn_read > boardState f.lost': "the page's own field: the folder is there, its project record is not",
  'vorn.js vorn_read > boardState > boardName > pick v.trim': "the idea's title, text, which the reading takes for the idea itself (x && typeof x.text ...)",
};

test('every field the pages read of an answer or an event, and every argument they give, is in the contract', () => {
  const { unknown, found, args } = unknownReads();
  assert.deepEqual(unknown.filter((u) => !(u in NOT_READ)), [], 'read by the pages, missing from src/app/contract.json');
  assert.deepEqual(Object.keys(NOT_READ).filter((u) => !unknown.includes(u)), [], 'listed as not a fault, yet no longer found');
  assert.deepEqual(args, [], 'arguments the pages give that src/app/contract.json does not name');
  // The reading reaches the joins that went wrong before; if it stops finding them, it checks nothing.
  for (const join of ['command:work_commit', 'event:phone-did', 'event:job-run', 'event:hook-event', 'event:turn-update', 'command:usage_report', 'command:turns_list'])
    assert.ok(found.has(join), `${join} is found read by a page`);
});

test('a copy of an answer is built from the contract, and a field it lacks is refused', () => {
  assert.deepEqual(fromContract('command:work_commit', { pushed: true }),
    { committed: { hash: '', subject: '' }, pushed: true, push_error: null });
  assert.deepEqual(fromContract('event:phone-did', { detail: { how: 'deny' } }), { phone: '', what: '', detail: { how: 'deny' } });
  assert.deepEqual(fromContract('command:turns_list', [{ id: 't1', files: [{ path: 'a' }] }])[0].files, [{ status: '', path: 'a' }]);
  const refused = [
    ['command:work_commit', { pushError: 'x' }],
    ['event:phone-did', { detail: { kind: 'deny' } }],
    ['command:turns_list', [{ files: [{ name: 'a' }] }]],
    ['event:hook-event', { hook_event: 'Stop' }],
  ];
  for (const [name, given] of refused) assert.throws(() => fromContract(name, given), /is not in the contract/, JSON.stringify(given));
  assert.throws(() => fromContract('command:no_such_command'), /is not in the contract/);
});
