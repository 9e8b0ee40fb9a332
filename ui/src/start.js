// The command line a session is started with, running on a configured
// model, and parallel tries.
import { clipLine, lastComponent } from './sessions.js';

// Flags chosen in the dialog, in front of the extra arguments.
export function dialogFlags(mode, model) {
  const f = [];
  if (mode) f.push('--permission-mode', mode);
  if (model) f.push('--model', model);
  return f;
}

// entries: configured model entries as models_list answers them
// [{ id, name, claudeCode, models: [{ id }] }]
export function runsOnFrom(flags, entries) {
  const i = flags.indexOf('--model');
  if (i < 0 || i + 1 >= flags.length) return { flags, runsOn: null };
  const v = flags[i + 1];
  const slash = v.indexOf('/', 1);
  if (slash < 1) return { flags, runsOn: null };
  const entryId = v.slice(0, slash), model = v.slice(slash + 1);
  const e = (entries || []).find((x) => x.id === entryId);
  const ids = (e && e.models || []).map((m) => (typeof m === 'string' ? m : m && m.id));
  if (!e || !(e.claudeCode ?? e.claude) || !ids.includes(model)) return { flags, runsOn: null };
  return { flags: [...flags.slice(0, i), ...flags.slice(i + 2)], runsOn: { entry: entryId, model, label: e.name } };
}

// args for session_spawn. resume: start as a resume (uses the transcript
// when there is one); vorn: the project's flags.
export function commandLine(rec, { resume = false, prompt = '', vorn = [] } = {}) {
  if (resume && rec.hasTranscript) return ['--resume', rec.claudeId || rec.id, ...vorn];
  const a = ['--session-id', rec.id];
  if (rec.name) a.push('--name', rec.name);
  a.push(...(rec.extraArgs || []), ...vorn);
  if (String(prompt).trim()) a.push('--', String(prompt).trim());
  return a;
}

export function tryWorktree(groupId, n) {
  return 'try-' + String(groupId).replace(/[^A-Za-z0-9]/g, '').slice(0, 6) + '-' + n;
}

// Plans the records and their starting flags for a new-session request.
// uuid: a function making random UUIDs.
export function planSessions({ folder, name = '', worktree = false, prompt = '', tries = 1, flags = [], entries = [] }, uuid) {
  const { flags: f, runsOn } = runsOnFrom(flags, entries);
  const p = String(prompt || '').trim();
  if (tries > 1) {
    const group = uuid();
    const base = name || clipLine(p, 40);
    const out = [];
    for (let n = 1; n <= tries; n++) {
      out.push({
        rec: { id: uuid(), cwd: folder, name: `${base} (try ${n})`, group, tryNo: n, tries, groupTask: p, runsOn },
        args: [...f, '--worktree', tryWorktree(group, n)],
        prompt: p,
      });
    }
    return { runsOn, group, sessions: out };
  }
  const id = uuid();
  const args = [...f];
  if (worktree) {
    if (p) args.push('--worktree', 'bt-' + id.slice(0, 8));
    else args.push('--worktree');
  }
  return { runsOn, sessions: [{ rec: { id, cwd: folder, name, runsOn }, args, prompt: p }] };
}

export function templateSummary(t) {
  const modes = { plan: 'plan mode', acceptEdits: 'accepts edits', auto: 'auto mode' };
  return [
    t.folder ? lastComponent(t.folder) : '',
    modes[t.mode] || '',
    t.model || '',
    t.tries > 1 ? t.tries + ' tries' : t.worktree ? 'worktree' : '',
  ].filter(Boolean).join(', ');
}

export function templateFlags(t) {
  return dialogFlags(t.mode || '', t.model || '');
}

export function uuid4() {
  if (globalThis.crypto && crypto.randomUUID) return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
