// What the phone's session view decides without the document: chips, the
// ask card, the compose keys, the sent-message echo, the console's scale and
// fit, and the texts of the Changes tab.

export const mayReply = (level) => level === 'reply' || level === 'full';

const MODES = {
  default: 'default mode', plan: 'plan mode', acceptEdits: 'accept edits', auto: 'auto mode',
  bypassPermissions: 'bypass permissions', dontAsk: "don't ask",
};
export const modeChip = (m) => MODES[m] || m + ' mode';

export function sessionChips(row) {
  if (!row) return [];
  const out = [];
  if (row.mode) out.push({ kind: 'mode', text: modeChip(row.mode) });
  if (row.browser) out.push({ kind: 'browser', text: row.browser === 'busy' ? 'browser in use' : 'browser open' });
  if (typeof row.ctx === 'number' && Number.isFinite(row.ctx)) {
    out.push({ kind: 'ctx', text: Math.round(row.ctx) + '%', fill: Math.min(100, Math.max(2, row.ctx)) });
  }
  return out;
}

export const stateClass = (status) =>
  status === 'needs' ? 'needs'
    : status === 'working' || status === 'starting' ? 'working'
      : status === 'done' ? 'done' : status === 'failed' ? 'failed' : status === 'idle' ? 'idle' : 'ended';

// The pending echo shows until the chat holds a message of "you" from at
// most 5 s before it, or for 30 s.
export function echoShown(echo, session, msgs, now) {
  if (!echo || echo.session !== session) return false;
  if (now - echo.time >= 30000) return false;
  return !(msgs || []).some((m) => m.who === 'you' && typeof m.ms === 'number' && m.ms >= echo.time - 5000);
}
export const echoText = (text, photos) =>
  text ? text : photos + ' ' + (photos === 1 ? 'photo' : 'photos');

// The card over the compose bar. ask: the first pending ask of the session.
export function askCard(row, ask, level) {
  const reply = mayReply(level);
  if (!ask) {
    if (!row || row.status !== 'needs') return null;
    const card = { kind: 'waiting', title: 'Claude is waiting for you', question: row.ask || row.msg || 'It needs your input.' };
    if (reply && row.running) card.hint = 'keys';
    else if (reply) card.hint = 'notrunning';
    else card.hint = 'look';
    return card;
  }
  const kind = ask.kind === 'question' || ask.kind === 'plan' ? ask.kind : 'permission';
  const card = { kind, title: ask.title || '', cut: !!ask.cut, reply, buttons: [] };
  if (kind === 'question') {
    card.questions = (ask.questions || []).map((q) => ({
      question: q.question || '', multi: !!q.multiSelect,
      options: (q.options || []).map((o) => ({ label: o.label || '', description: o.description || '' })),
    }));
    card.oneTap = card.questions.length === 1 && !card.questions[0].multi;
    card.sendButton = reply && !card.oneTap;
  } else if (kind === 'plan') {
    card.html = ask.html || '';
    if (reply) {
      if (!ask.cut) card.buttons.push('allow');
      card.buttons.push('keep');
    }
  } else {
    card.detail = ask.detail || '';
    if (reply) {
      if (!ask.cut) card.buttons.push('allow');
      if (ask.always && !ask.cut) card.buttons.push('always');
      card.buttons.push('deny');
    }
    card.rule = ask.always && ask.rule ? ask.rule : '';
  }
  card.last = reply ? (kind === 'permission' && !ask.cut ? 'same' : '') : 'look';
  return card;
}

// The answers of a multi-question ask, or the sentence that stops it.
export function pickAnswers(questions, selected) {
  const answers = {};
  for (let i = 0; i < questions.length; i++) {
    const sel = selected[i] || [];
    if (!sel.length) return { error: 'Choose an answer for each question.' };
    answers[questions[i].question] = sel.join(', ');
  }
  return { answers };
}
export function toggleChoice(sel, label, multi) {
  const cur = sel || [];
  if (!multi) return [label];
  return cur.includes(label) ? cur.filter((x) => x !== label) : [...cur, label];
}

export const MORE_KEYS_CHAT = [
  ['3', '3', 'The third choice'], ['↑', 'up', 'Up'], ['↓', 'down', 'Down'],
  ['Enter', 'enter', ''], ['Tab', 'tab', ''], ['Ctrl+C', 'ctrl+c', ''],
];
export const KEYS_CHAT = [
  ['Esc', 'esc', 'Cancel a question'], ['Stop', 'esc', 'Interrupt Claude'],
  ['Mode', 'shift+tab', 'Change the permission mode'], ['1', '1', 'The first choice'], ['2', '2', 'The second choice'],
];
export const KEYS_CONSOLE = [['Esc', 'esc', ''], ['Tab', 'tab', ''], ['↑', 'up', 'Up'], ['↓', 'down', 'Down'], ['Enter', 'enter', '']];
export const MORE_KEYS_CONSOLE = [
  ['1', '1', 'The first choice'], ['2', '2', 'The second choice'], ['3', '3', 'The third choice'],
  ['Mode', 'shift+tab', 'Change the permission mode'], ['Ctrl+C', 'ctrl+c', ''],
];

export function keyPressedText(label) {
  if (label === 'Mode') return 'Mode pressed: the session moves to the next permission mode (shown above in a moment).';
  if (label === 'Stop') return 'Stop pressed: Claude is interrupted.';
  return label + ' pressed in the console on the computer.';
}

// The console's drawing scale on a narrower phone.
export function consoleScale(w, h, width) {
  if (!(w > 0) || !(h > 0)) return { scale: 1, width: 0, height: 0 };
  const scale = Math.min(1, (width - 16) / w);
  if (scale >= 1) return { scale: 1, width: w, height: h };
  const s = Math.max(scale, 0.05);
  return { scale: s, width: Math.ceil(w * s), height: Math.ceil(h * s) };
}
export const fitSize = (areaW, areaH, cellW, cellH) => ({
  cols: Math.max(20, Math.floor((areaW - 16) / cellW)),
  rows: Math.max(8, Math.floor((areaH - 16) / cellH)),
});
// Whether a console event concerns the open session.
export const eventIsFor = (ev, open) => ev.id === undefined || ev.id === null || ev.id === open;

// ---- changes -------------------------------------------------------------

export const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

export function turnLine(t, timeText) {
  const files = (t.files || []).length;
  const tail = !turnEnded(t) ? 'still running' : files ? plural(files, 'file', 'files') : 'nothing changed';
  return timeText(t.started_ms ?? 0) + ' · ' + tail;
}
export const turnEnded = (t) => t.ended_ms !== null && t.ended_ms !== undefined;

export function turnResultText(r) {
  const n = (r && r.reverted || []).length;
  let s = plural(n, 'file', 'files') + ' put back.';
  const skipped = (r && r.skipped) || [];
  if (skipped.length) s += ' Left alone: ' + skipped.map(([p, why]) => p + ' (' + why + ')').join(', ') + '.';
  return s;
}

export function statusLetter(status) {
  const c = String(status || '').charAt(0).toUpperCase() || 'M';
  return { letter: c, isNew: c === '?' || c === 'A' };
}

// A diff view as lines to draw.
export function diffLines(view) {
  if (!view) return { note: 'No changed lines.' };
  if (view.note) return { note: view.note };
  if (view.binary) return { note: 'A binary file: there are no lines to show.' };
  const rows = view.rows || [];
  if (!rows.length) return { note: 'No changed lines.' };
  const out = [];
  for (const r of rows) {
    if (r.gap || r.kind === 'gap') { out.push({ kind: 'gap', text: '⋯' }); continue; }
    const l = r.left || r.l, rt = r.right || r.r;
    const changed = r.kind ? r.kind !== 'same' && r.kind !== 'context' : !(l && rt && l.text === rt.text);
    if (!changed && rt) { out.push({ kind: 'same', no: rt.no ?? rt.n, text: rt.text }); continue; }
    if (l) out.push({ kind: 'del', no: l.no ?? l.n, text: l.text });
    if (rt) out.push({ kind: 'add', no: rt.no ?? rt.n, text: rt.text });
  }
  return { lines: out };
}
