// The Jobs panel (list and job dialog) and the job view (a job's runs and
// reports). The texts and the schedule logic come from jobs-model.js; this
// module draws them and takes the clicks.
import { invoke, errText, shell } from './bridge.js';
import { $, el } from './ui-kit.js';
import { plural, reportMd } from './model.js';
import { iconSvg } from './icons.js';
import {
  statusWord, relTime, elapsed, cronToPattern, patternToCron, patternControls, permissionSummary, rowLines, runningSince,
  jobInput, runFooter, durationText, NO_JOBS, NO_JOBS_LINE, REVIEW_HINT, MISSED_NOTE, FULL_AUTO_WARNING, DEFAULT_PATTERN,
} from './jobs-model.js';

const dateText = (ms) => new Date(ms).toLocaleString(undefined, { weekday: 'short', day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
// A label's symbol, drawn as an icon.
function ic(name) {
  const s = document.createElement('span');
  s.innerHTML = iconSvg(name);
  return s.firstChild;
}
const hm = (ms) => { const d = new Date(ms); return d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0'); };

const CLOUDFLARE = {
  key: 'cloudflare',
  name: 'Website views (Cloudflare)',
  cron: '0 9 * * 1',
  permissions: { commands: ['curl *'] },
  secrets: ['CF_API_TOKEN', 'CF_ZONE_TAG'],
  notify: 'always',
  prompt: 'Report this website\'s traffic from Cloudflare for the last 7 complete days compared with the 7 days before.\n\n'
    + 'Use Cloudflare\'s GraphQL analytics interface with curl: POST to https://api.cloudflare.com/client/v4/graphql with the headers '
    + '"Authorization: Bearer $CF_API_TOKEN" and "Content-Type: application/json", querying httpRequests1dGroups for the zone tag '
    + '$CF_ZONE_TAG filtered by date (the 14 days), limit 31, ordered by date ascending, with the dimension date and the sums of '
    + 'requests and pageViews and uniq { uniques }.\n\n'
    + 'Show a table per day (date, page views, unique visitors, requests), the totals of both weeks with the percentage change, and a '
    + 'line chart block of the daily page views for the 14 days; mention the busiest day.\n\n'
    + 'It needs attention if page views fell by more than 30% week over week or if the call fails: then say what failed. Never print the token.',
};

// A running element's elapsed time, rewritten every second while one is drawn; with none
// drawn the timer stops, so an idle window keeps nothing ticking.
let sinceTimer = 0;
function tickSince() {
  const shown = document.querySelectorAll('[data-since]');
  for (const n of shown) n.textContent = elapsed(Number(n.dataset.since));
  if (!shown.length) { clearInterval(sinceTimer); sinceTimer = 0; }
}
function since(ms) {
  if (!sinceTimer) sinceTimer = setInterval(tickSince, 1000);
  return { since: String(ms) };
}

export class JobsPanel {
  // ctx: openView (id), log, defaultFolder (), changed ()
  constructor(ctx) {
    this.ctx = ctx;
    this.jobs = [];
    this.startErrors = new Map();
    this.editing = null;
    this.kind = null;
    this.pattern = { ...DEFAULT_PATTERN };
    this.previewTimer = null;
    this.bindDialog();
  }

  list() { return this.jobs; }

  actions() {
    return [
      { key: 'review', text: 'Review', icon: 'plus', title: 'A scheduled code review of what is new in a repository' },
      { key: 'new', text: 'New job', icon: 'plus', title: 'Create a scheduled job' },
    ];
  }

  onAction(key) {
    if (key === 'review') { this.openReviewEditor(); return true; }
    if (key === 'new') { this.openEditor(null, null); return true; }
    return false;
  }

  async load() {
    try {
      const jobs = await invoke('jobs_list', {});
      this.jobs = Array.isArray(jobs) ? jobs : [];
    } catch (e) {
      this.ctx.log('warn', 'jobs: ' + errText(e));
    }
    this.render();
  }

  render() {
    const box = $('jobList');
    if (!box) return;
    box.innerHTML = '';
    if (!this.jobs.length) {
      box.appendChild(el('div', { class: 'jobs-empty' },
        el('div', { class: 'head' }, NO_JOBS),
        el('div', { class: 'hint' }, NO_JOBS_LINE),
        el('button', { id: 'jobsNew', onclick: () => this.openEditor(null, null) }, ic('plus'), ' New job'),
        el('button', { id: 'jobsReview', onclick: () => this.openReviewEditor() }, 'Code review…'),
        el('button', { id: 'jobsCloudflare', onclick: () => this.openEditor(null, CLOUDFLARE) }, CLOUDFLARE.name + '…')));
      return;
    }
    const now = Date.now();
    for (const job of this.jobs) {
      const lines = rowLines(job, now, this.startErrors.get(job.id) || '');
      const right = job.running
        ? el('span', { class: 'tag running', title: 'This job is running now', dataset: since(runningSince(job, now)) }, elapsed(runningSince(job, now), now))
        : el('button', { class: 'job-run', title: 'Run now', onclick: async (e) => { e.stopPropagation(); await this.start(job.id); this.load(); } }, '▶');
      const row = el('div', { class: 'item job' + (job.enabled ? '' : ' off') + (job.running ? ' running' : ''), title: job.folder, dataset: { job: job.id } },
        el('span', { class: 'dot ' + lines.dot }),
        el('div', { class: 'job-text' },
          el('div', { class: 'job-name' }, job.name),
          el('div', { class: 'hint job-schedule' }, lines.schedule),
          el('div', { class: 'hint job-last' }, lines.last),
          lines.startError ? el('div', { class: 'err job-start-error' }, lines.startError) : null),
        el('span', { class: 'job-actions' }, right,
          el('button', { class: 'job-edit', title: 'Edit', onclick: (e) => { e.stopPropagation(); this.openEditor(job, null); } }, '✎')));
      row.addEventListener('click', () => this.ctx.openView(job.id));
      box.appendChild(row);
    }
  }

  async start(id) {
    try {
      await invoke('job_run', { id });
      this.startErrors.delete(id);
      return true;
    } catch (e) {
      const text = errText(e);
      this.startErrors.set(id, text);
      this.ctx.log('warn', 'run job: ' + text);
      return false;
    }
  }

  async openReviewEditor() {
    let defaults;
    try { defaults = await invoke('review_defaults', {}); } catch (e) { this.ctx.log('warn', 'review defaults: ' + errText(e)); return; }
    this.openEditor(null, {
      key: 'review', name: 'Code review', prompt: defaults.prompt, cron: '0 18 * * 1-5',
      permissions: { read: true, commands: defaults.commands, deny: defaults.deny || [] }, secrets: [], notify: 'attention', kind: 'review',
    });
  }

  // ---- the dialog ----------------------------------------------------------------

  bindDialog() {
    const d = $('dlgJob');
    if (!d || d.dataset.bound) return;
    d.dataset.bound = '1';
    const opt = (v, t) => el('option', { value: v }, t);
    const box = d.querySelector('.dlg');
    box.innerHTML = '';
    box.append(
      el('h3', { id: 'jobTitle' }),
      el('div', { id: 'jobKindHint', class: 'hint hidden' }, REVIEW_HINT),
      el('label', {}, 'Name', el('input', { id: 'jobName', type: 'text' })),
      el('label', {}, 'Folder', el('span', { class: 'row' }, el('input', { id: 'jobFolder', type: 'text' }),
        el('button', { type: 'button', id: 'jobFolderPick', onclick: async () => {
          const picked = await shell.pickFolder('Folder the agent works in', $('jobFolder').value).catch(() => null);
          if (picked) $('jobFolder').value = picked;
        } }, '…'))),
      el('label', {}, 'Instruction', el('textarea', { id: 'jobPrompt', rows: '6' })),
      el('div', { class: 'row' },
        el('select', { id: 'jobPattern' }, opt('hourly', 'every hour'), opt('minutes', 'every few minutes'), opt('daily', 'daily'),
          opt('weekdays', 'weekdays'), opt('weekly', 'weekly'), opt('monthly', 'monthly'), opt('custom', 'custom (cron)')),
        el('span', { id: 'jobTimeBox' }, 'at ', el('input', { id: 'jobTime', type: 'time' })),
        el('span', { id: 'jobDayBox' }, 'on ', el('select', { id: 'jobDay' }, opt('1', 'Monday'), opt('2', 'Tuesday'), opt('3', 'Wednesday'),
          opt('4', 'Thursday'), opt('5', 'Friday'), opt('6', 'Saturday'), opt('0', 'Sunday'))),
        el('span', { id: 'jobEveryBox' }, 'every ', el('input', { id: 'jobEvery', type: 'number', min: '1', max: '59' }), ' min'),
        el('span', { id: 'jobDomBox' }, 'on day ', el('input', { id: 'jobDom', type: 'number', min: '1', max: '28' })),
        el('input', { id: 'jobCron', type: 'text', class: 'mono' })),
      el('div', { id: 'jobPreview', class: 'hint' }),
      el('div', { class: 'hint' }, MISSED_NOTE),
      el('div', { class: 'head' }, 'What may the agent do? ', el('span', { class: 'hint' }, '(nothing is allowed unless you tick it)')),
      ...[['read', 'Read files in the folder'], ['web_search', 'Search the web'], ['web_fetch', 'Fetch web pages'], ['edit', 'Create and edit files']]
        .map(([k, t]) => el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'jobPerm-' + k }), ' ' + t)),
      el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'jobCommandsOn' }), ' Run these commands only (one pattern per line, e.g. ', el('code', {}, 'curl *'), ')'),
      el('textarea', { id: 'jobCommands', rows: '3', placeholder: 'curl *' }),
      el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'jobPerm-full_auto' }), ' Full auto - allow everything (edits, any command)'),
      el('div', { id: 'jobFullAutoWarn', class: 'err hidden' }, FULL_AUTO_WARNING),
      el('div', { id: 'jobPermSummary', class: 'hint' }),
      el('div', { class: 'row' },
        el('label', {}, 'Notify me ', el('select', { id: 'jobNotify' }, opt('always', 'after every run'),
          opt('attention', 'only when it needs attention or fails'), opt('never', 'never (just keep the report)'))),
        el('label', {}, 'Timeout (min) ', el('input', { id: 'jobTimeout', type: 'number', min: '1', max: '240' })),
        el('label', {}, 'Model ', el('input', { id: 'jobModel', type: 'text', placeholder: 'default', list: 'jobModels' })),
        el('datalist', { id: 'jobModels' }, ...['opus', 'sonnet', 'haiku', 'fable'].map((m) => el('option', { value: m }))),
        el('label', { title: 'Stop the run when it has spent this much, at API prices' }, 'Budget ($) ',
          el('input', { id: 'jobBudget', type: 'number', step: '0.5', placeholder: 'no limit' })),
        el('label', { class: 'check' }, el('input', { type: 'checkbox', id: 'jobEnabled' }), ' Enabled')),
      el('div', { class: 'head' }, 'Secrets ', el('span', { class: 'hint' }, '(encrypted with a key in your keyring; given to the agent as environment variables, never shown)')),
      el('div', { id: 'jobSecrets' }),
      el('button', { type: 'button', id: 'jobAddSecret', onclick: () => this.addSecretRow('', false) }, ic('plus'), ' Add secret'),
      el('div', { id: 'jobErr', class: 'err' }),
      el('div', { class: 'actions' },
        el('button', { type: 'button', id: 'jobDelete', class: 'danger', onclick: () => this.deleteClicked() }, 'Delete job'),
        el('span', { class: 'spacer' }),
        el('button', { type: 'button', id: 'jobCancel', onclick: () => d.close() }, 'Cancel'),
        el('button', { type: 'button', id: 'jobSaveRun', onclick: () => this.save(true) }, 'Save & run now'),
        el('button', { type: 'button', id: 'jobSave', class: 'primary', onclick: () => this.save(false) }, 'Save')));
    const controls = () => {
      this.pattern = { p: $('jobPattern').value, time: $('jobTime').value || '09:00', day: Number($('jobDay').value), every: $('jobEvery').value, dom: $('jobDom').value };
      $('jobCron').value = patternToCron(this.pattern, $('jobCron').value);
      this.drawSchedule();
      this.previewSoon(150);
    };
    for (const id of ['jobPattern', 'jobTime', 'jobDay', 'jobEvery', 'jobDom']) $(id).addEventListener('change', controls);
    for (const id of ['jobTime', 'jobEvery', 'jobDom']) $(id).addEventListener('input', controls);
    $('jobCron').addEventListener('input', () => this.previewSoon(250));
    for (const id of ['jobPerm-read', 'jobPerm-web_search', 'jobPerm-web_fetch', 'jobPerm-edit', 'jobPerm-full_auto', 'jobCommandsOn']) {
      $(id).addEventListener('change', () => this.drawPermissions());
    }
    d.addEventListener('close', () => { this.armed = false; $('jobDelete').textContent = 'Delete job'; });
  }

  addSecretRow(name, stored) {
    const row = el('div', { class: 'row secret-row' },
      el('input', { type: 'text', class: 'secret-name', placeholder: 'NAME (e.g. CF_API_TOKEN)', value: name }),
      el('input', { type: 'password', class: 'secret-value', placeholder: stored ? 'stored - leave empty to keep' : 'value' }),
      el('button', { type: 'button', title: 'Remove', onclick: () => row.remove() }, ic('close')));
    $('jobSecrets').appendChild(row);
  }

  openEditor(job, preset) {
    const d = $('dlgJob');
    this.editing = job || null;
    this.kind = (job && job.kind) || (preset && preset.kind) || null;
    this.deny = (job && job.permissions.deny) || (preset && preset.permissions && preset.permissions.deny) || [];
    $('jobKindHint').classList.toggle('hidden', this.kind !== 'review');
    $('jobTitle').textContent = job ? 'Edit job - ' + job.name : 'New scheduled job';
    $('jobName').value = job ? job.name : (preset ? preset.name : '');
    $('jobFolder').value = job ? job.folder : this.ctx.defaultFolder();
    $('jobPrompt').value = job ? job.prompt : (preset ? preset.prompt : '');
    const cron = (job && job.cron) || (preset && preset.cron) || '0 9 * * *';
    $('jobCron').value = cron;
    this.pattern = cronToPattern(cron);
    $('jobPattern').value = this.pattern.p;
    $('jobTime').value = this.pattern.time;
    $('jobDay').value = String(this.pattern.day);
    $('jobEvery').value = String(this.pattern.every);
    $('jobDom').value = String(this.pattern.dom);
    const perm = job ? job.permissions : { read: false, web_search: false, web_fetch: false, edit: false, commands: [], full_auto: false, ...((preset && preset.permissions) || {}) };
    for (const k of ['read', 'web_search', 'web_fetch', 'edit', 'full_auto']) $('jobPerm-' + k).checked = !!perm[k];
    $('jobCommandsOn').checked = !!(perm.commands && perm.commands.length);
    $('jobCommands').value = (perm.commands || []).join('\n');
    $('jobNotify').value = (job && job.notify) || (preset && preset.notify) || 'always';
    $('jobTimeout').value = String(job ? job.timeout_min : 10);
    $('jobModel').value = (job && job.model) || '';
    $('jobBudget').value = job && job.max_cost ? String(job.max_cost) : '';
    $('jobEnabled').checked = job ? !!job.enabled : true;
    $('jobSecrets').innerHTML = '';
    if (job) for (const n of job.secret_names || []) this.addSecretRow(n, true);
    else if (preset) for (const n of preset.secrets || []) this.addSecretRow(n, false);
    $('jobDelete').classList.toggle('hidden', !job);
    $('jobErr').textContent = '';
    this.drawSchedule();
    this.drawPermissions();
    this.previewSoon(0);
    if (!d.open) d.showModal();
    (job ? $('jobPrompt') : $('jobName')).focus();
  }

  drawSchedule() {
    const c = patternControls($('jobPattern').value);
    $('jobTimeBox').classList.toggle('hidden', !c.time);
    $('jobDayBox').classList.toggle('hidden', !c.day);
    $('jobEveryBox').classList.toggle('hidden', !c.every);
    $('jobDomBox').classList.toggle('hidden', !c.dom);
    $('jobCron').readOnly = !c.cronEditable;
  }

  drawPermissions() {
    const full = $('jobPerm-full_auto').checked;
    for (const k of ['read', 'web_search', 'web_fetch', 'edit']) $('jobPerm-' + k).disabled = full;
    $('jobCommandsOn').disabled = full;
    $('jobCommands').disabled = full || !$('jobCommandsOn').checked;
    $('jobFullAutoWarn').classList.toggle('hidden', !full);
    const perm = {};
    for (const k of ['read', 'web_search', 'web_fetch', 'edit', 'full_auto']) perm[k] = $('jobPerm-' + k).checked;
    $('jobPermSummary').textContent = permissionSummary(perm, $('jobCommandsOn').checked);
  }

  previewSoon(ms) {
    clearTimeout(this.previewTimer);
    this.previewTimer = setTimeout(async () => {
      const box = $('jobPreview');
      try {
        const p = await invoke('cron_preview', { expr: $('jobCron').value });
        box.classList.toggle('err', !!p.error);
        box.textContent = p.error ? p.error : p.description + (p.next.length ? ' · next: ' + p.next.map(dateText).join(', ') : '');
      } catch (e) {
        box.textContent = errText(e);
      }
    }, ms);
  }

  fields() {
    const f = {
      id: this.editing ? this.editing.id : null,
      name: $('jobName').value, folder: $('jobFolder').value, prompt: $('jobPrompt').value, cron: $('jobCron').value,
      enabled: $('jobEnabled').checked, commandsOn: $('jobCommandsOn').checked, commandsText: $('jobCommands').value,
      notify: $('jobNotify').value, timeout: $('jobTimeout').value, model: $('jobModel').value, budget: $('jobBudget').value,
      kind: this.kind, deny: this.deny,
      secrets: [...document.querySelectorAll('#jobSecrets .secret-row')].map((r) => ({ name: r.querySelector('.secret-name').value, value: r.querySelector('.secret-value').value })),
    };
    for (const k of ['read', 'web_search', 'web_fetch', 'edit', 'full_auto']) f[k] = $('jobPerm-' + k).checked;
    return f;
  }

  async save(andRun) {
    const built = jobInput(this.fields(), this.editing ? this.editing.secret_names || [] : []);
    if (built.problem) { $('jobErr').textContent = built.problem; return; }
    let id;
    try { id = await invoke('job_save', { input: built.input }); } catch (e) { $('jobErr').textContent = errText(e); return; }
    $('dlgJob').close();
    const started = andRun ? await this.start(id) : false;
    await this.load();
    this.ctx.changed();
    if (started) this.ctx.openView(id);
  }

  async deleteClicked() {
    if (!this.editing) return;
    if (!this.armed) { this.armed = true; $('jobDelete').textContent = 'Click again to delete'; return; }
    try {
      await invoke('job_delete', { id: this.editing.id });
    } catch (e) {
      $('jobErr').textContent = 'The job could not be deleted: ' + errText(e);
      return;
    }
    $('dlgJob').close();
    await this.load();
    this.ctx.changed();
  }
}

export class JobView {
  // ctx: close (), edit (job), continueRun (job, run), jobs (), log, start (id) -> error text or ''
  constructor(ctx) {
    this.ctx = ctx;
    this.node = $('jobview');
    this.jobId = null;
    this.runs = [];
    this.selected = null;
    this.note = '';
    this.node.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this.close(); } });
  }

  isOpen() { return !this.node.classList.contains('hidden'); }
  currentJob() { return this.isOpen() ? this.jobId : null; }
  hide() { this.node.classList.add('hidden'); }
  close() { this.hide(); this.ctx.close(); }

  async open(id, runId) {
    if (id !== this.jobId) { this.note = ''; this.selected = null; this.runs = []; }
    this.jobId = id;
    this.node.classList.remove('hidden');
    await this.refresh(runId);
    this.node.focus();
  }

  async refresh(runId) {
    if (!this.jobId) return;
    try {
      const runs = await invoke('job_runs', { id: this.jobId });
      this.runs = Array.isArray(runs) ? runs : [];
    } catch (e) {
      this.runs = [];
      this.ctx.log('warn', 'job runs: ' + errText(e));
    }
    if (runId && this.runs.some((r) => r.id === runId)) this.selected = runId;
    else if (!this.runs.some((r) => r.id === this.selected)) this.selected = this.runs.length ? this.runs[0].id : null;
    this.render();
  }

  render() {
    const n = this.node;
    n.innerHTML = '';
    const job = this.ctx.jobs().find((j) => j.id === this.jobId);
    if (!job) {
      n.append(el('div', { class: 'hint', id: 'jobGone' }, 'This job no longer exists.'),
        el('button', { onclick: () => this.close() }, ic('close'), ' Close'));
      return;
    }
    const now = Date.now();
    const run = this.runs.find((r) => r.id === this.selected) || null;
    const sched = (job.enabled ? job.schedule + (job.next_ms ? ' · next ' + relTime(job.next_ms, now) : '') : 'paused') + ' · ' + job.folder;
    const head = el('div', { class: 'viewhead' },
      el('b', { id: 'jobViewName' }, '⏱ ' + job.name),
      el('span', { class: 'hint' }, ' ' + sched),
      el('span', { class: 'spacer' }),
      job.running
        ? el('span', { class: 'tag running', title: 'This job is running now', dataset: since(runningSince(job, now)) }, elapsed(runningSince(job, now), now))
        : el('button', { id: 'jobViewRun', onclick: async () => {
          const err = await this.ctx.start(job.id);
          this.note = err;
          if (err) this.ctx.log('warn', 'run job: ' + err);
          this.render();
        } }, '▶ Run now'),
      el('button', { id: 'jobViewEdit', onclick: () => this.ctx.edit(job) }, '✎ Edit'),
      run && run.session_id ? el('button', { title: "Resume this run's conversation as a normal session to dig deeper", onclick: () => this.ctx.continueRun(job, run) }, 'Continue in a session') : null,
      el('button', { id: 'jobViewClose', onclick: () => this.close() }, ic('close'), ' Close'));
    const list = el('div', { class: 'job-runs' });
    if (!this.runs.length) list.appendChild(el('div', { class: 'hint' }, 'No runs yet - click Run now.'));
    for (const r of this.runs) {
      const line = statusWord(r.status) + ' · ' + r.trigger + (r.finished_ms ? ' · ' + durationText(r) : '');
      list.appendChild(el('div', { class: 'item job-runrow' + (r.id === this.selected ? ' sel' : ''), dataset: { run: r.id }, onclick: () => { this.selected = r.id; this.render(); } },
        el('span', { class: 'dot ' + r.status }), el('div', {}, el('div', {}, dateText(r.started_ms)), el('div', { class: 'hint' }, line))));
    }
    const body = el('div', { class: 'job-report', id: 'jobReport' });
    if (this.note) body.appendChild(el('div', { class: 'err' }, 'Could not start it: ' + this.note));
    if (!run) body.appendChild(el('div', { class: 'hint' }, 'No run selected.'));
    else if (run.status === 'running') {
      body.appendChild(el('div', {}, 'Running for ', el('span', { dataset: since(run.started_ms) }, elapsed(run.started_ms, now)),
        ` (since ${hm(run.started_ms)}). The report appears here when it finishes` + (job.timeout_min ? `; the run stops itself after ${plural(job.timeout_min, 'minute', 'minutes')}` : '') + '.'));
    } else {
      body.appendChild(el('div', { class: 'job-status' }, el('b', {}, statusWord(run.status)), run.summary ? ' - ' + run.summary : ''));
      if (run.error) body.appendChild(el('pre', { class: 'job-error' }, run.error));
      const report = el('div', { class: 'report md' });
      if (run.report) report.innerHTML = reportMd(run.report);
      else report.textContent = 'The agent returned no report.';
      body.appendChild(report);
      body.appendChild(el('div', { class: 'hint' }, runFooter(run, dateText(run.started_ms))));
    }
    n.append(head, el('div', { class: 'job-body' }, list, body));
  }
}
