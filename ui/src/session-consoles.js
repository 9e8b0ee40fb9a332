// The sessions' consoles in the main window: making one, its news to the
// page, the output poller, a console's end, files dropped on it, and
// trimming the scrollback of long-idle ones.
import { invoke, errText } from './bridge.js';
import { $ } from './ui-kit.js';
import { ConsolePoller } from './console-poll.js';
import { PathCache } from './console-paths.js';
import { promptState, bottomLines } from './claude-screen.js';
import { ConsoleView, loadTerminal, terminalLoaded } from './consoles.js';
import { displayName, short8, screenTransition, outputWithoutHooks } from './sessions.js';
import { isPageKey } from './keys-model.js';
import { P, PAGE, IS_MAIN, banner, recById, settings, facts, log, openUrl, redraw, saveSoon, scheduleRedraw, firstScreenDrawn } from './page.js';
import { look } from './theme.js';
import { updatePill, flashPill, dropClaudeText, showClaudeCopy } from './pill.js';
import { findCount } from './find-bar.js';
import { activityAdd, notify, withdrawNotice } from './activity.js';
import { markClosed } from './past.js';

let poller = null;

// The terminal parts are the largest piece of the page. With a console on the
// first screen they are fetched at once; otherwise only once that screen has
// been drawn, so reading them never holds up the window's first frames. The
// page makes no console before startConsoles() has its parts.
export function startConsoles(onFirstScreen) {
  return (onFirstScreen ? Promise.resolve() : firstScreenDrawn()).then(loadTerminal)
    .catch((e) => log('error', 'the console could not load: ' + errText(e)));
}
const paths = new PathCache((cwd, candidates) => invoke('paths_resolve', { cwd, candidates }));

export function consoleFor(id) {
  if (!IS_MAIN) throw new Error('a console belongs to the main window');
  if (!terminalLoaded()) throw new Error('the console is still loading');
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
      onClaudeCopied: () => showClaudeCopy(),
      onNoClaudeCopy: () => {
        if (P.toldMouse) return;
        P.toldMouse = true;
        banner.show("Claude's full-screen view handles the mouse itself. Hold Shift while you drag to select text here - then Ctrl+C copies it and Quote in reply quotes it.", 'warn', 10000);
      },
      onSelection: (v) => updatePill(v),
      onScreen: (v, what, value) => screenNews(v, what, value),
      pageKey: (e) => isPageKey(e, settings().keymap),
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
  if (what === 'retry' && value) log('info', `session ${short8(view.id)}: Claude tries a refused request again (attempt ${value.attempt}/${value.of})`);
  if (what === 'trust' || what === 'prompt') screenStatus(r, what, value, view);
  PAGE.vornScreen?.(view.id, what, value);
}

// Output of a console: after 30 s of it with no hook event from the session, its status is
// shown as unknown (cleared by the next hook event).
function noteOutput(id) {
  const r = recById(id);
  if (!r) return;
  const f = facts(id);
  if (!f.hookMem) f.hookMem = {};
  if (f.noHooks || !outputWithoutHooks(r, f.hookMem, Date.now())) return;
  f.noHooks = true;
  log('warn', `session ${short8(id)}: no hook events arrive from this session`);
  scheduleRedraw();
}

// The status the screen shows where Claude Code sends no hook event: its folder-trust question
// needs the person, and its prompt back after a question (dismissed with Esc) ends "needs you".
function screenStatus(r, what, value, view) {
  const f = facts(r.id);
  if (!f.screenMem) f.screenMem = { screen: null, byScreen: null };
  const looked = r.id === P.state.activeId && document.hasFocus() && document.visibilityState === 'visible';
  const t = screenTransition(r, what, value, f.screenMem, looked);
  if (!t) return;
  if (what !== 'prompt') { applyScreen(r, t); return; }
  // Claude Code redraws its screen in pieces: the prompt must still be there, with no question,
  // a moment later.
  clearTimeout(f.timers.promptBack);
  f.timers.promptBack = setTimeout(() => {
    if (r.status !== 'needs' || P.consoles.get(r.id) !== view) return;
    let now = null;
    try { now = promptState(bottomLines(view.screenLines())); } catch { return; }
    if (now === 'prompt') applyScreen(r, t);
  }, 1200);
}

function applyScreen(r, t) {
  const before = r.status;
  log('info', `status ${short8(r.id)} ${before} -> ${t.status} (screen)${t.notify ? ' notify=' + t.notify : ''}`);
  r.status = t.status;
  r.lastMsg = t.msg;
  if (t.ask) r.ask = t.ask; else delete r.ask;
  if (t.unread) r.unread = (r.unread || 0) + 1;
  r.lastEvent = Date.now();
  if (t.status === 'needs') {
    activityAdd('needs', `${displayName(r)} needs you: ${t.ask}`, r.id);
    if (t.notify) notify(t.notify, r, t.ask);
  } else if (before === 'needs') {
    withdrawNotice(r.id, 'needs');
  }
  redraw();
  saveSoon();
}

export function openInEditor(file, line, col) {
  invoke('open_in_editor', { editor: settings().editor || 'auto', custom: settings().editorCustom || '', file, line: line ?? null, col: col ?? null })
    .catch((e) => banner.show('Could not open the file: ' + errText(e)));
}

export function startPoll() {
  poller = new ConsolePoller({
    invoke,
    log,
    held: () => [...P.consoles].filter(([, c]) => !c.visible).map(([id]) => id),
    deliver: (id, bytes) => {
      noteOutput(id);
      const c = P.consoles.get(id);
      return c ? c.write(bytes) : undefined;
    },
  });
  // Benches in the real window count what the page's own poll receives.
  PAGE.poller = poller;
  poller.run();
}

// A console's program ended: applied once its last output is written.
export function onPtyExit(p) {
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
    if (code) activityAdd('exit', `${displayName(r)} exited with code ${code}`, r.id);
    r.lastEvent = Date.now();
    const c = P.consoles.get(id);
    if (c) c.notice(`claude exited${code ? ` (code ${code})` : ''} · click ${r.hasTranscript ? 'Resume' : 'Start'} to continue`);
    redraw();
    saveSoon();
  };
  if (poller) poller.waitFor(seq, apply);
  else apply();
}

// The phone fits a console to its own screen.
export function onPhoneFit(p) {
  if (p && P.consoles.has(p.id)) P.consoles.get(p.id).pin(p.cols, p.rows);
}

// ---- dropped files ------------------------------------------------------------

// Positions come in device pixels.
function overTerms(p) {
  const pos = p && p.position;
  if (!pos) return false;
  const x = pos.x / (window.devicePixelRatio || 1), y = pos.y / (window.devicePixelRatio || 1);
  const r = $('terms').getBoundingClientRect();
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

export function onDragDrop(p) {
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

// ---- keeping the consoles fitted and small ----------------------------------------

export function watchConsoleArea() {
  new ResizeObserver(() => P.consoles.get(P.state.activeId)?.refit()).observe($('terms'));
}

// Ended consoles left alone for a quarter of an hour keep 1,000 lines.
export function trimIdleConsoles() {
  const now = Date.now();
  for (const [id, c] of P.consoles) {
    const r = recById(id);
    if (r && !r.running && id !== P.state.activeId && now - (r.lastEvent || 0) > 900000) c.trim(1000);
  }
}
