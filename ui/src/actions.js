// The application's actions run by id (from Search Everywhere, Find Action
// and the keyboard shortcuts), the shortcuts themselves, double Shift, and
// the Shortcuts tab of Settings where the person changes them.
import { invoke, errText } from './bridge.js';
import { $, el, confirmDialog } from './ui-kit.js';
import {
  APP_ACTIONS, FIXED_KEYS, actionById, currentKeys, keyName, actionForKeys, shortcutRefusal, withKeys, withoutOverride, keymapRows,
  DoubleShift, actionItems, templateItem, repoItem, pastItem,
} from './actions-model.js';
import { nextSession, displayName, statusWord } from './sessions.js';
import { workspaceOf, activeOrder } from './lists.js';
import { earlier, readPast } from './past.js';
import { CommandPalette } from './palette.js';
import { P, PAGE, IS_MAIN, banner, rail, screens, active, records, settings, log, redraw, saveSoon, saveNow, built } from './page.js';
import { select, resumePast, closeSession, deleteSession, renameSession, startRecord } from './session-life.js';
import { openNew, drawRunMenu, readTemplates, saveAsTemplate, runTemplate } from './new-session.js';
import { openHistory } from './history.js';
import { openFind } from './find-bar.js';
import { toggleDetails, toggleCompose } from './session-tools.js';
import { applyTheme } from './theme.js';
import { openSettings, copyDiagnostics } from './settings.js';
import { remoteOff } from './header-bar.js';
import { openRules, openReadme, saveSnapshot, reviewOfMoment, copyReply, rewind, repoOfMoment } from './views.js';

export const keymap = () => settings().keymap || {};

const panelBuilt = (name) => {
  const b = document.querySelector(`.railbtn[data-panel="${name}"]`);
  return !!b && !b.classList.contains('unbuilt');
};

// Whether an action can run in this build: its part of the page is there.
const NEEDS = {
  search: () => built('transcript_search'),
  templates: () => built('templates_list'),
  saveTemplate: () => built('template_save'),
  templatesFolder: () => built('templates_folder'),
  details: () => built('session_digest'),
  changes: () => built('turns_list'),
  plan: () => built('session_plan'),
  tries: () => !!PAGE.openTries,
  code: () => built('code_places'),
  commit: () => !!PAGE.commitView,
  gitlog: () => !!PAGE.gitView,
  localHistory: () => built('history_list') && !!PAGE.openLocalHistory,
  snapshot: () => built('history_list'),
  review: () => built('jobs_list'),
  newJob: () => built('jobs_list'),
  readme: () => built('docs_list'),
  remember: () => !!PAGE.reminders,
  checkUpdate: () => !!PAGE.checkUpdate,
  whatsNew: () => !!PAGE.whatsNew,
  guide: () => !!PAGE.whatsNew,
  remoteOff: () => true,
};
export function actionAvailable(id) {
  if (id.startsWith('panel-')) return panelBuilt(id.slice(6));
  const need = NEEDS[id];
  return need ? need() : true;
}

// Runs one action by its id.
export async function runAction(id) {
  // A shortcut pressed before the page has started waits for it.
  await PAGE.wired;
  const a = actionById(id);
  if (!a || !actionAvailable(id)) return;
  // Whoever follows what the person does (the window tests among them) hears of it.
  document.dispatchEvent(new CustomEvent('bt-action', { detail: id }));
  if (id.startsWith('panel-')) { rail?.show(id.slice(6)); return; }
  if (!IS_MAIN) { screens.callMain('runCommand', [id]).catch((e) => log('warn', 'screens: ' + errText(e))); return; }
  const r = active();
  switch (id) {
    case 'palette': PAGE.palette?.open(false); return;
    case 'actions': PAGE.palette?.open(true); return;
    case 'search':
      if (PAGE.codeView?.isOpen()) PAGE.codeView.findInFiles(); else PAGE.showSearch?.();
      return;
    case 'new': openNew(); return;
    case 'history': openHistory(); return;
    case 'next': { const n = nextSession(records(), P.state.activeId); if (n) select(n.id); return; }
    case 'templates': {
      const menu = $('runMenu');
      drawRunMenu();
      menu.classList.remove('hidden');
      readTemplates().then(() => { if (!menu.classList.contains('hidden')) drawRunMenu(); });
      return;
    }
    case 'newJob': rail?.show('jobs'); PAGE.jobs?.openEditor(null, null); return;
    case 'settings': openSettings('general'); return;
    case 'keymap': openSettings('shortcuts'); return;
    case 'guide': openSettings('guide'); return;
    case 'theme': openSettings('appearance'); return;
    case 'whatsNew': PAGE.whatsNew?.(); return;
    case 'checkUpdate': PAGE.checkUpdate?.(); return;
    case 'density':
      settings().density = settings().density === 'compact' ? 'comfortable' : 'compact';
      applyTheme(); redraw(); saveSoon();
      return;
    case 'templatesFolder': invoke('templates_folder', {}).catch((e) => banner.show(errText(e))); return;
    case 'diagnostics': copyDiagnostics(); return;
    case 'logs': invoke('open_logs', {}).catch((e) => log('warn', 'open logs: ' + errText(e))); return;
    case 'quit':
      if (!(await confirmDialog('Quit Brambletide?', 'Every running session ends. They can be resumed next time.'))) return;
      try { await saveNow(); } catch { /* quitting anyway */ }
      invoke('quit_app', {}).catch((e) => banner.show(errText(e)));
      return;
    case 'remember': {
      const sel = P.consoles.get(P.state.activeId)?.term?.getSelection?.() || '';
      PAGE.remember?.(sel, sel && r ? { id: r.id, name: displayName(r) } : null);
      return;
    }
    case 'unreadOnly':
      P.unreadOnly = !P.unreadOnly;
      P.state.ui.unreadOnly = P.unreadOnly;
      rail?.show('active');
      redraw(); saveSoon();
      return;
    case 'code': {
      // The command opens the session's first place at once; the button offers them all.
      if (PAGE.codeView?.isOpen()) { PAGE.codeView.hide(); return; }
      if (!r) return;
      let places = [];
      try { places = await invoke('code_places', { cwd: r.cwd }); } catch { places = []; }
      if (!Array.isArray(places) || !places.length) { banner.show('That folder is gone.'); return; }
      PAGE.openCode?.(places[0]);
      return;
    }
    case 'commit': { const repo = await repoOfMoment(); if (repo) PAGE.openCommit?.(repo); return; }
    case 'gitlog': { const repo = await repoOfMoment(); if (repo) PAGE.openLog?.(repo); return; }
    case 'localHistory': {
      const repo = await repoOfMoment();
      if (repo) PAGE.openLocalHistory?.(r ? r.cwd : repo);
      return;
    }
    case 'snapshot': saveSnapshot(); return;
    case 'review': reviewOfMoment(); return;
    case 'readme': openReadme(); return;
    default: break;
  }
  // The rest act on the active session.
  if (!r) return;
  switch (id) {
    case 'saveTemplate': saveAsTemplate(r.id); return;
    case 'compose': toggleCompose(); return;
    case 'find': openFind(); return;
    case 'copyReply': copyReply(); return;
    case 'details': toggleDetails(); return;
    case 'changes': if (!$('btnChanges').classList.contains('hidden')) $('btnChanges').click(); else PAGE.openTurns?.(r.id); return;
    case 'plan': $('btnPlan').click(); return;
    case 'rules': openRules('rules'); return;
    case 'tries': if (r.group) PAGE.openTries?.(r); return;
    case 'rewind': rewind(r.id); return;
    case 'resume': if (!r.running) { startRecord(r, { resume: true }); } return;
    case 'rename': renameSession(r.id); return;
    case 'pin': r.pinned = !r.pinned; redraw(); saveSoon(); return;
    case 'unread': r.unread = Math.max(1, r.unread || 0); P.marked.add(r.id); redraw(); saveSoon(); return;
    case 'close': closeSession(r.id); return;
    case 'delete': deleteSession(r.id); return;
    case 'remoteOff': remoteOff(); return;
    default: log('warn', 'action not known: ' + id);
  }
}

// ---- shortcuts ---------------------------------------------------------------------

let capturing = null;
let escapedAt = -Infinity;

// The key press's action, when the page should run one now.
function shortcutFor(e) {
  const a = actionForKeys(keyName(e), keymap());
  if (!a || !actionAvailable(a.id)) return null;
  const open = document.querySelector('dialog[open]');
  if (!open) return a;
  if (open.id === 'dlgPalette' && (a.id === 'palette' || a.id === 'actions')) return a;
  return null;
}

// A chord the window took before the page could see it (the input method's Ctrl+Shift+U),
// handled as if it had been pressed in the page.
export function onShellKey(p) {
  const m = /^Ctrl\+Shift\+([A-Z])$/.exec(String(p?.keys || ''));
  if (!m) return;
  const e = {
    key: m[1], code: 'Key' + m[1], ctrlKey: true, shiftKey: true, altKey: false, metaKey: false,
    target: document.activeElement, preventDefault() {}, stopPropagation() {},
  };
  if (capturing) { captureKey(e); return; }
  if (e.target && e.target.id === 'composeText') return;
  const a = shortcutFor(e);
  if (a) runAction(a.id);
}

export function bindShortcuts() {
  const dbl = new DoubleShift(400);
  document.addEventListener('keydown', (e) => {
    dbl.down(e);
    if (capturing) { captureKey(e); return; }
    // What is typed in the compose box is the message, not a shortcut.
    if (e.target && e.target.id === 'composeText') return;
    const a = shortcutFor(e);
    if (!a) return;
    e.preventDefault();
    e.stopPropagation();
    runAction(a.id);
  }, true);
  document.addEventListener('keyup', (e) => {
    if (dbl.up(e, performance.now()) && !document.querySelector('dialog[open]')) runAction('palette');
  }, true);
  showKeys();
  bindShortcutSettings();
}

// The buttons that name their shortcut name the one the person set.
function showKeys() {
  const map = keymap();
  $('newKeys').textContent = currentKeys('new', map);
  const history = currentKeys('history', map);
  $('btnHistory').title = 'History - resume a past session' + (history ? ` (${history})` : '');
}

// ---- the Shortcuts tab ------------------------------------------------------------------

function setKeymap(map) {
  settings().keymap = map;
  if (!Object.keys(map).length) delete settings().keymap;
  showKeys();
  drawKeymap();
  saveSoon();
}

function captureKey(e) {
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Escape') { capturing = null; escapedAt = performance.now(); drawKeymap(); return; }
  const keys = keyName(e);
  if (!keys) return;
  const refusal = shortcutRefusal(capturing, keys, keymap());
  if (refusal) { $('keymapErr').textContent = refusal; return; }
  const id = capturing;
  capturing = null;
  $('keymapErr').textContent = '';
  setKeymap(withKeys(keymap(), id, keys));
}

export function drawKeymap() {
  const list = $('keymapList');
  list.replaceChildren();
  const rows = keymapRows(keymap(), $('keymapFilter').value);
  if (!rows.length) list.append(el('div', { class: 'hint' }, 'No command matches.'));
  for (const row of rows) {
    if (row.head) { list.append(el('h4', {}, row.head)); continue; }
    const cap = capturing === row.id;
    list.append(el('div', { class: 'keyrow' + (cap ? ' capturing' : ''), dataset: { action: row.id } },
      el('span', { class: 'nm' }, row.title), row.changed ? el('span', { class: 'tag' }, 'changed') : null,
      el('kbd', {}, cap ? 'press the keys...' : row.keys),
      el('button', { type: 'button', dataset: { k: 'change' } }, cap ? 'Cancel' : 'Change'),
      el('button', { type: 'button', dataset: { k: 'second' }, title: row.second.title, disabled: row.second.disabled }, row.second.text)));
  }
}

function bindShortcutSettings() {
  $('keymapFilter').addEventListener('input', drawKeymap);
  $('keymapList').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-k]');
    const row = b && b.closest('[data-action]');
    if (!row) return;
    const id = row.dataset.action;
    $('keymapErr').textContent = '';
    if (b.dataset.k === 'change') {
      capturing = capturing === id ? null : id;
      drawKeymap();
      return;
    }
    capturing = null;
    if (b.textContent === 'Reset') setKeymap(withoutOverride(keymap(), id));
    else setKeymap(withKeys(keymap(), id, ''));
  });
  $('keymapReset').addEventListener('click', () => { capturing = null; $('keymapErr').textContent = ''; setKeymap({}); });
  const fixed = $('keysFixed');
  fixed.replaceChildren(...FIXED_KEYS.map(([k, what]) => el('div', {}, el('kbd', {}, k), ' ', what)));
  // Escape while capturing belongs to the capture, not to the dialog.
  $('dlgSettings').addEventListener('cancel', (e) => { if (capturing || performance.now() - escapedAt < 500) e.preventDefault(); });
  $('dlgSettings').addEventListener('close', () => { capturing = null; });
}

export const actionsList = () => APP_ACTIONS.filter((a) => actionAvailable(a.id));

// ---- Search Everywhere --------------------------------------------------------------------

let repos = [];
const lastOf = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || '';

function sessionItem(r) {
  const ws = workspaceOf(r.cwd, P.state.roots) || r.cwd;
  const rest = ws && r.cwd !== ws && r.cwd.startsWith(ws) ? r.cwd.slice(ws.length).replace(/^[\\/]+/, '') : '';
  return { kind: 'session', id: r.id, title: displayName(r), sub: `${statusWord(r.status)} - ${lastOf(ws)}${rest ? ' / ' + rest : ''}` };
}

function paletteItems() {
  const now = Date.now();
  const open = new Set(P.state.sessions.flatMap((r) => [r.id, r.claudeId].filter(Boolean)));
  const docs = [];
  for (const root of PAGE.docs?.roots || []) {
    for (const f of root.files || []) docs.push({ kind: 'doc', id: root.root + '|' + f.path, root: root.root, path: f.path, title: f.path.split('/').pop(), sub: (root.name || lastOf(root.root)) + '/' + f.path });
  }
  return {
    session: activeOrder(records()).map(sessionItem),
    action: actionItems(keymap()).filter((a) => actionAvailable(a.id)),
    template: (P.templates || []).map(templateItem),
    past: earlier().filter((p) => !open.has(p.id)).map((p) => pastItem(p, now)),
    repo: repos.map(repoItem),
    job: (PAGE.jobs?.list() || []).map((j) => ({ kind: 'job', id: j.id, title: j.name, sub: j.enabled ? j.schedule || '' : 'paused' })),
    doc: docs,
  };
}

async function runItem(it) {
  switch (it.kind) {
    case 'session': select(it.id); return;
    case 'past': case 'hit': {
      let e = earlier().find((p) => p.id === it.id);
      if (!e) { await readPast(); e = earlier().find((p) => p.id === it.id); }
      const rec = P.state.sessions.find((r) => r.id === it.id || r.claudeId === it.id);
      if (rec) select(rec.id);
      else resumePast(e || { id: it.id, cwd: it.cwd, title: it.title });
      return;
    }
    case 'repo': if (it.changes) PAGE.openCommit?.(it.id); else PAGE.openLog?.(it.id); return;
    case 'job': PAGE.openJob?.(it.id); return;
    case 'doc': case 'dochit':
      $('work')?.classList.add('hidden');
      PAGE.docView?.open(it.root, it.path, '', it.find || null);
      return;
    case 'template': { const t = (P.templates || []).find((x) => x.name === it.id); if (t) runTemplate(t); return; }
    case 'action': runAction(it.id); return;
    default:
  }
}

export function startPalette() {
  PAGE.palette = new CommandPalette({
    items: paletteItems,
    repos: async () => {
      if (!built('git_repos')) return;
      const got = await invoke('git_repos', { roots: P.state.roots });
      repos = Array.isArray(got) ? got : [];
    },
    docs: () => PAGE.docs?.load?.(),
    docSearch: async (q) => {
      if (!PAGE.docs) return [];
      const res = await invoke('docs_search', { ...PAGE.docs.scope(), query: q, limit: 8 });
      return (res && Array.isArray(res.files) ? res.files : []).map((f) => {
        const h = (f.hits && f.hits[0]) || null;
        return { kind: 'dochit', id: f.root + '|' + f.path, root: f.root, path: f.path, title: (f.name || lastOf(f.root)) + '/' + f.path,
          sub: h ? h.snippet : '', find: { query: q, line: h ? h.text : '' } };
      });
    },
    run: runItem,
    log,
    focusConsole: () => P.consoles.get(P.state.activeId)?.focus(),
  });
  PAGE.runAction = runAction;
  PAGE.actionAvailable = actionAvailable;
  PAGE.drawKeymap = drawKeymap;
  PAGE.actionIds = () => actionsList().map((a) => a.id);
  PAGE.actionKeys = () => actionsList().map((a) => [a.id, currentKeys(a, keymap())]).filter(([, k]) => k);
}
