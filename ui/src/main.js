// The main page: start-up, events, the session records and everything
// drawn around the consoles.
import '@xterm/xterm/css/xterm.css';
import './main.css';
import { invoke, listen, errText, windowLabel, shell } from './bridge.js';
import { setPlatform, themeFor, themeCssVars, themeTermColors, esc, THEMES, cleanQuote } from './model.js';
import { $, el, Banner, bindCloseButtons, confirmDialog, textPrompt, applyWording, LINUX_WORDING } from './ui-kit.js';
import { ConsolePoller, PathCache } from './console-core.js';
import { ConsoleView, fontFamily } from './consoles.js';
import {
  newRecord, displayName, clipLine, short8, transition, worktreeOf, nextSession, summaryTexts,
  backgroundThings, runningTaskIds, thingsChip, diagnosticsText, lastComponent, statusWord, workerLine, workersLabel,
} from './sessions.js';
import { loadState, defaultState, termSizeOf, guardLimitOf, budgetOf, settingsTab, SETTINGS_TABS, historyDays } from './state.js';
import {
  workspaceOf, pathUnder, relTime, mergeEarlier, recentlyActive, activeShown, activeOrder, rowSubLine,
  allSessionsModel, activeBadge, seedWorkspaces, writeName,
} from './lists.js';
import { commandLine, planSessions, dialogFlags, templateSummary, templateFlags, uuid4 } from './start.js';
import { Rail } from './rail.js';
import { createScreens } from './screens/controller.js';
import { screenMenuItems, screensSay, screenChoices, emptyState, WINDOW_KEYS } from './screens/model.js';
import { panelLabel } from './rail-model.js';

// ---- window role ---------------------------------------------------------

function windowRole() {
  const label = windowLabel();
  if (label === 'screen2' || label === 'screen3') return label;
  const q = new URLSearchParams(location.search).get('screen');
  if (q === '2') return 'screen2';
  if (q === '3') return 'screen3';
  return 'main';
}
const ROLE = windowRole();
const IS_MAIN = ROLE === 'main';

// ---- page state ------------------------------------------------------------

const P = {
  info: null,
  state: defaultState(),
  firstRun: false,
  past: [],
  pastReading: false,
  jobIds: new Set(),
  closed: {},
  templates: [],
  models: [],
  consoles: new Map(),
  facts: new Map(),
  ignored: new Set(),
  starting: new Set(),
  marked: new Set(),
  lastReply: new Map(),
  lastKeyAt: Date.now(),
  screenInputAt: 0,
  focused: document.hasFocus(),
  prefersDark: matchMedia('(prefers-color-scheme: dark)').matches,
  unreadOnly: false,
  folded: new Set(),
  expanded: new Set(),
  drawn: { active: '', all: '' },
  tooltip: '',
  title: '',
  notifyOk: false,
  activity: [],
};
const banner = new Banner($('banner'));
let rail = null;
let poller = null;
let screens = null;
const paths = new PathCache((cwd, candidates) => invoke('paths_resolve', { cwd, candidates }));

const records = () => P.state.sessions;
const recById = (id) => records().find((r) => r.id === id) || null;
const active = () => recById(P.state.activeId);
const settings = () => P.state.settings;

function facts(id) {
  if (!P.facts.has(id)) P.facts.set(id, { digest: null, plan: null, turns: null, remote: null, things: [], lastStop: null, workers: [], timers: {} });
  return P.facts.get(id);
}

// ---- logging and page-level guards ------------------------------------------

function log(level, msg) {
  invoke('ui_log', { level, msg: String(msg) }).catch(() => {});
}

window.addEventListener('error', (e) => {
  log('error', `${e.message} @ ${(e.filename || '').split('/').pop()}:${e.lineno}`);
});
window.addEventListener('unhandledrejection', (e) => {
  log('error', 'unhandled: ' + errText(e.reason));
});
const cspSeen = new Set();
document.addEventListener('securitypolicyviolation', (e) => {
  let scheme = 'inline';
  try { if (e.blockedURI && /^[a-z][a-z0-9+.-]*:/i.test(e.blockedURI)) scheme = new URL(e.blockedURI).protocol.replace(':', ''); } catch { /* inline */ }
  const key = (e.effectiveDirective || e.violatedDirective) + ' ' + scheme;
  if (cspSeen.has(key) || cspSeen.size >= 21) return;
  cspSeen.add(key);
  log('warn', 'content policy refused: ' + key);
});

function openUrl(url) {
  shell.openUrl(url).catch((e) => banner.show('Could not open the link: ' + errText(e)));
}

// Links open outside for http(s), stay for "#", do nothing otherwise.
document.addEventListener('click', linkGuard, true);
document.addEventListener('auxclick', linkGuard, true);
function linkGuard(e) {
  const a = e.target.closest && e.target.closest('a[href]');
  if (!a) return;
  const href = a.getAttribute('href') || '';
  if (href === '' || href.startsWith('#')) return;
  e.preventDefault();
  if (/^https?:\/\//i.test(href)) openUrl(href);
}

// ---- theme -----------------------------------------------------------------

function look() {
  const t = themeFor(settings().theme, P.prefersDark);
  return { theme: themeTermColors(t), fontFamily: fontFamily(settings().termFont), fontSize: termSizeOf(settings().termSize ?? 13) };
}

function applyTheme() {
  const t = themeFor(settings().theme, P.prefersDark);
  const root = document.documentElement;
  for (const [k, v] of Object.entries(themeCssVars(t))) root.style.setProperty(k, v);
  root.dataset.kind = t.kind;
  root.dataset.theme = t.id;
  root.dataset.density = settings().density || 'comfortable';
  const l = look();
  for (const c of P.consoles.values()) c.applyLook(l);
  shell.setTheme(t.kind).catch((e) => log('warn', 'window theme: ' + errText(e)));
}
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => {
  P.prefersDark = e.matches;
  if (settings().theme === 'system') applyTheme();
});

// ---- saving ---------------------------------------------------------------------

let saveTimer = null;
function stateValue() {
  const ui = { ...P.state.ui, ...(rail ? rail.stored() : {}) };
  if (!rail || !rail.stored().order) delete ui.order;
  return { version: 1, roots: P.state.roots, sessions: P.state.sessions, activeId: P.state.activeId, settings: P.state.settings, ui };
}
function saveSoon() {
  if (!IS_MAIN) { if (screens) screens.changed(); return; }
  if (screens) screens.afterSave();
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    invoke('store_save', { value: stateValue() }).catch((e) => console.warn('save failed', e));
  }, 400);
}
export async function saveNow() {
  clearTimeout(saveTimer);
  saveTimer = null;
  await invoke('store_save', { value: stateValue() });
}

// ---- consoles -------------------------------------------------------------------

function consoleFor(id) {
  if (!IS_MAIN) throw new Error('a console belongs to the main window');
  let c = P.consoles.get(id);
  if (!c) {
    c = new ConsoleView(id, {
      terms: $('terms'),
      invoke,
      look,
      openUrl,
      openFile: (file, line, col) => openInEditor(file, line, col),
      cwdOf: (sid) => recById(sid)?.cwd || '',
      paths,
      log,
      copyOnSelect: () => settings().copyOnSelect !== false,
      onCopied: () => flashPill(),
      onPress: () => dropClaudeText(),
      onClaudeCopied: async () => {
        let t = '';
        try { t = await navigator.clipboard.readText(); } catch { t = ''; }
        if (!t.trim()) return;
        P.pillText = t;
        const pill = $('quotePill');
        pill.style.left = ''; pill.style.right = '14px'; pill.style.top = '14px';
        pill.classList.remove('hidden');
        flashPill();
      },
      onNoClaudeCopy: () => {
        if (P.toldMouse) return;
        P.toldMouse = true;
        banner.show("Claude's full-screen view handles the mouse itself. Hold Shift while you drag to select text here - then Ctrl+C copies it and Quote in reply quotes it.", 'warn', 10000);
      },
      onSelection: (v) => updatePill(v),
      onScreen: (v, what, value) => screenNews(v, what, value),
      pageKey: (e) => isPageKey(e),
      onFindCount: (v, r) => { if (v.id === P.state.activeId) findCount(r); },
    });
    P.consoles.set(id, c);
  }
  return c;
}

function screenNews(view, what, value) {
  const r = recById(view.id);
  if (!r) return;
  if (what === 'trust' && value) log('info', `session ${short8(view.id)}: Claude asks whether to trust the folder`);
  if (what === 'mode' && value && r.permMode !== value) { r.permMode = value; scheduleRedraw(); }
}

function openInEditor(file, line, col) {
  invoke('open_in_editor', { editor: settings().editor || 'auto', custom: settings().editorCustom || '', file, line: line ?? null, col: col ?? null })
    .catch((e) => banner.show('Could not open the file: ' + errText(e)));
}

function startPoll() {
  poller = new ConsolePoller({
    invoke,
    log,
    deliver: (id, bytes) => {
      const c = P.consoles.get(id);
      return c ? c.write(bytes) : undefined;
    },
  });
  poller.run();
}

function onPtyExit(p) {
  const { id, code, seq } = p || {};
  const apply = () => {
    const r = recById(id);
    if (!r) return;
    r.running = false;
    r.status = 'exited';
    markClosed(r, Date.now());
    const f = facts(id);
    f.remote = null;
    f.things = [];
    r.lastMsg = code ? `exited with code ${code}` : 'session ended';
    if (code) activityAdd('exit', `${displayName(r)} exited with code ${code}`);
    r.lastEvent = Date.now();
    const c = P.consoles.get(id);
    if (c) c.notice(`claude exited${code ? ` (code ${code})` : ''} · click ${r.hasTranscript ? 'Resume' : 'Start'} to continue`);
    redraw();
    saveSoon();
  };
  if (poller) poller.waitFor(seq, apply);
  else apply();
}

// ---- selection pill ----------------------------------------------------------

function updatePill(view) {
  const pill = $('quotePill');
  if (view.id !== P.state.activeId || !$('findBar').classList.contains('hidden')) return;
  const sel = view.term.getSelection();
  if (!sel.trim()) { pill.classList.add('hidden'); return; }
  const area = $('terms').getBoundingClientRect();
  const pos = view.term.getSelectionPosition();
  pill.classList.remove('hidden', 'copied');
  pill.title = '';
  if (!pos) { pill.style.left = ''; pill.style.right = '14px'; pill.style.top = '14px'; return; }
  const cellW = area.width / view.term.cols, cellH = area.height / view.term.rows;
  const top0 = pos.start.y - view.term.buffer.active.viewportY;
  const bottom0 = pos.end.y - view.term.buffer.active.viewportY;
  const left = Math.min(Math.max(6, pos.start.x * cellW), area.width - pill.offsetWidth - 6);
  let top = top0 * cellH - pill.offsetHeight - 6;
  if (top < 0) top = Math.min((bottom0 + 1) * cellH + 6, area.height - pill.offsetHeight - 6);
  pill.style.right = '';
  pill.style.left = area.left - $('main').getBoundingClientRect().left + left + 'px';
  pill.style.top = area.top - $('main').getBoundingClientRect().top + top + 'px';
}
function pillText() {
  if (P.pillText) return P.pillText;
  const c = P.consoles.get(P.state.activeId);
  return c ? c.term.getSelection() : '';
}

// The pill hands its text to the compose box and the Remember dialog,
// which plug into PAGE when their parts of the page are built.
function bindPill() {
  const pill = $('quotePill');
  pill.addEventListener('mousedown', (e) => e.preventDefault());
  $('pillQuote').addEventListener('click', () => {
    const text = pillText();
    const plan = $('planview');
    if (!plan.classList.contains('hidden')) plan.classList.add('hidden');
    else P.consoles.get(P.state.activeId)?.clearSelection();
    pill.classList.add('hidden');
    P.pillText = '';
    if (PAGE.quote) PAGE.quote(text);
  });
  $('pillRemember').addEventListener('click', () => {
    const text = cleanQuote(pillText());
    P.consoles.get(P.state.activeId)?.clearSelection();
    pill.classList.add('hidden');
    P.pillText = '';
    const r = active();
    if (PAGE.remember) PAGE.remember(text, r ? { id: r.id, name: displayName(r) } : null);
  });
}

// Text that Claude copied stays in the pill until the next press or key.
function dropClaudeText() {
  if (!P.pillText) return;
  P.pillText = '';
  $('quotePill').classList.add('hidden');
}
document.addEventListener('keydown', (e) => {
  if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) dropClaudeText();
}, true);
function flashPill() {
  const pill = $('quotePill');
  pill.classList.add('copied');
  pill.title = 'Copied - paste it anywhere with Ctrl+V';
}

// ---- activity and notifications (kept small here; their panels fill them) ------

function activityAdd(kind, text, session) {
  P.activity.push({ at: Date.now(), kind, text, session: session || null });
  if (P.activity.length > 500) P.activity.splice(0, P.activity.length - 500);
}

function someoneHere() {
  const now = Date.now();
  return (document.hasFocus() && now - P.lastKeyAt < 120000) || now - P.screenInputAt < 120000;
}

function notify(kind, r, text) {
  if (!IS_MAIN) return;
  const want = kind === 'needs' ? settings().notifyNeeds !== false : !!settings().notifyDone;
  if (!want) return;
  invoke('attention', { critical: kind === 'needs' }).catch(() => {});
  const title = kind === 'needs' ? `⚠ ${displayName(r)} needs you` : `✓ ${displayName(r)} is done`;
  const ws = lastComponent(workspaceOf(r.cwd, P.state.roots));
  const body = text ? `${ws} · ${text}` : ws;
  invoke('toast', { title, body, session: r.id }).catch((e) => {
    log('warn', 'toast: ' + errText(e));
    if (P.notifyOk && typeof Notification !== 'undefined') {
      try { new Notification(title, { body }); } catch { /* not shown */ }
    }
  });
}

// ---- hook events -------------------------------------------------------------

function lookedAt(r) {
  return r.id === P.state.activeId && document.hasFocus() && document.visibilityState === 'visible';
}

let redrawTimer = null;
function scheduleRedraw() {
  if (redrawTimer) return;
  redrawTimer = setTimeout(() => { redrawTimer = null; redraw(); saveSoon(); }, 40);
}

function onHookEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  const name = ev.hook_event_name;
  try {
    handleHook(ev);
  } catch (e) {
    log('error', `hook handler (${name}): ${(e && (e.stack || e.message)) || e}`);
  }
}

function handleHook(ev) {
  const name = ev.hook_event_name;
  const tab = ev.bt_tab || ev.session_id;
  if (!tab || !name) return;
  let r = recById(tab);
  if (!r) {
    if (name === 'SessionEnd') return;
    r = newRecord({ id: tab, cwd: ev.cwd || '', external: true, status: 'idle', hasTranscript: true });
    P.state.sessions.push(r);
  }
  if (name === 'SessionStart') {
    const wt = worktreeOf(r.cwd, ev.cwd);
    if (wt) {
      r.worktree = wt;
      r.extraArgs = [];
      r.cwd = ev.cwd;
      log('info', `session ${short8(r.id)} runs in worktree ${wt}`);
    }
  }
  if (!r.external && ev.bt_tab && ev.session_id && ev.session_id !== r.id && ev.session_id !== r.claudeId) {
    if (P.ignored.has(ev.session_id)) return;
    if (name === 'SessionStart' && ev.source === 'startup') {
      P.ignored.add(ev.session_id);
      log('info', `session ${short8(r.id)}: a claude started inside its console is not followed`);
      return;
    }
    if (name !== 'SessionEnd') {
      r.claudeId = ev.session_id;
      log('info', `session ${short8(r.id)} now runs Claude's conversation ${short8(ev.session_id)}`);
      saveSoon();
    }
  } else if (ev.session_id === r.id && r.claudeId && name === 'SessionStart') {
    delete r.claudeId;
    saveSoon();
  }

  const looked = lookedAt(r);
  const before = r.status;
  const t = transition(r, ev, looked);
  const f = facts(r.id);
  if (name === 'Stop') {
    f.lastStop = { at: Date.now(), ids: runningTaskIds(ev) };
    const things = backgroundThings(ev);
    f.things = things;
    if (things.length) log('info', `session ${short8(r.id)} is ready with ${things.length} thing(s) still going on`);
  }
  if (name === 'SessionEnd') f.things = [];

  if (t.status !== before) log('info', `status ${short8(r.id)} ${before} -> ${t.status} (${name})${t.notify ? ' notify=' + t.notify : ''}`);
  r.status = t.status;
  if (t.msg !== undefined) r.lastMsg = t.msg;
  if (t.title && !r.autoTitle) r.autoTitle = t.title;
  if (t.transcript) r.hasTranscript = true;
  if (t.unread) r.unread = (r.unread || 0) + 1;
  r.lastEvent = Date.now();

  if (ev.permission_mode) r.permMode = ev.permission_mode;
  if (name === 'UserPromptSubmit') { delete r.runaway; delete r.collide; }
  if (name === 'PreToolUse') f.askText = askTextOf(ev);
  if (r.status === 'needs' && before !== 'needs') { if (f.askText) r.ask = f.askText; else delete r.ask; }
  if (r.status !== 'needs') delete r.ask;
  if (['SessionStart', 'Stop', 'UserPromptSubmit', 'Notification'].includes(name)) checkRemoteSoon(r.id, 1200);
  if (name === 'SessionEnd') f.remote = null;
  if (['Stop', 'UserPromptSubmit', 'SubagentStart', 'SubagentStop'].includes(name)) readDigestSoon(r.id);

  const newlyNeeds = r.status === 'needs' && before !== 'needs';
  let phoneOnly = null;
  if (!t.notify && !someoneHere()) {
    if (newlyNeeds) phoneOnly = 'needs';
    else if (name === 'Stop') phoneOnly = 'done';
  }
  if (name === 'Stop' && ev.transcript_path) {
    fetchLastReply(r.id, ev.transcript_path).then((reply) => {
      if (reply) r.lastMsg = 'claude: ' + clipLine(reply);
      activityAdd('done', reply ? `${displayName(r)} finished: ${clipLine(reply)}` : `${displayName(r)} finished`, r.id);
      if (t.notify) notify(t.notify, r, reply || r.lastMsg);
      redraw();
      saveSoon();
    });
  } else if (t.notify) {
    notify(t.notify, r, t.notify === 'needs' ? r.ask || r.lastMsg : r.lastMsg);
  }
  void phoneOnly; // phones are told by the phone panel's work
  if (name === 'Stop' && !ev.transcript_path) activityAdd('done', `${displayName(r)} finished`, r.id);
  if (newlyNeeds) activityAdd('needs', `${displayName(r)} needs you` + ((r.ask || r.lastMsg) ? ': ' + (r.ask || r.lastMsg) : ''), r.id);
  if (name === 'SessionEnd' && r.status === 'exited') activityAdd('end', `${displayName(r)} ended`, r.id);
  if (name === 'Stop' || name === 'SessionEnd') setTimeout(readPast, 2500);
  scheduleRedraw();
}

function askTextOf(ev) {
  const ti = ev.tool_input || {};
  if (ev.tool_name === 'Bash' && ti.command) return clipLine(ti.command);
  if (ti.file_path) return (ev.tool_name || 'Edit') + ' ' + lastComponent(ti.file_path);
  if (Array.isArray(ti.questions) && ti.questions[0] && ti.questions[0].question) return clipLine(ti.questions[0].question);
  return '';
}

async function fetchLastReply(id, path) {
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  await sleep(300);
  for (let i = 0; i < 8; i++) {
    if (i) await sleep(400);
    let timer;
    const answer = await Promise.race([
      invoke('last_reply', { path }).catch(() => null),
      new Promise((res) => { timer = setTimeout(() => res(null), 1000); }),
    ]);
    clearTimeout(timer);
    const text = typeof answer === 'string' ? answer : answer && typeof answer.text === 'string' ? answer.text : '';
    if (text && text !== P.lastReply.get(id)) { P.lastReply.set(id, text); return text; }
  }
  return null;
}

// ---- per-session facts: digest, remote control ----------------------------------

function readDigestSoon(id, ms = 900) {
  const f = facts(id);
  clearTimeout(f.timers.digest);
  f.timers.digest = setTimeout(async () => {
    try {
      f.digest = await invoke('session_digest', { session: recById(id)?.claudeId || id });
      const r = recById(id);
      if (r && !r.permMode && f.digest && f.digest.permission_mode) r.permMode = f.digest.permission_mode;
      scheduleRedraw();
    } catch (e) { log('warn', 'digest: ' + errText(e)); }
  }, ms);
}

function checkRemoteSoon(id, ms = 1200) {
  if (!IS_MAIN) return;
  const f = facts(id);
  clearTimeout(f.timers.remote);
  f.timers.remote = setTimeout(() => checkRemote(id), ms);
}

async function checkRemote(id) {
  const r = recById(id);
  if (!r) return;
  const f = facts(id);
  let on = null;
  try {
    const a = await invoke('session_remote', { session: r.claudeId || r.id });
    const runs = r.running || (r.external && r.status !== 'exited');
    const thisRun = r.external || !r.spawnedAt || (a && a.at_ms >= r.spawnedAt - 5000);
    if (a && a.active && runs && thisRun) on = { url: a.url || null };
  } catch (e) { log('warn', 'remote: ' + errText(e)); }
  const was = !!f.remote;
  f.remote = on;
  if (was !== !!on) { log('info', `remote control ${on ? 'on' : 'off'} ${short8(id)}`); redraw(); }
}

// ---- earlier sessions --------------------------------------------------------------

async function readPast() {
  if (P.pastReading) return;
  P.pastReading = true;
  try {
    const list = await invoke('past_sessions', { limit: 400 });
    P.past = Array.isArray(list) ? list : [];
    redraw();
  } catch (e) {
    log('error', 'past sessions: ' + errText(e));
  } finally {
    P.pastReading = false;
  }
}

function earlier() {
  return mergeEarlier(P.past, { names: P.state.ui.names || {}, closed: P.closed, jobIds: P.jobIds });
}

function markClosed(r, at) {
  P.closed[r.id] = at;
  if (r.claudeId) P.closed[r.claudeId] = at;
}

function rememberName(r) {
  P.state.ui.names = writeName(P.state.ui.names || {}, [r.id, r.claudeId], r.name);
}

// ---- drawing -------------------------------------------------------------------

function rowHtml(r, { allPanel }) {
  const f = facts(r.id);
  const cls = ['sess', 'st-' + r.status];
  if (r.id === P.state.activeId) cls.push('active');
  if (r.unread > 0) cls.push('unread');
  if (r.pinned) cls.push('pinned');
  if (r.runaway || r.collide) cls.push('warned');
  const tags = [];
  const modeWords = { plan: 'plan', acceptEdits: 'accept edits', bypassPermissions: 'bypass', dontAsk: "don't ask" };
  if (r.permMode && modeWords[r.permMode]) tags.push(`<span class="tag${r.permMode === 'bypassPermissions' ? ' danger' : ''}">${modeWords[r.permMode]}</span>`);
  if (f.remote) tags.push('<span class="tag" title="Remote Control is on: this session can be continued from Claude\'s website or the phone">remote</span>');
  if (r.runsOn) tags.push(`<span class="tag" title="Runs on ${esc(r.runsOn.label)} (${esc(r.runsOn.model)}), not on Claude">${esc(r.runsOn.label)}</span>`);
  const things = f.things && f.things.length && r.running ? thingsChip(f.things).text : '';
  const sub = rowSubLine(r, { roots: P.state.roots, activePanel: !allPanel, things });
  const right = r.unread > 0 ? `<span class="count">${r.unread}</span>` : `<span class="when">${relTime(r.lastEvent || 0, Date.now())}</span>`;
  const del = allPanel ? '<button class="del" data-del="1" title="Delete this session: its conversation goes to the trash">✕</button>' : '';
  const name = displayName(r);
  return `<div class="${cls.join(' ')}" data-id="${esc(r.id)}" tabindex="0" role="button" title="${esc(statusWord(r.status) + ' - ' + r.cwd)}" aria-label="${esc(name + ', ' + statusWord(r.status))}">` +
    `<div class="l1">${r.pinned ? '<span class="pin" title="Pinned">📌</span>' : ''}<span class="dot st-${r.status}"></span><span class="nm">${esc(name)}</span>${tags.join('')}<span class="right">${right}</span>${del}</div>` +
    `<div class="l2">${esc(sub)}</div></div>`;
}

function drawActive() {
  const shown = activeOrder(activeShown(records(), P.unreadOnly));
  let html;
  if (!shown.length) {
    html = P.unreadOnly
      ? '<div class="emptylist"><b>Nothing unread.</b><div>Sessions that need you or have finished show up here.</div></div>'
      : '<div class="emptylist"><b>Nothing running.</b><div>Start a session, or resume one from All Sessions.</div></div>';
  } else {
    const needs = shown.filter((r) => r.status === 'needs');
    const rest = shown.filter((r) => r.status !== 'needs');
    html = '';
    if (needs.length) {
      html += `<div class="head">Needs you <span class="count">${needs.length}</span></div>` + needs.map((r) => rowHtml(r, {})).join('');
      if (rest.length) html += '<div class="head">Everything else</div>';
    }
    html += rest.map((r) => rowHtml(r, {})).join('');
  }
  paintList($('activeList'), 'active', html);
}

function drawAll() {
  const filter = $('search').value.trim();
  const now = Date.now();
  const groups = allSessionsModel(records(), earlier(), P.state.roots, filter, now);
  let html = '';
  if (!groups.length) html = `<div class="emptylist">${filter ? 'No session matches.' : 'No workspaces yet - add one in Settings.'}</div>`;
  for (const g of groups) {
    const name = lastComponent(g.ws);
    const folded = P.folded.has(g.ws) && g.needs === 0;
    html += `<div class="ghead" tabindex="0" data-ws="${esc(g.ws)}" title="${esc(g.ws)}"><span class="caret">${folded ? '▸' : '▾'}</span><span class="nm">${esc(name)}</span>` +
      (g.needs ? `<span class="badge needs">${g.needs}</span>` : '') + (g.unread ? `<span class="badge unread">${g.unread}</span>` : '') +
      `<button class="plus" data-new="${esc(g.ws)}" title="New session in ${esc(name)}">＋</button></div>`;
    if (folded) continue;
    if (!g.buckets.length) { html += '<div class="none">No sessions yet</div>'; continue; }
    const heads = g.buckets.length > 1 || g.buckets[0].name !== '';
    for (const b of g.buckets) {
      const full = b.name ? g.ws.replace(/\/+$/, '') + '/' + b.name : g.ws;
      if (heads) html += `<div class="bhead" title="${esc(full)}">${esc(b.name || name + ' (root)')}<button class="plus" data-newdir="${esc(full)}" title="New session here">＋</button></div>`;
      html += b.live.map((r) => rowHtml(r, { allPanel: true })).join('');
      if (b.earlier.length) {
        const key = g.ws + '\n' + b.name;
        const all = filter || P.expanded.has(key);
        if (!heads) html += '<div class="sub">Earlier sessions · click to resume</div>';
        for (const e of all ? b.earlier : b.earlier.slice(0, 3)) html += earlierHtml(e, g.ws, now);
        if (b.earlier.length > 3 && !filter) html += `<button class="more" data-more="${esc(key)}">${P.expanded.has(key) ? 'Show fewer' : `Show ${b.earlier.length - 3} more`}</button>`;
      }
    }
  }
  paintList($('groups'), 'all', html);
}

function earlierHtml(e, ws, now) {
  const recent = recentlyActive(e, now);
  const under = pathUnder(e.cwd, ws);
  const second = [under, e.first_prompt && e.first_prompt !== e.title ? clipLine(e.first_prompt) : ''].filter(Boolean).join(' · ');
  return `<div class="sess earlier${recent ? ' recent' : ''}" data-past="${esc(e.id)}" tabindex="0" role="button" title="${esc(recent ? 'Active in the last few minutes - may be open in a terminal - ' + e.cwd : 'Resume - ' + e.cwd)}">` +
    `<div class="l1"><span class="nm">${esc(e.title || '(untitled)')}</span><span class="right">${recent ? 'active' : relTime(e.modified_ms || 0, now)}</span>` +
    '<button class="del" data-del="1" title="Delete this session: its conversation goes to the trash">✕</button></div>' +
    `<div class="l2">${esc(second)}</div></div>`;
}

// Paints a list only when its HTML changed, keeping the focused row.
function paintList(node, key, html) {
  if (P.drawn[key] === html) return;
  P.drawn[key] = html;
  const f = document.activeElement;
  const keep = f && node.contains(f) ? (f.dataset.id ? `[data-id="${CSS.escape(f.dataset.id)}"]` : f.dataset.past ? `[data-past="${CSS.escape(f.dataset.past)}"]` : f.dataset.ws ? `[data-ws="${CSS.escape(f.dataset.ws)}"]` : null) : null;
  node.innerHTML = html;
  if (keep) node.querySelector(keep)?.focus();
}

function drawSummary() {
  const t = summaryTexts(records());
  $('summary').textContent = t.summary;
  if (!IS_MAIN) return;
  if (t.tooltip !== P.tooltip) {
    P.tooltip = t.tooltip;
    invoke('tray_status', { tooltip: t.tooltip }).catch(() => {});
  }
  if (t.title !== P.title) {
    P.title = t.title;
    document.title = t.title;
    shell.setTitle(t.title).catch(() => {});
  }
}

function drawBar() {
  // A follower shows no console: its main area keeps the empty state.
  const r = IS_MAIN ? active() : null;
  const viewOpen = !!document.querySelector('main > .view:not(.hidden)');
  $('work').classList.toggle('hidden', viewOpen);
  $('bar').classList.toggle('hidden', !r || viewOpen);
  $('empty').classList.toggle('hidden', !!r);
  $('moreMenu').classList.add('hidden');
  if (!r) return;
  const f = facts(r.id);
  const others = records().filter((x) => x.id !== r.id && x.status === 'needs');
  const next = $('btnNext');
  next.classList.toggle('hidden', others.length === 0);
  if (others.length) {
    next.textContent = others.length === 1 ? 'Next: ' + displayName(others[0]) : `${others.length} need you`;
    next.title = others.map(displayName).join(', ') + (others.length === 1 ? ' is waiting for you. Click to go there.' : ' are waiting for you. Click to go there.');
  }
  $('barDot').className = 'dot st-' + r.status;
  $('barTitle').textContent = displayName(r);
  const sub = [];
  if (r.runsOn) sub.push(`on ${r.runsOn.label} (${r.runsOn.model})`);
  if (r.worktree) sub.push('worktree ' + r.worktree);
  sub.push(r.cwd);
  if (r.external) sub.push('running in a plain terminal');
  $('barSub').textContent = sub.join('  ·  ');
  $('barRemote').classList.toggle('hidden', !f.remote);
  $('btnRemoteOpen').disabled = !(f.remote && f.remote.url);
  const modeWords = { plan: 'plan mode', acceptEdits: 'accepts edits', bypassPermissions: 'bypasses permissions', dontAsk: "doesn't ask", auto: 'auto mode' };
  const st = $('barState');
  st.className = 'state st-' + r.status;
  st.textContent = statusWord(r.status) + (r.permMode && modeWords[r.permMode] ? ', ' + modeWords[r.permMode] : '');
  const things = f.things || [];
  const bg = $('barBg');
  const showBg = r.running && r.status !== 'working' && r.status !== 'starting' && things.length > 0;
  bg.classList.toggle('hidden', !showBg);
  if (showBg) { const c = thingsChip(things); bg.textContent = c.text; bg.title = c.tip; }
  const resume = $('btnResume');
  const canResume = !r.running && (r.status === 'exited' || r.status === 'suspended' || r.external);
  resume.classList.toggle('hidden', !canResume);
  resume.textContent = r.external ? 'Adopt here' : r.hasTranscript ? 'Resume' : 'Start';
  $('btnClose').textContent = r.running ? 'Close' : 'Remove';
  $('btnWorkers').classList.toggle('hidden', !(f.workers.length || r.workers));
  $('btnWorkers').textContent = workersLabel(f.workers) || 'Workers';
  foldBar();
}

const FOLDABLE = ['barUsage', 'barPhone', 'btnCode', 'btnDetails', 'btnBrowser', 'btnWorkers', 'btnShells', 'btnChanges', 'btnPlan', 'barRemote', 'barBg', 'barState'];
function foldBar() {
  const bar = $('bar');
  for (const id of FOLDABLE) $(id).classList.remove('tucked');
  const title = $('barTitle');
  const tooWide = () => bar.scrollWidth > bar.clientWidth + 1 || (title.clientWidth < 220 && title.clientWidth < title.scrollWidth);
  for (const id of FOLDABLE) {
    if (!tooWide()) break;
    const n = $(id);
    if (n.classList.contains('hidden')) continue;
    n.classList.add('tucked');
  }
  const tucked = $('barTucked');
  tucked.innerHTML = '';
  const buttons = FOLDABLE.filter((id) => id.startsWith('btn') && $(id).classList.contains('tucked'));
  for (const id of buttons) {
    const b = $(id);
    tucked.appendChild(el('button', { title: b.title, onclick: () => { $('moreMenu').classList.add('hidden'); b.click(); } }, b.textContent || b.getAttribute('aria-label') || b.title));
  }
  if (buttons.length) tucked.appendChild(el('hr'));
}

function redraw() {
  drawActive();
  drawAll();
  drawSummary();
  drawBar();
  if (rail) {
    const b = activeBadge(records());
    rail.setBadge('active', b.text, b.kind);
  }
}

// ---- selecting -------------------------------------------------------------------

function select(id, { fromPhone = false } = {}) {
  if (!IS_MAIN) { screens.callMain('select', [id]); return; }
  const r = recById(id);
  if (!r) return;
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  const f = facts(id);
  if (!f.digest) readDigestSoon(id, 0);
  checkRemote(id);
  $('quotePill').classList.add('hidden');
  const prev = P.state.activeId;
  if (prev && prev !== id) P.consoles.get(prev)?.hide();
  P.state.activeId = id;
  r.unread = 0;
  P.marked.delete(id);
  if (r.status === 'done') r.status = 'idle';
  if (IS_MAIN) consoleFor(id).show();
  if (r.external && !r.running && !looksOpenElsewhere(r)) {
    r.external = false;
    r.status = 'suspended';
    r.lastMsg = '';
    log('info', `release ${short8(id)}: no longer looks open elsewhere`);
  }
  if (IS_MAIN && !r.external && !r.running && r.status === 'suspended') {
    startRecord(r, { resume: true });
  } else if (IS_MAIN && r.external && !r.running) {
    consoleFor(id).notice('This session may still be running in a terminal (it was active in the last few minutes). Close it there first, then click "Adopt here" to continue it in Brambletide.');
  }
  void fromPhone;
  redraw();
  saveSoon();
}

function looksOpenElsewhere(r) {
  if (P.info && P.info.global_hooks) return r.status !== 'exited';
  const e = P.past.find((p) => p.id === r.id || p.id === r.claudeId);
  return !!e && Date.now() - (e.modified_ms || 0) < 300000;
}

function resumePast(entry, { fromPhone = false } = {}) {
  if (!IS_MAIN) { $('dlgHistory').close(); screens.callMain('resumePast', [entry.id]); return; }
  $('dlgHistory').close();
  let r = recById(entry.id);
  if (!r) {
    const recent = recentlyActive(entry, Date.now());
    r = newRecord({
      id: entry.id, cwd: entry.cwd || '', name: (P.state.ui.names || {})[entry.id] || '', autoTitle: clipLine(entry.title || '', 80),
      hasTranscript: true, lastEvent: entry.modified_ms || Date.now(),
      status: recent ? 'idle' : 'suspended', external: recent, lastMsg: recent ? 'may be open in a terminal' : '',
    });
    P.state.sessions.push(r);
  }
  if (fromPhone && P.state.activeId && P.state.activeId !== r.id) {
    if (!r.external && !r.running && r.status === 'suspended') startRecord(r, { resume: true });
    banner.show(`${displayName(r)} was opened from your phone. It is in the list.`, 'warn', 5000);
    redraw();
    saveSoon();
    return;
  }
  select(r.id);
}

function openById(id) {
  if (recById(id)) { select(id); return; }
  const e = earlier().find((x) => x.id === id);
  if (e) { resumePast(e); return; }
  banner.show("That session's conversation is no longer on this machine.");
}

// ---- starting, closing, deleting ---------------------------------------------------

async function startRecord(r, { resume = false, args, prompt = '' } = {}) {
  if (P.starting.has(r.id)) return;
  P.starting.add(r.id);
  const c = consoleFor(r.id);
  if (r.id === P.state.activeId) c.show();
  if (args) r.extraArgs = args;
  r.status = 'starting';
  const argv = commandLine(r, { resume, prompt });
  r.external = false;
  r.lastEvent = Date.now();
  facts(r.id).remote = null;
  r.spawnedAt = Date.now();
  redraw();
  try {
    if (r.runsOn) {
      const entry = P.models.find((m) => m.id === r.runsOn.entry);
      if (entry && entry.local && !['running', 'outside'].includes(entry.state)) c.notice(`starting ${entry.name}: loading the model takes a moment`);
      await invoke('models_ready', { id: r.runsOn.entry });
    }
    const { cols, rows } = c.size();
    await invoke('session_spawn', { id: r.id, cwd: r.cwd, args: argv, cols, rows, runsOn: r.runsOn || null });
    if (recById(r.id) !== r) {
      invoke('session_kill', { id: r.id }).catch(() => {});
      log('info', `start ${short8(r.id)}: closed while starting, ended`);
      return;
    }
    c.started(cols, rows);
    r.running = true;
    if (r.workers) invoke('workers_allow', { id: r.id, on: true }).catch(() => {});
    if (resume && r.hasTranscript) c.notice(`resumed ${short8(r.id)} in ${r.cwd}`);
    activityAdd('start', `${displayName(r)} ${resume && r.hasTranscript ? 'resumed' : 'started'}`, r.id);
  } catch (e) {
    if (recById(r.id) === r) {
      r.status = 'exited';
      c.notice('could not start claude: ' + errText(e));
      log('warn', `start ${short8(r.id)} failed: ${errText(e)}`);
    }
  } finally {
    P.starting.delete(r.id);
    redraw();
    saveSoon();
  }
}

function createSessions(opts) {
  const plan = planSessions({ ...opts, entries: P.models }, uuid4);
  if (plan.runsOn) log('info', `new session runs on ${plan.runsOn.entry}/${plan.runsOn.model}`);
  const recs = plan.sessions.map((s) => {
    const r = newRecord({ ...s.rec });
    if (!r.runsOn) delete r.runsOn;
    P.state.sessions.push(r);
    return { r, s };
  });
  if (recs.length > 1) log('info', `tries: ${recs.length} sessions started as one group`);
  const first = recs[0].r;
  if (opts.fromPhone && P.state.activeId) banner.show(`${displayName(first)} was opened from your phone. It is in the list.`, 'warn', 5000);
  else { P.state.activeId = first.id; select(first.id); }
  for (const { r, s } of recs) startRecord(r, { args: s.args, prompt: s.prompt });
}

async function closeSession(id, { ask = true } = {}) {
  if (!IS_MAIN) { screens.callMain('closeSession', [id]); return; }
  const r = recById(id);
  if (!r) return;
  if (ask && r.running && (r.status === 'working' || r.status === 'needs')) {
    const reason = r.status === 'working' ? 'Claude is still working in it' : 'It is waiting for your answer';
    if (!(await confirmDialog(`Close ${displayName(r)}?`, `${reason}. Closing ends it now. The conversation is kept: resume it from Earlier sessions.`))) return;
  }
  if (r.running || r.status === 'starting') invoke('session_kill', { id }).catch(() => {});
  rememberName(r);
  if (r.running) markClosed(r, Date.now() + 3000);
  const c = P.consoles.get(id);
  if (c) { c.dispose(); P.consoles.delete(id); }
  const f = P.facts.get(id);
  if (f) for (const t of Object.values(f.timers)) clearTimeout(t);
  P.facts.delete(id);
  P.state.sessions = P.state.sessions.filter((x) => x !== r);
  setTimeout(readPast, 2500);
  if (P.state.activeId === id) {
    const next = records().filter((x) => x.running).sort((a, b) => b.lastEvent - a.lastEvent)[0];
    P.state.activeId = null;
    if (next) select(next.id);
    else for (const v of P.consoles.values()) v.hide();
  }
  redraw();
  saveSoon();
}

async function deleteSession(id) {
  if (!IS_MAIN) { screens.callMain('deleteSession', [id]); return; }
  const r = recById(id);
  const e = earlier().find((x) => x.id === id);
  const name = r ? displayName(r) : (e && e.title) || '(untitled)';
  const parts = [`"${name}" leaves Brambletide and its conversation is moved to the trash. It can no longer be resumed - unless you restore it from the trash.`];
  if (r && r.running) parts.push('Its console is running here and is ended first.');
  if ((r && r.external) || (!r && e && recentlyActive(e, Date.now()))) parts.push('It was active in the last few minutes and may still be open in a terminal - close it there first.');
  if (!(await confirmDialog('Delete this session?', parts.join(' ')))) return;
  const session = r ? r.claudeId || r.id : id;
  try {
    if (r) await closeSession(id, { ask: false });
    for (let i = 0; i < 15; i++) {
      const running = await invoke('sessions_running', {}).catch(() => []);
      if (!Array.isArray(running) || !running.includes(id)) break;
      await new Promise((res) => setTimeout(res, 200));
    }
    await invoke('session_delete', { session });
    P.past = P.past.filter((p) => p.id !== id && p.id !== session);
    const names = { ...(P.state.ui.names || {}) };
    delete names[id];
    delete names[session];
    P.state.ui.names = names;
    log('info', `session ${short8(id)} deleted`);
  } catch (err) {
    banner.show('Could not delete the session: ' + errText(err));
  }
  redraw();
  saveSoon();
  setTimeout(readPast, 2500);
}

async function renameSession(id) {
  const r = recById(id);
  if (!r) return;
  const input = $('renameInput');
  input.value = displayName(r);
  const d = $('dlgRename');
  d.returnValue = '';
  d.showModal();
  input.select();
  await new Promise((res) => d.addEventListener('close', res, { once: true }));
  if (d.returnValue === 'ok') {
    r.name = input.value.trim();
    rememberName(r);
    redraw();
    saveSoon();
  }
  P.consoles.get(P.state.activeId)?.focus();
}

// ---- new-session dialog ------------------------------------------------------

function currentWorkspace() {
  const r = active();
  if (r) return workspaceOf(r.cwd, P.state.roots);
  const latest = [...records()].sort((a, b) => b.lastEvent - a.lastEvent)[0];
  const newest = [...P.past].sort((a, b) => (b.modified_ms || 0) - (a.modified_ms || 0))[0];
  const latestAt = latest ? latest.lastEvent : -1, newestAt = newest ? newest.modified_ms || 0 : -1;
  const cand = latestAt >= newestAt ? latest && latest.cwd : newest && newest.cwd;
  if (cand) {
    const ws = workspaceOf(cand, P.state.roots);
    if (P.state.roots.includes(ws)) return ws;
  }
  return P.state.roots[0] || '';
}

const rootKey = (p) => String(p || '').replace(/\/+$/, '');

function fillRootDefaults(ws) {
  const d = (settings().rootDefaults || {})[rootKey(ws)] || {};
  $('newMode').value = d.mode || '';
  $('newModel').value = d.model || '';
}

async function fillRepos(ws) {
  const box = $('newRepos');
  box.innerHTML = '';
  if (!ws) return;
  let dirs = [];
  try { dirs = await invoke('list_dirs', { path: ws }); } catch { dirs = []; }
  if (!Array.isArray(dirs) || !dirs.length) return;
  box.appendChild(el('span', { class: 'hint' }, `Repos in ${lastComponent(ws)}:`));
  for (const d of dirs) {
    box.appendChild(el('button', { type: 'button', class: 'chip' + (d.git ? ' git' : ''), onclick: () => { $('newCwd').value = rootKey(ws) + '/' + d.name; } }, d.name));
  }
}

function fillTemplates() {
  const sel = $('newTemplate');
  sel.innerHTML = '';
  sel.appendChild(el('option', { value: '' }, 'None - set it up below'));
  for (const t of P.templates) sel.appendChild(el('option', { value: t.id }, `${t.name} - ${templateSummary(t)}`));
  $('newTplRow').classList.toggle('hidden', P.templates.length === 0);
  $('newTplDelete').classList.add('hidden');
}

function openNew({ folder, workspace } = {}) {
  if (!IS_MAIN) { screens.callMain('openNew', [{ folder, workspace }]); return; }
  const ws = workspace || (folder ? workspaceOf(folder, P.state.roots) : currentWorkspace());
  const sel = $('newRoot');
  sel.innerHTML = '';
  for (const r of P.state.roots) sel.appendChild(el('option', { value: r, selected: rootKey(r) === rootKey(ws) }, `${lastComponent(r)} — ${r}`));
  sel.appendChild(el('option', { value: '' }, 'Other folder…'));
  if (!P.state.roots.some((r) => rootKey(r) === rootKey(ws))) sel.value = P.state.roots.length ? sel.value : '';
  $('newCwd').value = folder || workspace || sel.value || '';
  $('newName').value = '';
  $('newPrompt').value = '';
  $('newWorktree').checked = false;
  $('newRemember').checked = false;
  $('newTries').value = '1';
  $('newTriesHelp').classList.add('hidden');
  $('newErr').textContent = '';
  fillRootDefaults(sel.value);
  fillTemplates();
  fillRepos(sel.value);
  const d = $('dlgNew');
  d.returnValue = '';
  d.showModal();
  $('newCwd').focus();
}

// Answers the folder check's sentence, or null when the folder is fine.
async function folderProblem(folder, worktree) {
  let isDir = false;
  try { isDir = !!(await invoke('path_is_dir', { path: folder })); } catch { isDir = false; }
  if (!isDir) return 'That folder does not exist.';
  if (worktree) {
    let st = null;
    try { st = await invoke('folder_status', { path: folder }); } catch { st = null; }
    if (!st || !st.git) return 'A worktree needs a git repository - this folder is not inside one.';
    if (!st.trusted) return 'Claude has not been trusted in this folder yet, and --worktree needs that. Start once without a worktree, accept Claude\'s trust prompt - after that worktree sessions work here.';
  }
  return null;
}

function addWorkspaceFor(folder) {
  const ws = workspaceOf(folder, P.state.roots);
  if (!P.state.roots.includes(ws)) P.state.roots.push(folder);
}

function bindNewDialog() {
  const d = $('dlgNew');
  $('newRoot').addEventListener('change', async () => {
    const v = $('newRoot').value;
    if (!v) {
      $('newRepos').innerHTML = '';
      try {
        const picked = await shell.pickFolder('Choose a folder for the session', $('newCwd').value);
        if (picked) $('newCwd').value = picked;
      } catch { /* no picker */ }
      return;
    }
    $('newCwd').value = v;
    fillRootDefaults(v);
    fillRepos(v);
  });
  $('newBrowse').addEventListener('click', async () => {
    try {
      const picked = await shell.pickFolder('Choose a folder for the session', $('newCwd').value);
      if (picked) $('newCwd').value = picked;
    } catch { /* no picker */ }
  });
  $('newTries').addEventListener('input', () => $('newTriesHelp').classList.toggle('hidden', Number($('newTries').value) <= 1));
  $('newTemplate').addEventListener('change', () => {
    const t = P.templates.find((x) => x.id === $('newTemplate').value);
    $('newTplDelete').classList.toggle('hidden', !t);
    if (!t) return;
    $('newCwd').value = t.folder || '';
    $('newName').value = t.name || '';
    $('newPrompt').value = t.prompt || '';
    $('newMode').value = t.mode || '';
    $('newModel').value = t.model || '';
    $('newWorktree').checked = !!t.worktree;
    $('newTries').value = String(t.tries || 1);
  });
  $('newTplDelete').addEventListener('click', async () => {
    const t = P.templates.find((x) => x.id === $('newTemplate').value);
    if (!t) return;
    if (!(await confirmDialog('Delete this template?', `"${t.name}" is removed. Sessions started from it are not affected.`))) return;
    try { await invoke('template_delete', { id: t.id }); } catch (e) { $('newErr').textContent = errText(e); }
    await readTemplates();
    fillTemplates();
  });
  $('newSaveTpl').addEventListener('click', async () => {
    const folder = $('newCwd').value.trim();
    if (!folder) { $('newErr').textContent = 'A template needs a folder.'; return; }
    const chosen = P.templates.find((x) => x.id === $('newTemplate').value);
    const def = (chosen && chosen.name) || $('newName').value.trim() || clipLine($('newPrompt').value, 40) || lastComponent(folder);
    const name = await textPrompt('Save as a template', 'Name of the template (the same name replaces it):', def);
    if (!name) return;
    const template = {
      id: '', name, folder, prompt: $('newPrompt').value.trim(), model: $('newModel').value.trim(), mode: $('newMode').value,
      worktree: $('newWorktree').checked, tries: Math.max(1, Number($('newTries').value) || 1),
    };
    try {
      const saved = await invoke('template_save', { template });
      await readTemplates();
      fillTemplates();
      const id = (saved && saved.id) || (P.templates.find((t) => t.name === name) || {}).id;
      if (id) { $('newTemplate').value = id; $('newTplDelete').classList.remove('hidden'); }
    } catch (e) {
      $('newErr').textContent = 'Could not save the template: ' + errText(e);
    }
  });
  d.querySelector('form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const folder = $('newCwd').value.trim();
    const tries = Math.max(1, Math.floor(Number($('newTries').value) || 1));
    const prompt = $('newPrompt').value;
    const worktree = $('newWorktree').checked || tries > 1;
    if (tries > 1 && !prompt.trim()) { $('newErr').textContent = 'Parallel tries need a first prompt - it is what every try is given.'; return; }
    const problem = await folderProblem(folder, worktree);
    if (problem) { $('newErr').textContent = problem; return; }
    addWorkspaceFor(folder);
    const mode = $('newMode').value, model = $('newModel').value.trim();
    if ($('newRemember').checked) {
      const ws = rootKey(workspaceOf(folder, P.state.roots));
      const all = { ...(settings().rootDefaults || {}) };
      const entry = {};
      if (mode) entry.mode = mode;
      if (model) entry.model = model;
      if (Object.keys(entry).length) all[ws] = entry; else delete all[ws];
      settings().rootDefaults = all;
    }
    d.close('ok');
    createSessions({ folder, name: $('newName').value.trim(), worktree, prompt, tries, flags: dialogFlags(mode, model) });
    saveSoon();
  });
  d.addEventListener('close', () => P.consoles.get(P.state.activeId)?.focus());
}

async function readTemplates() {
  try {
    const t = await invoke('templates_list', {});
    P.templates = Array.isArray(t) ? t : [];
  } catch (e) {
    P.templates = [];
    log('warn', 'templates: ' + errText(e));
  }
}

async function runTemplate(t) {
  if (!IS_MAIN) { screens.callMain('runTemplate', [t]); return; }
  const worktree = !!t.worktree || (t.tries || 1) > 1;
  const problem = await folderProblem(t.folder, worktree);
  const say = problem || ((t.tries || 1) > 1 && !String(t.prompt || '').trim() ? 'parallel tries need a first prompt.' : null);
  if (say) { banner.show(`Template "${t.name}": ${say}`); return; }
  addWorkspaceFor(t.folder);
  log('info', 'template run');
  createSessions({ folder: t.folder, name: t.name, worktree, prompt: t.prompt || '', tries: t.tries || 1, flags: templateFlags(t) });
}

function drawRunMenu() {
  const m = $('runMenu');
  m.innerHTML = '';
  if (!P.templates.length) m.appendChild(el('div', { class: 'hint' }, 'No templates yet. Set up a session with New session and choose "Save as template".'));
  for (const t of P.templates) {
    m.appendChild(el('button', { title: t.prompt || '', onclick: () => { m.classList.add('hidden'); runTemplate(t); } }, el('b', {}, t.name), el('div', { class: 'hint' }, templateSummary(t))));
  }
  m.appendChild(el('hr'));
  m.appendChild(el('button', { onclick: () => { m.classList.add('hidden'); invoke('templates_folder', {}).catch((e) => banner.show(errText(e))); } }, 'Open the templates folder'));
}

// ---- history dialog ----------------------------------------------------------

async function openHistory() {
  if (!IS_MAIN) { screens.callMain('openHistory', []); return; }
  const d = $('dlgHistory');
  $('histList').innerHTML = '<div class="hint">loading…</div>';
  d.showModal();
  $('histSearch').focus();
  await readPast();
  drawHistory();
}

function drawHistory() {
  const f = $('histSearch').value.trim().toLowerCase();
  const list = earlier().filter((e) => !f || [e.title, e.first_prompt, e.cwd].some((x) => String(x ?? '').toLowerCase().includes(f)));
  const box = $('histList');
  box.innerHTML = '';
  if (!list.length) { box.appendChild(el('div', { class: 'hint' }, f ? 'No past sessions match.' : 'No past sessions found in ~/.claude/projects.')); return; }
  const groups = new Map();
  for (const e of list.sort((a, b) => (b.modified_ms || 0) - (a.modified_ms || 0))) {
    const ws = workspaceOf(e.cwd, P.state.roots);
    if (!groups.has(ws)) groups.set(ws, []);
    groups.get(ws).push(e);
  }
  const now = Date.now();
  for (const [ws, items] of groups) {
    box.appendChild(el('div', { class: 'head', title: ws }, lastComponent(ws), el('span', { class: 'hint' }, ' ' + ws)));
    for (const e of items) {
      const under = pathUnder(e.cwd, ws);
      const second = [under, e.first_prompt && e.first_prompt !== e.title ? clipLine(e.first_prompt) : ''].filter(Boolean).join(' · ');
      const row = el('div', { class: 'sess earlier', tabindex: '0', onclick: () => resumePast(e) },
        el('div', { class: 'l1' }, el('span', { class: 'nm' }, e.title || '(untitled)'), el('span', { class: 'right' }, relTime(e.modified_ms || 0, now)),
          el('button', { class: 'open' }, recById(e.id) ? 'Open' : 'Resume')),
        el('div', { class: 'l2' }, second));
      box.appendChild(row);
    }
  }
}

// ---- settings dialog ----------------------------------------------------------

const TAB_LABELS = { general: 'General', appearance: 'Appearance', notifications: 'Notifications', phone: 'Phone', editor: 'Editor', models: 'Models', workspaces: 'Workspaces', shortcuts: 'Shortcuts', guide: 'Guide', troubleshooting: 'Troubleshooting' };
let rootUndo = null;

function chooseTab(tab) {
  for (const b of $('setTabs').children) {
    const on = b.dataset.tab === tab;
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    b.tabIndex = on ? 0 : -1;
  }
  for (const p of document.querySelectorAll('.setpane')) p.classList.toggle('hidden', p.dataset.tab !== tab);
  try { localStorage.setItem('bt.settingsTab', tab); } catch { /* memory only */ }
}

async function openSettings(tab) {
  if (!IS_MAIN) { screens.callMain('openSettings', [tab]); return; }
  try { P.info = await invoke('app_info', {}); } catch { /* keep the last facts */ }
  let stored = null;
  try { stored = localStorage.getItem('bt.settingsTab'); } catch { stored = null; }
  const t = settingsTab(tab, stored);
  fillSettings();
  chooseTab(t);
  const d = $('dlgSettings');
  if (!d.open) d.showModal();
  $('setTabs').querySelector(`[data-tab="${t}"]`)?.focus();
}

function fillSettings() {
  const s = settings();
  const info = P.info || {};
  $('setGlobal').checked = !!info.global_hooks;
  $('setUserSettings').textContent = info.user_settings || '';
  $('setVersion').textContent = 'Brambletide ' + (info.version || '');
  shell.autostartGet().then((on) => { $('setAutostart').checked = !!on; }, () => {});
  invoke('history_config', {}).then((c) => {
    if (!c) return;
    $('setHistOn').checked = !!c.enabled;
    $('setHistDays').value = c.keepDays ?? 30;
  }, () => {});
  const th = $('setTheme');
  th.innerHTML = '';
  for (const t of THEMES) th.appendChild(el('option', { value: t.id }, t.name));
  th.appendChild(el('option', { value: 'system' }, 'Follow the system (Zoravu light / dark)'));
  th.value = s.theme || 'signal-dark';
  $('setDensity').value = s.density || 'comfortable';
  $('setTermFont').value = s.termFont || '';
  $('setTermSize').value = termSizeOf(s.termSize ?? 13);
  $('setCopySelect').checked = s.copyOnSelect !== false;
  $('setBrowserAsk').checked = s.browserAskSites !== false;
  $('setNotifyNeeds').checked = s.notifyNeeds !== false;
  $('setNotifyDone').checked = !!s.notifyDone;
  $('setGuardTools').value = s.guardTools ?? '';
  $('setGuardCost').value = s.guardCost ?? '';
  $('setGuardStop').checked = !!s.guardStop;
  $('setBudget').value = s.dailyBudget ?? '';
  $('setEditor').value = s.editor || 'auto';
  $('setEditorCustom').value = s.editorCustom || '';
  $('setEditorCustom').disabled = (s.editor || 'auto') !== 'custom';
  drawScreensSettings(screens ? screens.info : null);
  drawRoots();
  $('setInfo').textContent = `v${info.version || ''} · claude: ${info.claude || 'NOT FOUND'} · hook port ${info.hook_port || '-'}\ndata: ${info.data_dir || ''}\nlog: ${info.log_file || ''}`;
}

function drawScreensSettings(info) {
  $('setScreensSay').textContent = screensSay(info);
  for (const n of [2, 3]) {
    const sel = $('setScreen' + n);
    const c = screenChoices(info, n, panelLabel);
    sel.innerHTML = '';
    for (const o of c.options) sel.appendChild(el('option', { value: o.value }, o.text));
    sel.value = c.value;
    sel.disabled = c.disabled;
  }
}

function drawRoots() {
  const box = $('setRoots');
  box.innerHTML = '';
  if (rootUndo) {
    box.appendChild(el('div', { class: 'row' }, `Removed ${rootUndo.path}`, el('button', {
      onclick: () => {
        P.state.roots.splice(Math.min(rootUndo.at, P.state.roots.length), 0, rootUndo.path);
        rootUndo = null;
        drawRoots(); redraw(); saveSoon();
      },
    }, 'Undo')));
  }
  if (!P.state.roots.length) box.appendChild(el('div', { class: 'hint' }, 'No workspaces yet.'));
  P.state.roots.forEach((r, i) => {
    box.appendChild(el('div', { class: 'row' }, el('span', { class: 'path' }, r), el('button', {
      onclick: () => { rootUndo = { path: r, at: i }; P.state.roots.splice(i, 1); drawRoots(); redraw(); saveSoon(); },
    }, 'Remove')));
  });
}

async function workspaceCandidates() {
  const folders = [];
  try { for (const p of await invoke('past_sessions', { limit: 400 })) folders.push(p.cwd); } catch { /* none */ }
  try {
    const pf = await invoke('project_folders', {});
    for (const p of Array.isArray(pf) ? pf : []) folders.push(typeof p === 'string' ? p : p.path || p.cwd);
  } catch { /* none */ }
  return seedWorkspaces(folders.filter(Boolean));
}

function bindSettings() {
  const tabs = $('setTabs');
  for (const t of SETTINGS_TABS) {
    tabs.appendChild(el('button', { role: 'tab', dataset: { tab: t }, onclick: () => chooseTab(t) }, TAB_LABELS[t]));
  }
  tabs.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const cur = SETTINGS_TABS.indexOf(tabs.querySelector('[aria-selected="true"]')?.dataset.tab || 'general');
    const next = SETTINGS_TABS[(cur + (e.key === 'ArrowDown' ? 1 : -1) + SETTINGS_TABS.length) % SETTINGS_TABS.length];
    chooseTab(next);
    tabs.querySelector(`[data-tab="${next}"]`).focus();
  });
  const changed = () => { redraw(); saveSoon(); };
  $('setAutostart').addEventListener('change', async () => {
    try { await shell.autostartSet($('setAutostart').checked); } catch { /* read back below */ }
    shell.autostartGet().then((on) => { $('setAutostart').checked = !!on; }, () => {});
  });
  $('setGlobal').addEventListener('change', async () => {
    const want = $('setGlobal').checked;
    const help = $('setGlobalHelp');
    try {
      const a = await invoke('global_hooks_set', { enable: want });
      help.className = 'hint';
      help.textContent = typeof a === 'string' ? a : '';
      if (P.info) P.info.global_hooks = want;
    } catch (e) {
      $('setGlobal').checked = !want;
      help.className = 'hint err';
      help.textContent = `Could not change ${(P.info && P.info.user_settings) || ''}: ${errText(e)}`;
    }
  });
  const histChange = () => {
    invoke('history_set_config', { enabled: $('setHistOn').checked, keepDays: historyDays($('setHistDays').value) })
      .catch((e) => log('warn', 'history config: ' + errText(e)));
  };
  $('setHistOn').addEventListener('change', histChange);
  $('setHistDays').addEventListener('change', histChange);
  $('setTheme').addEventListener('change', () => { settings().theme = $('setTheme').value; applyTheme(); changed(); });
  $('setDensity').addEventListener('change', () => { settings().density = $('setDensity').value; applyTheme(); changed(); });
  $('setTermFont').addEventListener('change', () => { settings().termFont = $('setTermFont').value.trim(); applyTheme(); changed(); });
  $('setTermSize').addEventListener('change', () => {
    const n = termSizeOf($('setTermSize').value);
    $('setTermSize').value = n;
    settings().termSize = n;
    applyTheme();
    changed();
  });
  $('setCopySelect').addEventListener('change', () => { settings().copyOnSelect = $('setCopySelect').checked; changed(); });
  $('setBrowserAsk').addEventListener('change', () => {
    settings().browserAskSites = $('setBrowserAsk').checked;
    invoke('browser_ask_sites', { on: settings().browserAskSites }).catch(() => {});
    changed();
  });
  $('setNotifyNeeds').addEventListener('change', () => { settings().notifyNeeds = $('setNotifyNeeds').checked; changed(); });
  $('setNotifyDone').addEventListener('change', () => { settings().notifyDone = $('setNotifyDone').checked; changed(); });
  for (const [id, key] of [['setGuardTools', 'guardTools'], ['setGuardCost', 'guardCost']]) {
    $(id).addEventListener('change', () => {
      const v = guardLimitOf($(id).value);
      if (v === undefined) delete settings()[key]; else settings()[key] = v;
      changed();
    });
  }
  $('setGuardStop').addEventListener('change', () => { settings().guardStop = $('setGuardStop').checked; changed(); });
  $('setBudget').addEventListener('change', () => {
    const v = budgetOf($('setBudget').value);
    if (v === undefined) delete settings().dailyBudget; else settings().dailyBudget = v;
    delete settings().budgetAlertDay;
    changed();
  });
  $('setEditor').addEventListener('change', () => {
    settings().editor = $('setEditor').value;
    $('setEditorCustom').disabled = settings().editor !== 'custom';
    changed();
  });
  $('setEditorCustom').addEventListener('change', () => { settings().editorCustom = $('setEditorCustom').value.trim(); changed(); });
  $('setOpenPhone').addEventListener('click', () => { $('dlgSettings').close(); rail.show('phone'); });
  $('setAddRoot').addEventListener('click', async () => {
    try {
      const p = await shell.pickFolder('Add a workspace folder', null);
      if (p && !P.state.roots.includes(p)) { P.state.roots.push(p); drawRoots(); changed(); }
    } catch { /* no picker */ }
  });
  $('setFindRoots').addEventListener('click', async () => {
    const found = (await workspaceCandidates()).filter((f) => !P.state.roots.some((r) => rootKey(r) === rootKey(f)));
    P.state.roots.push(...found);
    $('setFindSay').textContent = found.length ? `Added ${found.length}` : 'Nothing new found';
    drawRoots();
    changed();
  });
  $('setCopyDiag').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(await diagnostics());
      $('setDiagSay').textContent = 'Copied - paste it to Claude';
    } catch (e) { $('setDiagSay').textContent = 'Copy failed: ' + errText(e); }
  });
  for (const n of [2, 3]) $('setScreen' + n).addEventListener('change', () => screens && screens.settingsChange(n, $('setScreen' + n).value));
  $('setOpenLogs').addEventListener('click', () => invoke('open_logs', {}).catch((e) => log('warn', 'open logs: ' + errText(e))));
  $('dlgSettings').addEventListener('close', () => { rootUndo = null; P.consoles.get(P.state.activeId)?.focus(); });
}

async function diagnostics() {
  let base = '';
  try { base = await invoke('diagnostics', {}); } catch (e) { base = 'diagnostics: ' + errText(e); }
  return diagnosticsText(base, records(), P.state.roots.length, P.past.length, document.hasFocus());
}

async function copyDiagnostics() {
  try {
    await navigator.clipboard.writeText(await diagnostics());
    banner.show('Diagnostics copied - paste them to Claude.', 'warn', 4000);
  } catch (e) {
    banner.show('Copy failed: ' + errText(e));
  }
}

async function saveAsTemplate(id) {
  const r = recById(id);
  if (!r) return;
  const name = await textPrompt('Save as a template', 'Name of the template:', displayName(r).replace(/ \(try \d+\)$/, ''));
  if (!name) return;
  const args = r.extraArgs || [];
  const after = (flag) => { const i = args.indexOf(flag); return i >= 0 && i + 1 < args.length ? args[i + 1] : ''; };
  const template = {
    id: '', name, folder: r.group ? workspaceOf(r.cwd, P.state.roots) : r.cwd, prompt: r.groupTask || r.autoTitle || '',
    model: after('--model'), mode: after('--permission-mode'), worktree: !!r.worktree && !r.group, tries: r.tries || 1,
  };
  try {
    await invoke('template_save', { template });
    await readTemplates();
    banner.show(`Saved the template "${name}". Run it from the Run button or Search Everywhere.`, 'warn', 5000);
  } catch (e) {
    banner.show('Could not save the template: ' + errText(e));
  }
}

// ---- find bar -------------------------------------------------------------------

function openFind() {
  const r = active();
  if (!r || !P.consoles.has(r.id)) return;
  $('findBar').classList.remove('hidden');
  $('quotePill').classList.add('hidden');
  const i = $('findInput');
  i.focus();
  i.select();
  if (i.value) doFind(false);
}
function doFind(back) {
  const c = P.consoles.get(P.state.activeId);
  if (!c) return;
  const text = $('findInput').value;
  const count = $('findCount');
  if (!text) { c.clearFind(); count.textContent = ''; count.className = ''; return; }
  const found = c.find(text, back);
  if (!found) { count.textContent = 'No match'; count.className = 'none'; }
}
// The search add-on reports an index of -1 when it cannot tell the
// current match's place among many.
function findCount(r) {
  const count = $('findCount');
  if (!$('findInput').value) { count.textContent = ''; count.className = ''; return; }
  if (!r || !r.resultCount) { count.textContent = 'No match'; count.className = 'none'; return; }
  count.className = '';
  count.textContent = r.resultIndex < 0 ? `${r.resultCount}+ matches` : `${r.resultIndex + 1} of ${r.resultCount}`;
}
function closeFind() {
  $('findBar').classList.add('hidden');
  $('findCount').textContent = '';
  for (const c of P.consoles.values()) c.clearFind();
  P.consoles.get(P.state.activeId)?.focus();
}
function bindFind() {
  $('findInput').addEventListener('input', () => doFind(false));
  $('findInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); doFind(e.shiftKey); }
    if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); closeFind(); }
  });
  $('findNext').addEventListener('click', () => doFind(false));
  $('findPrev').addEventListener('click', () => doFind(true));
  $('findClose').addEventListener('click', closeFind);
}

// ---- keys --------------------------------------------------------------------

// Keys the page takes before a console sees them.
function isPageKey(e) {
  if (e.ctrlKey && !e.altKey && !e.shiftKey && /^Digit[1-9]$/.test(e.code)) return true;
  if (e.ctrlKey && e.key === 'Tab') return true;
  if (e.altKey && !e.ctrlKey && !e.shiftKey && /^Digit[1-9]$/.test(e.code)) return true;
  if (e.ctrlKey && e.shiftKey && (e.code === 'KeyN' || e.code === 'KeyH')) return true;
  return false;
}

function bindKeys() {
  document.addEventListener('keydown', (e) => {
    P.lastKeyAt = Date.now();
    if (document.querySelector('dialog[open]')) return;
    if (e.ctrlKey && !e.altKey && !e.shiftKey && /^Digit[1-9]$/.test(e.code)) {
      e.preventDefault();
      const order = activeOrder(activeShown(records(), P.unreadOnly));
      const r = order[Number(e.code.slice(5)) - 1];
      if (r) select(r.id);
      return;
    }
    if (e.ctrlKey && e.key === 'Tab') {
      e.preventDefault();
      const order = activeOrder(activeShown(records(), P.unreadOnly));
      if (!order.length) return;
      const at = order.findIndex((r) => r.id === P.state.activeId);
      const next = order[(at + (e.shiftKey ? -1 : 1) + order.length) % order.length];
      select(next.id);
      return;
    }
    if (e.ctrlKey && e.shiftKey && e.code === 'KeyN') { e.preventDefault(); openNew(); return; }
    if (e.ctrlKey && e.shiftKey && e.code === 'KeyH') { e.preventDefault(); openHistory(); return; }
    if (e.ctrlKey && !e.shiftKey && e.code === 'KeyF') { e.preventDefault(); openFind(); }
  }, true);
  for (const ev of ['pointerdown', 'wheel']) document.addEventListener(ev, () => { P.lastKeyAt = Date.now(); }, true);
}

// ---- list clicks and keyboard ---------------------------------------------------

function bindLists() {
  const onClick = (e) => {
    const del = e.target.closest('[data-del]');
    const row = e.target.closest('[data-id],[data-past]');
    if (del && row) { e.stopPropagation(); deleteSession(row.dataset.id || row.dataset.past); return; }
    const plus = e.target.closest('[data-new],[data-newdir]');
    if (plus) { e.stopPropagation(); openNew(plus.dataset.new ? { workspace: plus.dataset.new } : { folder: plus.dataset.newdir }); return; }
    const more = e.target.closest('[data-more]');
    if (more) { const k = more.dataset.more; if (P.expanded.has(k)) P.expanded.delete(k); else P.expanded.add(k); drawAll(); return; }
    const head = e.target.closest('[data-ws]');
    if (head) { const w = head.dataset.ws; if (P.folded.has(w)) P.folded.delete(w); else P.folded.add(w); drawAll(); return; }
    if (!row) return;
    if (row.dataset.id) {
      const r = recById(row.dataset.id);
      const wasShown = r && activeShown([r], P.unreadOnly).length > 0;
      select(row.dataset.id);
      const inAll = e.currentTarget.id === 'groups';
      if (inAll && r && !wasShown && activeShown([r], P.unreadOnly).length > 0) rail.show('active');
    } else {
      const entry = earlier().find((x) => x.id === row.dataset.past);
      if (entry) resumePast(entry);
    }
  };
  const onKey = (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const t = e.target;
    if (!t.matches('[data-id],[data-past],[data-ws]')) return;
    const list = [...e.currentTarget.querySelectorAll('[data-id],[data-past],[data-ws]')];
    const at = list.indexOf(t);
    const go = (i) => { e.preventDefault(); list[Math.max(0, Math.min(list.length - 1, i))]?.focus(); };
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); t.click(); }
    else if (e.key === 'Delete' && (t.dataset.id || t.dataset.past)) { e.preventDefault(); deleteSession(t.dataset.id || t.dataset.past); }
  };
  for (const id of ['activeList', 'groups']) {
    $(id).addEventListener('click', onClick);
    $(id).addEventListener('keydown', onKey);
  }
  $('search').addEventListener('input', drawAll);
  $('histSearch').addEventListener('input', drawHistory);
  $('histClose').addEventListener('click', () => $('dlgHistory').close());
}

// ---- header bar buttons -------------------------------------------------------------

function bindBar() {
  $('btnNext').addEventListener('click', () => { const n = nextSession(records(), P.state.activeId); if (n) select(n.id); });
  $('btnResume').addEventListener('click', () => {
    const r = active();
    if (!r) return;
    const before = activeShown([r], P.unreadOnly).length > 0;
    startRecord(r, { resume: true });
    if (!before && rail.state.panel === 'all') rail.show('active');
  });
  $('btnClose').addEventListener('click', () => { if (P.state.activeId) closeSession(P.state.activeId); });
  $('btnRemoteOpen').addEventListener('click', () => { const f = facts(P.state.activeId); if (f.remote && f.remote.url) openUrl(f.remote.url); });
  $('btnRemoteOff').addEventListener('click', () => remoteOff());
  $('btnDetails').addEventListener('click', () => {
    const open = !P.state.ui.inspector;
    P.state.ui.inspector = open;
    $('inspector').classList.toggle('hidden', !open);
    $('btnDetails').classList.toggle('on', open);
    if (open && P.state.activeId) readDigestSoon(P.state.activeId, 0);
    P.consoles.get(P.state.activeId)?.refit();
    saveSoon();
  });
  $('btnCode').addEventListener('click', async () => {
    const r = active();
    if (!r) return;
    let places = [];
    try { places = await invoke('code_places', { cwd: r.cwd }); } catch { places = []; }
    if (!Array.isArray(places) || !places.length) { banner.show('That folder is gone.'); return; }
    // The code view itself comes with its own part of the page.
    if (places.length === 1) { PAGE.openCode && PAGE.openCode(places[0]); return; }
    const m = $('codeMenu');
    m.innerHTML = '';
    for (const p of places) {
      m.appendChild(el('button', { title: p.path || '', onclick: () => { m.classList.add('hidden'); PAGE.openCode && PAGE.openCode(p); } },
        p.name || lastComponent(p.path), p.git === false ? el('span', { class: 'hint' }, ' the whole folder') : null));
    }
    m.classList.remove('hidden');
  });
  $('btnMore').addEventListener('click', (e) => {
    e.stopPropagation();
    const m = $('moreMenu');
    const r = active();
    if (!r) return;
    $('morePin').textContent = r.pinned ? 'Unpin' : 'Pin to the top';
    $('moreTries').classList.toggle('hidden', !r.group);
    $('moreWorkers').classList.toggle('hidden', !P.models.length);
    $('moreWorkers').textContent = r.workers ? 'Stop handing work to other models' : 'Let Claude hand work to other models';
    m.classList.toggle('hidden');
    if (!m.classList.contains('hidden')) m.querySelector('button:not(.hidden)')?.focus();
  });
  $('moreMenu').addEventListener('keydown', (e) => {
    const items = [...$('moreMenu').querySelectorAll('button')].filter((b) => !b.classList.contains('hidden'));
    const at = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown') { e.preventDefault(); items[(at + 1) % items.length].focus(); }
    if (e.key === 'ArrowUp') { e.preventDefault(); items[(at - 1 + items.length) % items.length].focus(); }
    if (e.key === 'Escape') { e.preventDefault(); $('moreMenu').classList.add('hidden'); }
  });
  document.addEventListener('click', (e) => {
    if (!$('moreMenu').contains(e.target)) $('moreMenu').classList.add('hidden');
    if (!$('runMenu').contains(e.target) && e.target !== $('btnRun')) $('runMenu').classList.add('hidden');
    if (!$('codeMenu').contains(e.target) && e.target !== $('btnCode')) $('codeMenu').classList.add('hidden');
  });
  $('moreMenu').addEventListener('click', (e) => {
    const b = e.target.closest('[data-more]');
    if (!b) return;
    $('moreMenu').classList.add('hidden');
    const r = active();
    if (!r) return;
    switch (b.dataset.more) {
      case 'unread': r.unread = Math.max(1, r.unread || 0); P.marked.add(r.id); break;
      case 'pin': r.pinned = !r.pinned; break;
      case 'rename': renameSession(r.id); return;
      case 'workers': {
        r.workers = !r.workers;
        invoke('workers_allow', { id: r.id, on: r.workers }).catch((err) => log('warn', 'workers: ' + errText(err)));
        log('info', `workers ${short8(r.id)}: ${r.workers ? 'on' : 'off'}`);
        const names = P.models.map((m) => m.name).join(', ') || 'the other models';
        banner.show(r.workers ? `Claude may now ask ${names} questions and give them tasks to read through. Say so in your prompt if you want it to.` : 'Claude no longer hands work to other models in this session.', 'warn', 7000);
        break;
      }
      default: return;
    }
    redraw();
    saveSoon();
  });
  new ResizeObserver(() => { if (active()) foldBar(); }).observe($('bar'));
}

function remoteOff() {
  const r = active();
  if (!r) return;
  const f = facts(r.id);
  if (!f.remote) { banner.show('Remote Control is not on in this session.'); return; }
  if (!r.running) { banner.show('This session runs in a plain terminal - type /remote-control there and choose Disconnect.'); return; }
  if (r.status !== 'idle' && r.status !== 'done') { banner.show('Claude is busy in this session - turn Remote Control off when it is waiting for a prompt.'); return; }
  for (const v of document.querySelectorAll('main > .view')) v.classList.add('hidden');
  invoke('session_write', { id: r.id, data: '/remote-control\r' }).catch(() => {});
  P.consoles.get(r.id)?.focus();
  banner.show("Claude's Remote Control panel is open in the console - choose Disconnect there.", 'warn', 9000);
  for (const s of [3, 8, 20, 45]) setTimeout(() => checkRemote(r.id), s * 1000);
}

// ---- dropped files and worker runs ------------------------------------------------

// Positions come in device pixels.
function overTerms(p) {
  const pos = p && p.position;
  if (!pos) return false;
  const x = pos.x / (window.devicePixelRatio || 1), y = pos.y / (window.devicePixelRatio || 1);
  const r = $('terms').getBoundingClientRect();
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

function onDragDrop(p) {
  const terms = $('terms');
  const id = P.state.activeId;
  const target = id && P.consoles.has(id) && overTerms(p);
  if (!p || p.type === 'leave') { terms.classList.remove('dropping'); return; }
  if (p.type === 'enter' || p.type === 'over') { terms.classList.toggle('dropping', !!target); return; }
  if (p.type !== 'drop') return;
  terms.classList.remove('dropping');
  const paths = Array.isArray(p.paths) ? p.paths.filter((x) => typeof x === 'string' && x) : [];
  if (!target || !paths.length) return;
  P.consoles.get(id).paste(paths.map((x) => (/\s/.test(x) ? `"${x}"` : x)).join(' '));
  log('info', `dropped ${paths.length} path(s) on ${short8(id)}`);
}

function onWorker(w) {
  if (!w || !w.tab) return;
  const f = facts(w.tab);
  const at = f.workers.findIndex((x) => x.id === w.id);
  if (at >= 0) f.workers[at] = w; else f.workers.push(w);
  if (f.workers.length > 200) f.workers.splice(0, f.workers.length - 200);
  if (w.status !== 'running') {
    const r = recById(w.tab);
    activityAdd('worker', workerLine(r ? displayName(r) : null, w), w.tab);
  }
  if (w.tab === P.state.activeId) drawBar();
}

// ---- start-up ------------------------------------------------------------------

async function start() {
  log('info', 'ui starting');
  try { P.info = await invoke('app_info', {}); } catch { P.info = null; }
  setPlatform((P.info && P.info.os) || 'linux');
  if (!IS_MAIN) document.documentElement.classList.add('follower');

  // Wording on this system.
  applyWording(document.body, LINUX_WORDING);
  $('setAutostartLabel').textContent = 'Start Brambletide when I sign in (in the tray)';
  $('setNotifyNeedsLabel').textContent = 'Notify me and mark the window when a session needs me';
  $('setEditorCustom').placeholder = '/usr/local/bin/editor {file}:{line}';

  let stored = null;
  try { stored = await invoke('store_load', {}); } catch { stored = null; }
  let running = null;
  if (IS_MAIN) {
    try { running = await invoke('sessions_running', {}); } catch { running = []; }
    if (!Array.isArray(running)) running = [];
  }
  const loaded = loadState(stored, running);
  P.state = loaded.state;
  P.firstRun = loaded.firstRun;
  P.unreadOnly = !!P.state.ui.unreadOnly;
  $('inspector').classList.toggle('hidden', !P.state.ui.inspector);
  $('btnDetails').classList.toggle('on', !!P.state.ui.inspector);
  applyTheme();

  screens = createScreens({ label: ROLE, invoke, log, page: screensPage() });
  rail = new Rail({
    changed: (st, shown, quiet) => {
      Object.assign(P.state.ui, { panel: st.panel, collapsed: st.collapsed, width: st.width });
      if (st.order) P.state.ui.order = st.order; else delete P.state.ui.order;
      drawPanelActions();
      if (shown) {
        screens.showing(shown);
        if (!IS_MAIN) followerEmpty(shown);
      }
      if (shown === 'active' || shown === 'all') redraw();
      for (const c of P.consoles.values()) if (c.visible) c.refit();
      if (!quiet) saveSoon();
    },
    openSettings: () => openSettings(),
    openBg: () => {},
    goAway: (panel) => screens.goToAway(panel),
    screenItems: (panel) => screenMenuItems(panel, ROLE, panelLabel)
      .map((it) => [it.text, false, () => screens.sendToScreen(panel, it.n)]),
  }, P.state.ui);
  bindCloseButtons();
  bindNewDialog();
  bindSettings();
  bindLists();
  bindBar();
  bindFind();
  bindKeys();
  bindPill();
  $('btnNew').addEventListener('click', () => openNew());
  $('btnNew2').addEventListener('click', () => openNew());
  $('btnHistory').addEventListener('click', () => openHistory());
  $('btnHistory2').addEventListener('click', () => openHistory());
  $('btnRun').addEventListener('click', (e) => { e.stopPropagation(); drawRunMenu(); $('runMenu').classList.toggle('hidden'); });
  $('panelActions').addEventListener('click', (e) => {
    const b = e.target.closest('[data-pa]');
    if (!b) return;
    if (b.dataset.pa === 'unread') {
      P.unreadOnly = !P.unreadOnly;
      P.state.ui.unreadOnly = P.unreadOnly;
      drawPanelActions();
      redraw();
      saveSoon();
    }
  });

  for (const [name, fn] of Object.entries(screens.events)) listen(name, fn);
  for (const ev of ['keydown', 'pointerdown', 'wheel']) document.addEventListener(ev, () => screens.noteInput(), true);
  if (!IS_MAIN) {
    // A follower shows one panel; the sessions come from the main window's copy.
    const started = await screens.startSecondary();
    followerEmpty(started.panel);
    redraw();
    document.body.dataset.ready = '1';
    return;
  }
  await screens.refresh();
  await screens.takeMessages();

  for (const id of loaded.reconnected) {
    const r = recById(id);
    if (r && r.workers) invoke('workers_allow', { id, on: true }).catch(() => {});
    consoleFor(id).notice('reconnected (earlier output is not shown)');
  }

  if (!P.state.roots.length) {
    const found = await workspaceCandidates();
    if (found.length) { P.state.roots = found; saveSoon(); }
  }
  try { P.jobIds = new Set(await invoke('job_session_ids', {})); } catch { /* keep */ }
  await readTemplates();
  invoke('history_config', {}).catch(() => {});
  try {
    const models = await invoke('models_list', {});
    P.models = Array.isArray(models) ? models : Array.isArray(models && models.entries) ? models.entries : [];
  } catch { P.models = []; }
  await readPast();
  rail.apply(P.state.ui.collapsed ? null : P.state.ui.panel);

  listen('pty-exit', onPtyExit);
  listen('hook-event', onHookEvent);
  listen('phone-fit', (p) => { if (p && P.consoles.has(p.id)) P.consoles.get(p.id).pin(p.cols, p.rows); });
  listen('turn-update', () => {});
  listen('worker', onWorker);
  listen('toast-clicked', (p) => {
    const id = p && typeof p.id === 'string' ? p.id : '';
    // Jobs and reminders open in their own panels.
    if (id && !id.startsWith('job:') && !id.startsWith('rem:')) openById(id);
  });
  try { listen('drag-drop', onDragDrop); } catch (e) { log('warn', 'drag-drop listener: ' + errText(e)); }
  startPoll();
  invoke('browser_ask_sites', { on: settings().browserAskSites !== false }).catch(() => {});

  try {
    P.notifyOk = (await shell.notifyPermission()) === 'granted';
  } catch {
    try { P.notifyOk = typeof Notification !== 'undefined' && (await Notification.requestPermission()) === 'granted'; } catch { P.notifyOk = false; }
  }

  const problems = [];
  if (P.info && !P.info.claude) problems.push('The <b>claude</b> CLI was not found on PATH - sessions cannot start.');
  if (P.info && P.info.startup_error) problems.push(`Startup problem: ${esc(P.info.startup_error)} - status highlights may not work.`);
  if (problems.length) banner.setLasting(problems.join('<br>'), 'err');

  redraw();
  if (P.state.activeId) select(P.state.activeId);

  const version = P.info && P.info.version;
  if (version && settings().seenVersion !== version) {
    settings().seenVersion = version;
    saveSoon();
  }

  window.addEventListener('focus', () => {
    const r = active();
    if (r) {
      if (!P.marked.has(r.id)) { r.unread = 0; if (r.status === 'done') r.status = 'idle'; redraw(); saveSoon(); }
      P.consoles.get(r.id)?.focus();
    }
  });
  new ResizeObserver(() => P.consoles.get(P.state.activeId)?.refit()).observe($('terms'));

  document.body.dataset.ready = '1';
  setInterval(redraw, 30000);
  setInterval(() => {
    for (const r of records()) if (r.running || facts(r.id).remote) checkRemote(r.id);
  }, 45000);
  setInterval(readPast, 60000);
  setInterval(() => {
    const now = Date.now();
    for (const [id, c] of P.consoles) {
      const r = recById(id);
      if (r && !r.running && id !== P.state.activeId && now - (r.lastEvent || 0) > 900000) c.trim(1000);
    }
  }, 300000);
}

function followerEmpty(panel) {
  const e = emptyState(panel, panelLabel);
  $('empty').querySelector('h1').textContent = e.heading;
  $('empty').querySelector('p').textContent = e.text;
}

// What the screens controller needs of this page.
function screensPage() {
  return {
    shownPanel: () => (rail ? rail.state.panel : P.state.ui.panel),
    showPanel: (panel) => { if (rail) rail.show(panel); },
    markAway: (away) => { if (rail) rail.markAway(away); },
    redrawSettings: (info) => { if ($('dlgSettings').open) drawScreensSettings(info); },
    labelOf: panelLabel,
    showError: (text) => banner.show(text),
    reload: () => redraw(),
    getSettings: () => ({ ...P.state.settings }),
    getUi: () => ({ ...P.state.ui, ...(rail ? rail.stored() : {}) }),
    setSettings: (o) => { P.state.settings = { ...o }; },
    setUi: (o) => {
      P.state.ui = { ...o };
      if (rail) {
        Object.assign(rail.state, { panel: o.panel ?? rail.state.panel, collapsed: !!o.collapsed, width: o.width ?? rail.state.width });
        rail.apply(null, true);
      }
    },
    applyTheme,
    save: () => { redraw(); saveSoon(); },
    setGitNewestFirst: (b) => { P.state.ui.gitNewestFirst = b; },
    snapshot: () => ({ roots: P.state.roots, settings: P.state.settings, ui: stateValue().ui, sessions: P.state.sessions, activeId: P.state.activeId }),
    noteSecondaryInput: (t) => { P.screenInputAt = t; },
    operations: {
      select: (id) => select(id),
      resumePast: (id) => openById(id),
      openNew: (o) => openNew(o || {}),
      createSession: (o) => createSessions(o),
      runTemplate: (t) => runTemplate(t),
      openSettings: (tab) => openSettings(tab),
      deleteSession: (id) => deleteSession(id),
      closeSession: (id) => closeSession(id),
      openHistory: () => openHistory(),
      showPanel: (panel) => { if (rail) rail.show(panel); },
    },
    applyCopy: (copy, { themeChanged }) => {
      const own = {};
      for (const k of WINDOW_KEYS) if (k in P.state.ui) own[k] = P.state.ui[k];
      P.state.roots = copy.roots;
      P.state.settings = copy.settings;
      P.state.ui = { ...copy.ui, ...own };
      P.state.sessions = copy.sessions;
      P.state.activeId = copy.activeId;
      if (themeChanged) applyTheme();
      redraw();
    },
  };
}

function drawPanelActions() {
  const box = $('panelActions');
  box.innerHTML = '';
  if (rail.state.panel === 'active') {
    box.appendChild(el('button', { dataset: { pa: 'unread' }, class: P.unreadOnly ? 'on' : '', title: 'Show only sessions that need you or are unread' }, 'Unread'));
  }
}

// What later parts of the page plug into, and what tests read.
const PAGE = { P, select, openNew, closeSession, deleteSession, createSessions, openById, panelLabel, openCode: null, quote: null, remember: null, copyDiagnostics, saveAsTemplate, openFind, openHistory, openSettings, runTemplate, resumePast, saveNow };
globalThis.__bt_page = PAGE;

start().catch((e) => log('error', 'start: ' + errText(e)));
