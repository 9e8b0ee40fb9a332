// The main page's record of a session and how hook events move it from
// state to state. Pure functions: the page applies their answers.
import { statusWord } from './lists-model.js';
import { askText } from './compose-model.js';

export function newRecord(fields = {}) {
  const now = Date.now();
  return {
    id: '', cwd: '', name: '', autoTitle: '', createdAt: now, lastEvent: now, lastMsg: '',
    status: 'starting', unread: 0, hasTranscript: false, external: false, running: false,
    ...fields,
  };
}

export function lastComponent(path) {
  const parts = String(path ?? '').split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? '');
}

export function displayName(r) {
  return r.name || r.autoTitle || lastComponent(r.cwd);
}

export function clipLine(text, limit = 140) {
  const first = String(text ?? '').trim().split(/\r?\n/)[0];
  const chars = [...first];
  return chars.length > limit ? chars.slice(0, limit - 1).join('') + '…' : first;
}

export const short8 = (id) => String(id ?? '').slice(0, 8);

function permissionMessage(tool) {
  if (tool === 'AskUserQuestion') return 'Claude has a question for you';
  if (tool === 'ExitPlanMode') return 'Claude has a plan for you to review';
  if (tool) return 'Claude needs your permission to use ' + tool;
  return 'needs your input';
}

// "failed: <Claude Code's error>": what it showed in the console, else the kind of error it names.
export const failedText = (ev) => 'failed: ' + clipLine(ev.last_assistant_message || ev.error || 'an error');

// The state change one hook event makes. Answers { status, msg, title,
// transcript, unread, notify } where absent fields mean "unchanged".
export function transition(rec, ev, lookedAt) {
  const st = rec.status;
  const name = ev.hook_event_name;
  const r = { status: st, unread: false, notify: null };
  switch (name) {
    case 'SessionStart':
      if (st === 'starting' || st === 'exited' || st === 'suspended') { r.status = 'idle'; r.msg = ''; }
      break;
    case 'UserPromptSubmit': {
      // A prompt typed while a question waits does not answer it: Claude Code still waits.
      const p = clipLine(ev.prompt || '');
      r.title = p;
      r.transcript = true;
      if (st !== 'needs') { r.status = 'working'; r.msg = 'you: ' + p; }
      break;
    }
    case 'PreToolUse':
    case 'PostToolUse':
      r.status = 'working';
      if (ev.tool_name) r.msg = 'running ' + ev.tool_name;
      break;
    case 'PermissionRequest':
      if (st !== 'needs') {
        r.status = 'needs';
        r.unread = !lookedAt;
        r.notify = lookedAt ? null : 'needs';
        r.msg = permissionMessage(ev.tool_name);
      }
      break;
    case 'Notification': {
      const idle = ev.notification_type === 'idle_prompt' || /waiting for your input/i.test(String(ev.message || ''));
      const m = clipLine(ev.message || '');
      if (idle) {
        if (st === 'working') r.status = 'done';
        else if (st === 'needs') { r.status = 'idle'; r.msg = 'waiting for you'; }
      } else if (st === 'needs') {
        if (m) r.msg = m;
      } else {
        r.status = 'needs';
        r.unread = !lookedAt;
        r.notify = lookedAt ? null : 'needs';
        r.msg = m || 'needs your input';
      }
      break;
    }
    case 'Stop':
      if (lookedAt) { r.status = 'idle'; r.msg = 'finished'; }
      else { r.status = 'done'; r.unread = true; r.notify = 'done'; r.msg = 'finished'; }
      break;
    case 'StopFailure':
      // The turn ended on an error from the model service (no Stop follows): a failure, never
      // shown as done, and it stays so when looked at, until the next prompt.
      r.status = 'failed';
      r.msg = failedText(ev);
      r.unread = !lookedAt;
      r.notify = lookedAt ? null : 'failed';
      break;
    case 'SessionEnd':
      if (ev.reason !== 'clear') { r.status = 'exited'; r.msg = 'session ended'; }
      break;
    default:
      break;
  }
  return r;
}

// How what Claude Code shows on its screen moves a session where no hook event does. what:
// 'trust' (the folder-trust question, or null once it is gone) or 'prompt' (promptState's
// answer); mem: the session's memory of the screen ({ screen, byScreen, asked }), kept up to date
// here (asked: a permission request set the current "needs you").
// Answers { status, msg, ask, unread, notify } to apply, or null when nothing changes.
export function screenTransition(rec, what, value, mem, lookedAt) {
  const st = rec.status;
  if (what === 'trust') {
    // The question comes before Claude Code starts the session, so before any hook event.
    if (value && st !== 'needs') {
      mem.byScreen = { before: st };
      return { status: 'needs', msg: 'Claude asks whether to trust this folder', ask: 'Trust this folder?', unread: !lookedAt, notify: lookedAt ? null : 'needs' };
    }
    if (!value && st === 'needs' && mem.byScreen) {
      const before = mem.byScreen.before;
      mem.byScreen = null;
      return { status: before, msg: '' };
    }
    return null;
  }
  if (what !== 'prompt') return null;
  // A screen read between two frames shows neither: only what was last seen counts.
  const was = mem.screen;
  if (value) mem.screen = value;
  // Esc on a question or a permission: Claude Code's prompt is back, asking nothing. A
  // permission held for a phone may show no question, only Claude Code at work until Esc; and
  // after a permission request (mem.asked) the prompt alone says the question is gone.
  if (value === 'prompt' && (was === 'question' || was === 'working' || mem.asked) && st === 'needs') {
    mem.byScreen = null;
    mem.asked = false;
    return { status: 'idle', msg: 'waiting for you' };
  }
  return null;
}

// A console whose Claude Code has written for 30 s with no hook event since it started here:
// its status cannot be known (the hooks are off or lost), and the row and header say so.
export const NO_HOOKS_AFTER_MS = 30000;
export const NO_HOOKS_TEXT = 'Status unknown: no hook events arrive from this session';
export const NO_HOOKS_CAUSE = 'Brambletide follows a session through the events Claude Code sends to its hooks, and none has come '
  + 'from this session since it started. Most likely the hooks are turned off ("disableAllHooks" in a Claude Code settings file), '
  + 'or a settings file of Claude Code (~/.claude/settings.json, or .claude/settings.json in the project) lost them.';

// mem: { run, hooked, since } kept per session. at: now. Answers true when the output of this
// run has gone on for 30 s with no hook event.
export function outputWithoutHooks(rec, mem, at) {
  const run = rec.spawnedAt || 0;
  if (mem.run !== run) { mem.run = run; mem.hooked = false; mem.since = at; }
  return !rec.external && !!run && !mem.hooked && at - mem.since >= NO_HOOKS_AFTER_MS;
}

// How a hook event from a session's console changes the conversation the
// session follows. ignored: conversations started by a claude run inside
// the console, which are not followed. Answers 'drop' (an ignored
// conversation's event), 'ignore' (such a claude just started: ignore its
// conversation from now on), 'follow' (Claude carried the session on in
// this conversation), 'back' (the session's own conversation started
// again) or null (nothing changes).
export function conversationChange(rec, ev, ignored) {
  const name = ev.hook_event_name;
  if (!rec.external && ev.bt_tab && ev.session_id && ev.session_id !== rec.id && ev.session_id !== rec.claudeId) {
    if (ignored.has(ev.session_id)) return 'drop';
    if (name === 'SessionStart' && ev.source === 'startup') return 'ignore';
    return name === 'SessionEnd' ? null : 'follow';
  }
  if (ev.session_id === rec.id && rec.claudeId && name === 'SessionStart') return 'back';
  return null;
}

// What Claude is about to ask permission for, from a PreToolUse event.
export const askTextOf = (ev) => askText(ev.tool_name, ev.tool_input);

// Remote Control as the page shows it, from the core's answer: on, with
// its address, only while the session runs and only when the answer is
// about this run of it (not one before it was started again here).
export function remoteOf(answer, rec) {
  const runs = rec.running || (rec.external && rec.status !== 'exited');
  const thisRun = rec.external || !rec.spawnedAt || (answer && answer.at_ms >= rec.spawnedAt - 5000);
  return answer && answer.active && runs && thisRun ? { url: answer.url || null } : null;
}

// A SessionStart that moved into a worktree under the session's folder.
export function worktreeOf(recCwd, evCwd) {
  if (!evCwd || !recCwd) return null;
  const norm = (p) => String(p).replace(/\\/g, '/').replace(/\/+$/, '');
  const a = norm(recCwd), b = norm(evCwd);
  if (a === b || !b.startsWith(a + '/')) return null;
  if (!/(^|\/)\.claude\/worktrees(\/|$)/i.test(b)) return null;
  return lastComponent(b);
}

export function nextSession(records, activeId) {
  const others = records.filter((r) => r.id !== activeId);
  const needs = others.find((r) => r.status === 'needs');
  if (needs) return needs;
  let best = null;
  for (const r of others) if (r.unread > 0 && (!best || r.lastEvent > best.lastEvent)) best = r;
  return best;
}

// The summary line, the tray tooltip and the window title.
export function summaryTexts(records) {
  let needs = 0, working = 0, done = 0, failed = 0;
  for (const r of records) {
    if (r.status === 'needs') needs++;
    else if (r.status === 'working') working++;
    else if (r.status === 'done') done++;
    else if (r.status === 'failed') failed++;
  }
  const parts = [];
  if (needs) parts.push(needs + ' need you');
  if (failed) parts.push(failed + ' failed');
  if (working) parts.push(working + ' working');
  if (done) parts.push(done + ' done');
  const tooltip = ['Brambletide', ...parts].join(' · ');
  return {
    summary: parts.length ? parts.join(' · ') : 'all quiet',
    tooltip,
    title: tooltip.replace(' · ', ' - '),
  };
}

// Things left running when a turn ended, from a Stop event.
export function backgroundThings(ev) {
  const things = [];
  const cut = (s) => [...String(s)].slice(0, 120).join('');
  for (const t of Array.isArray(ev.background_tasks) ? ev.background_tasks : []) {
    if (!t || typeof t !== 'object' || Array.isArray(t)) continue;
    if (t.status !== undefined && t.status !== null && t.status !== 'running') continue;
    const type = String(t.type || '').toLowerCase();
    const kind = /shell|bash/.test(type) ? 'shell' : type.includes('agent') ? 'agent' : type.includes('workflow') ? 'workflow' : 'task';
    const d = t.description || t.command;
    things.push({ kind, desc: d ? cut(d) : '' });
  }
  for (const c of Array.isArray(ev.session_crons) ? ev.session_crons : []) {
    if (!c || typeof c !== 'object') continue;
    const d = c.description || c.prompt || c.schedule || c.cron;
    things.push({ kind: 'wake', desc: d ? cut(d) : '' });
  }
  return things;
}

export function runningTaskIds(ev) {
  return (Array.isArray(ev.background_tasks) ? ev.background_tasks : [])
    .filter((t) => t && typeof t === 'object' && (t.status === undefined || t.status === null || t.status === 'running'))
    .map((t) => t.id)
    .filter((x) => x !== undefined);
}

function joinAnd(list) {
  if (list.length <= 1) return list.join('');
  return list.slice(0, -1).join(', ') + ' and ' + list[list.length - 1];
}

export function thingsChip(things) {
  const counts = [];
  for (const k of ['shell', 'agent', 'workflow', 'task']) {
    const n = things.filter((t) => t.kind === k).length;
    if (n) counts.push(n + ' ' + k + (n === 1 ? '' : 's'));
  }
  const wake = things.some((t) => t.kind === 'wake');
  let text = counts.length ? joinAnd(counts) + ' still running' : '';
  if (wake) text = text ? text + ', set to wake itself' : 'set to wake itself';
  const tip = 'Left running when the turn ended - ' + things
    .map((t) => (t.kind === 'wake' ? 'wakes itself' : t.kind) + (t.desc ? ': ' + t.desc : ''))
    .join('; ');
  return { text, tip };
}

export function diagnosticsText(base, records, workspaces, pastCount, focused) {
  const lines = [String(base ?? ''), '', `---- sessions in the sidebar (${records.length}) ----`];
  for (const r of records) {
    lines.push(`${short8(r.id)}  ${String(r.status).padEnd(9)} unread=${r.unread || 0} running=${!!r.running} external=${!!r.external} transcript=${!!r.hasTranscript}  ${r.cwd}`);
  }
  lines.push(`workspaces: ${workspaces} · past sessions known: ${pastCount} · window focused: ${!!focused}`);
  return lines.join('\n');
}

export { statusWord };

// ---- worker runs ---------------------------------------------------------------

export function tokensText(n) {
  const v = Number(n) || 0;
  if (v < 1000) return String(v);
  const k = v / 1000;
  return (k < 10 ? Math.round(k * 10) / 10 : Math.round(k)) + 'k';
}

// The Activity line of a finished worker run.
export function workerLine(name, w) {
  let s = `${name || 'A session'}: ${w.entry} (${w.model}) `;
  if (w.status === 'done' && w.kind === 'ask') s += 'answered a question';
  else if (w.status === 'done' && w.kind === 'agent') s += 'finished a task';
  else s += 'worker ' + w.status;
  if (typeof w.ms === 'number') {
    const sec = w.ms / 1000;
    s += ' in ' + (sec < 10 ? sec.toFixed(1) : String(Math.round(sec))) + ' s';
  }
  if (w.tokensIn || w.tokensOut) s += `, ${tokensText(w.tokensIn)} tokens in, ${tokensText(w.tokensOut)} out`;
  return s;
}

// The bar's label over the latest state of each run.
export function workersLabel(runs) {
  if (!runs.length) return '';
  const running = runs.filter((w) => w.status === 'running').length;
  return running ? `Workers: ${running} running` : `Workers: ${runs.length} done`;
}

// After which events a session's digest is read again, and how soon: null
// for none. A tool call while the drawer shows the session waits longer, so
// a burst of calls gives one read.
const DIGEST_TOOLS = ['TaskCreate', 'TaskUpdate', 'TodoWrite', 'Agent', 'Task'];
export function digestReadAfter(ev, drawerShows) {
  const name = ev.hook_event_name;
  if (['Stop', 'UserPromptSubmit', 'SubagentStart', 'SubagentStop'].includes(name)) return 900;
  if (name !== 'PostToolUse') return null;
  if (drawerShows) return 2500;
  if (DIGEST_TOOLS.includes(ev.tool_name)) return 900;
  const inBackground = (ev.tool_name === 'Bash' || ev.tool_name === 'PowerShell') &&
    ((ev.tool_input && ev.tool_input.run_in_background) || (ev.tool_response && ev.tool_response.backgroundTaskId));
  return inBackground ? 900 : null;
}
