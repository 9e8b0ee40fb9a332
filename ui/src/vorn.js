// Vorn projects on the main page: which folders are projects, the flags
// their sessions start with, opening the project board for a project's
// session, the work record the board follows, sending a step message into
// the session's console and building every task after each stop.
import { invoke, listen, errText } from './bridge.js';
import { $ } from './ui-kit.js';
import { P, PAGE, IS_MAIN, banner, active, records, recById, facts, log, built, openUrl, redraw, rail, saveSoon } from './page.js';
import { vornSessionFlags, workAfterEvent } from './vorn-work-model.js';
import { buildAllDecision, readMessage, boardState, boardKey, phonePress, stepMessage } from './vorn-board-model.js';
import { startRecord, closeSession, createSessions, select } from './session-life.js';
import { displayName } from './sessions.js';
import { bindVornDialog } from './vorn-new.js';
import { needsOf, phoneNotReady, underWorkspace } from './vorn-new-model.js';

const short8 = (id) => String(id || '').slice(0, 8);
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

// folder -> Promise<boolean>; a failed read counts as no for the page's life.
const projects = new Map();
// Sessions whose board the person left for the console.
const left = new Set();
// session -> {since, word, steps}
const work = new Map();
// session id -> the last turn's error from the model service {error, said}
const failures = new Map();
// session -> {error, attempt, of}: Claude Code's retry line while it tries a refused request again
const retries = new Map();
// session -> {task, times}
const repeats = new Map();
let board = null;

export const vornOn = () => IS_MAIN && built('vorn_read');

export function isProject(folder) {
  if (!folder || !vornOn()) return Promise.resolve(false);
  if (!projects.has(folder)) {
    projects.set(folder, invoke('vorn_read', { folder }).then((f) => !!f).catch(() => false));
  }
  return projects.get(folder);
}

export function markProject(folder) { projects.set(folder, Promise.resolve(true)); }

// The extra flags of a session started in a project folder; none elsewhere.
export async function vornFlags(folder) {
  if (!(await isProject(folder))) return [];
  try {
    return vornSessionFlags(await invoke('vorn_flags', { folder }));
  } catch (e) {
    log('warn', 'vorn mode flags: ' + errText(e));
    return [];
  }
}

// Another live session in the same project folder that is at work (or about to be): two
// sessions changing one project at once lose work.
function otherAtWork(id) {
  const r = recById(id);
  if (!r || !r.cwd) return null;
  return records().find((o) => o.id !== id && o.cwd === r.cwd && o.running
    && (['working', 'needs'].includes(o.status) || facts(o.id).promptPending)) || null;
}

function statusOf(id) {
  const r = recById(id);
  return r ? { status: r.status, ask: r.ask || '', running: !!r.running, pending: facts(id).promptPending || 0 } : {};
}

export async function openBoard(id) {
  const r = recById(id);
  if (!r || !board) return;
  left.delete(id);
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  board.open(id, r.cwd);
  redraw();
}

function showConsole(id) {
  left.add(id);
  board?.hide();
  $('work')?.classList.remove('hidden');
  P.consoles.get(id)?.show();
  redraw();
}

// A session was selected: its project's board opens unless the person left it.
async function selected(r) {
  $('btnBoard')?.classList.toggle('hidden', true);
  if (!r || !vornOn()) return;
  const project = await isProject(r.cwd);
  if (P.state.activeId !== r.id) return;
  $('btnBoard')?.classList.toggle('hidden', !project);
  if (!project) { if (board && board.isOpen() && board.currentSession() !== r.id) board.hide(); return; }
  if (board.currentSession() === r.id || left.has(r.id)) return;
  openBoard(r.id);
}

// Pastes the message into the session's console, starting Claude first when it is not running.
export async function sendStep(id, message) {
  let r = recById(id);
  if (!r) throw new Error('This session is gone.');
  if (!r.running) {
    await startRecord(r, { resume: !!r.hasTranscript });
    r = recById(id);
    if (!r || !r.running) throw new Error('Claude could not be started in this project.');
    for (let i = 0; i < 90 && r.status === 'starting'; i++) await sleep(500);
    await sleep(1200);
  } else {
    // Whatever waits in Claude's input line goes first (Ctrl+U; Ctrl+Y brings it back): a request
    // stopped from the board comes back there, and the step must not be added to it.
    await invoke('session_write', { id, data: '\x15' });
    await sleep(100);
  }
  P.consoles.get(id)?.paste(message);
  await sleep(150);
  await invoke('session_write', { id, data: '\r' });
  log('info', `vorn mode: ${String(message).split(/\s/)[0]} sent to ${short8(id)}`);
}

async function closeProject(id, folder) {
  await invoke('vorn_stop', { folder }).catch(() => {});
  board?.hide();
  await closeSession(id);
  banner.show(`Closed. The project stays in ${folder}: open it again from Earlier sessions, and its board comes back.`, 'info');
}

// The board for the top level and for phones; the scan joins it on the ship step.
export async function readBoard(folder) {
  const files = await invoke('vorn_read', { folder });
  if (files && boardState(files).card.step === 'ship') {
    try { files.scan = await invoke('vorn_scan', { folder }); } catch { /* no scan */ }
  }
  return files;
}

// After a stop with build all on: the next task, or why it stops.
async function buildAll(id) {
  await sleep(2500);
  const r = recById(id);
  if (!r || !r.running || r.status === 'working' || r.status === 'needs' || P.consoles.get(id)?.screen?.trust) return;
  let files;
  try { files = await readBoard(r.cwd); } catch { return; }
  if (!files || !(files.project && files.project.autoBuild)) return;
  const decision = buildAllDecision(files);
  const refresh = () => { if (board && board.currentSession() === id) board.refresh(true); };
  if (decision.stop) {
    repeats.delete(id);
    if (decision.text.includes('Everything in the plan is built')) await invoke('vorn_auto', { folder: r.cwd, on: false }).catch(() => {});
    if (decision.text) log('info', `vorn mode: build all stops in ${short8(id)}`);
    refresh();
    return;
  }
  const task = readMessage(decision.send).text;
  const before = repeats.get(id);
  const times = before && before.task === task ? before.times + 1 : 1;
  if (times > 2) {
    repeats.delete(id);
    await invoke('vorn_auto', { folder: r.cwd, on: false }).catch(() => {});
    banner.show(`Build all stopped: ${task || 'a task'} did not get done twice in a row. Have a look on the board.`);
    refresh();
    return;
  }
  repeats.set(id, { task, times });
  await invoke('vorn_remember', { folder: r.cwd, step: 'build', text: task }).catch(() => {});
  try { await sendStep(id, decision.send); } catch (e) { log('warn', 'vorn mode: build all could not send: ' + errText(e)); }
  refresh();
}

// The console's screen news: Claude's working word joins the work record,
// and a trust question is kept for the board (the console logs it).
function onScreen(id, what, value) {
  if (!recById(id)) return;
  if (what === 'retry') {
    if (value) retries.set(id, value);
    else if (!retries.delete(id)) return;
  } else if (what === 'word') {
    const r = work.get(id);
    if (r) work.set(id, { ...r, word: value || null });
    else if (value) work.set(id, { since: Date.now(), word: value, steps: [] });
    else return;
  } else if (what !== 'trust') return;
  if (board && board.currentSession() === id) board.statusChanged(id);
}

function onHook(ev) {
  const id = ev && (ev.bt_tab || ev.session_id);
  const r = id && recById(id);
  if (!r) return;
  const name = ev.hook_event_name;
  if (name === 'UserPromptSubmit' || name === 'PreToolUse') {
    const next = workAfterEvent(work.get(id), ev, Date.now());
    if (next) work.set(id, next);
  }
  // Another session of the board's project started or finished its work.
  if (board && board.isOpen() && board.currentSession() !== id && recById(board.currentSession())?.cwd === r.cwd) board.otherChanged();
  // A turn that ended on an error is kept for the board until the next prompt goes in.
  if (['Stop', 'StopFailure', 'SessionEnd'].includes(name)) retries.delete(id);
  if (name === 'StopFailure') failures.set(id, { error: String(ev.error || ''), said: String(ev.last_assistant_message || '') });
  else if (name === 'UserPromptSubmit' || name === 'SessionEnd') failures.delete(id);
  if (board && board.currentSession() === id) board.statusChanged(id);
  if (name === 'Stop') isProject(r.cwd).then((yes) => { if (yes) buildAll(id); });
}

// The board comes from the caller, so that it is read only once the first screen is drawn.
export function initVorn(VornBoard) {
  if (!vornOn() || !$('vornview')) return;
  board = new VornBoard({
    status: statusOf,
    send: sendStep,
    showConsole,
    close: closeProject,
    openUrl,
    note: (text) => banner.show(text, 'info'),
    log,
    work: (id) => work.get(id) || null,
    failure: (id) => failures.get(id) || null,
    trust: (id) => P.consoles.get(id)?.screen?.trust || null,
    retry: (id) => retries.get(id) || null,
    other: otherAtWork,
    goTo: (id) => select(id),
    write: (id, data) => invoke('session_write', { id, data }),
    phones: () => PAGE.phone?.st?.phones?.length || 0,
    showPhone: () => rail?.show('phone'),
    showRoadmaps: () => rail?.show('roadmaps'),
    showPanel: (name) => rail?.show(name),
  });
  PAGE.vornBoard = board;
  PAGE.vornSelected = selected;
  PAGE.vornHook = onHook;
  PAGE.vornFlags = vornFlags;
  PAGE.vornScreen = onScreen;
  bindVornDialog(createProject);
  $('btnBoard')?.addEventListener('click', () => { const r = active(); if (r) openBoard(r.id); });
  listen('vorn-asks', () => board.asksChanged());
}

// ---- creating a project and the phone's requests ------------------------------------------

// Creates the project and its one session with the idea as its first prompt: the session id.
export async function createProject({ parent, name, what, model, fromPhone = false }) {
  const folder = await invoke('vorn_create', { parent, name, model });
  markProject(folder);
  const message = stepMessage('idea', what);
  await invoke('vorn_remember', { folder, step: 'idea', text: message.slice(11) }).catch(() => {});
  if (!underWorkspace(folder, P.state.roots)) { P.state.roots = [...(P.state.roots || []), parent]; saveSoon(); }
  log('info', 'vorn mode: a new project was started');
  return createSessions({ folder, name, prompt: message, fromPhone }) || null;
}

function projectRecord(id) {
  const r = recById(id);
  return r ? isProject(r.cwd).then((yes) => (yes ? r : null)) : Promise.resolve(null);
}

async function phoneVorn(args) {
  const r = await projectRecord(args.session);
  if (!r) return null;
  return { name: displayName(r), files: await readBoard(r.cwd) };
}

async function phoneVornDo(args) {
  const r = await projectRecord(args.session);
  if (!r) throw new Error('That is not a vorn-mode project open on the computer.');
  if (r.status === 'working' || r.status === 'starting') throw new Error('Claude is still working on the last step. Wait until it is done.');
  if (r.status === 'needs') throw new Error('Claude is waiting for a yes or no. Answer that first.');
  if (!r.running) throw new Error('Claude is not running in this session. Start it on the computer, or resume it from a phone with the Full level.');
  const files = await readBoard(r.cwd);
  if (String(args.seen ?? '') !== boardKey(files)) throw new Error('The board changed on the computer meanwhile. Look at it again.');
  const press = phonePress(files, String(args.act ?? ''), args.words, args.answers);
  if (press.error) throw new Error(press.error);
  const send = async (message) => {
    const { step, text } = readMessage(message);
    if (!(step === 'idea' && !text)) await invoke('vorn_remember', { folder: r.cwd, step, text }).catch(() => {});
    await sendStep(r.id, message);
  };
  if (press.do === 'send') await send(press.send);
  else if (press.do === 'approve') {
    await invoke('vorn_approve', { folder: r.cwd, what: press.what });
    if (press.then) await send(press.then);
  } else if (press.do === 'answer') {
    await invoke('vorn_answer', { folder: r.cwd, answers: press.answers });
    await send(press.then);
  } else if (press.do === 'ack') await invoke('vorn_acknowledge', { folder: r.cwd, id: press.id });
  log('info', `vorn mode: "${press.label}" pressed from a phone in ${short8(r.id)}`);
  if (board && board.currentSession() === r.id) board.refresh(true);
  return { files: await readBoard(r.cwd) };
}

async function phoneVornNew(args) {
  let answer = null;
  try { answer = await invoke('vorn_ready', {}); } catch { answer = null; }
  const refused = phoneNotReady(needsOf(answer));
  if (refused) throw new Error(refused);
  const session = await createProject({ parent: args.parent, name: args.name, what: args.what, model: args.model, fromPhone: true });
  return { session };
}

// The phone's vorn requests; none while the board is not on.
export function vornPhoneRequest(cmd, args) {
  if (!vornOn()) return null;
  if (cmd === 'vorn') return phoneVorn(args);
  if (cmd === 'vorn_do') return phoneVornDo(args);
  if (cmd === 'vorn_new') return phoneVornNew(args);
  return null;
}
