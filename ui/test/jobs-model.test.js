import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import {
  statusWord, relTime, elapsed, cronToPattern, patternToCron, patternControls, permissionSummary, rowLines, jobsBadge, jobInput,
  runFooter, runOutcome,
} from '../src/jobs-model.js';

const MIN = 60000;

test('relative and elapsed times at their edges', () => {
  const now = 1_700_000_000_000;
  for (const [d, want] of [[20000, 'now'], [-29000, 'now'], [5 * MIN, 'in 5m'], [-59 * MIN, '59m ago'], [60 * MIN, 'in 1h'],
    [-150 * MIN, '3h ago'], [1440 * MIN, 'in 1d'], [-3 * 1440 * MIN, '3d ago']]) {
    assert.equal(relTime(now + d, now), want, String(d));
  }
  for (const [s, want] of [[0, '0s'], [59, '59s'], [60, '1m 00s'], [65, '1m 05s'], [3599, '59m 59s'], [3600, '1h 00m'], [3720, '1h 02m']]) {
    assert.equal(elapsed(now - s * 1000, now), want, String(s));
  }
  assert.equal(statusWord('attention'), 'needs attention');
  assert.equal(statusWord('timeout'), 'timed out');
  assert.equal(statusWord('error'), 'failed');
  assert.equal(statusWord('odd'), 'odd');
});

test('cron opens as schedule controls and the controls write cron back', () => {
  const opens = [
    ['15 9 * * 1-5', { p: 'weekdays', time: '09:15' }],
    ['30 8 1 * 1', { p: 'custom', time: '08:30' }],
    ['*/5 * * * *', { p: 'minutes', every: 5 }],
    ['0 * * * *', { p: 'hourly' }],
    ['0 7 * * 0', { p: 'weekly', day: 0, time: '07:00' }],
    ['0 7 * * 7', { p: 'weekly', day: 0 }],
    ['0 6 12 * *', { p: 'monthly', dom: 12 }],
    ['0 6 * 1 *', { p: 'custom' }],
    ['0 9 * *', { p: 'custom', time: '09:00' }],
    ['5 10 * * *', { p: 'daily', time: '10:05' }],
  ];
  for (const [cron, want] of opens) {
    const got = cronToPattern(cron);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, cron + ' ' + k);
  }
  const writes = [
    [{ p: 'weekly', time: '09:05', day: 0 }, '5 9 * * 0'],
    [{ p: 'monthly', time: '06:00', dom: 31 }, '0 6 28 * *'],
    [{ p: 'monthly', time: '06:00', dom: '' }, '0 6 1 * *'],
    [{ p: 'minutes', every: '' }, '*/15 * * * *'],
    [{ p: 'minutes', every: 90 }, '*/59 * * * *'],
    [{ p: 'weekdays', time: '18:00' }, '0 18 * * 1-5'],
    [{ p: 'hourly', time: '10:00' }, '0 * * * *'],
    [{ p: 'daily', time: '' }, '0 9 * * *'],
    [{ p: 'custom' }, '1 2 3 4 5'],
  ];
  for (const [pat, want] of writes) assert.equal(patternToCron(pat, ' 1 2 3 4 5 '), want, JSON.stringify(pat));
  assert.deepEqual(patternControls('weekly'), { time: true, day: true, every: false, dom: false, cronEditable: false });
  assert.equal(patternControls('custom').cronEditable, true);
});

test('the permission summary names what is allowed, in order', () => {
  assert.equal(permissionSummary({ full_auto: true, read: true }, true), 'The agent may do anything a normal session in auto mode can.');
  assert.equal(permissionSummary({ read: true, edit: true, web_fetch: true }, true),
    'The agent may only: read files, fetch web pages, run the listed commands, edit files. Everything else is denied.');
  assert.equal(permissionSummary({}, false), 'No tools allowed - the agent can only think and write the report.');
});

test('list rows, badge and what a finished run tells', () => {
  const now = 1_700_000_000_000;
  const [job] = fromContract('command:jobs_list', [{ id: 'a', name: 'A', enabled: true, schedule: 'daily at 09:00', next_ms: now + 5 * MIN, notify: 'attention', folder: '/w',
    last: { status: 'attention', started_ms: now - 2 * 60 * MIN, summary: 'check it' } }]);
  assert.deepEqual(rowLines(job, now), { dot: 'attention', schedule: 'daily at 09:00 · next in 5m', last: 'needs attention 2h ago · check it', startError: '' });
  assert.equal(rowLines({ ...job, error: 'bad number in x' }, now).schedule, 'schedule error: bad number in x');
  assert.equal(rowLines({ ...job, enabled: false, kind: 'review' }, now).schedule, 'runs when you click Review');
  assert.equal(rowLines({ ...job, enabled: false }, now).schedule, 'paused');
  assert.equal(rowLines({ ...job, last: null }, now, 'no such job').last, 'never run');
  assert.equal(rowLines({ ...job, last: null }, now, 'no such job').startError, 'Could not start it: no such job');
  assert.match(rowLines({ ...job, running: true, running_since_ms: now, timeout_min: 10 }, now).last, /^Running since \d+:\d\d, stops itself after 10 min$/);

  assert.deepEqual(jobsBadge([job, { last: { status: 'ok' } }]), { kind: 'needs', count: 1 });
  assert.deepEqual(jobsBadge([{ running: true }, { last: { status: 'ok' } }]), { kind: 'info', count: 1 });
  assert.equal(jobsBadge([]), null);

  const run = (fields) => fromContract('event:job-run', fields);
  const ok = runOutcome(run({ job_id: 'a', job_name: 'A', status: 'ok', summary: 'fine' }), [job]);
  assert.equal(ok.kind, 'job-ok');
  assert.equal(ok.tell, false);
  const bad = runOutcome(run({ job_id: 'a', job_name: 'A', status: 'timeout', summary: '' }), [job]);
  assert.deepEqual([bad.kind, bad.tell, bad.title, bad.body, bad.attention], ['job-error', true, '⚠ A: timed out', 'Open the report in Brambletide', true]);
  assert.equal(runOutcome(run({ job_id: 'a', job_name: 'A', status: 'attention' }), [{ ...job, notify: 'never' }]).tell, false);
  assert.equal(runOutcome(run({ job_id: 'gone', job_name: 'G', status: 'ok' }), []).tell, true);
  assert.equal(runFooter({ trigger: 'manual', started_ms: 0, finished_ms: 400, turns: 3, cost_usd: 0.1234 }, 'Mon'), 'manual run · Mon · 1s · 3 turns · $0.123');
  assert.equal(runFooter({ trigger: 'schedule', started_ms: 0, finished_ms: 400, turns: 1 }, 'Mon'), 'schedule run · Mon · 1s · 1 turn');
});

test('the dialog fields become job_save input', () => {
  const base = { id: null, name: 'N', folder: ' /w ', prompt: 'p', cron: '0 9 * * *', enabled: true, notify: 'always', commandsOn: true,
    commandsText: ' curl * \n\n git log *', timeout: '', budget: '0', model: ' ', read: true, secrets: [{ name: ' TOKEN ', value: 'v ' }, { name: ' ', value: 'x' }] };
  const { input } = jobInput(base);
  assert.equal(input.timeout_min, 10);
  assert.equal(input.max_cost, null);
  assert.equal(input.model, null);
  assert.equal(input.folder, '/w');
  assert.deepEqual(input.permissions.commands, ['curl *', 'git log *']);
  assert.deepEqual(input.secrets, [{ name: 'TOKEN', value: 'v ' }]);
  assert.deepEqual(jobInput({ ...base, commandsOn: false }).input.permissions.commands, []);
  assert.equal(jobInput({ ...base, timeout: '0', budget: '2.5' }).input.max_cost, 2.5);
  assert.equal(jobInput({ ...base, secrets: [{ name: 'NEW', value: '' }] }).problem, 'Enter a value for NEW (or remove that row).');
  assert.equal(jobInput({ ...base, secrets: [{ name: 'OLD', value: '' }] }, ['OLD']).problem, undefined);
});
