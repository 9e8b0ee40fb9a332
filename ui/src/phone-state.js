// The phone page's state for the life of the page, shared by its views.
import { CachedRead, PhoneConnection, readStatus, timeOfDay } from './phone-conn-model.js';
import { readPhonePrefs } from './lists-model.js';
import { note } from './phone-dom.js';

export const S = {
  pc: 'your computer',
  me: null,
  rows: [],
  rowsAt: 0,
  earlier: [],
  asks: [],
  away: '',
  route: { view: 'list' },
  prefs: readPhonePrefs(loadJson('bt-prefs')),
  conn: null,
  redrawHook: () => {},
  onEventHook: () => {},
  onStateHook: () => {},
  onNeverOpenedHook: () => {},
  onBytesHook: () => {},
};

export function loadJson(key) {
  try { return JSON.parse(localStorage.getItem(key)); } catch { return null; }
}
export function storeSet(key, v) { try { localStorage.setItem(key, v); } catch { /* memory only */ } }
export function storeGet(key) { try { return localStorage.getItem(key); } catch { return null; } }

export const online = () => !!S.conn && S.conn.state === 'on';
export const level = () => (S.me && S.me.level) || 'view';
export const redraw = () => S.redrawHook();
export const call = (cmd, args) => S.conn.call(cmd, args || {});
export const go = (hash) => { if (location.hash !== hash) location.hash = hash; else redraw(); };

S.conn = new PhoneConnection({
  open: (url) => { const ws = new WebSocket(url); ws.binaryType = 'arraybuffer'; return ws; },
  url: () => (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws',
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (t) => clearTimeout(t),
  onState: (s) => S.onStateHook(s),
  onEvent: (ev) => S.onEventHook(ev),
  onBytes: (b) => S.onBytesHook(b),
  onNeverOpened: () => S.onNeverOpenedHook(),
});

const readCtx = { call, online, now: () => Date.now(), redraw };
const reads = new Map();
export function read(cmd) {
  if (!reads.has(cmd)) reads.set(cmd, new CachedRead(cmd, readCtx));
  return reads.get(cmd);
}

// The status line a view shows while its read has no data.
export function readNote(r, what) {
  const st = readStatus(r, what, online(), S.pc);
  return note(st.text, st.bad);
}

export const clock = (ms) => timeOfDay(ms);
