import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  guardLimits, runawayReason, runawayTexts, usageTimerDue, budgetAlert, editKey, editedFile, otherEditor, collisionTexts,
} from '../src/guard-model.js';
import { fromContract } from './contract.js';

const usage = (report) => fromContract('command:usage_report', report);
const hook = (ev) => fromContract('event:hook-event', ev);

test('unset limits take their defaults and 0 switches one off', () => {
  assert.deepEqual(guardLimits({}), { tools: 500, cost: 50 });
  assert.deepEqual(guardLimits({ guardTools: 0, guardCost: 2.5 }), { tools: 0, cost: 2.5 });
});

test('the guard trips on cost first, then on calls', () => {
  const cases = [
    // [turn, cost now, limits, reason]
    [{ calls: 3, startCost: 1 }, 3.5, { tools: 500, cost: 2 }, 'this turn has cost $2.50 (limit $2)'],
    [{ calls: 10, startCost: 1 }, 3.5, { tools: 10, cost: 2 }, 'this turn has cost $2.50 (limit $2)'],
    [{ calls: 10, startCost: 1 }, 1.5, { tools: 10, cost: 2 }, 'this turn has made 10 tool calls (limit 10)'],
    [{ calls: 9, startCost: 1 }, 1.5, { tools: 10, cost: 2 }, ''],
    [{ calls: 10, startCost: 1 }, null, { tools: 0, cost: 0.01 }, ''],
    [{ calls: 1e6, startCost: 0 }, 1e6, { tools: 0, cost: 0 }, ''],
    [{ calls: 0, startCost: 5 }, 4, { tools: 0, cost: 0.01 }, ''],
  ];
  for (const [turn, cost, limits, want] of cases) assert.equal(runawayReason(turn, cost, limits), want, JSON.stringify([turn, cost, limits]));
});

test('the guard tells what it did', () => {
  const t = runawayTexts('fixer', 'this turn has made 9 tool calls (limit 9)', true);
  assert.equal(t.activity, 'fixer may be running away: this turn has made 9 tool calls (limit 9) - interrupted');
  assert.equal(t.body, 'this turn has made 9 tool calls (limit 9). It was interrupted.');
  assert.equal(runawayTexts('fixer', 'r', false).body, 'r. Open it to check.');
  assert.equal(t.console, 'runaway guard: this turn has made 9 tool calls (limit 9) - interrupted (Esc). Change the limits in Settings, Notifications.');
});

test('the timer asks only while the cost limit is on and a session works', () => {
  const working = [{ status: 'working' }];
  assert.equal(usageTimerDue({}, working), true);
  assert.equal(usageTimerDue({ guardCost: 0 }, working), false);
  assert.equal(usageTimerDue({}, [{ status: 'idle' }]), false);
});

test('the budget alert comes once a day', () => {
  const report = usage({ days: [{ day: '2026-12-15' }, { day: '2026-12-16' }], today: 12.345 });
  const a = budgetAlert(report, { dailyBudget: 10 });
  assert.deepEqual(a, {
    day: '2026-12-16', title: "Today's Claude usage passed $10.00",
    body: '$12.35 so far today (at API prices). Open Usage for the breakdown.',
    activity: "Today's Claude usage passed $10.00: $12.35 so far",
  });
  assert.equal(budgetAlert(report, { dailyBudget: 10, budgetAlertDay: '2026-12-16' }), null);
  assert.notEqual(budgetAlert(report, { dailyBudget: 10, budgetAlertDay: '2026-12-15' }), null);
  assert.equal(budgetAlert(report, { dailyBudget: 20 }), null);
  assert.equal(budgetAlert(report, {}), null);
  assert.equal(budgetAlert(usage({ days: [], today: 12.345 }), { dailyBudget: 12.345 }).day, '');
});

test('the budget alert says it cannot count sessions on a model without a price', () => {
  const s = { tokens: { input: 62000 }, unpriced_models: ['claude-made-up-9-9'] };
  const report = usage({ days: [{ day: '2026-12-16' }], today: 0, sessions: [s, { tokens: { input: 5 }, cost: 0 }] });
  const a = budgetAlert(report, { dailyBudget: 10 });
  assert.equal(a.title, "Today's Claude usage cannot all be counted against $10.00");
  assert.equal(a.body, '$0 counted so far today. The budget alert cannot count 1 session today on claude-made-up-9-9: no price is known for it (62k tokens).');
  assert.equal(a.day, '2026-12-16 unpriced');
  assert.equal(budgetAlert(report, { dailyBudget: 10, budgetAlertDay: a.day }), null);
  // Said once; the budget passed later that day is still told.
  const over = budgetAlert(usage({ ...report, today: 11 }), { dailyBudget: 10, budgetAlertDay: a.day });
  assert.match(over.body, /^\$11\.00 so far today \(at API prices\)\. Open Usage for the breakdown\. The budget alert cannot count 1 session/);
});

test('two sessions editing one file within the half hour are found', () => {
  assert.equal(editKey('C:\\A\\B.txt'), 'c:/a/b.txt');
  assert.equal(editedFile(hook({ hook_event_name: 'PostToolUse', tool_name: 'Write', tool_input: { file_path: '/x' } })), '/x');
  assert.equal(editedFile(hook({ hook_event_name: 'PostToolUse', tool_name: 'NotebookEdit', tool_input: { notebook_path: '/n' } })), '/n');
  assert.equal(editedFile(hook({ hook_event_name: 'PreToolUse', tool_name: 'Write', tool_input: { file_path: '/x' } })), '');
  assert.equal(editedFile(hook({ hook_event_name: 'PostToolUse', tool_name: 'Read', tool_input: { file_path: '/x' } })), '');
  const edits = new Map([
    ['a', new Map([['/f', 1000]])],
    ['b', new Map([['/f', 1000]])],
    ['c', new Map([['/g', 1000]])],
  ]);
  const live = (id) => id !== 'b';
  assert.equal(otherEditor(edits, 'c', '/f', 2000, live), 'a');
  assert.equal(otherEditor(edits, 'a', '/f', 2000, live), null);
  assert.equal(otherEditor(edits, 'c', '/f', 1000 + 1800001, live), null);
  const t = collisionTexts('x.js', 'one', 'two');
  assert.equal(t.mine, 'two: x.js');
  assert.equal(t.theirs, 'one: x.js');
  assert.equal(t.body, 'one and two both changed it in the last half hour - the later write wins.');
});
