// The New session dialog and the templates, without the page: which
// workspace it opens on, the checks before starting, the defaults it
// remembers per workspace, and a template made from a session.
import { workspaceOf } from './lists.js';
import { displayName } from './sessions.js';

export const rootKey = (p) => String(p || '').replace(/\/+$/, '');

// The workspace the dialog opens on: the active session's, else that of
// the session or earlier session touched last when it is a workspace,
// else the first workspace.
export function currentWorkspace(active, records, past, roots) {
  if (active) return workspaceOf(active.cwd, roots);
  const latest = [...records].sort((a, b) => b.lastEvent - a.lastEvent)[0];
  const newest = [...past].sort((a, b) => (b.modified_ms || 0) - (a.modified_ms || 0))[0];
  const latestAt = latest ? latest.lastEvent : -1, newestAt = newest ? newest.modified_ms || 0 : -1;
  const cand = latestAt >= newestAt ? latest && latest.cwd : newest && newest.cwd;
  if (cand) {
    const ws = workspaceOf(cand, roots);
    if (roots.includes(ws)) return ws;
  }
  return roots[0] || '';
}

// The dialog's fields as a request: at least one try, and a worktree for
// each of several tries, which all need the first prompt.
export function dialogRequest({ folder, tries, prompt, worktree }) {
  const n = Math.max(1, Math.floor(Number(tries) || 1));
  return {
    folder: String(folder ?? '').trim(),
    tries: n,
    prompt,
    worktree: !!worktree || n > 1,
    problem: n > 1 && !String(prompt ?? '').trim() ? 'Parallel tries need a first prompt - it is what every try is given.' : null,
  };
}

// A template run: the same rules, in the words of the banner after the
// template's name.
export function templateRequest(t) {
  const tries = t.tries || 1;
  return {
    worktree: !!t.worktree || tries > 1,
    problem: tries > 1 && !String(t.prompt || '').trim() ? 'parallel tries need a first prompt.' : null,
  };
}

// The folder check's sentence from what the core said of the folder, or
// null when the folder is fine. status: folder_status's answer, asked only
// for a worktree.
export function folderProblemOf({ isDir, worktree, status }) {
  if (!isDir) return 'That folder does not exist.';
  if (!worktree) return null;
  if (!status || !status.git) return 'A worktree needs a git repository - this folder is not inside one.';
  if (!status.trusted) return 'Claude has not been trusted in this folder yet, and --worktree needs that. Start once without a worktree, accept Claude\'s trust prompt - after that worktree sessions work here.';
  return null;
}

// The per-workspace defaults with this workspace's mode and model
// remembered; nothing chosen forgets them.
export function withRootDefaults(all, ws, mode, model) {
  const out = { ...(all || {}) };
  const entry = {};
  if (mode) entry.mode = mode;
  if (model) entry.model = model;
  if (Object.keys(entry).length) out[rootKey(ws)] = entry; else delete out[rootKey(ws)];
  return out;
}

// A template that starts sessions like r: a group of tries becomes one
// template with its task and count, run from the workspace.
export function templateFromRecord(r, name, roots) {
  const args = r.extraArgs || [];
  const after = (flag) => { const i = args.indexOf(flag); return i >= 0 && i + 1 < args.length ? args[i + 1] : ''; };
  return {
    name, folder: r.group ? workspaceOf(r.cwd, roots) : r.cwd, prompt: r.groupTask || r.autoTitle || '',
    model: after('--model'), mode: after('--permission-mode'), worktree: !!r.worktree && !r.group, tries: r.tries || 1,
  };
}

// The name a template of r is offered under: its name without "(try N)".
export const templateNameOf = (r) => displayName(r).replace(/ \(try \d+\)$/, '');
