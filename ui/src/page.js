// What every view of the main page shares: the window's role, the page
// state, the banner, logging, saving, redrawing, and PAGE, the object
// later parts of the page plug into and the tests read. Views import this
// module, never main.js.
import { invoke, errText, windowLabel, shell } from './bridge.js';
import { $, Banner } from './ui-kit.js';
import { defaultState, loadState } from './state.js';
import { pageRole } from './screens/model.js';
import { panelLabel } from './rail-model.js';
import { commandBuilt, unbuiltControls } from './areas-model.js';
import { saveDelay, saveFailedFull, SAVE_CEILING_MS } from './save-model.js';
import { startupBannerHtml } from './model.js';

// Whether the core has the part a command belongs to; a call to a part
// not built yet is not made at all.
export const built = (cmd) => commandBuilt(cmd);

// Hides the controls of parts not built yet (they would only fail).
export function hideUnbuilt() {
  for (const key of unbuiltControls()) {
    const node = key.startsWith('more:') ? document.querySelector(`[data-more="${key.slice(5)}"]`) : document.getElementById(key);
    if (node) node.classList.add('unbuilt');
  }
  const pill = document.getElementById('quotePill');
  if (pill && ![...pill.querySelectorAll('button')].some((b) => !b.classList.contains('unbuilt'))) pill.classList.add('unbuilt');
}

// Resolves once the page has drawn its first two frames; a hidden window
// draws none, so a short wait stands in for them there.
export function firstScreenDrawn() {
  return new Promise((done) => {
    const late = setTimeout(done, 250);
    requestAnimationFrame(() => requestAnimationFrame(() => { clearTimeout(late); setTimeout(done, 0); }));
  });
}

export const ROLE = pageRole(windowLabel(), location.search);
export const IS_MAIN = ROLE === 'main';

// ---- page state ------------------------------------------------------------

export const P = {
  info: null,
  diskFull: false,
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
  noticed: new Map(),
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
};

export const banner = new Banner($('banner'));

// The page's operations, filled in by main.js. Later parts of the page plug
// into openCode, quote and remember; tests reach it as window.__bt_page.
export const PAGE = { P, panelLabel, openCode: null, quote: null, remember: null };
globalThis.__bt_page = PAGE;

// The rail and the screens controller exist once start-up made them. These
// are live bindings: importers see the values set here.
export let rail = null;
export let screens = null;
export function setRail(r) { rail = r; }
export function setScreens(s) { screens = s; }

export const records = () => P.state.sessions;
export const recById = (id) => records().find((r) => r.id === id) || null;
export const active = () => recById(P.state.activeId);
export const settings = () => P.state.settings;

// What the page learned about a session beyond its stored record.
export function facts(id) {
  if (!P.facts.has(id)) P.facts.set(id, { digest: null, plan: null, turns: null, remote: null, things: [], lastStop: null, workers: [], timers: {} });
  return P.facts.get(id);
}

// ---- logging and page-level guards ------------------------------------------

export function log(level, msg) {
  invoke('ui_log', { level, msg: String(msg) }).catch(() => {});
}

export function openUrl(url) {
  shell.openUrl(url).catch((e) => banner.show('Could not open the link: ' + errText(e)));
}

// Links open outside for http(s), stay for "#", do nothing otherwise.
function linkGuard(e) {
  const a = e.target.closest && e.target.closest('a[href]');
  if (!a) return;
  const href = a.getAttribute('href') || '';
  if (href === '' || href.startsWith('#')) return;
  e.preventDefault();
  if (/^https?:\/\//i.test(href)) openUrl(href);
}

// Errors reach the log; refused content is logged once per kind.
export function guardPage() {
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
  document.addEventListener('click', linkGuard, true);
  document.addEventListener('auxclick', linkGuard, true);
}

// ---- loading and saving ----------------------------------------------------------

// Takes the stored state back; the main window also learns which consoles
// the core still runs. Answers the ids of those consoles.
export async function readState() {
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
  return loaded.reconnected;
}

let saveTimer = null;
export function stateValue() {
  const ui = { ...P.state.ui, ...(rail ? rail.stored() : {}) };
  if (!rail || !rail.stored().order) delete ui.order;
  // A full-width view folded the panel for itself: keep the person's own choice.
  if (PAGE.panelFold) ui.collapsed = PAGE.panelFold.stored(ui.collapsed);
  return { version: 1, roots: P.state.roots, sessions: P.state.sessions, activeId: P.state.activeId, settings: P.state.settings, ui };
}
// A save that failed is tried again a ceiling later: a full disk shows in the lasting banner
// until a save goes through, and the state the person sees still reaches the disk then.
let savePendingSince = null;
let saveFailing = false;
export function saveSoon() {
  if (!IS_MAIN) { if (screens) screens.changed(); return; }
  if (screens) screens.afterSave();
  const now = Date.now();
  if (savePendingSince === null) savePendingSince = now;
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => { saveTimer = null; saveNow().catch(() => {}); }, saveDelay(now, savePendingSince));
}
export async function saveNow() {
  clearTimeout(saveTimer);
  saveTimer = null;
  savePendingSince = null;
  try {
    await invoke('store_save', { value: stateValue() });
  } catch (e) {
    const text = errText(e);
    if (!saveFailing) banner.show(text);
    saveFailing = true;
    saveFull(saveFailedFull(text));
    if (savePendingSince === null) {
      savePendingSince = Date.now();
      saveTimer = setTimeout(() => { saveTimer = null; saveNow().catch(() => {}); }, SAVE_CEILING_MS);
    }
    throw e;
  }
  saveFailing = false;
  saveFull(false);
}
function saveFull(full) {
  if (P.diskFull === full) return;
  P.diskFull = full;
  banner.setLasting(startupBannerHtml(P.info, full), 'err');
}

// ---- redrawing ------------------------------------------------------------------

// The views that draw from the page state, in the order they draw.
const painters = [];
export function onRedraw(fn) { painters.push(fn); }
export function redraw() {
  for (const fn of painters) fn();
}

let redrawTimer = null;
export function scheduleRedraw() {
  if (redrawTimer) return;
  redrawTimer = setTimeout(() => { redrawTimer = null; redraw(); saveSoon(); }, 40);
}
