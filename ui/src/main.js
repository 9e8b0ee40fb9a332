// The main page's wiring: which views draw on a redraw, the start-up order,
// the core's events and the timers. Each view and dialog is its own module,
// with its logic in a pure model beside it; what they share is in page.js.
// A new view arrives the same way and is only bound here.
import '@xterm/xterm/css/xterm.css';
import './main.css';
import './tools.css';
import './jobs.css';
import { invoke, listen, errText } from './bridge.js';
import { setPlatform } from './model.js';
import { $, el, bindCloseButtons } from './ui-kit.js';
import { drawIcons } from './icons.js';
import { Rail } from './rail.js';
import { createScreens } from './screens/controller.js';
import { screenMenuItems } from './screens/model.js';
import { panelLabel } from './rail-model.js';
import {
  P, PAGE, ROLE, IS_MAIN, built, banner, hideUnbuilt, rail, screens, setRail, setScreens, settings, log, guardPage, readState,
  onRedraw, redraw, saveSoon, saveNow,
} from './page.js';
import { applyTheme, watchSystemTheme } from './theme.js';
import { startConsoles, startPoll, onPtyExit, onPhoneFit, onDragDrop, watchConsoleArea, trimIdleConsoles } from './session-consoles.js';
import { bindPill } from './pill.js';
import { askNotifyPermission } from './activity.js';
import { onHookEvent, onWorker } from './hook-events.js';
import { checkAllRemotes } from './session-facts.js';
import { readPast, readJobIds } from './past.js';
import { drawActive, drawAll, drawSummary, drawActiveBadge, drawPanelActions, bindLists } from './session-lists.js';
import { drawBar, showInspector, bindBar } from './header-bar.js';
import {
  select, resumePast, openById, createSessions, closeSession, deleteSession, reconnect, readModels, onToastClicked, onWindowFocus,
} from './session-life.js';
import { openNew, bindNewDialog, readTemplates, runTemplate, saveAsTemplate } from './new-session.js';
import { onPhoneDo, onPhoneDid } from './phone-requests.js';
import { openHistory, bindHistory } from './history.js';
import { bindModels, bindWorkers } from './models-page.js';
import { openSettings, bindSettings, applySystemWording, seedRoots, showStartupProblems, copyDiagnostics } from './settings.js';
import { bindGuide, noteVersion } from './guide.js';
import { openFind, bindFind } from './find-bar.js';
import { bindKeys } from './keys.js';
import { screensPage, followerEmpty, bindFollowerEmpty } from './screens-page.js';
import { createUsagePanel, bindUsage, drawUsageActions } from './usage.js';
import { SearchPanel, openResult } from './search.js';
import { PlanView, setPlanView, planView, drawPlanButton } from './plan.js';
import { PhonePanel } from './phone-panel.js';
import { initVorn } from './vorn.js';
import { displayName, short8 } from './sessions.js';
import { startBrowser, followActive } from './browser.js';
import { createSessionTools, drawDetails } from './session-tools.js';
import { usageCheck, usageTick } from './guard.js';
import { openInEditor } from './session-consoles.js';
import { bindGit, gitRailChanged, gitPanelRender } from './git-spine.js';
import { startDocs, docsPanelShown } from './docs-page.js';
import { startCode } from './code-view.js';
import { consoleFor } from './session-consoles.js';

import { unbuiltControls, commandBuilt } from './areas-model.js';
import { JobsPanel, JobView } from './jobs.js';
import { jobsBadge, runOutcome } from './jobs-model.js';
import { activityAdd, startActivity, drawActivityActions } from './activity.js';
import { bindShortcuts, startPalette, onShellKey } from './actions.js';
import { bindViews } from './views.js';
import { startReminders } from './reminders.js';
import { earlier } from './past.js';
import { workspaceOf } from './lists.js';
import { bindTurns, readTurns, drawChangesButton, onTurnUpdate } from './turns-page.js';
import { startShells } from './shells.js';
import { startConsoleBg } from './console-bg.js';
import { startUpdater } from './update.js';
import { bindTries } from './tries-page.js';

guardPage();
watchSystemTheme();
drawIcons(document);

const drawPlan = () => drawPlanButton(IS_MAIN ? P.state.activeId : null);
const drawChanges = () => drawChangesButton(IS_MAIN ? P.state.activeId : null);
for (const paint of [followActive, drawActive, drawAll, drawSummary, drawPlan, drawChanges, drawBar, drawDetails, drawActiveBadge]) onRedraw(paint);

Object.assign(PAGE, {
  select, openNew, closeSession, deleteSession, createSessions, openById, copyDiagnostics, saveAsTemplate,
  openFind, openHistory, openSettings, runTemplate, resumePast, saveNow, applyTheme, redraw, usageCheck,
  unbuiltControls, commandBuilt,
});

const usage = createUsagePanel();
let docsParts = null;
const usageShown = () => !!rail && rail.state.panel === 'usage' && !rail.state.collapsed;

// ---- jobs ------------------------------------------------------------------------

let jobsPanel = null;
let jobView = null;
let pastTimer = null;
const jobsOn = () => built('jobs_list');

function drawJobsBadge() {
  if (!jobsPanel || !rail) return;
  const b = jobsBadge(jobsPanel.list());
  rail.setBadge('jobs', b ? String(b.count) : '', b ? b.kind : 'info');
}

function jobsChanged() {
  drawJobsBadge();
  if (jobView && jobView.isOpen()) jobView.refresh();
}

// The workspace root that holds the active session's folder, else that folder; else the first root.
function defaultJobFolder() {
  const r = P.state.sessions.find((s) => s.id === P.state.activeId) || null;
  if (r && r.cwd) return workspaceOf(r.cwd, P.state.roots) || r.cwd;
  return (P.state.roots && P.state.roots[0]) || '';
}

function openJobView(id, runId) {
  if (!jobView) return;
  jobView.open(id, runId);
  redraw();
}

async function onJobRun(rec) {
  if (!jobsPanel) return;
  await jobsPanel.load();
  drawJobsBadge();
  if (jobView && jobView.currentJob() === rec.job_id) jobView.refresh(rec.status === 'running' ? undefined : rec.id);
  if (rec.status === 'running' || !IS_MAIN) return;
  const out = runOutcome(rec, jobsPanel.list());
  activityAdd(out.kind, out.text, null);
  if (rec.session_id) {
    P.jobIds.add(rec.session_id);
    if (!pastTimer) pastTimer = setTimeout(() => { pastTimer = null; readPast(); }, 2500);
  }
  if (!out.tell) return;
  invoke('toast', { title: out.title, body: out.body, session: 'job:' + rec.job_id }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(out.title, { body: rec.summary || '' }); } catch { /* not shown */ }
    }
  });
  if (out.attention) invoke('attention', { critical: true }).catch(() => {});
}

function setUpJobs() {
  if (!jobsOn()) return;
  jobsPanel = new JobsPanel({
    openView: (id) => openJobView(id),
    log,
    defaultFolder: defaultJobFolder,
    changed: jobsChanged,
  });
  jobView = new JobView({
    close: () => { redraw(); P.consoles.get(P.state.activeId)?.focus(); },
    edit: (job) => jobsPanel.openEditor(job, null),
    continueRun: (job, run) => {
      P.jobIds.delete(run.session_id);
      resumePast({ id: run.session_id, cwd: job.folder, title: job.name + ' (job run)' });
    },
    jobs: () => jobsPanel.list(),
    log,
    start: async (id) => {
      try { await invoke('job_run', { id }); return ''; } catch (e) { return errText(e); }
    },
  });
  PAGE.jobs = jobsPanel;
  PAGE.jobView = jobView;
  PAGE.openJob = openJobView;
  PAGE.reviewStart = async (repo) => {
    try {
      const id = await invoke('review_start', { repo });
      await jobsPanel.load();
      drawJobsBadge();
      openJobView(id);
    } catch (e) {
      banner.show('Could not start the review: ' + errText(e));
    }
  };
  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-ja]');
    if (b) { e.stopPropagation(); jobsPanel.onAction(b.dataset.ja); }
  });
  listen('job-run', onJobRun);
  listen('toast-clicked', (p) => {
    const id = p && typeof p.id === 'string' ? p.id : '';
    if (id.startsWith('job:')) openJobView(id.slice(4));
  });
  jobsPanel.load().then(drawJobsBadge);
}

async function start() {
  log('info', 'ui starting');
  try { P.info = await invoke('app_info', {}); } catch { P.info = null; }
  setPlatform((P.info && P.info.os) || 'linux');
  if (!IS_MAIN) document.documentElement.classList.add('follower');
  applySystemWording();

  const reconnected = await readState();
  const terminal = IS_MAIN ? startConsoles(reconnected.length > 0 || !!P.state.activeId) : null;
  showInspector();
  applyTheme();

  setScreens(createScreens({ label: ROLE, invoke, log, page: screensPage() }));
  setRail(new Rail({
    changed: (st, shown, quiet) => {
      Object.assign(P.state.ui, { panel: st.panel, collapsed: st.collapsed, width: st.width });
      if (st.order) P.state.ui.order = st.order; else delete P.state.ui.order;
      drawPanelActions();
      if (st.panel === 'usage' && !st.collapsed) drawUsageActions(usage, $('panelActions'));
      if (st.panel === 'activity' && !st.collapsed) drawActivityActions($('panelActions'));
      if (shown === 'activity') PAGE.activity?.shown();
      if (st.panel === 'reminders' && !st.collapsed && PAGE.reminders) $('panelActions').append(...PAGE.reminders.actions());
      if (shown === 'reminders') PAGE.reminders?.reload();
      if (docsParts) docsPanelShown(docsParts, shown);
      if (shown === 'usage') usage.load();
      if (shown === 'phone' && PAGE.phone) PAGE.phone.refresh();
      gitRailChanged(st, shown);
      if (st.panel === 'jobs' && !st.collapsed && jobsPanel) {
        for (const a of jobsPanel.actions()) {
          const b = el('button', { dataset: { ja: a.key, ic: a.icon }, title: a.title }, ' ' + a.text);
          $('panelActions').appendChild(b);
          drawIcons(b.parentNode);
        }
      }
      if (shown === 'jobs' && jobsPanel) jobsPanel.load().then(drawJobsBadge);
      if (shown) {
        screens.showing(shown);
        if (!IS_MAIN) followerEmpty(shown);
      }
      if (shown === 'active' || shown === 'all') redraw();
      if (shown === 'search' && PAGE.search) { PAGE.search.render(); PAGE.search.focus(); }
      for (const c of P.consoles.values()) if (c.visible) c.refit();
      if (!quiet) saveSoon();
    },
    openSettings: () => openSettings(),
    openBg: () => PAGE.consoleBg?.toggle(),
    goAway: (panel) => screens.goToAway(panel),
    screenItems: (panel) => screenMenuItems(panel, ROLE, panelLabel)
      .map((it) => [it.text, false, () => screens.sendToScreen(panel, it.n)]),
  }, P.state.ui));
  bindCloseButtons();
  bindNewDialog();
  bindSettings();
  bindLists();
  bindHistory();
  bindBar();
  bindFind();
  bindPill();
  bindKeys();
  bindShortcuts();
  bindGuide();
  bindViews();
  startActivity({ select, resumePast });
  setPlanView(new PlanView({
    onClose: () => { redraw(); P.consoles.get(P.state.activeId)?.focus(); },
    sessionName: (id) => { const r = P.state.sessions.find((s) => s.id === id); return r ? displayName(r) : short8(id); },
    openFile: built('open_in_editor') ? (path) => openInEditor(path) : null,
  }));
  createSessionTools();
  $('btnPlan').addEventListener('click', () => {
    const id = P.state.activeId;
    if (!id) return;
    planView().open(id, P.facts.get(id)?.plan);
    redraw();
  });
  bindTurns();
  if (built('shell_log')) { const drawShells = startShells(); if (drawShells) onRedraw(drawShells); }
  bindTries();
  bindFollowerEmpty();
  hideUnbuilt();
  docsParts = startDocs({ createSessions, select, consoleFor });
  bindUsage(usage, usageShown);
  listen('usage-update', () => {
    if (usageShown()) usage.load();
    if (IS_MAIN) usageCheck();
  });
  startCode();
  bindGit();
  onRedraw(gitPanelRender);
  setUpJobs();
  startPalette();
  if (built('transcript_search')) {
    PAGE.search = new SearchPanel(() => P.state.roots, (entry) => openResult(entry, resumePast));
    PAGE.showSearch = () => rail.show('search');
  }
  else document.querySelector('.railbtn[data-panel="search"]')?.classList.add('unbuilt');

  for (const [name, fn] of Object.entries(screens.events)) listen(name, fn);
  for (const ev of ['keydown', 'pointerdown', 'wheel']) document.addEventListener(ev, () => screens.noteInput(), true);
  PAGE.activity.load();
  startReminders({ select, resumePast, earlier, displayName });
  if (!IS_MAIN) {
    // A follower shows one panel; the sessions come from the main window's copy.
    // The picture behind the consoles belongs to the window that has the consoles.
    $('btnConsoleBg')?.classList.add('hidden');
    const started = await screens.startSecondary();
    followerEmpty(started.panel);
    redraw();
    document.body.dataset.ready = '1';
    return;
  }
  await screens.refresh();
  await screens.takeMessages();

  await terminal;
  if (built('kv_load')) startConsoleBg();
  reconnect(reconnected);
  await seedRoots();
  await readJobIds();
  await readTemplates();
  if (built('history_config')) invoke('history_config', {}).catch(() => {});
  await readModels();
  bindModels();
  bindWorkers();
  await readPast();
  rail.apply(P.state.ui.collapsed ? null : P.state.ui.panel);

  listen('pty-exit', onPtyExit);
  listen('shell-key', onShellKey);
  listen('hook-event', onHookEvent);
  listen('phone-fit', onPhoneFit);
  listen('turn-update', (p) => onTurnUpdate(p));
  if (built('phone_state')) {
    PAGE.phone = new PhonePanel();
    onRedraw(() => PAGE.phone.pushSoon());
    listen('phone-changed', PAGE.phone.onChanged);
    listen('phone-do', onPhoneDo);
    listen('phone-did', onPhoneDid);
    PAGE.phone.refresh();
  }
  initVorn();
  listen('worker', onWorker);
  listen('toast-clicked', onToastClicked);
  try { listen('drag-drop', onDragDrop); } catch (e) { log('warn', 'drag-drop listener: ' + errText(e)); }
  startPoll();
  if (built('browser_ask_sites')) await startBrowser();
  await askNotifyPermission();
  showStartupProblems();
  if (built('updater:check')) startUpdater();

  redraw();
  if (P.state.activeId) select(P.state.activeId);
  usageCheck();
  for (const r of P.state.sessions) readTurns(r.id);
  noteVersion();

  window.addEventListener('focus', onWindowFocus);
  watchConsoleArea();

  document.body.dataset.ready = '1';
  setInterval(redraw, 30000);
  setInterval(checkAllRemotes, 45000);
  setInterval(readPast, 60000);
  setInterval(trimIdleConsoles, 300000);
  setInterval(usageTick, 90000);
}

start().catch((e) => log('error', 'start: ' + errText(e)));
