// What the core reports about sessions: Claude Code's hook events, which
// move a session's record from state to state, and the runs of workers.
import { invoke } from './bridge.js';
import {
  newRecord, displayName, clipLine, short8, transition, worktreeOf, backgroundThings, runningTaskIds,
  conversationChange, askTextOf, workerLine, digestReadAfter,
} from './sessions.js';
import { P, PAGE, recById, facts, log, saveSoon, redraw, scheduleRedraw, built } from './page.js';
import { readDigestSoon, checkRemoteSoon } from './session-facts.js';
import { readPlanSoon, plansChangeOn } from './plan.js';
import { activityAdd, someoneHere, notify, tellPhonesOf, withdrawNotice } from './activity.js';
import { readPast } from './past.js';
import { drawBar } from './header-bar.js';
import { watchHook } from './guard.js';
import { readByPhones } from './phone-panel-model.js';
import { detailsShow } from './session-tools.js';

function lookedAt(r) {
  return r.id === P.state.activeId && document.hasFocus() && document.visibilityState === 'visible';
}

export function onHookEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  const name = ev.hook_event_name;
  try {
    handleHook(ev);
  } catch (e) {
    log('error', `hook handler (${name}): ${(e && (e.stack || e.message)) || e}`);
  }
}

function handleHook(ev) {
  const name = ev.hook_event_name;
  const tab = ev.bt_tab || ev.session_id;
  if (!tab || !name) return;
  let r = recById(tab);
  if (!r) {
    if (name === 'SessionEnd') return;
    r = newRecord({ id: tab, cwd: ev.cwd || '', external: true, status: 'idle', hasTranscript: true });
    P.state.sessions.push(r);
  }
  if (name === 'SessionStart') {
    const wt = worktreeOf(r.cwd, ev.cwd);
    if (wt) {
      r.worktree = wt;
      r.extraArgs = [];
      r.cwd = ev.cwd;
      log('info', `session ${short8(r.id)} runs in worktree ${wt}`);
    }
  }
  switch (conversationChange(r, ev, P.ignored)) {
    case 'drop':
      return;
    case 'ignore':
      P.ignored.add(ev.session_id);
      log('info', `session ${short8(r.id)}: a claude started inside its console is not followed`);
      return;
    case 'follow':
      r.claudeId = ev.session_id;
      log('info', `session ${short8(r.id)} now runs Claude's conversation ${short8(ev.session_id)}`);
      saveSoon();
      break;
    case 'back':
      delete r.claudeId;
      saveSoon();
      break;
    default:
      break;
  }

  const f = facts(r.id);
  // Hooks reach the program from this run of the session.
  f.hookMem = { run: r.spawnedAt || 0, hooked: true };
  f.noHooks = false;
  // "Needs you" the screen set (the trust question) ends with Claude Code's next event.
  const mem = f.screenMem;
  if (mem && mem.byScreen) {
    if (r.status === 'needs') { r.status = mem.byScreen.before; delete r.ask; withdrawNotice(r.id, 'needs'); }
    mem.byScreen = null;
  }
  const looked = lookedAt(r);
  const before = r.status;
  const t = transition(r, ev, looked);
  if (name === 'Stop') {
    f.lastStop = { at: Date.now(), ids: runningTaskIds(ev) };
    const things = backgroundThings(ev);
    f.things = things;
    if (things.length) log('info', `session ${short8(r.id)} is ready with ${things.length} thing(s) still going on`);
  }
  if (name === 'SessionEnd') f.things = [];
  if (['UserPromptSubmit', 'Stop', 'StopFailure', 'SessionEnd'].includes(name)) delete f.promptPending;

  if (t.status !== before) log('info', `status ${short8(r.id)} ${before} -> ${t.status} (${name})${t.notify ? ' notify=' + t.notify : ''}`);
  r.status = t.status;
  if (t.msg !== undefined) r.lastMsg = t.msg;
  if (t.title && !r.autoTitle) r.autoTitle = t.title;
  if (t.transcript) r.hasTranscript = true;
  // While a phone looks at the session its news is read there.
  if (t.unread && !P.phoneLooking?.has(r.id)) r.unread = (r.unread || 0) + 1;
  readByPhones([r], P.phoneLooking);
  r.lastEvent = Date.now();

  if (ev.permission_mode) r.permMode = ev.permission_mode;
  if (name === 'UserPromptSubmit') { delete r.runaway; delete r.collide; }
  if (name === 'PreToolUse') f.askText = askTextOf(ev);
  if (r.status === 'needs' && before !== 'needs') { if (f.askText) r.ask = f.askText; else delete r.ask; }
  if (r.status !== 'needs') delete r.ask;
  if (before === 'needs' && r.status !== 'needs') withdrawNotice(r.id, 'needs');
  if (['SessionStart', 'Stop', 'UserPromptSubmit', 'Notification'].includes(name)) checkRemoteSoon(r.id, 1200);
  if (name === 'SessionEnd') f.remote = null;
  const digestDelay = digestReadAfter(ev, detailsShow(r.id));
  if (digestDelay !== null) readDigestSoon(r.id, digestDelay);
  watchHook(r, ev);
  if (plansChangeOn(ev)) readPlanSoon(r.id);

  const newlyNeeds = r.status === 'needs' && before !== 'needs';
  // A prompt seen before this question was drawn does not answer it.
  if (newlyNeeds) clearTimeout(f.timers.promptBack);
  // While a permission request waits Claude Code never shows its bare prompt, so its prompt seen
  // after the request means the question is gone, even when no read saw the question itself.
  if (!f.screenMem) f.screenMem = { screen: null, byScreen: null };
  f.screenMem.asked = r.status === 'needs' && (newlyNeeds ? name === 'PermissionRequest' : !!f.screenMem.asked);
  if (newlyNeeds && name === 'PermissionRequest') P.consoles.get(r.id)?.readPromptAgain();
  let phoneOnly = null;
  if (!t.notify && !someoneHere()) {
    if (newlyNeeds) phoneOnly = 'needs';
    else if (name === 'Stop') phoneOnly = 'done';
  }
  if (name === 'Stop' && ev.transcript_path) {
    // The reply is read from the transcript and may come back after newer news (the session
    // ended, a new prompt): it only replaces the line the Stop left.
    const msgAtStop = r.lastMsg;
    fetchLastReply(r.id, ev.transcript_path).then((reply) => {
      if (reply && r.lastMsg === msgAtStop) r.lastMsg = 'claude: ' + clipLine(reply);
      activityAdd('done', reply ? `${displayName(r)} finished: ${clipLine(reply)}` : `${displayName(r)} finished`, r.id);
      if (t.notify) notify(t.notify, r, reply || r.lastMsg);
      else if (phoneOnly) tellPhonesOf(phoneOnly, r, reply || r.lastMsg);
      redraw();
      saveSoon();
    });
  } else if (t.notify || phoneOnly) {
    const kind = t.notify || phoneOnly;
    (t.notify ? notify : tellPhonesOf)(kind, r, kind === 'needs' ? r.ask || r.lastMsg : r.lastMsg);
  }
  if (name === 'Stop' && !ev.transcript_path) activityAdd('done', `${displayName(r)} finished`, r.id);
  if (newlyNeeds) activityAdd('needs', `${displayName(r)} needs you` + ((r.ask || r.lastMsg) ? ': ' + (r.ask || r.lastMsg) : ''), r.id);
  if (name === 'SessionEnd' && r.status === 'exited') activityAdd('end', `${displayName(r)} ended`, r.id);
  if (name === 'Stop' || name === 'SessionEnd') setTimeout(readPast, 2500);
  PAGE.vornHook?.(ev);
  scheduleRedraw();
}

// Claude's last reply of a finished turn, once the transcript holds a new one.
async function fetchLastReply(id, path) {
  if (!built('last_reply')) return null;
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  await sleep(300);
  for (let i = 0; i < 8; i++) {
    if (i) await sleep(400);
    let timer;
    const answer = await Promise.race([
      invoke('last_reply', { path }).catch(() => null),
      new Promise((res) => { timer = setTimeout(() => res(null), 1000); }),
    ]);
    clearTimeout(timer);
    const text = typeof answer === 'string' ? answer : answer && typeof answer.text === 'string' ? answer.text : '';
    if (text && text !== P.lastReply.get(id)) { P.lastReply.set(id, text); return text; }
  }
  return null;
}

// ---- worker runs ---------------------------------------------------------------

export function onWorker(w) {
  if (!w || !w.tab) return;
  const f = facts(w.tab);
  const at = f.workers.findIndex((x) => x.id === w.id);
  if (at >= 0) f.workers[at] = w; else f.workers.push(w);
  if (f.workers.length > 200) f.workers.splice(0, f.workers.length - 200);
  if (w.status !== 'running') {
    const r = recById(w.tab);
    activityAdd('worker', workerLine(r ? displayName(r) : null, w), w.tab);
  }
  if (w.tab === P.state.activeId) drawBar();
}
