// The watch over sessions, without the page: a turn that runs away (too many
// tool calls or too much cost), a day's cost passing the budget, and two
// sessions editing one file. Pure functions over plain values.
import { dollars, tokensText, tokenTotal, unpricedOf } from './usage-model.js';
import { plural } from './model.js';

// The limits as the settings give them; an unset limit takes its default,
// and 0 switches that limit off.
export function guardLimits(settings) {
  const num = (v, d) => (v === undefined || v === null || v === '' || !Number.isFinite(Number(v)) ? d : Math.max(0, Number(v)));
  return { tools: num(settings.guardTools, 500), cost: num(settings.guardCost, 50) };
}

// Why a turn has run away, or '' when it has not. turn: { calls, startCost };
// cost: the session's cost now (null when unknown).
export function runawayReason(turn, cost, limits) {
  const now = cost === null || cost === undefined || !Number.isFinite(Number(cost)) ? turn.startCost : Number(cost);
  const spent = Math.max(0, now - turn.startCost);
  if (limits.cost > 0 && spent >= limits.cost) return `this turn has cost $${spent.toFixed(2)} (limit $${limits.cost})`;
  if (limits.tools > 0 && turn.calls >= limits.tools) return `this turn has made ${turn.calls} tool calls (limit ${limits.tools})`;
  return '';
}

// What the guard says when it trips: the Activity line, the console line,
// the toast. interrupted: whether Escape was sent.
export function runawayTexts(name, reason, interrupted) {
  return {
    activity: `${name} may be running away: ${reason}` + (interrupted ? ' - interrupted' : ''),
    console: `runaway guard: ${reason} - interrupted (Esc). Change the limits in Settings, Notifications.`,
    title: `${name} may be running away`,
    body: interrupted ? `${reason}. It was interrupted.` : `${reason}. Open it to check.`,
  };
}

// Whether the 90 s timer asks for usage: the cost limit is on and some
// session is working.
export const usageTimerDue = (settings, records) =>
  guardLimits(settings).cost > 0 && records.some((r) => r.status === 'working');

// The budget alert of a usage report of one day, or null when none is due.
// Answers { day, title, body, activity } and leaves storing the day to the caller.
export function budgetAlert(report, settings) {
  const budget = Number(settings.dailyBudget);
  if (!(budget > 0) || !report) return null;
  const days = Array.isArray(report.days) ? report.days : [];
  const day = days.length ? String(days[days.length - 1].day || '') : '';
  const today = Number(report.today) || 0;
  if (settings.budgetAlertDay === day) return null;
  const cannotKey = day + ' unpriced';
  // Sessions on a model without a price cannot be counted against the budget: the alert says so
  // (once a day) rather than staying silent while their tokens add up.
  const unpriced = (Array.isArray(report.sessions) ? report.sessions : []).filter((s) => unpricedOf(s).length > 0 && tokenTotal(s.tokens) > 0);
  const models = [...new Set(unpriced.flatMap(unpricedOf))];
  const cannot = unpriced.length
    ? `The budget alert cannot count ${plural(unpriced.length, 'session', 'sessions')} today on ${models.join(', ')}: no price is known for ${models.length === 1 ? 'it' : 'them'} (${tokensText(unpriced.reduce((n, s) => n + tokenTotal(s.tokens), 0))} tokens).`
    : '';
  if (today >= budget) {
    const title = `Today's Claude usage passed ${dollars(budget)}`;
    return {
      day, title,
      body: `${dollars(today)} so far today (at API prices). Open Usage for the breakdown.` + (cannot ? ' ' + cannot : ''),
      activity: `${title}: ${dollars(today)} so far` + (cannot ? '. ' + cannot : ''),
    };
  }
  // Said once a day; the alert of the budget passed can still follow it.
  if (!cannot || settings.budgetAlertDay === cannotKey) return null;
  const title = `Today's Claude usage cannot all be counted against ${dollars(budget)}`;
  return { day: cannotKey, title, body: `${dollars(today)} counted so far today. ${cannot}`, activity: `${title}: ${cannot}` };
}

// ---- two sessions editing one file ----------------------------------------------

export const COLLIDE_MS = 1800000;
export const EDIT_TOOLS = ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'];

// The key a file is known by: forward slashes, lower case.
export const editKey = (path) => String(path ?? '').replace(/\\/g, '/').toLowerCase();

// The file an edit event changed, or '' when it is not an edit.
export function editedFile(ev) {
  if (!ev || ev.hook_event_name !== 'PostToolUse' || !EDIT_TOOLS.includes(ev.tool_name)) return '';
  const i = ev.tool_input || {};
  return String(i.file_path || i.notebook_path || '');
}

// Another live session that edited the same file within the half hour.
// edits: Map session id -> Map key -> ms; live(id): running here or
// external and not ended.
export function otherEditor(edits, session, key, now, live) {
  for (const [id, files] of edits) {
    if (id === session || !live(id)) continue;
    const at = files.get(key);
    if (at !== undefined && now - at <= COLLIDE_MS) return id;
  }
  return null;
}

export function collisionTexts(file, thisName, otherName) {
  return {
    mine: `${otherName}: ${file}`,
    theirs: `${thisName}: ${file}`,
    activity: `Two sessions are editing ${file}: ${thisName} and ${otherName}`,
    title: `Two sessions are editing ${file}`,
    body: `${thisName} and ${otherName} both changed it in the last half hour - the later write wins.`,
  };
}
