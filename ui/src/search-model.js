// The search panel's logic without the page: what a query asks, how the
// answers are drawn, and marking the query in snippets and paths.
import { lastComponent } from './sessions.js';
import { workspaceOf, relTime } from './lists.js';

export const TEXT_PLACEHOLDER = 'Search every conversation';
export const FILE_PLACEHOLDER = 'File name or path, e.g. src/main.ts';
export const LIMIT = 60;
export const TYPING_PAUSE_MS = 350;

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHtml = (s) => String(s ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);

// Every case-insensitive occurrence of the query in the text, marked, as
// HTML. The occurrences are found in the raw text and each piece is escaped
// on its own, so a query such as "lt" or "amp" can never match inside an
// escape the page added, and "a.b" is matched as the three letters it is.
export function markHtml(text, query) {
  const t = String(text ?? '');
  const q = String(query ?? '').trim();
  if (!q) return escapeHtml(t);
  const re = new RegExp(q.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&'), 'giu');
  let out = '', at = 0;
  for (const m of t.matchAll(re)) {
    out += escapeHtml(t.slice(at, m.index)) + '<mark>' + escapeHtml(m[0]) + '</mark>';
    at = m.index + m[0].length;
  }
  return out + escapeHtml(t.slice(at));
}

// What a run asks for, or null when the query is too short to ask anything.
export function request(query, byFile) {
  const q = String(query ?? '').trim();
  if (q.length < (byFile ? 3 : 2)) return null;
  return { cmd: byFile ? 'sessions_touching' : 'transcript_search', args: { query: q, limit: LIMIT } };
}

export const matchCount = (n) => `${n} ${n === 1 ? 'match' : 'matches'}`;

// The name of the workspace a session's folder belongs to.
export const workspaceName = (folder, roots) => lastComponent(workspaceOf(folder || '', roots || []));

// What the panel shows for its state:
//   { kind: 'error', text } | { kind: 'hint', text, small } | { kind: 'empty', text }
//   | { kind: 'cards', cards: [{ title, tip, meta, lines: [{ who, html }], open }] }
// `open` is the session entry handed to the open function.
export function view(st, roots, now) {
  const q = String(st.query ?? '').trim();
  if (st.error && q.length >= 2) return { kind: 'error', text: 'The search failed: ' + st.error };
  if (st.searching && request(q, st.byFile)) return { kind: 'hint', text: 'Searching…', small: '' };
  if (st.byFile) {
    if (q.length < 3) {
      return { kind: 'hint', text: 'Which sessions touched a file?', small: 'Type part of its name or path. Counts are the times Claude read or edited it.' };
    }
    const list = st.touches || [];
    if (!list.length) return { kind: 'empty', text: `No session read or edited a file matching “${q}”.` };
    return {
      kind: 'cards',
      cards: list.map((s) => ({
        title: s.title || '(untitled)',
        tip: s.cwd || '',
        meta: [workspaceName(s.cwd, roots), relTime(s.last_ms || 0, now), `edited ${s.edits || 0}×, read ${s.reads || 0}×`].join(' · '),
        lines: (s.paths || []).map((p) => ({ who: '', html: markHtml(p, q) })),
        open: { id: s.id, cwd: s.cwd || '', title: s.title || '', modified_ms: s.modified_ms || 0, hits: [] },
      })),
    };
  }
  if (q.length < 2) return { kind: 'hint', text: 'Search every conversation in every workspace.', small: 'Click a result to resume that session.' };
  const list = st.results || [];
  if (!list.length) return { kind: 'empty', text: `No conversation mentions “${q}”.` };
  return {
    kind: 'cards',
    cards: list.map((s) => ({
      title: s.title || '(untitled)',
      tip: s.cwd || '',
      meta: [workspaceName(s.cwd, roots), relTime(s.modified_ms || 0, now), matchCount(s.total || 0)].join(' · '),
      lines: (s.hits || []).map((h) => ({ who: h.role === 'user' ? 'you' : 'claude', html: markHtml(h.snippet, q) })),
      open: s,
    })),
  };
}

// The panel's runs: a typing pause before each, and only the answer of the
// latest run applied. `ask(cmd, args)` answers a promise; `changed()` is
// called whenever the state has something new to draw; `timers` is
// { set(fn, ms), clear(handle) } so tests can drive the pause.
export class SearchRuns {
  constructor({ ask, changed, timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h) } }) {
    this.ask = ask;
    this.changed = changed;
    this.timers = timers;
    this.st = { query: '', byFile: false, results: [], touches: [], error: '', searching: false };
    this.seq = 0;
    this.timer = null;
  }

  typed(text) {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => { this.timer = null; this.run(text); }, TYPING_PAUSE_MS);
  }

  setByFile(on, text) {
    this.st.byFile = !!on;
    return this.run(text);
  }

  async run(text) {
    if (this.timer !== null) { this.timers.clear(this.timer); this.timer = null; }
    const seq = ++this.seq;
    const st = this.st;
    st.query = String(text ?? '').trim();
    st.error = '';
    const req = request(st.query, st.byFile);
    if (!req) {
      st.results = [];
      st.touches = [];
      st.searching = false;
      this.changed();
      return;
    }
    st.searching = true;
    this.changed();
    let answer = null, error = '';
    try { answer = await this.ask(req.cmd, req.args); } catch (e) { error = e && e.message ? e.message : String(e); }
    if (seq !== this.seq) return;
    st.searching = false;
    const list = Array.isArray(answer) ? answer : [];
    if (error) { st.results = []; st.touches = []; st.error = error; } else if (st.byFile) st.touches = list; else st.results = list;
    this.changed();
  }
}
