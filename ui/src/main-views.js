// The main page's views that are not on its first screen: the git panel and
// its windows, the documents and the code, the jobs, the turns, the tries,
// the reminders, the models, the phone panel, the project board, the
// browser pane, the picture behind the consoles and the updater. main.js
// reads this module once the first screen is drawn and binds them from here.
import { invoke, listen, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { drawIcons } from './icons.js';
import { P, PAGE, IS_MAIN, banner, rail, log, redraw } from './page.js';
import { activityAdd, tellPhones } from './activity.js';
import { readPast } from './past.js';
import { workspaceOf } from './lists.js';
import { resumePast } from './session-life.js';
import { foldPanelFor, unfoldPanel } from './views.js';
import { JobsPanel, JobView } from './jobs.js';
import { jobsBadge, runOutcome } from './jobs-model.js';
import { TurnView } from './turns.js';
import { LocalHistoryView } from './local-history.js';
import { VornBoard } from './vorn-board.js';
import { bindTurns as bindTurnsWith } from './turns-page.js';
import { initVorn as initVornWith, vornPhoneRequest } from './vorn.js';
import { gitRailChanged } from './git-spine.js';
import { startDocs, docsPanelShown } from './docs-page.js';

export { bindGit, gitPanelRender } from './git-spine.js';
export { startCode } from './code-view.js';
export { bindTries } from './tries-page.js';
export { bindModels, bindWorkers } from './models-page.js';
export { startReminders } from './reminders.js';
export { startConsoleBg } from './console-bg.js';
export { startBrowser, followActive } from './browser.js';
export { startUpdater } from './update.js';
export { PhonePanel } from './phone-panel.js';

export const bindTurns = () => bindTurnsWith({ TurnView, LocalHistoryView });
export function initVorn() {
  PAGE.vornPhoneRequest = vornPhoneRequest;
  initVornWith(VornBoard);
}

let docsParts = null;
export function bindDocs(ctx) { docsParts = startDocs(ctx); }

// The rail changed: the header buttons and loads of the panels that live here.
export function railChanged(st, shown) {
  if (docsParts) docsPanelShown(docsParts, shown);
  gitRailChanged(st, shown);
  if (st.panel === 'jobs' && !st.collapsed && jobsPanel) {
    for (const a of jobsPanel.actions()) {
      const b = el('button', { dataset: { ja: a.key, ic: a.icon }, title: a.title }, ' ' + a.text);
      $('panelActions').appendChild(b);
      drawIcons(b.parentNode);
    }
  }
  if (shown === 'jobs' && jobsPanel) jobsPanel.load().then(drawJobsBadge);
}

// ---- jobs ------------------------------------------------------------------------

let jobsPanel = null;
let jobView = null;
let pastTimer = null;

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
  foldPanelFor('jobview');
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
  tellPhones('job', rec.job_id, rec.job_name, '', rec.summary);
  invoke('toast', { title: out.title, body: out.body, session: 'job:' + rec.job_id }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(out.title, { body: rec.summary || '' }); } catch { /* not shown */ }
    }
  });
  if (out.attention) invoke('attention', { critical: true }).catch(() => {});
}

export function setUpJobs(on) {
  if (!on) return;
  jobsPanel = new JobsPanel({
    openView: (id) => openJobView(id),
    log,
    defaultFolder: defaultJobFolder,
    changed: jobsChanged,
  });
  jobView = new JobView({
    close: () => { unfoldPanel(); redraw(); P.consoles.get(P.state.activeId)?.focus(); },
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
