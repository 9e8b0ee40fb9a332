// Wires the Git panel, the commit window, the history viewer and the commit
// message dialog into the page: their contexts, the view switching, the
// More menu's "Commit changes", the shortcuts and the events that refresh them.
import { invoke, listen, errText } from './bridge.js';
import { $, confirmDialog, textPrompt } from './ui-kit.js';
import { displayName } from './sessions.js';
import { activityAdd } from './activity.js';
import { openNew } from './new-session.js';
import { select, openById } from './session-life.js';
import { P, PAGE, built, rail, active, log, redraw, saveSoon, screens } from './page.js';
import { GitPanel, drawGitActions } from './git-panel.js';
import { CommitView } from './commit-window.js';
import { GitView } from './gitview.js';
import { installReword, openReword } from './reword.js';
import { foldPanelFor, unfoldPanel } from './views.js';

let panel = null;
let commitView = null;
let gitView = null;

const shown = () => !!rail && rail.state.panel === 'git' && !rail.state.collapsed;

function activity(kind, text, repo) {
  activityAdd(kind, text, null, repo || '');
}

function sessionName(id) {
  const r = P.state.sessions.find((s) => s.id === id || s.claudeId === id);
  if (r) return displayName(r);
  const past = (P.past || []).find((p) => p.id === id || p.session === id);
  return past ? past.title || past.name || null : null;
}

function openSession(id) {
  const r = P.state.sessions.find((s) => s.id === id || s.claudeId === id);
  if (r) { closeViews(); select(r.id); } else openById(id);
}

// Shows one main-area view and hides the others.
function showView(node) {
  for (const v of document.querySelectorAll('main > .view')) if (v !== node) v.classList.add('hidden');
  node.classList.remove('hidden');
  redraw();
}

function closeViews() {
  for (const v of [commitView, gitView]) if (v && v.isOpen()) v.hide();
  viewClosed();
}

function viewClosed() {
  unfoldPanel();
  redraw();
  if (P.state.activeId) P.consoles.get(P.state.activeId)?.focus();
}

function workChanged(repo) {
  if (commitView?.isOpen() && commitView.currentRepo() === repo) commitView.refresh();
}

function changed(repo) {
  panel?.refreshRepo(repo);
  screens?.poke('git');
}

export function openCommit(repo, file) {
  if (!repo) return;
  showView(commitView.node);
  commitView.open(repo, file);
}

export function openLog(repo, hash, path) {
  if (!repo) return;
  foldPanelFor('gitview');
  showView(gitView.node);
  gitView.open(repo, hash, path);
}

// The repository of the selected session, else the one the window already shows.
async function sessionRepo(fallback) {
  const r = active();
  if (r && r.cwd) {
    try {
      const root = await invoke('repo_root_of', { cwd: r.cwd });
      if (root) return root;
    } catch (e) { log('warn', 'repo of session: ' + errText(e)); }
  }
  return fallback;
}

export async function commitChanges() {
  const repo = await sessionRepo(commitView.currentRepo());
  if (repo) openCommit(repo);
}

export async function logOfSession() {
  const repo = await sessionRepo(gitView.repo);
  if (repo) openLog(repo);
}

const reviewFn = () => (PAGE.reviewRepo ? (repo) => PAGE.reviewRepo(repo) : null);

export function bindGit() {
  if (!built('git_repos')) {
    document.querySelector('.railbtn[data-panel="git"]')?.classList.add('unbuilt');
    return;
  }
  installReword(activity);
  panel = new GitPanel({
    openLog, openCode: PAGE.openCode ? (repo) => PAGE.openCode(repo) : null,
    roots: () => P.state.roots, sessions: () => P.state.sessions, select: (id) => { closeViews(); select(id); },
    newSessionIn: (folder) => openNew({ folder }), commit: openCommit, review: reviewFn(),
    confirm: confirmDialog, workChanged, visible: shown, log, activity, reword: openReword,
    newestFirst: P.state.ui.gitNewestFirst !== false,
  });
  commitView = new CommitView({
    onClose: () => { viewClosed(); if (shown()) panel.load(true); },
    onChanged: changed, confirm: confirmDialog, askText: textPrompt, sessionName, openSession, openLog,
    openHistory: built('history_list') && PAGE.openLocalHistory ? (folder) => PAGE.openLocalHistory(folder) : null,
    owners: built('work_owners') ? (repo, paths) => invoke('work_owners', { repo, paths }) : null,
    activity, log,
  });
  gitView = new GitView({
    onClose: viewClosed, log, sessionName, openSession,
    onChanged: (repo) => { changed(repo); if (shown()) panel.load(true); },
    confirm: confirmDialog, commit: openCommit, review: reviewFn(), newSessionIn: (folder) => openNew({ folder }), activity,
    openTurn: PAGE.openTurn ? (session, turn) => PAGE.openTurn(session, turn) : null,
    origin: built('commit_origin') ? (repo, hash) => invoke('commit_origin', { repo, hash }) : null,
    reword: openReword,
  });
  Object.assign(PAGE, { gitPanel: panel, commitView, gitView, openCommit, openLog, commitChanges, logOfSession });

  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ga]');
    if (!b) return;
    e.stopPropagation();
    if (panel.onAction(b.dataset.ga)) {
      P.state.ui.gitNewestFirst = panel.prefs.newestFirst;
      drawActions();
      saveSoon();
    }
  });
  $('moreMenu').addEventListener('click', (e) => {
    if (e.target.closest('[data-more="commit"]')) commitChanges();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'F2' && gitView.isOpen() && !document.querySelector('dialog[open]') && !e.target.closest?.('input, select, textarea')) {
      e.preventDefault();
      gitView.editMessage();
    }
  });
  listen('hook-event', (ev) => { if (ev && ev.hook_event_name === 'Stop') panel.refreshSoon(); });
  // Another window of the application changed git state.
  PAGE.gitChanged = () => {
    if (shown()) panel.load(true);
    if (commitView.isOpen()) commitView.refresh();
  };
}

function drawActions() {
  const box = $('panelActions');
  box.innerHTML = '';
  drawGitActions(panel, box);
}

// The rail's owner calls this on every change: the panel's buttons while it
// shows, and a scan each time it is shown.
export function gitRailChanged(st, shownNow) {
  if (!panel) return;
  if (st.panel === 'git' && !st.collapsed) drawActions();
  if (shownNow === 'git') panel.load();
}

export const gitPanelRender = () => { if (panel && shown()) panel.render(); };
