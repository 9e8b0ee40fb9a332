import { test } from 'node:test';
import { fromContract } from './contract.js';
import assert from 'node:assert/strict';
import {
  dollars, tokensText, tokenTotal, agentsPart, contextFill, costTitle, byWorkspace, sessionRows, chartBars, figures, noteText,
  unpricedText,
} from '../src/usage-model.js';

test('money and token formats at their edges', () => {
  for (const [v, want] of [[0.004, '$0.00'], [1234.5, '$1,235'], [0, '$0'], [-3, '$0'], [null, '$0'], [99.994, '$99.99'], [100, '$100'], [12.5, '$12.50']]) {
    assert.equal(dollars(v), want, String(v));
  }
  for (const [v, want] of [[0, '0'], [999, '999'], [1000, '1k'], [999499, '999k'], [999500, '1M'], [1250000, '1.3M'],
    [9949999, '9.9M'], [12345678, '12M'], [999499999, '999M'], [999500000, '1B'], [1250000000, '1.3B'], [2e9, '2B']]) {
    assert.equal(tokensText(v), want, String(v));
  }
  assert.equal(tokenTotal({ input: 1, output: 2, cache_read: 3, cache_write: 4 }), 10);
  assert.equal(tokenTotal(null), 0);
});

test('context fill: level, title and the bar', () => {
  const full = contextFill({ ctx_tokens: 182000, ctx_limit: 200000 });
  assert.deepEqual([full.pct, full.level, full.shown], [91, 'full', true]);
  assert.equal(full.title, 'Context 91% full: 182k of 200k tokens - Claude will compact the conversation soon');
  assert.equal(contextFill({ ctx_tokens: 140000, ctx_limit: 200000 }).level, 'warn');
  const small = contextFill({ ctx_tokens: 2000, ctx_limit: 200000 });
  assert.deepEqual([small.pct, small.level, small.width, small.title], [1, 'ok', 4, 'Context 1% full: 2k of 200k tokens']);
  assert.equal(contextFill({ ctx_tokens: 500000, ctx_limit: 200000 }).pct, 100);
  const noLimit = contextFill({ ctx_tokens: 5000, ctx_limit: 0 });
  assert.deepEqual([noLimit.pct, noLimit.shown], [0, true]);
  assert.equal(contextFill({ ctx_tokens: 0, ctx_limit: 200000 }).shown, false);
});

const sess = (o) => fromContract('command:usage_sessions', [{ session: 'abcdef0123456789', cwd: '/w/api', cost: 1, tokens: { input: 1000, output: 0, cache_read: 0, cache_write: 0 },
  messages: 3, agents: 0, agent_tokens: null, agent_cost: 0, estimated: false, ctx_tokens: 0, ctx_limit: 0, ...o }])[0];

test('sessions group by workspace root, compared in lower case, most expensive first', () => {
  const rootOf = (f) => (f.toLowerCase().startsWith('/w/api') ? '/w/API' : f.startsWith('/w/') ? f : '');
  const rows = byWorkspace([sess({ cost: 2 }), sess({ cwd: '/w/api/sub', cost: 3 }), sess({ cwd: '/w/web', cost: 10 }),
    sess({ cwd: '', cost: 0.001 }), sess({ cwd: '/elsewhere', cost: 0 })], rootOf);
  assert.deepEqual(rows.map((r) => [r.root, r.name, r.cost, r.tokens]), [
    ['/w/web', 'web', 10, 1000], ['/w/API', 'API', 5, 2000], ['(unknown folder)', '(unknown folder)', 0.001, 1000], ['/elsewhere', 'elsewhere', 0, 1000]]);
  assert.deepEqual(rows.map((r) => r.width), [100, 50, 2, 2]);
  assert.deepEqual(byWorkspace([], rootOf), []);
});

test('session rows: names, details, agents and only the first twelve that cost', () => {
  const withAgents = sess({ agents: 2, agent_tokens: { input: 1500, output: 0, cache_read: 0, cache_write: 0 }, agent_cost: 0.4, estimated: true });
  const [a, b] = sessionRows([withAgents, sess({ cost: 0 }), sess({ session: 'x2', cwd: '' })], (id) => (id === 'x2' ? '' : null));
  assert.equal(a.name, 'api abcdef01');
  assert.equal(a.detail, '1k tokens, 3 replies, 2 agents, list price');
  assert.equal(a.title, '/w/api\nIncludes its 2 agents: 2k tokens, $0.40');
  assert.equal(a.costTitle, 'Cost of this session so far, at API prices (from the transcripts, at list price). Includes its 2 agents: 2k tokens, $0.40.');
  assert.equal(b.name, 'session x2');
  assert.equal(costTitle(sess({})), 'Cost of this session so far, at API prices.');
  assert.equal(sessionRows([sess({})], () => 'My work')[0].name, 'My work');
  assert.equal(sessionRows(Array.from({ length: 20 }, (_, i) => sess({ session: 's' + i }))).length, 12);
  assert.equal(agentsPart(sess({ agents: 1, agent_cost: 0 })), 'its 1 agent: 0 tokens, $0');
});

test('the chart: last fourteen days, wider bars for fewer, heights against the largest', () => {
  const days = Array.from({ length: 30 }, (_, i) => ({ day: `2026-11-${String(i + 1).padStart(2, '0')}`, cost: i === 29 ? 3 : i === 28 ? 0 : 0.01, tokens: { input: 10 } }));
  const c = chartBars(days, 'en-US');
  assert.equal(c.n, 14);
  assert.equal(c.heading, 'Cost per day, last 14 days');
  assert.equal(c.label, 'Cost per day, highest $3.00');
  assert.equal(c.bars[0].w, (280 - 26) / 14);
  assert.deepEqual([c.bars[13].h, c.bars[13].y], [60, 14]);
  assert.equal(c.bars[12].h, 0);
  assert.equal(c.bars[0].h, 2);
  assert.equal(c.bars[13].x + c.bars[13].w, 280);
  assert.match(c.bars[13].tip, /^Mon, Nov 30: \$3\.00, 10 tokens$/);
  const few = chartBars(days.slice(0, 3), 'en-US');
  assert.equal(few.bars[0].w, (280 - 4) / 3);
  assert.equal(few.heading, 'Cost per day, last 3 days');
  assert.equal(chartBars([], 'en-US').label, 'Cost per day, highest $0.01');
});

test('figures mark today over the budget; the note names unknown models', () => {
  const rep = fromContract('command:usage_report', { today: 12.5, week: 40, month: 150.2, prices_as_of: '2026-11-01', unknown_models: ['m-x', 'm-y'] });
  assert.deepEqual(figures(rep, 10).map((f) => [f.value, f.label, f.of, f.over]), [['$12.50', 'Today', 'of $10.00', true], ['$40.00', '7 days', '', false], ['$150', '30 days', '', false]]);
  assert.equal(figures(rep, undefined)[0].of, '');
  assert.equal(figures({ ...rep, today: 9.99 }, 10)[0].over, false);
  const [first, second] = noteText(rep);
  assert.match(first, /\(as of 2026-11-01\)\. A session's agents are counted in\.$/);
  assert.equal(second, 'On a subscription plan you are not billed per token - read this as what the same work would cost through the API.');
  assert.match(unpricedText(rep), /^No price is known for m-x, m-y: their sessions show their tokens and "price unknown", and the totals above leave them out\. A price can be added to your own price list, prices\.json/);
  assert.equal(unpricedText({ ...rep, unknown_models: [] }), '');
});

test('a session on a model without a price shows its tokens and "price unknown", and stays listed', () => {
  const sessions = [
    { session: 'a', cwd: '/w/app', cost: 2, tokens: { input: 10 }, messages: 1 },
    { session: 'b', cwd: '/w/new', cost: 0, tokens: { input: 62000 }, messages: 3, unpriced_models: ['claude-made-up-9-9'] },
    { session: 'c', cwd: '/w/app', cost: 1.5, tokens: { input: 500 }, messages: 2, unpriced_models: ['claude-made-up-9-9'] },
    { session: 'd', cwd: '/w/app', cost: 0, tokens: { input: 0 }, messages: 0, unpriced_models: ['claude-made-up-9-9'] },
  ];
  const rows = sessionRows(sessions, () => '');
  assert.deepEqual(rows.map((r) => [r.id, r.cost]), [['a', '$2.00'], ['b', 'price unknown'], ['c', '$1.50 + price unknown']]);
  assert.match(rows[1].detail, /^62k tokens/);
  assert.match(rows[1].costTitle, /^62k tokens\. No price is known for claude-made-up-9-9/);
  assert.deepEqual(byWorkspace(sessions, (c) => c).map((g) => [g.name, g.money]), [['app', '$3.50 + price unknown'], ['new', 'price unknown']]);
});
