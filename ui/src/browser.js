// The session browser pane beside the console: the live picture of the
// session's headless browser, what Claude does in it, the site question,
// Stop and "Let it run"; and the dialog that downloads a browser when none
// is installed. The logic is in browser-model.js.
import { invoke, listen, errText } from './bridge.js';
import { $, el } from './ui-kit.js';
import { P, PAGE, IS_MAIN, recById, settings, log, redraw, saveSoon } from './page.js';
import { displayName, short8 } from './sessions.js';
import { notify } from './activity.js';
import { drawIcons } from './icons.js';
import {
  newView, applyState, applyAct, addrShown, addrTip, sizeText, doingLine, actLines, readFrame, spotPlace, paneWidth, gripWidth,
  offerText, barText, askText,
} from './browser-model.js';

export class BrowserPane {
  constructor() {
    this.views = new Map();
    this.hidden = new Set();
    this.questions = new Map();
    this.followed = null;
    this.drawn = { id: null, seq: 0 };
    this.fetchRun = 0;
    this.actsOpen = false;
    this.stopping = false;
    this.build();
  }

  build() {
    const root = $('browserpane');
    root.setAttribute('aria-label', "This session's browser");
    this.addr = el('span', { id: 'bpAddr', class: 'bpaddr' });
    this.size = el('span', { id: 'bpSize', class: 'bpsize' });
    this.stop = el('button', { id: 'bpStop', title: 'Close this browser now. Claude is told you stopped it.', onclick: () => this.doStop() }, 'Stop');
    this.resume = el('button', { id: 'bpResume', title: 'Claude may use this browser again.', onclick: () => this.doResume() }, 'Let it run');
    const hide = el('button', { id: 'bpHide', title: 'Hide', 'aria-label': 'Hide the browser', onclick: () => this.hide() }, el('i', { 'data-ic': 'close' }));
    this.doing = el('div', { id: 'bpDoing', class: 'bpdoing', 'aria-live': 'polite' });
    this.actsBtn = el('button', { id: 'bpActsBtn', onclick: () => { this.actsOpen = !this.actsOpen; this.drawActs(); } }, 'Recent');
    this.acts = el('ol', { id: 'bpActs', class: 'bpacts hidden' });
    this.allow = el('button', { class: 'primary', onclick: () => this.answer(true) }, 'Allow');
    this.askText = el('span', {});
    this.ask = el('div', { id: 'bpAsk', class: 'bpask hidden', role: 'alert' }, this.askText, this.allow,
      el('button', { onclick: () => this.answer(false) }, 'Not now'));
    this.img = el('canvas', { id: 'bpImg', class: 'hidden', oncontextmenu: (e) => e.preventDefault() });
    this.spot = el('div', { id: 'bpSpot', class: 'bpspot' });
    this.area = el('div', { class: 'bparea' }, this.img, this.spot);
    this.grip = el('div', { id: 'bpGrip', class: 'bpgrip', title: 'Drag to widen' });
    root.append(this.grip, el('div', { class: 'bpbar' }, this.addr, this.size, this.stop, this.resume, hide),
      el('div', { class: 'bpline' }, this.doing, this.actsBtn), this.acts, this.ask, this.area);
    root.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); this.hide(); } });
    new ResizeObserver(() => this.placeSpot(false)).observe(this.area);
    this.grip.addEventListener('pointerdown', (e) => this.drag(e));
    drawIcons(root);
    this.applyWidth();
  }

  view(id) {
    if (!this.views.has(id)) this.views.set(id, newView());
    return this.views.get(id);
  }

  isOpen(id) { return !!this.views.get(id)?.open; }
  isBusy(id) { const v = this.views.get(id); return !!(v && v.open && v.busy); }
  shown() { return !$('browserpane').classList.contains('hidden'); }

  // ---- events ------------------------------------------------------------

  onState(ev) {
    if (!ev || typeof ev.id !== 'string') return;
    const v = applyState(this.views.get(ev.id), ev);
    this.views.set(ev.id, v);
    if (ev.starting || !ev.open) this.hidden.delete(ev.id);
    if (ev.id === this.followed) {
      if (ev.starting) this.drawn = { id: null, seq: 0 };
      if ((v.open || v.stopped) && !this.hidden.has(ev.id)) this.setShown(true);
      this.draw();
      this.fetch();
    }
    redraw();
  }

  onAct(ev) {
    if (!ev || typeof ev.id !== 'string') return;
    const v = this.view(ev.id);
    const wasBusy = v.busy;
    const spot = applyAct(v, ev, Date.now());
    if (wasBusy !== v.busy) redraw();
    if (ev.id !== this.followed) return;
    if (v.open && !this.hidden.has(ev.id) && !this.shown()) { this.setShown(true); this.draw(); }
    this.fetch();
    this.drawDoing();
    if (spot) this.placeSpot(true);
  }

  onAsk(ev) {
    if (!ev || typeof ev.id !== 'string') return;
    const r = recById(ev.id);
    if (ev.gone) {
      const q = this.questions.get(ev.id);
      if (q && q.ask === ev.ask) this.questions.delete(ev.id);
      if (r && r.status === 'needs' && r.bpBefore) {
        r.status = r.bpBefore.status;
        if (r.bpBefore.ask) r.ask = r.bpBefore.ask; else delete r.ask;
        delete r.bpBefore;
      }
    } else {
      this.questions.set(ev.id, { site: ev.site, ask: ev.ask });
      this.hidden.delete(ev.id);
      if (ev.id === this.followed) { this.setShown(true); this.fetch(); }
      if (r) {
        if (!r.bpBefore) r.bpBefore = { status: r.status, ask: r.ask };
        r.ask = `asks: may its browser open ${ev.site}?`;
        r.status = 'needs';
        r.lastEvent = Date.now();
        if (!(r.id === P.state.activeId && document.hasFocus())) r.unread = (r.unread || 0) + 1;
        log('info', `status ${short8(r.id)} -> needs (its browser asks about a site)`);
        notify('needs', r, r.ask);
      }
    }
    this.draw();
    redraw();
    saveSoon();
    if (!ev.gone && ev.id === this.followed && this.shown()) this.allow.focus();
  }

  answer(allow) {
    const q = this.questions.get(this.followed);
    if (!q) return;
    this.questions.delete(this.followed);
    this.draw();
    invoke('browser_allow', { ask: q.ask, allow }).catch((e) => log('warn', 'browser_allow: ' + errText(e)));
  }

  // ---- following, showing and hiding --------------------------------------

  follow(id) {
    if (id === this.followed) return;
    this.followed = id;
    const v = id ? this.views.get(id) : null;
    this.setShown(!!(v && (v.open || v.stopped || this.questions.has(id)) && !this.hidden.has(id)));
    // A hidden pane is drawn when it shows; drawing it now would only cost a layout in the
    // middle of the console switch.
    if (!this.shown()) return;
    this.draw();
    this.fetch();
  }

  toggle() {
    const id = this.followed;
    if (!id) return;
    if (this.shown()) { this.hide(); return; }
    this.hidden.delete(id);
    this.setShown(true);
    this.draw();
    this.fetch();
    redraw();
  }

  hide() {
    if (this.followed && this.isOpen(this.followed)) this.hidden.add(this.followed);
    this.setShown(false);
    redraw();
  }

  forget(id) {
    this.views.delete(id);
    this.questions.delete(id);
    this.hidden.delete(id);
    if (this.followed === id) { this.followed = null; this.setShown(false); }
  }

  setShown(on) {
    const pane = $('browserpane');
    if (pane.classList.contains('hidden') === !on) return;
    pane.classList.toggle('hidden', !on);
    if (on) this.applyWidth();
  }

  drawButton(id) {
    const b = $('btnBrowser');
    const open = this.isOpen(id) || !!this.views.get(id)?.stopped;
    const on = open && id === this.followed && this.shown();
    // Touched only when something changes: the bar is redrawn very often.
    if (b.classList.contains('hidden') === open) b.classList.toggle('hidden', !open);
    if (b.classList.contains('on') !== on) {
      b.classList.toggle('on', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  // ---- drawing ------------------------------------------------------------

  draw() {
    const id = this.followed;
    if (!id) return;
    const v = this.view(id);
    const root = $('browserpane');
    root.classList.toggle('closed', !v.open);
    root.classList.toggle('starting', v.starting);
    this.addr.textContent = addrShown(v);
    this.addr.title = addrTip(v);
    this.size.textContent = sizeText(v);
    this.stop.classList.toggle('hidden', !v.open);
    this.stop.disabled = this.stopping;
    this.resume.classList.toggle('hidden', !v.stopped);
    const q = this.questions.get(id);
    this.ask.classList.toggle('hidden', !q);
    if (q) this.askText.textContent = askText(q.site);
    const showImg = this.drawn.id === id && !!v.frame;
    this.img.classList.toggle('hidden', !showImg);
    this.img.setAttribute('aria-label', v.title ? `The page "${v.title}" in this session's browser` : "This session's browser");
    this.drawDoing();
    this.drawActs();
    this.placeSpot(false);
  }

  drawDoing() {
    const v = this.followed ? this.view(this.followed) : newView();
    const d = doingLine(v);
    this.doing.textContent = d.text;
    this.doing.classList.toggle('busy', d.mark === 'busy');
    this.doing.classList.toggle('err', d.mark === 'err');
    this.actsBtn.classList.toggle('hidden', !v.acts.length);
  }

  drawActs() {
    const v = this.followed ? this.view(this.followed) : newView();
    this.acts.classList.toggle('hidden', !this.actsOpen || !v.acts.length);
    if (!this.actsOpen) return;
    this.acts.replaceChildren(...actLines(v, Date.now()).map((a) =>
      el('li', { class: a.bad ? 'bad' : '', title: a.tip }, a.text, ' ', el('span', { class: 'age' }, a.age))));
  }

  placeSpot(flash) {
    if (!this.shown()) { this.spot.classList.remove('on'); return; }
    const v = this.followed ? this.views.get(this.followed) : null;
    const at = v && v.frame ? spotPlace(v.spot, v, { width: this.area.clientWidth, height: this.area.clientHeight }) : null;
    if (!at) { this.spot.classList.remove('on'); return; }
    this.spot.style.left = at.left + 'px';
    this.spot.style.top = at.top + 'px';
    if (flash) {
      this.spot.classList.add('on');
      clearTimeout(this.spotTimer);
      this.spotTimer = setTimeout(() => this.spot.classList.remove('on'), 1600);
    }
  }

  // ---- frames ---------------------------------------------------------------

  async fetch() {
    const id = this.followed;
    if (!id || !this.shown() || this.fetching === id) return;
    const run = ++this.fetchRun;
    this.fetching = id;
    try {
      while (run === this.fetchRun && id === this.followed && this.shown()) {
        const v = this.view(id);
        const have = this.drawn.id === id ? this.drawn.seq : 0;
        let buf;
        try {
          buf = await invoke('browser_frame', { id, have, waitMs: v.open ? 20000 : 0 });
        } catch {
          await new Promise((r) => setTimeout(r, 1500));
          continue;
        }
        const frame = readFrame(buf);
        if (frame) await this.paint(id, frame);
        else if (!v.open) break;
      }
    } finally {
      if (this.fetching === id && run === this.fetchRun) this.fetching = null;
    }
  }

  async paint(id, frame) {
    const v = this.view(id);
    this.drawn = { id, seq: frame.seq };
    let bitmap = null;
    try { bitmap = await createImageBitmap(new Blob([frame.jpeg], { type: 'image/jpeg' })); } catch { bitmap = null; }
    if (!bitmap || id !== this.followed) return;
    if (this.img.width !== bitmap.width) this.img.width = bitmap.width;
    if (this.img.height !== bitmap.height) this.img.height = bitmap.height;
    this.img.getContext('2d').drawImage(bitmap, 0, 0);
    this.img.dataset.seq = String(frame.seq);
    v.frame = frame.seq;
    v.fw = frame.width || v.width || 1280;
    v.fh = frame.height || v.height || 800;
    this.img.classList.remove('hidden');
  }

  // ---- Stop and let it run ------------------------------------------------------

  async doStop() {
    const id = this.followed;
    if (!id) return;
    this.stopping = true;
    this.draw();
    try { await invoke('browser_stop', { id }); } catch (e) { log('warn', 'browser_stop: ' + errText(e)); }
    this.stopping = false;
    this.draw();
  }

  async doResume() {
    const id = this.followed;
    if (!id) return;
    try {
      await invoke('browser_resume', { id });
    } catch (e) {
      log('warn', 'browser_resume: ' + errText(e));
      return;
    }
    this.view(id).stopped = false;
    this.draw();
    redraw();
  }

  // ---- width ------------------------------------------------------------------

  applyWidth() {
    $('browserpane').style.width = Math.round(paneWidth(settings().browserW, window.innerWidth)) + 'px';
  }

  drag(e) {
    e.preventDefault();
    const pane = $('browserpane');
    const start = pane.getBoundingClientRect().width;
    const x0 = e.clientX;
    const areaW = $('work').getBoundingClientRect().width;
    document.documentElement.classList.add('resizing');
    const move = (m) => { pane.style.width = gripWidth(start, m.clientX - x0, areaW) + 'px'; };
    const up = () => {
      document.removeEventListener('pointermove', move);
      document.removeEventListener('pointerup', up);
      document.documentElement.classList.remove('resizing');
      settings().browserW = Math.round(pane.getBoundingClientRect().width);
      saveSoon();
    };
    document.addEventListener('pointermove', move);
    document.addEventListener('pointerup', up);
  }
}

// The download of a browser when none is installed.
export class BrowserGetDialog {
  constructor() {
    this.declined = new Set();
    this.running = false;
    this.finished = false;
    const d = $('dlgBrowserGet');
    this.dlg = d;
    this.who = el('b', { id: 'bgWho' });
    this.size = el('p', { id: 'bgSize' });
    this.err = el('p', { id: 'bgErr', class: 'err hidden' });
    this.bar = el('progress', { id: 'bgBar' });
    this.barText = el('span', { id: 'bgBarText' });
    this.progress = el('div', { class: 'row hidden' }, this.bar, this.barText);
    this.done = el('p', { id: 'bgDone', class: 'hidden' }, 'Downloaded. Claude can use it now: tell it to try again.');
    this.go = el('button', { id: 'bgGo', class: 'primary', onclick: () => this.download() }, 'Download');
    this.cancel = el('button', { id: 'bgCancel', onclick: () => d.close('cancel') }, 'Not now');
    d.querySelector('.dlg').replaceChildren(el('h2', {}, 'Download a browser?'),
      el('p', {}, 'No browser was found on this computer for ', this.who, ". Brambletide can download a headless Chromium for the sessions' browsers."),
      this.size, this.err, this.progress, this.done, el('div', { class: 'buttons' }, this.cancel, this.go));
    d.addEventListener('close', () => {
      if (!this.running && !this.finished && this.forId) this.declined.add(this.forId);
    });
  }

  async offer(id) {
    if (this.dlg.open || this.declined.has(id)) return;
    const r = recById(id);
    this.forId = id;
    this.finished = false;
    this.who.textContent = r ? displayName(r) : 'a session';
    this.size.textContent = 'Finding the download…';
    this.err.classList.add('hidden');
    this.progress.classList.add('hidden');
    this.done.classList.add('hidden');
    this.go.classList.remove('hidden');
    this.go.disabled = false;
    this.cancel.textContent = 'Not now';
    this.dlg.showModal();
    try {
      this.size.textContent = offerText(await invoke('browser_offer', {}));
    } catch (e) {
      this.showErr(errText(e));
    }
  }

  showErr(text) {
    this.err.textContent = text;
    this.err.classList.remove('hidden');
  }

  onProgress(ev) {
    if (!this.running) return;
    if (typeof ev.total === 'number') { this.bar.max = ev.total; this.bar.value = ev.done; } else this.bar.removeAttribute('value');
    this.barText.textContent = barText(ev.done, ev.total);
  }

  async download() {
    this.running = true;
    this.go.disabled = true;
    this.err.classList.add('hidden');
    this.progress.classList.remove('hidden');
    this.bar.removeAttribute('value');
    this.barText.textContent = barText(0, null);
    try {
      await invoke('browser_get', {});
      log('info', 'browser downloaded');
      this.finished = true;
      this.progress.classList.add('hidden');
      this.go.classList.add('hidden');
      this.done.classList.remove('hidden');
      this.cancel.textContent = 'Close';
    } catch (e) {
      this.showErr(errText(e));
      this.go.disabled = false;
    }
    this.running = false;
  }
}

// Builds the pane and the dialog, subscribes to the browser events and
// takes the browsers open now.
export async function startBrowser() {
  if (!IS_MAIN) return;
  const pane = new BrowserPane();
  const dialog = new BrowserGetDialog();
  PAGE.browserPane = pane;
  PAGE.browserGet = dialog;
  $('btnBrowser').addEventListener('click', () => pane.toggle());
  listen('browser-state', (ev) => pane.onState(ev));
  listen('browser-act', (ev) => pane.onAct(ev));
  listen('browser-ask', (ev) => pane.onAsk(ev));
  listen('browser-missing', (ev) => { if (ev && typeof ev.id === 'string') dialog.offer(ev.id); });
  listen('browser-get', (ev) => dialog.onProgress(ev || {}));
  invoke('browser_ask_sites', { on: settings().browserAskSites !== false }).catch(() => {});
  try {
    const states = await invoke('browser_states', {});
    if (Array.isArray(states)) for (const s of states) pane.onState(s);
  } catch (e) {
    log('warn', 'browser_states: ' + errText(e));
  }
}

// The pane follows the active session on every redraw.
export function followActive() {
  const pane = PAGE.browserPane;
  if (!pane) return;
  // A closed session's view, question and hidden mark go with it.
  for (const id of [...pane.views.keys()]) if (!recById(id)) pane.forget(id);
  pane.follow(P.state.activeId || null);
}
