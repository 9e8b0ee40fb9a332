// One terminal widget per session (ConsoleView), inside #terms: its terminal, its kept output,
// putting it aside and bringing it back, its screen reading and its file links, and what every
// console shares (ConsolesShared). Only the main window owns consoles. How fast their output
// goes and how a flood is held back is in console-pace.js.
import { OutputLog } from './console-log.js';
import { FrameWriter, catchUp, foldLog } from './console-writer.js';
import { SizeTeller } from './console-poll.js';
import { pathCandidates } from './console-paths.js';
import { GlyphWidths } from './glyph-widths.js';
import {
  CONSOLE_WRITER, FRAME_OR_LATER_MS, LOG_CAP, LOG_HARD_CAP, PACK_QUIET_MS, PACK_SLICE, PARSE_MS, QUIET_MS,
  REBUILD_SLICE, REBUILD_WAIT_MS, STAY_MS,
} from './console-pace.js';
import { bottomLines, trustAnswer, workingWord, promptState, retryLine, permissionMode, claudeCopied } from './claude-screen.js';
import { terminalText, terminalTextPaced, rowsText } from './console-text.js';
import { short8 } from './sessions.js';
import { pasteSafe, mappedKey, TextBoxKeeper } from './term-input.js';
import { answerColorQueries } from './term-colors.js';

const TASK_KEY = 'bt-console-task';

// What the page's consoles share, behind one owner: the terminal parts once loaded, the
// queue of the page's next tasks, the glyph widths measured once for every terminal, the
// folds (one console at a time), the one hidden console whose output is held in a terminal,
// and the live terminals, whose cursors blink only while the window has the focus.
class ConsolesShared {
  constructor() {
    this.parts = null;   // the terminal parts (terminal-parts.js), once loaded
    this.loading = null;
    this.tasks = [];
    this.glyphs = null;
    this.folds = Promise.resolve();
    this.holding = null;
    this.terms = new Set();
    // A message the window posts to itself is a task of the page's thread.
    window.addEventListener('message', (e) => {
      if (e.source !== window || e.data !== TASK_KEY) return;
      const go = this.tasks.shift();
      if (go) go();
    });
    // A blink nobody sees wakes the page and its compositor twice a second for nothing.
    window.addEventListener('focus', () => this.blink(true));
    window.addEventListener('blur', () => this.blink(false));
  }

  // The page asks for the terminal parts as it starts and makes no console before they are here.
  load() {
    if (!this.loading) this.loading = import('./terminal-parts.js').then((m) => { this.parts = m; return m; });
    return this.loading;
  }

  // The next task of the page's thread: whatever is waiting (an answer, a key, a frame) runs
  // first, and no timer's clamping adds to the wait.
  nextTask = () => new Promise((res) => { this.tasks.push(res); window.postMessage(TASK_KEY, '*'); });

  // The characters the terminals measure, measured once for them all.
  glyphWidths() {
    if (this.glyphs) return this.glyphs;
    const offsetWidth = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetWidth').get;
    const glyphs = this.glyphs = new GlyphWidths((el) => offsetWidth.call(el), () => String(window.devicePixelRatio));
    document.fonts?.addEventListener?.('loadingdone', () => glyphs.forget());
    return glyphs;
  }

  // Runs job once every fold and release asked for before it has ended, and answers its end:
  // a fold needs a full scratch terminal, so they go one at a time. One that fails does not
  // stop the ones after it.
  inTurn(job) {
    const run = this.folds.then(job);
    this.folds = run.catch(() => {});
    return run;
  }

  // Whether view may hold its output in a terminal (see OutputLog.hold): no other does.
  mayHold(view) { return !this.holding || this.holding === view; }
  hold(view) { this.holding = view; }
  unhold(view) { if (this.holding === view) this.holding = null; }

  born(term) { this.terms.add(term); }
  gone(term) { this.terms.delete(term); }
  blinks() { return document.hasFocus(); }
  blink(on) { for (const t of this.terms) t.options.cursorBlink = on; }
}
const shared = new ConsolesShared();

export const loadTerminal = () => shared.load();
export const terminalLoaded = () => shared.parts !== null;

const FALLBACK_FONTS = '"Cascadia Mono", "Cascadia Code", Consolas, "SF Mono", Menlo, "DejaVu Sans Mono", "Liberation Mono", monospace';

export function fontFamily(termFont) {
  const f = String(termFont ?? '').trim();
  return f ? `"${f.replace(/"/g, '')}", ${FALLBACK_FONTS}` : FALLBACK_FONTS;
}

// Every console keeps its output compactly (a serialized terminal and the
// raw output since); a console not on screen keeps a live terminal only for
// its screen and recent lines (what the screen reading needs), and is
// rebuilt in full from the kept output when shown. A terminal holds about
// twelve bytes per cell of every scrollback line, the kept output about one,
// and a fraction of one once the console has gone quiet and it is packed.
const SCROLLBACK = 10000;
// The terminals that have let a line go (see makeTerm), and whether one is as full as it
// gets: past that, each new line pushes its oldest one out.
const lostLines = new WeakSet();
const atCapacity = (term) => term.buffer.normal.length >= term.options.scrollback + term.rows;
const LIVE_LINES = 200;
// A paste this soon after a middle button press is the middle click's.
const MIDDLE_PASTE_MS = 2000;

// The next frame, or a while later when the window draws none (minimized).
export const frameOrLater = () => new Promise((res) => {
  const t = setTimeout(() => { cancelAnimationFrame(f); res(); }, FRAME_OR_LATER_MS);
  const f = requestAnimationFrame(() => { clearTimeout(t); res(); });
});

const FIND_DECORATIONS = {
  matchOverviewRuler: '#888888',
  activeMatchColorOverviewRuler: '#ffb000',
  matchBackground: '#5a5a2a',
  activeMatchBackground: '#b08000',
};

// ctx: { terms, invoke, look(), openUrl(url), openFile(file, line, col),
//        cwdOf(id), paths (PathCache), onScreen(view, what, value),
//        onSelection(view), log(level, msg), copyOnSelect() }
export class ConsoleView {
  constructor(id, ctx) {
    this.id = id;
    this.ctx = ctx;
    this.el = document.createElement('div');
    this.el.className = 'term hidden';
    ctx.terms.appendChild(this.el);
    this.use(this.makeTerm(LIVE_LINES));
    this.told = new SizeTeller((cols, rows) => ctx.invoke('session_resize', { id, cols, rows }));
    this.pinned = null;
    this.opened = false;
    this.visible = false;
    this.screen = { mode: undefined, trust: undefined, word: undefined, retry: null };
    this.readTimer = null;
    this.readSince = 0;
    this.lines = SCROLLBACK;     // the scrollback the person has
    this.log = new OutputLog({ cols: this.term.cols, rows: this.term.rows, cap: LOG_CAP });
    this.small = true;           // the live terminal holds only the screen and recent lines
    this.quietTimer = null;
    this.packTimer = null;
    this.wroteAt = 0;
    this.disposed = false;
    this.folding = false;
    this.building = null;        // the full terminal being rebuilt off screen
    this.rebuilds = 0;
    this.scrolledTo = null;
    this.note = null;            // the page's own line shown over a full-screen program
    this.ready = Promise.resolve();
    this.hurry = null;           // starts the rebuild of a console just shown at once

    // Text the window pastes (Ctrl+V, Ctrl+Shift+V, the menu) goes in through paste() like any
    // other, not through the widget's own handler, which passes it on as it is.
    // The middle click pastes the primary selection, as in every terminal here. The window
    // hands its paste event the clipboard's text all the same, and puts the primary
    // selection into the text box only as the event's default: so that event is let through
    // to an emptied box, and what lands there is taken out and pasted.
    this.middleAt = -Infinity;
    this.primaryDue = false;
    this.el.addEventListener('paste', (e) => {
      e.stopPropagation();
      const box = this.term.textarea;
      if (performance.now() - this.middleAt < MIDDLE_PASTE_MS && box && e.target === box) {
        this.middleAt = -Infinity;
        box.value = '';
        this.primaryDue = true;
        return;
      }
      e.preventDefault();
      const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
      if (text) this.paste(text);
    }, true);
    this.el.addEventListener('input', (e) => {
      if (!this.primaryDue || e.inputType !== 'insertFromPaste') return;
      this.primaryDue = false;
      e.stopPropagation();
      const box = this.term.textarea;
      const text = box ? box.value : '';
      if (box) box.value = '';
      if (text) this.paste(text);
    }, true);
    // A key pressed here takes away the page's line shown over the program (see ownLine).
    this.el.addEventListener('keydown', () => this.dropNote(), true);
    const hurry = () => this.hurry && this.hurry();
    this.el.addEventListener('wheel', hurry, { capture: true, passive: true });
    this.el.addEventListener('mousedown', (e) => {
      hurry();
      this.middleAt = e.button === 1 ? performance.now() : -Infinity;
      this.primaryDue = false;
      if (e.button === 0) this.pressed = { x: e.clientX, y: e.clientY, shift: e.shiftKey };
      ctx.onPress && ctx.onPress(this);
    }, true);
    // While the program has the mouse, a bare move would clear a selection made with Shift.
    this.el.addEventListener('mousemove', (e) => {
      if (e.buttons === 0 && this.mouseCaptured() && this.term.hasSelection()) e.stopPropagation();
    }, true);
    this.onUp = (e) => {
      if (!this.pressed || e.button !== 0) return;
      const down = this.pressed;
      this.pressed = null;
      const sel = this.term.getSelection();
      if (ctx.copyOnSelect() && sel.trim()) {
        navigator.clipboard?.writeText(sel).then(() => ctx.onCopied && ctx.onCopied(this), () => {});
        return;
      }
      const moved = Math.abs(e.clientX - down.x) + Math.abs(e.clientY - down.y);
      if (this.mouseCaptured() && moved > 12 && !down.shift) this.watchClaudeCopy();
    };
    document.addEventListener('mouseup', this.onUp);
  }

  // A terminal with its add-ons and listeners. Only the console's current
  // terminal speaks: one being rebuilt answers replayed queries to nobody.
  makeTerm(scrollback, size) {
    const ctx = this.ctx, id = this.id;
    const look = ctx.look();
    const X = shared.parts;
    const term = new X.Terminal({
      ...(size || {}),
      fontFamily: look.fontFamily,
      fontSize: look.fontSize,
      minimumContrastRatio: look.minimumContrastRatio,
      lineHeight: 1.1,
      scrollback,
      cursorBlink: shared.blinks(),
      allowProposedApi: true,
      allowTransparency: true,
      theme: look.theme,
      // Links the program marks (OSC 8) open as the plain links do, with no prompt of the widget's.
      linkHandler: { activate: (e, uri) => { if (/^https?:\/\//i.test(uri)) ctx.openUrl(uri); } },
    });
    shared.born(term);
    // Until a terminal first lets a line go it holds every line written into it. A
    // resize can reflow lines away too, and one that adds rows pulls lines back out of
    // the scrollback, so a terminal is looked at after each as well as after each write.
    const full = () => { if (atCapacity(term)) lostLines.add(term); };
    const fit = new X.FitAddon(), search = new X.SearchAddon();
    term.loadAddon(fit);
    term.loadAddon(search);
    term.loadAddon(new X.WebLinksAddon((e, url) => ctx.openUrl(url)));
    X.currentWidths(term);
    const mine = () => term === this.term;
    const disposables = [
      term.onData((data) => {
        if (!mine()) return;
        if (this.pinned) this.unpin();
        ctx.invoke('session_write', { id, data }).catch(() => {});
        if (this.textBox) this.textBox.emptySoon();
      }),
      term.onBinary((data) => {
        if (mine()) ctx.invoke('session_write', { id, data }).catch(() => {});
      }),
      // Every size the console takes (fitted to the window, pinned for a phone, a new font)
      // goes into the kept output, where it happened: a full-screen program draws for the
      // size it is told, so a rebuild that replayed its output at another size would show a
      // screen the program never drew, and the program would go on drawing into it.
      term.onResize(({ cols, rows }) => { full(); if (mine() && this.log) this.keep({ cols, rows }); }),
      term.onWriteParsed(full),
      term.onSelectionChange(() => mine() && ctx.onSelection && ctx.onSelection(this)),
      // Scrolling moves the selection's pill; without a selection there is
      // nothing to move, and a flood scrolls thousands of lines a second.
      term.onScroll(() => mine() && term.hasSelection() && ctx.onSelection && ctx.onSelection(this)),
      term.registerLinkProvider(this.pathLinks()),
      search.onDidChangeResults((r) => mine() && ctx.onFindCount && ctx.onFindCount(this, r)),
      ...answerColorQueries(term, () => { const l = ctx.look(); return l.solid || l.theme; }),
    ];
    term.attachCustomKeyEventHandler((e) => this.keepKey(e));
    return { term, fit, search, disposables };
  }

  use(b) {
    this.out = b.out = new FrameWriter(b.term, { nextFrame: frameOrLater, nextTask: shared.nextTask, ...CONSOLE_WRITER });
    this.term = b.term;
    this.fit = b.fit;
    this.search = b.search;
    this.disposables = b.disposables;
  }

  static drop(b) {
    if (b.out) b.out.dispose();
    for (const d of b.disposables) { try { d.dispose(); } catch { /* gone */ } }
    shared.gone(b.term);
    b.term.dispose();
  }

  // Keys the console keeps for itself, and keys the page uses.
  keepKey(e) {
    // A key sent here on its keydown is not sent again on its keypress.
    if (e.type === 'keypress' && mappedKey(e) !== null) return false;
    if (e.type !== 'keydown') return true;
    const k = e.key.toLowerCase();
    if (e.ctrlKey && !e.altKey && k === 'c' && (e.shiftKey || this.term.hasSelection())) {
      const sel = this.term.getSelection();
      if (sel) navigator.clipboard?.writeText(sel).catch(() => {});
      this.term.clearSelection();
      e.preventDefault();
      return false;
    }
    if (e.ctrlKey && !e.altKey && !e.shiftKey && k === 'v') return false;
    if (this.ctx.pageKey && this.ctx.pageKey(e)) return false;
    const mapped = mappedKey(e);
    if (mapped !== null) {
      e.preventDefault();
      this.term.input(mapped, true);
      return false;
    }
    return true;
  }

  ensureOpen() {
    if (this.opened) return;
    this.openTerm();
    this.opened = true;
  }

  openTerm() {
    this.term.open(this.el);
    if (!this.textBox) this.textBox = new TextBoxKeeper(this.el, () => this.term.textarea || null);
    const X = shared.parts;
    X.quietSelectionRedraw(this.term);
    const out = this.out;
    X.halvedFloodRender(this.term, () => out.flooding);
    for (const el of X.measuringSpans(this.el)) shared.glyphWidths().share(el);
  }

  write(bytes) {
    this.keep(bytes);
    return new Promise((resolve) => {
      this.out.write(bytes, resolve);
      this.scheduleRead();
    });
  }

  paste(text) {
    this.ensureOpen();
    this.term.paste(pasteSafe(text));
    this.focus();
    // Pasting needs the terminal in the page; a hidden console lets it go again.
    if (!this.visible) this.leaveScreen();
  }

  // A line of the page's own between the program's output, in dim grey.
  writeLine(text) {
    this.ownLine(text, `\r\n\x1b[90m${text}\x1b[0m\r\n`);
  }

  notice(text) {
    this.ownLine(`── ${text} ──`, `\r\n\x1b[90m── ${text} ──\x1b[0m\r\n`);
  }

  // The page's own line goes in between the program's lines while the program writes on the
  // normal screen. A full-screen program (Claude Code's view) owns every cell of the alternate
  // screen and draws only the cells that changed since its last frame: a line written there
  // would stand over its cells, and its line break on the bottom row would scroll the whole
  // screen a row up, so that everything the program drew after (its prompt, what is typed
  // there) landed a row off. There the line is shown over the console instead. Which screen
  // is known once everything written before the line is parsed.
  ownLine(text, bytes) {
    this.out.still(() => queueMicrotask(() => {
      if (this.disposed) return;
      if (this.term.buffer.active.type === 'alternate') this.showNote(text);
      else this.writeOwn(bytes);
    }));
  }

  // Stays until a key is pressed in the console or the line is clicked; a newer line replaces it.
  showNote(text) {
    if (!this.note) {
      this.note = document.createElement('div');
      this.note.className = 'term-note';
      this.note.setAttribute('role', 'status');
      this.note.addEventListener('click', () => this.dropNote());
      this.el.appendChild(this.note);
    }
    this.note.textContent = text;
  }

  dropNote() {
    if (!this.note) return;
    this.note.remove();
    this.note = null;
  }

  writeOwn(s) {
    this.keep(s);
    this.out.write(s);
  }

  resizeTerm(cols, rows) {
    this.term.resize(cols, rows);
  }

  show() {
    const was = this.visible;
    this.el.classList.remove('hidden');
    this.visible = true;
    if (this.small && !was && this.holdsAll()) this.takeWhole();
    this.ensureOpen();
    if (this.small && !was) this.bringBack();
    this.refit();
    this.focus();
  }

  hide() {
    this.el.classList.add('hidden');
    this.visible = false;
    this.putAside();
  }

  // ---- keeping consoles small ---------------------------------------------

  // Everything written is in the log already, so the live terminal can let
  // its older lines go at once.
  putAside() {
    this.rebuilds++;
    this.hurry = null;
    this.dropBuilding();
    if (!this.small) {
      this.small = true;
      const b = this.term.buffer.active;
      this.scrolledTo = b.type === 'normal' && b.viewportY < b.baseY ? b.viewportY : null;
    }
    // The terminal gives way once the console shown instead has drawn its
    // first two frames: making the new one and taking the old one out of the
    // page would otherwise hold them up.
    if (this.opened) frameOrLater().then(frameOrLater).then(() => { if (this.opened && !this.visible) this.leaveScreen(); });
  }

  // A console not on screen keeps no terminal in the page. Every terminal
  // there restyles the whole page when any of its options changes (as
  // letting lines go does), which a switch between consoles would wait on,
  // and one that draws while hidden draws every character a cell apart.
  // Once what was written so far is parsed, the drawn terminal gives way to
  // one that is not drawn, holding its screen and recent lines (what the
  // screen reading needs); output that came meanwhile follows in order.
  leaveScreen() {
    const old = { term: this.term, disposables: this.disposables, out: this.out };
    old.out.still(() => {
      if (old.out.gone || this.term !== old.term || this.visible) return;
      const keep = Math.min(LIVE_LINES, this.lines);
      const b = this.makeTerm(keep, { cols: old.term.cols, rows: old.term.rows });
      // Made from a terminal that had lost lines, it lacks them too.
      if (lostLines.has(old.term)) lostLines.add(b.term);
      const text = terminalText(old.term, keep);
      this.use(b);
      this.opened = false;
      this.out.write(text);
      old.out.moveTo(this.out);
      // Not inside the old terminal's own callback, which it is in now.
      queueMicrotask(() => ConsoleView.drop(old));
    });
  }

  // The live terminal has every line the console wrote (its recent lines were all it
  // wrote, as with a full-screen program such as Claude Code's view, drawn on the
  // alternate screen): it becomes the full one as it is, before it is opened, where a
  // rebuild would parse all the kept output again into a new terminal for the same lines.
  // One left scrolled up is rebuilt, which gives it its place back.
  holdsAll() {
    const t = this.term;
    return !lostLines.has(t) && !atCapacity(t) && (this.scrolledTo === null || this.scrolledTo === undefined);
  }

  takeWhole() {
    this.dropBuilding();
    this.rebuilds++;
    this.hurry = null;
    this.small = false;
    if (this.term.options.scrollback !== this.lines) this.term.options.scrollback = this.lines;
    if (this.log.held()) this.letGoSoon();
  }

  // Rebuilds the full scrollback from the log in a terminal that is not
  // drawn (parsing is several times faster without a renderer), and puts
  // it in place of the live one once it has caught up. Meanwhile the live
  // terminal shows the screen and recent lines and goes on taking output.
  bringBack() {
    this.dropBuilding();
    const turn = ++this.rebuilds;
    // A console left scrolled up gets its place back without waiting.
    const stayed = new Promise((res) => {
      const t = setTimeout(res, this.scrolledTo === null || this.scrolledTo === undefined ? STAY_MS : 0);
      this.hurry = () => { this.hurry = null; clearTimeout(t); res(); };
    });
    // Paint the live terminal first, and the frame after it: the rebuild
    // starts once both are drawn, so what the console shows right after the
    // switch (an echo of a key, the next output) does not wait behind it.
    const painted = new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(res, 0))));
    this.ready = Promise.all([stayed, painted])
      .then(() => (turn === this.rebuilds && this.visible ? this.rebuild(turn) : undefined));
  }

  async rebuild(turn) {
    await this.letGo().catch((e) => this.couldNotKeep(e));
    await this.log.settled();
    // The screen comes first: output on its way into the live terminal (a console just
    // shown brings its latest output along) is parsed before the rebuild, which takes a
    // good part of each frame for a while, starts; a flood waits a second at most.
    for (const until = performance.now() + REBUILD_WAIT_MS; !this.out.idle() && performance.now() < until;) {
      await frameOrLater();
      if (turn !== this.rebuilds || !this.visible) return;
    }
    if (turn !== this.rebuilds || !this.visible) return;
    const b = this.makeTerm(this.lines, this.log.size);
    b.fill = catchUp(b.term, this.log.replay(), shared.nextTask, REBUILD_SLICE);
    this.building = b;
    await b.fill.done;
    if (turn !== this.rebuilds || this.building !== b) return;
    this.building = null;
    this.small = false;
    const scrolledTo = this.scrolledTo;
    this.scrolledTo = null;
    const old = { term: this.term, disposables: this.disposables, out: this.out };
    const hadFocus = this.el.contains(document.activeElement);
    // Both end on the same screen: a line of the live terminal is the
    // same line this many further down in the rebuilt one.
    const shift = b.term.buffer.normal.length - this.term.buffer.normal.length;
    // Where the person scrolled to in the live terminal meanwhile stays in view.
    const live = this.term.buffer.active;
    const liveAt = live.type === 'normal' && live.viewportY < live.baseY ? live.viewportY + shift : null;
    const sel = this.term.hasSelection() && this.term.buffer.active.type === 'normal' &&
      b.term.buffer.active.type === 'normal' ? this.term.getSelectionPosition() : null;
    this.use(b);
    ConsoleView.drop(old);
    // Scrolled before the terminal is in the page: once there, it scrolls through a viewport
    // that knows its height only from its next frame, and would clamp the place to the top.
    if (liveAt !== null) this.term.scrollToLine(liveAt);
    else if (scrolledTo !== null && scrolledTo !== undefined) this.term.scrollToLine(scrolledTo);
    if (this.opened) this.openTerm();
    if (sel) {
      const cols = this.term.cols;
      this.term.select(sel.start.x, sel.start.y + shift, (sel.end.y - sel.start.y) * cols + sel.end.x - sel.start.x);
    }
    this.refit();
    if (hadFocus) this.focus();
    if (sel && this.ctx.onSelection) this.ctx.onSelection(this);
  }

  dropBuilding() {
    if (!this.building) return;
    ConsoleView.drop(this.building);
    this.building = null;
    this.ready = Promise.resolve();
  }

  keep(piece) {
    const released = this.log.add(piece);
    if (released) released.catch((e) => this.couldNotKeep(e));
    this.packLater();
    if (this.building) this.building.fill.add(piece);
    if (this.log.held()) {
      clearTimeout(this.quietTimer);
      this.quietTimer = setTimeout(() => this.letGoSoon(), QUIET_MS);
      return;
    }
    if (!this.log.full()) return;
    // A hidden console past the cap holds its output in a terminal until it pauses.
    if (this.log.bytes > LOG_HARD_CAP || this.mayHold()) { this.foldSoon(); return; }
    // A fold serializes a whole terminal in one go, long enough to hold up typing and
    // drawing in the console on screen: wait for a quiet moment, so that a console that
    // floods, shown or hidden, folds only at the hard cap.
    clearTimeout(this.quietTimer);
    this.quietTimer = setTimeout(() => this.foldSoon(), QUIET_MS);
  }

  foldSoon() {
    if (this.folding) return;
    this.folding = true;
    const log = this.log;
    shared.inTurn(() => this.fold(log))
      .catch((e) => this.ctx.log('warn', `console ${short8(this.id)}: could not fold its output: ${e && e.message}`))
      .finally(() => { this.folding = false; });
  }

  async fold(log) {
    await log.settled();
    if (this.log !== log || log.held() || !log.full()) return;
    if (this.mayHold()) {
      shared.hold(this);
      log.hold(this.scratch(log.size));
      clearTimeout(this.quietTimer);
      this.quietTimer = setTimeout(() => this.letGoSoon(), QUIET_MS);
      return;
    }
    if (this.small || this.building) {
      const r = await foldLog(log, (size) => this.scratch(size), { next: shared.nextTask, perFrame: REBUILD_SLICE });
      if (this.log === log) log.settle(r.base, r.mark, r.size);
      return;
    }
    // The live terminal holds everything: serialize it once what the log
    // holds now is parsed. It takes a tenth of a second and more for a whole
    // scrollback, so it goes a few milliseconds a frame while the terminal
    // takes no output; a resize or the console set aside meanwhile drops it.
    const { mark } = log.take();
    const term = this.term, out = this.out;
    const size = {};
    let moved = false;
    const watch = term.onResize(() => { moved = true; });
    const stale = () => moved || out.gone || this.small || this.building || this.term !== term;
    let text = null;
    try {
      text = await new Promise((resolve, reject) => out.still(() => {
        if (stale()) { resolve(null); return undefined; }
        size.cols = term.cols;
        size.rows = term.rows;
        const t = terminalTextPaced(term, { pause: frameOrLater, stale, budgetMs: PARSE_MS });
        t.then(resolve, reject);
        return t.catch(() => {});
      }));
    } finally {
      watch.dispose();
      if (text === null || stale()) log.abandon();
    }
    if (text === null || stale()) return;
    log.settle(text, mark, size);
  }

  // A hidden console, while no other holds its output in a terminal (its own
  // may be written out already, after a resize while it was held).
  mayHold() { return this.small && !this.visible && shared.mayHold(this); }

  // Writes the held output out into the log (in turn with the folds, once the output pauses).
  letGoSoon() {
    shared.inTurn(() => this.letGo()).catch((e) => this.couldNotKeep(e));
  }

  couldNotKeep(e) {
    this.ctx.log('warn', `console ${short8(this.id)}: could not keep its held output: ${e && e.message}`);
  }

  letGo() {
    return this.log.release().finally(() => { if (!this.log.held()) shared.unhold(this); });
  }

  scratch({ cols, rows }) {
    const X = shared.parts;
    const term = new X.Terminal({ cols, rows, scrollback: this.lines, allowProposedApi: true });
    X.currentWidths(term);
    return {
      term,
      serialize: (opts) => terminalText(term, Infinity, opts),
      rowsText: (start, end, opts) => rowsText(term, start, end, opts),
      dispose: () => term.dispose(),
    };
  }

  focus() { if (this.opened) this.term.focus(); }

  refit() {
    if (this.pinned || !this.opened || !this.visible) return;
    try { this.fit.fit(); } catch { /* an element without a size */ }
    this.told.tell(this.term.cols, this.term.rows);
  }

  // The size the console has now (fitted when it can be).
  size() {
    if (this.opened && this.visible && !this.pinned) {
      try { this.fit.fit(); } catch { /* keep the current size */ }
    }
    return { cols: this.term.cols, rows: this.term.rows };
  }

  started(cols, rows) {
    this.told.know(cols, rows);
    this.refit();
    const now = { cols: this.term.cols, rows: this.term.rows };
    if (now.cols !== cols || now.rows !== rows) {
      this.ctx.log('info', `console ${short8(this.id)}: its size changed while claude was started, ${cols}x${rows} -> ${now.cols}x${now.rows}`);
    }
  }

  pin(cols, rows) {
    if (!cols || !rows) { this.unpin(); return; }
    if (!this.pinned) {
      this.pinned = { before: { cols: this.term.cols, rows: this.term.rows } };
      this.notice('sized for a phone - type here, or leave the console on the phone, and it is this window\'s size again');
    }
    this.pinned.cols = cols;
    this.pinned.rows = rows;
    this.resizeTerm(cols, rows);
    this.told.tell(cols, rows);
  }

  unpin() {
    if (!this.pinned) return;
    const b = this.pinned.before;
    this.pinned = null;
    if (b && (b.cols !== this.term.cols || b.rows !== this.term.rows)) this.resizeTerm(b.cols, b.rows);
    this.told.forget();
    this.refit();
  }

  applyLook(look) {
    this.term.options.fontFamily = look.fontFamily;
    this.term.options.fontSize = look.fontSize;
    this.term.options.theme = look.theme;
    this.term.options.minimumContrastRatio = look.minimumContrastRatio;
    this.told.forget();
    this.refit();
  }

  find(text, back) {
    if (!text) { this.clearFind(); return false; }
    if (this.hurry) this.hurry();
    const opts = { decorations: FIND_DECORATIONS };
    return back ? this.search.findPrevious(text, opts) : this.search.findNext(text, opts);
  }

  clearFind() { this.search.clearDecorations(); }

  trim(lines) {
    this.lines = Math.min(this.lines, lines);
    if (this.term.options.scrollback > lines) this.term.options.scrollback = lines;
  }

  clearSelection() { this.term.clearSelection(); }

  // What of the widget's private parts the console's terminal lacks (see term-inner.js).
  innerProblems() { return shared.parts.innerProblems(this.term); }

  mouseCaptured() {
    return this.term.modes.mouseTrackingMode !== 'none';
  }

  // A console's kept output stays as it came while the console writes, and is packed
  // once it has been quiet for PACK_QUIET_MS, a slice a task.
  packLater() {
    this.wroteAt = performance.now();
    if (this.packTimer || this.disposed) return;
    const check = () => {
      const wait = this.wroteAt + PACK_QUIET_MS - performance.now();
      if (wait > 0) { this.packTimer = setTimeout(check, wait); return; }
      this.packTimer = null;
      this.packSlices();
    };
    this.packTimer = setTimeout(check, PACK_QUIET_MS);
  }

  async packSlices() {
    const log = this.log;
    while (!this.disposed && log.pack(PACK_SLICE)) {
      await shared.nextTask();
      // Writing again: the rest is packed once it is quiet again.
      if (performance.now() - this.wroteAt < PACK_QUIET_MS) return;
    }
  }

  dispose() {
    this.disposed = true;
    clearTimeout(this.packTimer);
    clearTimeout(this.readTimer);
    clearTimeout(this.quietTimer);
    this.dropBuilding();
    this.out.dispose();
    this.log.dispose();
    shared.unhold(this);
    clearTimeout(this.copyTimer);
    document.removeEventListener('mouseup', this.onUp);
    if (this.textBox) this.textBox.dispose();
    for (const d of this.disposables) { try { d.dispose(); } catch { /* gone */ } }
    shared.gone(this.term);
    this.term.dispose();
    this.el.remove();
  }

  // ---- screen reading -------------------------------------------------

  // 400 ms after the output pauses, and at most a second after it began even while it keeps
  // coming: Claude Code redraws its spinner all the time, and a retry line must be read while
  // it lasts.
  scheduleRead() {
    if (!this.ctx.onScreen) return;
    clearTimeout(this.readTimer);
    const now = Date.now();
    if (!this.readSince) this.readSince = now;
    const wait = Math.max(0, Math.min(400, this.readSince + 1000 - now));
    this.readTimer = setTimeout(() => { this.readSince = 0; this.readScreen(); }, wait);
  }

  screenLines() {
    const buf = this.term.buffer.active;
    const lines = [];
    for (let y = buf.viewportY; y < buf.viewportY + this.term.rows; y++) {
      const l = buf.getLine(y);
      lines.push(l ? l.translateToString(true) : '');
    }
    return lines;
  }

  // Reads the screen soon and reports what holds its bottom lines even when unchanged: a
  // question drawn and dismissed between two reads leaves the prompt as it was. Only a shown
  // console's screen is current (a hidden one's output waits in the poller).
  readPromptAgain() {
    if (!this.visible || !this.ctx.onScreen) return;
    this.screen.prompt = undefined;
    this.scheduleRead();
  }

  readScreen() {
    const lines = bottomLines(this.screenLines());
    const t = trustAnswer(lines);
    const tKey = t ? t.yes + '|' + t.no : null;
    if (tKey !== this.screen.trust) { this.screen.trust = tKey; this.ctx.onScreen(this, 'trust', t); }
    const w = workingWord(lines);
    if (w !== this.screen.word) { this.screen.word = w; this.ctx.onScreen(this, 'word', w); }
    const r = retryLine(lines);
    const rKey = r ? `${r.error}|${r.attempt}|${r.of}` : null;
    if (rKey !== this.screen.retry) { this.screen.retry = rKey; this.ctx.onScreen(this, 'retry', r); }
    const m = permissionMode(lines);
    if (m && m !== this.screen.mode) { this.screen.mode = m; this.ctx.onScreen(this, 'mode', m); }
    const p = promptState(lines);
    if (p !== this.screen.prompt) { this.screen.prompt = p; this.ctx.onScreen(this, 'prompt', p); }
  }

  // A drag while Claude has the mouse is Claude's own selection: look for
  // its copy message in the bottom lines for a while.
  watchClaudeCopy() {
    clearTimeout(this.copyTimer);
    let left = 12;
    const look = () => {
      if (claudeCopied(bottomLines(this.screenLines()))) { this.ctx.onClaudeCopied && this.ctx.onClaudeCopied(this); return; }
      if (left-- <= 0) { this.ctx.onNoClaudeCopy && this.ctx.onNoClaudeCopy(this); return; }
      this.copyTimer = setTimeout(look, 125);
    };
    look();
  }

  // ---- file paths -------------------------------------------------------

  pathLinks() {
    return {
      provideLinks: (y, cb) => {
        const line = this.term.buffer.active.getLine(y - 1);
        if (!line) { cb(undefined); return; }
        const text = line.translateToString(true);
        const cands = pathCandidates(text);
        if (!cands.length || !this.ctx.paths) { cb(undefined); return; }
        const cwd = this.ctx.cwdOf(this.id) || '';
        this.ctx.paths.lookup(cwd, cands.map((c) => c.path)).then((files) => {
          const links = [];
          cands.forEach((c, i) => {
            if (!files[i]) return;
            links.push({
              range: { start: { x: c.start + 1, y }, end: { x: c.end, y } },
              text: text.slice(c.start, c.end),
              decorations: { underline: true, pointerCursor: true },
              hover: () => { this.el.title = 'Ctrl+click to open in your editor'; },
              leave: () => { this.el.title = ''; },
              activate: (e) => { if (e.ctrlKey) this.ctx.openFile(files[i], c.line, c.col); },
            });
          });
          cb(links.length ? links : undefined);
        }, () => cb(undefined));
      },
    };
  }
}
