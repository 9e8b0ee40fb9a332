// The main page's wiring: which views draw on a redraw, the start-up order,
// the core's events and the timers. Each view and dialog is its own module,
// with its logic in a pure model beside it; what they share is in page.js.
// A new view arrives the same way and is only bound here.
import '@xterm/xterm/css/xterm.css';
import './main.css';
import './tools.css';
import './jobs.css';
// The views' styles are read with the first screen: a view opened later never shows unstyled.
import './shells.css';
import './vorn-board.css';
import './git.css';
import './code-view.css';
import './turns.css';
import './console-bg.css';
import './update.css';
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
  onRedraw, redraw, saveSoon, saveNow, firstScreenDrawn,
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
import { openSettings, bindSettings, applySystemWording, seedRoots, showStartupProblems, refreshStartupProblems, copyDiagnostics } from './settings.js';
import { bindGuide, noteVersion } from './guide.js';
import { openFind, bindFind } from './find-bar.js';
import { bindKeys } from './keys.js';
import { screensPage, followerEmpty, bindFollowerEmpty } from './screens-page.js';
import { createUsagePanel, bindUsage, drawUsageActions } from './usage.js';
import { SearchPanel, openResult } from './search.js';
import { PlanView, setPlanView, planView, drawPlanButton } from './plan.js';
import { displayName, short8 } from './sessions.js';
import { createSessionTools, drawDetails } from './session-tools.js';
import { usageCheck, usageTick } from './guard.js';
import { openInEditor } from './session-consoles.js';
import { consoleFor } from './session-consoles.js';

import { unbuiltControls, commandBuilt } from './areas-model.js';
import { activityAdd, startActivity, drawActivityActions } from './activity.js';
import { bindShortcuts, startPalette, onShellKey } from './actions.js';
import { bindViews } from './views.js';
import { earlier } from './past.js';
import { readTurns, drawChangesButton, onTurnUpdate } from './turns-page.js';
import { startShells } from './shells.js';

guardPage();
watchSystemTheme();
drawIcons(document);

const drawPlan = () => drawPlanButton(IS_MAIN ? P.state.activeId : null);
const drawChanges = () => drawChangesButton(IS_MAIN ? P.state.activeId : null);
for (const paint of [() => V?.followActive(), drawActive, drawAll, drawSummary, drawPlan, drawChanges, drawBar, drawDetails, drawActiveBadge]) onRedraw(paint);

Object.assign(PAGE, {
  select, openNew, closeSession, deleteSession, createSessions, openById, copyDiagnostics, saveAsTemplate,
  openFind, openHistory, openSettings, runTemplate, resumePast, saveNow, applyTheme, redraw, usageCheck,
  unbuiltControls, commandBuilt,
});

const usage = createUsagePanel();

// The views that are not on the first screen (main-views.js) are read once
// that screen has been drawn, so they never hold up its first frames. Until
// the page has started (the views bound, the active session selected again),
// a click on a control is kept and given again afterwards, and an action
// waits, so a quick first click is neither lost nor undone by the start.
let V = null;
const views = firstScreenDrawn().then(() => import('./main-views.js'));
const held = [];
function holdClick(e) {
  const control = e.target.closest?.('button, a, summary, [role="button"], [data-more], .railbtn');
  if (!control) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  held.push(control);
}
document.addEventListener('click', holdClick, true);
let markWired = null;
PAGE.wired = new Promise((res) => { markWired = res; });
function pageStarted() {
  document.removeEventListener('click', holdClick, true);
  markWired();
  for (const control of held.splice(0)) if (control.isConnected) control.click();
}
const usageShown = () => !!rail && rail.state.panel === 'usage' && !rail.state.collapsed;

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
      if (shown === 'usage') usage.load();
      if (shown === 'phone' && PAGE.phone) PAGE.phone.refresh();
      V?.railChanged(st, shown);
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
  if (built('shell_log')) { const drawShells = startShells(); if (drawShells) onRedraw(drawShells); }
  bindFollowerEmpty();
  hideUnbuilt();
  bindUsage(usage, usageShown);
  listen('usage-update', () => {
    if (usageShown()) usage.load();
    if (IS_MAIN) usageCheck();
  });
  startPalette();
  if (built('transcript_search')) {
    PAGE.search = new SearchPanel(() => P.state.roots, (entry) => openResult(entry, resumePast));
    PAGE.showSearch = () => rail.show('search');
  }
  else document.querySelector('.railbtn[data-panel="search"]')?.classList.add('unbuilt');

  for (const [name, fn] of Object.entries(screens.events)) listen(name, fn);
  for (const ev of ['keydown', 'pointerdown', 'wheel']) document.addEventListener(ev, () => screens.noteInput(), true);
  PAGE.activity.load();

  V = await views;
  V.bindTurns();
  V.bindTries();
  V.bindDocs({ createSessions, select, consoleFor });
  V.startCode();
  V.bindGit();
  onRedraw(V.gitPanelRender);
  V.setUpJobs(built('jobs_list'));
  V.startReminders({ select, resumePast, earlier, displayName });
  if (!IS_MAIN) {
    // A follower shows one panel; the sessions come from the main window's copy.
    // The picture behind the consoles belongs to the window that has the consoles.
    $('btnConsoleBg')?.classList.add('hidden');
    const started = await screens.startSecondary();
    followerEmpty(started.panel);
    redraw();
    document.body.dataset.ready = '1';
    pageStarted();
    return;
  }
  await screens.refresh();
  await screens.takeMessages();

  await terminal;
  if (built('kv_load')) V.startConsoleBg();
  reconnect(reconnected);
  await readJobIds();
  await readTemplates();
  if (built('history_config')) invoke('history_config', {}).catch(() => {});
  await readModels();
  V.bindModels();
  V.bindWorkers();
  // Summarising hundreds of transcripts takes a second or more on a long history: the page is
  // drawn and marked ready first, and the earlier sessions fill in when they come. A first
  // start takes its workspaces from the same summaries.
  readPast().then(() => seedRoots(P.past)).then(redraw, (e) => log('error', 'workspaces: ' + errText(e)));
  rail.apply(P.state.ui.collapsed ? null : P.state.ui.panel);

  listen('pty-exit', onPtyExit);
  listen('shell-key', onShellKey);
  listen('hook-event', onHookEvent);
  listen('phone-fit', onPhoneFit);
  listen('turn-update', (p) => onTurnUpdate(p));
  // A logout or a shutdown: the pending save is written, then the program quits as its Quit does.
  listen('quit-asked', async () => {
    try { await saveNow(); } catch { /* quitting anyway */ }
    invoke('quit_app', {}).catch(() => {});
  });
  if (built('phone_state')) {
    PAGE.phone = new V.PhonePanel();
    onRedraw(() => PAGE.phone.pushSoon());
    listen('phone-changed', PAGE.phone.onChanged);
    listen('phone-do', onPhoneDo);
    listen('phone-did', onPhoneDid);
    PAGE.phone.refresh();
  }
  V.initVorn();
  listen('worker', onWorker);
  listen('toast-clicked', onToastClicked);
  try { listen('drag-drop', onDragDrop); } catch (e) { log('warn', 'drag-drop listener: ' + errText(e)); }
  startPoll();
  if (built('browser_ask_sites')) await V.startBrowser();
  await askNotifyPermission();
  showStartupProblems();
  listen('startup-changed', refreshStartupProblems);
  if (built('updater:check')) V.startUpdater();

  redraw();
  if (P.state.activeId) select(P.state.activeId);
  usageCheck();
  for (const r of P.state.sessions) readTurns(r.id);
  noteVersion();

  window.addEventListener('focus', onWindowFocus);
  watchConsoleArea();

  document.body.dataset.ready = '1';
  pageStarted();
  setInterval(redraw, 30000);
  setInterval(checkAllRemotes, 45000);
  setInterval(readPast, 60000);
  setInterval(trimIdleConsoles, 300000);
  setInterval(usageTick, 90000);
}

start().catch((e) => { log('error', 'start: ' + errText(e)); pageStarted(); });
