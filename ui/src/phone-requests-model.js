// What the main window does for a phone: the pure half of the "phone-do"
// requests (which template, which flags, which folder) and of the
// "phone-did" reports (the Activity sentence and its repeat rule).
import { phoneDidText, isRecent } from './phone-texts.js';
import { dialogFlags, templateSummary } from './start.js';

export const UNKNOWN_REQUEST = 'The computer does not know how to do that.';
export const TEMPLATE_GONE = 'That template is not on the computer any more.';
export const TRIES_NEED_PROMPT = 'This template runs parallel tries and needs a first message.';
export const NOT_OPEN_RENAME = 'That session is not open on the computer. Resume it first.';
export const NOT_OPEN = 'That session is not open on the computer.';
export const NOT_LISTED = "That session is not on the computer's list any more.";

// The requests this build carries out; the rest are answered with
// UNKNOWN_REQUEST until their panels land.
export const PHONE_REQUESTS = new Set(['start', 'templates', 'rename', 'end', 'docs_scope', 'resume']);

export const failedLine = (cmd) => 'phone: ' + cmd + ' failed';

// The page's templates as a phone is offered them.
export function phoneTemplates(templates) {
  return (templates || []).map((t) => ({
    id: t.id, name: t.name, folder: t.folder, summary: templateSummary(t), prompt: !!String(t.prompt || '').trim(),
  }));
}

// What to create for a phone's start: { sessions options } or { error }.
// args: the request's arguments; templates: the page's templates.
export function phoneStartPlan(args, templates) {
  const a = args || {};
  if (a.template) {
    const t = (templates || []).find((x) => x.id === a.template);
    if (!t) return { error: TEMPLATE_GONE };
    const tries = t.tries || 1;
    const prompt = String(a.prompt || '').trim() || t.prompt || '';
    if (tries > 1 && !String(prompt).trim()) return { error: TRIES_NEED_PROMPT };
    return {
      folder: t.folder, name: t.name, worktree: !!t.worktree || tries > 1, prompt, tries,
      flags: dialogFlags(t.mode || '', t.model || ''),
    };
  }
  const mode = a.mode && a.mode !== 'default' ? a.mode : '';
  return { folder: a.cwd, name: a.name || '', worktree: false, prompt: a.prompt || '', tries: 1, flags: dialogFlags(mode, a.model || '') };
}

// The Docs panel's scope as a phone's Docs actions need it.
export function docsScopeOf(sessions, added) {
  return {
    sessions: (sessions || []).map((s) => ({ id: s.id, cwd: s.cwd })),
    added: (added || []).filter((x) => typeof x === 'string'),
  };
}

// The Activity entry of a "phone-did", or null when it adds nothing.
// ctx: { record(id) -> { name, cwd } | null, jobName(id) -> text, last: { text, at } | null, now }
export function phoneDidEntry(payload, ctx) {
  const p = payload || {};
  const d = p.detail && typeof p.detail === 'object' ? p.detail : {};
  const rec = d.session ? ctx.record(d.session) : null;
  const job = d.job ? ctx.jobName(d.job) || '' : '';
  const text = phoneDidText(String(p.phone || ''), p.what, d, rec ? rec.name : '', job);
  if (!text) return null;
  if (ctx.last && ctx.last.text === text && isRecent(ctx.last.at, ctx.now)) return null;
  return { kind: 'phone', text, where: rec ? rec.cwd : d.repo || '', sid: rec ? d.session : null };
}
