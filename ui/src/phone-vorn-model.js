// The phone's board without the page: when to read a session's board again,
// whether this phone may press, which buttons a card gets and what each
// sends, and the lines of the card bodies. Pure: no DOM, no socket.
import { optionShown } from './vorn-board-model.js';

// The session's state and last-event time: a change reads the board again.
export const readMark = (row) => (row ? `${row.status || ''}|${row.at || 0}` : '');

export const isWorking = (row) => !!row && (row.status === 'working' || row.status === 'starting');
export const isNeeding = (row) => !!row && row.status === 'needs';

export const mayPress = (level, online) => level !== 'view' && !!online;

// Buttons are off while this phone may not press, while Claude works or
// waits for a yes or no, and while a press is on its way.
export const buttonsOff = (may, row, sending) => !may || isWorking(row) || isNeeding(row) || !!sending;

export const mayNotNote = (online) => (online
  ? 'This phone may look but not answer. Its level is set on the computer, under Phone.'
  : 'Not connected to the computer.');

export const SENT = 'Sent. Claude is on it.';
export const OPEN_NOTE = 'To try it, press Open it on the computer: the app runs there.';

// The buttons a row of actions gets on the phone, each with its key and how
// a tap sends: "describe" (card:0 with the description), "words" (opens the
// words box; its Send sends the words), "answers" (the collected answers) or
// "key" (the key alone). Open has no button: the app runs on the computer.
export function phoneButtons(actions, prefix, describe) {
  const out = [];
  (actions || []).forEach((a, i) => {
    if (a.kind === 'open') return;
    if (describe && i > 0) return;
    const how = describe ? 'describe' : a.kind === 'answer' ? 'answers' : a.kind === 'send' && a.ask ? 'words' : 'key';
    out.push({ key: prefix + i, label: a.label, primary: !!a.primary, how, ask: how === 'words' ? a.ask : '' });
  });
  return out;
}

// The last request, when it was an idea: the describe box starts with it.
export function lastIdea(files) {
  const last = files && files.project && files.project.last;
  return last && last.step === 'idea' && typeof last.text === 'string' ? last.text : '';
}

// What the describe card's button sends: the typed description, else the
// last idea request.
export function describeWords(typed, files) {
  const t = String(typed ?? '').trim();
  return t || lastIdea(files);
}

export const readyToOpen = (card) => !!card && (card.actions || []).some((a) => a.kind === 'open' && a.ready);

// The status's to-do items that say something.
export const todoItems = (status) => (status && Array.isArray(status.todo) ? status.todo : [])
  .filter((t) => typeof t === 'string' && t.trim());

export function checkLine(item) {
  const i = item || {};
  const head = i.ok ? '✓ ' : i.needs_you ? '! Waits for you: ' : '✗ ';
  return { head: head + (i.name || ''), plain: i.plain || '' };
}

export function scanLine(finding) {
  const f = finding || {};
  return { head: f.history ? '! In an earlier version' : f.level === 'must' ? '! Must fix first' : 'Good to know', plain: f.plain || '' };
}

export function shipLine(finding) {
  const f = finding || {};
  return { head: f.fixed ? '✓ Fixed' : f.level === 'must' ? '! Must fix first' : 'Good to know', plain: f.plain || '' };
}

// The task list's meter and marks.
export function taskMeter(tasks, next) {
  const list = tasks || [];
  const done = list.filter((t) => t.status === 'done').length;
  return {
    text: `${done} of ${list.length} done`,
    share: list.length ? Math.round((done / list.length) * 100) : 0,
    rows: list.map((t) => ({ title: t.title || t.id || '', mark: t.status === 'done' ? 'done' : next && next.id === t.id ? 'next' : 'later' })),
  };
}

// The picks after a tap on an option: check boxes for several answers;
// for one answer a radio whose second tap clears it, and a tap also clears
// the own words.
export function tapOption(question, picks, option) {
  const now = picks || [];
  const on = now.includes(option);
  if (question && question.multi) return { picks: on ? now.filter((x) => x !== option) : [...now, option], clearTyped: false };
  return { picks: on ? [] : [option], clearTyped: true };
}

export const optionChip = (option, picks) => ({ ...optionShown(option), on: (picks || []).includes(option) });

export const ownWordsPlaceholder = (question) => ((question && question.options && question.options.length) ? 'Or in your own words' : 'Your answer');
