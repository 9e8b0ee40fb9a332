// The main window's side of a phone's requests: "phone-do" is carried out
// here and answered with phone_done; "phone-did" becomes an Activity entry.
import { invoke, errText } from './bridge.js';
import { displayName } from './sessions.js';
import { P, PAGE, recById, records, redraw, saveSoon, log } from './page.js';
import { activityAdd } from './activity.js';
import { createSessions, closeSession, resumePast } from './session-life.js';
import { earlier, rememberName } from './past.js';
import { folderProblem } from './new-session.js';
import {
  PHONE_REQUESTS, UNKNOWN_REQUEST, NOT_OPEN_RENAME, NOT_OPEN, NOT_LISTED, failedLine,
  phoneTemplates, phoneStartPlan, docsScopeOf, phoneDidEntry,
} from './phone-requests-model.js';

let lastDid = null;

async function start(args) {
  const plan = phoneStartPlan(args, P.templates);
  if (plan.error) throw new Error(plan.error);
  const problem = await folderProblem(plan.folder, plan.worktree);
  if (problem) throw new Error(problem);
  const id = createSessions({ ...plan, fromPhone: true });
  return { session: id || null };
}

function rename(args) {
  const r = recById(args.session);
  if (!r) throw new Error(NOT_OPEN_RENAME);
  r.name = String(args.name || '').trim();
  rememberName(r);
  redraw();
  saveSoon();
  return { name: displayName(r) };
}

async function end(args) {
  if (!recById(args.session)) throw new Error(NOT_OPEN);
  await closeSession(args.session, { ask: false });
  return {};
}

function resume(args) {
  const id = args.session;
  const entry = recById(id) ? { id } : earlier().find((e) => e.id === id);
  if (!entry) throw new Error(NOT_LISTED);
  resumePast(entry, { fromPhone: true });
  return { session: id };
}

function docsScope() {
  const added = Array.isArray(P.state.ui.docsAdded) ? P.state.ui.docsAdded : [];
  return docsScopeOf(records(), added);
}

async function carryOut(cmd, args) {
  // The project board's requests; the page listens for phone requests only once it is bound.
  const vorn = PAGE.vornPhoneRequest?.(cmd, args);
  if (vorn) return vorn;
  if (!PHONE_REQUESTS.has(cmd)) throw new Error(UNKNOWN_REQUEST);
  switch (cmd) {
    case 'start': return start(args);
    case 'templates': return phoneTemplates(P.templates);
    case 'rename': return rename(args);
    case 'end': return end(args);
    case 'docs_scope': return docsScope();
    case 'resume': return resume(args);
    default: throw new Error(UNKNOWN_REQUEST);
  }
}

export async function onPhoneDo(p) {
  const { id, cmd } = p || {};
  const args = p && p.args && typeof p.args === 'object' ? p.args : {};
  let answer;
  try {
    answer = { id, ok: true, result: (await carryOut(cmd, args)) ?? null };
  } catch (e) {
    log('warn', failedLine(cmd));
    answer = { id, ok: false, result: errText(e) };
  }
  invoke('phone_done', answer).catch((e) => log('warn', 'phone_done: ' + errText(e)));
}

export function onPhoneDid(p) {
  const now = Date.now();
  const entry = phoneDidEntry(p, {
    record: (sid) => { const r = recById(sid); return r ? { name: displayName(r), cwd: r.cwd } : null; },
    jobName: (jid) => (PAGE.jobs?.list?.() || []).find((j) => j.id === jid)?.name || '',
    last: lastDid,
    now,
  });
  if (!entry) return;
  lastDid = { text: entry.text, at: now };
  activityAdd(entry.kind, entry.text, entry.sid);
  PAGE.activity?.draw?.();
}
