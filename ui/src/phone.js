// The phone page: start, pairing, the connection's events, the routes and
// the frame every view is drawn in.
import './phone.css';
import { setPlatform, themeFor, themeCssVars, needsCount } from './model.js';
import {
  parseRoute, routeSession, reloadFor, guessPhoneName, unreachableText, removedText, bannerParts, timeOfDay,
} from './phone-conn-model.js';
import { h, icon } from './phone-dom.js';
import { S, online, level, redraw, call, go } from './phone-state.js';
import { listView, newView, newVornView } from './phone-list.js';
import { sessionView, turnFileView, consoleEvent, consoleBytes, consoleConnected, chatChanged, closeConsole } from './phone-session.js';
import { gitView, repoView, gitFileView, jobsView, jobView } from './phone-git.js';
import { moreView, redrawRemindersInPlace } from './phone-more.js';

setPlatform('linux');

const app = () => document.getElementById('app');
let everPaired = false;
let lastSentCode = null;
let lastLooked = null;
let lastAddress = null;
let drawing = false;

// ---- appearance -------------------------------------------------------------

const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
export function applyTheme() {
  const p = S.prefs.theme;
  const t = p === 'dark' ? themeFor('signal-dark') : p === 'light' ? themeFor('signal-light') : themeFor('system', !darkQuery || darkQuery.matches);
  const root = document.documentElement;
  for (const [k, v] of Object.entries(themeCssVars(t))) root.style.setProperty(k, v);
  root.dataset.kind = t.kind;
  S.theme = t;
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', t.ui.side);
}
darkQuery && darkQuery.addEventListener && darkQuery.addEventListener('change', () => { applyTheme(); redraw(); });

// ---- start ------------------------------------------------------------------

async function hello() {
  const r = await fetch('/api/hello', { cache: 'no-store', credentials: 'same-origin' });
  if (!r.ok) throw new Error('hello ' + r.status);
  return r.json();
}

export async function start(message) {
  applyTheme();
  let hi;
  try { hi = await hello(); } catch {
    app().replaceChildren(h('div', { class: 'center' }, icon('wire'), h('h1', { text: 'Brambletide' }),
      h('p', { text: 'Cannot reach your computer. Is Tailscale on in this phone?' }),
      h('button', { class: 'btn primary', onclick: () => start(message), text: 'Try again' })));
    return;
  }
  if (typeof hi.pc === 'string' && hi.pc) S.pc = hi.pc;
  if (hi.paired) {
    S.me = Object.assign({}, S.me || {}, hi.phone || {});
    everPaired = true;
    if (location.hash.startsWith('#pair=')) history.replaceState(null, '', '#/');
    S.conn.start();
    draw();
  } else {
    S.me = null;
    pairScreen(message || '');
  }
}

function pairScreen(message) {
  const route = parseRoute(location.hash);
  const fromAddress = route.view === 'pair' ? route.code : '';
  const name = h('input', { id: 'pair-name', maxlength: '40', value: guessPhoneName(navigator.userAgent), autocomplete: 'off' });
  const code = h('input', { id: 'pair-code', class: 'mono caps', placeholder: 'ABCDE FGHJK', value: fromAddress, autocapitalize: 'characters', autocomplete: 'off', spellcheck: 'false' });
  const err = h('p', { class: 'note bad', role: 'alert', text: message });
  const btn = h('button', { class: 'btn primary', text: 'Connect' });
  const send = async () => {
    btn.disabled = true;
    err.textContent = '';
    lastSentCode = code.value;
    try {
      const r = await fetch('/api/pair', {
        method: 'POST', credentials: 'same-origin', headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ code: code.value, name: name.value }),
      });
      if (!r.ok) {
        let e = '';
        try { e = (await r.json()).error || ''; } catch { /* no body */ }
        err.textContent = e || 'The computer refused this phone.';
        btn.disabled = false;
        return;
      }
    } catch {
      err.textContent = 'Cannot reach your computer. Is Tailscale on in this phone?';
      btn.disabled = false;
      return;
    }
    history.replaceState(null, '', '#/');
    start();
  };
  btn.addEventListener('click', send);
  app().replaceChildren(h('div', { class: 'pair' },
    icon('wire'),
    h('h1', { text: 'Connect this phone to ' + S.pc }),
    h('p', { text: 'This phone will talk to that computer only.' }),
    h('label', { class: 'field' }, h('span', { text: 'Name of this phone' }), name),
    h('label', { class: 'field' }, h('span', { text: 'Code shown on the computer' }), code),
    h('p', { class: 'may' }, 'This phone may ', h('b', { text: 'Reply and approve' }), ' ', h('span', { class: 'faint', text: 'chosen on the computer' })),
    err, btn,
    h('p', { class: 'hint', text: 'On the computer: the Phone panel, Pair a phone. The code works once, for two minutes.' })));
  if (fromAddress && !message && fromAddress !== lastSentCode) send();
  else if (!code.value) code.focus();
}

// ---- connection -------------------------------------------------------------

S.onStateHook = (s) => {
  if (s === 'on') {
    S.away = '';
    consoleConnected();
  } else if (s === 'off' && !S.away) {
    S.away = S.pc + ' is not reachable. Trying again.';
  }
  lastLooked = null;
  redraw();
};

S.onNeverOpenedHook = async () => {
  try {
    const hi = await hello();
    if (!hi.paired) {
      S.conn.stop();
      S.me = null;
      start(everPaired ? removedText(S.pc) : '');
    }
  } catch {
    S.away = navigator.onLine === false ? 'You are offline.' : unreachableText(S.pc);
    redraw();
  }
};

S.onBytesHook = (b) => consoleBytes(b);

let chatTimer = null;
S.onEventHook = (ev) => {
  switch (ev.ev) {
    case 'hello':
      if (reloadFor(ev.version, sessionStorageGet('bt-reloaded-for'))) {
        sessionStorageSet('bt-reloaded-for', ev.version);
        location.reload();
        return;
      }
      if (typeof ev.pc === 'string' && ev.pc) S.pc = ev.pc;
      if (ev.phone && typeof ev.phone === 'object') S.me = Object.assign({}, S.me || {}, ev.phone);
      break;
    case 'sessions': {
      const list = Array.isArray(ev.list) ? ev.list : [];
      const shown = S.route.view === 'session' ? S.route.id : '';
      const before = S.rows.find((r) => r.id === shown);
      const after = list.find((r) => r.id === shown);
      S.rows = list;
      S.rowsAt = Date.now();
      if (shown && after && (!before || before.at !== after.at || before.status !== after.status)) {
        clearTimeout(chatTimer);
        chatTimer = setTimeout(() => chatChanged(shown), 900);
      }
      break;
    }
    case 'past': S.earlier = Array.isArray(ev.list) ? ev.list : []; break;
    case 'asks': S.asks = Array.isArray(ev.list) ? ev.list : []; break;
    case 'bye':
      if (ev.why === 'removed') {
        S.conn.stop();
        S.me = null;
        S.away = '';
        start(removedText(S.pc));
        return;
      }
      if (ev.why === 'off') S.away = 'Phone access was switched off on ' + S.pc + '.';
      break;
    case 'size': case 'exit': case 'replayed': case 'behind':
      consoleEvent(ev);
      return;
    default: break;
  }
  redraw();
};

function sessionStorageGet(k) { try { return sessionStorage.getItem(k); } catch { return null; } }
function sessionStorageSet(k, v) { try { sessionStorage.setItem(k, v); } catch { /* ignored */ } }

// Tells the computer which session the person is looking at.
function look() {
  const visible = document.visibilityState !== 'hidden';
  const sid = S.me && visible ? routeSession(S.route) : '';
  if (sid === lastLooked || !online()) return;
  lastLooked = sid;
  const row = S.rows.find((r) => r.id === sid);
  if (row) row.unread = 0;
  call('look', { session: sid }).catch(() => { lastLooked = null; });
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') S.conn.nudge();
  look();
});
window.addEventListener('online', () => S.conn.nudge());

// ---- drawing ----------------------------------------------------------------

S.redrawHook = () => { if (S.me) draw(); };
// A new pairing address while the pairing screen shows opens it again with that code.
window.addEventListener('hashchange', () => {
  if (S.me) draw();
  else if (location.hash.startsWith('#pair=') && document.getElementById('pair-code')) pairScreen('');
});

function viewFor(route) {
  switch (route.view) {
    case 'session': return sessionView(route);
    case 'turnfile': return turnFileView(route);
    case 'new': return newView();
    case 'newvorn': return newVornView();
    case 'git': return gitView();
    case 'repo': return repoView(route);
    case 'gitfile': return gitFileView(route);
    case 'jobs': return jobsView();
    case 'job': return jobView(route);
    case 'more': return moreView(route);
    default: return listView();
  }
}

export function draw() {
  if (drawing) return;
  drawing = true;
  try { drawNow(); } finally { drawing = false; }
}

function drawNow() {
  if (redrawRemindersInPlace()) return;
  let route = parseRoute(location.hash);
  if ((route.view === 'new' || route.view === 'newvorn') && level() !== 'full') {
    history.replaceState(null, '', '#/');
    route = { view: 'list' };
  }
  if (route.view === 'pair') route = { view: 'list' };
  if (!(route.view === 'session' && route.tab === 'console')) closeConsole();
  const prevRoute = S.route;
  S.route = route;
  const address = location.hash || '#/';
  const root = app();
  // Keep what the person is doing across a rebuild: the focused field and
  // the scroll positions of the same address.
  const focused = document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.keep : null;
  const sel = focused ? [document.activeElement.selectionStart, document.activeElement.selectionEnd] : null;
  const scrolls = {};
  if (address === lastAddress) for (const el of root.querySelectorAll('[data-scroll]')) scrolls[el.dataset.scroll] = [el.scrollTop, el.scrollHeight - el.scrollTop - el.clientHeight];
  const v = viewFor(route, prevRoute);
  const frame = h('div', { class: 'frame' + (online() ? '' : ' offline') },
    v.header,
    banner(),
    h('div', { class: 'body', 'data-scroll': 'body' }, v.body),
    v.bar || tabBar(route));
  root.replaceChildren(frame);
  for (const el of root.querySelectorAll('[data-scroll]')) {
    const s = scrolls[el.dataset.scroll];
    if (s) el.scrollTop = s[0];
  }
  if (v.after) v.after();
  if (focused) {
    const el = root.querySelector('[data-keep="' + focused + '"]');
    if (el) {
      el.focus();
      try { if (sel && sel[0] !== null) el.setSelectionRange(sel[0], sel[1]); } catch { /* not a text field */ }
    }
  }
  lastAddress = address;
  look();
}

function banner() {
  if (!S.away) return null;
  const b = bannerParts(S.away, online(), S.rowsAt, timeOfDay);
  return h('div', { class: 'away', role: 'status' },
    h('b', { text: b.head }), b.rest ? ' ' + b.rest : '',
    b.retry ? h('button', { class: 'btn small', text: 'Try again', onclick: () => { S.conn.stop(); S.conn.start(); } }) : null);
}

function tabBar(route) {
  const n = needsCount(S.rows);
  const tab = (label, href, ic, cur, badge) => h('a', { href, class: 'tab' + (cur ? ' cur' : ''), 'aria-current': cur ? 'page' : undefined },
    icon(ic), h('span', { text: label }), badge ? h('span', { class: 'badge', text: String(badge) }) : null);
  const v = route.view;
  return h('nav', { class: 'tabs', 'aria-label': 'Brambletide' },
    tab('Sessions', '#/', 'sessions', v === 'list' || v === 'session' || v === 'turnfile' || v === 'new' || v === 'newvorn', n),
    tab('Git', '#/git', 'git', v === 'git' || v === 'repo' || v === 'gitfile'),
    tab('Jobs', '#/jobs', 'jobs', v === 'jobs' || v === 'job'),
    tab('More', '#/more', 'more', v === 'more'));
}

// Every 30 s the list is drawn again so that its ages move on.
setInterval(() => { if (S.me && S.route.view === 'list' && document.visibilityState !== 'hidden') draw(); }, 30000);

// ---- service worker ---------------------------------------------------------

if ('serviceWorker' in navigator) {
  navigator.serviceWorker.addEventListener('message', (e) => {
    const goTo = e.data && typeof e.data.go === 'string' ? e.data.go : '';
    if (goTo) go(goTo.startsWith('#') ? goTo : '#' + goTo.replace(/^\/?#?/, ''));
  });
  navigator.serviceWorker.getRegistration().then((r) => r && r.update()).catch(() => {});
}

// For the page's own tests: what the page knows, read-only.
window.__bt_phone = { state: () => ({ route: S.route, conn: S.conn.state, away: S.away, me: S.me, rows: S.rows.length }) };

export function leave() {
  S.conn.stop();
  S.me = null;
  S.away = '';
  start();
}
S.leave = leave;
S.applyTheme = applyTheme;

start();
