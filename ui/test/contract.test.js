import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { CONTRACT, fromContract } from './contract.js';
import { unknownReads } from './contract-reads.js';

test('the contract names only commands of the table and events the core sends', () => {
  const table = readFileSync(new URL('../../src/app/command_table.cpp', import.meta.url), 'utf8');
  const commands = new Set([...table.matchAll(/^\s*\{ "([a-z0-9_]+)", Owner::/gm)].map((m) => m[1]));
  assert.deepEqual(Object.keys(CONTRACT.commands).filter((c) => !commands.has(c)), [], 'not in the command table');
  const dir = new URL('../../src/', import.meta.url);
  const core = readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.cpp')).map((f) => readFileSync(new URL(f, dir), 'utf8')).join('\n');
  const sent = (e) => new RegExp(`\\bemit(?:_to)?\\((?:[^,()]+,\\s*)?"${e}"`).test(core);
  assert.deepEqual(Object.keys(CONTRACT.events).filter((e) => !sent(e)), [], 'sent by no part of the core');
  for (const shape of JSON.stringify(CONTRACT).matchAll(/"@([\w]+)/g)) assert.ok(shape[1] in CONTRACT.shapes, `@${shape[1]} is a shape`);
});

// Reads the check finds that are not faults, each with the reason.
const NOT_READ = {
  'settings.js project_folders p.cwd': 'the page also takes a folder given as an object; the core gives plain paths, and those are read',
  'settings.js project_folders p.path': 'the same',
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
