// What the Jobs panel, the job dialog and the job view show, without the
// page: status words, relative and elapsed times, the schedule controls and
// the cron text they stand for, the permission summary, the list's lines,
// the badge and the input that job_save takes.

import { plural } from './model.js';

export const STATUS_WORDS = { running: 'running', ok: 'ok', attention: 'needs attention', error: 'failed', timeout: 'timed out' };
export const statusWord = (s) => (Object.prototype.hasOwnProperty.call(STATUS_WORDS, s) ? STATUS_WORDS[s] : String(s));

export const NO_JOBS = 'No scheduled jobs yet.';
export const NO_JOBS_LINE = 'A job runs a Claude agent on a schedule - e.g. a weekly website-traffic report - and shows you the result.';
export const REVIEW_HINT = 'A review job covers only what changed since its last review - new commits and new uncommitted work. With nothing new it ends at once, without running Claude.';
export const MISSED_NOTE = 'Runs while Brambletide is running; a run missed while the computer was off runs once when Brambletide starts.';
export const FULL_AUTO_WARNING = 'Unattended full auto can change files and run any command without you watching. Prefer the specific options above.';

// "in 5m", "3h ago", "now".
export function relTime(ms, now = Date.now()) {
  const n = Math.round((ms - now) / 60000);
  const size = Math.abs(n);
  if (size < 1) return 'now';
  let t;
  if (size < 60) t = size + 'm';
  else if (size < 1440) t = Math.round(size / 60) + 'h';
  else t = Math.round(size / 1440) + 'd';
  return n > 0 ? 'in ' + t : t + ' ago';
}

// "42s", "3m 05s", "1h 07m".
export function elapsed(since, now = Date.now()) {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ' + String(s % 60).padStart(2, '0') + 's';
  return Math.floor(m / 60) + 'h ' + String(m % 60).padStart(2, '0') + 'm';
}

const two = (n) => String(n).padStart(2, '0');
const plain = (t) => /^\d+$/.test(t);

export const DEFAULT_PATTERN = { p: 'custom', time: '09:00', day: 1, every: 15, dom: 1 };

// The dialog's schedule choice read from a cron text.
export function cronToPattern(cron) {
  const f = String(cron || '').trim().split(/\s+/).filter(Boolean);
  const out = { ...DEFAULT_PATTERN };
  if (f.length !== 5) return out;
  const [mi, h, d, mo, w] = f;
  if (plain(mi) && plain(h)) out.time = two(Number(h)) + ':' + two(Number(mi));
  if (f.join(' ') === '0 * * * *') return { ...out, p: 'hourly' };
  if (/^\*\/\d+$/.test(mi) && h === '*' && d === '*' && mo === '*' && w === '*') return { ...out, p: 'minutes', every: Number(mi.slice(2)) };
  if (!plain(mi) || !plain(h) || mo !== '*') return out;
  if (d === '*' && w === '*') return { ...out, p: 'daily' };
  if (d === '*' && w === '1-5') return { ...out, p: 'weekdays' };
  if (d === '*' && plain(w)) return { ...out, p: 'weekly', day: Number(w) % 7 };
  if (plain(d) && w === '*') return { ...out, p: 'monthly', dom: Number(d) };
  return out;
}

// The cron text the schedule controls stand for; custom keeps the field's text.
export function patternToCron(pat, cronField = '') {
  const [hh, mm] = String(pat.time || '09:00').split(':');
  const h = Number(hh) || 0, m = Number(mm) || 0;
  switch (pat.p) {
    case 'hourly': return '0 * * * *';
    case 'minutes': {
      const e = Number(pat.every) || 0;
      return '*/' + (e === 0 ? 15 : Math.min(59, Math.max(1, e))) + ' * * * *';
    }
    case 'daily': return `${m} ${h} * * *`;
    case 'weekdays': return `${m} ${h} * * 1-5`;
    case 'weekly': return `${m} ${h} * * ${Number(pat.day) % 7}`;
    case 'monthly': {
      const d = Number(pat.dom) || 0;
      return `${m} ${h} ${d === 0 ? 1 : Math.min(28, Math.max(1, d))} * *`;
    }
    default: return String(cronField || '').trim();
  }
}

// Which schedule controls show for a choice.
export function patternControls(p) {
  return { time: !['hourly', 'minutes', 'custom'].includes(p), day: p === 'weekly', every: p === 'minutes', dom: p === 'monthly', cronEditable: p === 'custom' };
}

export function permissionSummary(perm, commandsOn) {
  if (perm.full_auto) return 'The agent may do anything a normal session in auto mode can.';
  const items = [];
  if (perm.read) items.push('read files');
  if (perm.web_search) items.push('web search');
  if (perm.web_fetch) items.push('fetch web pages');
  if (commandsOn) items.push('run the listed commands');
  if (perm.edit) items.push('edit files');
  if (!items.length) return 'No tools allowed - the agent can only think and write the report.';
  return 'The agent may only: ' + items.join(', ') + '. Everything else is denied.';
}

// The start of a running job's run.
export const runningSince = (job, now = Date.now()) => job.running_since_ms || (job.last && job.last.started_ms) || now;

const hm = (ms) => { const d = new Date(ms); return d.getHours() + ':' + two(d.getMinutes()); };

// The list row's lines.
export function rowLines(job, now = Date.now(), startError = '') {
  let schedule;
  if (job.error) schedule = 'schedule error: ' + job.error;
  else if (job.enabled) schedule = job.schedule + (job.next_ms ? ' · next ' + relTime(job.next_ms, now) : '');
  else schedule = job.kind === 'review' ? 'runs when you click Review' : 'paused';
  let last;
  if (job.running) {
    last = 'Running since ' + hm(runningSince(job, now)) + (job.timeout_min ? ', stops itself after ' + job.timeout_min + ' min' : '');
  } else if (job.last) {
    last = statusWord(job.last.status) + ' ' + relTime(job.last.started_ms, now) + (job.last.summary ? ' · ' + job.last.summary : '');
  } else {
    last = 'never run';
  }
  const dot = job.running ? 'running' : (job.last ? job.last.status : '');
  return { dot, schedule, last, startError: startError ? 'Could not start it: ' + startError : '' };
}

// The rail badge: jobs whose last run needs the person, else the running ones.
export function jobsBadge(jobs) {
  const list = Array.isArray(jobs) ? jobs : [];
  const needs = list.filter((j) => j.last && ['attention', 'error', 'timeout'].includes(j.last.status)).length;
  if (needs) return { kind: 'needs', count: needs };
  const running = list.filter((j) => j.running).length;
  return running ? { kind: 'info', count: running } : null;
}

// What job_save takes, from the dialog's fields; or the problem to show.
export function jobInput(f, storedNames = []) {
  const commands = f.commandsOn ? String(f.commandsText || '').split('\n').map((s) => s.trim()).filter(Boolean) : [];
  const secrets = (f.secrets || []).filter((s) => String(s.name || '').trim()).map((s) => ({ name: String(s.name).trim(), value: String(s.value || '') }));
  for (const s of secrets) {
    if (!s.value && !storedNames.includes(s.name)) return { problem: `Enter a value for ${s.name} (or remove that row).` };
  }
  const timeout = Number(f.timeout) || 0;
  const budget = Number(f.budget) || 0;
  const model = String(f.model || '').trim();
  return {
    input: {
      id: f.id || null,
      name: f.name,
      folder: String(f.folder || '').trim(),
      prompt: f.prompt,
      cron: f.cron,
      enabled: !!f.enabled,
      permissions: {
        read: !!f.read, web_search: !!f.web_search, web_fetch: !!f.web_fetch, edit: !!f.edit, commands, full_auto: !!f.full_auto,
        ...(f.deny && f.deny.length ? { deny: f.deny } : {}),
      },
      notify: f.notify,
      timeout_min: timeout === 0 ? 10 : timeout,
      model: model || null,
      secrets,
      kind: f.kind || null,
      max_cost: budget > 0 ? budget : null,
    },
  };
}

export const durationText = (r) => Math.max(1, Math.round((r.finished_ms - r.started_ms) / 1000)) + 's';

// The line under a finished run's report.
export function runFooter(r, dateText) {
  let t = r.trigger + ' run · ' + dateText + ' · ' + durationText(r);
  if (r.turns) t += ' · ' + plural(r.turns, 'turn', 'turns');
  if (r.cost_usd != null && Number.isFinite(Number(r.cost_usd))) t += ' · $' + Number(r.cost_usd).toFixed(3);
  return t;
}

// What the main window does with a finished run: the activity entry and
// whether to tell the phone and the desktop.
export function runOutcome(rec, jobs) {
  const job = (jobs || []).find((j) => j.id === rec.job_id);
  const notify = job ? job.notify : 'always';
  const kind = rec.status === 'attention' ? 'job-attention' : rec.status === 'ok' ? 'job-ok' : 'job-error';
  const text = rec.job_name + ': ' + statusWord(rec.status) + (rec.summary ? ' - ' + rec.summary : '');
  const tell = notify !== 'never' && !(notify === 'attention' && rec.status === 'ok');
  return {
    kind, text, folder: job ? job.folder : '', tell,
    title: (rec.status === 'ok' ? '⏱' : '⚠') + ' ' + rec.job_name + ': ' + statusWord(rec.status),
    body: rec.summary || 'Open the report in Brambletide',
    attention: rec.status !== 'ok',
  };
}
