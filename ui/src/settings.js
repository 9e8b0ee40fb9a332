// The Settings dialog: its tabs, the fields that change the settings, the
// workspaces, the screens, and the diagnostics.
import { invoke, errText, shell } from './bridge.js';
import { $, el, applyWording, LINUX_WORDING } from './ui-kit.js';
import { THEMES, startupBannerHtml } from './model.js';
import { diagnosticsText } from './sessions.js';
import { seedWorkspaces } from './lists.js';
import { termSizeOf, guardLimitOf, budgetOf, settingsTab, SETTINGS_TABS, historyDays } from './state.js';
import { screensSay, screenChoices } from './screens/model.js';
import { panelLabel } from './rail-model.js';
import { rootKey } from './new-session-model.js';
import { PAGE, P, IS_MAIN, banner, rail, screens, records, settings, log, redraw, saveSoon, built } from './page.js';
import { applyTheme } from './theme.js';

const TAB_LABELS = { general: 'General', appearance: 'Appearance', notifications: 'Notifications', phone: 'Phone', editor: 'Editor', models: 'Models', workspaces: 'Workspaces', shortcuts: 'Shortcuts', guide: 'Guide', troubleshooting: 'Troubleshooting' };
let rootUndo = null;

// The words of this system in the page and its settings.
export function applySystemWording() {
  applyWording(document.body, LINUX_WORDING);
  $('setAutostartLabel').textContent = 'Start Brambletide when I sign in (in the tray)';
  $('setNotifyNeedsLabel').textContent = 'Notify me and mark the window when a session needs me';
  $('setEditorCustom').placeholder = '/usr/local/bin/editor {file}:{line}';
}

function chooseTab(tab) {
  for (const b of $('setTabs').children) {
    const on = b.dataset.tab === tab;
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  for (const p of document.querySelectorAll('.setpane')) p.classList.toggle('hidden', p.dataset.tab !== tab);
  if (tab === 'models') PAGE.models?.load();
  if (tab === 'shortcuts') PAGE.drawKeymap?.();
  if (tab === 'guide') PAGE.drawGuide?.();
  try { localStorage.setItem('bt.settingsTab', tab); } catch { /* memory only */ }
}

export async function openSettings(tab) {
  if (!IS_MAIN) { screens.callMain('openSettings', [tab]); return; }
  try { P.info = await invoke('app_info', {}); } catch { /* keep the last facts */ }
  let stored = null;
  try { stored = localStorage.getItem('bt.settingsTab'); } catch { stored = null; }
  const t = settingsTab(tab, stored);
  fillSettings();
  chooseTab(t);
  const d = $('dlgSettings');
  if (!d.open) d.showModal();
  $('setTabs').querySelector(`[data-tab="${t}"]`)?.focus();
}

function fillSettings() {
  const s = settings();
  const info = P.info || {};
  $('setGlobal').checked = !!info.global_hooks;
  $('setUserSettings').textContent = info.user_settings || '';
  $('setVersion').textContent = 'Brambletide ' + (info.version || '');
  PAGE.updater?.drawVersion();
  shell.autostartGet().then((on) => { $('setAutostart').checked = !!on; }, () => {});
  if (built('history_config')) invoke('history_config', {}).then((c) => {
    if (!c) return;
    $('setHistOn').checked = !!c.enabled;
    $('setHistDays').value = c.keep_days ?? 30;
  }, () => {});
  const th = $('setTheme');
  th.innerHTML = '';
  for (const t of THEMES) th.appendChild(el('option', { value: t.id }, t.name));
  th.appendChild(el('option', { value: 'system' }, 'Follow the system (Zoravu light / dark)'));
  th.value = s.theme || 'signal-dark';
  $('setDensity').value = s.density || 'comfortable';
  $('setTermFont').value = s.termFont || '';
  $('setTermSize').value = termSizeOf(s.termSize ?? 13);
  $('setCopySelect').checked = s.copyOnSelect !== false;
  $('setBrowserAsk').checked = s.browserAskSites !== false;
  $('setNotifyNeeds').checked = s.notifyNeeds !== false;
  $('setNotifyDone').checked = !!s.notifyDone;
  $('setGuardTools').value = s.guardTools ?? '';
  $('setGuardCost').value = s.guardCost ?? '';
  $('setGuardStop').checked = !!s.guardStop;
  $('setBudget').value = s.dailyBudget ?? '';
  $('setEditor').value = s.editor || 'auto';
  $('setEditorCustom').value = s.editorCustom || '';
  $('setEditorCustom').disabled = (s.editor || 'auto') !== 'custom';
  drawScreensSettings(screens ? screens.info : null);
  drawRoots();
  $('setInfo').textContent = `v${info.version || ''} · claude: ${info.claude || 'NOT FOUND'} · hook port ${info.hook_port || '-'}\ndata: ${info.data_dir || ''}\nlog: ${info.log_file || ''}`;
}

export function drawScreensSettings(info) {
  $('setScreensSay').textContent = screensSay(info);
  for (const n of [2, 3]) {
    const sel = $('setScreen' + n);
    const c = screenChoices(info, n, panelLabel);
    sel.innerHTML = '';
    for (const o of c.options) sel.appendChild(el('option', { value: o.value }, o.text));
    sel.value = c.value;
    sel.disabled = c.disabled;
  }
}

function drawRoots() {
  const box = $('setRoots');
  box.innerHTML = '';
  if (rootUndo) {
    box.appendChild(el('div', { class: 'row' }, `Removed ${rootUndo.path}`, el('button', {
      onclick: () => {
        P.state.roots.splice(Math.min(rootUndo.at, P.state.roots.length), 0, rootUndo.path);
        rootUndo = null;
        drawRoots(); redraw(); saveSoon();
      },
    }, 'Undo')));
  }
  if (!P.state.roots.length) box.appendChild(el('div', { class: 'hint' }, 'No workspaces yet.'));
  P.state.roots.forEach((r, i) => {
    box.appendChild(el('div', { class: 'row' }, el('span', { class: 'path' }, r), el('button', {
      onclick: () => { rootUndo = { path: r, at: i }; P.state.roots.splice(i, 1); drawRoots(); redraw(); saveSoon(); },
    }, 'Remove')));
  });
}

// The workspaces found in the earlier sessions (`past`: those already read) and Claude's
// project folders.
export async function workspaceCandidates(past) {
  const folders = [];
  if (past) for (const p of past) folders.push(p.cwd);
  else if (built('past_sessions')) try { for (const p of await invoke('past_sessions', { limit: 400 })) folders.push(p.cwd); } catch { /* none */ }
  if (built('project_folders')) try {
    const pf = await invoke('project_folders', {});
    for (const p of Array.isArray(pf) ? pf : []) folders.push(typeof p === 'string' ? p : p.path || p.cwd);
  } catch { /* none */ }
  return seedWorkspaces(folders.filter(Boolean));
}

// A first start takes its workspaces from where Claude was used before.
export async function seedRoots(past) {
  if (P.state.roots.length) return;
  const found = await workspaceCandidates(past);
  // The page is in use while they are found: a workspace added meanwhile stays as it is.
  if (found.length && !P.state.roots.length) { P.state.roots = found; saveSoon(); }
}

// What keeps sessions from starting or being followed, in a lasting banner; a problem mended
// later (a listener that binds on a retry) leaves it.
export function showStartupProblems() {
  banner.setLasting(startupBannerHtml(P.info, P.diskFull), 'err');
}

// The core says when a start-up problem was mended.
export async function refreshStartupProblems() {
  try { P.info = await invoke('app_info', {}); } catch { return; }
  showStartupProblems();
}


export function bindSettings() {
  const tabs = $('setTabs');
  for (const t of SETTINGS_TABS) {
    tabs.appendChild(el('button', { role: 'tab', dataset: { tab: t }, onclick: () => chooseTab(t) }, TAB_LABELS[t]));
  }
  tabs.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const cur = SETTINGS_TABS.indexOf(tabs.querySelector('[aria-selected="true"]')?.dataset.tab || 'general');
    const next = SETTINGS_TABS[(cur + (e.key === 'ArrowDown' ? 1 : -1) + SETTINGS_TABS.length) % SETTINGS_TABS.length];
    chooseTab(next);
    tabs.querySelector(`[data-tab="${next}"]`).focus();
  });
  const changed = () => { redraw(); saveSoon(); };
  $('setAutostart').addEventListener('change', async () => {
    try { await shell.autostartSet($('setAutostart').checked); } catch { /* read back below */ }
    shell.autostartGet().then((on) => { $('setAutostart').checked = !!on; }, () => {});
  });
  $('setGlobal').addEventListener('change', async () => {
    const want = $('setGlobal').checked;
    const help = $('setGlobalHelp');
    try {
      const a = await invoke('global_hooks_set', { enable: want });
      help.className = 'hint';
      help.textContent = typeof a === 'string' ? a : '';
      if (P.info) P.info.global_hooks = want;
    } catch (e) {
      $('setGlobal').checked = !want;
      help.className = 'hint err';
      help.textContent = `Could not change ${(P.info && P.info.user_settings) || ''}: ${errText(e)}`;
    }
  });
  const histChange = () => {
    invoke('history_set_config', { enabled: $('setHistOn').checked, keepDays: historyDays($('setHistDays').value) })
      .catch((e) => log('warn', 'history config: ' + errText(e)));
  };
  $('setHistOn').addEventListener('change', histChange);
  $('setHistDays').addEventListener('change', histChange);
  $('setTheme').addEventListener('change', () => { settings().theme = $('setTheme').value; applyTheme(); changed(); });
  $('setDensity').addEventListener('change', () => { settings().density = $('setDensity').value; applyTheme(); changed(); });
  $('setTermFont').addEventListener('change', () => { settings().termFont = $('setTermFont').value.trim(); applyTheme(); changed(); });
  $('setTermSize').addEventListener('change', () => {
    const n = termSizeOf($('setTermSize').value);
    $('setTermSize').value = n;
    settings().termSize = n;
    applyTheme();
    changed();
  });
  $('setCopySelect').addEventListener('change', () => { settings().copyOnSelect = $('setCopySelect').checked; changed(); });
  $('setBrowserAsk').addEventListener('change', () => {
    settings().browserAskSites = $('setBrowserAsk').checked;
    if (built('browser_ask_sites')) invoke('browser_ask_sites', { on: settings().browserAskSites }).catch(() => {});
    changed();
  });
  $('setNotifyNeeds').addEventListener('change', () => { settings().notifyNeeds = $('setNotifyNeeds').checked; changed(); });
  $('setNotifyDone').addEventListener('change', () => { settings().notifyDone = $('setNotifyDone').checked; changed(); });
  for (const [id, key] of [['setGuardTools', 'guardTools'], ['setGuardCost', 'guardCost']]) {
    $(id).addEventListener('change', () => {
      const v = guardLimitOf($(id).value);
      if (v === undefined) delete settings()[key]; else settings()[key] = v;
      changed();
    });
  }
  $('setGuardStop').addEventListener('change', () => { settings().guardStop = $('setGuardStop').checked; changed(); });
  $('setBudget').addEventListener('change', () => {
    const v = budgetOf($('setBudget').value);
    if (v === undefined) delete settings().dailyBudget; else settings().dailyBudget = v;
    delete settings().budgetAlertDay;
    changed();
  });
  $('setEditor').addEventListener('change', () => {
    settings().editor = $('setEditor').value;
    $('setEditorCustom').disabled = settings().editor !== 'custom';
    changed();
  });
  $('setEditorCustom').addEventListener('change', () => { settings().editorCustom = $('setEditorCustom').value.trim(); changed(); });
  $('setOpenPhone').addEventListener('click', () => { $('dlgSettings').close(); rail.show('phone'); });
  $('setAddRoot').addEventListener('click', async () => {
    try {
      const p = await shell.pickFolder('Add a workspace folder', null);
      if (p && !P.state.roots.includes(p)) { P.state.roots.push(p); drawRoots(); changed(); }
    } catch { /* no picker */ }
  });
  $('setFindRoots').addEventListener('click', async () => {
    const found = (await workspaceCandidates()).filter((f) => !P.state.roots.some((r) => rootKey(r) === rootKey(f)));
    P.state.roots.push(...found);
    $('setFindSay').textContent = found.length ? `Added ${found.length}` : 'Nothing new found';
    drawRoots();
    changed();
  });
  $('setCopyDiag').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(await diagnostics());
      $('setDiagSay').textContent = 'Copied - paste it to Claude';
    } catch (e) { $('setDiagSay').textContent = 'Copy failed: ' + errText(e); }
  });
  for (const n of [2, 3]) $('setScreen' + n).addEventListener('change', () => screens && screens.settingsChange(n, $('setScreen' + n).value));
  $('setOpenLogs').addEventListener('click', () => invoke('open_logs', {}).catch((e) => log('warn', 'open logs: ' + errText(e))));
  $('dlgSettings').addEventListener('close', () => { rootUndo = null; P.consoles.get(P.state.activeId)?.focus(); });
}

async function diagnostics() {
  let base = '';
  try { base = await invoke('diagnostics', {}); } catch (e) { base = 'diagnostics: ' + errText(e); }
  return diagnosticsText(base, records(), P.state.roots.length, P.past.length, document.hasFocus());
}

export async function copyDiagnostics() {
  try {
    await navigator.clipboard.writeText(await diagnostics());
    banner.show('Diagnostics copied - paste them to Claude.', 'warn', 4000);
  } catch (e) {
    banner.show('Copy failed: ' + errText(e));
  }
}
