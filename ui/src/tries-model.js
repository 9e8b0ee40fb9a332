// The tries view without the page: which sessions of a group are tries
// with a worktree, the main folder they came from, each try's summary line,
// and the notes after taking or removing one. Pure: no DOM, no commands.
import { files } from './turns-model.js';

// A try's folder ends in .claude, worktrees and one more name (either
// slash, an optional trailing slash); the main folder is what comes before.
const TRY_FOLDER = /^(.*)[\\/]\.claude[\\/]worktrees[\\/][^\\/]+[\\/]?$/;

export const isTryFolder = (path) => TRY_FOLDER.test(String(path || ''));

export function mainFolderOf(path) {
  const m = TRY_FOLDER.exec(String(path || ''));
  return m ? m[1] : null;
}

// The live sessions of a group, by try number.
export function groupMembers(sessions, group) {
  return (sessions || [])
    .filter((r) => group && r.group === group)
    .map((r) => ({ id: r.id, cwd: r.cwd, name: r.name, status: r.status, running: !!r.running, tryNo: r.tryNo }))
    .sort((a, b) => (a.tryNo ?? 0) - (b.tryNo ?? 0));
}

// The members that have a try worktree, as the core's try references, and
// the main folder taken from the first of them.
export function triesOf(members) {
  const tries = members.filter((m) => isTryFolder(m.cwd)).map((m) => ({ session: m.id, path: m.cwd }));
  return { tries, main: tries.length ? mainFolderOf(tries[0].path) : null };
}

// A member's line under its head: the compare error, its changes, or why
// there is nothing yet.
export function trySummary(info, member) {
  if (!info) return isTryFolder(member && member.cwd) ? '' : 'starting - no worktree yet';
  if (info.error) return info.error;
  const n = (info.files || []).length;
  return n ? `${files(n)}, +${info.added} -${info.deleted}` : 'no changes yet';
}

export const infoOf = (infos, session) => (infos || []).find((i) => i.session === session) || null;

export const canJudge = (infos, busy) => !busy && (infos || []).filter((i) => !i.error).length >= 2;
export const canTake = (info) => !!info && !info.error && (info.files || []).length > 0;
export const canRemove = (info, member) => !!info && !(member && member.running);

export const REMOVE_TITLE_RUNNING = "End the session first: type /exit in its console (Close would take the try out of this list)";
export const REMOVE_TITLE = "Delete this try's worktree folder. Its branch is kept.";
export const TAKE_TITLE = "Copy this try's changes onto the main folder as uncommitted work. No merge, no commit; files you changed there are left alone.";
export const JUDGE_TITLE = 'Claude compares the tries (read-only) and recommends one. The verdict opens as a report.';

export const firstLine = (text) => String(text || '').split('\n')[0].replace(/\r$/, '');

// The view's head line: the task's first line and the main folder.
export const headLine = (task, main) => firstLine(task) + (main ? ' - ' + main : '');

// The note after taking a try.
export function takeNote(outcome) {
  const n = ((outcome && outcome.reverted) || []).length;
  let note = n ? `Copied ${files(n)} into the main folder as uncommitted changes.` : 'Nothing was copied.';
  const skipped = (outcome && outcome.skipped) || [];
  if (skipped.length) note += ' Left alone: ' + skipped.map(([path, why]) => `${path} (${why})`).join('; ') + '.';
  return note;
}

export const takeQuestion = (n, main) => [
  `Take try ${n}?`,
  `Its changes are copied onto ${main} as uncommitted work - nothing is merged or committed, and files you changed there since are left alone. It can be undone from that try's Changes view.`,
];

export const removeQuestion = (n, folder) => [
  `Remove try ${n}'s worktree?`,
  `The folder ${folder} is deleted and the try leaves the list. Its branch is kept, so commits made there are not lost.`,
];

export const forceQuestion = (n, error) => [
  'Delete uncommitted work too?',
  `Try ${n} has changes that were never committed (${error}). Removing the worktree deletes them for good.`,
];

// The first file of the first try that changed files, as the selection.
export function firstChange(infos) {
  for (const i of infos || []) if (!i.error && (i.files || []).length) return { session: i.session, file: i.files[0].path };
  return null;
}
