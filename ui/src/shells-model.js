// The background shells of a session as the page shows them: which count
// as live, their names and words, the stop confirmations and outcomes, and
// how each piece of a shell's output file is taken in.

// A shell that started this long before the session's last stop and is not
// among the tasks that stop still listed has ended, whatever the transcript
// says yet.
const STOP_GRACE_MS = 2000;

// ctx: { runs, stoppedHere: Set, gone: Set, lastStop: {at, ids} | null }
export function shellState(sh, ctx) {
  const status = String(sh.status || '');
  const mine = ctx.stoppedHere && ctx.stoppedHere.has(sh.id);
  if (status === 'running') {
    if (!ctx.runs) return { live: false, label: 'ended with its session', style: 'off' };
    if (mine) return { live: false, label: 'stopped by you', style: 'off' };
    const stop = ctx.lastStop;
    const missed = stop && Number(stop.at) > (Number(sh.started_ms) || 0) + STOP_GRACE_MS && !(stop.ids || []).includes(sh.id);
    if ((ctx.gone && ctx.gone.has(sh.id)) || missed) return { live: false, label: 'ended', style: 'off' };
    return { live: true, label: 'running', style: 'run' };
  }
  if (mine) return { live: false, label: 'stopped by you', style: 'off' };
  const note = String(sh.note || '');
  const code = /exit code (-?\d+)/.exec(note);
  if (status === 'completed') return { live: false, label: note || 'finished', style: code && Number(code[1]) !== 0 ? 'bad' : 'ok' };
  if (status === 'failed') return { live: false, label: code ? `failed, exit code ${code[1]}` : 'failed', style: 'bad' };
  return { live: false, label: note || 'stopped', style: 'off' };
}

export function firstLine(text) {
  for (const line of String(text || '').split('\n')) if (line.trim()) return line.trim();
  return '';
}

export function shellName(sh) {
  return String(sh.description || '').trim() || firstLine(sh.command) || String(sh.id || '');
}

export const liveShells = (shells, ctx) => (shells || []).filter((s) => shellState(s, ctx).live);

export const countText = (n) => `${n} ${n === 1 ? 'shell' : 'shells'}`;
export const summaryText = (n) => `${countText(n)} running`;
export const summaryTip = (open) => (open ? 'Fold' : 'Show') + ' the commands Claude runs in the background here';

// The words of the stop confirmation for one shell, and for all.
export function stopOneAsk(sh) {
  const what = String(sh.description || '').trim() || firstLine(sh.command) || 'It';
  return { title: 'Stop this command?', text: `"${what}" ends now, with whatever it started. Claude is told it ended.` };
}
export function stopAllAsk(n) {
  const text = n === 1 ? 'The 1 command this session left running ends now, with whatever it started. Claude is told it ended.'
    : `${n} commands this session left running end now, with whatever they started. Claude is told each one ended.`;
  return { title: 'Stop every background shell?', text };
}

// What the answers of shell_stop mean: the shells stopped, those already
// gone, the banner's words (or '') and the log line.
export function stopOutcome(answers, sessionId) {
  const stopped = [], gone = [], failed = [];
  for (const a of Array.isArray(answers) ? answers : []) {
    if (a && a.ok) stopped.push(a.task);
    else if (a && String(a.message || '').includes('not running any more')) gone.push(a.task);
    else if (a) failed.push(a);
  }
  let message = '';
  if (failed.length === 1) message = 'Could not stop the command: ' + (failed[0].message || '');
  else if (failed.length > 1) message = `Could not stop ${failed.length} commands: ${failed[0].message || ''}`;
  const log = `shells ${String(sessionId || '').slice(0, 8)}: ${stopped.length} stopped, ${gone.length + failed.length} not`;
  return { stopped, gone, message, log };
}

export function agoText(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

// The shown shell's line: its command's first line, and what it is doing.
export function infoTexts(sh, state, now) {
  const cmd = String(sh.command || '');
  const lines = cmd.split('\n').filter((l) => l.trim());
  const head = (firstLine(cmd) || shellName(sh)) + (lines.length > 1 ? ' …' : '');
  let sub = `${sh.tool || 'Bash'} · ${state.label}`;
  if (state.live && sh.started_ms) sub += ' · started ' + agoText(now - sh.started_ms);
  else if (!state.live && sh.ended_ms) sub += ' · ended ' + agoText(now - sh.ended_ms);
  return { head, tip: cmd, sub };
}

// Which shell the dock shows when opened: the asked one when it exists,
// else the first live one, else none.
export function pickOnOpen(shells, asked, ctx) {
  const list = shells || [];
  if (asked && list.some((s) => s.id === asked)) return asked;
  const live = liveShells(list, ctx);
  return live.length ? live[0].id : null;
}

// The shells the dock lists: the live ones and the shown one.
export function dockList(shells, shownId, ctx) {
  return (shells || []).filter((s) => s.id === shownId || shellState(s, ctx).live);
}

export const BIG_READ = 1048576;

const mb = (n) => (n / 1048576).toFixed(1);

// How one answer of shell_log is taken in. first: no bytes asked from
// before; had: the bytes read so far; bytes: the decoded output's length.
// Returns { notes: [texts written dimmed, before the output], write: bool,
//           after: text written dimmed after it | '', restart: bool,
//           stop: bool, read: bytes read now, again: bool }.
export function takeRead(answer, { first, had, bytes }) {
  const a = answer || {};
  if (a.missing) {
    return first
      ? { notes: ['The output file is gone - Claude keeps it in a temporary folder that has been cleaned up since.'], write: false, after: '', restart: false, stop: true, read: had, again: false }
      : { notes: [], write: false, after: '', restart: false, stop: true, read: had, again: false };
  }
  const size = Number(a.size) || 0;
  if (!first && size < had) return { notes: [], write: false, after: '', restart: true, stop: false, read: 0, again: false };
  const notes = first && a.cut ? [`(earlier output not shown - the file is ${mb(size)} MB; Open file has all of it)`] : [];
  const after = first && size === 0 && bytes === 0 ? '(no output yet)' : '';
  const read = (Number(a.from) || 0) + bytes;
  return { notes, write: bytes > 0, after, restart: false, stop: false, read, again: bytes >= BIG_READ };
}

// A failing first read's words, with control characters made blanks.
export const readFailText = (text) => String(text || '').replace(/[\u0000-\u001f\u007f]/g, ' ');

// The dimmed form of a note in the terminal.
export const dim = (text) => `\x1b[2m${text}\x1b[22m\r\n`;

// The output view's text as copied: no blanks or tabs at line ends, no
// whitespace at the end.
export function copyText(text) {
  return String(text || '').split('\n').map((l) => l.replace(/[ \t]+$/, '')).join('\n').replace(/\s+$/, '');
}

// The dock's height while its grip is dragged upwards by `up` pixels.
export function dockHeight(start, up, column) {
  const max = Math.max(160, column - 120);
  return Math.round(Math.max(120, Math.min(max, start + up)));
}

export const DEFAULT_DOCK_H = 260;
