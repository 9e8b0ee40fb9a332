// The spine's side of the turns and local history views: the session bar's
// changes button, the More menu's local history, and "turn-update".
import { invoke, errText } from './bridge.js';
import { $, confirmDialog, textPrompt } from './ui-kit.js';
import { P, PAGE, active, facts, log, redraw, built } from './page.js';
import { changesLabel } from './turns-model.js';
import { foldPanelFor, unfoldPanel } from './views.js';
import { displayName, short8 } from './sessions.js';

let turnView = null;
let histView = null;
let keepDays = 30;

const sessionName = (id) => { const r = P.state.sessions.find((s) => s.id === id); return r ? displayName(r) : short8(id); };
const backToConsole = () => { unfoldPanel(); redraw(); P.consoles.get(P.state.activeId)?.focus(); };

// Reads a session's turns into its facts; the bar's button shows from them.
export async function readTurns(id) {
  if (!built('turns_list') || !id) return;
  try { facts(id).turns = await invoke('turns_list', { session: id }); } catch (e) { log('warn', 'turns: ' + errText(e)); return; }
  if (P.state.activeId === id) drawChangesButton(id);
}

export function drawChangesButton(id) {
  const b = $('btnChanges');
  const label = id && built('turns_list') ? changesLabel(facts(id).turns) : '';
  b.textContent = label;
  b.title = 'What the last prompt changed - see the diff, revert a file or the whole turn';
  b.classList.toggle('hidden', !label);
}

export function onTurnUpdate(payload) {
  const id = payload && payload.session;
  if (!id) return;
  readTurns(id);
  if (turnView && turnView.currentSession() === id) turnView.refresh();
}

// A folder's local history: the repository that holds it, else the folder itself.
async function openLocalHistory(cwd) {
  if (!cwd) return;
  try { keepDays = (await invoke('history_config', {})).keep_days ?? keepDays; } catch { /* the last known days */ }
  let folder = cwd;
  try { folder = (await invoke('repo_root_of', { cwd })) || cwd; } catch { /* the folder itself then */ }
  foldPanelFor('histview');
  histView.open(folder);
  redraw();
}

// Opening a view hides the working area: the bar is drawn again after it.
function openTurns(id) {
  foldPanelFor('turnview');
  turnView.open(id);
  redraw();
}

// The views come from the caller, so that they are read only once the first screen is drawn.
export function bindTurns({ TurnView, LocalHistoryView }) {
  if (!built('turns_list')) return;
  turnView = new TurnView({
    onClose: backToConsole, confirm: confirmDialog, sessionName,
    canRewind: (id) => { const r = P.state.sessions.find((s) => s.id === id); return !!(r && r.running && (r.status === 'idle' || r.status === 'done' || r.status === 'failed')); },
    rewind: (id) => {
      turnView.close();
      PAGE.select?.(id);
      invoke('session_write', { id, data: '/rewind\r' }).catch(() => {});
    },
    log,
  });
  histView = new LocalHistoryView({ onClose: backToConsole, confirm: confirmDialog, askText: textPrompt, keepDays: () => keepDays, log });
  PAGE.turnView = turnView;
  PAGE.histView = histView;
  PAGE.openTurns = openTurns;
  PAGE.openLocalHistory = (folder) => openLocalHistory(folder || active()?.cwd);
  $('btnChanges').addEventListener('click', () => { const r = active(); if (r) openTurns(r.id); });
  invoke('history_config', {}).then((c) => { keepDays = c.keep_days; }).catch(() => {});
}
