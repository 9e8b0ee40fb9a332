// One session on the phone: header, tabs, chat with the ask card, the
// compose bar, the live console and the prompts' changes.
import { h, icon, note } from './phone-dom.js';
import { vornRead, vornTab, isVornBoard } from './phone-vorn.js';
import { S, online, level, redraw, call, read, readNote, go, clock } from './phone-state.js';
import { statusWord, photoNote, themeTermColors, shownPath, TERM_MIN_CONTRAST } from './model.js';
import {
  mayReply, sessionChips, stateClass, echoShown, echoText, askCard, pickAnswers, toggleChoice,
  KEYS_CHAT, MORE_KEYS_CHAT, KEYS_CONSOLE, MORE_KEYS_CONSOLE, keyPressedText, consoleScale, fitSize, eventIsFor,
  turnLine, turnEnded, turnResultText, statusLetter, diffLines, plural,
} from './phone-session-model.js';
import { momentText } from './phone-conn-model.js';
import { cellSize } from './term-inner.js';

const enc = encodeURIComponent;
const chat = { session: '', data: null, limit: 40, error: '', loading: false };
let echo = null;
const drafts = new Map();
const photos = new Map();
const C = { term: null, session: '', fitted: '', extra: false, note: '', opening: 0, holder: null, wrap: null, ended: false };
const K = { status: '', timer: null, photoBusy: false, error: '' };
const T = { working: '', results: new Map() };
const askUi = { key: '', selected: {}, field: '', text: '', busy: false, error: '' };
let menuOpen = false;

const rowOf = (id) => S.rows.find((r) => r.id === id) || S.earlier.find((r) => r.id === id) || null;
const liveRow = (id) => S.rows.find((r) => r.id === id) || null;

// ---- chat -------------------------------------------------------------------

function readChat(id) {
  if (chat.session !== id) Object.assign(chat, { session: id, data: null, limit: 40, error: '', loading: false });
  if (chat.loading || !online()) return;
  chat.loading = true;
  call('chat', { session: id, limit: chat.limit }).then(
    (r) => { if (chat.session === id) { chat.data = r; chat.error = ''; } },
    (e) => { if (chat.session === id) chat.error = e.message; },
  ).finally(() => { chat.loading = false; if (S.route.view === 'session' && S.route.id === id) redraw(); });
}

// The shown session changed on the computer: read its chat again and let the changes be read anew.
export function chatChanged(id) {
  if (S.route.view === 'session' && S.route.id === id) {
    read('turns').stale();
    if (S.route.tab === 'chat') readChat(id); else redraw();
  }
}

function chatList(id, row) {
  const list = h('div', { class: 'chat' });
  if (chat.session === id && chat.error) list.append(note(chat.error, true));
  else if (chat.session === id && chat.data) {
    const d = chat.data;
    if (d.more) list.append(h('button', { class: 'link', text: 'Earlier messages', onclick: () => { chat.limit += 40; readChat(id); } }));
    const msgs = d.msgs || [];
    for (const m of msgs) {
      if (m.who === 'you') list.append(h('div', { class: 'bubble', text: m.text || '' }));
      else if (m.who === 'note') list.append(h('div', { class: 'aside', text: m.text || '' }));
      else {
        list.append(h('div', { class: 'claude' },
          h('div', { class: 'who', text: 'Claude' + (typeof m.ms === 'number' ? ' · ' + clock(m.ms) : '') }),
          (m.parts || []).map((p) => (p.kind === 'tool' ? h('div', { class: 'tool', text: p.line || '' }) : h('div', { class: 'md', html: p.html || '' }))),
          !(m.parts || []).length && m.text ? h('div', { class: 'md', text: m.text }) : null));
      }
    }
    if (!msgs.length) list.append(note('Nothing has been said in this session yet.'));
  } else list.append(note(online() ? 'Reading the conversation…' : 'Not connected to ' + S.pc + '.'));
  if (echo && echoShown(echo, id, chat.data && chat.data.msgs, Date.now())) list.append(h('div', { class: 'bubble sent', text: echo.text }));
  if (row && (row.status === 'working' || row.status === 'starting')) list.append(h('div', { class: 'working', text: row.msg || 'working' }));
  return list;
}

// ---- ask card ---------------------------------------------------------------

function askCardEl(id, row) {
  const ask = S.asks.find((a) => a.session === id);
  const card = askCard(row, ask, level());
  if (!card) return null;
  const consoleLink = (text) => h('a', { href: '#/s/' + enc(id) + '/console', text });
  if (card.kind === 'waiting') {
    const box = h('div', { class: 'card ask' }, h('b', { text: card.title }), h('p', { text: card.question }));
    if (card.hint === 'keys') box.append(h('p', { class: 'hint' }, 'Answer with the keys below, as in the console: 1 is yes, Esc cancels. ', consoleLink('The console shows every choice.')));
    else if (card.hint === 'notrunning') box.append(note('This session is not running in Brambletide on the computer.'));
    else box.append(note('This phone may only look. Answer it on the computer.'));
    return box;
  }
  const key = ask.id + ':' + card.kind;
  if (askUi.key !== key) Object.assign(askUi, { key, selected: {}, field: '', text: '', busy: false, error: '' });
  const send = async (how, extra) => {
    askUi.busy = true; askUi.error = ''; redraw();
    try {
      await call('answer', { id: ask.id, how, ...extra });
      S.asks = S.asks.filter((a) => a.id !== ask.id);
      askUi.key = '';
    } catch (e) { askUi.error = e.message; }
    askUi.busy = false;
    redraw();
  };
  const box = h('div', { class: 'card ask', role: 'group', 'aria-label': card.title }, h('b', { text: card.title }));
  const cutText = () => h('p', { class: 'hint' }, 'This is longer than a phone is shown, so it cannot be allowed from here. ', consoleLink('Read it in the console'), ', or answer on the computer.');
  if (card.kind === 'question') {
    if (card.cut) box.append(cutText());
    card.questions.forEach((q, qi) => {
      box.append(h('p', { class: 'q', text: q.question }));
      for (const o of q.options) {
        const sel = (askUi.selected[qi] || []).includes(o.label);
        box.append(h('button', { class: 'option' + (sel ? ' sel' : ''), disabled: askUi.busy || !card.reply, 'aria-pressed': sel ? 'true' : 'false', onclick: () => {
          if (card.oneTap) { send('pick', { answers: { [q.question]: o.label } }); return; }
          askUi.selected[qi] = toggleChoice(askUi.selected[qi], o.label, q.multi);
          redraw();
        } }, h('span', { text: o.label }), o.description ? h('small', { text: o.description }) : null));
      }
    });
    if (card.sendButton) {
      box.append(h('button', { class: 'btn primary', disabled: askUi.busy, text: 'Send the answer', onclick: () => {
        const p = pickAnswers(card.questions, askUi.selected);
        if (p.error) { askUi.error = p.error; redraw(); return; }
        send('pick', { answers: p.answers });
      } }));
    }
    if (card.reply) box.append(h('p', { class: 'hint' }, 'For another answer, ', consoleLink('type it in the console.')));
  } else if (card.kind === 'plan') {
    box.append(h('div', { class: 'md plan', html: card.html }));
    if (card.cut) box.append(cutText());
  } else {
    box.append(h('pre', { class: 'detail', text: card.detail }));
    if (card.cut) box.append(cutText());
  }
  const row2 = h('div', { class: 'row' });
  for (const b of card.buttons) {
    if (b === 'allow') row2.append(h('button', { class: 'btn primary', disabled: askUi.busy, text: card.kind === 'plan' ? 'Approve' : 'Allow', onclick: () => send('allow', {}) }));
    if (b === 'always') row2.append(h('button', { class: 'btn', disabled: askUi.busy, title: 'Allow, and do not ask again for this', text: 'Always allow', onclick: () => send('always', {}) }));
    if (b === 'deny' || b === 'keep') row2.append(h('button', { class: 'btn', disabled: askUi.busy, text: b === 'keep' ? 'Keep planning' : 'No', onclick: () => { askUi.field = b; redraw(); } }));
  }
  if (row2.childNodes.length) box.append(row2);
  if (askUi.field) {
    const plan = askUi.field === 'keep';
    box.append(h('textarea', { 'data-keep': 'ask-field', rows: '3', maxlength: plan ? undefined : '2000', value: askUi.text,
      placeholder: plan ? 'What should change in the plan?' : 'Tell Claude what to do instead (optional)', 'aria-label': plan ? 'What should change in the plan?' : 'Tell Claude what to do instead (optional)',
      oninput: (e) => { askUi.text = e.target.value; } }));
    box.append(h('button', { class: 'btn', disabled: askUi.busy, text: plan ? 'Send' : 'Refuse', onclick: () => send('deny', { message: askUi.text }) }));
  }
  if (card.rule) box.append(h('p', { class: 'hint' }, 'Always allow, from now on: ', h('code', { text: card.rule }), '.'));
  if (askUi.error) box.append(note(askUi.error, true));
  if (card.last === 'same') box.append(h('p', { class: 'hint', text: 'The console on the computer shows the same question; whichever answers first counts.' }));
  if (card.last === 'look') box.append(note('This phone may only look. Answer it on the computer.'));
  return box;
}

// ---- compose bar ------------------------------------------------------------

function keyRow(id, tab) {
  const main = tab === 'console' ? KEYS_CONSOLE : KEYS_CHAT;
  const more = tab === 'console' ? MORE_KEYS_CONSOLE : MORE_KEYS_CHAT;
  const btn = ([label, key, title]) => h('button', { class: 'key' + (label === 'Stop' ? ' stop' : ''), disabled: !online(), title: title || undefined, text: label,
    onclick: async () => {
      clearTimeout(K.timer);
      try { await call('key', { session: id, key }); K.status = keyPressedText(label); K.bad = false; } catch (e) { K.status = e.message; K.bad = true; }
      K.timer = setTimeout(() => { K.status = ''; redraw(); }, 4000);
      redraw();
    } });
  return [
    h('div', { class: 'keys' }, main.map(btn),
      h('button', { class: 'key', 'aria-label': 'More keys', 'aria-expanded': C.extra ? 'true' : 'false', text: '…', disabled: !online(), onclick: () => { C.extra = !C.extra; redraw(); } })),
    C.extra ? h('div', { class: 'keys' }, more.map(btn)) : null,
    K.status ? h('p', { class: 'note' + (K.bad ? ' bad' : ''), text: K.status }) : null,
  ];
}

function composeBar(id, tab) {
  const bar = h('div', { class: 'compose' }, keyRow(id, tab));
  if (tab === 'console') {
    if (level() === 'full') {
      const fitted = C.fitted === id;
      bar.append(h('div', { class: 'fitline' }, h('span', { text: fitted ? 'Sized for this phone' : "Shown at the computer's size" }),
        h('button', { class: 'btn small', disabled: !online(), text: fitted ? 'Give the size back' : 'Fit to phone', onclick: () => (fitted ? unfit() : fit(id)) })));
    }
    bar.append(h('input', { class: 'say', 'data-keep': 'console-say', placeholder: 'Type into the console', 'aria-label': 'Type into the console',
      autocapitalize: 'off', autocomplete: 'off', autocorrect: 'off', spellcheck: 'false', enterkeyhint: 'send',
      onkeydown: async (e) => {
        if (e.key !== 'Enter') return;
        const text = e.target.value;
        if (!text) return;
        e.target.value = '';
        try { await call('say', { session: id, text }); } catch (err) { e.target.value = text; K.status = err.message; K.bad = true; redraw(); }
      } }));
    return bar;
  }
  const added = photos.get(id) || [];
  if (added.length) {
    bar.append(h('div', { class: 'photos' }, added.map((p, i) => h('span', { class: 'thumb' }, h('img', { src: p.thumb, alt: '' }),
      h('button', { class: 'x', 'aria-label': 'Leave photo ' + (i + 1) + ' out', text: '×', onclick: () => { added.splice(i, 1); redraw(); } }))),
    h('small', { text: 'Kept on the computer for a week.' })));
  }
  if (K.error) bar.append(note(K.error, true));
  const box = h('textarea', { class: 'msg', rows: '1', placeholder: 'Message', 'aria-label': 'Message to Claude', 'data-keep': 'chat-msg', value: drafts.get(id) || '',
    oninput: (e) => { drafts.set(id, e.target.value); grow(e.target); } });
  const file = h('input', { type: 'file', accept: 'image/*', hidden: true, onchange: (e) => addPhoto(id, e.target.files && e.target.files[0]) });
  bar.append(h('div', { class: 'composer' },
    h('button', { class: 'iconbtn', 'aria-label': 'Add a photo', disabled: !online() || K.photoBusy || added.length >= 4, onclick: () => file.click() }, icon('photo')), file,
    box,
    h('button', { class: 'iconbtn send', 'aria-label': 'Send', onclick: () => sendMessage(id) }, icon('send'))));
  queueMicrotask(() => grow(box));
  return bar;
}
function grow(el) { el.style.height = 'auto'; el.style.height = Math.min(132, el.scrollHeight) + 'px'; }

async function sendMessage(id) {
  const added = photos.get(id) || [];
  const text = (drafts.get(id) || '').trim();
  const message = photoNote(text, added.map((p) => p.path));
  if (!message) return;
  K.error = '';
  try {
    await call('say', { session: id, text: message });
    drafts.delete(id);
    photos.delete(id);
    echo = { session: id, text: echoText(text, added.length), time: Date.now() };
    setTimeout(redraw, 30000);
  } catch (e) { K.error = e.message; }
  redraw();
}

async function addPhoto(id, f) {
  if (!f) return;
  K.photoBusy = true; K.error = ''; redraw();
  try {
    const bmp = await createImageBitmap(f);
    const big = jpeg(bmp, 1600, 0.85), small = jpeg(bmp, 120, 0.7);
    const r = await call('photo', { session: id, data: big.split(',')[1] });
    const list = photos.get(id) || [];
    list.push({ path: r.path, thumb: small });
    photos.set(id, list);
  } catch (e) { K.error = e && e.message && e.name !== 'InvalidStateError' ? e.message : 'This photo could not be read.'; }
  K.photoBusy = false;
  redraw();
}
function jpeg(bmp, side, q) {
  const s = Math.min(1, side / Math.max(bmp.width, bmp.height));
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(bmp.width * s)); c.height = Math.max(1, Math.round(bmp.height * s));
  c.getContext('2d').drawImage(bmp, 0, 0, c.width, c.height);
  return c.toDataURL('image/jpeg', q);
}

// ---- console ----------------------------------------------------------------

let xterm = null;
const loadTerm = () => (xterm ||= import('@xterm/xterm'));

function consoleHolder() {
  if (!C.wrap) {
    C.holder = h('div', { class: 'termholder' });
    C.noteEl = h('p', { class: 'note' });
    C.wrap = h('div', { class: 'console', 'data-console': '1' }, C.noteEl, C.holder);
  }
  return C.wrap;
}

async function openConsole(id) {
  const mine = ++C.opening;
  C.session = id;
  C.ended = false;
  setNote('Opening the console…');
  let m, r;
  try {
    m = await loadTerm();
    r = await call('open', { session: id });
  } catch (e) {
    if (mine === C.opening) setNote(e.message, true);
    return;
  }
  if (mine !== C.opening || !(S.route.view === 'session' && S.route.id === id && S.route.tab === 'console')) return;
  disposeTerm();
  const fontFamily = '"Cascadia Mono", Consolas, Menlo, "DejaVu Sans Mono", "Roboto Mono", monospace';
  C.term = new m.Terminal({
    cols: Math.max(2, r.cols | 0 || 80), rows: Math.max(1, r.rows | 0 || 24), disableStdin: true, cursorBlink: false,
    scrollback: 3000, fontSize: S.prefs.font, fontFamily, theme: themeTermColors(S.theme), allowProposedApi: false,
    minimumContrastRatio: TERM_MIN_CONTRAST,
  });
  C.term.open(C.holder);
  setNote(r.cut ? "The start of this console's output is no longer kept; the screen completes itself as Claude prints." : '');
  rescale();
}

function setNote(text, bad) {
  consoleHolder();
  C.noteEl.textContent = text;
  C.noteEl.className = bad ? 'note bad' : 'note';
  C.noteEl.hidden = !text;
}

function disposeTerm() {
  if (C.term) { try { C.term.dispose(); } catch { /* gone */ } }
  C.term = null;
  if (C.holder) { C.holder.replaceChildren(); C.holder.style.cssText = ''; }
}

export function closeConsole() {
  if (!C.session) return;
  C.session = '';
  C.opening++;
  if (C.fitted) { C.fitted = ''; }
  disposeTerm();
  call('close').catch(() => {});
}

function rescale() {
  if (!C.term || !C.holder) return;
  const screen = C.holder.querySelector('.xterm-screen');
  if (!screen) return;
  const w = screen.offsetWidth, hgt = screen.offsetHeight;
  const area = C.wrap.clientWidth || window.innerWidth;
  const s = consoleScale(w, hgt, area);
  const inner = C.holder.firstElementChild;
  // Scaled, the terminal keeps the screen's own width, so its frame and its
  // rows stay one width (as a block it would take the holder's).
  if (inner) {
    inner.style.transform = s.scale < 1 ? 'scale(' + s.scale + ')' : '';
    inner.style.transformOrigin = '0 0';
    inner.style.width = s.scale < 1 ? w + 'px' : '';
  }
  C.holder.style.width = s.scale < 1 ? s.width + 'px' : '';
  C.holder.style.height = s.scale < 1 ? s.height + 'px' : '';
}
window.addEventListener('resize', () => rescale());

export function consoleBytes(buf) {
  if (C.term && C.session) C.term.write(new Uint8Array(buf));
}

export function consoleEvent(ev) {
  if (!C.session || !eventIsFor(ev, C.session)) return;
  if (ev.ev === 'size' && C.term) { C.term.resize(Math.max(2, ev.cols | 0), Math.max(1, ev.rows | 0)); rescale(); }
  else if (ev.ev === 'replayed' && C.term) C.term.write('', () => rescale());
  else if (ev.ev === 'exit') { C.ended = true; setNote('The session ended on the computer.'); }
  else if (ev.ev === 'behind') { const id = C.session; disposeTerm(); openConsole(id); }
}

// The connection came back: open again what the view shows.
export function consoleConnected() {
  const r = S.route;
  if (r.view === 'session' && r.tab === 'console') openConsole(r.id);
  if (r.view === 'session' && r.tab === 'chat') readChat(r.id);
}

async function fit(id) {
  if (!C.term) return;
  const cell = cellSize(C.term);
  const cw = cell && cell.width || S.prefs.font * 0.6, ch = cell && cell.height || S.prefs.font * 1.2;
  const area = C.wrap.getBoundingClientRect();
  const size = fitSize(area.width, Math.max(120, window.innerHeight - area.top - 180), cw, ch);
  try { await call('fit', { session: id, ...size }); C.fitted = id; } catch (e) { alert(e.message); }
  redraw();
}
function unfit() { C.fitted = ''; call('unfit').catch(() => {}); redraw(); }

// ---- the view ---------------------------------------------------------------

export function sessionView(route) {
  const id = route.id;
  const row = rowOf(id);
  const live = liveRow(id);
  const running = !!(live && live.running);
  vornRead(id, row);
  const tab = route.tab;
  if (tab !== 'console' && C.session) closeConsole();
  const second = row
    ? [[row.ws, row.folder].filter(Boolean).join(' / '), ' · ', h('span', { class: 'st ' + stateClass(row.status), text: statusWord(row.status) }), row.bg ? ' · ' + row.bg : '']
    : ["not in the computer's list"];
  const header = h('header', { class: 'top sub' },
    h('a', { href: '#/', class: 'back', 'aria-label': 'Back to the sessions' }, icon('back')),
    h('div', { class: 'titles' }, h('h1', { text: (row && row.name) || 'Session' }), h('div', { class: 'sub' }, second)),
    level() === 'full' && online() && live ? h('button', { class: 'iconbtn', 'aria-label': 'Rename or end this session', 'aria-expanded': menuOpen ? 'true' : 'false', onclick: () => { menuOpen = !menuOpen; redraw(); } }, icon('more')) : null);
  const body = [];
  if (menuOpen && level() === 'full' && live) {
    body.push(h('div', { class: 'menu', role: 'menu' },
      h('button', { role: 'menuitem', text: 'Rename', onclick: async () => {
        menuOpen = false;
        const name = prompt('Name of this session', (row && row.name) || '');
        if (name === null) { redraw(); return; }
        try { await call('rename', { session: id, name }); } catch (e) { alert(e.message); }
        redraw();
      } }),
      h('button', { role: 'menuitem', text: running ? 'End session' : "Remove from the computer's list", onclick: async () => {
        menuOpen = false;
        if (!confirm('End "' + ((row && row.name) || 'Session') + '" on the computer? Its console closes. The conversation is kept and can be resumed.')) { redraw(); return; }
        try { await call('end', { session: id }); go('#/'); } catch (e) { alert(e.message); redraw(); }
      } })));
  }
  const tabs = [['Chat', ''], ['Console', '/console'], ['Changes', '/changes']];
  if (isVornBoard(id) || tab === 'board') tabs.push(['Board', '/board']);
  body.push(h('nav', { class: 'stabs' }, tabs.map(([label, suffix]) =>
    h('a', { href: '#/s/' + enc(id) + suffix, class: 'stab' + ((suffix.slice(1) || 'chat') === tab ? ' cur' : ''), text: label }))));
  if (row && !running && level() === 'full' && online()) {
    body.push(h('div', { class: 'banner' }, h('b', { text: 'This session is not running.' }), ' ',
      h('span', { text: 'You can read it. Resuming starts its console on the computer.' }),
      h('button', { class: 'btn small', disabled: !!resuming, text: resuming === id ? 'Resuming on the computer…' : 'Resume', onclick: async () => {
        resuming = id; redraw();
        try { await call('resume', { session: id }); } catch (e) { alert(e.message); }
        resuming = ''; redraw();
      } })));
  }
  const chips = sessionChips(row);
  if (chips.length) {
    body.push(h('div', { class: 'chips' }, chips.map((c) => (c.kind === 'ctx'
      ? h('span', { class: 'chip' }, 'context ', h('span', { class: 'gauge' }, h('span', { style: { width: c.fill + '%' } })), ' ' + c.text)
      : h('span', { class: 'chip', text: c.text })))));
  }
  let after = null;
  if (tab === 'chat') {
    if (chat.session !== id || (!chat.data && !chat.error)) { if (online() && !chat.loading) readChat(id); }
    // The list follows its end while the person reads there, or had nothing to read yet.
    const old = document.querySelector('.body');
    const atEnd = !old || !chat.data || !shownChat || shownChat !== id || old.scrollHeight - old.scrollTop - old.clientHeight < 80;
    shownChat = chat.data ? id : '';
    after = () => { if (atEnd) { const b = document.querySelector('.body'); if (b) b.scrollTop = b.scrollHeight; } };
    body.push(chatList(id, row));
    const card = askCardEl(id, row);
    if (card) body.push(card);
  } else if (tab === 'console') {
    if (!running) body.push(note('This session is not running on the computer. Its conversation is under Chat.'));
    else {
      body.push(consoleHolder());
      if (C.session !== id && online()) openConsole(id);
      after = () => rescale();
    }
  } else if (tab === 'board') body.push(vornTab(id, row));
  else body.push(changesTab(id));
  const bar = mayReply(level()) && running && (tab === 'chat' || tab === 'console') ? composeBar(id, tab) : null;
  return { header, body, bar, after };
}
let resuming = '';
let shownChat = '';

// ---- changes ----------------------------------------------------------------

function changesTab(id) {
  const r = read('turns');
  const turns = r.get({ session: id });
  if (!turns) return readNote(r, 'the changes');
  const list = (Array.isArray(turns) ? turns : []).filter((t) => t.kind === 'turn');
  if (!list.length) return note('No prompt of this session has changed a file in a repository.');
  const now = Date.now();
  return h('div', { class: 'turns' }, list.map((t) => {
    const files = t.files || [];
    const res = T.results.get(t.id);
    return h('div', { class: 'card turn' },
      h('b', { text: t.label || 'A prompt' }),
      h('div', { class: 'sub', text: turnLine(t, (ms) => momentText(ms, now)) }),
      files.map((f, i) => {
        const s = statusLetter(f.status);
        return h('a', { class: 'file', href: '#/s/' + enc(id) + '/changes/' + enc(t.id) + '/' + i },
          h('span', { class: 'letter' + (s.isNew ? ' new' : ''), text: s.letter }), h('span', { class: 'mono', text: shownPath(f.path) }));
      }),
      level() === 'full' && turnEnded(t) && files.length ? h('div', { class: 'row' },
        h('button', { class: 'btn small', disabled: !!T.working, text: T.working === t.id + 'r' ? 'Working…' : 'Revert this turn', onclick: () => turnAction(id, t, 'revert') }),
        h('button', { class: 'btn small', disabled: !!T.working, text: T.working === t.id + 's' ? 'Working…' : 'Restore to before', onclick: () => turnAction(id, t, 'restore') })) : null,
      res ? note(res.text, res.bad) : null);
  }));
}

async function turnAction(id, t, what) {
  const q = what === 'revert'
    ? 'Take back what this prompt changed? Files that were changed again since are left alone.'
    : 'Put every file back to how it was before this prompt? Everything done since in those files is undone.';
  if (!confirm(q)) return;
  T.working = t.id + (what === 'revert' ? 'r' : 's');
  redraw();
  try { T.results.set(t.id, { text: turnResultText(await call(what, { session: id, id: t.id })), bad: false }); } catch (e) { T.results.set(t.id, { text: e.message, bad: true }); }
  T.working = '';
  read('turns').stale();
  redraw();
}

export function diffEl(view) {
  const d = diffLines(view);
  if (d.note) return note(d.note);
  return h('div', { class: 'diff mono' }, d.lines.map((l) => (l.kind === 'gap'
    ? h('div', { class: 'gap', text: l.text })
    : h('div', { class: 'dl ' + l.kind }, h('span', { class: 'no', text: String(l.no ?? '') }),
      h('span', { class: 'tx', text: (l.kind === 'del' ? '-' : l.kind === 'add' ? '+' : ' ') + (l.text ?? '') })))));
}

export function turnFileView(route) {
  const id = route.id;
  if (C.session) closeConsole();
  const r = read('turns');
  const turns = r.get({ session: id });
  const t = Array.isArray(turns) ? turns.find((x) => String(x.id) === route.turn) : null;
  const files = t ? t.files || [] : [];
  const f = files[route.n];
  const back = '#/s/' + enc(id) + '/changes';
  const header = h('header', { class: 'top sub' },
    h('a', { href: back, class: 'back', 'aria-label': 'Back to the changes' }, icon('back')),
    h('div', { class: 'titles' }, h('h1', { class: 'mono', text: f ? shownPath(f.path) : 'A changed file' }), f ? h('div', { class: 'sub', text: route.n + 1 + ' of ' + files.length }) : null));
  let body;
  if (!turns) body = readNote(r, 'the changes');
  else if (!f) body = note('This change is not kept any more.');
  else {
    const dr = read('turn_diff');
    const v = dr.get({ session: id, id: t.id, file: f.path });
    body = v ? diffEl(v) : readNote(dr, 'the changed lines');
  }
  const at = (n) => '#/s/' + enc(id) + '/changes/' + enc(route.turn) + '/' + n;
  const bar = h('nav', { class: 'pager' },
    route.n > 0 && f ? h('a', { href: at(route.n - 1), class: 'btn', text: 'Previous' }) : h('span', { class: 'btn off', text: 'Previous' }),
    f && route.n + 1 < files.length ? h('a', { href: at(route.n + 1), class: 'btn', text: 'Next file' }) : h('span', { class: 'btn off', text: 'Next file' }));
  return { header, body, bar };
}

export { plural };
