// The phone's Board tab for a session that is a vorn project: the same board
// as the computer's, drawn from the same files with the same rules; presses
// are carried out by the computer.
import { h, note } from './phone-dom.js';
import { call, online, level, redraw } from './phone-state.js';
import {
  boardState, boardKey, outline, questionAnswer, optionShown, startingPicks, questionsSetKey, canOpen,
} from './vorn-board-model.js';

// session -> {name, files} or null (not a project); missing while unknown.
const boards = new Map();
const reading = new Set();
const seenState = new Map();
const V = { sending: '', note: null, open: '', words: {}, picks: {}, typed: {}, qset: '' };

export const isVornBoard = (id) => !!boards.get(id);

// Reads a session's board when first drawn and again after its state or last event changed.
export function vornRead(id, row) {
  const mark = row ? `${row.status}|${row.lastEvent || row.last || ''}` : '';
  if (boards.has(id) && seenState.get(id) === mark) return;
  if (!online() || reading.has(id)) return;
  seenState.set(id, mark);
  reading.add(id);
  call('vorn', { session: id }).then((got) => {
    const before = JSON.stringify(boards.get(id) ?? null);
    boards.set(id, got && got.files ? got : null);
    if (JSON.stringify(boards.get(id)) !== before) redrawUnlessTyping();
  }, () => { if (!boards.has(id)) { boards.set(id, null); redraw(); } }).finally(() => reading.delete(id));
}

// Typing in a box on the board is never interrupted by a redraw.
function redrawUnlessTyping() {
  const a = document.activeElement;
  if (a && a.closest && a.closest('.vboard') && /^(INPUT|TEXTAREA)$/.test(a.tagName)) return;
  redraw();
}

async function press(id, files, key, extra) {
  V.sending = key;
  redraw();
  try {
    const got = await call('vorn_do', { session: id, act: key, seen: boardKey(files), ...extra });
    const kept = boards.get(id);
    if (got && got.files) boards.set(id, { name: kept ? kept.name : '', files: got.files });
    delete V.words[key];
    V.open = '';
    V.note = { text: 'Sent. Claude is on it.', bad: false };
  } catch (e) {
    V.note = { text: e.message || String(e), bad: true };
  }
  V.sending = '';
  redraw();
}

export function vornTab(id, row) {
  vornRead(id, row);
  if (!boards.has(id)) return note('Reading the board…');
  const got = boards.get(id);
  if (!got) return note('This session is not a vorn-mode project.');
  const files = got.files;
  const b = boardState(files);
  const working = row && (row.status === 'working' || row.status === 'starting');
  const needs = row && row.status === 'needs';
  const may = level() !== 'view' && online();
  const off = !may || working || needs || !!V.sending;
  const box = h('div', { class: 'vboard' });
  box.append(h('ol', { class: 'vsteps', 'aria-label': 'Steps' }, b.steps.map((s, i) =>
    h('li', { class: 'vstep ' + s.state, 'aria-current': s.state === 'current' ? 'step' : undefined },
      h('span', { class: 'vdot', text: s.state === 'done' ? '✓' : String(i + 1) }), ' ' + s.title))));
  if (working) box.append(note('Claude is working on it. This page follows along.'));
  if (needs) box.append(note('Claude is waiting for a yes or no. Answer it under Chat first.'));

  const c = b.card;
  const card = h('div', { class: 'card vcard' + (c.bad ? ' bad' : '') }, h('h2', { text: c.title }));
  if (c.said) card.append(h('p', {}, h('b', { text: 'Claude' }), ' ' + c.said));
  const status = files.status || {};
  if (c.kind === 'build' && status.see) card.append(h('p', { text: 'To see it: ' + status.see }));
  const todo = (Array.isArray(status.todo) ? status.todo : []).filter((t) => typeof t === 'string' && t.trim());
  if (todo.length) card.append(h('b', { text: 'What you need to do' }), h('ol', {}, todo.map((t) => h('li', { text: t }))));
  card.append(cardBody(b, files));
  if (V.note) card.append(note(V.note.text, V.note.bad));
  if (!may) card.append(note(online() ? 'This phone may look but not answer. Its level is set on the computer, under Phone.' : 'Not connected to the computer.'));
  card.append(actionRow(id, files, c, 'card:', off, c.kind === 'describe'));
  if (c.actions.some((a) => a.kind === 'open') && canOpen(files)) card.append(note('To try it, press Open it on the computer: the app runs there.'));
  box.append(card);
  if (b.always.length) box.append(actionRow(id, files, { actions: b.always }, 'always:', off, false, true));
  return box;
}

function actionRow(id, files, c, prefix, off, describe, quiet) {
  const row = h('div', { class: 'vactions' });
  const boxes = [];
  c.actions.forEach((a, i) => {
    const key = prefix + i;
    if (a.kind === 'open') return;
    if (describe && i > 0) return;
    const label = V.sending === key ? 'Sending…' : a.label;
    const cls = 'btn' + (a.primary ? ' primary' : '') + (quiet ? ' quiet' : '') + (describe ? ' wide' : '');
    let onclick;
    if (describe) {
      onclick = () => {
        const last = files.project && files.project.last;
        const words = (V.words[key] ?? '').trim() || (last && last.step === 'idea' ? last.text || '' : '');
        press(id, files, key, { words });
      };
    } else if (a.kind === 'send' && a.ask) {
      onclick = () => { V.open = V.open === key ? '' : key; redraw(); };
    } else if (a.kind === 'answer') {
      onclick = () => press(id, files, key, { answers: collectAnswers(files) });
    } else {
      onclick = () => press(id, files, key, {});
    }
    row.append(h('button', { class: cls, disabled: off, text: label, onclick }));
    if (V.open === key && a.ask) {
      const t = h('textarea', { rows: '3', 'aria-label': a.ask, value: V.words[key] || '', oninput: (e) => { V.words[key] = e.target.value; } });
      boxes.push(h('div', { class: 'vwords' }, h('label', { text: a.ask }), t,
        h('button', { class: 'btn primary', disabled: off, text: 'Send', onclick: () => press(id, files, key, { words: V.words[key] || '' }) }),
        h('button', { class: 'btn', text: 'Cancel', onclick: () => { V.open = ''; redraw(); } })));
    }
  });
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
  const done = b.tasks.filter((t) => t.status === 'done').length;
  const share = b.tasks.length ? Math.round((done / b.tasks.length) * 100) : 0;
  return h('div', {}, h('div', { class: 'meter' }, `${done} of ${b.tasks.length} done`, h('span', { class: 'gauge' }, h('span', { style: { width: share + '%' } }))),
    h('ol', { class: 'vtasks' }, b.tasks.map((t) => h('li', { class: t.status === 'done' ? 'done' : b.next && b.next.id === t.id ? 'next' : 'later', text: t.title || t.id }))));
}

function scanList(files) {
  const scan = Array.isArray(files.scan) ? files.scan : [];
  if (!scan.length) return null;
  return h('ul', { 'aria-label': 'What Brambletide found' }, scan.map((x) =>
    h('li', { text: (x.history ? '! In an earlier version' : x.level === 'must' ? '! Must fix first' : 'Good to know') + ' ' + (x.plain || '') })));
}

function questionForm(files) {
  const qs = files.questions;
  const key = questionsSetKey(qs);
  if (key !== V.qset) {
    V.qset = key;
    V.picks = {};
    V.typed = {};
    for (const q of qs.questions || []) V.picks[q.id] = startingPicks(q);
  }
  return h('div', { class: 'vquestions' }, (qs.questions || []).map((q, n) => {
    const options = q.options || [];
    return h('div', { class: 'vq' }, h('b', { text: `${n + 1}. ${q.ask || ''}` }), q.why ? h('p', { class: 'sub', text: q.why }) : null,
      options.length ? h('div', { class: 'chips' }, options.map((o) => {
        const shown = optionShown(o);
        const on = (V.picks[q.id] || []).includes(o);
        return h('button', {
          class: 'chip' + (on ? ' on' : ''), 'aria-pressed': on ? 'true' : 'false',
          onclick: () => {
            const now = V.picks[q.id] || [];
            if (q.multi) V.picks[q.id] = on ? now.filter((x) => x !== o) : [...now, o];
            else { V.picks[q.id] = on ? [] : [o]; V.typed[q.id] = ''; }
            redraw();
          },
        }, shown.text, shown.suggested ? h('span', { class: 'tag', text: 'suggested' }) : null);
      })) : null,
      h('input', { type: q.secret ? 'password' : 'text', placeholder: options.length ? 'Or in your own words' : 'Your answer', value: V.typed[q.id] || '', oninput: (e) => { V.typed[q.id] = e.target.value; } }));
  }));
}

function cardBody(b, files) {
  const c = b.card;
  switch (c.kind) {
    case 'describe': {
      const last = files.project && files.project.last;
      const key = 'card:0';
      if (V.words[key] === undefined && last && last.step === 'idea') V.words[key] = last.text || '';
      return h('textarea', { rows: '4', class: 'wide', 'aria-label': 'What do you want to make?', placeholder: 'For example: a place where my family keeps our recipes, with photos', value: V.words[key] || '', oninput: (e) => { V.words[key] = e.target.value; } });
    }
    case 'questions': return questionForm(files);
    case 'idea': return files.idea ? doc(files.idea.text) : null;
    case 'plan': return h('div', {}, files.plan ? doc(files.plan.text) : null, taskList(b));
    case 'make-plan': return h('p', { text: 'Claude turns the idea into the screens it will have and a list of small tasks. Nothing is built yet: you approve the plan first.' });
    case 'build': case 'stuck': return taskList(b);
    case 'check': return h('p', { text: 'Claude starts it, tries each thing it must do and tells you what works.' });
    case 'checked': return h('ul', {}, ((files.check && files.check.items) || []).map((i) =>
      h('li', { text: (i.ok ? '✓ ' : i.needs_you ? '! Waits for you: ' : '✗ ') + (i.name || '') + ' ' + (i.plain || '') })));
    case 'ship': return h('div', {}, h('p', { text: 'Claude looks for what could go wrong before anyone else sees it, then says where to put it online. It never does that part itself.' }), scanList(files));
    case 'shipped': {
      const ship = files.ship || {};
      return h('div', {}, scanList(files),
        h('ul', {}, (ship.findings || []).map((x) => h('li', { text: (x.fixed ? '✓ Fixed' : x.level === 'must' ? '! Must fix first' : 'Good to know') + ' ' + (x.plain || '') }))),
        h('ul', {}, (ship.ok || []).map((t) => h('li', { text: '✓ Fine ' + t }))),
        (ship.where || []).map((w) => h('details', {}, h('summary', { text: w.name || '' }), h('p', { text: w.why || '' }), h('ol', {}, (w.steps || []).map((s) => h('li', { text: s }))))));
    }
    default: return null;
  }
}
