// What the turns view and the local history view show: turn summaries and
// selections, snapshot names, and the notes after a revert or a restore.
// Pure: no DOM, no commands.
import { shownPath } from './model.js';

import { plural } from './model.js';

export const STATUS_WORD = { A: 'added', M: 'modified', D: 'deleted' };
export const statusWord = (s) => STATUS_WORD[s] || s;

export const files = (n) => `${n} ${n === 1 ? 'file' : 'files'}`;
export const changesCount = (n) => `${n} ${n === 1 ? 'change' : 'changes'}`;

const ended = (t) => t && t.after !== null && t.after !== undefined;
const changed = (t) => ended(t) && (t.files || []).length > 0;

// "running", "<n> file(s) changed" or "no file changes".
export function turnSummary(t) {
  if (!ended(t)) return 'running';
  const n = (t.files || []).length;
  return n ? `${files(n)} changed` : 'no file changes';
}

// The session bar's label: from the newest ended prompt turn; '' with no turns.
export function changesLabel(turns) {
  if (!turns || !turns.length) return '';
  const t = turns.find((x) => x.kind === 'turn' && ended(x));
  if (!t || !(t.files || []).length) return 'Changes';
  return `${files(t.files.length)} changed`;
}

// The selection after a list read: the selected turn when still listed;
// else the first ended turn with files, else the first turn. The note says
// when a selected turn left the record.
export function pickTurn(turns, sel) {
  const list = turns || [];
  if (sel && list.some((t) => t.id === sel)) return { sel, note: null, cleared: false };
  const next = list.find(changed) || list[0] || null;
  return {
    sel: next ? next.id : null,
    note: sel ? 'That turn is no longer in the record (the last 100 are kept).' : null,
    cleared: true,
  };
}

export const turnDot = (t) => (changed(t) ? 'done' : !ended(t) ? 'working' : '');
export const turnLabel = (t) => t.label || '(empty prompt)';
export const folderName = (p) => String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop() || String(p || '');
export const manyRepos = (turns) => new Set((turns || []).map((t) => t.repo)).size > 1;
export const canRevertTurn = (t) => changed(t);
export const canRestoreTurn = (t) => ended(t);

// " Left alone: a (why); b (why)." or ''.
function leftAlone(skipped) {
  if (!skipped || !skipped.length) return '';
  return ' Left alone: ' + skipped.map(([p, why]) => `${p} (${why})`).join('; ') + '.';
}

// The turns view's note after turn_revert or turn_restore_before.
export function revertNote(outcome) {
  const n = (outcome.reverted || []).length;
  return (n ? `Restored ${files(n)}.` : 'Nothing to restore.') + leftAlone(outcome.skipped);
}

// The local history view's note after history_restore.
export function restoreNote(outcome) {
  const n = (outcome.reverted || []).length;
  return (n ? `Restored ${files(n)}. The state before this restore was saved, so it can be undone from the list.`
    : 'Nothing was restored.') + leftAlone(outcome.skipped);
}

export const revertTurnText = (n) =>
  `${files(n)} go back to how they were before this turn. Files changed again since are left alone. The revert is recorded, so it can be undone here.`;
export const revertFileText = (path) =>
  `${path} goes back to how it was before this turn. The revert is recorded, so it can be undone here.`;

// --- local history ---

export const KIND_WORD = { auto: 'before a prompt', manual: 'saved by you', safety: 'before a restore' };
export const kindWord = (k) => KIND_WORD[k] || k;
export const SNAP_STATUS = {
  A: 'created since - a restore removes it',
  M: 'changed since',
  D: 'deleted since - a restore brings it back',
};
export const snapStatusTitle = (s) => SNAP_STATUS[s] || s;

export function shownName(snap) {
  if (snap.kind !== 'auto') return snap.label;
  const rest = String(snap.label || '').replace(/^Before: /, '');
  return rest || '(empty prompt)';
}

export const keepHint = (days) =>
  `Snapshots hold every file git would show, committed or not. Automatic ones are kept ${plural(days, 'day', 'days')}; ones you save are kept until you delete them. They are stored apart from your repository.`;

export const pickSnapshot = (snaps, sel) =>
  (sel && (snaps || []).some((s) => s.id === sel)) ? sel : ((snaps || [])[0]?.id ?? null);

export const restoreFileText = (path, snap) =>
  `${path} goes back to how it was in "${shownName(snap)}". The state before the restore is saved first, so it can be undone.`;
export const restoreAllText = (n, snap) =>
  `${files(n)} go back to how they were in "${shownName(snap)}": changed and deleted files are written again, files created since are removed. The current state is saved first, so it can be undone.`;
export const savedNote = (snap) => (snap ? `Saved "${snap.label}".` : 'Nothing to save.');

// A path split into its name and its folder, as the file rows show them.
export function pathParts(p) {
  const s = String(p || '');
  const i = s.lastIndexOf('/');
  return i < 0 ? { name: shownPath(s), dir: '' } : { name: shownPath(s.slice(i + 1)), dir: shownPath(s.slice(0, i)) };
}
