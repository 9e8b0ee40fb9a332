// The main window's watch over usage and edits: each session's usage row
// (for the context meter and cost chip), the runaway guard, the daily
// budget and two sessions editing one file.
import { invoke, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { displayName, short8, lastComponent } from './sessions.js';
import { contextFill, costTitle, costWords, unpricedOf, tokensText, tokenTotal } from './usage-model.js';
import {
  guardLimits, runawayReason, runawayTexts, usageTimerDue, budgetAlert, editKey, editedFile, otherEditor, collisionTexts,
} from './guard-model.js';
import { activityAdd } from './activity.js';
import { P, IS_MAIN, records, recById, facts, settings, log, redraw, saveSoon, built } from './page.js';

// Session id -> its usage row; the rows are keyed by Claude's conversation id.
const rows = new Map();
// Session id -> Map(file key -> ms of its last edit by that session).
const edits = new Map();

export const usageOf = (id) => rows.get(id) || null;

// A desktop notification, or the page's own when the core cannot show one.
function toast(title, body, session, pageBody = body) {
  invoke('toast', { title, body, session }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(title, pageBody ? { body: pageBody } : {}); } catch { /* not shown */ }
    }
  });
}

// ---- the usage check -----------------------------------------------------------

let checking = null;
export function usageCheck() {
  if (!IS_MAIN || !built('usage_sessions')) return Promise.resolve();
  // Triggers that come while a check runs are served by one more check after it.
  if (checking) { checking.again = true; return checking.done; }
  const run = { again: false };
  run.done = (async () => {
    do {
      run.again = false;
      await checkOnce();
    } while (run.again);
    checking = null;
  })();
  checking = run;
  return run.done;
}

async function checkOnce() {
  const recs = records();
  const byConv = new Map(recs.map((r) => [r.claudeId || r.id, r.id]));
  try {
    const answer = await invoke('usage_sessions', { ids: [...byConv.keys()] });
    rows.clear();
    for (const row of Array.isArray(answer) ? answer : []) {
      const id = byConv.get(row && row.session);
      if (id) rows.set(id, row);
    }
    for (const r of records()) guardCheck(r);
    redraw();
  } catch (e) { log('warn', 'usage: ' + errText(e)); }
  if (settings().dailyBudget === undefined || settings().dailyBudget === null) return;
  try {
    const report = await invoke('usage_report', { days: 1 });
    const a = budgetAlert(report, settings());
    if (!a) return;
    settings().budgetAlertDay = a.day;
    saveSoon();
    activityAdd('needs', a.activity, null);
    toast(a.title, a.body, '');
  } catch (e) { log('warn', 'budget check: ' + errText(e)); }
}

// The 90 s timer: only while the cost limit is on and a session works; the
// one-day report first, so the tallies are current when the rows are read.
export async function usageTick() {
  if (!built('usage_report') || !usageTimerDue(settings(), records())) return;
  try { await invoke('usage_report', { days: 1 }); } catch (e) { log('warn', 'usage: ' + errText(e)); }
  await usageCheck();
}

// ---- the runaway guard ----------------------------------------------------------

function costNow(id) {
  const row = rows.get(id);
  return row && Number.isFinite(Number(row.cost)) ? Number(row.cost) : null;
}

export function guardCheck(r) {
  const f = facts(r.id);
  const turn = f.turn;
  if (!turn || turn.warned || r.status !== 'working') return;
  const reason = runawayReason(turn, costNow(r.id), guardLimits(settings()));
  if (!reason) return;
  turn.warned = true;
  r.runaway = reason;
  const stop = !!settings().guardStop && r.running && !r.external;
  const name = displayName(r);
  const t = runawayTexts(name, reason, stop);
  activityAdd('needs', t.activity, r.id);
  log('info', `guard ${short8(r.id)} tripped` + (stop ? ' (interrupted)' : ''));
  if (stop) {
    invoke('session_write', { id: r.id, data: '\x1b' }).catch(() => {});
    P.consoles.get(r.id)?.writeLine(t.console);
  }
  invoke('attention', { critical: true }).catch(() => {});
  toast(t.title, t.body, r.id, reason);
  redraw();
  saveSoon();
}

// What one hook event means for the watch; called after the record moved.
export function watchHook(r, ev) {
  const name = ev.hook_event_name;
  const f = facts(r.id);
  if (name === 'UserPromptSubmit') f.turn = { calls: 0, startCost: costNow(r.id) ?? 0, warned: false };
  if (name === 'PreToolUse' && f.turn) {
    f.turn.calls++;
    guardCheck(r);
  }
  if (name === 'SessionEnd') { f.turn = null; edits.delete(r.id); }
  const file = editedFile(ev);
  if (file) collision(r, file);
}

// ---- two sessions editing one file ---------------------------------------------------

function liveHere(id) {
  const r = recById(id);
  return !!r && (r.running || (r.external && r.status !== 'exited'));
}

function collision(r, file) {
  const key = editKey(file);
  const now = Date.now();
  const otherId = otherEditor(edits, r.id, key, now, liveHere);
  if (!edits.has(r.id)) edits.set(r.id, new Map());
  const mineBefore = edits.get(r.id).has(key);
  edits.get(r.id).set(key, now);
  const other = otherId && recById(otherId);
  if (!other) return;
  const t = collisionTexts(lastComponent(file.replace(/\\/g, '/')), displayName(r), displayName(other));
  const already = r.collide === t.mine;
  r.collide = t.mine;
  other.collide = t.theirs;
  if (already && mineBefore) return;
  activityAdd('needs', t.activity, r.id);
  log('info', `collision ${short8(r.id)} / ${short8(other.id)}`);
  if (settings().notifyNeeds !== false) {
    invoke('attention', { critical: true }).catch(() => {});
    toast(t.title, t.body, r.id);
  }
  redraw();
  saveSoon();
}

// ---- the context meter and the cost chip ------------------------------------------

// The meter and the chip as elements, or [] without a usage row.
export function usageParts(id, { withPercent }) {
  const row = rows.get(id);
  if (!row) return [];
  const out = [];
  const c = contextFill(row);
  if (c.shown) {
    out.push(el('span', { class: 'ctxmeter ' + c.level, title: c.title }, el('span', { style: `width:${c.width}%` })));
    if (withPercent) out.push(el('span', { class: 'ctxpct', title: "How full Claude's context window is" }, `${c.pct}% context`));
  }
  const unpriced = unpricedOf(row).length > 0;
  const money = costWords(row.cost, unpriced);
  out.push(el('span', { class: 'costchip', title: costTitle(row) }, unpriced ? `${tokensText(tokenTotal(row.tokens))} tokens, ${money}` : money));
  return out;
}

// The bar's usage item: shown when the session's usage has a context size.
export function drawBarUsage(id) {
  const box = $('barUsage');
  const row = id ? rows.get(id) : null;
  const shown = !!row && Number(row.ctx_tokens) > 0;
  box.classList.toggle('hidden', !shown);
  box.replaceChildren(...(shown ? usageParts(id, { withPercent: true }) : []));
}
