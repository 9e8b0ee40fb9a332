// The phone page's link to the computer: the socket with its numbered calls,
// time-outs and reconnection, the cached reads the views share, the routes,
// and the small texts of time and money. Nothing here touches the document:
// the socket, the timers and the clock come in from the caller.

export const PAGE_VERSION = '0.24.0';

export const NOT_CONNECTED = 'Not connected to the computer.';
export const NO_ANSWER = 'The computer did not answer.';
export const REFUSED = 'The computer refused that.';
export const LOST = 'The connection to the computer was lost.';
export const CALL_TIMEOUT_MS = 20000;

export const retryDelay = (tries) => Math.min(1000 * tries, 6000);

// One socket at a time, numbered calls, reconnection while wanted.
// deps: { open(url) -> socket-like { readyState, send, close, onopen, onclose, onmessage },
//         url(), setTimeout, clearTimeout, onState(state), onEvent(ev), onBytes(buf),
//         onNeverOpened() }
export class PhoneConnection {
  constructor(deps) {
    this.d = deps;
    this.state = 'off';
    this.ws = null;
    this.next = 1;
    this.waiting = new Map();
    this.retry = null;
    this.tries = 0;
    this.wanted = false;
  }
  setState(s) {
    if (this.state === s) return;
    this.state = s;
    this.d.onState && this.d.onState(s);
  }
  start() { this.wanted = true; this.open(); }
  stop() {
    this.wanted = false;
    this.cancelRetry();
    const ws = this.ws;
    this.ws = null;
    if (ws) { try { ws.close(); } catch { /* already gone */ } }
    this.failAll(LOST);
    this.setState('off');
  }
  cancelRetry() {
    if (this.retry !== null) { this.d.clearTimeout(this.retry); this.retry = null; }
  }
  open() {
    this.cancelRetry();
    if (this.ws && (this.ws.readyState === 0 || this.ws.readyState === 1)) return;
    if (this.tries === 0) this.setState('connecting');
    let ws;
    try { ws = this.d.open(this.d.url()); } catch { ws = null; }
    if (!ws) { this.closed(null, false); return; }
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      opened = true;
      this.tries = 0;
      this.setState('on');
    };
    ws.onclose = () => { if (this.ws === ws) this.closed(ws, opened); };
    ws.onmessage = (m) => { if (this.ws === ws) this.message(m.data); };
  }
  closed(ws, opened) {
    this.ws = null;
    this.failAll(LOST);
    this.setState('off');
    if (!this.wanted) return;
    if (!opened && this.d.onNeverOpened) this.d.onNeverOpened();
    if (!this.wanted) return;
    this.tries += 1;
    this.retry = this.d.setTimeout(() => { this.retry = null; if (this.wanted) this.open(); }, retryDelay(this.tries));
  }
  // The page became visible or the browser came back online.
  nudge() { if (this.wanted && this.state === 'off') { this.tries = Math.max(this.tries, 1); this.open(); } }
  failAll(why) {
    const w = [...this.waiting.values()];
    this.waiting.clear();
    for (const c of w) { this.d.clearTimeout(c.timer); c.reject(new Error(why)); }
  }
  message(data) {
    if (typeof data !== 'string') { this.d.onBytes && this.d.onBytes(data); return; }
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    if (typeof m.id === 'number') {
      const c = this.waiting.get(m.id);
      if (!c) return;
      this.waiting.delete(m.id);
      this.d.clearTimeout(c.timer);
      if (m.ok) c.resolve(m.result);
      else c.reject(new Error(typeof m.error === 'string' && m.error ? m.error : REFUSED));
      return;
    }
    if (typeof m.ev === 'string') this.d.onEvent && this.d.onEvent(m);
  }
  call(cmd, args) {
    if (!this.ws || this.ws.readyState !== 1) return Promise.reject(new Error(NOT_CONNECTED));
    const id = this.next++;
    return new Promise((resolve, reject) => {
      const timer = this.d.setTimeout(() => {
        if (this.waiting.delete(id)) reject(new Error(NO_ANSWER));
      }, CALL_TIMEOUT_MS);
      this.waiting.set(id, { resolve, reject, timer });
      try {
        this.ws.send(JSON.stringify({ id, cmd, args: args && typeof args === 'object' ? args : {} }));
      } catch {
        this.waiting.delete(id);
        this.d.clearTimeout(timer);
        reject(new Error(NOT_CONNECTED));
      }
    });
  }
}

export const READ_AGES = {
  repos: 10000, repo: 5000, diff: 5000, jobs: 10000, job_runs: 10000,
  docs: 30000, doc: 15000, doc_search: 60000, activity: 10000, reminders: 15000,
  roadmaps: 30000, usage: 30000, search: 60000, places: 60000, templates: 60000,
  turns: 8000, turn_diff: 8000,
};

// One read command whose answer is kept for a while. ctx: { call, online(), now(), redraw() }
export class CachedRead {
  constructor(cmd, ctx, maxAge = READ_AGES[cmd] ?? 15000) {
    this.cmd = cmd;
    this.ctx = ctx;
    this.maxAge = maxAge;
    this.data = undefined;
    this.error = '';
    this.loading = false;
    this.key = null;
    this.at = 0;
  }
  get(args = {}) {
    const key = JSON.stringify(args);
    if (key !== this.key) { this.key = key; this.data = undefined; this.error = ''; this.at = 0; }
    if (!this.loading && this.ctx.online() && (this.at === 0 || this.ctx.now() - this.at > this.maxAge)) {
      this.loading = true;
      this.ctx.call(this.cmd, args).then(
        (r) => { if (this.key === key) { this.data = r; this.error = ''; } },
        (e) => { if (this.key === key) this.error = String(e && e.message || e); },
      ).finally(() => {
        this.loading = false;
        this.at = this.ctx.now();
        this.ctx.redraw();
      });
    }
    return this.data;
  }
  stale() { this.at = 0; }
}

// What a view shows while a read has no data yet.
export function readStatus(read, what, online, pc) {
  if (read.error) return { bad: true, text: read.error };
  return { bad: false, text: online ? 'Reading ' + what + '…' : 'Not connected to ' + pc + '.' };
}

// The address after "#", as a route.
export function parseRoute(hash) {
  let h = String(hash || '');
  if (h.startsWith('#')) h = h.slice(1);
  if (h.startsWith('pair=')) return { view: 'pair', code: safeDecode(h.slice(5)) };
  const p = h.split('/').filter((x) => x !== '').map(safeDecode);
  const num = (v) => { const n = parseInt(v, 10); return Number.isFinite(n) && n >= 0 ? n : 0; };
  if (p[0] === 's' && p[1]) {
    const id = p[1];
    if (p[2] === 'changes' && p[3] !== undefined) return { view: 'turnfile', id, turn: p[3], n: num(p[4]) };
    const tab = ['console', 'changes', 'board'].includes(p[2]) ? p[2] : 'chat';
    return { view: 'session', id, tab };
  }
  if (p[0] === 'new') return { view: p[1] === 'vorn' ? 'newvorn' : 'new' };
  if (p[0] === 'git') {
    if (p[1] === undefined) return { view: 'git' };
    if (p[2] === undefined) return { view: 'repo', repo: p[1] };
    return { view: 'gitfile', repo: p[1], n: num(p[2]) };
  }
  if (p[0] === 'jobs') return p[1] === undefined ? { view: 'jobs' } : { view: 'job', id: p[1] };
  if (p[0] === 'more') {
    if (p[1] === 'doc') return { view: 'more', page: 'doc', root: p[2] ?? '', path: p.slice(3).join('/') };
    return { view: 'more', page: p[1] || '' };
  }
  return { view: 'list' };
}
function safeDecode(s) { try { return decodeURIComponent(s); } catch { return s; } }

// The session a route looks at, for the computer's read counts.
export const routeSession = (r) => (r.view === 'session' || r.view === 'turnfile' ? r.id : '');

// Whether a hello from the computer should reload the page, and what to remember.
export function reloadFor(version, remembered) {
  if (typeof version !== 'string' || !version || version === PAGE_VERSION) return false;
  return remembered !== version;
}

export function guessPhoneName(ua) {
  const u = String(ua || '');
  const m = /Android [^;)]*; ([^;)]*?)(?: Build|\)|;)/.exec(u);
  if (m) {
    const model = m[1].trim();
    if (model.length > 1 && model !== 'K') return model;
  }
  if (/iPhone/.test(u)) return 'iPhone';
  if (/iPad/.test(u)) return 'iPad';
  if (/Android/.test(u)) return 'Android phone';
  return 'Phone';
}

export const unreachableText = (pc) =>
  pc + ' is not reachable. Is Tailscale on in this phone? The computer may also be asleep or switched off, or Brambletide closed.';
export const removedText = (pc) => 'This phone is no longer connected to ' + pc + '.';

// The away banner: the first sentence in bold, the rest as text.
export function bannerParts(notice, connected, rowsAt, timeText) {
  const n = String(notice || '');
  const i = n.indexOf('. ');
  const head = i >= 0 ? n.slice(0, i + 1) : n;
  let rest = i >= 0 ? n.slice(i + 2) : '';
  if (!connected && rowsAt) rest += (rest ? ' ' : '') + 'Showing what was known at ' + timeText(rowsAt) + '.';
  return { head, rest, retry: !connected };
}

// ---- time and money ------------------------------------------------------

const two = (n) => String(n).padStart(2, '0');
export const timeOfDay = (ms) => { const d = new Date(ms); return two(d.getHours()) + ':' + two(d.getMinutes()); };

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const dayNumber = (ms) => { const d = new Date(ms); return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000); };

export function momentText(ms, now) {
  const diff = dayNumber(ms) - dayNumber(now);
  const t = timeOfDay(ms);
  if (diff === 0) return 'today ' + t;
  if (diff === -1) return 'yesterday ' + t;
  if (diff === 1) return 'tomorrow ' + t;
  const d = new Date(ms);
  if (Math.abs(diff) < 7) return DAYS[d.getDay()] + ' ' + t;
  return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + t;
}

export function durationText(ms) {
  const s = Math.max(0, ms / 1000);
  if (s < 90) return Math.round(s) + ' s';
  if (s < 3600) return Math.round(s / 60) + ' min';
  const h = Math.floor(s / 3600);
  return h + ' h ' + Math.round((s - h * 3600) / 60) + ' min';
}

export const moneyText = (v) => (Number(v) >= 100 ? '$' + Math.round(Number(v)) : '$' + (Number(v) || 0).toFixed(2));
export const baseName = (p) => String(p || '').split(/[/\\]/).filter(Boolean).pop() || String(p || '');
export const dayLabel = (ms, now) => {
  if (dayNumber(ms) === dayNumber(now)) return 'Today';
  const d = new Date(ms);
  return DAYS[d.getDay()] + ' ' + d.getDate() + ' ' + MONTHS[d.getMonth()];
};
export const shortWeekday = (ymd) => DAYS[new Date(ymd + 'T12:00:00').getDay()]?.slice(0, 3) || '';
