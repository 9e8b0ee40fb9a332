// The commit window's lists and texts, and the merge editor's rules for the
// blocks of a conflicted file. Pure: no DOM, no commands.
import { plural, nFiles, stageState, baseName } from './git-model.js';

export const nHunks = (n) => plural(n, 'hunk');
export const nConflicts = (n) => plural(n, 'conflict');

// The files that are not in conflict, grouped by the session that last
// edited them, newest group first; files nobody owns form the last group.
export function ownerGroups(files, owners, nameOf) {
  const byPath = new Map((owners || []).map((o) => [o.path, o]));
  const groups = new Map();
  const rest = [];
  for (const f of files || []) {
    if (f.conflict) continue;
    const o = byPath.get(f.path);
    if (!o || !o.session) { rest.push(f); continue; }
    let g = groups.get(o.session);
    if (!g) {
      g = { session: o.session, title: nameOf(o.session) || `Session ${String(o.session).slice(0, 8)}`, ms: 0, files: [] };
      groups.set(o.session, g);
    }
    g.files.push(f);
    g.ms = Math.max(g.ms, o.ms || 0);
  }
  const out = [...groups.values()].sort((a, b) => b.ms - a.ms);
  if (rest.length) out.push({ session: null, title: out.length ? 'Other changes' : 'Changes', ms: 0, files: rest });
  return out;
}

// The head's line: the folder, branch, ahead and behind, and what is staged.
export function headText(repo, status) {
  const parts = [status.detached ? 'detached HEAD' : status.branch || 'detached HEAD'];
  if (status.ahead) parts.push(`${status.ahead} to push`);
  if (status.behind) parts.push(`${status.behind} to pull`);
  const files = (status.files || []).filter((f) => !f.conflict);
  let summary = 'Nothing to commit';
  if (files.length) {
    const staged = files.filter((f) => stageState(f) !== 'none').length;
    const partly = files.filter((f) => stageState(f) === 'part').length;
    summary = `${staged} of ${nFiles(files.length)} staged${partly ? ` (${partly} in part)` : ''}`;
  }
  return `${baseName(repo)} - ${parts.join(', ')} - ${summary}`;
}

export function operationText(status) {
  if (!status || !status.operation) return null;
  return (status.files || []).some((f) => f.conflict)
    ? { ok: false, text: `A ${status.operation} is in progress. Resolve the conflicts, then commit to finish it.` }
    : { ok: true, text: `A ${status.operation} is in progress. Everything is resolved - commit to finish it.` };
}

// "just now", else minutes, hours or days ago, rounded.
export function shelfAge(ms, now = Date.now()) {
  const s = Math.max(0, (now - (ms || 0)) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)}m ago`;
  if (s < 86400) return `${Math.round(s / 3600)}h ago`;
  return `${Math.round(s / 86400)}d ago`;
}

// After a refresh: the selection stays while its file is listed, else the
// first conflicted file, else the first file, else none.
export function pickSelection(files, sel) {
  const list = files || [];
  if (sel && list.some((f) => f.path === sel)) return sel;
  return (list.find((f) => f.conflict) || list[0] || {}).path || null;
}

// Which reads show a file that is not in conflict.
export function fileReads(f, sideBySide) {
  const untracked = f.unstaged === '?';
  return {
    stagedHunks: !!f.staged,
    unstagedHunks: !!f.unstaged && !untracked,
    diff: untracked || sideBySide ? { staged: !f.unstaged } : null,
  };
}

// ---- merge editor ------------------------------------------------------------

const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

// The pick a conflict needs no decision for, or null.
export function autoPick(block) {
  if (same(block.ours, block.theirs)) return 'ours';
  if (same(block.ours, block.base)) return 'theirs';
  if (same(block.theirs, block.base)) return 'ours';
  return null;
}

// The result lines of a block under its choice; null while undecided.
export function blockResult(block, choice) {
  if (block.type === 'text') return block.lines;
  if (!choice) return null;
  switch (choice.pick) {
    case 'edit': return choice.lines || [];
    case 'ours': return block.ours;
    case 'theirs': return block.theirs;
    case 'both': return [...block.ours, ...block.theirs];
    default: return null;
  }
}

// The whole file's lines, or null while any conflict is undecided.
export function wholeFile(blocks, choices) {
  const out = [];
  for (let i = 0; i < blocks.length; i++) {
    const lines = blockResult(blocks[i], choices.get(i));
    if (lines === null) return null;
    out.push(...lines);
  }
  return out;
}

export const undecided = (blocks, choices) => blocks.filter((b, i) => b.type === 'conflict' && !choices.has(i)).length;

// What typing in a result box makes of the block.
export const typedChoice = (text) => ({ pick: 'edit', lines: text === '' ? [] : String(text).split(/\r?\n/) });

// Applies a pick to every undecided conflict (a function of the block, or a
// side); answers how many were settled.
export function settleRest(blocks, choices, pick) {
  let n = 0;
  blocks.forEach((b, i) => {
    if (b.type !== 'conflict' || choices.has(i)) return;
    const p = typeof pick === 'function' ? pick(b) : pick;
    if (p) { choices.set(i, { pick: p }); n++; }
  });
  return n;
}

export const simpleNote = (n) => (n ? `Settled ${nConflicts(n)} that needed no decision.` : 'Every conflict left needs your decision.');

// A text block of more than 7 lines shows its first and last 3.
export function foldedText(lines) {
  if (lines.length <= 7) return { head: lines, hidden: 0, tail: [] };
  return { head: lines.slice(0, 3), hidden: lines.length - 6, tail: lines.slice(-3) };
}

export const resultRows = (lines) => Math.max(2, Math.min(14, (lines || []).length));

// The sentence and the two buttons for a file that cannot be merged line by line.
export function wholeSideChoice(kind) {
  const text = {
    binary: 'This is a binary (or very large) file - it cannot be merged line by line.',
    'deleted-by-us': 'Your side deleted this file; the incoming side changed it.',
    'deleted-by-them': 'The incoming side deleted this file; your side changed it.',
  }[kind];
  if (!text) return null;
  return {
    text: text + ' Choose which side to keep.',
    ours: 'Keep yours' + (kind === 'deleted-by-us' ? ' (delete the file)' : ''),
    theirs: 'Keep theirs' + (kind === 'deleted-by-them' ? ' (delete the file)' : ''),
  };
}

// The choices kept when a conflicted file is read again: only for the same
// file with the same number of blocks.
export const keepChoices = (before, after, choices) =>
  (before && after && before.path === after.path && (before.blocks || []).length === (after.blocks || []).length ? choices : new Map());
