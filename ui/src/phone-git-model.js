// The phone's Git and Jobs tabs without the document: sync texts, the file
// groups of a repository, ticks, and the lines of jobs and runs.

const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

export function syncText(r) {
  let s;
  if (!r.has_remote) s = 'no remote';
  else if (!r.upstream) s = 'not published';
  else if (r.ahead && r.behind) s = r.ahead + ' to push, ' + r.behind + ' behind';
  else if (r.ahead) s = r.ahead + ' to push';
  else if (r.behind) s = r.behind + ' behind';
  else s = 'up to date';
  return s + ' · ' + (r.changes ? r.changes + ' changed' : 'clean');
}

// Conflicts, then changes, then unversioned files; numbering runs across them.
export function fileGroups(files) {
  const conflicts = [], changes = [], untracked = [];
  for (const f of files || []) {
    if (f.conflict) conflicts.push(f);
    else if (!f.staged && f.unstaged === '?') untracked.push(f);
    else changes.push(f);
  }
  const ordered = [...conflicts, ...changes, ...untracked];
  let n = 0;
  const groups = [['Conflicts', conflicts], ['Changes', changes], ['Unversioned files', untracked]]
    .filter(([, l]) => l.length)
    .map(([title, list]) => ({ title, files: list.map((f) => ({ ...f, n: n++ })) }));
  return { groups, ordered };
}

// A file's tick: fully staged, half (staged and unstaged both), or off.
export function tickState(f) {
  if (f.conflict) return 'none';
  if (f.staged && f.unstaged) return 'half';
  if (f.staged) return 'on';
  return 'off';
}
export const fullyStaged = (f) => !!f.staged && !f.unstaged;
export const fileLetter = (f) => (f.conflict ? '!' : f.staged || f.unstaged || 'M');

export function pushQuestion(ahead, upstream) {
  return 'Push ' + plural(ahead, 'commit', 'commits') + ' to ' + (upstream || 'the remote') + '?';
}

export const capitalise = (s) => String(s).charAt(0).toUpperCase() + String(s).slice(1);

// ---- jobs -------------------------------------------------------------------

export const RUN_WORDS = { running: 'running', ok: 'done', attention: 'wants your attention', error: 'failed', timeout: 'ran out of time' };
export const runWord = (s) => RUN_WORDS[s] || String(s || '');

export function jobDot(j) {
  if (j.running) return 'working';
  const s = j.last && j.last.status;
  if (s === 'ok') return 'done';
  if (s === 'attention' || s === 'error') return 'needs';
  return 'idle';
}

export function jobLines(j, moment) {
  let first;
  if (j.running) first = 'running now';
  else if (j.error) first = j.error;
  else if (j.last) first = moment(j.last.started_ms) + ' · ' + runWord(j.last.status) + (j.last.summary ? ' · ' + j.last.summary : '');
  else if (j.enabled) first = 'has not run yet';
  else first = 'switched off';
  const second = j.enabled ? (j.next_ms ? 'next ' + moment(j.next_ms) : j.schedule || '') : 'switched off';
  return [first, second];
}

export function jobHeadLine(job, runs, moment, duration) {
  const parts = [];
  const r = runs && runs[0];
  if (r) {
    parts.push('Ran ' + moment(r.started_ms));
    if (r.finished_ms) parts.push(duration(r.finished_ms - r.started_ms));
  }
  if (job && job.enabled && job.next_ms) parts.push('next ' + moment(job.next_ms));
  return parts.join(' · ');
}

// What stands in for the newest run's report.
export function runBody(r) {
  if (r.report && String(r.report).trim()) return { report: r.report };
  if (r.status === 'running' || !r.finished_ms && !r.error && r.status === undefined) return { text: 'This run is still going.' };
  return { text: r.error || 'This run wrote no report.' };
}
