// A session's life in the page: selecting it, starting or resuming its
// console, opening an earlier one, closing, deleting and renaming.
import { invoke, errText } from './bridge.js';
import { $, confirmDialog } from './ui-kit.js';
import { newRecord, displayName, clipLine, short8 } from './sessions.js';
import { recentlyActive } from './lists.js';
import { commandLine, planSessions, uuid4 } from './start.js';
import { P, PAGE, IS_MAIN, banner, screens, records, recById, active, facts, log, redraw, saveSoon, built } from './page.js';
import { consoleFor } from './session-consoles.js';
import { readDigestSoon, checkRemote } from './session-facts.js';
import { readPlanSoon } from './plan.js';
import { readPast, earlier, markClosed, rememberName } from './past.js';
import { activityAdd, withdrawNotice } from './activity.js';

// ---- selecting -------------------------------------------------------------------

export function select(id, { fromPhone = false } = {}) {
  if (!IS_MAIN) { screens.callMain('select', [id]); return; }
  const r = recById(id);
  if (!r) return;
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  PAGE.unfoldPanel?.();
  const f = facts(id);
  if (!f.digest) readDigestSoon(id, 0);
  if (!f.plan) readPlanSoon(id, 0);
  checkRemote(id);
  $('quotePill').classList.add('hidden');
  const prev = P.state.activeId;
  if (prev && prev !== id) P.consoles.get(prev)?.hide();
  P.state.activeId = id;
  r.unread = 0;
  P.marked.delete(id);
  if (r.status === 'done') r.status = 'idle';
  withdrawNotice(id);
  if (IS_MAIN) {
    consoleFor(id).show();
    PAGE.poller?.tell();
  }
  if (r.external && !r.running && !looksOpenElsewhere(r)) {
    r.external = false;
    r.status = 'suspended';
    r.lastMsg = '';
    log('info', `release ${short8(id)}: no longer looks open elsewhere`);
  }
  if (IS_MAIN && !r.external && !r.running && r.status === 'suspended') {
    startRecord(r, { resume: true });
  } else if (IS_MAIN && r.external && !r.running) {
    consoleFor(id).notice('This session may still be running in a terminal (it was active in the last few minutes). Close it there first, then click "Adopt here" to continue it in Brambletide.');
  }
  void fromPhone;
  PAGE.vornSelected?.(r);
  redraw();
  saveSoon();
}

function looksOpenElsewhere(r) {
  if (P.info && P.info.global_hooks) return r.status !== 'exited';
  const e = P.past.find((p) => p.id === r.id || p.id === r.claudeId);
  return !!e && Date.now() - (e.modified_ms || 0) < 300000;
}

export function resumePast(entry, { fromPhone = false } = {}) {
  if (!IS_MAIN) { $('dlgHistory').close(); screens.callMain('resumePast', [entry.id]); return; }
  $('dlgHistory').close();
  let r = recById(entry.id);
  if (!r) {
    const recent = recentlyActive(entry, Date.now());
    r = newRecord({
      id: entry.id, cwd: entry.cwd || '', name: (P.state.ui.names || {})[entry.id] || '', autoTitle: clipLine(entry.title || '', 80),
      hasTranscript: true, lastEvent: entry.modified_ms || Date.now(),
      status: recent ? 'idle' : 'suspended', external: recent, lastMsg: recent ? 'may be open in a terminal' : '',
    });
    P.state.sessions.push(r);
  }
  if (fromPhone && P.state.activeId && P.state.activeId !== r.id) {
    if (!r.external && !r.running && r.status === 'suspended') startRecord(r, { resume: true });
    banner.show(`${displayName(r)} was opened from your phone. It is in the list.`, 'warn', 5000);
    redraw();
    saveSoon();
    return;
  }
  select(r.id);
}

export function openById(id) {
  if (recById(id)) { select(id); return; }
  const e = earlier().find((x) => x.id === id);
  if (e) { resumePast(e); return; }
  banner.show("That session's conversation is no longer on this machine.");
}

// A notification was clicked: its session comes up. Jobs and reminders
// open in their own panels.
export function onToastClicked(p) {
  const id = p && typeof p.id === 'string' ? p.id : '';
  if (id && !id.startsWith('job:') && !id.startsWith('rem:')) openById(id);
}

// Coming back to the window reads the active session and gives it the keys.
export function onWindowFocus() {
  const r = active();
  if (r) {
    if (!P.marked.has(r.id)) { r.unread = 0; if (r.status === 'done') r.status = 'idle'; withdrawNotice(r.id); redraw(); saveSoon(); }
    P.consoles.get(r.id)?.focus();
  }
}

// ---- starting, closing, deleting ---------------------------------------------------

// A first prompt given on the command line is on its way until Claude takes it in.
function promptOnItsWay(id, prompt) {
  if (prompt) facts(id).promptPending = Date.now();
  else delete facts(id).promptPending;
}

export async function startRecord(r, { resume = false, args, prompt = '' } = {}) {
  if (P.starting.has(r.id)) return;
  P.starting.add(r.id);
  const c = consoleFor(r.id);
  if (r.id === P.state.activeId) c.show();
  if (args) r.extraArgs = args;
  r.status = 'starting';
  promptOnItsWay(r.id, prompt);
  const vorn = PAGE.vornFlags ? await PAGE.vornFlags(r.cwd) : [];
  const argv = commandLine(r, { resume, prompt, vorn });
  r.external = false;
  r.lastEvent = Date.now();
  facts(r.id).remote = null;
  r.spawnedAt = Date.now();
  redraw();
  try {
    if (r.runsOn) {
      const entry = P.models.find((m) => m.id === r.runsOn.entry);
      if (entry && entry.local && !['running', 'outside'].includes(entry.state)) c.notice(`starting ${entry.name}: loading the model takes a moment`);
      await invoke('models_ready', { id: r.runsOn.entry });
    }
    const { cols, rows } = c.size();
    await invoke('session_spawn', { id: r.id, cwd: r.cwd, args: argv, cols, rows, runsOn: r.runsOn || null });
    if (recById(r.id) !== r) {
      invoke('session_kill', { id: r.id }).catch(() => {});
      log('info', `start ${short8(r.id)}: closed while starting, ended`);
      return;
    }
    c.started(cols, rows);
    r.running = true;
    if (r.workers && built('workers_allow')) invoke('workers_allow', { id: r.id, on: true }).catch(() => {});
    if (resume && r.hasTranscript) c.notice(`resumed ${short8(r.id)} in ${r.cwd}`);
    activityAdd('start', `${displayName(r)} ${resume && r.hasTranscript ? 'resumed' : 'started'}`, r.id);
  } catch (e) {
    if (recById(r.id) === r) {
      r.status = 'exited';
      c.notice('could not start claude: ' + errText(e));
      log('warn', `start ${short8(r.id)} failed: ${errText(e)}`);
    }
  } finally {
    P.starting.delete(r.id);
    redraw();
    saveSoon();
  }
}

// The configured models a session may run on or hand work to.
export async function readModels() {
  if (!built('models_list')) { P.models = []; return; }
  try {
    const models = await invoke('models_list', {});
    P.models = Array.isArray(models) ? models : Array.isArray(models && models.entries) ? models.entries : [];
  } catch { P.models = []; }
}

// Consoles the core still ran when the page started again.
export function reconnect(ids) {
  for (const id of ids) {
    const r = recById(id);
    if (r && r.workers && built('workers_allow')) invoke('workers_allow', { id, on: true }).catch(() => {});
    consoleFor(id).notice('reconnected (earlier output is not shown)');
  }
}

export function createSessions(opts) {
  const plan = planSessions({ ...opts, entries: P.models }, uuid4);
  if (plan.runsOn) log('info', `new session runs on ${plan.runsOn.entry}/${plan.runsOn.model}`);
  const recs = plan.sessions.map((s) => {
    const r = newRecord({ ...s.rec });
    if (!r.runsOn) delete r.runsOn;
    P.state.sessions.push(r);
    return { r, s };
  });
  if (recs.length > 1) log('info', `tries: ${recs.length} sessions started as one group`);
  const first = recs[0].r;
  // Marked before the session is shown, so that nothing offers to send its first step again.
  for (const { r, s } of recs) promptOnItsWay(r.id, s.prompt);
  if (opts.fromPhone && P.state.activeId) banner.show(`${displayName(first)} was opened from your phone. It is in the list.`, 'warn', 5000);
  else select(first.id);
  for (const { r, s } of recs) startRecord(r, { args: s.args, prompt: s.prompt });
  return first.id;
}

export async function closeSession(id, { ask = true } = {}) {
  if (!IS_MAIN) { screens.callMain('closeSession', [id]); return; }
  const r = recById(id);
  if (!r) return;
  if (ask && r.running && (r.status === 'working' || r.status === 'needs')) {
    const reason = r.status === 'working' ? 'Claude is still working in it' : 'It is waiting for your answer';
    if (!(await confirmDialog(`Close ${displayName(r)}?`, `${reason}. Closing ends it now. The conversation is kept: resume it from Earlier sessions.`))) return;
  }
  if (r.running || r.status === 'starting') invoke('session_kill', { id }).catch(() => {});
  rememberName(r);
  if (r.running) markClosed(r, Date.now() + 3000);
  const c = P.consoles.get(id);
  if (c) { c.dispose(); P.consoles.delete(id); }
  const f = P.facts.get(id);
  if (f) for (const t of Object.values(f.timers)) clearTimeout(t);
  P.facts.delete(id);
  P.state.sessions = P.state.sessions.filter((x) => x !== r);
  setTimeout(readPast, 2500);
  if (P.state.activeId === id) {
    const next = records().filter((x) => x.running).sort((a, b) => b.lastEvent - a.lastEvent)[0];
    P.state.activeId = null;
    if (next) select(next.id);
    else for (const v of P.consoles.values()) v.hide();
  }
  redraw();
  saveSoon();
}

export async function deleteSession(id) {
  if (!IS_MAIN) { screens.callMain('deleteSession', [id]); return; }
  const r = recById(id);
  const e = earlier().find((x) => x.id === id);
  const name = r ? displayName(r) : (e && e.title) || '(untitled)';
  const parts = [`"${name}" leaves Brambletide and its conversation is moved to the trash. It can no longer be resumed - unless you restore it from the trash.`];
  if (r && r.running) parts.push('Its console is running here and is ended first.');
  if ((r && r.external) || (!r && e && recentlyActive(e, Date.now()))) parts.push('It was active in the last few minutes and may still be open in a terminal - close it there first.');
  if (!(await confirmDialog('Delete this session?', parts.join(' ')))) return;
  const session = r ? r.claudeId || r.id : id;
  try {
    if (r) await closeSession(id, { ask: false });
    for (let i = 0; i < 15; i++) {
      const running = await invoke('sessions_running', {}).catch(() => []);
      if (!Array.isArray(running) || !running.includes(id)) break;
      await new Promise((res) => setTimeout(res, 200));
    }
    await invoke('session_delete', { session });
    P.past = P.past.filter((p) => p.id !== id && p.id !== session);
    const names = { ...(P.state.ui.names || {}) };
    delete names[id];
    delete names[session];
    P.state.ui.names = names;
    log('info', `session ${short8(id)} deleted`);
  } catch (err) {
    banner.show('Could not delete the session: ' + errText(err));
  }
  redraw();
  saveSoon();
  setTimeout(readPast, 2500);
}

export async function renameSession(id) {
  const r = recById(id);
  if (!r) return;
  const input = $('renameInput');
  input.value = displayName(r);
  const d = $('dlgRename');
  d.returnValue = '';
  d.showModal();
  input.select();
  await new Promise((res) => d.addEventListener('close', res, { once: true }));
  if (d.returnValue === 'ok') {
    r.name = input.value.trim();
    rememberName(r);
    redraw();
    saveSoon();
  }
  P.consoles.get(P.state.activeId)?.focus();
}
