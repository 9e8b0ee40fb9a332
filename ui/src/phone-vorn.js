// The phone's Board tab for a session that is a vorn project: the same board
// as the computer's, drawn from the same files with the same rules; presses
// are carried out by the computer.
import { h, note } from './phone-dom.js';
import { call, online, level, redraw } from './phone-state.js';
import { boardState, boardKey, outline, questionAnswer, startingPicks, questionsSetKey } from './vorn-board-model.js';
import {
  readMark, isWorking, isNeeding, mayPress, buttonsOff, mayNotNote, SENT, OPEN_NOTE, phoneButtons, lastIdea,
  describeWords, readyToOpen, todoItems, checkLine, scanLine, shipLine, taskMeter, tapOption, optionChip, ownWordsPlaceholder,
} from './phone-vorn-model.js';

// session -> {name, files} or null (not a project); missing while unknown.
const boards = new Map();
const reading = new Set();
const seenMark = new Map();
// What the person is doing on one session's board; it starts afresh on another session's.
let V = fresh('');
function fresh(session) {
  return { session, sending: '', note: null, open: '', words: {}, picks: {}, typed: {}, qset: '' };
}

export const isVornBoard = (id) => !!boards.get(id);

// Reads a session's board when first drawn and again after its state or last event changed.
export function vornRead(id, row) {
  const mark = readMark(row);
  if (boards.has(id) && seenMark.get(id) === mark) return;
  if (!online() || reading.has(id)) return;
  seenMark.set(id, mark);
  reading.add(id);
  call('vorn', { session: id }).then((got) => {
    const known = boards.has(id);
    const before = JSON.stringify(boards.get(id) ?? null);
    boards.set(id, got && got.files ? got : null);
    // A first answer is always drawn, even "not a project"; a later one only when it differs.
    if (!known || JSON.stringify(boards.get(id)) !== before) redrawUnlessTyping();
  }, () => {
    if (!boards.has(id)) { boards.set(id, null); redrawUnlessTyping(); }
  }).finally(() => reading.delete(id));
}

// The text box of the shown board that has the focus, if any.
function typingIn() {
  const a = document.activeElement;
  if (!a || !/^(INPUT|TEXTAREA)$/.test(a.tagName) || !a.closest) return null;
  return a.closest('.vboard');
}

// Typing on the board is never interrupted by a redraw.
function redrawUnlessTyping() {
  if (!typingIn()) redraw();
}

async function press(id, files, key, extra) {
  V.sending = key;
  redraw();
  try {
    const got = await call('vorn_do', { session: id, act: key, seen: boardKey(files), ...extra });
    const kept = boards.get(id);
    if (got && got.files) boards.set(id, { name: kept ? kept.name : '', files: got.files });
    if (V.session === id) {
      delete V.words[key];
      V.open = '';
      V.note = { text: SENT, bad: false };
    }
  } catch (e) {
    if (V.session === id) V.note = { text: (e && e.message) || String(e), bad: true };
    // A refused press is often a board that moved on: the next drawing reads it again.
    seenMark.delete(id);
  }
  if (V.session === id) V.sending = '';
  redraw();
}

export function vornTab(id, row) {
  vornRead(id, row);
  if (V.session !== id) V = fresh(id);
  // While the person types on this board, the board stays as it is: the same element goes back in.
  const typing = typingIn();
  if (typing && typing.dataset.session === id) return typing;
  if (!boards.has(id)) return note('Reading the board…');
  const got = boards.get(id);
  if (!got) return note('This session is not a vorn-mode project.');
  const files = got.files;
  const b = boardState(files);
  const may = mayPress(level(), online());
  const off = buttonsOff(may, row, V.sending);
  const box = h('div', { class: 'vboard', 'data-session': id });
  box.append(h('ol', { class: 'vsteps', 'aria-label': 'Steps' }, b.steps.map((s, i) =>
    h('li', { class: 'vstep ' + s.state, 'aria-current': s.state === 'current' ? 'step' : undefined },
      h('span', { class: 'vdot', text: s.state === 'done' ? '✓' : String(i + 1) }), ' ' + s.title))));
  if (isWorking(row)) box.append(note('Claude is working on it. This page follows along.'));
  if (isNeeding(row)) box.append(note('Claude is waiting for a yes or no. Answer it under Chat first.'));

  const c = b.card;
  const card = h('div', { class: 'card vcard' + (c.bad ? ' bad' : ''), 'data-kind': c.kind }, h('h2', { text: c.title }));
  if (c.said) card.append(h('p', { class: 'vsaid' }, h('b', { text: 'Claude' }), ' ' + c.said));
  const status = files.status || {};
  if (c.kind === 'build' && typeof status.see === 'string' && status.see.trim()) card.append(h('p', { text: 'To see it: ' + status.see }));
  const todo = todoItems(status);
  if (todo.length) card.append(h('b', { text: 'What you need to do' }), h('ol', {}, todo.map((t) => h('li', { text: t }))));
  card.append(cardBody(b, files));
  if (V.note) card.append(note(V.note.text, V.note.bad));
  if (!may) card.append(note(mayNotNote(online())));
  card.append(actionRow(id, files, c.actions, 'card:', off, c.kind === 'describe', false));
  if (readyToOpen(c)) card.append(note(OPEN_NOTE));
  box.append(card);
  if (b.always.length) box.append(actionRow(id, files, b.always, 'always:', off, false, true));
  return box;
}

function actionRow(id, files, actions, prefix, off, describe, quiet) {
  const row = h('div', { class: 'vactions' });
  const boxes = [];
  for (const btn of phoneButtons(actions, prefix, describe)) {
    const { key } = btn;
    let onclick;
    if (btn.how === 'describe') onclick = () => press(id, files, key, { words: describeWords(V.words[key], files) });
    else if (btn.how === 'words') onclick = () => { V.open = V.open === key ? '' : key; redraw(); };
    else if (btn.how === 'answers') onclick = () => press(id, files, key, { answers: collectAnswers(files) });
    else onclick = () => press(id, files, key, {});
    const cls = 'btn' + (btn.primary ? ' primary' : '') + (quiet ? ' quiet' : '') + (describe ? ' wide' : '');
    row.append(h('button', {
      class: cls, disabled: off, text: V.sending === key ? 'Sending…' : btn.label, onclick,
      'aria-expanded': btn.how === 'words' ? String(V.open === key) : undefined,
    }));
    if (btn.how === 'words' && V.open === key) {
      const boxId = 'vw-' + key.replace(':', '-');
      boxes.push(h('div', { class: 'vwords' }, h('label', { for: boxId, text: btn.ask }),
        h('textarea', { id: boxId, rows: '3', 'data-keep': 'vorn-' + key, value: V.words[key] || '', oninput: (e) => { V.words[key] = e.target.value; } }),
        h('div', { class: 'vactions' },
          h('button', { class: 'btn primary', disabled: off, text: 'Send', onclick: () => press(id, files, key, { words: V.words[key] || '' }) }),
          h('button', { class: 'btn', text: 'Cancel', onclick: () => { V.open = ''; redraw(); } }))));
    }
  }
  return h('div', {}, row, boxes);
}

function collectAnswers(files) {
  const out = {};
  for (const q of (files.questions && files.questions.questions) || []) out[q.id] = questionAnswer(q, V.picks[q.id], V.typed[q.id]);
  return out;
}

const unquote = (s) => String(s).replace(/`/g, '');

function doc(markdown) {
  const o = outline(markdown);
  return h('div', { class: 'vdoc' }, o.title ? h('h3', { text: o.title }) : null, o.lead ? h('p', { text: unquote(o.lead) }) : null,
    o.sections.map((s) => [h('h4', { text: s.heading }),
      s.lines.filter((l) => !/^[-*] /.test(l)).map((l) => h('p', { text: unquote(l) })),
      s.items.length ? h('ul', {}, s.items.map((i) => h('li', { text: unquote(i) }))) : null,
      s.parts.map((p) => h('p', {}, h('b', { text: p.heading + ':' }), ' ' + unquote(p.text)))]));
}

function taskList(b) {
  const m = taskMeter(b.tasks, b.next);
  return h('div', {}, h('div', { class: 'meter' }, m.text, h('span', { class: 'gauge' }, h('span', { style: { width: m.share + '%' } }))),
    h('ol', { class: 'vtasks' }, m.rows.map((t) => h('li', { class: t.mark, text: t.title }))));
}

const line = (l) => h('li', {}, h('b', { text: l.head }), l.plain ? ' ' + l.plain : '');

function scanList(files) {
  const scan = Array.isArray(files.scan) ? files.scan : [];
  if (!scan.length) return null;
  return h('div', { class: 'vscan' }, h('b', { id: 'vscan-head', text: 'What Brambletide found' }),
    h('ul', { 'aria-labelledby': 'vscan-head' }, scan.map((x) => line(scanLine(x)))));
}

function questionForm(files) {
  const qs = files.questions;
  const set = questionsSetKey(qs);
  if (set !== V.qset) {
    V.qset = set;
    V.picks = {};
    V.typed = {};
    for (const q of qs.questions || []) V.picks[q.id] = startingPicks(q);
  }
  return h('div', { class: 'vquestions' }, (qs.questions || []).map((q, n) => {
    const options = Array.isArray(q.options) ? q.options : [];
    const ask = `${n + 1}. ${q.ask || ''}`;
    return h('div', { class: 'vq', 'data-q': q.id }, h('b', { text: ask }), q.why ? h('p', { class: 'sub', text: q.why }) : null,
      options.length ? h('div', { class: 'chips', role: q.multi ? 'group' : 'radiogroup', 'aria-label': ask }, options.map((o) => {
        const chip = optionChip(o, V.picks[q.id]);
        return h('button', {
          class: 'chip' + (chip.on ? ' on' : ''), role: q.multi ? 'checkbox' : 'radio', 'aria-checked': chip.on ? 'true' : 'false',
          onclick: () => {
            const t = tapOption(q, V.picks[q.id], o);
            V.picks[q.id] = t.picks;
            if (t.clearTyped) V.typed[q.id] = '';
            redraw();
          },
        }, chip.text, chip.suggested ? h('span', { class: 'tag', text: 'suggested' }) : null);
      })) : null,
      h('input', {
        type: q.secret ? 'password' : 'text', placeholder: ownWordsPlaceholder(q), 'aria-label': ask + ' ' + ownWordsPlaceholder(q),
        'data-keep': 'vorn-q-' + q.id, value: V.typed[q.id] || '', oninput: (e) => { V.typed[q.id] = e.target.value; },
      }));
  }));
}

function cardBody(b, files) {
  const c = b.card;
  switch (c.kind) {
    case 'describe': {
      const key = 'card:0';
      if (V.words[key] === undefined) V.words[key] = lastIdea(files);
      return h('textarea', { rows: '4', class: 'wide', 'data-keep': 'vorn-describe', 'aria-label': 'What do you want to make?', placeholder: 'For example: a place where my family keeps our recipes, with photos', value: V.words[key] || '', oninput: (e) => { V.words[key] = e.target.value; } });
    }
    case 'questions': return questionForm(files);
    case 'idea': return files.idea ? doc(files.idea.text) : null;
    case 'plan': return h('div', {}, files.plan ? doc(files.plan.text) : null, taskList(b));
    case 'make-plan': return h('p', { text: 'Claude turns the idea into the screens it will have and a list of small tasks. Nothing is built yet: you approve the plan first.' });
    case 'build': case 'stuck': return taskList(b);
    case 'check': return h('p', { text: 'Claude starts it, tries each thing it must do and tells you what works.' });
    case 'checked': return h('ul', { class: 'vlines' }, ((files.check && files.check.items) || []).map((i) => line(checkLine(i))));
    case 'ship': return h('div', {}, h('p', { text: 'Claude looks for what could go wrong before anyone else sees it, then says where to put it online. It never does that part itself.' }), scanList(files));
    case 'shipped': {
      const ship = files.ship || {};
      return h('div', {}, scanList(files),
        h('ul', { class: 'vlines' }, (ship.findings || []).map((x) => line(shipLine(x)))),
        h('ul', { class: 'vlines' }, (ship.ok || []).map((t) => line({ head: '✓ Fine', plain: t }))),
        (ship.where || []).map((w) => h('details', {}, h('summary', { text: w.name || '' }), h('p', { text: w.why || '' }), h('ol', {}, (w.steps || []).map((s) => h('li', { text: s }))))));
    }
    default: return null;
  }
}
