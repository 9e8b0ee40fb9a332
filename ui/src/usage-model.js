// What the Usage panel shows, without the page: the money, token and
// context formats (the session bar uses them too), the grouping by
// workspace, the session rows, the chart's geometry and the texts.

import { plural } from './model.js';

// Made on first use: the first Intl object of a page loads locale data, which
// the page's start does not need.
let grouped = null;

// Dollars: cents below 100, whole grouped dollars from 100, "$0" for nothing.
export function dollars(v) {
  const n = Number(v);
  if (!Number.isFinite(n) || n <= 0) return '$0';
  if (n < 100) return '$' + n.toFixed(2);
  grouped ||= new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
  return '$' + grouped.format(Math.round(n));
}

// The models of a session without a price (their tokens have no known cost).
export const unpricedOf = (s) => (s && Array.isArray(s.unpriced_models) ? s.unpriced_models.filter(Boolean) : []);

// A cost where a model without a price had a part in it: "price unknown", after the dollars
// the priced part came to when there was one.
export function costWords(cost, unpriced) {
  if (!unpriced) return dollars(cost);
  return Number(cost) > 0 ? dollars(cost) + ' + price unknown' : 'price unknown';
}

const oneDecimal = (x) => x.toFixed(1).replace(/\.0$/, '');

// Token counts: exact below a thousand, then k, M and B.
export function tokensText(v) {
  const n = Math.max(0, Number(v) || 0);
  if (n < 1000) return String(Math.round(n));
  if (n < 999500) return Math.round(n / 1000) + 'k';
  if (n >= 999.5e6) return oneDecimal(n / 1e9) + 'B';
  if (n < 10e6) return oneDecimal(n / 1e6) + 'M';
  return Math.round(n / 1e6) + 'M';
}

// A tokens record's total: the four kinds summed.
export function tokenTotal(t) {
  if (!t || typeof t !== 'object') return Number(t) || 0;
  return ['input', 'output', 'cache_read', 'cache_write'].reduce((s, k) => s + (Number(t[k]) || 0), 0);
}

export const agentsText = (n) => (n === 1 ? '1 agent' : `${n} agents`);

// The agents' part of a session, or '' when it had none.
export function agentsPart(s) {
  if (!s || !(s.agents > 0)) return '';
  return `its ${agentsText(s.agents)}: ${tokensText(tokenTotal(s.agent_tokens))} tokens, ${dollars(s.agent_cost)}`;
}

// How full a session's context is: the percentage, its level, the title,
// whether a bar is drawn and how wide.
export function contextFill(s) {
  const known = s && Number(s.ctx_tokens) > 0;
  const limit = s && Number(s.ctx_limit) > 0 ? Number(s.ctx_limit) : 0;
  const pct = known && limit ? Math.min(100, Math.round((Number(s.ctx_tokens) / limit) * 100)) : 0;
  const level = pct >= 90 ? 'full' : pct >= 70 ? 'warn' : 'ok';
  let title = `Context ${pct}% full: ${tokensText(known ? s.ctx_tokens : 0)} of ${tokensText(limit)} tokens`;
  if (pct >= 90) title += ' - Claude will compact the conversation soon';
  return { pct, level, title, shown: !!known, width: Math.max(4, pct) };
}

export function costTitle(s) {
  const unpriced = unpricedOf(s);
  if (unpriced.length) {
    return `${tokensText(tokenTotal(s.tokens))} tokens. No price is known for ${unpriced.join(', ')}, so what they cost is not counted: its price can be added to your own price list (prices.json in Brambletide's data folder).`;
  }
  let t = 'Cost of this session so far, at API prices';
  if (s.estimated) t += ' (from the transcripts, at list price)';
  t += '.';
  const part = agentsPart(s);
  if (part) t += ` Includes ${part}.`;
  return t;
}

// "YYYY-MM-DD" as the locale's short weekday, day and month, read at local noon.
export function dayLabel(day, locale) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(day || ''));
  if (!m) return String(day || '');
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12);
  return d.toLocaleDateString(locale, { weekday: 'short', day: 'numeric', month: 'short' });
}

const lastName = (p) => String(p || '').replace(/\/+$/, '').split('/').pop() || String(p || '');

// Sessions summed per workspace root, most expensive first; each row's bar
// is its cost against the largest, never thinner than 2 %.
export function byWorkspace(sessions, rootOf) {
  const groups = new Map();
  for (const s of sessions || []) {
    const root = (s.cwd && rootOf ? rootOf(s.cwd) : '') || s.cwd || '(unknown folder)';
    const key = root.toLowerCase();
    if (!groups.has(key)) groups.set(key, { root, name: lastName(root), cost: 0, tokens: 0, unpriced: false });
    const g = groups.get(key);
    g.cost += Number(s.cost) || 0;
    g.tokens += tokenTotal(s.tokens);
    if (unpricedOf(s).length) g.unpriced = true;
  }
  const rows = [...groups.values()].sort((a, b) => b.cost - a.cost);
  const top = Math.max(0.01, ...rows.map((r) => r.cost));
  for (const r of rows) { r.width = Math.max(2, (r.cost / top) * 100); r.money = costWords(r.cost, r.unpriced); }
  return rows;
}

// The first twelve sessions that cost anything, or used tokens of a model without a price,
// as the list shows them.
export function sessionRows(sessions, title) {
  const listed = (s) => Number(s.cost) > 0 || (unpricedOf(s).length > 0 && tokenTotal(s.tokens) > 0);
  return (sessions || []).filter(listed).slice(0, 12).map((s) => {
    const name = (title && title(s.session)) || `${s.cwd ? lastName(s.cwd) : 'session'} ${String(s.session || '').slice(0, 8)}`;
    let detail = `${tokensText(tokenTotal(s.tokens))} tokens, ${plural(s.messages || 0, 'reply', 'replies')}`;
    if (s.agents > 0) detail += ', ' + agentsText(s.agents);
    if (s.estimated) detail += ', list price';
    const part = agentsPart(s);
    const rowTitle = (s.cwd || '') + (part ? '\nIncludes ' + part : '');
    return { id: s.session, name, detail, cost: costWords(s.cost, unpricedOf(s).length > 0), costTitle: costTitle(s), title: rowTitle, ctx: contextFill(s) };
  });
}

// The last fourteen days as bars on a 280 × 92 chart standing on y = 74.
export const CHART = { w: 280, h: 92, base: 74, gap: 2 };
export function chartBars(days, locale) {
  const last = (days || []).slice(-14);
  const n = last.length;
  const top = Math.max(0.01, ...last.map((d) => Number(d.cost) || 0));
  const w = n ? (CHART.w - CHART.gap * (n - 1)) / n : 0;
  const bars = last.map((d, i) => {
    const cost = Number(d.cost) || 0;
    const h = cost > 0 ? Math.max(2, (60 * cost) / top) : 0;
    return {
      x: i * (w + CHART.gap), w, h, y: CHART.base - h, r: Math.min(2, w / 2, h / 2),
      tip: `${dayLabel(d.day, locale)}: ${dollars(cost)}, ${tokensText(tokenTotal(d.tokens))} tokens`,
    };
  });
  return {
    n, bars, top,
    heading: `Cost per day, last ${plural(n, 'day', 'days')}`,
    label: `Cost per day, highest ${dollars(top)}`,
    first: n ? dayLabel(last[0].day, locale) : '',
  };
}

// The figures at the top, with the budget beside today's.
export function figures(rep, budget) {
  const b = Number(budget) > 0 ? Number(budget) : 0;
  return [
    { value: dollars(rep.today), label: 'Today', of: b ? 'of ' + dollars(b) : '', over: !!b && Number(rep.today) >= b },
    { value: dollars(rep.week), label: '7 days', of: '', over: false },
    { value: dollars(rep.month), label: '30 days', of: '', over: false },
  ];
}

export function noteText(rep) {
  const t = `Cost is Claude Code's own running tally where it kept one, and never less than what the transcripts add up to at list prices (as of ${rep.prices_as_of || ''}). A session's agents are counted in.`;
  let second = 'On a subscription plan you are not billed per token - read this as what the same work would cost through the API.';
  return [t, second];
}

// The line that names the models without a price, or '' when every model has one.
export function unpricedText(rep) {
  const unknown = (rep && rep.unknown_models || []).filter(Boolean);
  if (!unknown.length) return '';
  return `No price is known for ${unknown.join(', ')}: ${unknown.length === 1 ? 'its sessions show' : 'their sessions show'} their tokens and "price unknown", and the totals above leave ${unknown.length === 1 ? 'it' : 'them'} out. `
    + 'A price can be added to your own price list, prices.json in Brambletide\'s data folder (read when Brambletide starts; see the Feature guide, Usage). A newer Brambletide knows newer models.';
}

export const WAITING = 'Reading the transcripts - the first time takes a few seconds.';
export const NO_USAGE = 'No usage in the last 30 days.';
