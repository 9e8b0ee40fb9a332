import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import * as M from '../src/models-model.js';

test('the models text reads ids, sizes and prices, and writes them back', () => {
  const cases = [
    ['qwen 64k 1.25/10', [{ id: 'qwen', label: '', context: 65536, input: 1.25, output: 10 }]],
    ['qwen 512', [{ id: 'qwen', label: '', context: null, input: null, output: null }]],
    ['a 1m\na 2k\n\n  b $3/$15 1,024', [
      { id: 'a', label: '', context: 1048576, input: null, output: null },
      { id: 'b', label: '', context: 1024, input: 3, output: 15 },
    ]],
  ];
  for (const [text, want] of cases) assert.deepEqual(M.parseModels(text), want, text);
  assert.equal(M.modelsText(M.parseModels('a 1m\nb 64k 1.25/10\nc 1500')), 'a 1m\nb 64k 1.25/10\nc 1500');
  assert.equal(M.describeModel({ id: 'q', label: '', context: 65536, input: 1, output: 2 }), 'q (64k context, $1 / $2 per million tokens)');
});

test('drafts and key changes', () => {
  const edited = { id: 'loc', local: { file: '/m/a.gguf', port: 8093, gpuLayers: 40, source: 'https://hf.example/x' }, models: [{ id: 'a' }] };
  const same = M.draftOf({ local: true, name: 'L', file: ' /m/a.gguf ', context: '65536' }, edited);
  assert.deepEqual(same.models, [{ id: 'a' }]);
  assert.deepEqual(same.local, { file: '/m/a.gguf', context: 65536, port: 8093, gpu_layers: 40, template: null, source: 'https://hf.example/x' });
  assert.deepEqual(M.draftOf({ local: true, name: 'L', file: '/m/b.gguf', context: 32768 }, edited).models, []);
  const fresh = M.draftOf({ local: true, name: 'L', file: '/m/b.gguf', context: 32768 }, null);
  assert.equal(fresh.local.port, 0);
  assert.equal(fresh.local.gpu_layers, 99);
  const cases = [
    [{ typed: ' k ', forget: false, local: false, editing: {} }, 'k'],
    [{ typed: '', forget: true, local: false, editing: {} }, ''],
    [{ typed: '', forget: false, local: false, editing: {} }, null],
    [{ typed: '', forget: false, local: false, editing: null }, ''],
    [{ typed: 'k', forget: false, local: true, editing: {} }, ''],
  ];
  for (const [args, want] of cases) assert.equal(M.keyChange(args), want, JSON.stringify(args));
});

test('cards: buttons by state, lines and check texts', () => {
  const local = (state) => fromContract('command:models_list', [{ id: 'l', name: 'L', claudeCode: true, local: { file: '/m/a.gguf', context: 65536, port: 8091, fixedTemplate: true }, state, models: [{ id: 'a', context: 65536 }], reach: { local: true, says: 'Stays on this computer.' } }])[0];
  const keys = (row) => M.cardButtons(row).map((b) => b.key);
  assert.deepEqual(keys(local('running')), ['stop', 'test', 'try', 'edit', 'remove']);
  assert.deepEqual(keys(local('outside')), ['test', 'try', 'edit', 'remove']);
  assert.deepEqual(keys(local('stopped')), ['start', 'test', 'try', 'edit', 'remove']);
  // A server that is loading can be stopped; it is not offered to start again.
  assert.deepEqual(keys(local('starting')), ['stop', 'test', 'try', 'edit', 'remove']);
  assert.deepEqual(keys({ id: 'o', claudeCode: false, local: null, models: [] }), ['test', 'edit', 'remove']);
  assert.deepEqual(M.cardLines(local('running')), ['Running on port 8091', 'a.gguf · 64k context · its chat template was fixed for Claude Code', 'Stays on this computer.', 'a (64k context)']);
  assert.equal(M.cardLines({ address: 'https://x', hasKey: true, reach: { says: 's' }, models: [] })[0], 'https://x with a key');
  assert.equal(M.checkBusyText(local('stopped'), 'try'), 'Starting it, then running Claude Code on it...');
  assert.equal(M.checkBusyText(local('running'), 'test'), 'asking...');
  assert.equal(M.checkDoneText('try', fromContract('command:models_try_claude', { model: 'a', text: 'ok', ms: 1234 })), 'Claude Code ran on a and answered "ok" in 1.2s.');
  assert.equal(M.checkFailText('test', 'boom'), 'No answer: boom');
});

test('model choices and sizes', () => {
  const rows = fromContract('command:models_list', [
    { id: 'loc', name: 'Local', claudeCode: true, reach: { local: true }, models: [{ id: 'q', label: 'Qwen' }] },
    { id: 'gem', name: 'Gemini', claudeCode: false, reach: { local: false }, models: [{ id: 'g' }] },
  ]);
  const choices = M.modelChoices(rows);
  assert.deepEqual(choices.map((c) => c.value), ['opus', 'sonnet', 'haiku', 'fable', 'loc/q']);
  assert.equal(choices[4].label, 'Local: Qwen (this computer)');
  const sizes = [[4.2e9, '4.2 GB'], [2.5e7, '25 MB'], [1.5e6, '1.5 MB'], [200, '1 KB'], [12345, '12 KB']];
  for (const [n, want] of sizes) assert.equal(M.bytesText(n), want);
  assert.equal(M.downloadText(fromContract('event:model-download', { state: 'downloading', done: 5e8, total: 1e9 })), 'Downloading: 500 MB of 1.0 GB (50%)');
  assert.equal(M.downloadText(fromContract('event:model-download', { state: 'failed', error: 'x' })), null);
});

import * as W from '../src/workers-model.js';

test('worker run blocks', () => {
  // A run as workers_list answers it.
  const runOf = (o) => fromContract('command:workers_list', [o])[0];
  const run = runOf({ id: 'w1', kind: 'agent', entry_name: 'Local', model: 'q', task: 'look', started_ms: 1000, finished_ms: 13000, status: 'timeout', report: 'Stopped after 15 minutes.', tokens_in: 12400, tokens_out: 999, local: true });
  const b = W.runBlock(run);
  assert.equal(b.head, 'Task to Local (q)');
  assert.equal(b.stop, false);
  assert.equal(b.facts, 'stopped at its time limit · 12 s · 12k tokens in, 999 out · on this computer');
  assert.equal(b.mark, 'needs');
  assert.equal(b.reportTitle, 'The report');
  const running = W.runBlock(runOf({ ...run, status: 'running', finished_ms: null, report: '', tokens_in: 0, tokens_out: 0, local: false }), 4000);
  assert.equal(running.stop, true);
  assert.equal(running.facts, 'running · 3 s');
  assert.equal(running.reportTitle, null);
  assert.equal(W.runBlock(runOf({ ...run, kind: 'ask', tokens_in: 1250 })).head, 'Question to Local (q)');
  assert.ok(W.runBlock(runOf({ ...run, kind: 'ask', tokens_in: 1250 })).facts.includes('1.3k tokens in'));
});
