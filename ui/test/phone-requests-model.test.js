import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import * as M from '../src/phone-requests-model.js';

const templates = [
  { id: 't1', name: 'Fix', folder: '/w/api', mode: 'plan', model: 'opus', prompt: 'fix it', tries: 1 },
  { id: 't2', name: 'Race', folder: '/w/api', mode: 'default', prompt: '', tries: 3 },
  { id: 't3', name: 'Tree', folder: '/w/web', worktree: true },
];

test('templates as a phone is offered them', () => {
  assert.deepEqual(M.phoneTemplates(templates).map((t) => [t.id, t.folder, t.prompt]), [
    ['t1', '/w/api', true], ['t2', '/w/api', false], ['t3', '/w/web', false],
  ]);
  assert.equal(M.phoneTemplates(templates)[0].summary, 'api, plan mode, opus');
  assert.deepEqual(M.phoneTemplates(undefined), []);
});

test('what a phone start creates', () => {
  const cases = [
    ['template with its own prompt', { template: 't1', prompt: '  ' },
      { folder: '/w/api', name: 'Fix', worktree: false, prompt: 'fix it', tries: 1, flags: ['--permission-mode', 'plan', '--model', 'opus'] }],
    ['template prompt replaced, trimmed', { template: 't1', prompt: ' now this ' },
      { folder: '/w/api', name: 'Fix', worktree: false, prompt: 'now this', tries: 1, flags: ['--permission-mode', 'plan', '--model', 'opus'] }],
    ['tries without a first message', { template: 't2' }, { error: M.TRIES_NEED_PROMPT }],
    ['tries with one', { template: 't2', prompt: 'go' },
      { folder: '/w/api', name: 'Race', worktree: true, prompt: 'go', tries: 3, flags: ['--permission-mode', 'default'] }],
    ['template gone', { template: 'nope', cwd: '/w/api' }, { error: M.TEMPLATE_GONE }],
    ['folder, default mode passes no flag', { cwd: '/w/api', name: 'n', prompt: 'p', mode: 'default', model: '' },
      { folder: '/w/api', name: 'n', worktree: false, prompt: 'p', tries: 1, flags: [] }],
    ['folder with mode and model', { cwd: '/w/api', mode: 'acceptEdits', model: 'sonnet' },
      { folder: '/w/api', name: '', worktree: false, prompt: '', tries: 1, flags: ['--permission-mode', 'acceptEdits', '--model', 'sonnet'] }],
  ];
  for (const [name, args, want] of cases) assert.deepEqual(M.phoneStartPlan(args, templates), want, name);
});

test('the requests this build carries out', () => {
  for (const cmd of ['start', 'templates', 'rename', 'end', 'docs_scope', 'resume']) assert.ok(M.PHONE_REQUESTS.has(cmd), cmd);
  for (const cmd of ['vorn', 'vorn_do', 'vorn_new', 'activity', 'reminders', 'remind', 'other']) assert.ok(!M.PHONE_REQUESTS.has(cmd), cmd);
  assert.equal(M.failedLine('rename'), 'phone: rename failed');
  assert.deepEqual(M.docsScopeOf([{ id: 'a', cwd: '/x', name: 'n' }], ['/d', 3]), { sessions: [{ id: 'a', cwd: '/x' }], added: ['/d'] });
});

test('what a phone did becomes one Activity entry', () => {
  const ctx = (last, now = 1000000) => ({
    record: (id) => (id === 's1' ? { name: 'api', cwd: '/w/api' } : null),
    jobName: (id) => (id === 'j1' ? 'nightly' : ''),
    last,
    now,
  });
  const cases = [
    ['commit in a repo', { phone: 'Pixel', what: 'commit', detail: { session: '', repo: '/w/r', push: true } }, null,
      { kind: 'phone', text: 'Commit made from Pixel, and pushed', where: '/w/r', sid: null }],
    ['start of a known session', { phone: 'Pixel', what: 'start', detail: { session: 's1' } }, null,
      { kind: 'phone', text: 'Started from Pixel: api', where: '/w/api', sid: 's1' }],
    ['start of an unknown session', { phone: 'Pixel', what: 'start', detail: { session: 'zz' } }, null,
      { kind: 'phone', text: 'Started from Pixel', where: '', sid: null }],
    ['job by name', { phone: 'Pixel', what: 'run_job', detail: { job: 'j1' } }, null,
      { kind: 'phone', text: 'Job started from Pixel: nightly', where: '', sid: null }],
    ['reword gives nothing', { phone: 'Pixel', what: 'git', detail: { action: 'reword' } }, null, null],
    ['same sentence within two minutes', { phone: 'Pixel', what: 'git', detail: { action: 'push' } },
      { text: 'git push run from Pixel', at: 1000000 - 119999 }, null],
    ['same sentence after two minutes', { phone: 'Pixel', what: 'git', detail: { action: 'push' } },
      { text: 'git push run from Pixel', at: 1000000 - 120000 }, { kind: 'phone', text: 'git push run from Pixel', where: '', sid: null }],
    ['no detail', { phone: 'Pixel', what: 'end' }, null, { kind: 'phone', text: 'Session ended from Pixel', where: '', sid: null }],
    // The answer's kind is the phone's "how", as the core passes it on.
    ['a refusal', { phone: 'Pixel', what: 'answer', detail: { session: 's1', how: 'deny' } }, null,
      { kind: 'phone', text: 'Refused from Pixel: api', where: '/w/api', sid: 's1' }],
    ['an allow just after a refusal is its own entry', { phone: 'Pixel', what: 'answer', detail: { session: 's1', how: 'allow' } },
      { text: 'Refused from Pixel: api', at: 1000000 - 1000 }, { kind: 'phone', text: 'Allowed from Pixel: api', where: '/w/api', sid: 's1' }],
    ['a question answered', { phone: 'Pixel', what: 'answer', detail: { session: 's1', how: 'pick' } }, null,
      { kind: 'phone', text: 'Answered from Pixel: api', where: '/w/api', sid: 's1' }],
  ];
  for (const [name, payload, last, want] of cases) assert.deepEqual(M.phoneDidEntry(fromContract('event:phone-did', payload), ctx(last)), want, name);
});
