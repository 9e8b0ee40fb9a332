// How the full views take turns with the working area, the side panel's
// fold while the git log or the code shows, "the repository of the moment",
// and the small session tools: the rules dialog, snapshots, the README, a
// review job, copying Claude's last reply and rewinding.
import { invoke, errText } from './bridge.js';
import { $, el, textPrompt } from './ui-kit.js';
import { P, PAGE, IS_MAIN, banner, rail, active, log, redraw, screens, built } from './page.js';
import { openInEditor } from './session-consoles.js';
import {
  PanelFold, readmeOf, snapshotLabel, snapshotSaid, copiedSaid, canRewind, RULE_TABS, rulesInfo, ruleGroups,
} from './tools-model.js';

// ---- the side panel's fold ----------------------------------------------------------

export const panelFold = new PanelFold();

// A folding view opens: remember the panel's state (once) and fold it.
export function foldPanelFor(section) {
  if (!rail || !panelFold.open(section, rail.state.collapsed, window.innerWidth)) return;
  rail.state.collapsed = true;
  rail.apply(null, true);
}

// A folding view closed: give the panel back what it had before.
export function unfoldPanel() {
  const before = panelFold.close();
  if (before === null || !rail) return;
  rail.state.collapsed = before;
  rail.apply(null);
}

// Every open view closes (selecting a session does this).
export function closeAllViews() {
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  unfoldPanel();
  redraw();
}

// ---- the repository of the moment ----------------------------------------------------

// The active session's folder, else the commit window's repository; its
// git root, or null after a banner saying why not.
export async function repoOfMoment() {
  const r = active();
  const folder = (r && r.cwd) || PAGE.commitView?.currentRepo?.() || null;
  if (!folder) { banner.show('Open a session first, or pick a repository in the Git panel.'); return null; }
  let root = null;
  try { root = await invoke('repo_root_of', { cwd: folder }); } catch (e) { log('warn', 'repo root: ' + errText(e)); }
  if (!root) { banner.show(`${folder} is not inside a git repository.`); return null; }
  return root;
}

export async function openReadme() {
  const repo = await repoOfMoment();
  if (!repo) return;
  let roots = [];
  try { roots = await invoke('docs_list', { sessions: [{ id: P.state.activeId || '', cwd: repo }], added: [] }); } catch (e) { banner.show(errText(e)); return; }
  const hit = readmeOf(roots);
  if (!hit || !PAGE.docView) { banner.show('This repository has no README.md.'); return; }
  $('work')?.classList.add('hidden');
  PAGE.docView.open(hit.root, hit.path, '', null);
  redraw();
}

export async function saveSnapshot() {
  const repo = await repoOfMoment();
  if (!repo) return;
  const text = await textPrompt('Save a snapshot', 'Name it, so you know later what state this was:', '');
  if (text === null) return;
  const label = snapshotLabel(text);
  try {
    const snap = await invoke('history_snapshot', { folder: repo, label });
    banner.show(snapshotSaid(label, !!snap), 'warn', 5000);
  } catch (e) {
    banner.show('Could not save a snapshot: ' + errText(e));
  }
}

export async function startReview(repo) {
  if (!IS_MAIN) { screens.callMain('startReview', [repo]).catch((e) => log('warn', 'screens: ' + errText(e))); return; }
  if (PAGE.reviewStart) await PAGE.reviewStart(repo);
}

export async function reviewOfMoment() {
  const repo = await repoOfMoment();
  if (repo) await startReview(repo);
}

export async function copyReply() {
  const r = active();
  if (!r) return;
  let text = '';
  try { text = await invoke('session_reply', { session: r.claudeId || r.id }); } catch { text = ''; }
  if (typeof text !== 'string' || !text) { banner.show('Claude has not replied in this session yet.'); return; }
  try {
    await navigator.clipboard.writeText(text);
    banner.show(copiedSaid(text), 'warn', 3500);
  } catch (e) {
    banner.show('Could not copy: ' + errText(e));
  }
}

// "/rewind" typed into a console that waits for a prompt.
export function rewind(id) {
  const r = P.state.sessions.find((s) => s.id === (id || P.state.activeId));
  if (!canRewind(r)) return false;
  PAGE.turnView?.isOpen?.() && PAGE.turnView.close();
  if (P.state.activeId !== r.id) PAGE.select?.(r.id);
  invoke('session_write', { id: r.id, data: '/rewind\r' }).catch(() => {});
  return true;
}

// ---- the rules dialog ---------------------------------------------------------------------

let rulesSeq = 0;

export function openRules(tab = 'rules') {
  const r = active();
  if (!r) return;
  const d = $('dlgRules');
  const box = d.querySelector('.dlg');
  const tabs = el('div', { class: 'tabs', role: 'tablist' });
  const info = el('div', { id: 'rulesInfo', class: 'hint' });
  const list = el('div', { id: 'rulesList', class: 'list' });
  box.replaceChildren(el('h2', {}, 'Rules, skills and MCP'), tabs, info, list,
    el('div', { class: 'actions' }, el('button', { type: 'button', 'data-close': '' }, 'Close')));
  const choose = async (key) => {
    for (const b of tabs.children) {
      const on = b.dataset.tab === key;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
      if (on) b.focus();
    }
    const [, , cmd] = RULE_TABS.find((t) => t[0] === key);
    const seq = ++rulesSeq;
    info.textContent = '';
    list.replaceChildren(el('div', { class: 'hint' }, 'Loading...'));
    let items;
    try { items = await invoke(cmd, { cwd: r.cwd }); } catch (e) {
      if (seq !== rulesSeq) return;
      list.replaceChildren(el('div', { class: 'err' }, errText(e)));
      log('warn', `rules ${key}: ${errText(e)}`);
      return;
    }
    if (seq !== rulesSeq) return;
    const arr = Array.isArray(items) ? items : [];
    info.textContent = rulesInfo(key, r.cwd, arr.length);
    list.replaceChildren();
    for (const g of ruleGroups(key, arr)) {
      list.append(el('h4', {}, g.head));
      for (const row of g.rows) {
        list.append(el('div', { class: 'rulerow', title: row.path || '' },
          el('span', { class: 'nm' }, row.name), ' ', el('span', { class: 'hint' }, row.meta), ' ',
          row.path ? el('button', { type: 'button', onclick: () => openInEditor(row.path) }, 'Open') : null,
          row.desc ? el('div', { class: 'hint' }, row.desc) : null));
      }
    }
  };
  for (const [key, label] of RULE_TABS) {
    tabs.append(el('button', { type: 'button', role: 'tab', dataset: { tab: key }, onclick: () => choose(key) }, label));
  }
  if (!d.open) d.showModal();
  choose(tab);
}

// The rules dialog, the More menu's item and the small tools plug into the page.
export function bindViews() {
  Object.assign(PAGE, { panelFold, unfoldPanel, openRules, openReadme, saveSnapshot, copyReply, rewind, repoOfMoment, closeAllViews });
  // The git panel and the git log offer Review only when jobs can run it.
  if (built('jobs_list')) PAGE.reviewRepo = (repo) => startReview(repo);
  $('moreMenu').addEventListener('click', (e) => {
    if (e.target.closest('[data-more="rules"]')) openRules('rules');
  });
}
