// What the Git panel, the commit window and the history viewer share, and
// the panel's own texts and lists. Pure: no DOM, no commands.
import { shownPath } from './model.js';

// ---- words and counts ------------------------------------------------------

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
export const nFiles = (n) => plural(n, 'file');

const WORDS = { A: 'added', M: 'modified', D: 'deleted', R: 'renamed', C: 'copied', T: 'type changed', '!': 'in conflict' };
export const statusWord = (letter) => WORDS[letter] || 'modified';

// "all", "part" or "none" (a file in conflict is never staged here).
export function stageState(f) {
  if (f.conflict) return 'none';
  if (f.staged && !f.unstaged) return 'all';
  if (f.staged && f.unstaged) return 'part';
  return 'none';
}

// The letter shown for a file, the same in the panel and the commit window: "?" for a file
// git does not track yet.
export function statusLetter(f) {
  if (f.conflict) return '!';
  if (f.unstaged === '?') return '?';
  return f.staged || f.unstaged || 'M';
}

export function fileTitle(f) {
  const word = f.conflict ? statusWord('!') : f.unstaged === '?' ? 'not in git yet' : statusWord(statusLetter(f));
  return `${word}: ${shownPath(f.path)}${f.old_path ? ` (from ${shownPath(f.old_path)})` : ''}`;
}

export const baseName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || String(p || '');
export function folderOf(p) {
  const s = String(p || '');
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

export function fileGroups(files) {
  const g = { conflicts: [], changes: [], unversioned: [] };
  for (const f of files || []) {
    if (f.conflict) g.conflicts.push(f);
    else if (f.unstaged === '?') g.unversioned.push(f);
    else g.changes.push(f);
  }
  return g;
}

// The tick of a group's box: "all" when every file is fully staged, "some"
// when any is staged at all, else "none".
export function groupTick(files) {
  const states = files.map(stageState);
  if (states.length && states.every((s) => s === 'all')) return 'all';
  return states.some((s) => s !== 'none') ? 'some' : 'none';
}

// Why a commit cannot be made now, '' when it can, null when there is no status yet.
export function commitBlocker(status, message) {
  if (!status) return null;
  const files = status.files || [];
  if (files.some((f) => f.conflict)) return 'Resolve the conflicts first.';
  if (!status.operation && !files.some((f) => f.staged)) return 'Tick the files or hunks to commit.';
  if (!String(message || '').trim()) return 'Write a commit message.';
  return '';
}

// ---- commit message drafts ---------------------------------------------------

// One draft per repository for the whole page. Keys are the path as it is,
// only trailing separators dropped: Linux paths differ by letter case.
export const draftKey = (repo) => String(repo || '').replace(/(.)[\\/]+$/, '$1');

export class Drafts {
  constructor() { this.map = new Map(); }
  get(repo) { return this.map.get(draftKey(repo)) || ''; }
  set(repo, text) { if (text) this.map.set(draftKey(repo), text); else this.map.delete(draftKey(repo)); }
  drop(repo) { this.map.delete(draftKey(repo)); }
}
export const DRAFTS = new Drafts();

// What a commit's answer tells the person: the note, the Activity entry, and whether
// the draft is spent. reply: work_commit's {committed: {hash, subject}, pushed,
// push_error}. A push that failed leaves the commit made, so the draft goes too.
export function commitReport(reply, name, push) {
  const c = (reply && reply.committed) || {};
  const summary = [c.hash, c.subject].filter(Boolean).join(' ');
  if (reply && reply.push_error) {
    const text = `Committed ${c.subject || c.hash}; the push failed: ${reply.push_error}`;
    return { note: { ok: false, text }, activity: { kind: 'git-error', text }, drop: true };
  }
  const text = (reply && reply.pushed ? 'Committed and pushed ' : 'Committed ') + summary;
  return { note: { ok: true, text }, activity: { kind: 'git', text: `${push ? 'commit and push' : 'commit'} ${name}: ${text}` }, drop: true };
}

// ---- repository list -----------------------------------------------------------

export function filterRepos(repos, filter) {
  const f = String(filter || '').trim().toLowerCase();
  if (!f) return [...(repos || [])];
  return (repos || []).filter((r) => [r.name, r.path, r.branch, r.last_commit?.subject].map((x) => x || '').join(' ').toLowerCase().includes(f));
}

export function sortRepos(repos, newestFirst) {
  const k = newestFirst ? -1 : 1;
  return [...repos].sort((a, b) => k * ((a.last_change_ms || 0) - (b.last_change_ms || 0)));
}

export function emptyListText({ loading, error, filter }) {
  if (loading) return 'Scanning repos…';
  if (error && !String(filter || '').trim()) return `git scan failed: ${error}`;
  if (String(filter || '').trim()) return 'No repo matches.';
  return 'No git repos found under your workspaces.';
}

// "now" under a minute, else whole minutes, hours or days.
export function ageShort(ms, now = Date.now()) {
  const s = Math.max(0, Math.floor((now - (ms || 0)) / 1000));
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

// Whether a folder is the repository or lies under it.
export function inRepo(folder, repo) {
  const f = draftKey(folder);
  const r = draftKey(repo);
  return !!f && !!r && (f === r || f.startsWith(r.endsWith('/') ? r : r + '/'));
}

// The badges of a repository row.
export function repoBadges(r) {
  const out = [];
  if (r.ahead) out.push({ cls: 'ahead', icon: 'up', text: `${r.ahead}`, title: `${r.ahead} commit(s) to push` });
  if (r.behind) out.push({ cls: 'behind', icon: 'down', text: `${r.behind}`, title: `${r.behind} commit(s) to pull` });
  if (r.changes) out.push({ cls: 'changes', icon: null, text: `●${r.changes}`, title: `${r.changes} changed file(s) - open the repository to see and commit them` });
  return out;
}

// The line under a repository's name: its error, else the last subject, else
// "no commits yet"; the workspace's name after a middle dot when it differs.
export function repoSubline(r, roots) {
  const first = r.error || r.last_commit?.subject || 'no commits yet';
  const root = (roots || []).filter((x) => inRepo(r.path, x)).sort((a, b) => b.length - a.length)[0];
  const ws = root ? baseName(root) : '';
  return ws && ws !== r.name ? `${first} · ${ws}` : first;
}

// The files listed of an opened repository: at most `budget` unless all are
// asked for, taken from the groups in the order conflicts, changes, unversioned.
export function listedFiles(groups, all, budget = 60) {
  let left = all ? Infinity : budget;
  const out = {};
  let hidden = 0;
  for (const k of ['conflicts', 'changes', 'unversioned']) {
    const files = groups[k] || [];
    const n = Math.min(files.length, left);
    out[k] = files.slice(0, n);
    hidden += files.length - n;
    left -= n;
  }
  return { groups: out, hidden };
}

export function operationLine(status) {
  if (!status || !status.operation) return null;
  const conflicts = (status.files || []).some((f) => f.conflict);
  return conflicts
    ? { ok: false, text: `A ${status.operation} is in progress. Resolve the conflicts in the commit window, then commit to finish it.` }
    : { ok: true, text: `A ${status.operation} is in progress. Everything is resolved - commit to finish it.` };
}

// ---- repository actions -------------------------------------------------------------

export function pushQuestion(r) {
  const what = r.ahead ? r.ahead : 'the';
  return `Push ${what} commit(s) on ${r.branch || 'HEAD'} in ${r.name} to ${r.upstream || 'origin (new upstream)'}?`;
}

// The line of git's reply a person needs: its last non-empty line.
export function lastLine(reply, action) {
  const lines = String(reply || '').split('\n').map((l) => l.trim()).filter(Boolean);
  return lines.length ? lines[lines.length - 1] : `${action} done`;
}

// The message a commit row gives the message dialog.
export const fullMessage = (c) => (c.body ? `${c.subject}\n\n${c.body}` : c.subject || '');
