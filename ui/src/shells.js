// The background shells Claude leaves running: their rows under a session
// in the lists, the header bar's count, and the dock below the console that
// lists them, follows a chosen one's output as it grows and stops them.
import './shells.css';
import { invoke, errText } from './bridge.js';
import { $, el, confirmDialog } from './ui-kit.js';
import { esc } from './model.js';
import { iconSvg } from './icons.js';
import { loadTerminal, frameOrLater } from './consoles.js';
import { FrameWriter } from './console-writer.js';
import { PARSE_MS, WRITER_SLICE } from './console-pace.js';
import { look } from './theme.js';
import { P, PAGE, IS_MAIN, banner, recById, facts, log, redraw, saveSoon } from './page.js';
import { readDigestSoon } from './session-facts.js';
import { openInEditor } from './session-consoles.js';
import {
  shellState, shellName, liveShells, countText, summaryText, summaryTip, stopOneAsk, stopAllAsk, stopOutcome, infoTexts,
  pickOnOpen, dockList, takeRead, readFailText, dim, copyText, dockHeight, DEFAULT_DOCK_H,
} from './shells-model.js';

const POLL_MS = 1000;
const REFRESH_MS = 4000;
const AFTER_STOP_MS = 1200;

// Per session for the page's life: the shells the person stopped here and
// the ones the core said are gone.
const stoppedHere = new Map();
const goneHere = new Map();
const unfolded = new Set();
const setOf = (m, id) => { if (!m.has(id)) m.set(id, new Set()); return m.get(id); };

const runs = (r) => !!(r && (r.running || r.external));
const hosted = (r) => !!(r && r.running && !r.external);

export function shellsOf(id) {
  const d = facts(id).digest;
  return d && Array.isArray(d.shells) ? d.shells : [];
}

export function shellCtx(id) {
  return { runs: runs(recById(id)), stoppedHere: setOf(stoppedHere, id), gone: setOf(goneHere, id), lastStop: facts(id).lastStop };
}

export const liveOf = (id) => liveShells(shellsOf(id), shellCtx(id));

function decode(b64) {
  const bin = atob(String(b64 || ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Stops the given shells of a session (already confirmed), then reads the
// digest again so the states follow.
export async function stopShells(id, tasks) {
  if (!tasks.length) return;
  try {
    const answers = await invoke('shell_stop', { session: recById(id)?.claudeId || id, tasks });
    const out = stopOutcome(answers, id);
    for (const t of out.stopped) setOf(stoppedHere, id).add(t);
    for (const t of out.gone) setOf(goneHere, id).add(t);
    if (out.message) banner.show(out.message);
    log('info', out.log);
  } catch (e) {
    banner.show('Could not stop it: ' + errText(e));
  }
  redraw();
  readDigestSoon(id, AFTER_STOP_MS);
}

async function stopOne(id, sh) {
  const ask = stopOneAsk(sh);
  if (!(await confirmDialog(ask.title, ask.text))) return;
  await stopShells(id, [sh.id]);
}

// ---- rows in the lists ------------------------------------------------------

export function shellRowsHtml(r) {
  const live = liveOf(r.id);
  if (!live.length) return '';
  const open = unfolded.has(r.id);
  let html = `<div class="shsum${open ? ' open' : ''}" data-shsum="${esc(r.id)}" tabindex="0" role="button" title="${esc(summaryTip(open))}">` +
    `<span class="caret">${iconSvg(open ? 'caretDown' : 'caretRight')}</span>${esc(summaryText(live.length))}</div>`;
  if (!open) return html;
  for (const s of live) {
    html += `<div class="shrow" data-shrow="${esc(r.id)}" data-task="${esc(s.id)}" tabindex="0" role="button" title="${esc((s.command || '') + ' - click to see its output')}">` +
      `<span class="dot sh-run"></span><span class="nm">${esc(shellName(s))}</span>` +
      (hosted(r) ? `<button class="shstop" data-shstop="1" title="Stop this command - Claude is told it ended">■</button>` : '') + '</div>';
  }
  return html;
}

// A click on a shell row of the lists; true when it was one.
export function onShellListClick(e) {
  const sum = e.target.closest('[data-shsum]');
  if (sum) {
    const id = sum.dataset.shsum;
    if (unfolded.has(id)) unfolded.delete(id); else unfolded.add(id);
    redraw();
    return true;
  }
  const row = e.target.closest('[data-shrow]');
  if (!row) return false;
  const id = row.dataset.shrow, task = row.dataset.task;
  const sh = shellsOf(id).find((s) => s.id === task);
  if (e.target.closest('[data-shstop]')) {
    if (sh) stopOne(id, sh);
    return true;
  }
  const dock = PAGE.shellDock;
  if (dock.isOpen() && dock.session === id && dock.shown === task) dock.close();
  else {
    if (P.state.activeId !== id) PAGE.select(id);
    dock.open(id, task);
  }
  return true;
}

// ---- the dock ---------------------------------------------------------------

export class ShellDock {
  constructor() {
    this.root = $('shelldock');
    this.session = null;
    this.shown = null;
    this.read = 0;
    this.counter = 0;
    this.reading = false;
    this.timer = null;
    this.lastRefresh = 0;
    this.wasLive = false;
    this.term = null;
    this.fit = null;
    this.finishing = false;
    this.build();
  }

  build() {
    this.root.innerHTML = '';
    this.grip = el('div', { id: 'shGrip', title: 'Drag to resize' });
    this.stopAll = el('button', { id: 'shStopAll', class: 'hidden' });
    this.closer = el('button', { id: 'shClose', title: 'Close', 'aria-label': 'Close' });
    this.closer.innerHTML = iconSvg('close');
    this.list = el('div', { id: 'shList', class: 'list' });
    this.info = el('div', { id: 'shInfo' });
    this.logBox = el('div', { id: 'shLog' });
    this.root.append(
      this.grip,
      el('div', { class: 'shhead' }, el('span', { class: 'shtitle' }, 'Background shells'), this.stopAll, this.closer),
      el('div', { class: 'shbody' }, this.list, el('div', { class: 'shright' }, this.info, this.logBox)),
    );
    this.closer.addEventListener('click', () => this.close());
    this.stopAll.addEventListener('click', () => this.onStopAll());
    this.root.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') { e.preventDefault(); this.close(); P.consoles.get(P.state.activeId)?.focus(); }
    });
    this.list.addEventListener('click', (e) => {
      const row = e.target.closest('[data-task]');
      if (row && row.dataset.task !== this.shown) { this.pick(row.dataset.task); this.draw(); }
    });
    this.list.addEventListener('keydown', (e) => {
      if ((e.key === 'Enter' || e.key === ' ') && e.target.dataset.task) { e.preventDefault(); e.target.click(); }
    });
    this.bindGrip();
  }

  isOpen() { return !this.root.classList.contains('hidden'); }

  height() {
    const h = Number(P.state.ui.shellDockH);
    return Number.isFinite(h) && h > 0 ? h : DEFAULT_DOCK_H;
  }

  bindGrip() {
    this.grip.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const startY = e.clientY, startH = this.root.getBoundingClientRect().height || this.height();
      const column = this.root.parentElement.getBoundingClientRect().height;
      let h = startH;
      const move = (ev) => { h = dockHeight(startH, startY - ev.clientY, column); this.root.style.height = h + 'px'; };
      const up = () => {
        document.removeEventListener('pointermove', move);
        document.removeEventListener('pointerup', up);
        P.state.ui.shellDockH = h;
        saveSoon();
      };
      document.addEventListener('pointermove', move);
      document.addEventListener('pointerup', up);
    });
  }

  async makeTerm() {
    if (this.term) return;
    const X = await loadTerminal();
    if (this.term) return;
    const l = look();
    this.term = new X.Terminal({
      fontFamily: l.fontFamily,
      fontSize: Math.max(10, l.fontSize - 1),
      lineHeight: 1.1,
      scrollback: 20000,
      convertEol: true,
      disableStdin: true,
      cursorBlink: false,
      cursorStyle: 'bar',
      cursorInactiveStyle: 'none',
      theme: l.solid || l.theme,
      minimumContrastRatio: l.minimumContrastRatio,
      allowProposedApi: true,
    });
    X.currentWidths(this.term);
    this.fit = new X.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.logBox);
    this.out = this.writer();
    new ResizeObserver(() => { if (this.isOpen()) this.refit(); }).observe(this.logBox);
    this.refit();
  }

  // A read of a shell's output is up to a megabyte, which the terminal would
  // parse in one go, holding the page for tens of milliseconds: it is handed
  // over a few milliseconds of parsing a frame, at a console's pace (PARSE_MS),
  // and the next read waits until it is parsed.
  writer() {
    return new FrameWriter(this.term, { nextFrame: frameOrLater, budgetMs: PARSE_MS, slice: WRITER_SLICE });
  }

  // Empties the terminal, and drops what was still to be written to it.
  clearTerm() {
    this.out.dispose();
    this.term.reset();
    this.out = this.writer();
  }

  refit() {
    try { this.fit && this.fit.fit(); } catch { /* not laid out */ }
  }

  restyle() {
    if (!this.term) return;
    const l = look();
    this.term.options.fontFamily = l.fontFamily;
    this.term.options.fontSize = Math.max(10, l.fontSize - 1);
    this.term.options.theme = l.solid || l.theme;
    this.term.options.minimumContrastRatio = l.minimumContrastRatio;
    this.refit();
  }

  toggle(id) {
    if (this.isOpen() && this.session === id) this.close();
    else this.open(id);
  }

  async open(id, asked = null) {
    const sameSession = this.session === id;
    this.session = id;
    const pick = pickOnOpen(shellsOf(id), asked, shellCtx(id));
    this.root.style.height = this.height() + 'px';
    this.root.classList.remove('hidden');
    await this.makeTerm();
    if (this.session !== id) return;
    if (!(sameSession && pick === this.shown && this.shown !== null)) this.pick(pick);
    this.lastRefresh = Date.now();
    this.startPolling();
    this.draw();
    redraw();
  }

  close() {
    if (!this.isOpen()) return;
    this.root.classList.add('hidden');
    clearInterval(this.timer);
    this.timer = null;
    this.counter++;
    this.reading = false;
    redraw();
  }

  // Another session selected closes the dock.
  follow(activeId) {
    if (this.isOpen() && activeId !== this.session) this.close();
  }

  startPolling() {
    clearInterval(this.timer);
    this.timer = setInterval(() => this.poll(), POLL_MS);
  }

  poll() {
    if (!this.isOpen() || !this.session) return;
    if (Date.now() - this.lastRefresh > REFRESH_MS) {
      this.lastRefresh = Date.now();
      readDigestSoon(this.session, 0);
    }
    const sh = this.current();
    if (sh && this.wasLive) this.readMore(false);
  }

  current() {
    return this.shown ? shellsOf(this.session).find((s) => s.id === this.shown) || null : null;
  }

  pick(task) {
    this.shown = task;
    this.read = 0;
    this.counter++;
    this.reading = false;
    if (this.term) this.clearTerm();
    const sh = this.current();
    this.wasLive = !!(sh && shellState(sh, shellCtx(this.session)).live);
    if (sh) this.readMore(true);
  }

  // One read of the shown shell's output file; a first read always starts.
  async readMore(first) {
    if (this.reading && !first) return;
    const sh = this.current();
    if (!sh) return;
    const mine = ++this.counter;
    this.reading = true;
    const session = this.session;
    let answer;
    try {
      answer = await invoke('shell_log', { session: recById(session)?.claudeId || session, task: sh.id, from: first ? null : this.read });
    } catch (e) {
      if (mine !== this.counter) return;
      this.reading = false;
      if (first) this.out.write(dim(readFailText(errText(e))));
      return;
    }
    if (mine !== this.counter) return;
    const bytes = answer && answer.data ? decode(answer.data) : new Uint8Array(0);
    const took = takeRead(answer, { first, had: this.read, bytes: bytes.length });
    if (took.restart) {
      this.reading = false;
      this.clearTerm();
      this.read = 0;
      this.readMore(true);
      return;
    }
    for (const n of took.notes) this.out.write(dim(n));
    if (took.write) this.out.write(bytes);
    if (took.after) this.out.write(dim(took.after));
    if (took.stop) { this.reading = false; return; }
    this.read = took.read;
    this.out.write('', () => {
      if (mine !== this.counter) return;
      this.reading = false;
      if (took.again) this.readMore(false);
    });
  }

  async onStopAll() {
    const id = this.session;
    const live = liveOf(id);
    const ask = stopAllAsk(live.length);
    if (!(await confirmDialog(ask.title, ask.text))) return;
    await stopShells(id, live.map((s) => s.id));
  }

  copy() {
    if (!this.term) return;
    const buf = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) || '');
    const text = copyText(lines.join('\n'));
    const done = (ok) => banner.show(ok ? 'The output is on the clipboard.' : 'Could not copy the output.', ok ? 'ok' : 'warn', 3000);
    if (!navigator.clipboard) { done(false); return; }
    navigator.clipboard.writeText(text).then(() => done(true), () => done(false));
  }

  draw() {
    if (!this.isOpen() || !this.session) return;
    const id = this.session;
    const r = recById(id);
    const ctx = shellCtx(id);
    const live = liveShells(shellsOf(id), ctx);
    this.stopAll.classList.toggle('hidden', !(hosted(r) && live.length > 1));
    this.stopAll.textContent = `Stop all ${live.length}`;
    const rows = dockList(shellsOf(id), this.shown, ctx);
    this.list.innerHTML = '';
    if (!rows.length) this.list.appendChild(el('div', { class: 'hint' }, 'Nothing runs in the background in this session.'));
    for (const s of rows) {
      const st = shellState(s, ctx);
      this.list.appendChild(el('div', { class: 'shitem' + (s.id === this.shown ? ' on' : ''), tabindex: '0', role: 'button', dataset: { task: s.id }, title: s.command || '' },
        el('span', { class: 'dot sh-' + st.style }), el('span', { class: 'nm' }, shellName(s)), el('span', { class: 'hint' }, ' ' + st.label)));
    }
    this.drawInfo(r, ctx);
  }

  drawInfo(r, ctx) {
    const sh = this.current();
    this.info.innerHTML = '';
    if (!sh) { this.info.appendChild(el('span', { class: 'hint' }, 'Pick a shell to see its output.')); return; }
    const st = shellState(sh, ctx);
    // The rest of a shell that just stopped is read once; a live one is polled.
    if (this.wasLive && !st.live) { this.wasLive = false; this.readMore(false); }
    else if (st.live) this.wasLive = true;
    const t = infoTexts(sh, st, Date.now());
    this.info.append(el('span', { class: 'dot sh-' + st.style }), el('span', { class: 'shcmd', title: t.tip }, t.head), el('span', { class: 'hint' }, t.sub));
    if (st.live && hosted(r)) {
      this.info.appendChild(el('button', { class: 'shbtn', title: 'End this command and what it started. Claude is told it ended.', onclick: () => stopOne(this.session, sh) }, 'Stop'));
    } else if (st.live) {
      this.info.appendChild(el('span', { class: 'hint', title: 'Its console runs outside this window' }, 'stop it in its console'));
    }
    this.info.appendChild(el('button', { class: 'shbtn', title: 'Copy the output shown here', onclick: () => this.copy() }, 'Copy'));
    if (sh.output) this.info.appendChild(el('button', { class: 'shbtn', title: sh.output, onclick: () => openInEditor(sh.output) }, 'Open file'));
  }
}

// The header bar's count and the chip of things left running.
export function drawShellsButton(id) {
  const b = $('btnShells');
  const n = id ? liveOf(id).length : 0;
  b.classList.toggle('hidden', !n);
  b.textContent = countText(n);
  b.title = 'Commands Claude runs in the background';
  b.classList.toggle('on', !!(PAGE.shellDock && PAGE.shellDock.isOpen() && PAGE.shellDock.session === id));
}

export function startShells() {
  if (!IS_MAIN) return;
  const dock = new ShellDock();
  PAGE.shellDock = dock;
  PAGE.shellsOf = shellsOf;
  PAGE.shellsRefresh = (id) => readDigestSoon(id, 0);
  $('btnShells').addEventListener('click', () => { if (P.state.activeId) dock.toggle(P.state.activeId); });
  const fromChip = () => { const id = P.state.activeId; if (id && shellsOf(id).length) dock.open(id); };
  $('barBg').addEventListener('click', fromChip);
  $('barBg').addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); fromChip(); } });
  return () => {
    dock.follow(P.state.activeId);
    dock.draw();
    drawShellsButton(P.state.activeId);
  };
}
